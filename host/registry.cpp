// The node registry and the mount table behind the kernel services
// new_vnode, get_vnode and put_vnode (see registry.h).
#include "host/registry.h"

#include <cassert>
#include <climits>

namespace host::detail {

using kern::kBadValue;
using kern::kOk;

// The table grows with what is loaded: a command that looks at each node
// once keeps few, and a table made at its largest cost every run the
// clearing of its buckets, twice.
NodeTable::NodeTable(const kern::FsEntry* ops) : ops_(ops), names_(4 * kUnusedNodesKept) {}

// Until a cookie is set, Get can only hand out nodes that were published; it has no volume to load
// others from.
void NodeTable::SetCookie(void* cookie) {
    std::lock_guard lock(mutex_);
    cookie_ = cookie;
}

// Lowering the limit evicts the oldest unused nodes at once: with 5 unused and a new limit of 2,
// three go. They are collected under the lock and handed to write_vnode after it is released,
// since the module may call back into this table.
void NodeTable::SetUnusedLimit(size_t limit) {
    std::vector<void*> victims;
    void* cookie = nullptr;
    {
        std::lock_guard lock(mutex_);
        unusedLimit_ = limit;
        while (unusedCount_ > unusedLimit_)
            victims.push_back(EvictOldest());
        cookie = cookie_;
    }
    if (cookie && ops_->write_vnode)
        for (void* victim : victims)
            ops_->write_vnode(cookie, victim, 0);
}

// A duplicate id is refused and the existing entry keeps its data and count. The new entry starts
// at one reference, so it is not on the unused list, and its type is -1, meaning not known yet.
status_t NodeTable::Publish(uint64_t id, void* data) {
    std::lock_guard lock(mutex_);
    if (nodes_.count(id))
        return kBadValue;
    nodes_.emplace(id, Entry{data, 1, -1, nextGeneration_++});
    return kOk;
}

// Looks in the table first, then loads with the lock released, then looks again, because the table
// may have changed in between. On failure no entry is added and *out is left alone.
status_t NodeTable::Get(uint64_t id, void** out, int32_t reenter) {
    std::unique_lock lock(mutex_);
    if (Ref(id, out))
        return kOk;
    void* cookie = cookie_;
    if (!cookie || !ops_->read_vnode)
        return kBadValue;
    lock.unlock();
    void* data = nullptr;
    status_t status = ops_->read_vnode(cookie, id, reenter, &data);
    if (status != kOk)
        return status;
    lock.lock();
    void* theirs = nullptr;
    if (Ref(id, &theirs)) {
        // Another thread loaded the same node meanwhile: keep theirs.
        lock.unlock();
        // The spare record goes back to the module, unless both pointers are the same record,
        // which the table still uses.
        if (theirs != data && ops_->write_vnode)
            ops_->write_vnode(cookie, data, reenter);
        *out = theirs;
        return kOk;
    }
    nodes_.emplace(id, Entry{data, 1, -1, nextGeneration_++});
    *out = data;
    return kOk;
}

// Only the step from one reference to zero touches the unused list; going from 2 to 1 returns
// early.
status_t NodeTable::Put(uint64_t id) {
    void* victim = nullptr;
    void* cookie = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto it = nodes_.find(id);
        if (it == nodes_.end() || it->second.refs == 0) {
            // The negated string literal is always false, so a build with asserts stops here; with
            // NDEBUG the caller gets kBadValue.
            assert(!"put_vnode without a reference");
            return kBadValue;
        }
        Entry& entry = it->second;
        if (--entry.refs > 0)
            return kOk;
        Link(&entry, id);
        // One eviction is enough: the count is within the limit whenever the lock is free, and
        // Link added just one. With a limit of 0 the node just linked is itself the victim, so
        // entry must not be used after this.
        if (unusedCount_ > unusedLimit_) {
            victim = EvictOldest();
            cookie = cookie_;
        }
    }
    if (victim && cookie && ops_->write_vnode)
        ops_->write_vnode(cookie, victim, 0);
    return kOk;
}

bool NodeTable::RefLive(uint64_t id, void** out) {
    std::lock_guard lock(mutex_);
    return Ref(id, out);
}

// An unreferenced node counts as not found even while cached, because another thread's Put could
// evict it at any moment. No reference is taken here.
bool NodeTable::Find(uint64_t id, void** data) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(id);
    if (it == nodes_.end() || it->second.refs == 0)
        return false;
    *data = it->second.data;
    return true;
}

// The answer -1 covers both a node that is not in the table and one whose type has not been set.
int32_t NodeTable::Type(uint64_t id) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(id);
    return it == nodes_.end() ? -1 : it->second.type;
}

void NodeTable::SetType(uint64_t id, int32_t type) {
    std::lock_guard lock(mutex_);
    if (auto it = nodes_.find(id); it != nodes_.end())
        it->second.type = type;
}

// Returns records whatever their reference count. Calling write_vnode on them is left to the
// caller, outside the lock.
std::vector<void*> NodeTable::TakeAll() {
    std::lock_guard lock(mutex_);
    std::vector<void*> all;
    for (auto& [id, entry] : nodes_)
        all.push_back(entry.data);
    nodes_.clear();
    // The list pointers point into entries that clear() has just destroyed, so they and the count
    // must be reset with it.
    newest_ = oldest_ = nullptr;
    unusedCount_ = 0;
    names_.Clear();
    // Without a cookie, a later Get for a node not in the table returns kBadValue instead of
    // calling the module.
    cookie_ = nullptr;
    return all;
}

size_t NodeTable::LiveCount() const {
    std::lock_guard lock(mutex_);
    return nodes_.size();
}

