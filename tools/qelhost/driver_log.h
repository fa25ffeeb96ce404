// The driver's log lines as qelhost shows them: the log library's sink receives each message
// with its level, and qelhost writes it with the time of day:
//   14:03:07.125 [32] QELPRV: Landis&Stafea Driver loaded successfully.
// to standard error (level 8 left out with -q) and, with --log FILE, appends every line to the
// file. A live table at the bottom of the terminal is cleared and drawn again around each line,
// so the log scrolls above it.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tools/qelhost/module.h"

namespace qelhost {

// Something drawn at the bottom of the terminal that log lines must not overwrite.
class LiveArea {
 public:
  virtual ~LiveArea() = default;
  virtual void Erase() = 0;
  virtual void Redraw() = 0;
};

class DriverLog {
 public:
  static DriverLog& Get();

  // Opens the log file for appending (empty: none). False with a message when it cannot.
  // Quiet hides level-8 lines and the progress notes; verbose shows every line as it comes.
  bool Open(bool quiet, bool verbose, const std::string& file, std::string* error);
  // Installs qelhost's sink in the log library. False when the library has no sink; its lines
  // then reach standard error in the library's own form.
  bool Install(SaptorSetSinkFn set_sink);
  // Gives the log library its own output back and closes the file. Empty, or why the log file
  // lost lines (a write that failed: a full disk, /dev/full).
  std::string Close();

  // Writes one message of the driver.
  void Write(int level, const char* message);
  // A note of qelhost's own on standard error, kept clear of the live table.
  void Note(const std::string& text);
  // A line of qelhost's own on standard error as it is (a wire trace line), kept clear of the
  // live table.
  void Raw(const std::string& line);

  // One command of the driver: its lines are kept until the next BeginCall, a line that repeats
  // one shown earlier in the command is counted rather than shown (unless verbose), and each
  // attempt that brought no answer gets a progress note for GATE.
  void BeginCall(const std::string& gate);
  // Shows how many lines were folded ("... 14 more like this: TEXT") and returns the command's
  // lines.
  const std::vector<std::string>& EndCall();

  // A write to the log file failed: the session ends after the command under way.
  bool file_failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return file_error_ != 0;
  }

  void SetLiveArea(LiveArea* area);
  bool stderr_is_terminal() const { return stderr_terminal_; }
  unsigned long lines() const { return lines_; }

 private:
  void PrintAboveLiveArea(const std::string& line);

  std::mutex mutex_;
  void FlushFolded();

  bool quiet_ = false;
  bool verbose_ = false;
  bool in_call_ = false;
  std::string gate_;
  std::vector<std::string> call_lines_;
  std::vector<std::pair<std::string, unsigned long>> shown_;  // text, times folded
  unsigned attempts_ = 0;
  std::FILE* file_ = nullptr;
  std::string file_name_;
  int file_error_ = 0;  // the first write to the log file that failed
  SaptorSetSinkFn set_sink_ = nullptr;
  LiveArea* live_ = nullptr;
  bool stderr_terminal_ = false;
  unsigned long lines_ = 0;
};

}  // namespace qelhost
