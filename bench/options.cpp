/*
 * Builds Options from the command line with CLI11: the Options initializers give the defaults,
 * given options overwrite them, and --quick then overrides the sizes regardless of what was given.
 * --timeout-samples and --sections pass through local vectors before being stored. The module path
 * is filled in last, beside the running executable, when --module was not given.
 */
#include "bench/options.h"

#include <limits.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>

#ifndef QELBENCH_SOURCE_DIR
// Without a source folder from the build, the default script is looked up in the current
// directory.
#define QELBENCH_SOURCE_DIR "."
#endif

namespace qelbench {

namespace {

// libqelprv.so in this program's folder.
std::string ModuleBesideThisProgram() {
  char self[PATH_MAX] = {};
  // readlink does not terminate the string; reading at most size-1 bytes into a zeroed buffer
  // keeps it terminated, and a failure falls back to ".".
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string(".");
  // "/opt/q/bin/qelbench" gives "/opt/q/bin"; "." has no slash, so substr keeps ".", giving
  // "./libqelprv.so".
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/libqelprv.so";
}

}  // namespace

Options Parse(int argc, char** argv) {
  Options o;
  o.script = QELBENCH_SOURCE_DIR "/pyserial_client.py";
  std::vector<std::string> sections;
  std::vector<int> timeout_samples;

  CLI::App app{
      "qelbench: the driver on real pseudo-terminals, against the naive floor, pyserial "
      "and the wire"};
  app.footer(
      "sections: loopback wire lines timeouts alloc confirm offscan (--quick leaves offscan out "
      "unless named: one silent read alone takes 16 s)");
  app.add_flag("--quick", o.quick, "That every part runs, not how fast: a few seconds in all");
  // Takes a comma-separated list; each entry must be one of the seven section names.
  app.add_option("--sections", sections, "The sections to run, in their fixed order")
      ->delimiter(',')
      ->check(
          CLI::IsMember({"loopback", "wire", "lines", "timeouts", "alloc", "confirm", "offscan"}));
  app.add_option("--module", o.module, "The module (default: libqelprv.so beside qelbench)")
      ->type_name("FILE");
  app.add_option("--python", o.python, "The Python for the pyserial client")
      ->type_name("FILE")
      ->capture_default_str();
  app.add_option("--script", o.script, "The pyserial client")
      ->type_name("FILE")
      ->capture_default_str();
  app.add_option("--csv", o.csv, "Write the summary rows to FILE")->type_name("FILE");
  app.add_option("--samples", o.samples, "Write the loopback latency samples to FILE")
      ->type_name("FILE");
  app.add_option("--targets", o.targets, "Write the targets as a Markdown table to FILE")
      ->type_name("FILE");
  app.add_option("-n", o.n, "Loopback transactions per client, over all rounds")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--rounds", o.rounds, "Loopback rounds, the clients interleaved")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--paced-n", o.paced_n, "Transactions per client and baud rate (wire)")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--bauds", o.bauds, "Baud rates of the wire section")
      ->delimiter(',')
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--lines", o.lines, "Line counts of the lines section")
      ->delimiter(',')
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--lines-seconds", o.lines_seconds, "Seconds of each run of the lines section")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--confirm-n", o.confirm_n, "Reads per run of the confirm section")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--timeout-samples", timeout_samples,
                 "Flushes under 10- and 100-tick trailer timeouts: N10,N100")
      ->delimiter(',')
      ->check(CLI::NonNegativeNumber);

  try {
    app.parse(argc, argv);
    // Zero or exactly two counts; the ValidationError goes to the ParseError handler below and
    // ends the program with 2.
    if (!timeout_samples.empty() && timeout_samples.size() != 2) {
      throw CLI::ValidationError("--timeout-samples", "wants two counts");
    }
  } catch (const CLI::CallForHelp& e) {
    // app.exit prints the help and returns 0 for a help request.
    std::exit(app.exit(e));
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "qelbench: %s\n%s", e.what(), app.help().c_str());
    std::exit(2);
  }
  // Named sections replace the whole default set; a name given twice is kept once.
  if (!sections.empty()) o.sections = std::set<std::string>(sections.begin(), sections.end());
  if (!timeout_samples.empty()) {
    o.timeout_samples_10 = timeout_samples[0];
    o.timeout_samples_100 = timeout_samples[1];
  }
  // Applied after parsing, so it wins over explicit values: "-n 500 --quick" still runs 60
  // transactions, and --timeout-samples is overridden too.
  if (o.quick) {
    // That every part runs, not how fast: a few seconds in all.
    o.n = 60;
    o.rounds = 1;
    o.warmup = 5;
    o.paced_n = 4;
    o.lines = {1, 4};
    o.lines_seconds = 0.3;
    o.timeout_threads = 2;
    o.timeout_samples_10 = 2;
    o.timeout_samples_100 = 0;
    o.alloc_reads = 20;
    o.alloc_writes = 1;
    o.confirm_n = 4;
    o.offscan_default_reads = 1;
    o.offscan_returns = 1;
    // offscan is dropped only when no sections were named, so "--quick --sections offscan" still
    // runs it.
    if (sections.empty()) o.sections.erase("offscan");
  }
  if (o.module.empty()) o.module = ModuleBesideThisProgram();
  return o;
}

}  // namespace qelbench
