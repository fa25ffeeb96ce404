// qelbench's sections, each a table on standard output and rows and targets in the report:
//
//   loopback  N sequential gate reads, answered at once: the driver, the naive floor and a
//             pyserial client
//   wire      the same, with the controller paced at each baud rate (8N1), against the wire
//             time of the transaction's bytes
//   lines     1, 4, 16 and 64 lines on their own threads and ptys, paced at 9600: transactions
//             per second of every line against a lone line
//   timeouts  line flushes on a silent line under 10- and 100-tick trailer timeouts: how far
//             each wait overshoots its timeout (and that none ends early)
//   alloc     heap allocations inside QelMain during gate reads and writes
//   confirm   gate reads at 9600 baud with and without MSG_CONFIRM_VALUES = 1, the value steady
//             (the area holds it already) or changing (the area holds another one at every
//             read): requests per read and line time per read
//   offscan   a poll cycle over 100 gates of a controller that has gone silent, without and with
//             the line's off-scan keys, and the time until a controller that comes back is read
//             again
#pragma once

#include "bench/options.h"
#include "bench/output.h"
#include "tests/support/module_host.h"

namespace qelbench {

using qel::test::LoadedModule;

void Loopback(const Options& o, const LoadedModule& m, Report& rep);
void Wire(const Options& o, const LoadedModule& m, Report& rep);
void Lines(const Options& o, const LoadedModule& m, Report& rep);
void Timeouts(const Options& o, const LoadedModule& m, Report& rep);
void Allocations(const Options& o, const LoadedModule& m, Report& rep);
void Confirm(const Options& o, const LoadedModule& m, Report& rep);
void OffScan(const Options& o, const LoadedModule& m, Report& rep);

}  // namespace qelbench
