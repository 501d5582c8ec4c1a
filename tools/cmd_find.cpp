// isofs find: every path of the tree below a directory, depth first in disc
// order, one per line or as JSON lines.
#include "tools/args.h"
#include "tools/commands.h"
#include "tools/common.h"
#include "tools/entries.h"
#include "tools/format.h"
#include "tools/paths.h"
#include "tools/walker.h"

namespace isofs {

namespace {

class Finder {
public:
    Finder(host::Volume& volume, bool json) : json_(json), walker_(volume, false) {
        // Each entry's path is put together in path_ as it is printed: a
        // path string made per file would be an allocation per entry.
        walker_.SetFilePaths(false);
    }

    void Print(const EntryInfo& info) { Print(info, info.path); }

    void Print(const EntryInfo& info, std::string_view path) {
        line_.clear();
        if (json_)
            AppendJsonLine(line_, info, path);
        else {
            AppendName(line_, path);
            line_ += '\n';
        }
        Write(line_);
    }

    // Prints what lies below the directory `dir` (its own line is out).
    void Below(const host::Node& dir, const std::string& path) {
        Listing listing;
        if (!walker_.List(dir, path, &listing)) return;
        if (!walker_.Enter(path, listing.identity)) return;
        // Each entry's JSON path is the directory's, escaped once here, and
        // its name (see AppendJsonLine).
        std::string escapedDir;
        if (json_)
            AppendJsonStringBody(escapedDir, path);
        for (const ListedEntry& e : listing.entries) {
            if (json_) {
                line_.clear();
                AppendJsonLine(line_, e.info, escapedDir, e.info.name);
                Write(line_);
            } else if (e.info.path.empty()) {
                // As JoinPath joins them; a directory has its path already.
                path_.assign(path);
                if (path_.empty() || path_.back() != '/')
                    path_ += '/';
                path_ += e.info.name;
                Print(e.info, path_);
            } else
                Print(e.info);
            if (IsDirectory(e.info.st.st_mode)) Below(e.node, e.info.path);
        }
        walker_.Leave();
    }

    bool failed() const { return walker_.failed(); }

private:
    bool json_;
    TreeWalker walker_;
    std::string line_;   // one line, its room kept from entry to entry
    std::string path_;   // the path of a file, likewise
};

}  // namespace

int CmdFind(int argc, char** argv) {
    CLI::App app{"", "isofs find"};
    SetUpParser(app,
                "Print PATH and every path below it, depth first in disc order, without "
                "\".\" and \"..\". Links are not followed. Entries that cannot be read are "
                "reported and skipped; the exit status is 1 only when a device error or the "
                "starting PATH failed.");
    GlobalOptions options;
    AddGlobalOptions(app, options);
    std::string image;
    std::string path = "/";
    bool json = false;
    app.add_flag("--json", json, "One JSON object per entry");
    app.add_option("IMAGE", image, "Image file, .cue sheet or block device")->required();
    app.add_option("PATH", path, "Where to start inside the image (default: /)");
    if (const int rc = ParseArgs(app, argc, argv); rc >= 0) return rc;

    std::unique_ptr<host::Volume> volume = OpenImage(image, options);
    if (!volume) return kExitFailure;
    HintJoliet(image, options, *volume);
    volume->SetUnusedNodesKept(kOneShotNodesKept);

    host::Node node;
    EntryInfo info;
    if (!DescribeUserPath(*volume, path, false, &node, &info)) return kExitFailure;

    Finder finder(*volume, json);
    finder.Print(info);
    if (IsDirectory(info.st.st_mode)) finder.Below(node, info.path);
    return FinishOutput(finder.failed() ? kExitFailure : kExitOk);
}

}  // namespace isofs
