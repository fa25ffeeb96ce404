/*
 * Builds qelhost's command line with CLI11. The common and line options go on the top level and on
 * each of the five subcommands, and all of them write into one Options. Parse first scans the raw
 * arguments for the first word. If that word names no subcommand but looks like a gate, or if
 * there is no word, "poll" is put in front; any other unknown word is refused with a nearest-name
 * hint. After CLI11 parses, checks that span several options run, relative paths are made
 * absolute, and the chosen subcommand goes out through COMMAND, with -1 as the go-ahead.
 */
#include "tools/qelhost/command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "driver/abi/records.h"
#include "tools/qelhost/module.h"
#include "tools/qelhost/options.h"

namespace qelhost {

namespace {

// Help footer shown after the option list. Its examples and port notes depend on QELHOST_WITH_SIM,
// so each build describes only what it can run.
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

// Validators whose refusals say in plain words what is wanted.
std::string NumberIn(const std::string& text, long long low, long long high, long long* value) {
  // Returns an empty string only when stoll used every character and the value lies in LOW ..
  // HIGH. VALUE is set whenever stoll parses a prefix, even out of range or with trailing text, so
  // callers can tell a too-large number from no number. When stoll throws (no digits, or beyond
  // long long), VALUE keeps what the caller put in.
  try {
    std::size_t used = 0;
    *value = std::stoll(text, &used, 10);
    if (used == text.size() && *value >= low && *value <= high) return {};
  } catch (const std::exception&) {
  }
  return "not a number";
}

CLI::Validator Baud() {
  // Accepts 1 .. 65535 and otherwise picks its message from the value NumberIn left behind. 70000
  // parses but is above the range, so it gets the does-not-fit message. 0, -5 or "fast" (v stays
  // 0) get the plain one.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        long long v = 0;
        if (NumberIn(text, 1, 65535, &v).empty()) return {};
        if (v > 65535) {
          return text +
                 " does not fit: the line setup's baud field is 16 bits, so the driver takes "
                 "1 .. 65535 bit/s";
        }
        return "'" + text + "' is no line speed: give 1 .. 65535 bit/s";
      },
      "");
}

CLI::Validator Parity() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        // Takes a parity name or its first letter in any case and rewrites the option text to its
        // index here, so "--parity E" becomes 2. The stored order 0 none, 1 odd, 2 even, 3 mark, 4
        // space is the order of the Windows DCB Parity values, and it is the index FormatOf and
        // RefusedSetting use.
        static const char* const kNames[] = {"none", "odd", "even", "mark", "space"};
        std::string lower = text;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (int i = 0; i < 5; ++i) {
          if (lower == kNames[i] || lower == std::string(1, kNames[i][0])) {
            text = std::to_string(i);
            return {};
          }
        }
        return "'" + text + "' is no parity: give none, odd, even, mark or space";
      },
      "");
}

CLI::Validator StopBits() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        // Rewrites the count to the code the option stores: 1 becomes 0, 1.5 becomes 1, and 2
        // stays 2. These are the DCB StopBits values that WhyPortFails hands to Windows unchanged
        // and that FormatOf reads back.
        if (text == "1")
          text = "0";
        else if (text == "1.5")
          text = "1";
        else if (text == "2")
          text = "2";
        else
          return "'" + text + "' is no number of stop bits: give 1, 1.5 or 2";
        return {};
      },
      "");
}

CLI::Validator Whole(long long low, long long high, const std::string& what) {
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        long long v = 0;
        if (NumberIn(text, low, high, &v).empty()) return {};
        return "'" + text + "' is no " + what + ": give " + std::to_string(low) + " .. " +
               std::to_string(high);
      },
      "");
}

