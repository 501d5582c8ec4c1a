// The table of inodes that the kernel knows through FUSE. Each entry holds
// one host reference on its node and counts the lookups the kernel has been
// given for it (lookup replies, readdirplus entries); forget gives those
// lookups back, and the node's reference goes when the count reaches zero.
// The inode number is the node's NodeId on both sides, and the root is
// FUSE_ROOT_ID (1), which is pinned for the life of the mount.
//
// The kernel keeps what it has looked up until memory runs short, so on a
// large disc the table would grow with every file ever read. Past a limit
// it asks the kernel, from a thread of its own, to drop the entries it was
// given longest ago (those not in use go, and their forgets follow): the
// server's memory then stays bounded whatever the size of the disc.
//
// A directory larger than the limit would have its own entries dropped
// while it is listed, and `ls -l` of it, again and again, would look every
// one up once more (a scan of the directory each). So the limit grows to
// hold the largest directory listed, with room for an eighth of the limit
// beside it, up to kListingGrowth times the limit set: the memory stays
// bounded by a fixed multiple of the setting.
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

#include "fuse/mount.h"
#include "host/host.h"

struct fuse_session;

namespace isofs::fuse {

struct Inode {
    host::Node node;         // one host reference, given back when the entry dies
    uint64_t parent = 0;     // the directory it was first found in (".." of a listing)
    uint64_t lookups = 0;    // lookups the kernel holds; guarded by the table's lock
    bool pinned = false;     // the root: never forgotten
    std::string name;        // its name in parent, for asking the kernel to drop it
    std::list<uint64_t>::iterator age;   // its place in the table's order of use
};

// How far listings of large directories may grow the inode limit.
constexpr size_t kListingGrowth = 4;

class InodeTable {
public:
    explicit InodeTable(host::Volume& volume, size_t limit = kDefaultInodeLimit);
    ~InodeTable();

    // Counts one more lookup on node's inode, found as `name` in `parent`.
    // The first lookup keeps `node` as the entry's reference; later ones
    // give `node` back at once. An entry handed out by a listing says how
    // many entries the listing has handed out so far, this one included:
    // the limit grows to hold them.
    void Add(host::Node node, uint64_t parent, std::string_view name, uint64_t listed = 0);
    // Gives back `count` lookups; the entry goes when none are left. A count
    // larger than the entry holds is a kernel bug: it is logged and the entry
    // dropped, never driven below zero.
    void Forget(uint64_t ino, uint64_t count);

    // The entry for an inode the kernel holds. For an inode it does not hold
    // (which the kernel does not send; kept for robustness) the node is
    // loaded for the duration of the request. Null with *status on failure.
    std::shared_ptr<const Inode> Get(uint64_t ino, host::status_t* status);

    // The directory that holds ino, as recorded at its first lookup; the
    // root for an inode never looked up.
    uint64_t ParentOf(uint64_t ino);

    size_t size();
    // Whether an entry may be added without going past the limit in force.
    // A listing hands the kernel lookups only while there is room, so that
    // listing a directory larger than the grown limit keeps no node per
    // entry past it.
    bool HasRoom();

    // The limit in force, as grown by listings.
    size_t limit();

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
    void Drop(Dropper& dropper);

    host::Volume& volume_;
    const size_t limit_;            // as set
    size_t grown_;                  // as grown by listings, within kListingGrowth * limit_
    std::mutex mutex_;
    std::unordered_map<uint64_t, std::shared_ptr<Inode>> inodes_;
    std::list<uint64_t> order_;     // unpinned entries, least recently looked up first
    size_t addsSinceDrop_ = 0;
    std::shared_ptr<Dropper> dropper_;
    std::thread thread_;            // started and stopped by the session's thread
};

}  // namespace isofs::fuse
