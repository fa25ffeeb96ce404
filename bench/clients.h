// The three clients that qelbench measures against the same controller: the driver (the loaded
// module, driven through QelMain as a host drives it), the naive floor (a plain C loop that
// writes the request, then polls and reads one byte per call until the trailer's ETX) and a
// pyserial client in its own process.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/options.h"
#include "bench/pty_controller.h"
#include "tests/support/module_host.h"

namespace qelbench {

using qel::test::LoadedModule;

// One line of the host with one float gate: started on the port at construction, stopped at
// destruction.
class DriverLine {
 public:
  DriverLine(const LoadedModule& module, int line, const std::string& port,
             const std::string& gate);
  ~DriverLine();
  DriverLine(const DriverLine&) = delete;
  DriverLine& operator=(const DriverLine&) = delete;

  bool started() const { return started_; }
  int Read() { return line_.Read(name_.c_str(), qel::kTypeFloat, &value_); }
  int Write(float f) {
    return line_.Write(name_.c_str(), qel::kTypeFloat, qel::test::ValueArea::Float(f));
  }
  int Flush() { return line_.Flush(); }
  float value() const { return value_.AsFloat(); }
  // Puts a value in the area, as if the host had read it last.
  void Hold(float f) { value_ = qel::test::ValueArea::Float(f); }

 private:
  qel::test::HostLine line_;
  std::string name_;
  qel::test::ValueArea value_;
  bool started_ = false;
};

// The naive floor: what the operating system allows a plain C loop that reads one byte per call.
class FloorLine {
 public:
  explicit FloorLine(const std::string& path);
  ~FloorLine();
  FloorLine(const FloorLine&) = delete;
  FloorLine& operator=(const FloorLine&) = delete;

  // One request and its answer up to the trailer's ETX; false on a write error, an end of the
  // line or two seconds without a byte.
  bool Transaction(const char* request, std::size_t length);

 private:
  int fd_ = -1;
};

// One client's measured transactions.
struct Run {
  std::string client;
  std::vector<double> wall_us;
  double cpu_us = 0;  // user + system time of the client's thread (or process) in the loop
  uint64_t failures = 0;
  uint64_t logs = 0;
  double cpu_per_txn() const {
    return wall_us.empty() ? NAN : cpu_us / static_cast<double>(wall_us.size());
  }
  void Append(const Run& r);
};

// The value the controller answers with, as a float.
float ExpectedValue(const Options& o);

// n gate reads after `warmup` unmeasured ones; a read that does not answer 0 with the
// controller's value is a failure.
Run RunDriver(const Options& o, const LoadedModule& m, const PtyController& c, int n, int warmup);
Run RunFloor(const Options& o, const PtyController& c, int n, int warmup);
// Runs bench/pyserial_client.py and reads its report; throws when it fails.
Run RunPyserial(const Options& o, const PtyController& c, uint32_t baud, int n, int warmup);

}  // namespace qelbench
