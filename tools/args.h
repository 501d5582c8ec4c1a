// Command-line parsing shared by the subcommands: one CLI11 parser per
// subcommand, usage errors as one line and exit status 2, --help on
// standard output and exit status 0.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace isofs {

// A parser named "isofs <subcommand>" with the usual footer.
void SetUpParser(CLI::App& app, const std::string& description);

// Parses argv (argv[0] is the subcommand). Returns -1 when the subcommand
// should go on, else the exit status to return at once (0 after --help,
// kExitUsage after a usage error, which has been reported).
int ParseArgs(CLI::App& app, int argc, char** argv);

}  // namespace isofs
