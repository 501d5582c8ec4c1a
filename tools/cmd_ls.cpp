// isofs ls: directory listings in disc order, plain, long (like ls -l) or
// as JSON lines, optionally recursive.
#include <algorithm>

#include "tools/args.h"
#include "tools/commands.h"
#include "tools/common.h"
#include "tools/entries.h"

namespace isofs {

namespace {

struct LsOptions {
    bool longFormat = false;
    bool all = false;
    bool recursive = false;
    bool json = false;
};

std::string PadLeft(const std::string& s, size_t width) {
    return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

std::string PadRight(const std::string& s, size_t width) {
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// Writes a group of entries, each under `EntryInfo::name`.
void PrintEntries(const std::vector<const EntryInfo*>& entries, const LsOptions& opt) {
    if (opt.json) {
        for (const EntryInfo* e : entries) Write(JsonLine(*e));
        return;
    }
    if (!opt.longFormat) {
        for (const EntryInfo* e : entries) Write(ShowName(e->name) + "\n");
        return;
    }
    size_t wLinks = 0, wUid = 0, wGid = 0, wSize = 0;
    for (const EntryInfo* e : entries) {
        wLinks = std::max(wLinks, std::to_string(e->st.st_nlink).size());
        wUid = std::max(wUid, std::to_string(e->st.st_uid).size());
        wGid = std::max(wGid, std::to_string(e->st.st_gid).size());
        wSize = std::max(wSize, std::to_string(e->st.st_size).size());
    }
    for (const EntryInfo* e : entries) {
        std::string line = ModeString(e->st.st_mode);
        line += ' ' + PadLeft(std::to_string(e->st.st_nlink), wLinks);
        line += ' ' + PadRight(std::to_string(e->st.st_uid), wUid);
        line += ' ' + PadRight(std::to_string(e->st.st_gid), wGid);
        line += ' ' + PadLeft(std::to_string(e->st.st_size), wSize);
        line += ' ' + FormatTime(e->st.st_mtime32);
        line += ' ' + ShowName(e->name);
        if (e->hasTarget) line += " -> " + ShowName(e->target);
        Write(line + "\n");
    }
}

class Lister {
public:
    Lister(host::Volume& volume, const LsOptions& opt, bool headers)
        : opt_(opt), headers_(headers), walker_(volume, opt.all) {}

    // Lists one directory (already listed and entered by the caller) and,
    // with -R, the directories below it.
    void Section(const std::string& path, const Listing& listing) {
        if (!opt_.json) {
            if (sections_++ > 0) Write("\n");
            if (headers_) Write(ShowName(path) + ":\n");
        }
        std::vector<const EntryInfo*> entries;
        for (const ListedEntry& e : listing.entries) entries.push_back(&e.info);
        PrintEntries(entries, opt_);
        if (!opt_.recursive) return;
        for (const ListedEntry& e : listing.entries) {
            if (e.dot || !IsDirectory(e.info.st.st_mode)) continue;
            Listing sub;
            if (!walker_.List(e.node, e.info.path, &sub)) continue;
            if (!walker_.Enter(e.info.path, sub)) continue;
            Section(e.info.path, sub);
            walker_.Leave();
        }
    }

    // A directory named on the command line.
    void Top(const host::Node& dir, const std::string& path) {
        Listing listing;
        if (!walker_.List(dir, path, &listing)) return;
        if (!walker_.Enter(path, listing)) return;
        Section(path, listing);
        walker_.Leave();
    }

    // Files named on the command line, as one group before the directories.
    void Files(const std::vector<const EntryInfo*>& files) {
        if (files.empty()) return;
        PrintEntries(files, opt_);
        ++sections_;
    }

    bool failed() const { return walker_.failed(); }

private:
    const LsOptions& opt_;
    bool headers_;
    TreeWalker walker_;
    int sections_ = 0;
};

}  // namespace

int CmdLs(int argc, char** argv) {
    CLI::App app{"", "isofs ls"};
    SetUpParser(app,
                "List directories of an ISO 9660 image in the order the disc holds them. "
                "A PATH that is a file or a link is listed as itself; PATH/ follows a link.");
    GlobalOptions options;
    AddGlobalOptions(app, options);
    LsOptions opt;
    std::string image;
    std::vector<std::string> paths;
    app.add_flag("-l", opt.longFormat, "Long format: mode, links, owner, group, size, date (UTC), name");
    app.add_flag("-a", opt.all, "Show the \".\" and \"..\" entries too");
    app.add_flag("-R", opt.recursive, "List the directories below too");
    app.add_flag("--json", opt.json, "One JSON object per entry");
    app.add_option("IMAGE", image, "Image file, .cue sheet or block device")->required();
    app.add_option("PATH", paths, "Paths inside the image (default: /)");
    if (const int rc = ParseArgs(app, argc, argv); rc >= 0) return rc;
    if (paths.empty()) paths.push_back("/");

    std::unique_ptr<host::Volume> volume = OpenImage(image, options);
    if (!volume) return kExitFailure;

    int status = kExitOk;
    std::vector<EntryInfo> files;
    std::vector<std::pair<host::Node, std::string>> dirs;
    files.reserve(paths.size());
    for (const std::string& path : paths) {
        host::Node node;
        EntryInfo info;
        host::status_t st = ResolveUserPath(*volume, path, false, &node);
        if (st == kern::kOk) st = Describe(*volume, node, &info);
        if (st != kern::kOk) {
            PrintStatusError(path, st);
            status = kExitFailure;
            continue;
        }
        info.path = NormalizePath(path);
        info.name = path;
        if (IsDirectory(info.st.st_mode))
            dirs.emplace_back(std::move(node), info.path);
        else
            files.push_back(std::move(info));
    }

    Lister lister(*volume, opt, opt.recursive || paths.size() > 1);
    std::vector<const EntryInfo*> filePointers;
    for (const EntryInfo& f : files) filePointers.push_back(&f);
    lister.Files(filePointers);
    for (const auto& [node, path] : dirs) lister.Top(node, path);
    if (lister.failed()) status = kExitFailure;
    return FinishOutput(status);
}

}  // namespace isofs
