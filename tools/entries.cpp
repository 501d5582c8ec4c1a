// Node descriptions, their plain and JSON forms, standard output and the
// directory walk shared by ls, stat and find (see entries.h).
#include "tools/entries.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "tools/common.h"

namespace isofs {

const char* TypeName(uint32_t mode) {
    switch (mode & kern::kTypeMask) {
        case kern::kTypeRegular: return "file";
        case kern::kTypeDir: return "dir";
        case kern::kTypeLink: return "symlink";
        default: return "other";
    }
}

std::string ModeString(uint32_t mode) {
    std::string s(10, '-');
    switch (mode & kern::kTypeMask) {
        case kern::kTypeRegular: s[0] = '-'; break;
        case kern::kTypeDir: s[0] = 'd'; break;
        case kern::kTypeLink: s[0] = 'l'; break;
        case 0x1000: s[0] = 'p'; break;
        case 0x2000: s[0] = 'c'; break;
        case 0x6000: s[0] = 'b'; break;
        case 0xC000: s[0] = 's'; break;
        default: s[0] = '?';
    }
    static const char kLetters[] = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i)
        if (mode & (0400u >> i)) s[1 + i] = kLetters[i];
    const auto special = [&](int index, uint32_t bit, char withExec, char withoutExec) {
        if (mode & bit) s[index] = s[index] == 'x' ? withExec : withoutExec;
    };
    special(3, 04000, 's', 'S');
    special(6, 02000, 's', 'S');
    special(9, 01000, 't', 'T');
    return s;
}

namespace {

// The civil date of a day counted from 1970-01-01 (proleptic Gregorian).
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    *day = dayOfYear - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int64_t>(yearOfEra) + era * 400 + (*month <= 2);
}

char* TwoDigits(char* p, unsigned v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

}  // namespace

void AppendTime(std::string& out, int32_t seconds, bool withSeconds) {
    // Every 32-bit time falls in the years 1901 to 2038: four digits.
    const int64_t days = (static_cast<int64_t>(seconds) - (seconds < 0 ? 86399 : 0)) / 86400;
    const unsigned inDay = static_cast<unsigned>(static_cast<int64_t>(seconds) - days * 86400);
    int64_t year = 0;
    unsigned month = 0, day = 0;
    CivilFromDays(days, &year, &month, &day);
    char text[20];
    char* p = text;
    const unsigned y = static_cast<unsigned>(year);
    p = TwoDigits(p, y / 100);
    p = TwoDigits(p, y % 100);
    *p++ = '-';
    p = TwoDigits(p, month);
    *p++ = '-';
    p = TwoDigits(p, day);
    *p++ = ' ';
    p = TwoDigits(p, inDay / 3600);
    *p++ = ':';
    p = TwoDigits(p, inDay / 60 % 60);
    if (withSeconds) {
        *p++ = ':';
        p = TwoDigits(p, inDay % 60);
    }
    out.append(text, static_cast<size_t>(p - text));
}

std::string FormatTime(int32_t seconds, bool withSeconds) {
    std::string text;
    AppendTime(text, seconds, withSeconds);
    return text;
}

host::status_t Describe(host::Volume& volume, const host::Node& node, EntryInfo* info) {
    kern::stat st{};
    host::status_t status = volume.Stat(node, &st);
    if (status != kern::kOk) return status;
    info->st = st;
    info->hasTarget = false;
    info->target.clear();
    if (IsLink(st.st_mode)) {
        std::string target;
        // A link whose target the disc does not record (or records only in
        // a continuation area, which is not read) reads as empty: it has no
        // target to show, since no link can point at "".
        if (volume.ReadLink(node, &target) == kern::kOk && !target.empty()) {
            info->hasTarget = true;
            info->target = std::move(target);
        }
    }
    return kern::kOk;
}

std::string DumpJson(const nlohmann::ordered_json& value) {
    // nlohmann's own dump refuses strings that are not valid UTF-8, and disc
    // names need not be: strings go through JsonString, the rest through
    // the library.
    switch (value.type()) {
        case nlohmann::ordered_json::value_t::string:
            return JsonString(value.get_ref<const std::string&>());
        case nlohmann::ordered_json::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) out += ", ";
                first = false;
                out += JsonString(key);
                out += ": ";
                out += DumpJson(item);
            }
            return out + "}";
        }
        case nlohmann::ordered_json::value_t::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                out += DumpJson(item);
            }
            return out + "]";
        }
        default:
            return value.dump();
    }
}

