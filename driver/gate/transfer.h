// Gate reads and writes (commands 5 and 7) and the refused block transfers (6 and 10).
#pragma once

#include <cstdint>

#include "driver/abi/records.h"

namespace qel {

Result SingleRead(DriverRequest* request);   // 0, 1 (controller error report or bad input), 2
Result SingleWrite(DriverRequest* request);  // 0, 1 (controller error report or bad input), 2
Result BlockRead(DriverRequest* request);    // always 1
Result BlockWrite(DriverRequest* request);   // always 1

// Converts text into the gate's value area by its type: 3 a float in bytes 0..3, 6 a word in
// bytes 2..3; any other type stores nothing.
void StoreValue(const GateTransfer& gate, const char* text);

}  // namespace qel
