// isofs ls: directory listings in disc order (or sorted by time or size),
// plain, long (like ls -l) or as JSON lines, optionally recursive. Times show
// in the local zone ($TZ honoured) unless --utc, in the --time-style asked
// for; JSON keeps epoch seconds.
#include <algorithm>
#include <charconv>
#include <ctime>

#include "tools/args.h"
#include "tools/commands.h"
#include "tools/common.h"
#include "tools/entries.h"
#include "tools/format.h"
#include "tools/paths.h"
#include "tools/walker.h"

namespace isofs {

namespace {

enum class SortBy { kDisc, kTime, kSize };

struct LsOptions {
    bool longFormat = false;
    bool all = false;
    bool recursive = false;
    bool json = false;
    bool onePerLine = false;   // -1: the only layout there is, accepted as ls takes it
    bool directoriesAsFiles = false;   // -d
    bool inode = false;        // -i
    bool human = false;        // -h
    bool reverse = false;      // -r
    SortBy sort = SortBy::kDisc;
    bool utc = false;
    std::string timeStyle = "long-iso";
};

// Dates of a long listing: strftime formats for files of the last six
// months and for older ones (the same but for a +FORMAT1<newline>FORMAT2
// style), in the local zone or in UTC.
class TimeFormat {
public:
    // False, with the reason, for a style that is not known.
    bool Set(const std::string& style, bool utc, std::string* reason) {
        utc_ = utc;
        if (style == "long-iso") {
            old_ = recent_ = "%Y-%m-%d %H:%M";
        } else if (style == "full-iso") {
            old_ = recent_ = "%Y-%m-%d %H:%M:%S.000000000 %z";
        } else if (style == "locale") {
            // As ls shows dates in the C locale.
            old_ = "%b %e  %Y";
            recent_ = "%b %e %H:%M";
        } else if (style == "iso") {
            old_ = "%Y-%m-%d ";
            recent_ = "%m-%d %H:%M";
        } else if (style.starts_with("+")) {
            const std::string format = style.substr(1);
            const size_t newline = format.find('\n');
            old_ = format.substr(0, newline);
            recent_ = newline == std::string::npos ? old_ : format.substr(newline + 1);
            // No fraction of a second is recorded: %N is nine zeros.
            for (std::string* f : {&old_, &recent_}) *f = ZeroNanoseconds(*f);
        } else {
            *reason = "'" + style + "': use long-iso, full-iso, iso, locale or +FORMAT";
            return false;
        }
        now_ = std::time(nullptr);
        return true;
    }

    void Append(std::string& out, int64_t seconds) const {
        const time_t t = seconds;
        struct tm parts {};
        if (utc_ ? gmtime_r(&t, &parts) == nullptr : localtime_r(&t, &parts) == nullptr) {
            out += std::to_string(seconds);
            return;
        }
        // Recent as ls counts it: in the six months before now, or not in
        // the future.
        constexpr time_t kSixMonths = 31556952 / 2;
        const bool recent = t <= now_ && now_ - t < kSixMonths;
        const std::string& format = recent ? recent_ : old_;
        if (format.empty()) return;
        char text[256];
        const size_t n = std::strftime(text, sizeof text, format.c_str(), &parts);
        out.append(text, n);
    }

private:
    static std::string ZeroNanoseconds(const std::string& format) {
        std::string out;
        for (size_t i = 0; i < format.size(); ++i) {
            if (format[i] == '%' && i + 1 < format.size()) {
                if (format[i + 1] == 'N') {
                    out += "000000000";
                } else {
                    out += format[i];
                    out += format[i + 1];
                }
                ++i;
            } else {
                out += format[i];
            }
        }
        return out;
    }

