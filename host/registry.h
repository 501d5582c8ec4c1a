// The node registry and the mount table: what the kernel services
// new_vnode, get_vnode and put_vnode work on.
//
// Each mounted volume has a node table keyed by NodeId. A node is live while
// it is in the table; it is referenced while its count is above zero. When
// the count drops to zero the node stays cached among the most recently used
// unreferenced nodes and goes back to the module (fs_write_vnode) when it
// falls off that list or at unmount. The root keeps the reference that
// new_vnode gave it for as long as the volume is mounted. Beside the nodes,
// the table keeps the volume's name cache and directory index.
//
// The table's lock is never held while the module runs: the module calls
// get_vnode from inside fs_walk, and fs_read_vnode may ask for further nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/host.h"
#include "host/name_cache.h"

namespace host::detail {

// Unreferenced nodes kept loaded per volume, as a kernel keeps recently used
// vnodes: walking the same directories again then costs no fs_read_vnode.
inline constexpr size_t kUnusedNodesKept = 4096;
// A directory is indexed for walks only when it is at least this large,
// once walks have scanned it twice.
inline constexpr int64_t kSmallestIndexedDirectory = 32 * 1024;

class NodeTable {
public:
    explicit NodeTable(const kern::FsEntry* ops);

    // The module's volume, once fs_mount has returned it.
    void SetCookie(void* cookie);
    void SetUnusedLimit(size_t limit);

    // new_vnode: the node becomes live with one reference, its publisher's.
    status_t Publish(uint64_t id, void* data);
    // get_vnode: one more reference, loading the node first if it is not live.
    status_t Get(uint64_t id, void** out, int32_t reenter);
    // put_vnode: one reference less. An extra put is a caller's bug; it is
    // refused so that no count goes below zero.
    status_t Put(uint64_t id);
    // The node record of a node on which the caller already holds a reference.
    bool Find(uint64_t id, void** data) const;
    // Takes a reference on the node if it is live; false, and nothing
    // loaded, if it is not.
    bool RefLive(uint64_t id, void** out);

    // The node that `name` in directory `dir` was found to be, with one more
    // reference, if it is still the node that was loaded then.
    bool FindName(uint64_t dir, const std::string& name, uint64_t* id, void** data);
    // Remembers what a walk found; `id` is live (the caller holds it).
    void RememberName(uint64_t dir, const std::string& name, uint64_t id);
    // The directory index (see NameCache).
    uint32_t CountScan(uint64_t dir);
    void StoreIndex(uint64_t dir, DirectoryIndex&& index);
    bool FindIndexed(uint64_t dir, const std::string& name, uint64_t* id);

    // File type bits, cached per live node (a read-only volume's nodes do not
    // change); -1 while not known.
    int32_t Type(uint64_t id) const;
    void SetType(uint64_t id, int32_t type);

    // Empties the table for unmount and hands back every node record.
    std::vector<void*> TakeAll();

    size_t LiveCount() const;
    size_t ReferenceCount() const;

private:
    struct Entry {
        void* data;
        uint32_t refs;
        int32_t type;
        uint64_t generation;   // tells a node loaded anew from its earlier self
        // While refs == 0: the node's place among the unused, newest first.
        Entry* newer = nullptr;
        Entry* older = nullptr;
        uint64_t id = 0;
    };

    bool Ref(uint64_t id, void** out);
    void Link(Entry* entry, uint64_t id);
    void* EvictOldest();
    void Unlink(Entry* entry);

    const kern::FsEntry* const ops_;
    mutable std::mutex mutex_;
    void* cookie_ = nullptr;   // the module's volume, once fs_mount returned
    std::unordered_map<uint64_t, Entry> nodes_;
    Entry* newest_ = nullptr;   // unreferenced nodes, most recent first
    Entry* oldest_ = nullptr;
    size_t unusedCount_ = 0;
    size_t unusedLimit_ = kUnusedNodesKept;
    uint64_t nextGeneration_ = 1;
    NameCache names_;
};

// ---- the mount table -------------------------------------------------------

// Enters a volume's table under a new volume id (1 .. INT32_MAX, then wrapping).
int32_t AddMount(NodeTable* table);
void RemoveMount(int32_t volumeId);
NodeTable* FindMount(int32_t volumeId);

}  // namespace host::detail
