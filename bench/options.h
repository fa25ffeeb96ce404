// qelbench's command line.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace qelbench {

struct Options {
  std::string module;  // default: libqelprv.so beside this program
  std::string python = "/usr/bin/python3";
  std::string script;  // default: pyserial_client.py in the source folder
  std::string csv, samples, targets;
  std::set<std::string> sections = {"loopback", "wire",    "lines",  "timeouts",
                                    "alloc",    "confirm", "offscan"};
  int n = 3000;    // loopback transactions per client (over all rounds)
  int rounds = 3;  // loopback rounds, clients interleaved
  int warmup = 100;
  int paced_n = 300;  // transactions per client and baud rate in the wire section
  std::vector<int> lines = {1, 4, 16, 64};
  std::vector<uint32_t> bauds = {9600, 57600};
  double lines_seconds = 4.0;
  int timeout_threads = 8;
  int timeout_samples_10 = 400;
  int timeout_samples_100 = 160;
  int alloc_reads = 500;
  int alloc_writes = 3;
  int confirm_n = 200;            // reads per run of the confirm section
  int offscan_default_reads = 2;  // silent reads timed without the keys (16 s each)
  int offscan_returns = 3;        // times a controller comes back
  int offscan_period_ms = 2000;   // MSG_OFF_SCAN_PERIOD of the measured line
  bool quick = false;
  std::string name = "$TEMP1";
  std::string value = "21.50";
};

// The options of this command line. --help prints the usage and ends the program with 0; a
// wrong option or value prints why and ends it with 2.
Options Parse(int argc, char** argv);

}  // namespace qelbench
