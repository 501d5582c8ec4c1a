// The directory walk of ls, find and stat (see walker.h).
#include "tools/walker.h"

#include <algorithm>

#include "tools/common.h"
#include "tools/entered_once.h"
#include "tools/format.h"
#include "tools/paths.h"

namespace isofs {

TreeWalker::TreeWalker(host::Volume& volume, bool includeDots, size_t maxDepth)
    : volume_(volume),
      includeDots_(includeDots),
      maxDepth_(maxDepth) {
}

size_t TreeWalker::RoomFor(const host::Node& dir) {
    // As many records as the extent could hold, up to a bound: a wide
    // directory then grows a listing without copying it, and the pages
    // reserved beyond what the records fill are never touched.
    kern::stat st{};
    if (volume_.Stat(dir, &st) != kern::kOk || st.st_size <= 0)
        return 0;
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
    if (out->entries.capacity() - out->entries.size() > kSlack)
        out->entries.shrink_to_fit();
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
    size_t listed = 0;
    for (;;) {
        host::DirEntry entry;
        const host::ListingStep step = reader.Next(&entry);
        if (step.outcome == host::Listed::kEnd)
            break;
        if (step.outcome == host::Listed::kDeviceError) {
            PrintStatusError(path, step.status);
            failed_ = true;
            return false;
        }
        // A record carrying a relocation mark stands where a directory was
        // moved away from; the disc shows that directory through its
        // placeholder elsewhere, so this one is no entry.
        if (step.outcome == host::Listed::kHidden)
            continue;
        if (step.outcome == host::Listed::kUndecodable) {
            PrintError(path, "skipped an entry that does not decode: " + host::StatusText(step.status));
            continue;
        }
        const size_t position = listed++;
        if (first) {
            *identity = entry.id;
            first = false;
        }
        // "." and ".." are the listing's first two records; a later record
        // that decodes to one of them, to "", or to a name with a slash
        // (from Joliet, from an NM entry) cannot be a name in a listing, as
        // the mount and extract pass it over too.
        const bool dotName = entry.name.size() <= 2 && (entry.name == "." || entry.name == "..");
        if ((dotName && position >= 2) || entry.name.empty() || entry.name.find('/') != std::string::npos) {
            if (entry.name.empty())
                PrintError(path, "skipped an entry whose name is empty");
            else
                PrintError(path + (path.ends_with("/") ? "" : "/") + entry.name,
                           "skipped an entry whose name cannot be a file name");
            continue;
        }
        const bool dot = dotName;
        if (dot && !includeDots_)
            continue;

        ListedEntry item;
        item.dot = dot;
        item.info.name = std::move(entry.name);
        status = volume_.LoadNode(entry.id, &item.node);
        if (status == kern::kOk)
            status = Describe(volume_, item.node, &item.info);
        if (status != kern::kOk) {
            if (host::IsHiddenRecord(status))
                continue;   // relocation mark, as above
            PrintStatusError(JoinPath(path, item.info.name), status);
            // What the device could not deliver (a cut image, a damaged run
            // of sections, a continuation area past the end) is a failure;
            // a record that does not decode is the disc's and passed over.
            if (host::IsHostError(status) || host::IsMissingData(status))
                failed_ = true;
            continue;
        }
        // Only a directory is gone into later; any other node goes back at
        // once, so a wide listing holds no more nodes than the host keeps.
        const bool directory = IsDirectory(item.info.st.st_mode);
        if (!directory)
            item.node.Reset();
        if (directory || filePaths_)
            item.info.path = JoinPath(path, item.info.name);
        visit(std::move(item));
    }
    return true;
}

bool TreeWalker::Enter(const std::string& path, uint64_t identity) {
    if (entered_.PathEmpty())
        entered_.Clear();
    const auto verdict = entered_.Check(identity);
    if (verdict.met == DirectoriesEntered::Met::kOnPath) {
        PrintError(path, LoopBackTo(path.substr(0, std::min(verdict.mark->pathLength, path.size()))));
        return false;
    }
    if (verdict.met == DirectoriesEntered::Met::kBefore) {
        PrintError(path, SameDirectoryAs(EnteredPath(identity), "listed"));
        return false;
    }
    if (entered_.Depth() > maxDepth_) {
        PrintError(path,
                   "directories nested deeper than " + std::to_string(maxDepth_) + " levels, not entered");
        return false;
    }
    Entered e;
    e.pathLength = path.size();
    if (entered_.PathEmpty()) {
        e.first = true;
        e.suffix = path;
    } else {
        e.parent = entered_.InnermostIdentity();
        // The caller joins a name to its parent's path.
        const size_t from = std::min(entered_.InnermostMark().pathLength, path.size());
        e.suffix = path.substr(from);
    }
    entered_.Enter(identity, std::move(e));
    return true;
}

void TreeWalker::Leave() {
    entered_.Leave();
}

std::string TreeWalker::EnteredPath(uint64_t identity) const {
    // Each directory was entered from one entered before it, so the chain
    // ends at the walk's first directory within the depth bound.
    std::vector<const std::string*> parts;
    for (const Entered* e = entered_.Find(identity); e != nullptr; e = entered_.Find(e->parent)) {
        parts.push_back(&e->suffix);
        if (e->first || parts.size() > maxDepth_ + 1)
            break;
    }
    std::string path;
    for (auto part = parts.rbegin(); part != parts.rend(); ++part)
        path += **part;
    return path;
}

}  // namespace isofs
