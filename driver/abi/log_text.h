// Outside texts as they go into a log line.
//
// Bytes from the line (echoes, block texts, error reports) and names from the host reach the
// host's log, which is line-based. Written as they came, a CR, LF or escape sequence in them
// could end the driver's line and forge another; so could a byte of 0x80 and above, which a
// viewer that reads the log as Latin-1 or as C1 controls takes for NEL (0x85) or CSI (0x9B). So
// every such text is logged through LogText: each control byte (below 0x20, and 0x7F) is written
// by name, <NUL> <STX> <ETX> <LF> <CR>, or as <0xNN> (upper-case hex, e.g. <0x1B>), and so is
// every byte of 0x80 and above (<0x85>); printable ASCII (0x20 to 0x7E) as it is. The driver's
// own fixed texts are not touched.
#pragma once

#include <cstddef>

namespace qel {

class LogText {
 public:
  static constexpr std::size_t kMaxInput = 100;  // the longest text the driver logs: a reply
  static constexpr std::size_t kWidest = 6;      // "<0x1B>"

  // The text up to its NUL, at most kMaxInput bytes of it.
  explicit LogText(const char* text);
  // Exactly count bytes (at most kMaxInput), NUL bytes included.
  LogText(const char* text, std::size_t count);

  const char* c_str() const { return out_; }

 private:
  void Append(const char* text, std::size_t count);

  char out_[kMaxInput * kWidest + 1];
};

}  // namespace qel