// Binds the same fields of O on every APP it is called for, so a value given before or after the
// subcommand name lands in one place. LINE_OPTIONS guards the port and line settings; every call
// here passes true.
void AddCommon(CLI::App* app, Options& o, bool line_options) {
  app->add_option("--module", o.module,
                  "Driver module to load (default: " + std::string(DriverModule::FileName()) +
                      " beside qelhost)")
      ->type_name("FILE");
  app->add_flag("-q,--quiet", o.quiet,
                "Hide the driver's level-8 warnings and qelhost's progress notes");
  app->add_flag("-v,--verbose", o.verbose,
                "Show every driver line as it comes (repeated lines are not folded)");
  app->add_option("--log", o.log_file, "Also append the driver's log lines to FILE")
      ->type_name("FILE");
  if (!line_options) return;
  auto* port = app->add_option("--port", o.line.port,
                               "Serial port, at most 11 characters (ttyUSB0, pts/3, /tmp/qel1, "
                               "COM3)")
                   ->type_name("NAME");
  port->check(CLI::Validator(
      [](std::string& p) {
        // A name is accepted only when it is shorter than qel::kPortNameSize. A longer one is
        // refused here, and the message points to a short udev link instead.
        return p.size() < qel::kPortNameSize
                   ? std::string()
                   : std::string(
                         "port names have at most 11 characters; give the device a short "
                         "name under /dev with a udev rule (SYMLINK+=\"qel1\", see "
                         "docs/security.md)");
      },
      ""));
  app->add_option("--baud", o.line.baud, "Line speed in bit/s, 1 .. 65535 (default 9600)")
      ->type_name("N")
      ->check(Baud());
  app->add_option("--data-bits", o.line.data_bits, "Data bits, 5..8 (default 8)")
      ->type_name("N")
      ->check(Whole(5, 8, "number of data bits"));
  app->add_option("--parity", o.line.parity, "none, odd, even, mark or space (default none)")
      ->type_name("P")
      ->transform(Parity());
  app->add_option("--stop-bits", o.line.stop_bits, "1, 1.5 or 2 (default 1)")
      ->type_name("S")
      ->transform(StopBits());
  // Any non-negative tick count passes here. One below the driver's floor is not refused; Parse
  // warns about it after parsing.
  app->add_option("--timeout", o.line.reply_timeout,
                  "Reply timeout in ticks of 10 ms (default 100; the driver takes at least 100)")
      ->type_name("TICKS")
      ->check(Whole(0, 2147483647, "reply timeout in ticks"));
  app->add_option("--pause", o.line.pause_ms,
                  "Post-transaction pause in ms after every read and write (default 0)")
      ->type_name("MS")
      ->check(Whole(0, 60000, "pause in milliseconds"));
  app->add_option("--line", o.line.line,
                  "Line number; the settings file is QELPRV<NN>.INT (default 1)")
      ->type_name("N")
      ->check(Whole(0, 99, "line number"));
  app->add_option("--workdir", o.workdir,
                  "Folder to work in, where the line's settings file is looked for")
      ->type_name("DIR")
      ->check(CLI::Validator(
          [](std::string& dir) {
            // The error_code form keeps is_directory from throwing, so a missing or unreachable
            // path yields false and the refusal.
            std::error_code ec;
            return std::filesystem::is_directory(dir, ec)
                       ? std::string()
                       : "the working folder " + dir + " does not exist";
          },
          ""));
#if defined(QELHOST_WITH_SIM)
  auto* sim = app->add_flag("--sim", o.sim,
                            "Start the controller simulator on a new pseudo-terminal and use it "
                            "as the line's port");
  // excludes works only within this one app. CheckLineUse repeats the test on the merged Options,
  // which also covers --port given on one level and --sim on another.
  port->excludes(sim);
  app->add_option("--sim-gates", o.sim_options.gates_file, "Simulator gate file (JSON)")
      ->type_name("FILE")
      ->check(CLI::Validator(
          [](std::string& file) {
            std::error_code ec;
            return std::filesystem::is_regular_file(file, ec)
                       ? std::string()
                       : "the simulator gate file " + file + " does not exist";
          },
          ""));
  app->add_option("--sim-fault", o.sim_options.faults,
                  "Simulator fault list, such as 'silence@3,delay:ms=200@5' (may repeat)")
      ->type_name("SPEC")
      ->allow_extra_args(false);
  app->add_option("--sim-baud", o.sim_options.baud,
                  "Pace the simulator's bytes like a line at this speed")
      ->type_name("N")
      ->check(Whole(1, 4000000, "line speed for the simulator"));
#endif
}

