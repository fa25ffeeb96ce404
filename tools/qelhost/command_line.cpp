#include "tools/qelhost/command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "driver/abi/records.h"
#include "tools/qelhost/module.h"
#include "tools/qelhost/options.h"
#include "tools/qelhost/subcommands.h"

namespace qelhost {

namespace {

const char* const kFooter =
    "Exit status: 0 every command carried out; 1 the driver refused a command or the controller\n"
    "rejected one; 2 a command failed (no port, no answer); 3 qelhost could not start.\n"
    "\n"
    "The driver's log lines go to standard error as HH:MM:SS.mmm [level] text.\n"
    "\n"
    "Examples:\n"
#if defined(QELHOST_WITH_SIM)
    "  qelhost --sim                                the main job: poll the simulated controller\n"
    "  qelhost poll --sim --count 5                 the same, five cycles\n"
    "  qelhost read --sim '$SP' @VLV                two gates of the simulator\n"
    "  qelhost write --sim '$SP=22.5' @FAN=0        writes; the type follows $ (float), @ (word)\n"
    "  qelhost poll --sim --sim-fault 'error:code=86@3,echo@5' --count 3 --csv   faults, CSV\n"
    "  qelhost read --port ttyUSB0 --baud 9600 '$OAT'   a real port (/dev/ttyUSB0)\n"
    "  qelhost poll --port /tmp/qel1 '$OAT' @HRS --interval 500 --json   JSON lines\n"
    "  qelhost define '$temp1' temp1                the definition check, no port needed\n"
    "  qelhost info                                 the driver's description and banner\n"
    "\n"
    "Port names have at most 11 characters: a name under /dev (ttyS0, ttyUSB0, pts/3) or a\n"
    "short path (a link such as /tmp/qel1). On Windows (qelhost.exe) there is no --sim: point\n"
    "--port at a COM port (COM1 .. COM9, \\\\.\\COM10 and up).\n";
#else
    "  qelhost.exe read --port COM3 $SP @VLV        two gates of the controller on COM3\n"
    "  qelhost.exe write --port COM3 $SP=22.5       the type follows $ (float), @ (word)\n"
    "  qelhost.exe poll --port COM3 $OAT @HRS --interval 500 --count 10 --csv\n"
    "  qelhost.exe define $temp1 temp1              the definition check, no port needed\n"
    "  qelhost.exe info                             the driver's description and banner\n"
    "\n"
    "The simulator (--sim of the Linux build) does not run on Windows: point --port at a COM\n"
    "port (COM1 .. COM9, \\\\.\\COM10 and up) wired to a controller, or to a simulator on a\n"
    "Linux machine through a null-modem cable (prv2sim --device /dev/ttyUSB0).\n";
#endif

void AddCommon(CLI::App* app, Options& o, bool line_options) {
  app->add_option("--module", o.module,
                  "Driver module to load (default: " + std::string(DriverModule::FileName()) +
                      " beside qelhost)")
      ->type_name("FILE");
  app->add_flag("-q,--quiet", o.quiet, "Hide the driver's level-8 warnings on standard error");
  app->add_option("--log", o.log_file, "Also append the driver's log lines to FILE")
      ->type_name("FILE");
  if (!line_options) return;
  const std::map<std::string, uint16_t> parity = {
      {"none", 0}, {"odd", 1}, {"even", 2}, {"mark", 3}, {"space", 4}};
  const std::map<std::string, uint16_t> stop = {{"1", 0}, {"1.5", 1}, {"2", 2}};
  auto* port = app->add_option("--port", o.line.port,
                               "Serial port, at most 11 characters (ttyUSB0, pts/3, /tmp/qel1, "
                               "COM3)")
                   ->type_name("NAME");
  port->check([](const std::string& p) {
    return p.size() < qel::kPortNameSize
               ? std::string()
               : std::string(
                     "port names have at most 11 characters; make a short link to "
                     "the device (ln -s DEVICE /tmp/qel1)");
  });
  app->add_option("--baud", o.line.baud, "Line speed in bit/s (default 9600)")
      ->type_name("N")
      ->check(CLI::Range(1, 65535).description(""));
  app->add_option("--data-bits", o.line.data_bits, "Data bits, 5..8 (default 8)")
      ->type_name("N")
      ->check(CLI::Range(5, 8).description(""));
  app->add_option("--parity", o.line.parity, "none|odd|even|mark|space (default none)")
      ->type_name("P")
      ->transform(CLI::CheckedTransformer(parity, CLI::ignore_case).description(""));
  app->add_option("--stop-bits", o.line.stop_bits, "1|1.5|2 (default 1)")
      ->type_name("S")
      ->transform(CLI::CheckedTransformer(stop).description(""));
  app->add_option("--timeout", o.line.reply_timeout,
                  "Reply timeout in ticks of 10 ms (default 100; the driver takes at least 100)")
      ->type_name("TICKS");
  app->add_option("--line", o.line.line,
                  "Line number; the settings file is QELPRV<NN>.INT (default 1)")
      ->type_name("N");
  app->add_option("--workdir", o.workdir,
                  "Folder to work in, where the line's settings file is looked for")
      ->type_name("DIR")
      ->check(CLI::Validator(CLI::ExistingDirectory).description(""));
#if defined(QELHOST_WITH_SIM)
  auto* sim = app->add_flag("--sim", o.sim,
                            "Start the controller simulator on a new pseudo-terminal and use it "
                            "as the line's port");
  port->excludes(sim);
  app->add_option("--sim-gates", o.sim_options.gates_file, "Simulator gate file (JSON)")
      ->type_name("FILE")
      ->needs(sim)
      ->check(CLI::Validator(CLI::ExistingFile).description(""));
  app->add_option("--sim-fault", o.sim_options.faults,
                  "Simulator fault list, such as 'silence@3,delay:ms=200@5' (may repeat)")
      ->type_name("SPEC")
      ->needs(sim)
      ->allow_extra_args(false);
  app->add_option("--sim-baud", o.sim_options.baud,
                  "Pace the simulator's bytes like a line at this speed")
      ->type_name("N")
      ->needs(sim)
      ->check(CLI::Range(1, 4000000).description(""));
#endif
}

// --trace on the subcommands that use a line.
void AddTrace(CLI::App* app, Options& o) {
  auto* trace = app->add_option("--trace", o.trace_file,
                                "Trace the bytes on the wire to FILE (- for standard error): "
                                "qelhost opens the port itself and gives the driver a "
                                "pseudo-terminal (Linux only)")
                    ->type_name("FILE");
  app->add_flag("--trace-hex", o.trace_hex, "Add the bytes in hex to the trace")->needs(trace);
}

void AddType(CLI::App* app, Options& o) {
  app->add_option("--type", o.type,
                  "Gate type for all gates: float (3) or word (6); default from the name: "
                  "$ float, @ word")
      ->type_name("T")
      ->check(CLI::IsMember({"float", "word", "3", "6"}).description(""));
}

void AddFormats(CLI::App* app, Options& o) {
  auto* csv = app->add_flag("--csv", o.csv, "CSV lines with a header, for machines");
  auto* json = app->add_flag("--json", o.json, "One JSON object per line, for machines");
  csv->excludes(json);
}

// Read and poll without --sim need at least one gate; read, write and poll need a port.
std::string CheckLineUse(const Options& o, bool need_gates) {
  if (o.line.port.empty() && !o.sim) {
#if defined(QELHOST_WITH_SIM)
    return "give the line's port with --port NAME, or use --sim";
#else
    return "give the line's port with --port NAME (a COM port)";
#endif
  }
  if (need_gates && o.gates.empty() && !o.sim) return "name at least one GATE";
  return {};
}

}  // namespace

int Main(int argc, char** argv) {
  Options o;
  CLI::App app{
      "qelhost: the bench host of the QELPRV driver. It loads the driver module and "
      "drives it through QelMain as a host does, showing the driver's log lines.",
      "qelhost"};
  app.footer(kFooter);
  app.require_subcommand(1);

  auto* info = app.add_subcommand("info", "Show the driver's description record and banner");
  AddCommon(info, o, true);

  auto* read = app.add_subcommand("read", "Read gates once");
  AddCommon(read, o, true);
  AddTrace(read, o);
  AddType(read, o);
  AddFormats(read, o);
  read->add_option("GATE", o.gates, "Gate names ($ float, @ word); with --sim: all by default");

  auto* write = app.add_subcommand("write", "Write gates");
  AddCommon(write, o, true);
  AddTrace(write, o);
  AddType(write, o);
  write->add_option("GATE=VALUE", o.writes, "Gate and value, such as $SP=22.5 or @FAN=1")
      ->required();

  auto* define = app.add_subcommand("define", "Show the driver's definition check of gates");
  AddCommon(define, o, true);
  AddType(define, o);
  define
      ->add_option("--value", o.define_value,
                   "The value the host passes at +4 of the record (copied by the driver)")
      ->type_name("N");
  define->add_option("GATE", o.gates, "Gate names")->required();

  auto* poll = app.add_subcommand("poll", "Read gates in cycles: a live table in a terminal");
  AddCommon(poll, o, true);
  AddTrace(poll, o);
  AddType(poll, o);
  AddFormats(poll, o);
  poll->add_flag("--plain", o.plain, "Plain lines also in a terminal (no redrawn table)");
  poll->add_option("--interval", o.interval_ms, "Milliseconds from cycle to cycle (default 1000)")
      ->type_name("MS")
      ->check(CLI::Range(0u, 3600000u).description(""));
  poll->add_option("--count", o.count, "Cycles to run (default 0: until Ctrl-C)")->type_name("N");
  poll->add_option("GATE", o.gates, "Gate names ($ float, @ word); with --sim: all by default");

  // Without a subcommand qelhost polls: "qelhost --sim" is the main job.
  std::vector<std::string> args(argv + 1, argv + argc);
  bool named = args.empty();
  for (const std::string& a : args) {
    if (a == "-h" || a == "--help" || a == "info" || a == "read" || a == "write" || a == "define" ||
        a == "poll") {
      named = true;
    }
  }
  if (!named) args.insert(args.begin(), "poll");
  std::reverse(args.begin(), args.end());  // CLI11 takes the arguments last first
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitCannotStart;
  }

