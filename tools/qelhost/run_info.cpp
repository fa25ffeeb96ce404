/*
 * Loads the module and prints what the driver's Describe call reports about itself, without
 * starting a line or reading any gate.
 */
#include <cstdio>
#include <cstring>

#include "tools/qelhost/cp437.h"
#include "tools/qelhost/session.h"
#include "tools/qelhost/subcommands.h"
#include "tools/qelhost/terminal.h"

namespace qelhost {

int RunInfo(Options& o) {
  Session s(o);
  if (const int rc = s.Load(); rc != 0) return rc;
  PrepareTerminal(false);
  Line line(s.module().qel_main());
  // Zeroed so that the lines below print zeros and "(none)" when Describe fails, since they are
  // printed whatever rc is.
  qel::DriverInfo info{};
  const int rc = line.Describe(&info);
  std::printf("module            %s\n", s.module().path().c_str());
  std::printf("result            %s (%d)\n", ResultName(rc), rc);
  std::printf("code              %d\n", static_cast<int>(info.code));
  std::printf("short name        %s\n", info.short_name != nullptr ? info.short_name : "(none)");
  std::printf("work area         %d bytes\n", static_cast<int>(info.work_area_size));
  std::printf("further values    %d, %d\n", static_cast<int>(info.four),
              static_cast<int>(info.three));
  // The stop and parity fields are used as indexes: stop 0 prints "1 stop bit", stop 1 prints "1.5
  // stop bits", and parity 2 prints "even".
  static const char* const kStop[] = {"1", "1.5", "2"};
  static const char* const kParity[] = {"none", "odd", "even", "mark", "space"};
  // Only the low byte counts, and an index past its table prints "?".
  const unsigned stop = info.defaults.stop_bits & 0xFF;
  const unsigned parity = info.defaults.parity & 0xFF;
  std::printf("line defaults     %u baud, %u data bits, parity %s, %s stop bit%s\n",
              static_cast<unsigned>(info.defaults.baud),
              static_cast<unsigned>(info.defaults.data_bits & 0xFF),
              parity < 5 ? kParity[parity] : "?", stop < 3 ? kStop[stop] : "?",
              stop == 0 ? "" : "s");
  if (info.banner != nullptr) {
    // The byte count is taken from the raw banner before it is converted from code page 437 to
    // UTF-8.
    std::printf("banner            %zu bytes, code page 437:\n%s", std::strlen(info.banner),
                Cp437ToUtf8(info.banner).c_str());
  }
  FlushOutput();
  // Added only after everything is printed, so a failed Describe still shows its zeroed fields and
  // then ends with code 2.
  s.outcome().Add(rc);
  s.End();
  return s.outcome().code();
}

}  // namespace qelhost
