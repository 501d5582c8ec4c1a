// `isofs extract`: copies a disc's tree, or some of its paths, into a
// directory. Three passes:
//   1. Gather: walk the listings (directory entry identifiers and get_vnode,
//      never a lookup per name), take every node's status, refuse names that
//      cannot be a file name, and settle duplicates, loops and depth. Only the
//      plan is kept (names, modes, times, sizes, link targets), no node.
//   2. Make the directories and links top-down, each relative to an open
//      descriptor of its parent; then copy the regular files in the order of
//      their directory records (which mastering tools lay out in the order
//      of the extents, so a drive reads forward), a few at a time.
//   3. Apply the directories' modes and times, deepest first, once nothing
//      more goes into them.
// Disc contents are outside input: no name is ever joined into a path, and
// no link that the extraction made, or that stood in the target before, is
// ever followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/host.h"
#include "tools/args.h"
#include "tools/commands.h"
#include "tools/common.h"
#include "tools/extract/output.h"
#include "tools/extract/progress.h"

namespace isofs {

namespace {

using extract::ExistingPolicy;
using extract::Fd;
using extract::MakeResult;
using host::status_t;

// Directories below the target deeper than this are not extracted: a disc
// can nest (or relocate) without end, a file system cannot.
constexpr int kMaxDepth = 256;
// Bytes per read request for one file: large enough that a read is one
// device transfer after another, small enough that a few workers stay well
// under the memory budget.
constexpr size_t kChunk = size_t{1} << 20;
// Files copied at once.
constexpr unsigned kDefaultJobs = 4;
// Files this large are read and written by two threads at once, through
// this many pieces of kChunk bytes.
constexpr uint64_t kOverlapFrom = uint64_t{16} << 20;
constexpr size_t kOverlapPieces = 3;

constexpr uint32_t kNoEntry = UINT32_MAX;

// Copy buffers start on a page: the copies into and out of them then run on
// whole cache lines (a buffer from malloc starts 16 bytes into one, which
// measurably slows both copies). Left untouched until used.
constexpr size_t kBufferAlign = 4096;
struct BufferFree {
    void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t{kBufferAlign}); }
};
using Buffer = std::unique_ptr<uint8_t[], BufferFree>;
Buffer NewBuffer() {
    return Buffer(static_cast<uint8_t*>(::operator new[](kChunk, std::align_val_t{kBufferAlign})));
}

enum class Kind : uint8_t {
    kTarget,      // the target directory itself (entry 0)
    kPathDir,     // a directory on the way to a path given on the command line
    kDirectory,
    kFile,
    kLink,
    kDropped,     // replaced by a later entry of the same name (--overwrite)
};

// One entry of the plan. The plan is in pre-order: a directory comes before
// its contents, and its contents follow it without a gap.
struct Entry {
    uint64_t id = 0;          // NodeId on the disc
    uint64_t size = 0;        // bytes of a regular file; a link's target in links_
    uint32_t parent = kNoEntry;
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    int32_t mtime = 0;
    Kind kind = Kind::kTarget;
    bool placed = false;      // a directory made or opened in this run
    std::string name;         // one checked file-name component
};

struct Options {
    GlobalOptions global;
    std::string image;
    std::vector<std::string> paths;
    std::string directory = ".";
    bool progress = false;
    bool noProgress = false;
    bool sameOwner = false;
    bool overwrite = false;
    bool keep = false;
    unsigned jobs = kDefaultJobs;
};

