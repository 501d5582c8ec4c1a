// The table of inodes that the kernel knows through FUSE: for each, the
// lookups the kernel has been given (lookup replies, readdirplus entries),
// which forget gives back; the entry goes when the count reaches zero. The
// inode number is the node's NodeId on both sides, so a node the kernel
// holds is loaded again from its number whenever a request names it (the
// host keeps recently used nodes loaded); only the root, pinned for the
// life of the mount, and the directories found by lookups keep their node.
// The root is FUSE_ROOT_ID (1).
//
// The kernel keeps what it has looked up until memory runs short, so on a
// large disc the table would grow with every file ever read. Two kinds of
// entries keep it bounded:
//
// - An entry found by a lookup keeps its name, so that past the limit
//   (--max-inodes) a thread of the table's own can ask the kernel to drop
//   the entries looked up longest ago (those not in use go, and their
//   forgets follow).
// - An entry handed out by a listing keeps only its count and its
//   directory, a few dozen bytes: up to kListedPerInode times the limit of
//   them are handed out, so that `ls -l` of a directory of a million
//   entries needs no lookup per entry. Past that, the directories listed
//   longest ago are dropped whole (the kernel forgets what is below a
//   directory it drops), and a listing that still finds no room hands out
//   entries without a lookup.
//
// The entries of a directory being listed are never asked for while it is
// listed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fuse/mount.h"
#include "host/host.h"

struct fuse_session;

namespace isofs::fuse {

// A node as a request has it: loaded for the request from its inode number.
struct Inode {
    host::Node node;
    uint64_t parent = 0;   // the directory it was first found in (".." of a listing)
};

// Entries handed out by listings, per entry the limit allows for lookups.
constexpr size_t kListedPerInode = 16;

// The entries handed out by listings: per inode its directory and its
// lookups, in one open-addressed table (linear probing, 24 bytes a slot, at
// most three quarters full), so that a million of them cost no allocation
// each and about one cache line to find. Not locked: the inode table's lock
// covers it. A pointer it returns lasts until the next Insert or Erase.
class ListedEntries {
public:
    struct Value {
        uint64_t parent = 0;
        uint64_t lookups = 0;
    };
    Value* Find(uint64_t ino);
    // `ino` (not 0, not there yet) with `value`.
    void Insert(uint64_t ino, Value value);
    // `ino`, which is there.
    void Erase(uint64_t ino);
    size_t size() const { return count_; }
    void Clear();

private:
    struct Slot {
        uint64_t ino = 0;   // 0 for a free slot: no inode is 0
        Value value;
    };
    size_t Home(uint64_t ino) const;
    size_t Position(uint64_t ino) const;   // its slot, or the free slot where it would go
    void Grow();
    std::vector<Slot> slots_;   // a size that is a power of two
    size_t count_ = 0;
};

class InodeTable {
public:
    explicit InodeTable(host::Volume& volume, size_t limit = kDefaultInodeLimit);
    ~InodeTable();

    // Counts one more lookup on node's inode, found by a lookup as `name` in
    // `parent`. With `keepNode` the entry holds the node while the kernel
    // holds it (a directory: the host's walk told it where it lies).
    void Add(host::Node node, uint64_t parent, std::string_view name, bool keepNode = false);
    // Counts one more lookup on `ino`, handed out by a listing of `parent`;
    // false, with nothing counted, when listings have no room left.
    bool AddListed(uint64_t ino, uint64_t parent);
    // Gives back `count` lookups; the entry goes when none are left. A count
    // larger than the entry holds is a kernel bug: it is logged and the entry
    // dropped, never driven below zero.
    void Forget(uint64_t ino, uint64_t count);

    // The node of an inode, loaded from its number. An inode the kernel
    // does not hold (which it does not send; kept for robustness) is loaded
    // all the same, with the root as its parent. Null with *status on
    // failure.
    std::shared_ptr<const Inode> Get(uint64_t ino, host::status_t* status);

    // The directory that holds ino, as recorded at its first lookup; the
    // root for an inode never looked up.
    uint64_t ParentOf(uint64_t ino);

    // A listing of `dir` begins or ends: while one is open, no entry of the
    // directory is asked for.
    void BeginListing(uint64_t dir);
    void EndListing(uint64_t dir);

    // Entries of both kinds.
    size_t size();

    // Starts the thread that keeps the table within its limit by asking
    // `session`'s kernel to drop old entries; false if no thread could be
    // had (the table then grows as the kernel's cache does).
    bool StartDropping(fuse_session* session);
    // Stops that thread once no request runs. False if it could not be
    // stopped, being held inside the kernel (which can only happen while a
    // request is left unanswered at the end): the session must then be
    // left as it is until the process ends.
    bool StopDropping();

    // Drops every entry, pinned ones included: at the end of the session,
    // before the volume goes.
    void Clear();

private:
    struct Dropper;
    // An entry found by a lookup.
    struct Named {
        uint64_t parent = 0;
        uint64_t lookups = 0;
        bool pinned = false;      // the root: never forgotten
        host::Node node;          // kept for the root and directories
        std::string name;         // its name in parent, for asking the kernel to drop it
        std::list<uint64_t>::iterator age;   // its place in the order of use (not the root's)
    };
    // The listed entries of one directory.
    struct Group {
        size_t count = 0;
        uint64_t used = 0;        // when it was last listed, for the order of dropping
        uint32_t listings = 0;    // listings open on it
    };
    void Drop(Dropper& dropper);
    void WakeLocked();
    // Gives back `count` of the lookups of listed entry `ino`.
    void ForgetListedLocked(uint64_t ino, uint64_t count);
    // The entry, found by a lookup, to drop so that the kernel drops the
    // listed entries of `dir`; false when there is none (the root).
    bool DropPointLocked(uint64_t dir, uint64_t* parent, std::string* name);
    bool ListedLocked(uint64_t dir) const;

    host::Volume& volume_;
    const size_t limit_;            // entries found by lookups
    const size_t listedLimit_;      // entries handed out by listings
    std::mutex mutex_;
    std::unordered_map<uint64_t, Named> named_;
    ListedEntries listed_;   // entries handed out by listings and never looked up
    std::unordered_map<uint64_t, Group> groups_;   // by directory
    std::list<uint64_t> order_;     // unpinned named entries, least recently looked up first
    uint64_t clock_ = 0;
    size_t addsSinceDrop_ = 0;
    std::shared_ptr<Dropper> dropper_;
    std::thread thread_;            // started and stopped by the session's thread
};

}  // namespace isofs::fuse
