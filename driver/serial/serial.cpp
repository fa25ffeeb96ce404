/*
 * Opens and configures serial ports and sets their timeouts through the operations of
 * platform::Current(). SerOpen opens the device, reads its line state, sets the initial timeouts,
 * applies the caller's settings and sizes the queues. Each of these steps that fails, except the
 * queue setup, closes the handle and returns its own result. Timeouts are read back and rewritten
 * only when a value changes, in milliseconds converted from ticks by TicksToMs. SerRead loops
 * until the full count arrives.
 */
#include "driver/serial/serial.h"

#include <cstring>

namespace qel {

using platform::Current;
using platform::Dcb;
using platform::Handle;

void ApplyLineSettings(Dcb& dcb, const LineParameters& params, uint16_t handshake) {
  dcb.BaudRate = params.baud;
  dcb.fBinary = 1;
  dcb.fParity = 1;
  dcb.fOutxCtsFlow = 0;
  dcb.fOutxDsrFlow = 0;
  // DTR and RTS: the first test that matches decides.
  if ((handshake & (kDtrEnable | kDtrEnableAlt)) != 0) {
    dcb.fDtrControl = platform::kDtrControlEnable;
  } else if ((handshake & kDtrHandshake) != 0) {
    dcb.fDtrControl = platform::kDtrControlHandshake;
  } else {
    dcb.fDtrControl = platform::kDtrControlDisable;
  }
  dcb.fDsrSensitivity = 0;
  dcb.fOutX = 0;
  dcb.fInX = 0;
  dcb.fErrorChar = 0;
  dcb.fNull = 0;
  // RTS follows the same order: enable, then handshake, then toggle, then disabled.
  if ((handshake & (kRtsEnable | kRtsEnableAlt)) != 0) {
    dcb.fRtsControl = platform::kRtsControlEnable;
  } else if ((handshake & kRtsHandshake) != 0) {
    dcb.fRtsControl = platform::kRtsControlHandshake;
  } else if ((handshake & kRtsToggle) != 0) {
    dcb.fRtsControl = platform::kRtsControlToggle;
  } else {
    dcb.fRtsControl = platform::kRtsControlDisable;
  }
  dcb.fAbortOnError = 0;
  // Only the low byte of each parameter is kept, so a data_bits of 0x108 becomes 8.
  dcb.ByteSize = static_cast<uint8_t>(params.data_bits & 0xFF);
  dcb.Parity = static_cast<uint8_t>(params.parity & 0xFF);
  dcb.StopBits = static_cast<uint8_t>(params.stop_bits & 0xFF);
  dcb.ErrorChar = static_cast<char>(kErrorCharValue);
}

SerResult SerOpen(const char* name, const LineParameters& params, uint16_t handshake,
                  Handle* handle) {
  const platform::Ops& os = Current();
  const Handle h = os.open(name);
  *handle = h;
  if (h == platform::kInvalidHandle) return kSerOpenFailed;
  if (std::strcmp(name, "NUL") == 0) return kSerOk;  // the null device has no line settings

  Dcb dcb{};
  dcb.DCBlength = sizeof(Dcb);
  if (!os.get_comm_state(h, &dcb)) {
    os.close(h);
    return kSerNoLineSettings;
  }
  // The timeouts come before the line settings, the queues last.
  const platform::CommTimeouts timeouts{0, 0, kOpenReadTimeoutMs, 0, 0};
  if (!os.set_comm_timeouts(h, &timeouts)) {
    os.close(h);
    return kSerOpenFailed;
  }
  ApplyLineSettings(dcb, params, handshake);
  if (!os.set_comm_state(h, &dcb)) {
    os.close(h);
    return kSerRefused;
  }
  (void)os.setup_comm(h, kQueueSize, kQueueSize);
  return kSerOk;
}

SerResult SerClose(Handle handle) {
  return Current().close(handle) ? kSerOk : kSerIoFailed;
}

bool SerPortAnswers(Handle handle) {
  Dcb dcb{};
  dcb.DCBlength = sizeof(Dcb);
  return Current().get_comm_state(handle, &dcb);
}

uint32_t TicksToMs(int32_t ticks) {
  // Without wrapping: the port takes the total as signed milliseconds, 0 or less for no wait,
  // so a count of ticks whose milliseconds do not fit is held at the longest wait it takes.
  const int64_t ms = static_cast<int64_t>(ticks) * 10;
  // Example: 300 ticks give 3000 ms, and 300000000 ticks are held at INT32_MAX. -5 ticks give -50,
  // returned as its 32-bit pattern.
  if (ms > INT32_MAX) return static_cast<uint32_t>(INT32_MAX);
  if (ms < INT32_MIN) return static_cast<uint32_t>(INT32_MIN);
  return static_cast<uint32_t>(static_cast<int32_t>(ms));
}

bool SerSetReadTimeout(Handle handle, int32_t ticks) {
  const platform::Ops& os = Current();
  platform::CommTimeouts t{};
  if (!os.get_comm_timeouts(handle, &t)) return false;
  const uint32_t wanted = TicksToMs(ticks);
  if (t.ReadTotalTimeoutConstant == wanted) return true;  // written only when it changes
  t.ReadTotalTimeoutConstant = wanted;
  return os.set_comm_timeouts(handle, &t);
}

bool SerSetWriteTimeout(Handle handle, uint32_t per_byte_ms, uint32_t constant_ms) {
  const platform::Ops& os = Current();
  platform::CommTimeouts t{};
  if (!os.get_comm_timeouts(handle, &t)) return false;
  if (t.WriteTotalTimeoutMultiplier == per_byte_ms && t.WriteTotalTimeoutConstant == constant_ms) {
    return true;
  }
  t.WriteTotalTimeoutMultiplier = per_byte_ms;
  t.WriteTotalTimeoutConstant = constant_ms;
  return os.set_comm_timeouts(handle, &t);
}

SerResult SerWrite(Handle handle, const void* data, uint32_t count, uint32_t* written) {
  uint32_t n = 0;
  if (!Current().write(handle, data, count, &n)) return kSerIoFailed;
  if (written != nullptr) *written = n;
  // SendString treats kSerShortWrite as a write timeout. When the write call itself fails,
  // *written is left untouched.
  return n == count ? kSerOk : kSerShortWrite;
}

SerResult SerRead(Handle handle, void* buffer, uint16_t count, uint32_t* received) {
  const platform::Ops& os = Current();
  auto* bytes = static_cast<unsigned char*>(buffer);
  if (received != nullptr) *received = 0;
  uint32_t total = 0;
  do {
    uint32_t got = 0;
    // Each read asks only for what is still missing, so partial reads add up. A read that returns
    // no byte within the timeout fails the whole call, and *received holds what arrived before it.
    if (!os.read(handle, bytes + total, count - total, &got)) return kSerIoFailed;
    if (got == 0) return kSerIoFailed;  // a whole timeout without a byte
    total += got;
    if (received != nullptr) *received = total;
  } while (total < count);
  return kSerOk;
}

}  // namespace qel
