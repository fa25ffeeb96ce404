// The line functions the rest of the driver calls: open a port from its settings, send a request
// text, receive characters, and clear the input. Each takes the port handle and the timeouts it
// works under; the records that hold them belong to the layers above.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/abi/fields.h"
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
WriteBound WriteBoundOf(const LineParameters& params, int32_t reply_ticks);

// Writes count bytes on the port under the write bound: true when all were written. A
// write that the port did not take in time is logged (one line) and sets *timed_out; any other
// failure is silent.
bool SendString(platform::Handle port, const WriteBound& bound, const void* data, uint32_t count,
                bool* timed_out = nullptr);

// Reads exactly count bytes from the port: true on success, else false after a log line.
bool RecvString(platform::Handle port, void* buffer, uint16_t count);

// Reads and throws away what is waiting on the port under the trailer timeout (ticks, as the
// caller took it), with the line errors of it, then puts back the line's reply timeout (ticks).
void DrainInput(platform::Handle port, int32_t reply_ticks, int32_t trailer_ticks);

// The line errors (platform::kLine* mask) that the port reported since the last call or discard,
// cleared: bytes received with a parity or framing error, lost bytes, a break. 0 when there were
// none or the port cannot tell.
uint32_t TakeLineErrors(platform::Handle port);

// The errors of a mask named for the log, e.g. "parity error, overrun", in out (size bytes).
inline constexpr std::size_t kLineErrorNamesSize = 96;
void NameLineErrors(uint32_t errors, char* out, std::size_t size);

// Throws away what has arrived on the port and not been read, without waiting: the rest of an
// answer that came after its request was given up, so that it cannot pass for the answer to the
// next request.
void DiscardInput(platform::Handle port);

}  // namespace qel