// --trace on the subcommands that use a line.
void AddTrace(CLI::App* app, Options& o) {
  auto* trace = app->add_option("--trace", o.trace_file,
                                "Trace the bytes on the wire to FILE (- for standard error): "
                                "qelhost opens the port itself and gives the driver a "
                                "pseudo-terminal (Linux only)")
                    ->type_name("FILE");
  // --trace-hex is refused unless --trace is given to the same app.
  app->add_flag("--trace-hex", o.trace_hex, "Add the bytes in hex to the trace")->needs(trace);
}

void AddType(CLI::App* app, Options& o) {
  app->add_option("--type", o.type,
                  "Gate type for all gates: float (3) or word (6); default from the name: "
                  "$ float, @ word")
      ->type_name("T")
      ->check(CLI::Validator(
          [](std::string& t) {
            // Both the names and the codes 3 and 6 are accepted, and the text is not rewritten, so
            // later code sees whichever form was typed.
            return t == "float" || t == "word" || t == "3" || t == "6"
                       ? std::string()
                       : "'" + t + "' is no gate type: give float (3) or word (6)";
          },
          ""));
}

void AddFormats(CLI::App* app, Options& o) {
  auto* csv = app->add_flag("--csv", o.csv, "CSV lines with a header, for machines");
  auto* json = app->add_flag("--json", o.json, "One JSON object per line, for machines");
  csv->excludes(json);
}

// What the options of a subcommand that uses a line must give; empty when all is well.
std::string CheckLineUse(const Options& o, bool need_gates) {
  // The checks run in order and the first problem found is returned: the port/--sim conflict, a
  // missing port, missing gates, then empty gate names. With --sim, NEED_GATES is waived because
  // the simulator offers all its gates.
  if (o.sim && !o.line.port.empty()) return "--port and --sim exclude each other";
  if (o.line.port.empty() && !o.sim) {
#if defined(QELHOST_WITH_SIM)
    return "give the line's port with --port NAME, or use --sim";
#else
    return "give the line's port with --port NAME (a COM port)";
#endif
  }
  if (need_gates && o.gates.empty() && !o.sim) return "name at least one GATE";
  for (const std::string& gate : o.gates) {
    // An empty name is what an unquoted $NAME becomes when the shell expands an unset variable.
    // For example, qelhost read --sim $SP passes "" when SP is unset.
    if (gate.empty()) {
      return "an empty gate name: the shell took $NAME as one of its variables; put gate names "
             "in single quotes ('$SP')";
    }
  }
  return {};
}

std::string CheckSimOptions(const Options& o) {
#if defined(QELHOST_WITH_SIM)
  // Any simulator option set without --sim is refused: a gate file, at least one fault, or a
  // nonzero pace. On the Windows build these options do not exist, and o is only marked used.
  if (!o.sim && (!o.sim_options.gates_file.empty() || !o.sim_options.faults.empty() ||
                 o.sim_options.baud != 0)) {
    return "--sim-gates, --sim-fault and --sim-baud need --sim";
  }
#else
  (void)o;
#endif
  return {};
}

