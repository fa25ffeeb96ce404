// The serial library: five operations on a port handle, written against the platform seam.
// They know nothing of lines, requests or the log.
#pragma once

#include <cstdint>

#include "driver/abi/fields.h"
#include "driver/platform/platform.h"

namespace qel {

// Result codes of the serial library.
enum SerResult : int32_t {
  kSerOk = 0,
  kSerOpenFailed = 1,      // the device did not open, or its timeouts could not be set
  kSerShortWrite = 2,      // fewer bytes written than asked
  kSerNoLineSettings = 4,  // the device has no line settings (it is no serial port)
  kSerRefused = 5,         // the device refused the line settings
  kSerIoFailed = 7,        // read, write or close failed, or a read brought no byte in time
};

inline constexpr uint32_t kOpenReadTimeoutMs = 1000;
inline constexpr uint32_t kQueueSize = 1200;
inline constexpr uint8_t kErrorCharValue = 0xFC;

// Opens the named device and gives it the line parameters, the handshake settings, the timeouts
// (0, 0, 1000, 0, 0) and queues of 1200 bytes (which the POSIX back-end leaves to the kernel). The
// null device "NUL" gets none of these. *handle receives what the open yields, whatever it is.
SerResult SerOpen(const char* name, const LineParameters& params, uint16_t handshake,
                  platform::Handle* handle);

// Closes the port; the handle names no port afterwards, also when the result is 7 (a close the
// system reported as failed, or a handle that named no open port).
SerResult SerClose(platform::Handle handle);

// True while the port still answers: its line settings can be read. A port whose device has gone
// (an adapter pulled out, a hang-up) no longer does.
bool SerPortAnswers(platform::Handle handle);

// Sets the total read timeout to ticks * 10 ms; true when the port holds it afterwards, false
// when its timeouts could not be read or written (the null device, a closed line). The
// milliseconds are computed without wrapping: a count whose milliseconds do not fit the port's
// signed 32 bits is held at the longest wait the port takes (INT32_MAX ms), and 0 or less stays
// "no wait".
bool SerSetReadTimeout(platform::Handle handle, int32_t ticks);

// Ticks as the port's read timeout takes them (see SerSetReadTimeout).
uint32_t TicksToMs(int32_t ticks);

// Bounds every later write on the port: it may take per_byte_ms for each byte plus constant_ms
// in all, and returns with what the port took by then (a short write). Sets the two write
// members of the timeouts only when they change; false when the port has no timeouts.
bool SerSetWriteTimeout(platform::Handle handle, uint32_t per_byte_ms, uint32_t constant_ms);

SerResult SerWrite(platform::Handle handle, const void* data, uint32_t count, uint32_t* written);

// Reads until count bytes have arrived; gives up after one whole read timeout that brought
// nothing. *received counts the bytes stored so far.
SerResult SerRead(platform::Handle handle, void* buffer, uint16_t count, uint32_t* received);

// The DCB that SerOpen applies, given the one read from the port.
void ApplyLineSettings(platform::Dcb& dcb, const LineParameters& params, uint16_t handshake);

}  // namespace qel
