// Which block answers a request: the one rule, in one place.
#pragma once

#include <cstddef>

namespace qel {

// True when the bytes that arrived before a block's STX answer the request just sent.
//
// The rule: a data block is this request's answer only when it begins with STX and the bytes
// before that STX (since the previous ETX, or since the request was sent), once any CR, LF and
// NUL at their end are set aside, END WITH this request's text without its CR: a read's NAME, a
// write's NAME=VALUE. The name is compared without regard to letter case, the rest ('=' and the
// value) byte for byte, as it was sent.
//
// So these pass: "NAME<CR>"; a terminal-style "NAME<CR><LF>"; an RS-485 adapter's local echo of
// the request before the controller's ("NAME<CR>NAME<CR>"); line noise or CR/LF/NUL before the
// text ("~NAME<CR>"). These do not: no echo at all, a cut echo ("AME<CR>"), another gate's echo,
// the same gate's echo of another request (a read's answer to a write, a write of another value).
// An empty request text (an empty gate name) is ended by everything.
//
// The controller's own promise is weaker (its echo begins with the gate name); this is what
// keeps a late or cut answer of another request from ever being taken. docs/gates.md says
// exactly what is accepted: change both together.
//
// before: the bytes before the STX (count of them); request: the request text without its CR.
bool EchoAnswersRequest(const char* before, std::size_t count, const char* request,
                        std::size_t request_length);

}  // namespace qel