// The edit distance of two short words, for "did you mean".
std::size_t Distance(const std::string& a, const std::string& b) {
  // Levenshtein distance kept in one row. ROW[j] holds the cost of a's first i characters against
  // b's first j, and DIAGONAL keeps the previous row's value at j-1 before it is overwritten.
  // "raed" against "read" costs 2 (two substitutions); "pol" against "poll" costs 1.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// The names a first word is compared against, both for an exact match and for the did-you-mean
// search.
const char* const kSubcommands[] = {"info", "read", "write", "define", "poll"};

// The index of the first argument that is neither an option nor an option's value; the options
// are looked up in APP (the subcommand with the most of them).
std::optional<std::size_t> FirstWord(const std::vector<std::string>& args, CLI::App* app) {
  // A word after "--" is the first word, or there is none if "--" ends the list. A lone "-" or any
  // word not starting with "-" is a word. "--opt=value" carries its own value. An option APP knows
  // to take a value skips the next argument, and one APP does not know is treated as a flag.
  // Example: "--baud 9600 $SP" gives 2, "--sim $SP" gives 1.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") return i + 1 < args.size() ? std::optional<std::size_t>(i + 1) : std::nullopt;
    if (a.size() < 2 || a[0] != '-') return i;
    if (a.find('=') != std::string::npos) continue;
    const CLI::Option* option = app->get_option_no_throw(a);
    if (option != nullptr && option->get_items_expected_max() > 0) ++i;  // its value
  }
  return std::nullopt;
}

// Prints a CLI11 refusal in qelhost's own form and returns kExitCannotStart in place of CLI11's
// exit code.
int ParseFailed(const CLI::ParseError& e) {
  std::fprintf(stderr, "qelhost: %s\nRun with --help for more information.\n", e.what());
  return kExitCannotStart;
}

}  // namespace

