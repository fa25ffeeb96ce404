// qelhost, the bench host of the QELPRV driver.
//
// It loads the driver module, takes QelMain from it and drives it as a host does: one zeroed
// work area for the line, the line start-up with a LineSetup, a definition check for every gate
// before it is used, gate reads and writes with GateTransfer records and their value areas, and
// the line stop at the end. The driver's log lines come through the log library's sink and are
// shown with their time and level. With --sim the simulator serves the line on a new
// pseudo-terminal inside qelhost.
//
// Exit status: 0 when every command was carried out, 1 when the driver refused one or the
// controller rejected one (and none failed), 2 when one failed, 3 when qelhost could not start
// (a wrong option, a module that does not load, a simulator that does not start).
//
// The pieces: command_line (options), session (module, log, simulator, trace, line), one file
// per subcommand (run_*.cpp), report (the output formats), trace (the wire trace).
#include "tools/qelhost/command_line.h"
#include "tools/qelhost/subcommands.h"

namespace qelhost {

int Main(int argc, char** argv) {
  Options o;
  Command command = Command::Poll;
  if (const int rc = Parse(argc, argv, o, &command); rc >= 0) return rc;
  switch (command) {
    case Command::Info:
      return RunInfo(o);
    case Command::Define:
      return RunDefine(o);
    case Command::Write:
      return RunWrite(o);
    case Command::Read:
      return RunReads(o, false);
    case Command::Poll:
      break;
  }
  return RunReads(o, true);
}

}  // namespace qelhost

int main(int argc, char** argv) {
  return qelhost::Main(argc, argv);
}
