// The plan of `isofs extract`: the listings walked into entries, with every
// refusal (an unsafe name, a loop, a directory met twice, a name listed
// twice, a directory too deep) decided here, before anything is written.
#include "tools/common.h"
#include "tools/extract/plan.h"
#include "tools/format.h"

#include <algorithm>
#include <unordered_map>


namespace isofs::extract {

using host::status_t;

// Why a disc name cannot be a file name here, or null when it can.
const char* UnsafeName(const std::string& name) {
    if (name.empty())
        return "empty name, not extracted";
    if (name == "." || name == "..")
        return "name of a directory itself, not extracted";
    if (name.find('/') != std::string::npos)
        return "name holds '/', not extracted";
    if (name.find('\0') != std::string::npos)
        return "name holds a NUL byte, not extracted";
    return nullptr;
}

namespace {

const char* SpecialKind(uint32_t type) {
    switch (type) {
    case kern::kTypeFifo: return "FIFO";
    case kern::kTypeCharDevice: return "character device";
    case kern::kTypeBlockDevice: return "block device";
    case kern::kTypeSocket: return "socket";
    default: return nullptr;
    }
}

}  // namespace

// A path of the command line as components: empty ones and "." dropped,
// ".." taking back the one before (never above the top).
std::vector<std::string> PathComponents(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    return parts;
}

Plan::Plan(host::Volume& volume, Report& report, bool overwrite)
    : volume_(volume),
      report_(report),
      overwrite_(overwrite) {
    Entry top;
    top.kind = Kind::kTarget;
    top.placed = true;
    entries.push_back(std::move(top));
}

// The entry's place below the target, "/a/b", for messages. In a whole
// volume extraction this is the path on the disc.
std::string Plan::PathOf(uint32_t index) const {
    std::vector<const std::string*> names;
    for (uint32_t i = index; i != kNoEntry && i != 0; i = entries[i].parent)
        names.push_back(&entries[i].name);
    if (names.empty())
        return "/";
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        path += "/" + **it;
    return path;
}

std::string Plan::ChildPath(uint32_t parent, const std::string& name) const {
    const std::string base = PathOf(parent);
    return base == "/" ? "/" + name : base + "/" + name;
}

void Plan::Gather(const std::vector<std::string>& given) {
    if (given.empty()) {
        host::Node root = volume_.Root();
        List(root, 0, 0);
        return;
    }
    // Shorter paths first, so that a path inside one given before is
    // seen as covered by it.
    std::vector<std::vector<std::string>> paths;
    for (const std::string& path : given)
        paths.push_back(PathComponents(path));
    std::stable_sort(paths.begin(), paths.end(),
                     [](const auto& a, const auto& b) { return a.size() < b.size(); });
    for (size_t i = 0; i < paths.size(); ++i)
        AddPath(paths[i]);
    Reorder();
}

// Lists the directory `dir` (entry `index`) into the plan, depth levels
// below the target.
Plan::Listing Plan::List(const host::Node& dir, uint32_t index, int depth) {
    Listing listing;
    const std::string where = PathOf(index);
    host::DirReader reader;
    status_t status = volume_.OpenDir(dir, &reader);
    if (status != kern::kOk) {
        report_.FailStatus(where, "cannot list the directory", status);
        ++listing.others;
        return listing;
    }
    std::unordered_map<std::string, uint32_t> names;   // name -> entry, in this directory
    bool onPath = false;
    for (uint64_t handed = 0;;) {
        host::DirEntry entry;
        const host::ListingStep step = reader.Next(&entry);
        if (step.outcome == host::Listed::kEnd)
            break;
        if (step.outcome == host::Listed::kDeviceError) {
            report_.FailStatus(where, "cannot read the directory", step.status);
            ++listing.others;
            break;
        }
        // A record with a relocation mark: the directory it holds is
        // reached through its placeholder elsewhere.
        if (step.outcome == host::Listed::kHidden) {
            ++listing.hidden;
            continue;
        }
        if (step.outcome == host::Listed::kUndecodable) {
            report_.FailStatus(where, "a directory record does not decode", step.status);
            ++listing.others;
            continue;
        }
        ++report_.meter.entriesSeen;
        if (handed == 0) {
            // The first record the extent hands out stands for the extent,
            // whatever comes before it that does not decode (a relocation
            // mark in the place of "."): met again on the way down it is a
            // loop (a relocation pointing back up); met again elsewhere, the
            // same directory by a second way, which is not gone into again,
            // so that records that share their extents cost one pass each
            // and not one for every path through them.
            const uint64_t key = entry.id;
            const auto verdict = entered_.Check(key);
            if (verdict.met == DirectoriesListed::Met::kOnPath) {
                report_.Fail(where, LoopBackTo(PathOf(verdict.mark->index)));
                listing.refused = true;
                return listing;
            }
            if (verdict.met == DirectoriesListed::Met::kBefore) {
                report_.Fail(where, SameDirectoryAs(FirstPath(*verdict.mark), "extracted"));
                listing.refused = true;
                return listing;
            }
            entered_.Enter(key, FirstListed{index, entries[index].id});
            onPath = true;
        }
        // "." and ".." are the first two records a sane extent hands out.
        if (handed++ < 2 && (entry.name == "." || entry.name == ".."))
            continue;

        ++listing.others;
        const std::string child = where == "/" ? "/" + entry.name : where + "/" + entry.name;
        if (const char* why = UnsafeName(entry.name)) {
            report_.Fail(where, "entry \"" + EscapeForTerminal(entry.name) + "\": " + why);
            continue;
        }
        host::Node node;
        status = volume_.GetNode(entry.id, &node);
        if (host::IsHiddenRecord(status)) {
            // The disc hides a relocated directory's own record this way.
            --listing.others;
            ++listing.hidden;
            continue;
        }
        if (status != kern::kOk) {
            report_.FailStatus(child, "cannot load the entry", status);
            continue;
        }
        kern::stat st{};
        status = volume_.Stat(node, &st);
        if (status != kern::kOk) {
            report_.FailStatus(child, "cannot get the status", status);
            continue;
        }
        const auto same = names.find(entry.name);
        if (same != names.end()) {
            const Entry& earlier = entries[same->second];
            if (!overwrite_ || earlier.kind == Kind::kDirectory) {
                report_.Fail(child,
                             "the name appears twice in its directory, the later entry is not extracted");
                continue;
            }
        }
        const uint32_t added = AddNode(node, st, entry.id, index, entry.name, depth + 1);
        if (added == kNoEntry)
            // Refused (reported): an earlier entry of the name stays.
            continue;
        if (same != names.end()) {
            // --replace-duplicates: the later entry takes the place of a file or link.
            Drop(same->second);
            same->second = added;
        } else {
            names.emplace(entry.name, added);
        }
    }
    if (onPath) {
        entered_.Leave();
    }
    return listing;
}

void Plan::Drop(uint32_t index) {
    Entry& e = entries[index];
    if (e.kind == Kind::kFile) {
        totalBytes -= e.size;
        --totalFiles;
    }
    e.kind = Kind::kDropped;
}

// Adds the node `node` (status `st`) as `name` under entry `parent`, at
// `depth` levels below the target; a directory brings its contents.
// Returns the new entry or kNoEntry.
uint32_t Plan::AddNode(const host::Node& node, const kern::stat& st, uint64_t id, uint32_t parent,
                       const std::string& name, int depth) {
    const std::string where = ChildPath(parent, name);
    const uint32_t type = st.st_mode & kern::kTypeMask;
    Entry e;
    e.id = id;
    e.parent = parent;
    e.mode = st.st_mode;
    e.uid = st.st_uid;
    e.gid = st.st_gid;
    e.mtime = volume_.TimesOf(st).modify;
    e.name = name;
    switch (type) {
    case kern::kTypeDir: {
        if (depth > kMaxDepth) {
            report_.Fail(where,
                         "nested deeper than " + std::to_string(kMaxDepth) + " directories, not extracted");
            return kNoEntry;
        }
        e.kind = Kind::kDirectory;
        const auto index = static_cast<uint32_t>(entries.size());
        entries.push_back(std::move(e));
        const Listing listing = List(node, index, depth);
        // A refused directory, or one that only ever held relocated
        // directories' records (rr_moved), leaves nothing behind.
        const bool relocationOnly = listing.hidden > 0 && listing.others == 0;
        if (listing.refused || relocationOnly) {
            entries.resize(index);
            return kNoEntry;
        }
        return index;
    }
    case kern::kTypeRegular:
        e.kind = Kind::kFile;
        e.size = static_cast<uint64_t>(st.st_size);
        if (host::IsSharedInode(st.st_ino))
            e.ino = st.st_ino;
        totalBytes += e.size;
        ++totalFiles;
        break;
    case kern::kTypeLink: {
        std::string target;
        const status_t status = volume_.ReadLink(node, &target);
        if (status != kern::kOk) {
            report_.FailStatus(where, "cannot read the link", status);
            return kNoEntry;
        }
        if (target.empty() || target.find('\0') != std::string::npos) {
            report_.Fail(where, "link without a usable target, not extracted");
            return kNoEntry;
        }
        e.kind = Kind::kLink;
        e.size = links.size();
        links.push_back(std::move(target));
        break;
    }
    default:
        if (const char* kind = SpecialKind(type))
            report_.Skip(where, std::string(kind) + " skipped");
        else
            report_.Skip(where, "unknown file type, skipped");
        return kNoEntry;
    }
    entries.push_back(std::move(e));
    return static_cast<uint32_t>(entries.size() - 1);
}

std::string Plan::FirstPath(const FirstListed& first) const {
    // The entry of a directory that was refused afterwards is gone, and
    // its place may hold another.
    if (first.index == 0 || (first.index < entries.size() && entries[first.index].id == first.id &&
                             entries[first.index].kind == Kind::kDirectory))
        return PathOf(first.index);
    return "one listed before";
}

// The child of `parent` named `name` among the entries placed for paths of
// the command line (or, below a whole volume, among its listing), or
// kNoEntry.
uint32_t Plan::FindChild(uint32_t parent, const std::string& name) const {
    if (parent == 0 && wholeVolume_) {
        for (uint32_t i = 1; i < entries.size(); ++i)
            if (entries[i].parent == 0 && entries[i].kind != Kind::kDropped && entries[i].name == name)
                return i;
        return kNoEntry;
    }
    const auto it = placed_.find(ChildKey(parent, name));
    return it != placed_.end() && entries[it->second].kind != Kind::kDropped ? it->second : kNoEntry;
}

std::string Plan::ChildKey(uint32_t parent, const std::string& name) {
    // A component of a path never holds '/'.
    return std::to_string(parent) + "/" + name;
}

// A path from the command line: resolved on the disc (a link as the last
// component stays a link) and placed at the same path below the target.
void Plan::AddPath(const std::vector<std::string>& parts) {
    std::string discPath = "/";
    for (size_t i = 0; i < parts.size(); ++i)
        discPath += (i ? "/" : "") + parts[i];
    host::Node node;
    status_t status = volume_.Resolve(discPath, host::LinkPolicy{}, &node);
    if (status != kern::kOk) {
        PrintStatusError(discPath, status);
        ++report_.counts.errors;
        return;
    }
    if (parts.empty()) {
        if (!wholeVolume_) {
            wholeVolume_ = true;
            List(node, 0, 0);
        }
        return;
    }
    kern::stat st{};
    status = volume_.Stat(node, &st);
    if (status != kern::kOk) {
        report_.FailStatus(discPath, "cannot get the status", status);
        return;
    }
    // The path is placed at its own depth below the target, so the bound
    // on directories below it holds for it too; a path deeper than that is
    // refused before any of it is planned.
    const bool directory = (st.st_mode & kern::kTypeMask) == kern::kTypeDir;
    if (parts.size() - (directory ? 0 : 1) > static_cast<size_t>(kMaxDepth)) {
        report_.Fail(discPath, "nested deeper than " + std::to_string(kMaxDepth) + " directories, not extracted");
        return;
    }
    // The directories on the way, made as plain directories.
    uint32_t parent = 0;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const uint32_t found = FindChild(parent, parts[i]);
        if (found == kNoEntry) {
            Entry e;
            e.kind = Kind::kPathDir;
            e.parent = parent;
            e.name = parts[i];
            entries.push_back(std::move(e));
            const auto added = static_cast<uint32_t>(entries.size() - 1);
            placed_.emplace(ChildKey(parent, parts[i]), added);
            parent = added;
            continue;
        }
        if (entries[found].kind == Kind::kDirectory)
            return;   // inside a path given before
        if (entries[found].kind != Kind::kPathDir) {
            report_.Fail(discPath, PathOf(found) + " is extracted as a file or link, so this path is not");
            return;
        }
        parent = found;
    }
    const uint32_t found = FindChild(parent, parts.back());
    if (found != kNoEntry) {
        if (entries[found].id == node.id())
            return;   // given twice
        report_.Fail(discPath, "another path is extracted at the same place, not extracted");
        return;
    }
    const uint32_t added = AddNode(node, st, node.id(), parent, parts.back(), static_cast<int>(parts.size()));
    if (added != kNoEntry)
        placed_.emplace(ChildKey(parent, parts.back()), added);
}

