#include "tools/qelhost/driver_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/qelhost/clock.h"
#include "tools/qelhost/report.h"
#include "tools/qelhost/terminal.h"

namespace qelhost {

namespace {

// One message on one line: control characters (the driver quotes reply texts, which hold CR,
// STX and ETX) are shown by name.
std::string Printable(const char* message) {
  static const char* const kNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                         "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                         "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                         "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
  std::string out;
  for (const char* p = message; *p != '\0'; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte < 0x20 && byte != '\t') {
      out += std::string("<") + kNames[byte] + ">";
    } else if (byte == 0x7F) {
      out += "<DEL>";
    } else if (byte >= 0x80) {
      // C1 controls and bytes that are no UTF-8 of their own: no terminal acts on them.
      char code[8];
      std::snprintf(code, sizeof code, "<0x%02X>", byte);
      out += code;
    } else {
      out.push_back(*p);
    }
  }
  return out;
}

void Sink(void* context, int level, const char* message) {
  static_cast<DriverLog*>(context)->Write(level, message != nullptr ? message : "");
}

constexpr int kWarningLevel = 8;
// The lines of one command kept for its result; a silent line gives about 20.
constexpr std::size_t kCallLinesKept = 256;
// The line that ends an attempt without an answer, and the attempts of a read or write.
constexpr char kNoAnswer[] = "Failed to read a character from PLC";
constexpr unsigned kAttempts = 5;

}  // namespace

DriverLog& DriverLog::Get() {
  static DriverLog log;
  return log;
}

bool DriverLog::Open(bool quiet, bool verbose, const std::string& file, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  quiet_ = quiet;
  verbose_ = verbose;
  stderr_terminal_ = IsTerminal(stderr);
  if (!file.empty()) {
    file_ = std::fopen(file.c_str(), "a");
    if (file_ == nullptr) {
      *error = "cannot open the log file " + file + ": " + std::strerror(errno);
      return false;
    }
  }
  file_name_ = file;
  file_error_ = 0;
  return true;
}

bool DriverLog::Install(SaptorSetSinkFn set_sink) {
  set_sink_ = set_sink;
  if (set_sink_ == nullptr) return false;
  set_sink_(&Sink, this);
  return true;
}

std::string DriverLog::Close() {
  if (set_sink_ != nullptr) set_sink_(nullptr, nullptr);
  set_sink_ = nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ != nullptr && std::fclose(file_) != 0 && file_error_ == 0) file_error_ = errno;
  file_ = nullptr;
  if (file_error_ == 0) return {};
  const std::string why =
      "cannot write the log file " + file_name_ + ": " + std::strerror(file_error_);
  file_error_ = 0;
  return why;
}

void DriverLog::Write(int level, const char* message) {
  const std::string text = Printable(message);
  const std::string line =
      TimeOfDay(WallClock::now()) + " [" + std::to_string(level) + "] " + text + "\n";
  std::lock_guard<std::mutex> lock(mutex_);
  ++lines_;
  if (file_ != nullptr && file_error_ == 0 &&
      (std::fputs(line.c_str(), file_) < 0 || std::fflush(file_) != 0)) {
    file_error_ = errno != 0 ? errno : EIO;
  }
  if (in_call_) {
    if (call_lines_.size() < kCallLinesKept) call_lines_.push_back(text);
  }
  if (quiet_ && level == kWarningLevel) return;
  if (in_call_ && !verbose_) {
    // A line the command has shown already is counted, not shown again.
    const std::string key = std::to_string(level) + " " + text;
    auto seen = std::find_if(shown_.begin(), shown_.end(),
                             [&](const auto& entry) { return entry.first == key; });
    if (seen != shown_.end()) {
      ++seen->second;
    } else {
      if (shown_.size() < kCallLinesKept) shown_.emplace_back(key, 0);
      PrintAboveLiveArea(line);
    }
  } else {
    PrintAboveLiveArea(line);
  }
  // Every attempt that ends without an answer: the driver tries five times.
  if (in_call_ && !quiet_ && text.find(kNoAnswer) != std::string::npos) {
    ++attempts_;
    if (attempts_ < kAttempts) {
      PrintAboveLiveArea("qelhost: " + gate_ + ": no answer, attempt " +
                         std::to_string(attempts_ + 1) + " of " + std::to_string(kAttempts) + "\n");
    }
  }
}

void DriverLog::BeginCall(const std::string& gate) {
  std::lock_guard<std::mutex> lock(mutex_);
  in_call_ = true;
  gate_ = Escaped(gate);  // a gate name from the command line is shown as every outside text
  call_lines_.clear();
  shown_.clear();
  attempts_ = 0;
}

const std::vector<std::string>& DriverLog::EndCall() {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushFolded();
  in_call_ = false;
  return call_lines_;
}

void DriverLog::FlushFolded() {
  for (const auto& [key, folded] : shown_) {
    if (folded == 0) continue;
    PrintAboveLiveArea(TimeOfDay(WallClock::now()) + " [" + key.substr(0, key.find(' ')) +
                       "] ... " + std::to_string(folded) +
                       " more like this: " + key.substr(key.find(' ') + 1) + "\n");
  }
  shown_.clear();
}

void DriverLog::Note(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  PrintAboveLiveArea("qelhost: " + text + "\n");
}

void DriverLog::Raw(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  PrintAboveLiveArea(line + "\n");
}

void DriverLog::SetLiveArea(LiveArea* area) {
  std::lock_guard<std::mutex> lock(mutex_);
  live_ = area;
}

void DriverLog::PrintAboveLiveArea(const std::string& line) {
  // Only a table on the same terminal needs to make room.
  LiveArea* live = stderr_terminal_ ? live_ : nullptr;
  if (live != nullptr) live->Erase();
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  if (live != nullptr) live->Redraw();
}

}  // namespace qelhost
