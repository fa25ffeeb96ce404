// A line of the driver's log as a test sees it: its level and its text.
#pragma once

#include <ostream>
#include <string>

namespace qel::test {

struct LogLine {
  int level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

inline void PrintTo(const LogLine& line, std::ostream* os) {
  *os << "[" << line.level << "] \"" << line.text << "\"";
}

}  // namespace qel::test