// Puts the plan back in pre-order after paths from the command line
// have added directories on the way in between other contents.
void Plan::Reorder() {
    const auto n = static_cast<uint32_t>(entries.size());
    std::vector<uint32_t> firstChild(n, kNoEntry), nextSibling(n, kNoEntry), lastChild(n, kNoEntry);
    for (uint32_t i = 1; i < n; ++i) {
        const uint32_t p = entries[i].parent;
        if (lastChild[p] == kNoEntry)
            firstChild[p] = i;
        else
            nextSibling[lastChild[p]] = i;
        lastChild[p] = i;
    }
    std::vector<uint32_t> order;   // order[new] = old
    order.reserve(n);
    std::vector<uint32_t> stack{0};
    while (!stack.empty()) {
        const uint32_t i = stack.back();
        stack.pop_back();
        order.push_back(i);
        std::vector<uint32_t> children;
        for (uint32_t c = firstChild[i]; c != kNoEntry; c = nextSibling[c])
            children.push_back(c);
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    std::vector<uint32_t> renumber(n);
    for (uint32_t k = 0; k < n; ++k)
        renumber[order[k]] = k;
    std::deque<Entry> sorted;
    for (uint32_t k = 0; k < n; ++k) {
        Entry e = std::move(entries[order[k]]);
        if (e.parent != kNoEntry)
            e.parent = renumber[e.parent];
        sorted.push_back(std::move(e));
    }
    entries = std::move(sorted);
}

}  // namespace isofs::extract
