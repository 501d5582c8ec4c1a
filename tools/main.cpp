// The isofs command: dispatches `isofs <subcommand> ...` to the subcommand,
// which parses the rest of the line itself; answers --help, --version and
// `help CMD`. Global options (--debug, --module PATH, -o OPTIONS) may stand
// before the subcommand too: they are moved behind its name, where every
// subcommand's parser takes them.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/http.h"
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
    {"verify", isofs::CmdVerify, "read every block and check every checksum a disc carries"},
};

const Subcommand* FindSubcommand(const std::string& name) {
    for (const Subcommand& s : kSubcommands)
        if (name == s.name) return &s;
    return nullptr;
}

void PrintUsage(FILE* out) {
    std::fprintf(out,
                 "Usage: isofs [GLOBAL OPTIONS] <subcommand> [options] IMAGE [PATH...]\n"
                 "       isofs help <subcommand>\n"
                 "Read ISO 9660 images (with Rock Ridge and CD-XA), .bin/.cue images and devices.\n"
                 "\n"
                 "Subcommands:\n");
    for (const Subcommand& s : kSubcommands) std::fprintf(out, "  %-10s %s\n", s.name, s.summary);
    std::fprintf(out,
                 "\n"
                 "Global options, before or after the subcommand:\n"
                 "  --debug          the module's debug lines on standard error\n"
                 "  --module PATH    the file-system module to load\n"
                 "  -o OPTIONS       comma-separated options for the volume (and the mount)\n"
                 "\n"
                 "By default every reading is on, so a disc shows what Linux, bsdtar and 7-Zip\n"
                 "show of it: Joliet names, Rock Ridge continuation areas and CD-XA records,\n"
                 "files in sections, zisofs decompressed, TF times, dates past 1970-2038, names\n"
                 "without the ISO 9660 separator dot, hard links as one file (-o noNAME leaves\n"
                 "one out). -o plain asks for the base reading: the module with no options and\n"
                 "nothing added by the host, to compare with other readers or for a disc that a\n"
                 "reading shows wrongly.\n"
                 "\n"
                 "Every subcommand takes --help; `isofs help CMD` is the same.\n"
                 "Exit status: 0 on success, 1 when an operation failed, 2 on a usage error.\n");
}

int UnknownSubcommand(const std::string& word) {
    isofs::PrintError(word, word.starts_with("-") ? "unknown option" : "unknown subcommand");
    std::fprintf(stderr, "Try 'isofs --help' for more information.\n");
    return isofs::kExitUsage;
}

// How many words the global option at argv[i] takes (1 or 2), or 0 when it
// is none. Only the spellings the subcommands' parsers take are moved.
int GlobalOptionWords(int argc, char** argv, int i, bool* missingValue) {
    const std::string word = argv[i];
    *missingValue = false;
    if (word == "--debug" || word.starts_with("--module=") || word.starts_with("--cache=") ||
        (word.starts_with("-o") && word.size() > 2))
        return 1;
    if (word == "--module" || word == "--cache" || word == "-o") {
        if (i + 1 >= argc) {
            *missingValue = true;
            return 0;
        }
        return 2;
    }
    return 0;
}

// A URL's password is kept from the process's command line (ps, /proc),
// where every user could read it for as long as a mount is served: the
// parsers get a copy, and the password in the arguments as the kernel keeps
// them is overwritten.
void HidePasswords(int argc, char** argv) {
    static std::vector<std::string> copies;
    copies.reserve(static_cast<size_t>(argc));
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const std::string masked = host::MaskUrl(word);
        if (masked == word) continue;
        copies.push_back(word);
        // The password runs from the colon after the scheme's "//" to the
        // '@' the masked form keeps.
        const size_t colon = masked.find(":***@");
        if (colon == std::string::npos) continue;
        const size_t at = word.size() - (masked.size() - colon - 4);
        std::memset(argv[i] + colon + 1, '*', at - colon - 1);
        argv[i] = copies.back().data();
    }
}

}  // namespace

int main(int argc, char** argv) {
    HidePasswords(argc, argv);
    std::vector<char*> globals;
    int i = 1;
    for (;;) {
        if (i >= argc) break;
        bool missingValue = false;
        const int words = GlobalOptionWords(argc, argv, i, &missingValue);
        if (missingValue) {
            isofs::PrintError(argv[i], "a value is required");
            return isofs::kExitUsage;
        }
        if (words == 0) break;
        globals.insert(globals.end(), argv + i, argv + i + words);
        i += words;
    }
    if (i >= argc) {
        PrintUsage(stderr);
        return isofs::kExitUsage;
    }
    std::string first = argv[i];
    std::vector<char*> rest(argv + i + 1, argv + argc);
    if (first == "help") {
        if (rest.empty()) {
            PrintUsage(stdout);
            return isofs::kExitOk;
        }
        // `isofs help CMD` is `isofs CMD --help`.
        first = rest.front();
        if (!FindSubcommand(first)) return UnknownSubcommand(first);
        static char helpFlag[] = "--help";
        rest = {&helpFlag[0]};
    } else if (first == "--help" || first == "-h") {
        PrintUsage(stdout);
        return isofs::kExitOk;
    } else if (first == "--version" || first == "-V") {
        std::printf("isofs %s\n", ISOFS_VERSION);
        return isofs::kExitOk;
    }
    const Subcommand* sub = FindSubcommand(first);
    if (!sub) return UnknownSubcommand(first);

    // The subcommand's own line: its name, the global options given before
    // it, then the words after it.
    std::vector<char*> line;
    line.push_back(const_cast<char*>(sub->name));
    line.insert(line.end(), globals.begin(), globals.end());
    line.insert(line.end(), rest.begin(), rest.end());
    line.push_back(nullptr);
    return sub->run(static_cast<int>(line.size() - 1), line.data());
}