struct Counts {
    std::atomic<uint64_t> files{0};
    std::atomic<uint64_t> directories{0};
    std::atomic<uint64_t> links{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> skipped{0};
    std::atomic<uint64_t> errors{0};
};

// Why a disc name cannot be a file name here, or null when it can.
const char* UnsafeName(const std::string& name) {
    if (name.empty()) return "empty name, not extracted";
    if (name == "." || name == "..") return "name of a directory itself, not extracted";
    if (name.find('/') != std::string::npos) return "name holds '/', not extracted";
    if (name.find('\0') != std::string::npos) return "name holds a NUL byte, not extracted";
    return nullptr;
}

const char* SpecialKind(uint32_t type) {
    switch (type) {
        case 0x1000: return "FIFO";
        case 0x2000: return "character device";
        case 0x6000: return "block device";
        case 0xC000: return "socket";
        default: return nullptr;
    }
}

// A path of the command line as components: empty ones and "." dropped,
// ".." taking back the one before (never above the top).
std::vector<std::string> PathComponents(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    return parts;
}

// The file-mode creation mask, left as it was.
mode_t CurrentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

class Extractor {
public:
    Extractor(host::Volume& volume, const Options& options, Fd target)
        : volume_(volume),
          options_(options),
          meter_(Wanted(options)),
          target_(std::move(target)),
          policy_(options.keep ? ExistingPolicy::kKeep : ExistingPolicy::kReplace),
          root_(::geteuid() == 0),
          setOwner_(options.sameOwner && root_),
          umask_(CurrentUmask()) {
        Entry top;
        top.kind = Kind::kTarget;
        top.placed = true;
        entries_.push_back(std::move(top));
    }

    int Run() {
        if (options_.sameOwner && !root_)
            Note("--same-owner", "owners are restored only when run as root");
        meter_.Start();
        Gather();
        meter_.SetTotals(totalBytes_, totalFiles_);
        MakeTree();
        CopyFiles();
        FinishDirectories();
        meter_.Stop();
        Summary();
        return counts_.errors.load() > 0 ? kExitFailure : kExitOk;
    }

private:
    // ---- messages -------------------------------------------------------

    static bool Wanted(const Options& options) {
        if (options.noProgress) return false;
        return options.progress || ::isatty(2) == 1;
    }

    void Note(const std::string& what, const std::string& why) {
        meter_.Above([&] { PrintError(what, why); });
    }
    // Something failed or was refused: reported, counted, and the exit
    // status will say so.
    void Fail(const std::string& what, const std::string& why) {
        ++counts_.errors;
        Note(what, why);
    }
    void FailErrno(const std::string& what, const char* step, int err) {
        Fail(what, std::string(step) + ": " + std::strerror(err));
    }
    void FailStatus(const std::string& what, const char* step, status_t status) {
        Fail(what, std::string(step) + ": " + host::StatusText(status));
    }
    // Left out on purpose (a device node, a file kept under --keep).
    void Skip(const std::string& what, const std::string& why) {
        ++counts_.skipped;
        if (!why.empty()) Note(what, why);
    }

    // The entry's place below the target, "/a/b", for messages. In a whole
    // volume extraction this is the path on the disc.
    std::string PathOf(uint32_t index) const {
        std::vector<const std::string*> names;
        for (uint32_t i = index; i != kNoEntry && i != 0; i = entries_[i].parent)
            names.push_back(&entries_[i].name);
        if (names.empty()) return "/";
        std::string path;
        for (auto it = names.rbegin(); it != names.rend(); ++it) path += "/" + **it;
        return path;
    }
    std::string ChildPath(uint32_t parent, const std::string& name) const {
        const std::string base = PathOf(parent);
        return base == "/" ? "/" + name : base + "/" + name;
    }

    // ---- pass 1: gather ---------------------------------------------------

    // What a listing met, for the caller's decisions.
    struct Listing {
        bool refused = false;    // a loop or a directory met twice: the entry goes
        uint32_t hidden = 0;     // records hidden by a relocation mark
        uint32_t others = 0;     // every other entry but "." and ".."
    };

    void Gather() {
        if (options_.paths.empty()) {
            host::Node root = volume_.Root();
            List(root, 0, 0);
            return;
        }
        // Shorter paths first, so that a path inside one given before is
        // seen as covered by it.
        std::vector<std::vector<std::string>> paths;
        for (const std::string& path : options_.paths) paths.push_back(PathComponents(path));
        std::stable_sort(paths.begin(), paths.end(),
                         [](const auto& a, const auto& b) { return a.size() < b.size(); });
        for (size_t i = 0; i < paths.size(); ++i) AddPath(paths[i]);
        Reorder();
    }

