// Reading the texts that travel on the line: the few character tests and scans that the reply
// reader, the response check, the value conversions and the settings file reader share. All of
// them are independent of the process's locale, as the controller's texts are.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel {

inline constexpr char kCr = '\r';

// The blanks of the "C" locale: space, tab, LF, VT, FF, CR.
constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == kCr;
}

constexpr bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// 'a' to 'z' as 'A' to 'Z'; every other byte as it is.
constexpr char UpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Reads a decimal integer from text: blanks, an optional sign, digits. Returns its value modulo
// 65536 (a negative value gives its 16-bit two's-complement pattern); *found tells whether a
// digit came (0 without one).
constexpr uint16_t ScanWord(const char* text, bool* found) {
  const char* p = text;
  while (IsSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  *found = IsDigit(*p);
  uint32_t value = 0;  // wraps on purpose: only the value modulo 65536 is kept
  for (; IsDigit(*p); ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
  if (negative) value = 0u - value;
  return static_cast<uint16_t>(value & 0xFFFFu);
}

// A controller's error report begins with these five characters.
inline constexpr char kErrorPrefix[] = "ERROR";
inline constexpr std::size_t kErrorPrefixLength = sizeof kErrorPrefix - 1;

constexpr bool IsErrorReport(const char* text) {
  for (std::size_t i = 0; i < kErrorPrefixLength; ++i) {
    if (text[i] != kErrorPrefix[i]) return false;  // a shorter text ends on its NUL here
  }
  return true;
}

// True when text is an error report; *number is then the number after "ERROR" as ScanWord reads
// it (0 when there is none).
constexpr bool ScanErrorReport(const char* text, uint16_t* number) {
  if (!IsErrorReport(text)) return false;
  bool found = false;
  *number = ScanWord(text + kErrorPrefixLength, &found);
  return true;
}

// Copies characters until count have been copied or a CR is met; the CR is written as a zero
// byte and ends the copy. The destination must be zero-filled beforehand.
constexpr void CopyToCR(const char* source, std::size_t count, char* destination) {
  for (std::size_t i = 0; i < count; ++i) {
    if (source[i] == kCr) {
      destination[i] = '\0';
      return;
    }
    destination[i] = source[i];
  }
}

}  // namespace qel
