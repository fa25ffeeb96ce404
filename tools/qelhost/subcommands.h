// The subcommands of qelhost, one file each. Each returns qelhost's exit status.
#pragma once

#include "tools/qelhost/options.h"

namespace qelhost {

int RunInfo(Options& o);    // run_info.cpp: the driver's description and banner
int RunDefine(Options& o);  // run_define.cpp: the definition check of gates
int RunWrite(Options& o);   // run_write.cpp: gate writes
// run_reads.cpp: read (one cycle) and poll (cycles, a live table in a terminal)
int RunReads(Options& o, bool poll);

}  // namespace qelhost
