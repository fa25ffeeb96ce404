// qelhost's command line: the subcommands and their options (CLI11), checked, then carried out.
#pragma once

#include "tools/qelhost/options.h"

namespace qelhost {

enum class Command { Info, Define, Write, Read, Poll };

// Parses and checks the arguments into O and COMMAND. Returns -1 when the command is to be
// carried out, else qelhost's exit status (after the help, the version, or a refusal that it
// has said on standard error).
int Parse(int argc, char** argv, Options& o, Command* command);

// Parses the arguments and runs the subcommand they name. Returns qelhost's exit status.
int Main(int argc, char** argv);

}  // namespace qelhost
