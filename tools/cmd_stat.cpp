// isofs stat: the status of nodes (fs_rstat), as text or JSON lines.
#include <cstdio>

#include "tools/args.h"
#include "tools/commands.h"
#include "tools/common.h"
#include "tools/entries.h"
#include "tools/format.h"
#include "tools/paths.h"

namespace isofs {

namespace {

// Builds the whole text block for one entry and returns it, so the caller decides where it goes.
// Names pass through ShowName before they reach the text, and a link's target is added to the path
// line when one was found.
std::string PlainStat(const EntryInfo& e) {
    char mode[16];
    // Seven octal digits, zero-padded, cover the type bits as well as the permissions: a regular
    // file with 0644 shows as 0100644, a directory with 0755 as 0040755.
    std::snprintf(mode, sizeof mode, "%07o", e.st.st_mode);
    std::string text;
    text += "  Path: " + ShowName(e.path);
    if (e.hasTarget) text += " -> " + ShowName(e.target);
    text += "\n";
    text += "  Type: " + std::string(TypeName(e.st.st_mode)) + "\n";
    text += " Inode: " + std::to_string(e.st.st_ino) + "\n";
    text += "  Mode: " + std::string(mode) + " (" + ModeString(e.st.st_mode) + ")\n";
    text += " Links: " + std::to_string(e.st.st_nlink) + "\n";
    text += "   Uid: " + std::to_string(e.st.st_uid) + "\n";
    text += "   Gid: " + std::to_string(e.st.st_gid) + "\n";
    text += "  Size: " + std::to_string(e.st.st_size) + "\n";
    // The time is given twice: readable in UTC, and as the raw number of seconds for scripts.
    text += "Modify: " + FormatTime(e.mtime, true) + " UTC (" +
            std::to_string(e.mtime) + ")\n";
    return text;
}

}  // namespace

int CmdStat(int argc, char** argv) {
    CLI::App app{"", "isofs stat"};
    SetUpParser(app, "Show the status of files in an ISO 9660 image.");
    GlobalOptions options;
    AddGlobalOptions(app, options);
    std::string image;
    std::vector<std::string> paths;
    bool follow = false;
    bool json = false;
    app.add_flag("-L", follow, "Follow a symbolic link in the last component");
    app.add_flag("--json", json, "One JSON object per path");
    app.add_option("IMAGE", image, "Image file, .cue sheet or block device")->required();
    app.add_option("PATH", paths, "Paths inside the image")->required();
    if (const int rc = ParseArgs(app, argc, argv); rc >= 0) return rc;

    std::unique_ptr<host::Volume> volume = OpenImage(image, options);
    if (!volume) return kExitFailure;
    volume->SetUnusedNodesKept(kOneShotNodesKept);

    int status = kExitOk;
    bool first = true;
    for (const std::string& path : paths) {
        host::Node node;
        EntryInfo info;
        // One bad path does not end the run: the exit status turns to failure and the remaining
        // paths are still shown.
        if (!DescribeUserPath(*volume, path, follow, &node, &info)) {
            status = kExitFailure;
            continue;
        }
        if (json) {
            Write(JsonLine(info));
        } else {
            if (!first) Write("\n");
            Write(PlainStat(info));
        }
        // Cleared only after an entry was printed, so a failed first path leaves no stray blank
        // line at the top.
        first = false;
    }
    return FinishOutput(status);
}

}  // namespace isofs