  std::string problem;
  if (*read) problem = CheckLineUse(o, true);
  if (*write) problem = CheckLineUse(o, false);
  if (*poll) problem = CheckLineUse(o, true);
#if !defined(QELHOST_WITH_SIM)
  if (problem.empty() && !o.trace_file.empty()) {
    problem =
        "--trace is not available on Windows: it needs a pseudo-terminal between the "
        "driver and the port; trace on a Linux machine";
  }
#endif
  if (!problem.empty()) {
    std::fprintf(stderr, "qelhost: %s (see --help)\n", problem.c_str());
    return kExitCannotStart;
  }
  // Paths given relative to where qelhost was started stay so after --workdir.
  std::error_code ec;
  if (!o.module.empty()) o.module = std::filesystem::absolute(o.module, ec).string();
  if (!o.log_file.empty()) o.log_file = std::filesystem::absolute(o.log_file, ec).string();
  if (!o.trace_file.empty() && o.trace_file != "-") {
    o.trace_file = std::filesystem::absolute(o.trace_file, ec).string();
  }

  if (*info) return RunInfo(o);
  if (*define) return RunDefine(o);
  if (*write) return RunWrite(o);
  if (*read) return RunReads(o, false);
  return RunReads(o, true);
}

}  // namespace qelhost
