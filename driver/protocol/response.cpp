/*
 * Recognises a controller's error report in a reply text and gives the text for an error number.
 * CheckResponseData and ParseErrorReport first copy the examined part of the text into a
 * zero-filled local buffer through CopyExamined, then scan that copy with ScanErrorReport.
 * CheckResponseData goes through CheckErrorReport, which also logs the report with the gate name
 * and line number. ControllerErrorText looks the number up in a fixed table and falls back to
 * "ERROR <number>".
 */
#include "driver/protocol/response.h"

#include <cstdio>
#include <cstring>

#include "driver/abi/fields.h"
#include "driver/abi/log.h"
#include "driver/abi/log_text.h"
#include "driver/protocol/scan.h"

namespace qel {

namespace {

struct ErrorRow {
  int number;
  const char* text;
};

// The -1 row is reached through ControllerErrorNumber, which turns a reported 0xFFFF into -1. A
// number that is in no row gets the fallback text.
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

// The examined part of a text: up to its first CR or NUL, at most max_length characters (never
// more than the copy has room for with its terminator). Nothing past the NUL is read.
void CopyExamined(const char* text, uint16_t max_length, char (&copy)[kResponseCopySize]) {
  // CopyToCR neither terminates the copy nor clears it, so the zero fill supplies the terminator.
  std::memset(copy, 0, sizeof copy);
  // With max_length 150 only 99 characters are examined, so the last byte of the copy stays a
  // terminator.
  const std::size_t limit = max_length < kResponseCopySize - 1 ? max_length : kResponseCopySize - 1;
  CopyToCR(text, FieldLength(text, limit), copy);
}

}  // namespace

bool ParseErrorReport(const char* text, uint16_t max_length, uint16_t* number) {
  char copy[kResponseCopySize];
  CopyExamined(text, max_length, copy);
  *number = 0;
  return ScanErrorReport(copy, number);
}

bool CheckErrorReport(const char* examined, const char* gate_name, uint16_t line,
                      uint16_t* number) {
  *number = 0;
  if (!ScanErrorReport(examined, number)) return false;
  err(kLogNotice, "QELPRV%d: CheckResponseData() Error: Tag %s, %s", static_cast<int>(line),
      LogText(gate_name).c_str(), LogText(examined).c_str());
  return true;
}

uint16_t CheckResponseData(const char* text, uint16_t max_length, const char* gate_name,
                           uint16_t line) {
  char copy[kResponseCopySize];
  CopyExamined(text, max_length, copy);
  uint16_t number = 0;
  (void)CheckErrorReport(copy, gate_name, line, &number);
  return number;
}

const char* ControllerErrorText(int number, char* out, std::size_t size) {
  // With size 0 nothing is written, not even a terminator, and out is returned unchanged.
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