size_t NodeTable::ReferenceCount() const {
    std::lock_guard lock(mutex_);
    size_t sum = 0;
    for (auto& [id, entry] : nodes_)
        sum += entry.refs;
    return sum;
}

// Takes a reference on a live node. The lock is held.
bool NodeTable::Ref(uint64_t id, void** out) {
    auto it = nodes_.find(id);
    if (it == nodes_.end())
        return false;
    // A node coming back from zero references must leave the unused list, or it could be evicted
    // while in use.
    if (it->second.refs++ == 0)
        Unlink(&it->second);
    *out = it->second.data;
    return true;
}

// The list of unused nodes threads through the table's own entries,
// which stay in place while the table grows.
void NodeTable::Link(Entry* entry, uint64_t id) {
    // The id is filled in only here; EvictOldest needs it to find the map key from a bare entry.
    entry->id = id;
    entry->older = newest_;
    entry->newer = nullptr;
    if (newest_)
        newest_->newer = entry;
    newest_ = entry;
    if (!oldest_)
        oldest_ = entry;
    ++unusedCount_;
}

// Takes the least recently used unused node out of the table and
// returns its record. The lock is held.
void* NodeTable::EvictOldest() {
    // The list must not be empty. Both callers make sure of it by checking that unusedCount_ is
    // above a limit that cannot be negative.
    Entry* oldest = oldest_;
    // The id and data are copied out first because erase destroys the entry.
    const uint64_t id = oldest->id;
    void* data = oldest->data;
    Unlink(oldest);
    nodes_.erase(id);
    return data;
}

// Each conditional picks the link to rewrite: the neighbour's pointer or, at an end of the list,
// newest_ or oldest_. The entry must be on the list, or the ends and the count go wrong.
void NodeTable::Unlink(Entry* entry) {
    (entry->newer ? entry->newer->older : newest_) = entry->older;
    (entry->older ? entry->older->newer : oldest_) = entry->newer;
    entry->newer = entry->older = nullptr;
    --unusedCount_;
}

bool NodeTable::FindName(uint64_t dir, const std::string& name, uint64_t* id, void** data) {
    std::lock_guard lock(mutex_);
    NameCache::Named named;
    if (!names_.Find(dir, name, &named))
        return false;
    // An id alone is not enough: a node evicted and loaded again has the same id but a new
    // generation, so the remembered name is dropped and the caller has to look it up afresh.
    auto node = nodes_.find(named.id);
    if (node == nodes_.end() || node->second.generation != named.generation) {
        names_.Forget(dir, name);
        return false;
    }
    *id = named.id;
    // This cannot miss, as the node was found above under the same lock.
    return Ref(*id, data);
}

void NodeTable::RememberName(uint64_t dir, const std::string& name, uint64_t id) {
    std::lock_guard lock(mutex_);
    auto node = nodes_.find(id);
    if (node == nodes_.end())
        return;
    // A name is stale once its node is no longer loaded, or loaded anew.
    names_.Remember(dir, name, NameCache::Named{id, node->second.generation},
                    [this](const NameCache::Named& named) {
                        // This reads nodes_ without locking: mutex_ is already held here and is
                        // not recursive.
                        auto n = nodes_.find(named.id);
                        return n == nodes_.end() || n->second.generation != named.generation;
                    });
}

uint32_t NodeTable::CountScan(uint64_t dir) {
    std::lock_guard lock(mutex_);
    return names_.CountScan(dir);
}

void NodeTable::StoreIndex(uint64_t dir, DirectoryIndex&& index) {
    std::lock_guard lock(mutex_);
    names_.StoreIndex(dir, std::move(index));
}

bool NodeTable::FindIndexed(uint64_t dir, const std::string& name, uint64_t* id) {
    std::lock_guard lock(mutex_);
    return names_.FindIndexed(dir, name, id);
}

// ---- the mount table -------------------------------------------------------

namespace {

std::mutex gMountMutex;
std::unordered_map<int32_t, NodeTable*> gMounts;
uint32_t gVolumeCounter = 0;   // volume ids run 1 .. INT32_MAX and then wrap

}  // namespace

int32_t AddMount(NodeTable* table) {
    std::lock_guard lock(gMountMutex);
    // Counter 0 gives id 1 and 2147483646 gives INT32_MAX; the next one gives 1 again, so 0 and
    // negative ids never occur.
    const int32_t id = static_cast<int32_t>(gVolumeCounter++ % INT32_MAX) + 1;
    gMounts[id] = table;
    return id;
}

void RemoveMount(int32_t volumeId) {
    std::lock_guard lock(gMountMutex);
    gMounts.erase(volumeId);
}

// The mount lock is released before the caller uses the pointer, and the map does not own the
// table, so the table must outlive any service call still using it.
NodeTable* FindMount(int32_t volumeId) {
    std::lock_guard lock(gMountMutex);
    auto it = gMounts.find(volumeId);
    return it == gMounts.end() ? nullptr : it->second;
}

}  // namespace host::detail

// ---- kernel services -----------------------------------------------------------------

namespace kern {

status_t new_vnode(int32_t volumeId, uint64_t nodeId, void* node) {
    host::detail::NodeTable* table = host::detail::FindMount(volumeId);
    return table ? table->Publish(nodeId, node) : kBadValue;
}

status_t get_vnode(int32_t volumeId, uint64_t nodeId, void** node) {
    host::detail::NodeTable* table = host::detail::FindMount(volumeId);
    if (!table || !node)
        return kBadValue;
    // Loads requested through this service pass reenter as 1 on to read_vnode.
    return table->Get(nodeId, node, 1);
}

status_t put_vnode(int32_t volumeId, uint64_t nodeId) {
    host::detail::NodeTable* table = host::detail::FindMount(volumeId);
    return table ? table->Put(nodeId) : kBadValue;
}

}  // namespace kern
