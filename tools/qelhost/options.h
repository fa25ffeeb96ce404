// What the command line gives qelhost, and the worst outcome of the commands it carries out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/qelhost/line.h"
#if defined(QELHOST_WITH_SIM)
#include "tools/qelhost/simulator.h"
#endif

namespace qelhost {

constexpr int kExitCannotStart = 3;
// The driver raises a reply timeout below this many ticks to it.
constexpr int kDriverTimeoutFloor = 100;

// Everything the command line gives.
struct Options {
  std::string module;
  bool quiet = false;
  bool verbose = false;
  std::string log_file;
  LineOptions line;
  std::string workdir;
  bool sim = false;
#if defined(QELHOST_WITH_SIM)
  SimOptions sim_options;
#endif
  std::string trace_file;  // --trace: empty for none, "-" for standard error
  bool trace_hex = false;
  std::string type;  // --type
  bool csv = false;
  bool json = false;
  bool plain = false;
  std::vector<std::string> gates;   // read, define, poll
  std::vector<std::string> writes;  // write: GATE=VALUE
  int32_t define_value = 0;
  unsigned interval_ms = 1000;
  unsigned long count = 0;
  bool no_reopen = false;  // poll: keep a lost line lost
};

// The worst result seen: 2 over 1 over 0.
class Outcome {
 public:
  void Add(int result) {
    if (result == qel::kOk) return;
    if (result == qel::kRefused) {
      if (code_ == 0) code_ = 1;
      return;
    }
    code_ = 2;  // a failure, or a result that no command has
  }
  int code() const { return code_; }

 private:
  int code_ = 0;
};

}  // namespace qelhost
