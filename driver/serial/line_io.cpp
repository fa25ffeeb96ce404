/*
 * Turns recorded port settings into an open port, and wraps the serial layer's writes and reads
 * with bounds and log lines. WriteBoundOf derives the write timeouts that SendString installs
 * before each write. RecvString and DrainInput read under the read timeout last set on the port,
 * and DrainInput puts the reply timeout back afterwards. Line errors accumulate per port in the
 * platform layer until TakeLineErrors clears them, so the caller that takes them decides which
 * bytes they are charged to.
 */
#include "driver/serial/line_io.h"

#include <cstdio>

#include "driver/abi/log.h"
#include "driver/serial/serial.h"

namespace qel {

platform::Handle OpenPortHandle(const PortSettings& settings) {
  // A name that fills the whole field without a NUL is never handed to SerOpen, which compares it
  // as a terminated string.
  if (FieldLength(settings.name, kPortNameSize) == kPortNameSize) return 0;
  platform::Handle handle = 0;
  if (SerOpen(settings.name, settings.params, settings.handshake, &handle) != kSerOk) return 0;
  return handle;
}

WriteBound WriteBoundOf(const LineParameters& p, int32_t reply_ticks) {
  // A character on the wire: a start bit, the data bits (no port runs more than 8), a parity
  // bit, the stop bits (one and a half counted as two).
  const uint32_t data_bits = (p.data_bits & 0xFFu) < 8u ? (p.data_bits & 0xFFu) : 8u;
  // Example: 8 data bits, parity and stop_bits 0 give 1+8+1+1 = 11 bits. At 9600 baud that makes
  // per_byte (22000+9599)/9600 = 3 ms.
  const uint32_t bits = 1u + data_bits + (p.parity != 0 ? 1u : 0u) + (p.stop_bits == 0 ? 1u : 2u);
  // A baud of 0 counts as 1, which avoids dividing by zero and gives the longest per-byte time.
  const uint32_t baud = p.baud != 0 ? p.baud : 1u;
  // Twice each character's wire time, rounded up.
  const uint32_t per_byte = (2u * bits * 1000u + baud - 1u) / baud;
  const auto reply = static_cast<int32_t>(TicksToMs(reply_ticks));
  uint32_t constant = reply > 0 ? static_cast<uint32_t>(reply) : 0u;
  if (constant > kMaxWriteConstantMs) constant = kMaxWriteConstantMs;
  if (constant == 0 && per_byte == 0) constant = 1;  // 0 and 0 would mean no limit
  return WriteBound{per_byte, constant};
}

bool SendString(platform::Handle port, const WriteBound& bound, const void* data, uint32_t count,
                bool* timed_out) {
  if (timed_out != nullptr) *timed_out = false;
  (void)SerSetWriteTimeout(port, bound.per_byte_ms, bound.constant_ms);
  uint32_t written = 0;
  const SerResult rc = SerWrite(port, data, count, &written);
  if (rc == kSerOk && written == count) return true;
  // Only a short write sets *timed_out. kSerIoFailed returns false without a log line.
  if (rc == kSerShortWrite) {
    // The port did not take the text in time: flow control held it, or the device stalled.
    const uint64_t ms = static_cast<uint64_t>(bound.per_byte_ms) * count + bound.constant_ms;
    err(kLogNotice, "QELPRV: SendString() Write timed out: the port took %u of %u bytes in %u ms",
        static_cast<unsigned>(written), static_cast<unsigned>(count),
        static_cast<unsigned>(ms > UINT32_MAX ? UINT32_MAX : ms));
    if (timed_out != nullptr) *timed_out = true;
  }
  return false;
}

bool RecvString(platform::Handle port, void* buffer, uint16_t count) {
  uint32_t received = 0;
  const SerResult rc = SerRead(port, buffer, count, &received);
  if (rc == kSerOk && received == count) return true;
  err(kLogNotice, "QELPRV: RecvString() failed (Len=%d - Count=%d)", static_cast<int>(count),
      static_cast<int>(received));
  return false;
}

uint32_t TakeLineErrors(platform::Handle port) {
  uint32_t errors = 0;
  // A port that cannot report its errors reads as one without errors.
  if (!platform::Current().take_line_errors(port, &errors)) return 0;
  return errors;
}

void NameLineErrors(uint32_t errors, char* out, std::size_t size) {
  struct Name {
    uint32_t bit;
    const char* text;
  };
  static constexpr Name kNames[] = {
      {platform::kLineParity, "parity error"},    {platform::kLineFraming, "framing error"},
      {platform::kLineOverrun, "overrun"},        {platform::kLineBreak, "break"},
      {platform::kLineMarked, "byte marked bad"},
  };
  if (size == 0) return;
  out[0] = '\0';
  std::size_t at = 0;
  for (const Name& n : kNames) {
    if ((errors & n.bit) == 0) continue;
    const int w = std::snprintf(out + at, size - at, "%s%s", at == 0 ? "" : ", ", n.text);
    // A name that would not fit stops the loop, and out keeps the names written so far,
    // terminated.
    if (w < 0 || static_cast<std::size_t>(w) >= size - at) return;
    at += static_cast<std::size_t>(w);
  }
}

void DiscardInput(platform::Handle port) {
  (void)platform::Current().purge_input(port);
}

void DrainInput(platform::Handle port, int32_t reply_ticks, int32_t trailer_ticks) {
  constexpr uint16_t kScratchSize = 500;
  (void)SerSetReadTimeout(port, trailer_ticks);
  unsigned char scratch[kScratchSize];
  (void)SerRead(port, scratch, kScratchSize, nullptr);
  (void)TakeLineErrors(port);  // the errors of what was thrown away go with it
  (void)SerSetReadTimeout(port, reply_ticks);
}

}  // namespace qel
