// The isofs subcommands. main.cpp dispatches on the first argument; each
// subcommand parses the rest of the command line itself and returns the
// process exit status: 0 on success, 1 when an operation failed, 2 on a usage
// error.
#pragma once

namespace isofs {

// argv[0] is the subcommand name.
int CmdInfo(int argc, char** argv);
int CmdLs(int argc, char** argv);
int CmdStat(int argc, char** argv);
int CmdCat(int argc, char** argv);
int CmdReadlink(int argc, char** argv);
int CmdFind(int argc, char** argv);
int CmdExtract(int argc, char** argv);
int CmdMount(int argc, char** argv);
int CmdUmount(int argc, char** argv);
int CmdVerify(int argc, char** argv);

}  // namespace isofs
