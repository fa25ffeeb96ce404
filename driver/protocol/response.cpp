#include "driver/protocol/response.h"

#include <cstdio>
#include <cstring>

#include "driver/abi/log.h"
#include "driver/abi/log_text.h"

namespace qel {

namespace {

constexpr char kCr = '\r';

struct ErrorRow {
  int number;
  const char* text;
};

constexpr ErrorRow kErrorTexts[] = {
    {-1, "QELPRV: Illegal header in PLC Response"},
    {13, "Invalid Gate Name"},
    {26, "Illegal Value"},
    {41, "Variable does not exist"},
    {82, "Read Only / Write Only gate"},
    {84, "Nonexistent process image point"},
    {86, "Module Trouble"},
    {87, "I/O Module Not Connected"},
    {89, "Illegal Parameter Name"},
};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

namespace {

// The examined part of a text: up to its first CR or NUL, at most max_length characters (never
// more than the copy has room for with its terminator).
void CopyExamined(const char* text, uint16_t max_length, char (&copy)[kResponseCopySize]) {
  std::memset(copy, 0, sizeof copy);
  const std::size_t limit = max_length < kResponseCopySize - 1 ? max_length : kResponseCopySize - 1;
  for (std::size_t i = 0; i < limit; ++i) {
    copy[i] = text[i];
    if (text[i] == kCr) {
      copy[i] = '\0';
      break;
    }
    if (text[i] == '\0') break;
  }
}

// The number after "ERROR": blanks skipped, an optional sign, decimal digits. Only its low 16
// bits are kept, so the arithmetic wraps on purpose.
bool ParseCopy(const char* copy, uint16_t* number) {
  if (std::strncmp(copy, "ERROR", 5) != 0) return false;
  const char* p = copy + 5;
  while (IsSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
  if (negative) value = 0u - value;
  *number = static_cast<uint16_t>(value & 0xFFFFu);
  return true;
}

}  // namespace

bool ParseErrorReport(const char* text, uint16_t max_length, uint16_t* number) {
  char copy[kResponseCopySize];
  CopyExamined(text, max_length, copy);
  *number = 0;
  return ParseCopy(copy, number);
}

uint16_t CheckResponseData(const char* text, uint16_t max_length, const char* gate_name,
                           uint16_t line) {
  char copy[kResponseCopySize];
  CopyExamined(text, max_length, copy);
  uint16_t number = 0;
  if (!ParseCopy(copy, &number)) return 0;
  err(kLogNotice, "QELPRV%d: CheckResponseData() Error: Tag %s, %s", static_cast<int>(line),
      LogText(gate_name).c_str(), LogText(copy).c_str());
  return number;
}

const char* ControllerErrorText(int number, char* out, std::size_t size) {
  if (size == 0) return out;
  for (const ErrorRow& row : kErrorTexts) {
    if (row.number == number) {
      std::snprintf(out, size, "%s", row.text);
      return out;
    }
  }
  std::snprintf(out, size, "ERROR %d", number);
  return out;
}

}  // namespace qel