    std::string old_, recent_;
    bool utc_ = false;
    time_t now_ = 0;
};

// A size as ls -h shows it: powers of 1024, rounded up, one decimal below
// 10 ("4.9K", "293K", "1.5M").
std::string HumanSize(int64_t size) {
    if (size < 1024) return std::to_string(size);
    static constexpr char kUnits[] = "KMGTPE";
    const unsigned __int128 v = static_cast<uint64_t>(size);
    unsigned __int128 scale = 1024;
    for (size_t unit = 0; unit < sizeof kUnits - 1; ++unit, scale *= 1024) {
        const unsigned __int128 tenths = (v * 10 + scale - 1) / scale;
        if (tenths < 100) {
            return std::to_string(static_cast<unsigned>(tenths / 10)) + "." +
                   std::to_string(static_cast<unsigned>(tenths % 10)) + kUnits[unit];
        }
        const unsigned __int128 whole = (v + scale - 1) / scale;
        if (whole < 1024) return std::to_string(static_cast<unsigned>(whole)) + kUnits[unit];
    }
    return std::to_string(size);
}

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
    const char* end = std::to_chars(text, text + sizeof text, value).ptr;
    const size_t length = static_cast<size_t>(end - text);
    const size_t pad = width > length ? width - length : 0;
    if (alignRight) p = std::fill_n(p, pad, ' ');
    p = std::copy(static_cast<const char*>(text), end, p);
    if (!alignRight) p = std::fill_n(p, pad, ' ');
    return p;
}

size_t Width(int64_t value) {
    return value < 0 ? Digits(0 - static_cast<uint64_t>(value)) + 1 : Digits(static_cast<uint64_t>(value));
}

// What a plain or long listing shows of one entry: 56 bytes, its name and
// target in the group's text, so that a directory of many entries touches
// as little memory as it can before its first line is written.
struct Line {
    uint32_t textAt = 0, nameSize = 0, targetSize = 0;
    bool hasTarget = false;
    int64_t size = 0;
    uint64_t ino = 0;
    uint32_t mode = 0, nlink = 0, uid = 0, gid = 0;
    int64_t mtime = 0;
};

// The entries of one group as a listing keeps them.
class Lines {
public:
    void Reserve(size_t entries) {
        lines_.reserve(entries);
        text_.reserve(entries * 16);
    }
    void Add(EntryInfo&& e) {
        Line line;
        line.textAt = static_cast<uint32_t>(text_.size());
        line.nameSize = static_cast<uint32_t>(e.name.size());
        line.targetSize = static_cast<uint32_t>(e.target.size());
        text_ += e.name;
        text_ += e.target;
        line.hasTarget = e.hasTarget;
        // As ls -l shows a link: the length of its target. The disc's record
        // of a link holds no data, so its own length says nothing.
        line.size = e.hasTarget ? static_cast<int64_t>(e.target.size()) : e.st.st_size;
        line.ino = e.st.st_ino;
        line.mode = e.st.st_mode;
        line.nlink = e.st.st_nlink;
        line.uid = e.st.st_uid;
        line.gid = e.st.st_gid;
        line.mtime = e.mtime;
        lines_.push_back(line);
    }
    std::string_view Name(const Line& line) const { return {text_.data() + line.textAt, line.nameSize}; }
    std::string_view Target(const Line& line) const {
        return {text_.data() + line.textAt + line.nameSize, line.targetSize};
    }
    std::vector<Line>& lines() { return lines_; }
    void Clear() {
        lines_ = {};
        text_ = {};
    }

private:
    std::vector<Line> lines_;
    std::string text_;
};

// What -t and -S sort by.
struct SortKey {
    std::string_view name;
    int64_t mtime;
    int64_t size;
};
SortKey KeyOf(const EntryInfo& e) {
    const int64_t size = e.hasTarget ? static_cast<int64_t>(e.target.size()) : e.st.st_size;
    return {e.name, e.mtime, size};
}

// Orders a group as -t, -S and -r ask: newest or largest first, ties by
// name; else the disc's order.
template <typename T, typename Key>
void SortEntries(std::vector<T>& entries, const LsOptions& opt, Key key) {
    if (opt.sort == SortBy::kTime)
        std::stable_sort(entries.begin(), entries.end(), [&](const T& x, const T& y) {
            const SortKey a = key(x), b = key(y);
            return a.mtime != b.mtime ? a.mtime > b.mtime : a.name < b.name;
        });
    else if (opt.sort == SortBy::kSize)
        std::stable_sort(entries.begin(), entries.end(), [&](const T& x, const T& y) {
            const SortKey a = key(x), b = key(y);
            return a.size != b.size ? a.size > b.size : a.name < b.name;
        });
    if (opt.reverse) std::reverse(entries.begin(), entries.end());
}

template <typename T>
void SortEntries(std::vector<T>& entries, const LsOptions& opt) {
    SortEntries(entries, opt, [](const T& e) { return KeyOf(e); });
}

// Writes a group of entries, plain or long.
void PrintLines(Lines& group, const LsOptions& opt, const TimeFormat& times) {
    std::vector<Line>& entries = group.lines();
    SortEntries(entries, opt, [&](const Line& e) { return SortKey{group.Name(e), e.mtime, e.size}; });
    std::string text;
    size_t wIno = 0;
    if (opt.inode)
        for (const Line& e : entries) wIno = std::max(wIno, Digits(e.ino));
    if (!opt.longFormat) {
        char head[32];
        for (const Line& e : entries) {
            if (opt.inode) {
                char* p = PutNumber(head, static_cast<int64_t>(e.ino), wIno, true);
                *p++ = ' ';
                text.append(head, static_cast<size_t>(p - head));
            }
            AppendName(text, group.Name(e));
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
        wSize = std::max(wSize, opt.human ? HumanSize(e.size).size() : Width(e.size));
    }
    // Entries of one date or one mode share its text, as the entries of a
    // disc mostly do.
    int64_t lastTime = 0;
    uint32_t lastMode = 0;
    std::string timeText, modeText;
    bool first = true;
    text.reserve(std::min<size_t>(entries.size() * 64, 72 * 1024));
    // The node id, mode, three numbers of at most 10 digits, one of at most
    // 20, and the spaces between them; the date follows on its own.
    char head[128];
    for (const Line& e : entries) {
        if (first || e.mtime != lastTime) {
            timeText.clear();
            times.Append(timeText, e.mtime);
            lastTime = e.mtime;
        }
        if (first || e.mode != lastMode) {
            modeText = ModeString(e.mode);
            lastMode = e.mode;
        }
        first = false;
        char* p = head;
        if (opt.inode) {
            p = PutNumber(p, static_cast<int64_t>(e.ino), wIno, true);
            *p++ = ' ';
        }
        p = std::copy(modeText.begin(), modeText.end(), p);
        *p++ = ' ';
        p = PutNumber(p, e.nlink, wLinks, true);
        *p++ = ' ';
        p = PutNumber(p, e.uid, wUid, false);
        *p++ = ' ';
        p = PutNumber(p, e.gid, wGid, false);
        *p++ = ' ';
        if (opt.human) {
            const std::string size = HumanSize(e.size);
            p = std::fill_n(p, wSize - size.size(), ' ');
            p = std::copy(size.begin(), size.end(), p);
        } else {
            p = PutNumber(p, e.size, wSize, true);
        }
        *p++ = ' ';
        text.append(head, static_cast<size_t>(p - head));
        text += timeText;
        text += ' ';
        AppendName(text, group.Name(e));
        if (e.hasTarget) {
            text += " -> ";
            AppendName(text, group.Target(e));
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
    Lister(host::Volume& volume, const LsOptions& opt, const TimeFormat& times, bool headers)
        : opt_(opt), times_(times), headers_(headers), walker_(volume, opt.all) {
        // Only JSON lines show the path of a file.
        walker_.SetFilePaths(opt.json);
    }

    // Lists the directory `dir` and, with -R, the directories below it.
    // Each directory's entries are kept only until they are printed; what
    // a plain or long listing keeps of one is what it shows.
    void Section(const host::Node& dir, const std::string& path) {
        Lines lines;
        std::vector<EntryInfo> infos;   // --json
        struct Below {
            host::Node node;
            std::string path, name;
            int64_t mtime;
            int64_t size;
        };
        std::vector<Below> below;
        const size_t room = walker_.RoomFor(dir);
        if (opt_.json)
            infos.reserve(room);
        else
            lines.Reserve(room);
        uint64_t identity = 0;
        const bool listed = walker_.Visit(dir, path, &identity, [&](ListedEntry&& e) {
            if (opt_.recursive && !e.dot && IsDirectory(e.info.st.st_mode))
                below.push_back({std::move(e.node), e.info.path, e.info.name, e.info.mtime,
                                 e.info.st.st_size});
            if (opt_.json)
                infos.push_back(std::move(e.info));
            else
                lines.Add(std::move(e.info));
        });
        if (!listed || !walker_.Enter(path, identity)) return;
        if (opt_.json) {
            SortEntries(infos, opt_);
            for (const EntryInfo& e : infos) Write(JsonLine(e));
        } else {
            if (sections_++ > 0) Write("\n");
            if (headers_) Write(ShowName(path) + ":\n");
            PrintLines(lines, opt_, times_);
        }
        lines.Clear();
        infos = {};
        // The directories below in the order their entries were shown.
        SortEntries(below, opt_, [](const Below& b) { return SortKey{b.name, b.mtime, b.size}; });
        for (const Below& b : below) Section(b.node, b.path);
        walker_.Leave();
    }

    // Files named on the command line, as one group before the directories.
    void Files(std::vector<EntryInfo>&& files) {
        if (files.empty()) return;
        if (opt_.json) {
            SortEntries(files, opt_);
            for (const EntryInfo& e : files) Write(JsonLine(e));
        } else {
            Lines lines;
            for (EntryInfo& e : files) lines.Add(std::move(e));
            PrintLines(lines, opt_, times_);
        }
        ++sections_;
    }

    bool failed() const { return walker_.failed(); }

private:
    const LsOptions& opt_;
    const TimeFormat& times_;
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
    // -h is ls's: sizes for people. Help is --help alone here.
    app.set_help_flag("--help", "Print this help message and exit");
    bool byTime = false, bySize = false;
    app.add_flag("-l", opt.longFormat, "Long format: mode, links, owner, group, size, date, name");
    app.add_flag("-a", opt.all, "Show the \".\" and \"..\" entries too");
    app.add_flag("-R", opt.recursive, "List the directories below too");
    app.add_flag("-1", opt.onePerLine, "One entry per line (always so)");
    app.add_flag("-d", opt.directoriesAsFiles, "List directories themselves, not their contents");
    app.add_flag("-i", opt.inode, "Show each entry's node id first");
    app.add_flag("-h", opt.human, "With -l, sizes as 1.5K, 293M, ...");
    app.add_flag("-t", byTime, "Newest first (ties by name)");
    app.add_flag("-S", bySize, "Largest first (ties by name)");
    app.add_flag("-r", opt.reverse, "Reverse the order");
    app.add_option("--time-style", opt.timeStyle,
                   "Dates of -l: long-iso (2024-01-02 03:04, the default), full-iso, iso, locale "
                   "(as ls in the C locale), or +FORMAT as strftime takes it")
        ->type_name("STYLE");
    app.add_flag("--utc", opt.utc, "Dates in UTC (default: the local zone, $TZ)");
    app.add_flag("--json", opt.json, "One JSON object per entry (times as epoch seconds)");
    app.add_option("IMAGE", image, "Image file, .cue sheet or block device")->required();
    app.add_option("PATH", paths, "Paths inside the image (default: /)");
    if (const int rc = ParseArgs(app, argc, argv); rc >= 0) return rc;
    if (paths.empty()) paths.push_back("/");
    // As ls: the last of -t and -S given would win; both together sort by
    // time, the one ls documents first.
    opt.sort = byTime ? SortBy::kTime : bySize ? SortBy::kSize : SortBy::kDisc;
    TimeFormat times;
    if (std::string reason; !times.Set(opt.timeStyle, opt.utc, &reason)) {
        PrintError("--time-style", reason);
        return kExitUsage;
    }

    std::unique_ptr<host::Volume> volume = OpenImage(image, options);
    if (!volume) return kExitFailure;
    HintJoliet(image, options, *volume);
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
        if (IsDirectory(info.st.st_mode) && !opt.directoriesAsFiles)
            dirs.emplace_back(std::move(node), info.path);
        else
            files.push_back(std::move(info));
    }

    Lister lister(*volume, opt, times, opt.recursive || paths.size() > 1);
    lister.Files(std::move(files));
    for (const auto& [node, path] : dirs) lister.Section(node, path);
    if (lister.failed()) status = kExitFailure;
    return FinishOutput(status);
}

}  // namespace isofs
