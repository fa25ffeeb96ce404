/*
 * Measures three clients asking the same pseudo-terminal controller for one gate and returns each
 * as a Run of per-transaction wall times, CPU time, failures and driver log lines. RunDriver reads
 * through a DriverLine on the loaded module, RunFloor writes and reads bytes on a raw FloorLine,
 * and RunPyserial spawns a Python process and parses its text report. Each does its warmup
 * transactions untimed before the n timed ones, and Run::Append merges several rounds of one
 * client.
 */
#include "bench/clients.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "bench/stats.h"

extern char** environ;

namespace qelbench {

DriverLine::DriverLine(const LoadedModule& module, int line, const std::string& port,
                       const std::string& gate)
    : line_(module, line), name_(gate) {
  // The line counts as started only when Start answers kOk and leaves a nonzero port handle; the
  // destructor stops only a started line.
  started_ = line_.Start(port, 100) == qel::kOk && line_.work.port_handle != 0;
}

DriverLine::~DriverLine() {
  if (started_) (void)line_.Stop();
}

FloorLine::FloorLine(const std::string& path) {
  // Non-blocking, so read answers EAGAIN instead of waiting and poll alone decides how long
  // Transaction waits; O_NOCTTY keeps the terminal from becoming this process's controlling
  // terminal.
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  termios t{};
  tcgetattr(fd_, &t);
  // Raw mode passes CR, STX and ETX through unchanged, with no echo and no line buffering.
  cfmakeraw(&t);
  tcsetattr(fd_, TCSANOW, &t);
}

FloorLine::~FloorLine() {
  ::close(fd_);
}

bool FloorLine::Transaction(const char* request, std::size_t length) {
  if (::write(fd_, request, length) != static_cast<ssize_t>(length)) return false;
  int etx = 0;
  // A read answer holds two ETX bytes, one closing the data block and one closing the trailer
  // ("...\r\x03\r\n\x03"), so the transaction ends at the second.
  while (etx < 2) {
    pollfd p{fd_, POLLIN, 0};
    // A poll error or 2000 ms without a byte ends the transaction as failed.
    if (::poll(&p, 1, 2000) <= 0) return false;
    char c = 0;
    const ssize_t r = ::read(fd_, &c, 1);
    if (r == 1) {
      if (c == '\x03') ++etx;
    } else if (!(r < 0 && (errno == EAGAIN || errno == EINTR))) {
      return false;
    }
  }
  return true;
}

void Run::Append(const Run& r) {
  // The client name is taken from the latest run; samples are concatenated and the counters
  // summed.
  client = r.client;
  wall_us.insert(wall_us.end(), r.wall_us.begin(), r.wall_us.end());
  cpu_us += r.cpu_us;
  failures += r.failures;
  logs += r.logs;
}

float ExpectedValue(const Options& o) {
  // With no end pointer, text that is not a number yields 0; "21.50" yields 21.5f.
  return std::strtof(o.value.c_str(), nullptr);
}

Run RunDriver(const Options& o, const LoadedModule& m, const PtyController& c, int n, int warmup) {
  Run run;
  run.client = "driver";
  DriverLine line(m, 1, c.port_name(), o.name);
  if (!line.started()) {
    throw std::runtime_error("the driver did not start the line on " + c.path() + ": " +
                             m.LastLine());
  }
  const float expected = ExpectedValue(o);
  for (int i = 0; i < warmup; ++i) (void)line.Read();
  run.wall_us.reserve(static_cast<std::size_t>(n));
  // Only log lines written during the timed loop are counted, so warmup logging does not show up
  // in the note.
  const uint64_t logs0 = m.LineCount();
  const double cpu0 = ThreadCpuUs();
  for (int i = 0; i < n; ++i) {
    const int64_t t = NowNs();
    const int rc = line.Read();
    // Nanoseconds to microseconds: 152300 ns becomes 152.3 µs.
    run.wall_us.push_back(static_cast<double>(NowNs() - t) / 1e3);
    if (rc != qel::kOk || line.value() != expected) ++run.failures;
  }
  run.cpu_us = ThreadCpuUs() - cpu0;
  run.logs = m.LineCount() - logs0;
  return run;
}

Run RunFloor(const Options& o, const PtyController& c, int n, int warmup) {
  Run run;
  run.client = "floor";
  FloorLine line(c.path());
  // The controller splits requests at CR, so the name alone plus CR is one read request.
  const std::string request = o.name + "\r";
  for (int i = 0; i < warmup; ++i) (void)line.Transaction(request.data(), request.size());
  run.wall_us.reserve(static_cast<std::size_t>(n));
  const double cpu0 = ThreadCpuUs();
  for (int i = 0; i < n; ++i) {
    const int64_t t = NowNs();
    const bool ok = line.Transaction(request.data(), request.size());
    run.wall_us.push_back(static_cast<double>(NowNs() - t) / 1e3);
    if (!ok) ++run.failures;
  }
  // The floor bypasses the module, so its run has no log count.
  run.cpu_us = ThreadCpuUs() - cpu0;
  return run;
}

Run RunPyserial(const Options& o, const PtyController& c, uint32_t baud, int n, int warmup) {
  Run run;
  run.client = "pyserial";
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only the child's standard output goes to the pipe; both pipe ends are close-on-exec, so the
  // child keeps just descriptor 1.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string ns = std::to_string(n), ws = std::to_string(warmup), bs = std::to_string(baud);
  std::vector<std::string> args = {o.python, o.script, "--port", c.path(), "--baud",   bs,
                                   "--name", o.name,   "-n",     ns,       "--warmup", ws};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, o.python.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot run " + o.python + ": " + std::strerror(rc));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t r = ::read(out[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    text.append(buf, static_cast<std::size_t>(r));
  }
  ::close(out[0]);
  int status = 0;
  // Reaps the child; a signal or a nonzero exit status becomes an exception.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the pyserial client failed (is python3-serial installed for " +
                             o.python + "?)");
  }
  std::istringstream in(text);
  std::string tag;
  // The report is read as tagged tokens: "T" followed by nanoseconds, "CPU" by microseconds,
  // "FAIL" by a count; other tokens are skipped.
  while (in >> tag) {
    if (tag == "T") {
      double ns_value = 0;
      in >> ns_value;
      run.wall_us.push_back(ns_value / 1e3);
    } else if (tag == "CPU") {
      in >> run.cpu_us;
    } else if (tag == "FAIL") {
      in >> run.failures;
    }
  }
  // Every timed transaction must have reported one T sample.
  if (run.wall_us.size() != static_cast<std::size_t>(n)) {
    throw std::runtime_error("the pyserial client reported " + std::to_string(run.wall_us.size()) +
                             " transactions, not " + ns);
  }
  return run;
}

}  // namespace qelbench
