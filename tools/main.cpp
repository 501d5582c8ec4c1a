// The isofs command: dispatches `isofs <subcommand> ...` to the subcommand,
// which parses the rest of the line itself; answers --help and --version.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/commands.h"
#include "tools/common.h"

#ifndef ISOFS_VERSION
#define ISOFS_VERSION "unknown"
#endif

namespace {

struct Subcommand {
    const char* name;
    int (*run)(int argc, char** argv);
    const char* summary;
};

constexpr Subcommand kSubcommands[] = {
    {"info", isofs::CmdInfo, "show the volume information"},
    {"ls", isofs::CmdLs, "list directories in disc order"},
    {"stat", isofs::CmdStat, "show the status of files"},
    {"cat", isofs::CmdCat, "write files to standard output"},
    {"readlink", isofs::CmdReadlink, "print the target of a symbolic link"},
    {"find", isofs::CmdFind, "print every path below a directory"},
    {"extract", isofs::CmdExtract, "copy files out of an image"},
    {"mount", isofs::CmdMount, "mount an image with FUSE"},
    {"umount", isofs::CmdUmount, "unmount a FUSE mount"},
};

void PrintUsage(FILE* out) {
    std::fprintf(out,
                 "Usage: isofs <subcommand> [options] IMAGE [PATH...]\n"
                 "Read ISO 9660 images (with Rock Ridge and CD-XA), .bin/.cue images and devices.\n"
                 "\n"
                 "Subcommands:\n");
    for (const Subcommand& s : kSubcommands) std::fprintf(out, "  %-10s %s\n", s.name, s.summary);
    std::fprintf(out,
                 "\n"
                 "Every subcommand takes --help, --debug (the module's debug lines on standard\n"
                 "error) and --module PATH (the file-system module to load).\n"
                 "Exit status: 0 on success, 1 when an operation failed, 2 on a usage error.\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        PrintUsage(stderr);
        return isofs::kExitUsage;
    }
    const std::string first = argv[1];
    if (first == "--help" || first == "-h" || first == "help") {
        PrintUsage(stdout);
        return isofs::kExitOk;
    }
    if (first == "--version" || first == "-V") {
        std::printf("isofs %s\n", ISOFS_VERSION);
        return isofs::kExitOk;
    }
    for (const Subcommand& s : kSubcommands)
        if (first == s.name) return s.run(argc - 1, argv + 1);

    isofs::PrintError(first, first.starts_with("-") ? "unknown option" : "unknown subcommand");
    std::fprintf(stderr, "Try 'isofs --help' for more information.\n");
    return isofs::kExitUsage;
}