int Parse(int argc, char** argv, Options& o, Command* command) {
  CLI::App app{
      "qelhost: the bench host of the QELPRV driver. It loads the driver module and "
      "drives it through QelMain as a host does, showing the driver's log lines.",
      "qelhost"};
  app.footer(kFooter);
  // With exactly one subcommand required, a command line that reaches parse without one is
  // refused. The insertion of "poll" below normally supplies it.
  app.require_subcommand(1);
  app.set_version_flag("--version",
                       "qelhost " QELHOST_VERSION " (the bench host of the QELPRV driver)");
  // The options common to all subcommands are taken before the subcommand too.
  AddCommon(&app, o, true);

  auto* info = app.add_subcommand("info", "Show the driver's description record and banner");
  AddCommon(info, o, true);

  auto* read = app.add_subcommand("read", "Read gates once");
  AddCommon(read, o, true);
  AddTrace(read, o);
  AddType(read, o);
  AddFormats(read, o);
  // The GATE list is left optional so that read --sim with no gates parses; CheckLineUse demands
  // gates when there is no --sim.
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
  // define needs no port, so its gates are required here rather than in CheckLineUse.
  define->add_option("GATE", o.gates, "Gate names")->required();

  auto* poll = app.add_subcommand("poll", "Read gates in cycles: a live table in a terminal");
  AddCommon(poll, o, true);
  AddTrace(poll, o);
  AddType(poll, o);
  AddFormats(poll, o);
  poll->add_flag("--plain", o.plain, "Plain lines also in a terminal (no redrawn table)");
  poll->add_flag("--no-reopen", o.no_reopen,
                 "When the line is lost, do not close and reopen the port; every later read "
                 "fails");
  poll->add_option("--interval", o.interval_ms, "Milliseconds from cycle to cycle (default 1000)")
      ->type_name("MS")
      ->check(Whole(0, 3600000, "interval in milliseconds"));
  poll->add_option("--count", o.count, "Cycles to run (default 0: until Ctrl-C)")
      ->type_name("N")
      ->check(Whole(0, 1000000000, "number of cycles (0: until Ctrl-C)"));
  poll->add_option("GATE", o.gates, "Gate names ($ float, @ word); with --sim: all by default");

  // Without a subcommand qelhost polls: "qelhost --sim" is the main job, and "qelhost --sim
  // '$SP'" polls one gate. Any other first word must name a subcommand.
  std::vector<std::string> args(argv + 1, argv + argc);
  // Looked up in poll because it carries the most options, so a value after any of them is not
  // mistaken for the first word.
  const std::optional<std::size_t> first = FirstWord(args, poll);
  bool named = false;
  if (first) {
    const std::string& word = args[*first];
    for (const char* sub : kSubcommands) named = named || word == sub;
    // A word that is no subcommand but starts with $ or @ is a gate, so "qelhost --sim $SP" falls
    // through to polling. Any other word is refused. A hint is offered only when the nearest
    // subcommand is at most 2 edits away (best_distance starts at 3); otherwise all five names are
    // listed.
    if (!named && word[0] != '$' && word[0] != '@') {
      std::string best;
      std::size_t best_distance = 3;
      for (const char* sub : kSubcommands) {
        const std::size_t d = Distance(word, sub);
        if (d < best_distance) {
          best_distance = d;
          best = sub;
        }
      }
      const std::string hint = best.empty() ? " (subcommands: info, read, write, define, poll)"
                                            : " (did you mean '" + best + "'?)";
      std::fprintf(stderr, "qelhost: unknown subcommand '%s'%s\n", word.c_str(), hint.c_str());
      return kExitCannotStart;
    }
  }
  const bool asks_for_help = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a == "-h" || a == "--help" || a == "--version";
  });
  // "poll" is put first when no subcommand was named and there are arguments, except for a help or
  // version request with no first word. That way "qelhost --help" shows the top-level help. With
  // no arguments nothing is inserted, and require_subcommand makes the parse fail through
  // ParseFailed.
  if (!named && !args.empty() && !(asks_for_help && !first)) args.insert(args.begin(), "poll");
  std::reverse(args.begin(), args.end());  // CLI11 takes the arguments last first
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp& e) {
    // CLI11 signals help and version by throwing. app.exit prints them and returns the status,
    // which is passed straight out.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return ParseFailed(e);
  }

  // The checks that span options run only after a successful parse. Simulator options come first,
  // then line use for read, write and poll, each only when that subcommand was parsed (an App
  // tests true then). info and define are not checked. write gets need_gates false because its
  // GATE=VALUE items are already required.
  std::string problem = CheckSimOptions(o);
  if (problem.empty() && *read) problem = CheckLineUse(o, true);
  if (problem.empty() && *write) problem = CheckLineUse(o, false);
  if (problem.empty() && *poll) problem = CheckLineUse(o, true);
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
  // A timeout below kDriverTimeoutFloor is only warned about, and parsing goes on. The floor is
  // printed in ticks and, at 10 ms a tick, in milliseconds. info and define are skipped.
  if (!*info && !*define && o.line.reply_timeout < kDriverTimeoutFloor) {
    std::fprintf(stderr,
                 "qelhost: --timeout %d is below the driver's floor; the driver takes %d ticks "
                 "(%d ms)\n",
                 static_cast<int>(o.line.reply_timeout), kDriverTimeoutFloor,
                 kDriverTimeoutFloor * 10);
  }
  // Paths given relative to where qelhost was started stay so after --workdir.
  std::error_code ec;
  // These paths are made absolute while the current folder is still the one qelhost started in.
  // "-" for the trace means standard error, so it is left alone.
  if (!o.module.empty()) o.module = std::filesystem::absolute(o.module, ec).string();
  if (!o.log_file.empty()) o.log_file = std::filesystem::absolute(o.log_file, ec).string();
  if (!o.trace_file.empty() && o.trace_file != "-") {
    o.trace_file = std::filesystem::absolute(o.trace_file, ec).string();
  }

  *command = *info     ? Command::Info
             : *define ? Command::Define
             : *write  ? Command::Write
             : *read   ? Command::Read
                       : Command::Poll;
  // -1 is the go-ahead, and every earlier return is an exit status. The chain above falls back to
  // Poll when none of the other subcommands was parsed.
  return -1;
}

}  // namespace qelhost
