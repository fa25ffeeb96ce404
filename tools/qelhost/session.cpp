#include "tools/qelhost/session.h"

#if defined(QELHOST_WITH_SIM)
#include <pthread.h>
#include <signal.h>
#endif
#include <unistd.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "tools/qelhost/diagnose.h"
#include "tools/qelhost/driver_log.h"
#include "tools/qelhost/report.h"

namespace qelhost {

volatile std::sig_atomic_t g_interrupted = 0;
volatile std::sig_atomic_t g_interrupt_shown = 0;

namespace {

// What the signal handler may use: texts made before, and the links to remove on a second
// Ctrl-C (unlink and write are safe in a handler).
char g_first_interrupt[320];
char g_links[2][128];

// The first Ctrl-C (or SIGTERM, SIGHUP) ends the session after the command under way, so that
// the line is stopped and the links removed; a second one of any of them ends qelhost at once,
// and still removes the links, so that "timeout" and "systemctl stop" end a session stuck in
// a blocking call.
extern "C" void OnInterrupt(int signal) {
  if (g_interrupted == 0) {
    g_interrupted = 1;
    if (signal == SIGINT) {
      if (::write(2, g_first_interrupt, std::strlen(g_first_interrupt)) < 0) {
        // Nothing to be done about a closed standard error.
      } else {
        g_interrupt_shown = 1;
      }
    }
    return;
  }
  for (const char* link : g_links) {
    if (link[0] != '\0') ::unlink(link);
  }
  ::_exit(128 + signal);
}

// Installed before anything is made that a signal could leave behind.
void InstallSignals(int reply_ticks) {
  // The longest a read or write can still take: five attempts of three tries of the reply
  // timeout, the pauses between them with a trailer timeout of 100 ms.
  const int ticks = reply_ticks < kDriverTimeoutFloor ? kDriverTimeoutFloor : reply_ticks;
  const double seconds = 5 * (3 * ticks * 0.01 + 0.1) + 4 * 0.15;
  std::snprintf(g_first_interrupt, sizeof g_first_interrupt,
                "\nqelhost: stopping after the command under way (up to about %.0f s on a silent "
                "line); Ctrl-C again quits at once\n",
                std::ceil(seconds));
  g_interrupted = 0;
#if defined(SIGPIPE)
  // A closed pipe on standard output ends the session cleanly (FlushOutput), not qelhost.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
#if defined(SIGHUP)
  std::signal(SIGHUP, OnInterrupt);
#endif
}

}  // namespace

std::string PendingStopNotice() {
  std::string notice(g_first_interrupt);
  while (!notice.empty() && notice.front() == '\n') notice.erase(0, 1);
  while (!notice.empty() && notice.back() == '\n') notice.pop_back();
  return notice;
}

namespace {

void RemoveSignals() {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
#if defined(SIGHUP)
  std::signal(SIGHUP, SIG_DFL);
#endif
}

#if defined(QELHOST_WITH_SIM)
// Holds SIGINT, SIGTERM and SIGHUP back from its making until Release (or its end).
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsHeld() { Release(); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
  void Release() {
    if (held_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    held_ = false;
  }

 private:
  sigset_t old_;
  bool held_ = true;
};
#endif

void KeepLink(int index, const std::string& link) {
  std::snprintf(g_links[index], sizeof g_links[index], "%s", link.c_str());
}

bool Contains(const std::vector<std::string>& lines, const char* text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// The reason of a read or write that was not carried out, from the driver's lines.
std::string ReasonOf(int rc, bool lost, const std::vector<std::string>& lines,
                     const std::string& gate) {
  if (rc == qel::kOk) return {};
  if (rc == qel::kRefused) {
    std::string code;
    std::string text;
    for (const std::string& l : lines) {
      const auto error = l.find("CheckResponseData() Error: Tag ");
      const auto at = l.find("ERROR", error == std::string::npos ? 0 : error + 30);
      if (error != std::string::npos && at != std::string::npos && code.empty()) {
        code = l.substr(at);
      }
      const std::string tag = "QELPRV: Tag " + gate + ": ";
      if (l.rfind(tag, 0) == 0 && l.find("failed. rc =") == std::string::npos) {
        text = l.substr(tag.size());
      }
      const auto refused = l.find(": refused: ");
      if (refused != std::string::npos && code.empty()) {
        return "by the driver: " + l.substr(refused + 11);
      }
    }
    if (!code.empty()) return code + (text.empty() ? "" : " " + text);
    return "by the driver";
  }
  if (lost) return "line lost";
  if (Contains(lines, "Write timed out")) return "the port took no request (write timed out)";
  if (Contains(lines, "Failed to read a character") && !Contains(lines, "ETX not found") &&
      !Contains(lines, "Wrong response") && !Contains(lines, "Maximum retry count")) {
    return "no answer";
  }
  return "no usable answer";
}

// The rule a gate broke at the definition check.
std::string DefinitionRule(const std::string& gate, int32_t type) {
  if (gate.empty() || (gate[0] != '$' && gate[0] != '@')) {
    return "a gate name begins with $ or @";
  }
  if (gate.size() > 31) return "a gate name has at most 31 characters";
  if (type != qel::kTypeFloat && type != qel::kTypeWord) return "the type is float (3) or word (6)";
  return "see docs/gates.md";
}

}  // namespace

void Note(const std::string& text) {
  DriverLog::Get().Note(text);
}

namespace {
int g_output_error = 0;  // the first write to standard output that failed, other than EPIPE
}  // namespace

bool FlushOutput() {
  errno = 0;
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return true;
  // A reader that went away (EPIPE) ends the session cleanly; the error flag it leaves gives
  // no errno on later flushes.
  if (errno != EPIPE && errno != 0 && g_output_error == 0) g_output_error = errno;
  g_interrupted = 1;
  return false;
}

std::string OutputFailure() {
  if (g_output_error == 0) {
    errno = 0;
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return {};
    if (errno == EPIPE || errno == 0) return {};
    g_output_error = errno;
  }
  return std::string("cannot write the output: ") + std::strerror(g_output_error);
}

int Session::Load() {
  InstallSignals(o_.line.reply_timeout);
  std::string error;
  if (!DriverLog::Get().Open(o_.quiet, o_.verbose, o_.log_file, &error)) {
    std::fprintf(stderr, "qelhost: %s\n", error.c_str());
    return kExitCannotStart;
  }
  const std::string path = o_.module.empty() ? DriverModule::DefaultPath() : o_.module;
  if (!module_.Load(path)) {
    std::fprintf(stderr, "qelhost: %s\n", module_.error().c_str());
    return kExitCannotStart;
  }
  if (!DriverLog::Get().Install(module_.FindSetSink())) {
    Note("the log library has no SaptorSetSink; the driver's lines appear in its own form");
  }
  return 0;
}

int Session::StartLine() {
#if defined(QELHOST_WITH_SIM)
  if (o_.sim) {
    std::string error;
    // A link is made and kept for the signal handler with the signals held back, so that no
    // signal finds it made and not kept.
    SignalsHeld held;
    if (!sim_.Start(o_.sim_options, &error)) {
      held.Release();
      std::fprintf(stderr, "qelhost: %s\n", error.c_str());
      return kExitCannotStart;
    }
    own_link_ = !sim_.port().empty() && sim_.port()[0] == '/';
    if (own_link_) KeepLink(0, sim_.port());
    held.Release();
    o_.line.port = sim_.port();
    Note("simulator on " + sim_.path() + ", port " + sim_.port());
  }
#endif
  shown_port_ = o_.line.port;
#if defined(QELHOST_WITH_SIM)
  if (!o_.trace_file.empty()) {
    std::string error;
    const std::string device = o_.line.port;
    SignalsHeld held;
    if (!trace_.Start(device, o_.line, TraceOptions{o_.trace_file, o_.trace_hex}, &error)) {
      held.Release();
      std::fprintf(stderr, "qelhost: %s\n", error.c_str());
      return kExitCannotStart;
    }
    KeepLink(1, trace_.port());
    own_link_ = true;
    held.Release();
    o_.line.port = trace_.port();
    Note("tracing " + trace_.device() + " to " +
         (o_.trace_file == "-" ? std::string("standard error") : o_.trace_file) +
         "; the driver's port is " + trace_.port());
  }
#endif
  if (!o_.workdir.empty()) {
    std::error_code ec;
    std::filesystem::current_path(o_.workdir, ec);
    if (ec) {
      std::fprintf(stderr, "qelhost: cannot change to %s: %s\n", o_.workdir.c_str(),
                   ec.message().c_str());
      return kExitCannotStart;
    }
  }
  line_ = std::make_unique<Line>(module_.qel_main());
  DriverLog::Get().BeginCall("line " + std::to_string(o_.line.line));
  const int rc = line_->Start(o_.line);
  ExplainSettingsFile(DriverLog::Get().EndCall());
  started_ = true;
  if (rc == qel::kOk) {
    port_id_ = IdentifyPort(o_.line.port);
    if (!Guard()) return qel::kFailed;
    const std::string slow = SlowPort(o_.line.port);
    if (!slow.empty()) Note(slow);
  }
  if (rc != qel::kOk) {
    // The driver says only that the port did not open; qelhost looks for the reason itself.
    std::string why;
    if (!o_.line.port.empty() && !o_.sim && o_.trace_file.empty()) why = WhyPortFails(o_.line);
    Note("line " + std::to_string(o_.line.line) + " start-up on " +
         (o_.line.port.empty() ? std::string("no port") : o_.line.port) + ": " + ResultName(rc) +
         " (" + std::to_string(rc) + ")" + (why.empty() ? "" : ": " + why));
  }
  return rc;
}

void Session::End() {
  if (ended_) return;
  ended_ = true;
  if (line_ != nullptr && started_) {
    outcome_.Add(line_->Stop());
    started_ = false;
  }
  std::vector<std::string> lost;
#if defined(QELHOST_WITH_SIM)
  lost.push_back(trace_.Stop());
  sim_.Stop();
#endif
  lost.push_back(DriverLog::Get().Close());
  lost.push_back(OutputFailure());
  // Output that could not be written fails the command: nothing is lost without a word.
  for (const std::string& why : lost) {
    if (why.empty()) continue;
    std::fprintf(stderr, "qelhost: %s\n", why.c_str());
    outcome_.Add(qel::kFailed);
  }
  RemoveSignals();
  KeepLink(0, "");
  KeepLink(1, "");
}

std::vector<std::string> Session::Gates() const {
#if defined(QELHOST_WITH_SIM)
  if (o_.gates.empty() && o_.sim) return sim_.ReadableGates();
#endif
  return o_.gates;
}

bool Session::Accept(const std::string& gate, int32_t type) {
  const Definition d = line_->Define(gate, type, 0);
  outcome_.Add(d.result);
  if (d.result != qel::kOk) {
    Note(Escaped(gate) + ": refused by the driver's definition check (" + std::to_string(d.result) +
         "), left out: " + DefinitionRule(gate, type));
    return false;
  }
  return true;
}

bool Session::Guard() {
  if (taken_over_) return false;
  const std::string why = TakenOver(port_id_, o_.line.port, own_link_);
  if (why.empty()) return true;
  taken_over_ = true;
  Note("line taken over: " + why + "; qelhost stops using " + o_.line.port);
  line_->ClosePort();
  outcome_.Add(qel::kFailed);
  return false;
}

CallResult Session::Read(const std::string& gate, int32_t type, ValueArea* value) {
  if (!Guard()) return TakenOverResult();
  DriverLog::Get().BeginCall(gate);
  return Finish(line_->Read(gate, type, value), gate);
}

CallResult Session::Write(const std::string& gate, int32_t type, const ValueArea& value) {
  if (!Guard()) return TakenOverResult();
  DriverLog::Get().BeginCall(gate);
  return Finish(line_->Write(gate, type, value), gate);
}

CallResult Session::TakenOverResult() {
  outcome_.Add(qel::kFailed);
  CallResult r;
  r.rc = qel::kFailed;
  r.reason = "line taken over";
  return r;
}

CallResult Session::Finish(int rc, const std::string& gate) {
  const std::vector<std::string>& lines = DriverLog::Get().EndCall();
  // Output that is being lost ends the session; End says what was lost.
  bool lost_output = DriverLog::Get().file_failed();
#if defined(QELHOST_WITH_SIM)
  lost_output = lost_output || trace_.failed();
#endif
  if (lost_output) g_interrupted = 1;
  outcome_.Add(rc);
  CallResult r;
  r.rc = rc;
  r.lost = rc == qel::kFailed && (PortLost(port_id_, o_.line.port) || PortCallFailed(lines));
  r.reason = ReasonOf(rc, r.lost, lines, gate);
  return r;
}

bool Session::Reopen() {
  if (taken_over_) return false;
  line_->ClosePort();
  // A name that leads to another user's device now is not opened at all.
  if (!Guard()) return false;
  if (line_->OpenPort() != qel::kOk) return false;
  const PortIdentity was = port_id_;
  port_id_ = IdentifyPort(o_.line.port);
  // The device may be another one (a link pointed at a new pty), but of the same user.
  if (was.known) port_id_.owner = was.owner;
  return Guard();
}

namespace {

// The largest settings file read, as the driver reads it.
constexpr std::size_t kMaxSettingsFile = 64 * 1024;

// The lines of the settings file, read the way the driver reads it: a regular file of at most
// 64 KiB, opened without waiting (a FIFO, a device, a folder are refused at once). Empty, or why
// it is no settings file.
std::string ReadSettingsFile(const std::filesystem::path& path, std::vector<std::string>* lines) {
  std::string text;
#if defined(_WIN32)
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return "not a regular file";
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return ec.message();
  if (size > kMaxSettingsFile) return "larger than 64 KiB";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot be opened";
  text.resize(kMaxSettingsFile + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  struct stat st {};
  std::string why;
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    why = "a folder, not a file";
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  }
  while (why.empty() && text.size() <= kMaxSettingsFile) {
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
    } else {
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!why.empty()) return why;
#endif
  if (text.size() > kMaxSettingsFile) return "larger than 64 KiB";
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines->push_back(line);
    start = end + 1;
  }
  return {};
}

}  // namespace

// The driver names every line's settings file QELPRV.INT and gives a bad line by its number
// only: qelhost adds the full path and why the line was refused.
void Session::ExplainSettingsFile(const std::vector<std::string>& lines) {
  char name[16];
  std::snprintf(name, sizeof name, "QELPRV%02d.INT", static_cast<int>(o_.line.line));
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::current_path(ec) / name;
  // The driver reads only a regular file ("... is not a regular file, taken as not found !").
  if (Contains(lines, "Init File QELPRV.INT not found") ||
      Contains(lines, "is not a regular file, taken as not found")) {
    // A file that is there but cannot be read is not the same as none.
    std::vector<std::string> ignored;
    const std::string why =
        std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found
            ? std::string()
            : ReadSettingsFile(path, &ignored);
    if (why.empty()) {
      Note("no settings file " + Escaped(path.string()) +
           " (the driver's line says QELPRV.INT for every line); the trailer timeout stays "
           "100 ms");
    } else {
      Note("the settings file " + Escaped(path.string()) + " cannot be read (" + why +
           "); the trailer timeout stays 100 ms");
    }
    return;
  }
  std::vector<std::string> file_lines;
  std::string unread;
  for (const std::string& l : lines) {
    const auto at = l.find("Illegal line ");
    if (at == std::string::npos) continue;
    const int number = std::atoi(l.c_str() + at + 13);
    if (file_lines.empty() && unread.empty()) {
      unread = ReadSettingsFile(path, &file_lines);
      if (!unread.empty()) {
        Note("the settings file " + Escaped(path.string()) +
             " cannot be read again to show its line " + std::to_string(number) + " (" + unread +
             ")");
      }
    }
    if (!unread.empty()) continue;
    const std::string text = number >= 1 && static_cast<std::size_t>(number) <= file_lines.size()
                                 ? file_lines[static_cast<std::size_t>(number) - 1]
                                 : std::string();
    std::string why = "it is neither empty nor MSG_TRAILER_TIMEOUT = <ms>, the one key";
    const auto key = text.find("MSG_TRAILER_TIMEOUT");
    const auto eq = text.find('=');
    if (key != std::string::npos && eq != std::string::npos) {
      const long value = std::strtol(text.c_str() + eq + 1, nullptr, 10);
      why = value < 100 ? "the value " + std::to_string(value) + " is below 100 (ms)"
                        : "the value is not a number within 32 bits";
    }
    Note(Escaped(path.string()) + ", line " + std::to_string(number) + " \"" + Escaped(text) +
         "\": " + why);
  }
}

}  // namespace qelhost
