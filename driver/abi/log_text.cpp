/*
 * Escapes outside text for a log line: both constructors clip the input to kMaxInput bytes and
 * pass it to Append, which writes printable ASCII as it is and every other byte either by name or
 * as upper-case hex.
 */
#include "driver/abi/log_text.h"

#include <cstring>

#include "driver/abi/fields.h"

namespace qel {

namespace {

const char* NameOf(unsigned char c) {
  switch (c) {
    case 0x00:
      return "<NUL>";
    case 0x02:
      return "<STX>";
    case 0x03:
      return "<ETX>";
    case 0x0A:
      return "<LF>";
    case 0x0D:
      return "<CR>";
    default:
      return nullptr;
  }
}

}  // namespace

LogText::LogText(const char* text) {
  out_[0] = '\0';
  if (text == nullptr) return;
  Append(text, FieldLength(text, kMaxInput));
}

LogText::LogText(const char* text, std::size_t count) {
  out_[0] = '\0';
  if (text == nullptr) return;
  Append(text, count < kMaxInput ? count : kMaxInput);
}

void LogText::Append(const char* text, std::size_t count) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out_[at++] = static_cast<char>(c);
      continue;
    }
    if (const char* name = NameOf(c)) {
      const std::size_t n = std::strlen(name);
      std::memcpy(out_ + at, name, n);
      at += n;
      continue;
    }
    // c>>4 and c&0x0F pick the two hex digits, so 0x85 becomes <0x85>; at six bytes this is
    // kWidest, so out_ fits kMaxInput such bytes and the NUL.
    const char hex[] = {'<', '0', 'x', kHex[c >> 4], kHex[c & 0x0F], '>'};
    std::memcpy(out_ + at, hex, sizeof hex);
    at += sizeof hex;
  }
  out_[at] = '\0';
}

}  // namespace qel