    // Lists the directory `dir` (entry `index`) into the plan, depth levels
    // below the target.
    Listing List(const host::Node& dir, uint32_t index, int depth) {
        Listing listing;
        const std::string where = PathOf(index);
        host::DirReader reader;
        status_t status = volume_.OpenDir(dir, &reader);
        if (status != kern::kOk) {
            FailStatus(where, "cannot list the directory", status);
            ++listing.others;
            return listing;
        }
        std::unordered_map<std::string, uint32_t> names;   // name -> entry, in this directory
        bool onPath = false;
        for (uint64_t position = 0;; ++position) {
            host::DirEntry entry;
            const host::ListingStep step = reader.Next(&entry);
            if (step.outcome == host::Listed::kEnd) break;
            if (step.outcome == host::Listed::kDeviceError) {
                FailStatus(where, "cannot read the directory", step.status);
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
                FailStatus(where, "a directory record does not decode", step.status);
                ++listing.others;
                continue;
            }
            ++meter_.entriesSeen;
            if (position == 0) {
                // The first record of an extent stands for the extent: met
                // again on the way down it is a loop (a relocation pointing
                // back up); met again elsewhere, the same directory twice.
                const uint64_t key = entry.id;
                const auto loop = std::find(path_.begin(), path_.end(), key);
                if (loop != path_.end()) {
                    Fail(where, "directory loop back to " + PathOf(pathEntries_[loop - path_.begin()]) +
                                    ", not followed");
                    listing.refused = true;
                    return listing;
                }
                if (!listed_.insert(key).second) {
                    Fail(where, "the same directory appears twice on the disc, extracted once");
                    listing.refused = true;
                    return listing;
                }
                path_.push_back(key);
                pathEntries_.push_back(index);
                onPath = true;
                if (entry.name == ".") continue;
            }
            if (position == 1 && entry.name == "..") continue;

            ++listing.others;
            const std::string child = where == "/" ? "/" + entry.name : where + "/" + entry.name;
            if (const char* why = UnsafeName(entry.name)) {
                Fail(where, "entry \"" + EscapeForTerminal(entry.name) + "\": " + why);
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
                FailStatus(child, "cannot load the entry", status);
                continue;
            }
            kern::stat st{};
            status = volume_.Stat(node, &st);
            if (status != kern::kOk) {
                FailStatus(child, "cannot get the status", status);
                continue;
            }
            auto same = names.find(entry.name);
            if (same != names.end()) {
                Entry& earlier = entries_[same->second];
                if (!options_.overwrite || earlier.kind == Kind::kDirectory) {
                    Fail(child, "the name appears twice in its directory, the later entry is not extracted");
                    continue;
                }
                // --overwrite: the later entry takes the place of a file or link.
                Drop(same->second);
                names.erase(same);
            }
            const uint32_t added = AddNode(node, st, entry.id, index, entry.name, depth + 1);
            if (added != kNoEntry) names.emplace(entry.name, added);
        }
        if (onPath) {
            path_.pop_back();
            pathEntries_.pop_back();
        }
        return listing;
    }

    void Drop(uint32_t index) {
        Entry& e = entries_[index];
        if (e.kind == Kind::kFile) {
            totalBytes_ -= e.size;
            --totalFiles_;
        }
        e.kind = Kind::kDropped;
    }