std::string JsonLine(const EntryInfo& info) {
    // The status record is packed: its 64-bit fields are copied out rather
    // than bound by reference, which would be a misaligned access.
    nlohmann::ordered_json j;
    j["path"] = info.path;
    j["ino"] = uint64_t{info.st.st_ino};
    j["type"] = TypeName(info.st.st_mode);
    j["mode"] = info.st.st_mode;
    j["nlink"] = info.st.st_nlink;
    j["uid"] = info.st.st_uid;
    j["gid"] = info.st.st_gid;
    j["size"] = int64_t{info.st.st_size};
    j["mtime"] = info.st.st_mtime32;
    if (info.hasTarget) j["target"] = info.target;
    return DumpJson(j) + "\n";
}

std::string NormalizePath(const std::string& path) {
    std::string out = "/";
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        const size_t end = std::min(path.find('/', i), path.size());
        if (end > i) {
            if (out.size() > 1) out += '/';
            out.append(path, i, end - i);
        }
        i = end;
    }
    return out;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

host::status_t ResolveUserPath(host::Volume& volume, const std::string& path, bool followLast,
                               host::Node* out) {
    const bool trailingSlash = path.size() > 1 && path.back() == '/';
    host::LinkPolicy policy;
    policy.followLast = followLast || trailingSlash;
    host::Node node;
    host::status_t status = volume.Resolve(NormalizePath(path), policy, &node);
    status = host::LookupStatus(status);
    if (status != kern::kOk) return status;
    if (trailingSlash) {
        // "name/" asks for a directory.
        kern::stat st{};
        status = volume.Stat(node, &st);
        if (status != kern::kOk) return status;
        if (!IsDirectory(st.st_mode)) return host::StatusFromErrno(ENOTDIR);
    }
    *out = std::move(node);
    return kern::kOk;
}

bool DescribeUserPath(host::Volume& volume, const std::string& path, bool followLast, host::Node* node,
                      EntryInfo* info) {
    host::status_t status = ResolveUserPath(volume, path, followLast, node);
    if (status == kern::kOk) status = Describe(volume, *node, info);
    if (status != kern::kOk) {
        PrintStatusError(path, status);
        return false;
    }
    info->path = NormalizePath(path);
    info->name = path;
    return true;
}

// ---- standard output ------------------------------------------------------

namespace {

bool StdoutIsTerminal() {
    static const bool terminal = ::isatty(1) == 1;
    return terminal;
}

}  // namespace

std::string ShowName(std::string_view name) {
    return StdoutIsTerminal() ? EscapeForTerminal(name) : std::string(name);
}

void AppendName(std::string& out, std::string_view name) {
    if (StdoutIsTerminal())
        out += EscapeForTerminal(name);
    else
        out.append(name);
}

void Write(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

int FinishOutput(int status) {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int err = errno;
        if (err != EPIPE) PrintError("standard output", err ? std::strerror(err) : "write error");
        return kExitFailure;
    }
    return status;
}

// ---- the walk -------------------------------------------------------------

TreeWalker::TreeWalker(host::Volume& volume, bool includeDots, size_t maxDepth)
    : volume_(volume), includeDots_(includeDots), maxDepth_(maxDepth) {}

size_t TreeWalker::RoomFor(const host::Node& dir) {
    // As many records as the extent could hold, up to a bound: a wide
    // directory then grows a listing without copying it, and the pages
    // reserved beyond what the records fill are never touched.
    kern::stat st{};
    if (volume_.Stat(dir, &st) != kern::kOk || st.st_size <= 0) return 0;
    constexpr int64_t kSmallestRecord = 34, kMostReserved = 16384;
    return static_cast<size_t>(std::min(st.st_size / kSmallestRecord, kMostReserved));
}

bool TreeWalker::List(const host::Node& dir, const std::string& path, Listing* out) {
    out->entries.clear();
    out->entries.reserve(RoomFor(dir));
    const bool listed = Visit(dir, path, &out->identity,
                              [out](ListedEntry&& item) { out->entries.push_back(std::move(item)); });
    // The listing stays while the walk goes below it: give back what a
    // directory's recorded length promised and its records did not fill, so
    // that a disc of nested directories that claim to be huge cannot pile up
    // reservations level by level.
    constexpr size_t kSlack = 1024;
    if (out->entries.capacity() - out->entries.size() > kSlack) out->entries.shrink_to_fit();
    return listed;
}

