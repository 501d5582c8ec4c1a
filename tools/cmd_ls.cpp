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

size_t Digits(uint64_t v) {
    size_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

// A number in decimal at `p`, right-aligned (padded on the left) or
// left-aligned in `width` columns; returns the end.
char* PutNumber(char* p, int64_t value, size_t width, bool alignRight) {
    char text[24];
    char* end = text + sizeof text;
    char* digits = end;
    const bool negative = value < 0;
    uint64_t v = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        *--digits = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    if (negative) *--digits = '-';
    const size_t length = static_cast<size_t>(end - digits);
    const size_t pad = width > length ? width - length : 0;
    if (alignRight) p = std::fill_n(p, pad, ' ');
    p = std::copy(digits, end, p);
    if (!alignRight) p = std::fill_n(p, pad, ' ');
    return p;
}

size_t Width(int64_t value) {
    return value < 0 ? Digits(0 - static_cast<uint64_t>(value)) + 1 : Digits(static_cast<uint64_t>(value));
}

// What a plain or long listing shows of one entry.
struct Line {
    std::string name;   // as listed, or the path as the user gave it
    std::string target;
    int64_t size = 0;
    uint32_t mode = 0, nlink = 0, uid = 0, gid = 0;
    int32_t mtime = 0;
    bool hasTarget = false;
};

Line LineOf(EntryInfo&& e) {
    Line line;
    line.name = std::move(e.name);
    line.target = std::move(e.target);
    line.hasTarget = e.hasTarget;
    // As ls -l shows a link: the length of its target. The disc's record
    // of a link holds no data, so its own length says nothing.
    line.size = e.hasTarget ? static_cast<int64_t>(line.target.size()) : e.st.st_size;
    line.mode = e.st.st_mode;
    line.nlink = e.st.st_nlink;
    line.uid = e.st.st_uid;
    line.gid = e.st.st_gid;
    line.mtime = e.st.st_mtime32;
    return line;
}

// Writes a group of entries, plain or long.
void PrintLines(const std::vector<Line>& entries, bool longFormat) {
    std::string text;
    if (!longFormat) {
        for (const Line& e : entries) {
            AppendName(text, e.name);
            text += '\n';
        }
        Write(text);
        return;
    }
    size_t wLinks = 0, wUid = 0, wGid = 0, wSize = 0;
    for (const Line& e : entries) {
        wLinks = std::max(wLinks, Digits(e.nlink));
        wUid = std::max(wUid, Digits(e.uid));
        wGid = std::max(wGid, Digits(e.gid));
        wSize = std::max(wSize, Width(e.size));
    }
    // Entries of one date or one mode share its text, as the entries of a
    // disc mostly do.
    int32_t lastTime = 0;
    uint32_t lastMode = 0;
    std::string timeText, modeText;
    bool first = true;
    text.reserve(std::min<size_t>(entries.size() * 64, 72 * 1024));
    // Mode, three numbers of at most 10 digits, one of at most 20, the
    // date and the spaces between them.
    char head[128];
    for (const Line& e : entries) {
        if (first || e.mtime != lastTime) {
            timeText.clear();
            AppendTime(timeText, e.mtime);
            lastTime = e.mtime;
        }
        if (first || e.mode != lastMode) {
            modeText = ModeString(e.mode);
            lastMode = e.mode;
        }
        first = false;
        char* p = std::copy(modeText.begin(), modeText.end(), head);
        *p++ = ' ';
        p = PutNumber(p, e.nlink, wLinks, true);
        *p++ = ' ';
        p = PutNumber(p, e.uid, wUid, false);
        *p++ = ' ';
        p = PutNumber(p, e.gid, wGid, false);
        *p++ = ' ';
        p = PutNumber(p, e.size, wSize, true);
        *p++ = ' ';
        p = std::copy(timeText.begin(), timeText.end(), p);
        *p++ = ' ';
        text.append(head, static_cast<size_t>(p - head));
        AppendName(text, e.name);
        if (e.hasTarget) {
            text += " -> ";
            AppendName(text, e.target);
        }
        text += '\n';
        if (text.size() >= 64 * 1024) {
            Write(text);
            text.clear();
        }
    }
    Write(text);
}

class Lister {
public:
    Lister(host::Volume& volume, const LsOptions& opt, bool headers)
        : opt_(opt), headers_(headers), walker_(volume, opt.all) {
        // Only JSON lines show the path of a file.
        walker_.SetFilePaths(opt.json);
    }

    // Lists the directory `dir` and, with -R, the directories below it.
    // Each directory's entries are kept only until they are printed; what
    // a plain or long listing keeps of one is what it shows.
    void Section(const host::Node& dir, const std::string& path) {
        std::vector<Line> lines;
        std::vector<EntryInfo> infos;   // --json
        std::vector<std::pair<host::Node, std::string>> below;
        const size_t room = walker_.RoomFor(dir);
        if (opt_.json)
            infos.reserve(room);
        else
            lines.reserve(room);
        uint64_t identity = 0;
        const bool listed = walker_.Visit(dir, path, &identity, [&](ListedEntry&& e) {
            if (opt_.recursive && !e.dot && IsDirectory(e.info.st.st_mode))
                below.emplace_back(std::move(e.node), e.info.path);
            if (opt_.json)
                infos.push_back(std::move(e.info));
            else
                lines.push_back(LineOf(std::move(e.info)));
        });
        if (!listed || !walker_.Enter(path, identity)) return;
        if (opt_.json) {
            for (const EntryInfo& e : infos) Write(JsonLine(e));
        } else {
            if (sections_++ > 0) Write("\n");
            if (headers_) Write(ShowName(path) + ":\n");
            PrintLines(lines, opt_.longFormat);
        }
        lines = {};
        infos = {};
        for (const auto& [node, subpath] : below) Section(node, subpath);
        walker_.Leave();
    }

    // Files named on the command line, as one group before the directories.
    void Files(std::vector<EntryInfo>&& files) {
        if (files.empty()) return;
        if (opt_.json) {
            for (const EntryInfo& e : files) Write(JsonLine(e));
        } else {
            std::vector<Line> lines;
            for (EntryInfo& e : files) lines.push_back(LineOf(std::move(e)));
            PrintLines(lines, opt_.longFormat);
        }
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
    volume->SetUnusedNodesKept(kOneShotNodesKept);

    int status = kExitOk;
    std::vector<EntryInfo> files;
    std::vector<std::pair<host::Node, std::string>> dirs;
    files.reserve(paths.size());
    for (const std::string& path : paths) {
        host::Node node;
        EntryInfo info;
        if (!DescribeUserPath(*volume, path, false, &node, &info)) {
            status = kExitFailure;
            continue;
        }
        if (IsDirectory(info.st.st_mode))
            dirs.emplace_back(std::move(node), info.path);
        else
            files.push_back(std::move(info));
    }

    Lister lister(*volume, opt, opt.recursive || paths.size() > 1);
    lister.Files(std::move(files));
    for (const auto& [node, path] : dirs) lister.Section(node, path);
    if (lister.failed()) status = kExitFailure;
    return FinishOutput(status);
}

}  // namespace isofs