    // Adds the node `node` (status `st`) as `name` under entry `parent`, at
    // `depth` levels below the target; a directory brings its contents.
    // Returns the new entry or kNoEntry.
    uint32_t AddNode(const host::Node& node, const kern::stat& st, uint64_t id, uint32_t parent,
                     const std::string& name, int depth) {
        const std::string where = ChildPath(parent, name);
        const uint32_t type = st.st_mode & kern::kTypeMask;
        Entry e;
        e.id = id;
        e.parent = parent;
        e.mode = st.st_mode;
        e.uid = st.st_uid;
        e.gid = st.st_gid;
        e.mtime = st.st_mtime32;
        e.name = name;
        switch (type) {
            case kern::kTypeDir: {
                if (depth > kMaxDepth) {
                    Fail(where, "nested deeper than " + std::to_string(kMaxDepth) +
                                    " directories, not extracted");
                    return kNoEntry;
                }
                e.kind = Kind::kDirectory;
                const auto index = static_cast<uint32_t>(entries_.size());
                entries_.push_back(std::move(e));
                const Listing listing = List(node, index, depth);
                // A refused directory, or one that only ever held relocated
                // directories' records (rr_moved), leaves nothing behind.
                const bool relocationOnly = listing.hidden > 0 && listing.others == 0;
                if (listing.refused || relocationOnly) {
                    entries_.resize(index);
                    return kNoEntry;
                }
                return index;
            }
            case kern::kTypeRegular:
                e.kind = Kind::kFile;
                e.size = static_cast<uint64_t>(st.st_size);
                totalBytes_ += e.size;
                ++totalFiles_;
                break;
            case kern::kTypeLink: {
                std::string target;
                const status_t status = volume_.ReadLink(node, &target);
                if (status != kern::kOk) {
                    FailStatus(where, "cannot read the link", status);
                    return kNoEntry;
                }
                if (target.empty() || target.find('\0') != std::string::npos) {
                    Fail(where, "link without a usable target, not extracted");
                    return kNoEntry;
                }
                e.kind = Kind::kLink;
                e.size = links_.size();
                links_.push_back(std::move(target));
                break;
            }
            default:
                if (const char* kind = SpecialKind(type))
                    Skip(where, std::string(kind) + " skipped");
                else
                    Skip(where, "unknown file type, skipped");
                return kNoEntry;
        }
        entries_.push_back(std::move(e));
        return static_cast<uint32_t>(entries_.size() - 1);
    }

    // The child of `parent` named `name` among the entries, or kNoEntry.
    uint32_t FindChild(uint32_t parent, const std::string& name) const {
        for (uint32_t i = 1; i < entries_.size(); ++i)
            if (entries_[i].parent == parent && entries_[i].kind != Kind::kDropped &&
                entries_[i].name == name)
                return i;
        return kNoEntry;
    }

    // A path from the command line: resolved on the disc (a link as the last
    // component stays a link) and placed at the same path below the target.
    void AddPath(const std::vector<std::string>& parts) {
        std::string discPath = "/";
        for (size_t i = 0; i < parts.size(); ++i) discPath += (i ? "/" : "") + parts[i];
        host::Node node;
        status_t status = volume_.Resolve(discPath, host::LinkPolicy{}, &node);
        if (status != kern::kOk) {
            PrintStatusError(discPath, status);
            ++counts_.errors;
            return;
        }
        if (parts.empty()) {
            if (!wholeVolume_) {
                wholeVolume_ = true;
                List(node, 0, 0);
            }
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
                entries_.push_back(std::move(e));
                parent = static_cast<uint32_t>(entries_.size() - 1);
                continue;
            }
            if (entries_[found].kind == Kind::kDirectory) return;   // inside a path given before
            if (entries_[found].kind != Kind::kPathDir) {
                Fail(discPath, PathOf(found) + " is extracted as a file or link, so this path is not");
                return;
            }
            parent = found;
        }
        const uint32_t found = FindChild(parent, parts.back());
        if (found != kNoEntry) {
            if (entries_[found].id == node.id()) return;   // given twice
            Fail(discPath, "another path is extracted at the same place, not extracted");
            return;
        }
        kern::stat st{};
        status = volume_.Stat(node, &st);
        if (status != kern::kOk) {
            FailStatus(discPath, "cannot get the status", status);
            return;
        }
        AddNode(node, st, node.id(), parent, parts.back(), static_cast<int>(parts.size()));
    }

