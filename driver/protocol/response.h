// Recognising a controller's error report in a reply text, and the controller's error texts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel {

inline constexpr std::size_t kResponseCopySize = 100;  // 99 characters and the terminator

// Looks at text up to its first CR or its end, at most max_length characters. When it begins with
// "ERROR", logs it with the gate name and the line number and returns the number that follows,
// reduced to 16 bits (0 when there are no digits). Any other text gives 0 without a message.
uint16_t CheckResponseData(const char* text, uint16_t max_length, const char* gate_name,
                           uint16_t line);

// The same recognition without the message: true when the text (up to its first CR or its end,
// at most max_length characters) begins with "ERROR"; *number then holds what CheckResponseData
// returns for it. For a caller that judges a block the reader has checked (and logged) already.
bool ParseErrorReport(const char* text, uint16_t max_length, uint16_t* number);

// The recognition and message of CheckResponseData for a text examined already: terminated at
// its first CR and at most 99 characters long. True when it begins with "ERROR" (and is logged);
// *number then holds the number that follows, else 0.
bool CheckErrorReport(const char* examined, const char* gate_name, uint16_t line, uint16_t* number);

// Writes the text for a controller error number into out (always terminated); the default is
// "ERROR <number>". Returns out.
const char* ControllerErrorText(int number, char* out, std::size_t size);

// The error number of a report as CheckResponseData returns it, as the table knows it (-1 for
// the 16-bit pattern 0xFFFF).
inline int ControllerErrorNumber(uint16_t reported) {
  return static_cast<int16_t>(reported);
}

}  // namespace qel
