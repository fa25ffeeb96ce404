// qelhost's command line: the subcommands and their options (CLI11), checked, then carried out.
#pragma once

namespace qelhost {

// Parses the arguments and runs the subcommand they name. Returns qelhost's exit status.
int Main(int argc, char** argv);

}  // namespace qelhost