    // Puts the plan back in pre-order after paths from the command line
    // have added directories on the way in between other contents.
    void Reorder() {
        const auto n = static_cast<uint32_t>(entries_.size());
        std::vector<uint32_t> firstChild(n, kNoEntry), nextSibling(n, kNoEntry), lastChild(n, kNoEntry);
        for (uint32_t i = 1; i < n; ++i) {
            const uint32_t p = entries_[i].parent;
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
            for (uint32_t c = firstChild[i]; c != kNoEntry; c = nextSibling[c]) children.push_back(c);
            stack.insert(stack.end(), children.rbegin(), children.rend());
        }
        std::vector<uint32_t> renumber(n);
        for (uint32_t k = 0; k < n; ++k) renumber[order[k]] = k;
        std::deque<Entry> sorted;
        for (uint32_t k = 0; k < n; ++k) {
            Entry e = std::move(entries_[order[k]]);
            if (e.parent != kNoEntry) e.parent = renumber[e.parent];
            sorted.push_back(std::move(e));
        }
        entries_ = std::move(sorted);
    }

    // ---- pass 2: make ----------------------------------------------------

    // The mode to give an entry open as `fd`: permissions and the sticky bit
    // as on the disc. Set-id bits only when running as root, and only for the
    // owner (or group) the disc gives: restored with --same-owner, or the one
    // the new entry has anyway. No file becomes set-id for someone it did not
    // belong to, and an ordinary user never makes set-id files.
    mode_t ModeOf(int fd, const Entry& e) const {
        mode_t mode = e.mode & 07777;
        constexpr auto kSetId = static_cast<mode_t>(S_ISUID | S_ISGID);
        if (!root_) return mode & ~kSetId;
        if (setOwner_ || (mode & kSetId) == 0) return mode;
        struct ::stat st;
        if (::fstat(fd, &st) != 0) return mode & ~kSetId;
        if (st.st_uid != e.uid) mode &= ~static_cast<mode_t>(S_ISUID);
        if (st.st_gid != e.gid) mode &= ~static_cast<mode_t>(S_ISGID);
        return mode;
    }

    void ApplyTo(int fd, const Entry& e, const std::string& where) {
        const char* step = nullptr;
        if (const int err = extract::ApplyStatus(fd, setOwner_, e.uid, e.gid, ModeOf(fd, e), e.mtime, &step))
            FailErrno(where, step, err);
    }

    // Directories and links, top-down, each under an open descriptor of its
    // parent. A directory that cannot be placed takes its contents with it.
    void MakeTree() {
        struct Open {
            uint32_t index;
            Fd fd;
            bool usable;
        };
        std::vector<Open> stack;
        stack.push_back({0, Fd(), true});
        for (uint32_t i = 1; i < entries_.size(); ++i) {
            Entry& e = entries_[i];
            if (e.kind == Kind::kDropped || e.kind == Kind::kFile) continue;
            while (stack.back().index != e.parent) stack.pop_back();
            const bool parentUsable = stack.back().usable;
            const int dir = stack.back().index == 0 ? target_.get() : stack.back().fd.get();
            const std::string where = PathOf(i);
            if (e.kind == Kind::kLink) {
                if (!parentUsable) {
                    ++counts_.skipped;
                    continue;
                }
                const MakeResult made = extract::MakeLinkAt(dir, e.name, links_[e.size], policy_);
                if (made.kept) {
                    Skip(where, "");
                    continue;
                }
                if (made.err != 0) {
                    FailErrno(where, made.what, made.err);
                    continue;
                }
                const char* step = nullptr;
                if (const int err = extract::ApplyLinkStatus(dir, e.name, setOwner_, e.uid, e.gid,
                                                             e.mtime, &step))
                    FailErrno(where, step, err);
                ++counts_.links;
                continue;
            }
            // A directory.
            Fd fd;
            bool usable = false;
            if (parentUsable) {
                const MakeResult made = extract::MakeDirectoryAt(dir, e.name, policy_, &fd);
                if (made.err != 0)
                    FailErrno(where, made.what, made.err);
                else
                    usable = true;
                // A directory on the way to a given path has no status on the
                // disc to take: made here, it gets the mode `mkdir -p` gives.
                if (made.made && e.kind == Kind::kPathDir) e.mode = 0777 & ~umask_;
            } else {
                ++counts_.skipped;
            }
            e.placed = usable;
            if (usable && e.kind == Kind::kDirectory) ++counts_.directories;
            stack.push_back({i, std::move(fd), usable});
        }
    }

