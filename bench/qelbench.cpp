// qelbench: the driver on real pseudo-terminals, against the naive floor, pyserial and the wire.
//
// The driver is the built module, loaded with dlopen and driven through QelMain as a host
// drives it (the tests' module host, tests/support/module_host.h). Each line has its own pty and a
// controller thread at the master side (bench/pty_controller.h) that answers at once or paced like
// a serial line. Sections:
//
//   loopback  N sequential gate reads, answered at once: the driver, the naive floor (write the
//             request, then poll + read per byte until the trailer's ETX) and a pyserial client
//   wire      the same, with the controller paced at 9600 and 57600 baud (8N1), against the
//             wire time of the transaction's bytes
//   lines     1, 4, 16 and 64 lines on their own threads and ptys, paced at 9600: transactions
//             per second of every line against a lone line
//   timeouts  line flushes on a silent line under 10- and 100-tick trailer timeouts: how far
//             each wait overshoots its timeout (and that none ends early)
//   alloc     heap allocations inside QelMain during gate reads and writes
//   confirm   the cost of MSG_CONFIRM_VALUES = 1: requests and line time per read at 9600 baud,
//             the value steady or changing
//
// Prints a table per section and the targets; --csv, --samples and --targets write the summary
// rows, the loopback latency samples (for bench/plot.py) and the targets as a Markdown table.
//
// The files: options (the command line), clients (the driver, the floor, pyserial), sections,
// stats and output; pty_controller (the controller) and alloc_count (the allocation counter).
#include <signal.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/options.h"
#include "bench/output.h"
#include "bench/pty_controller.h"
#include "bench/sections.h"
#include "tests/support/module_host.h"

namespace qelbench {

int Main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  std::string error;
  const std::unique_ptr<LoadedModule> loaded = LoadedModule::Load(o.module, "libsaptor.so", &error);
  if (loaded == nullptr) throw std::runtime_error(error);
  loaded->KeepLines(false);  // counted only: the sink allocates nothing
  const LoadedModule& m = *loaded;
  Report rep;
  std::printf("qelbench: module %s, gate %s, %zu bytes a read transaction%s\n", o.module.c_str(),
              o.name.c_str(), PtyController::ReadTransactionBytes(o.name, o.value),
              o.quick ? " (quick: that it runs, not how fast)" : "");
  if (o.sections.count("loopback")) Loopback(o, m, rep);
  if (o.sections.count("wire")) Wire(o, m, rep);
  if (o.sections.count("lines")) Lines(o, m, rep);
  if (o.sections.count("timeouts")) Timeouts(o, m, rep);
  if (o.sections.count("alloc")) Allocations(o, m, rep);
  if (o.sections.count("confirm")) Confirm(o, m, rep);
  if (o.sections.count("offscan")) OffScan(o, m, rep);

  const std::string md = TargetsMarkdown(rep);
  std::printf("\n== targets\n%s", md.c_str());
  if (!o.csv.empty()) WriteCsv(o.csv, rep);
  if (!o.samples.empty()) WriteSamples(o.samples, rep);
  if (!o.targets.empty()) {
    std::FILE* f = std::fopen(o.targets.c_str(), "w");
    if (f != nullptr) {
      std::fputs(md.c_str(), f);
      std::fclose(f);
    }
  }
  for (const auto& n : rep.notes) std::fprintf(stderr, "qelbench: note: %s\n", n.c_str());
  for (const auto& p : rep.problems) std::fprintf(stderr, "qelbench: problem: %s\n", p.c_str());
  // A failed transaction or an allocation hook that does not count is an error; a missed target
  // is a figure, not a failure of the program.
  return rep.problems.empty() ? 0 : 1;
}

}  // namespace qelbench

int main(int argc, char** argv) {
  try {
    return qelbench::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qelbench: %s\n", e.what());
    return 1;
  }
}