bool TreeWalker::Visit(const host::Node& dir, const std::string& path, uint64_t* identity,
                       const std::function<void(ListedEntry&&)>& visit) {
    *identity = 0;
    host::DirReader reader;
    host::status_t status = volume_.OpenDir(dir, &reader);
    if (status != kern::kOk) {
        PrintStatusError(path, status);
        failed_ = true;
        return false;
    }
    bool first = true;
    for (;;) {
        host::DirEntry entry;
        const host::ListingStep step = reader.Next(&entry);
        if (step.outcome == host::Listed::kEnd) break;
        if (step.outcome == host::Listed::kDeviceError) {
            PrintStatusError(path, step.status);
            failed_ = true;
            return false;
        }
        // A record carrying a relocation mark stands where a directory was
        // moved away from; the disc shows that directory through its
        // placeholder elsewhere, so this one is no entry.
        if (step.outcome == host::Listed::kHidden) continue;
        if (step.outcome == host::Listed::kUndecodable) {
            PrintError(path, "skipped an entry that does not decode: " + host::StatusText(step.status));
            continue;
        }
        if (first) {
            *identity = entry.id;
            first = false;
        }
        const bool dot = entry.name == "." || entry.name == "..";
        if (dot && !includeDots_) continue;

        ListedEntry item;
        item.dot = dot;
        item.info.name = entry.name;
        status = volume_.GetNode(entry.id, &item.node);
        if (status == kern::kOk) status = Describe(volume_, item.node, &item.info);
        if (status != kern::kOk) {
            if (host::IsHiddenRecord(status)) continue;   // relocation mark, as above
            PrintStatusError(JoinPath(path, entry.name), status);
            if (host::IsHostError(status)) failed_ = true;
            continue;
        }
        // Only a directory is gone into later; any other node goes back at
        // once, so a wide listing holds no more nodes than the host keeps.
        const bool directory = IsDirectory(item.info.st.st_mode);
        if (!directory) item.node.Reset();
        if (directory || filePaths_) item.info.path = JoinPath(path, entry.name);
        visit(std::move(item));
    }
    return true;
}

bool TreeWalker::Enter(const std::string& path, uint64_t identity) {
    if (extents_.empty()) entered_.clear();
    if (identity != 0 &&
        std::find(extents_.begin(), extents_.end(), identity) != extents_.end()) {
        PrintError(path, "relocation loop: directory already on the path, not entered");
        return false;
    }
    if (identity != 0 && entered_.count(identity) != 0) {
        // Records that share an extent: listing it again by each of them
        // would cost a pass for every path to it, 2^n for n levels of
        // directories that each lead on twice.
        PrintError(path, "the same directory as " + EnteredPath(identity) + ", not listed again");
        return false;
    }
    if (extents_.size() > maxDepth_) {
        PrintError(path, "directories nested deeper than " + std::to_string(maxDepth_) +
                             " levels, not entered");
        return false;
    }
    if (identity != 0) {
        Entered& e = entered_[identity];
        if (extents_.empty()) {
            e.first = true;
            e.suffix = path;
        } else {
            e.parent = extents_.back();
            // The caller joins a name to its parent's path.
            const size_t from = std::min(pathLengths_.back(), path.size());
            e.suffix = path.substr(from);
        }
    }
    extents_.push_back(identity);
    pathLengths_.push_back(path.size());
    return true;
}

void TreeWalker::Leave() {
    if (!extents_.empty()) extents_.pop_back();
    if (!pathLengths_.empty()) pathLengths_.pop_back();
}

std::string TreeWalker::EnteredPath(uint64_t identity) const {
    // Each directory was entered from one entered before it, so the chain
    // ends at the walk's first directory within the depth bound.
    std::vector<const std::string*> parts;
    for (auto it = entered_.find(identity); it != entered_.end(); it = entered_.find(it->second.parent)) {
        parts.push_back(&it->second.suffix);
        if (it->second.first || parts.size() > maxDepth_ + 1) break;
    }
    std::string path;
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) path += **part;
    return path;
}

}  // namespace isofs
