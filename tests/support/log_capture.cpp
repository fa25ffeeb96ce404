#include "tests/support/log_capture.h"

#if !defined(QEL_LOG_CAPTURE_ABORTS)
#include <gtest/gtest.h>
#endif

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {
std::mutex g_mutex;
std::vector<qel::test::LogLine> g_lines;

// The host's log is line-based and read in viewers: a byte below 0x20, 0x7F or any byte of 0x80
// and above in a logged line ends it, forges another or starts an escape sequence. The driver
// writes outside texts through LogText, so such a byte is a fault wherever a test meets it.
// Returns the line with every such byte as [0xNN], or an empty text when it has none.
std::string Unsafe(const char* text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string shown;
  bool bad = false;
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c < 0x7F) {
      shown += static_cast<char>(c);
      continue;
    }
    bad = true;
    shown += "[0x";
    shown += kHex[c >> 4];
    shown += kHex[c & 0x0F];
    shown += "]";
  }
  return bad ? shown : std::string();
}
}  // namespace

#if defined(__MINGW32__)
#define QEL_TEST_FORMAT __attribute__((format(gnu_printf, 2, 3)))
#else
#define QEL_TEST_FORMAT __attribute__((format(printf, 2, 3)))
#endif

// Formatted with the same printf rules as the host library's err.
extern "C" int err(int level, const char* format, ...) QEL_TEST_FORMAT;
extern "C" int err(int level, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (const std::string shown = Unsafe(text); !shown.empty()) {
#if defined(QEL_LOG_CAPTURE_ABORTS)
    // The fuzz targets have no test framework: a broken invariant ends the run with its input.
    std::fprintf(stderr, "a raw control or high byte in a log line: %s\n", shown.c_str());
    std::abort();
#else
    ADD_FAILURE() << "a raw control or high byte in a log line: " << shown;
#endif
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.push_back({level, text});
  return 0;
}

namespace qel::test {

std::vector<LogLine> LoggedLines() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines;
}

std::vector<std::string> LoggedTexts() {
  std::vector<std::string> texts;
  for (const LogLine& l : LoggedLines()) texts.push_back(l.text);
  return texts;
}

void ClearLog() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.clear();
}

}  // namespace qel::test
