// The table of inodes that the kernel knows through FUSE. Each entry holds
// one host reference on its node and counts the lookups the kernel has been
// given for it (lookup replies, readdirplus entries); forget gives those
// lookups back, and the node's reference goes when the count reaches zero.
// The inode number is the node's NodeId on both sides, and the root is
// FUSE_ROOT_ID (1), which is pinned for the life of the mount.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "host/host.h"

namespace isofs::fuse {

struct Inode {
    host::Node node;         // one host reference, given back when the entry dies
    uint64_t parent = 0;     // the directory it was first found in (".." of a listing)
    uint64_t lookups = 0;    // lookups the kernel holds; guarded by the table's lock
    bool pinned = false;     // the root: never forgotten
};

class InodeTable {
public:
    explicit InodeTable(host::Volume& volume);

    // Counts one more lookup on node's inode. The first lookup keeps `node`
    // as the entry's reference; later ones give `node` back at once.
    void Add(host::Node node, uint64_t parent);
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
    // Drops every entry, pinned ones included: at the end of the session,
    // before the volume goes.
    void Clear();

private:
    host::Volume& volume_;
    std::mutex mutex_;
    std::unordered_map<uint64_t, std::shared_ptr<Inode>> inodes_;
};

}  // namespace isofs::fuse
