// The line wrappers the rest of the driver calls.
#pragma once

#include <cstdint>

#include "driver/abi/records.h"
#include "driver/platform/platform.h"

namespace qel {

// Opens the port that the settings describe; 0 when it cannot be opened or configured, or when
// the recorded name does not end within its 12-byte field.
platform::Handle OpenPortHandle(const PortSettings& settings);

// How long a write on a line may take: the line's reply timeout (at most kMaxWriteConstantMs)
// plus, for each byte, twice its wire time at the line's baud rate and character format. A
// port held by flow control (CTS low) or a stalled adapter never blocks a call for longer.
struct WriteBound {
  uint32_t per_byte_ms;
  uint32_t constant_ms;
};
inline constexpr uint32_t kMaxWriteConstantMs = 0x3FFFFFFF;  // so that the total fits 31 bits
WriteBound WriteBoundOf(const LineWorkArea& work);

// Writes count bytes on the port of the request's line, under the line's write bound: 1 when
// all were written, else 0. A write that the port did not take in time is logged (one line) and
// sets *timed_out; any other failure is silent.
int32_t SendString(const DriverRequest* request, const void* data, uint32_t count,
                   bool* timed_out = nullptr);

// Reads exactly count bytes from the port of the request's line: 1 on success, else 0 after a
// log line.
int32_t RecvString(const DriverRequest* request, void* buffer, uint16_t count);

// Reads and throws away what is waiting on the line's port under the trailer timeout (ticks,
// as the caller took it), then puts back the line's reply timeout.
void DrainInput(const LineWorkArea* work, int32_t trailer_ticks);

// Throws away what has arrived on the line's port and not been read, without waiting: the rest
// of an answer that came after its request was given up, so that it cannot pass for the answer
// to the next request.
void DiscardInput(const LineWorkArea* work);

}  // namespace qel