    // One worker's descriptor of the directory it last wrote into.
    struct DirCache {
        uint32_t index = kNoEntry;
        Fd fd;
    };

    // A descriptor of the placed directory `index`, opened afresh from the
    // target one component at a time without following links; -1 with
    // errno on failure.
    int DirFd(uint32_t index, DirCache& cache) const {
        if (index == 0) return target_.get();
        if (cache.index == index && cache.fd) return cache.fd.get();
        cache.index = kNoEntry;
        cache.fd.reset();
        std::vector<uint32_t> chain;
        for (uint32_t i = index; i != 0; i = entries_[i].parent) chain.push_back(i);
        Fd current;
        int at = target_.get();
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            Fd next = extract::OpenDirectoryAt(at, entries_[*it].name);
            if (!next) return -1;
            current = std::move(next);
            at = current.get();
        }
        cache.index = index;
        cache.fd = std::move(current);
        return cache.fd.get();
    }

    void CopyFiles() {
        std::vector<uint32_t> files;
        for (uint32_t i = 1; i < entries_.size(); ++i)
            if (entries_[i].kind == Kind::kFile) files.push_back(i);
        // Directory records in disc order: the order of the extents on a
        // mastered disc, so the device reads forward.
        std::sort(files.begin(), files.end(), [&](uint32_t a, uint32_t b) {
            return entries_[a].id != entries_[b].id ? entries_[a].id < entries_[b].id : a < b;
        });
        // Directory extents that overlap on a damaged disc list some records
        // twice: such a file is copied at its first place only.
        size_t kept = 0;
        for (const uint32_t index : files) {
            if (kept > 0 && entries_[files[kept - 1]].id == entries_[index].id) {
                Fail(PathOf(index), "record listed twice on the disc, extracted once");
                continue;
            }
            files[kept++] = index;
        }
        files.resize(kept);
        std::atomic<size_t> next{0};
        const auto work = [&] {
            DirCache cache;
            Buffer buffer;
            for (size_t k = next++; k < files.size(); k = next++) CopyFile(files[k], cache, buffer);
        };
        const unsigned jobs = std::max(1u, std::min<unsigned>(options_.jobs, static_cast<unsigned>(files.size())));
        std::vector<std::thread> workers;
        for (unsigned j = 1; j < jobs; ++j) workers.emplace_back(work);
        work();
        for (std::thread& t : workers) t.join();
    }

    // Reports a read that ended the copy of `e` at byte `pos`.
    void ReadEnded(const Entry& e, const std::string& where, status_t status, uint64_t pos) {
        if (status != kern::kOk)
            FailStatus(where, ("read failed at byte " + std::to_string(pos)).c_str(), status);
        else
            Fail(where, "the disc ends inside the file (" + std::to_string(pos) + " of " +
                            std::to_string(e.size) + " bytes read)");
    }

    // Copies the bytes of `e` from the disc into `out`, one piece after the
    // other through `buffer`; *copied tells how many went in. A failed read
    // is reported and ends the copy; false when writing failed (reported).
    bool CopyData(const host::Node& node, int out, const Entry& e, const std::string& where,
                  Buffer& buffer, uint64_t* copied) {
        if (!buffer && e.size > 0) buffer = NewBuffer();
        uint64_t pos = 0;
        while (pos < e.size) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, e.size - pos));
            size_t done = 0;
            const status_t status = volume_.Read(node, static_cast<int64_t>(pos), buffer.get(), want, &done);
            done = std::min(done, want);
            if (done > 0) {
                if (const int err = extract::WriteAll(out, buffer.get(), done)) {
                    FailErrno(where, "cannot write", err);
                    return false;
                }
                pos += done;
                meter_.bytesDone += done;
            }
            if (status != kern::kOk || done == 0) {
                ReadEnded(e, where, status, pos);
                break;
            }
        }
        *copied = pos;
        return true;
    }

    // The same for a large file, with the next pieces read while the last
    // one is written: a thread of its own writes, so the disc (or the copy
    // out of the page cache) and the target are busy at once.
    bool CopyOverlapped(const host::Node& node, int out, const Entry& e, const std::string& where,
                        uint64_t* copied) {
        struct Piece {
            Buffer data;
            size_t length = 0;
        };
        Piece pieces[kOverlapPieces];
        std::mutex mutex;
        std::condition_variable changed;
        uint64_t read = 0;        // pieces read, under mutex
        uint64_t written = 0;     // pieces written
        uint64_t bytesWritten = 0;
        bool reading = true;
        int writeError = 0;
        std::thread writer([&] {
            for (uint64_t k = 0;; ++k) {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return read > k || !reading; });
                if (read <= k) return;
                lock.unlock();
                const Piece& piece = pieces[k % kOverlapPieces];
                const int err = extract::WriteAll(out, piece.data.get(), piece.length);
                meter_.bytesDone += err == 0 ? piece.length : 0;
                lock.lock();
                if (err != 0) {
                    writeError = err;
                    changed.notify_all();
                    return;
                }
                written = k + 1;
                bytesWritten += piece.length;
                changed.notify_all();
            }
        });
        uint64_t pos = 0;
        status_t status = kern::kOk;
        size_t done = 1;
        for (uint64_t k = 0; pos < e.size; ++k) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return written + kOverlapPieces > k || writeError != 0; });
                if (writeError != 0) break;
            }
            Piece& piece = pieces[k % kOverlapPieces];
            if (!piece.data) piece.data = NewBuffer();
            const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, e.size - pos));
            done = 0;
            status = volume_.Read(node, static_cast<int64_t>(pos), piece.data.get(), want, &done);
            done = std::min(done, want);
            if (done > 0) {
                std::lock_guard<std::mutex> lock(mutex);
                piece.length = done;
                read = k + 1;
                changed.notify_all();
                pos += done;
            }
            if (status != kern::kOk || done == 0) break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            reading = false;
            changed.notify_all();
        }
        writer.join();
        if (writeError != 0) {
            FailErrno(where, "cannot write", writeError);
            return false;
        }
        if (status != kern::kOk || done == 0) ReadEnded(e, where, status, pos);
        *copied = bytesWritten;
        return true;
    }

    void CopyFile(uint32_t index, DirCache& cache, Buffer& buffer) {
        const Entry& e = entries_[index];
        if (!entries_[e.parent].placed) {
            ++counts_.skipped;
            return;
        }
        const std::string where = PathOf(index);
        const int dir = DirFd(e.parent, cache);
        if (dir < 0) {
            FailErrno(where, "cannot open its directory", errno);
            return;
        }
        host::Node node;
        status_t status = volume_.GetNode(e.id, &node);
        if (status == kern::kOk) status = volume_.Open(node);
        if (status != kern::kOk) {
            FailStatus(where, "cannot open the file on the disc", status);
            return;
        }
        Fd out;
        const MakeResult made = extract::CreateFileAt(dir, e.name, policy_, &out);
        if (made.kept) {
            Skip(where, "");
            return;
        }
        if (made.err != 0) {
            FailErrno(where, made.what, made.err);
            return;
        }
        uint64_t pos = 0;
        const bool written = e.size >= kOverlapFrom ? CopyOverlapped(node, out.get(), e, where, &pos)
                                                    : CopyData(node, out.get(), e, where, buffer, &pos);
        if (!written) return;
        ApplyTo(out.get(), e, where);
        if (::close(out.release()) != 0) FailErrno(where, "cannot write", errno);
        ++counts_.files;
        counts_.bytes += pos;
        ++meter_.filesDone;
    }

    // ---- pass 3: directories' own status ------------------------------------

    // Deepest first (the plan backwards), so that no directory is made
    // read-only, or its time disturbed, before its contents are in.
    void FinishDirectories() {
        DirCache cache;
        for (uint32_t i = static_cast<uint32_t>(entries_.size()); i-- > 1;) {
            const Entry& e = entries_[i];
            const bool pathDir = e.kind == Kind::kPathDir && e.mode != 0;
            if ((e.kind != Kind::kDirectory && !pathDir) || !e.placed) continue;
            const std::string where = PathOf(i);
            const int parent = DirFd(e.parent, cache);
            Fd fd = parent < 0 ? Fd() : extract::OpenDirectoryAt(parent, e.name);
            if (!fd) {
                FailErrno(where, "cannot open the directory", errno);
                continue;
            }
            if (!pathDir)
                ApplyTo(fd.get(), e, where);
            else if (::fchmod(fd.get(), e.mode) != 0)
                FailErrno(where, "cannot set the mode", errno);
        }
    }

    void Summary() {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "isofs extract: %llu files, %llu directories, %llu links, %llu bytes (%s); "
                     "%llu skipped, %llu errors\n",
                     static_cast<unsigned long long>(counts_.files.load()),
                     static_cast<unsigned long long>(counts_.directories.load()),
                     static_cast<unsigned long long>(counts_.links.load()),
                     static_cast<unsigned long long>(counts_.bytes.load()),
                     extract::HumanBytes(static_cast<double>(counts_.bytes.load())).c_str(),
                     static_cast<unsigned long long>(counts_.skipped.load()),
                     static_cast<unsigned long long>(counts_.errors.load()));
    }

    host::Volume& volume_;
    const Options& options_;
    extract::ProgressMeter meter_;
    Fd target_;
    const ExistingPolicy policy_;
    const bool root_;
    const bool setOwner_;
    const mode_t umask_;
    Counts counts_;

    // A deque: it grows without moving what it holds, so a large plan is
    // never held twice while growing.
    std::deque<Entry> entries_;
    std::vector<std::string> links_;          // link targets, as stored
    uint64_t totalBytes_ = 0;
    uint64_t totalFiles_ = 0;
    bool wholeVolume_ = false;
    std::vector<uint64_t> path_;              // directories on the way down, by first record
    std::vector<uint32_t> pathEntries_;       // and their entries
    std::unordered_set<uint64_t> listed_;     // every directory listed, by first record
};

}  // namespace

