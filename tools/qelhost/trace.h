// --trace: what went over the wire of a real line.
//
// qelhost opens the device itself, exclusively and with the line settings it gives the driver,
// and hands the driver a pseudo-terminal instead (through a short link such as /tmp/qh1234). A
// thread copies the bytes both ways and writes each burst as one trace line: the time in seconds
// since the trace began (monotonic clock, microseconds), the direction, the bytes with control
// bytes named, and with --trace-hex the bytes in hex. A pause longer than two character times
// ends a burst, so the echo, the block and the trailer of an answer stand apart on a real line.
//
// The lines read like the simulator's trace, and like it they are said from the controller's
// side: RX is what the controller received (the driver's request), TX what it sent back.
//    0.000035 --      line up: /dev/ttyUSB0 at 9600 baud 8N1; the driver's port is /tmp/qh0412
//    0.104212 RX #1    $SP<CR>  (4 B, 3.1 ms)
//    0.131050 TX #1    $SP<CR><STX>0021.00<CR><ETX><CR><LF><ETX>  (17 B, 16.6 ms)
//
// When the device goes away (an unplugged adapter, a hang-up), the driver's pty is closed too,
// so the driver sees the same hang-up; the trace says so, and qelhost opens the device again as
// soon as it is back, on a new pty behind the same link, where the driver's reopen finds it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "tools/qelhost/line.h"

namespace qelhost {

struct TraceOptions {
  std::string file;  // empty: no trace; "-": standard error
  bool hex = false;
};

// How a burst is written: "<STX>00<CR><ETX>", and "02 30 30 0D 03" for --trace-hex.
std::string TraceText(const std::string& bytes);
std::string TraceHex(const std::string& bytes);

class WireTrace {
 public:
  WireTrace() = default;
  ~WireTrace();
  WireTrace(const WireTrace&) = delete;
  WireTrace& operator=(const WireTrace&) = delete;

  // Opens the trace file, the device of PORT with the line's settings, and a pty for the driver,
  // and starts copying. False with a message that says why when any of them cannot be had.
  bool Start(const std::string& port, const LineOptions& line, const TraceOptions& options,
             std::string* error);
  // Stops copying, writes what is left, closes the device and the pty and removes the link.
  // Empty, or why the trace file lost lines.
  std::string Stop();

  // The port name to give the driver: the link to the pty.
  const std::string& port() const { return link_; }
  const std::string& device() const { return device_; }
  // A write to the trace file failed: the session ends after the command under way.
  bool failed() const { return write_error_.load() != 0; }

 private:
  struct Burst {
    bool open = false;
    bool to_controller = false;
    std::string bytes;
    double first = 0;
    double last = 0;
  };

  void Run();
  bool OpenDevice(std::string* error);
  bool OpenPty(std::string* error);
  void CloseLine();
  void Feed(bool to_controller, const char* data, std::size_t size, double now);
  void Flush();
  void Event(const std::string& note);
  void Put(const std::string& line);
  double Now() const;
  // Writes what is pending for FD; false when the fd is gone.
  static bool Drain(int fd, std::string* pending);

  std::atomic<int> write_error_{0};  // the first write to the trace file that failed
  TraceOptions options_;
  LineOptions line_;
  std::string device_;
  std::string link_;
  std::string pty_path_;
  std::FILE* out_ = nullptr;
  bool own_out_ = false;
  int device_fd_ = -1;
  int master_fd_ = -1;
  int slave_fd_ = -1;  // held open so that the driver's closes never hang the pty up
  int wake_[2] = {-1, -1};
  double gap_ = 0;  // seconds: two character times
  std::chrono::steady_clock::time_point start_{};
  std::string to_device_;  // bytes read from the driver, not yet written to the device
  std::string to_driver_;
  Burst burst_;
  unsigned long long transaction_ = 0;
  bool answered_ = true;  // the last burst came from the controller (or there was none)
  std::thread thread_;
};

}  // namespace qelhost
