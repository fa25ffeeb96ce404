// One run of qelhost with a line: the module and its log sink, the simulator and the wire trace
// when asked for, the working folder, the line itself, and the worst outcome of the commands.
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/qelhost/diagnose.h"
#include "tools/qelhost/line.h"
#include "tools/qelhost/module.h"
#include "tools/qelhost/options.h"
#if defined(QELHOST_WITH_SIM)
#include "tools/qelhost/simulator.h"
#include "tools/qelhost/trace.h"
#endif

namespace qelhost {

// Set when the user asked qelhost to stop (Ctrl-C, SIGTERM, SIGHUP) or the output went away
// (a closed pipe): the session ends after the command under way.
extern volatile std::sig_atomic_t g_interrupted;
// Set when the first Ctrl-C has written its notice to standard error (two lines: an empty one and
// the notice), below whatever the terminal showed.
extern volatile std::sig_atomic_t g_interrupt_shown;
// The first Ctrl-C's notice on one line ("stopping after the command under way ... Ctrl-C again
// quits at once"), for a display that keeps it in sight until qelhost ends.
std::string PendingStopNotice();

// A note of qelhost's own on standard error: "qelhost: TEXT".
void Note(const std::string& text);

// Flushes standard output; false (and the session ends as after Ctrl-C) when its reader has
// gone, as when "qelhost poll | head -1" has its line.
bool FlushOutput();
// Empty, or why standard output lost lines: a write that failed other than for a reader that
// went away (a full disk, /dev/full).
std::string OutputFailure();

// A read or write as qelhost saw it.
struct CallResult {
  int rc = 0;
  // Why it was not carried out, in words: "ERROR 82 Read Only / Write Only gate" (refused by
  // the controller), "by the driver: ..." (refused by the driver), "no answer", "line lost";
  // empty when it was.
  std::string reason;
  // It failed and the port is lost (hung up, or gone): only reopening it helps.
  bool lost = false;
};

class Session {
 public:
  explicit Session(Options& o) : o_(o) {}
  ~Session() { End(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Loads the module and installs the log sink. Returns 0 or kExitCannotStart.
  int Load();
  // Starts the simulator and the trace if asked for, goes to the working folder and starts the
  // line. Returns 0, the start-up's result, or kExitCannotStart.
  int StartLine();
  // Stops the line, the trace and the simulator; the stop's result counts.
  void End();

  // The gates to use: those given, or with --sim and none given, the simulator's readable ones.
  std::vector<std::string> Gates() const;
  // The definition check a host makes before it uses a gate. False when refused (and said why).
  bool Accept(const std::string& gate, int32_t type);
  // A gate read or write, with the reason when it was not carried out.
  CallResult Read(const std::string& gate, int32_t type, ValueArea* value);
  CallResult Write(const std::string& gate, int32_t type, const ValueArea& value);
  // After a lost line: closes and reopens the port as a host does. True when it opened; the
  // note "line back" then follows.
  bool Reopen();
  // False, with the note "line taken over" and the port closed for good, once the port's
  // name leads to a device other than the line's (TakenOver); checked before every read and
  // write and at every reopen.
  bool Guard();
  bool taken_over() const { return taken_over_; }
  // The port's name as the user gave it (or the simulator's), also under --trace.
  const std::string& port() const { return shown_port_; }

  Line& line() { return *line_; }
  DriverModule& module() { return module_; }
  Outcome& outcome() { return outcome_; }

 private:
  Options& o_;
  DriverModule module_;
#if defined(QELHOST_WITH_SIM)
  SimLine sim_;
  WireTrace trace_;
#endif
  CallResult Finish(int rc, const std::string& gate);
  CallResult TakenOverResult();
  void ExplainSettingsFile(const std::vector<std::string>& lines);

  std::unique_ptr<Line> line_;
  PortIdentity port_id_;
  std::string shown_port_;
  bool started_ = false;
  bool ended_ = false;
  bool own_link_ = false;  // the driver's port is a link qelhost made (--sim, --trace)
  bool taken_over_ = false;
  Outcome outcome_;
};

}  // namespace qelhost
