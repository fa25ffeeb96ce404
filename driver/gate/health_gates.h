// Line health gates: driver-local gates that report the line's own state and counters
// (driver/line/line_state.h), read like controller gates but served without the line.
//
// Their names begin with "$=" or "@=". No controller gate can have such a name: a request text
// ends the gate name at its first '=' ("NAME=VALUE" is a write), so "@=STATE" on the line would
// be a write of the gate "@". The first character is "$" or "@" as for every gate, so the
// definition check accepts them by its usual rules (type 3 or 6).
#pragma once

#include "driver/abi/records.h"

namespace qel {

// True when the name (terminated) lies in the health gates' name space: "$=" or "@=" first.
bool IsHealthGateName(const char* name);

// Serves a read of a health gate of the request's line: 0 with the value stored by the gate's
// type (3: a float; 6: a word, modulo 65536), 1 with one log line for an unknown name, another
// type or a line without a slot. Uses no line and makes no post-transaction pause.
Result ReadHealthGate(const DriverRequest& request, const GateTransfer& gate, const char* name);

// A write of a health gate: refused (1) with one log line.
Result RefuseHealthGateWrite(const char* name);

}  // namespace qel
