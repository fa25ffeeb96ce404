// Captures the driver's log lines in the test process: this file defines err() itself. A logged
// line holding a byte below 0x20, 0x7F or a byte of 0x80 and above fails the running test.
#pragma once

#include <string>
#include <vector>

#include "tests/support/log_line.h"

namespace qel::test {

// All lines logged since the last Clear(), in order.
std::vector<LogLine> LoggedLines();
std::vector<std::string> LoggedTexts();
void ClearLog();

}  // namespace qel::test