int CmdExtract(int argc, char** argv) {
    CLI::App app{"", "isofs extract"};
    SetUpParser(app, "Copy the tree of a disc image, or some of its paths, into a directory");
    Options options;
    AddGlobalOptions(app, options.global);
    app.add_option("-C,--directory", options.directory, "Directory to extract into (default: .)");
    auto* progress = app.add_flag("--progress", options.progress,
                                  "Show progress on standard error even when it is not a terminal");
    auto* noProgress = app.add_flag("--no-progress", options.noProgress, "Show no progress");
    progress->excludes(noProgress);
    app.add_flag("--same-owner", options.sameOwner, "Restore owners and groups (as root)");
    auto* overwrite = app.add_flag("--overwrite", options.overwrite,
                                   "A later entry of the same name in a directory replaces an "
                                   "earlier file or link (else it is refused)");
    auto* keep = app.add_flag("--keep", options.keep, "Keep entries that exist in the directory (else files and links are replaced)");
    overwrite->excludes(keep);
    app.add_option("--jobs", options.jobs, "Files copied at once")
        ->check(CLI::Range(1u, 64u))
        ->group("");
    app.add_option("IMAGE", options.image, "Disc image or device")->required();
    app.add_option("PATH", options.paths, "Paths on the disc to extract (default: all)");
    if (const int exit = ParseArgs(app, argc, argv); exit >= 0) return exit;

    Fd target(::open(options.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!target) {
        PrintError(options.directory, std::strerror(errno));
        return kExitFailure;
    }
    std::unique_ptr<host::Volume> volume = OpenImage(options.image, options.global);
    if (!volume) return kExitFailure;
    Extractor extractor(*volume, options, std::move(target));
    return extractor.Run();
}

}  // namespace isofs
