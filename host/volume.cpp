// The mount table, the node registry behind new_vnode/get_vnode/put_vnode,
// and the Volume API: node handles, path resolution one fs_walk per
// component, listings, reads and status.
//
// Each mounted volume has a node table keyed by NodeId. A node is live while
// it is in the table; it is referenced while its count is above zero. When
// the count drops to zero the node stays cached among the most recently used
// unreferenced nodes and goes back to the module (fs_write_vnode) when it
// falls off that list or at unmount. The root keeps the reference that
// new_vnode gave it for as long as the volume is mounted.
//
// Beside the nodes, the table keeps the names looked up in each directory,
// as a kernel's name cache does: walking the same name again costs a hash
// lookup instead of a scan of the directory. A remembered name stands only
// while the node it found stays loaded; a node loaded anew (after it fell
// off the list of unused nodes) is found by a walk again.
//
// A large directory in which walks look up one name after another is read
// through once and its names indexed (what each name's first record is), so
// that looking up many different names costs one scan, not one scan each.
// The index only ever finds: a name it lacks is walked for. A directory it
// finds is walked for all the same, because the walk is what tells the
// module that directory's parent.
//
// The table's lock is never held while the module runs: the module calls
// get_vnode from inside fs_walk, and fs_read_vnode may ask for further nodes.
#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "host/host.h"

namespace host {

using kern::kBadValue;
using kern::kOk;

namespace detail {

// Unreferenced nodes kept loaded per volume, as a kernel keeps recently used
// vnodes: walking the same directories again then costs no fs_read_vnode.
constexpr size_t kUnusedNodesKept = 4096;
// Names remembered per volume, at most.
constexpr size_t kNamesKept = 4 * kUnusedNodesKept;
// A directory is indexed once walks have scanned it this often and it is at
// least this large; names indexed per volume, at most.
constexpr uint32_t kWalksBeforeIndex = 2;
constexpr int64_t kSmallestIndexedDirectory = 32 * 1024;
constexpr size_t kIndexedNamesKept = 65536;

class NodeTable {
public:
    explicit NodeTable(const kern::FsEntry* ops) : ops_(ops) { nodes_.reserve(2 * kUnusedNodesKept); }

    void SetCookie(void* cookie)
    {
        std::lock_guard lock(mutex_);
        cookie_ = cookie;
    }

    void SetUnusedLimit(size_t limit)
    {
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

    // new_vnode: the node becomes live with one reference, its publisher's.
    status_t Publish(uint64_t id, void* data)
    {
        std::lock_guard lock(mutex_);
        if (nodes_.count(id))
            return kBadValue;
        nodes_.emplace(id, Entry{data, 1, -1, nextGeneration_++});
        return kOk;
    }

    // get_vnode: one more reference, loading the node first if it is not live.
    status_t Get(uint64_t id, void** out, int32_t reenter)
    {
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
            if (theirs != data && ops_->write_vnode)
                ops_->write_vnode(cookie, data, reenter);
            *out = theirs;
            return kOk;
        }
        nodes_.emplace(id, Entry{data, 1, -1, nextGeneration_++});
        *out = data;
        return kOk;
    }

    // The node that `name` in directory `dir` was found to be, with one more
    // reference, if it is still the node that was loaded then.
    bool FindName(uint64_t dir, const std::string& name, uint64_t* id, void** data)
    {
        std::lock_guard lock(mutex_);
        auto it = names_.find(NameKey{dir, name});
        if (it == names_.end())
            return false;
        auto node = nodes_.find(it->second.id);
        if (node == nodes_.end() || node->second.generation != it->second.generation) {
            names_.erase(it);
            return false;
        }
        *id = it->second.id;
        return Ref(*id, data);
    }

    // Remembers what a walk found; `id` is live (the caller holds it).
    void RememberName(uint64_t dir, const std::string& name, uint64_t id)
    {
        std::lock_guard lock(mutex_);
        auto node = nodes_.find(id);
        if (node == nodes_.end())
            return;
        if (names_.size() >= kNamesKept) {
            // Forget the names of nodes no longer loaded; if that frees
            // too little room, forget them all.
            for (auto it = names_.begin(); it != names_.end();) {
                auto n = nodes_.find(it->second.id);
                if (n == nodes_.end() || n->second.generation != it->second.generation)
                    it = names_.erase(it);
                else
                    ++it;
            }
            if (names_.size() >= kNamesKept / 2)
                names_.clear();
        }
        names_.insert_or_assign(NameKey{dir, name}, Named{id, node->second.generation});
    }

    // Counts a walk that scans `dir`: true when the directory should now be
    // indexed.
    bool CountScan(uint64_t dir)
    {
        std::lock_guard lock(mutex_);
        if (scans_.size() >= kIndexedNamesKept)
            scans_.clear();
        return ++scans_[dir] == kWalksBeforeIndex;
    }

    void StoreIndex(uint64_t dir, std::unordered_map<std::string, uint64_t>&& names)
    {
        std::lock_guard lock(mutex_);
        if (names.size() > kIndexedNamesKept)
            return;
        if (indexedNames_ + names.size() > kIndexedNamesKept) {
            indexes_.clear();
            indexedNames_ = 0;
        }
        indexedNames_ += names.size();
        indexes_[dir] = std::move(names);
    }

    // The NodeId of the first record called `name` in an indexed `dir`.
    bool FindIndexed(uint64_t dir, const std::string& name, uint64_t* id) const
    {
        std::lock_guard lock(mutex_);
        auto index = indexes_.find(dir);
        if (index == indexes_.end())
            return false;
        auto it = index->second.find(name);
        if (it == index->second.end())
            return false;
        *id = it->second;
        return true;
    }

    // put_vnode: one reference less. An extra put is a caller's bug; it is
    // refused so that no count goes below zero.
    status_t Put(uint64_t id)
    {
        void* victim = nullptr;
        void* cookie = nullptr;
        {
            std::lock_guard lock(mutex_);
            auto it = nodes_.find(id);
            if (it == nodes_.end() || it->second.refs == 0) {
                assert(!"put_vnode without a reference");
                return kBadValue;
            }
            Entry& entry = it->second;
            if (--entry.refs > 0)
                return kOk;
            Link(&entry, id);
            if (unusedCount_ > unusedLimit_) {
                victim = EvictOldest();
                cookie = cookie_;
            }
        }
        if (victim && cookie && ops_->write_vnode)
            ops_->write_vnode(cookie, victim, 0);
        return kOk;
    }

    // The node record of a node on which the caller already holds a reference.
    bool Find(uint64_t id, void** data) const
    {
        std::lock_guard lock(mutex_);
        auto it = nodes_.find(id);
        if (it == nodes_.end() || it->second.refs == 0)
            return false;
        *data = it->second.data;
        return true;
    }

    // File type bits, cached per live node (a read-only volume's nodes do not
    // change); -1 while not known.
    int32_t Type(uint64_t id) const
    {
        std::lock_guard lock(mutex_);
        auto it = nodes_.find(id);
        return it == nodes_.end() ? -1 : it->second.type;
    }
    void SetType(uint64_t id, int32_t type)
    {
        std::lock_guard lock(mutex_);
        if (auto it = nodes_.find(id); it != nodes_.end())
            it->second.type = type;
    }

    // Empties the table for unmount and hands back every node record.
    std::vector<void*> TakeAll()
    {
        std::lock_guard lock(mutex_);
        std::vector<void*> all;
        for (auto& [id, entry] : nodes_)
            all.push_back(entry.data);
        nodes_.clear();
        newest_ = oldest_ = nullptr;
        unusedCount_ = 0;
        names_.clear();
        indexes_.clear();
        scans_.clear();
        indexedNames_ = 0;
        cookie_ = nullptr;
        return all;
    }

    size_t LiveCount() const
    {
        std::lock_guard lock(mutex_);
        return nodes_.size();
    }
    size_t ReferenceCount() const
    {
        std::lock_guard lock(mutex_);
        size_t sum = 0;
        for (auto& [id, entry] : nodes_)
            sum += entry.refs;
        return sum;
    }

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
    struct NameKey {
        uint64_t dir;
        std::string name;
        bool operator==(const NameKey&) const = default;
    };
    struct NameHash {
        size_t operator()(const NameKey& key) const
        {
            return std::hash<std::string>()(key.name) ^ (std::hash<uint64_t>()(key.dir) * 0x9E3779B97F4A7C15ull);
        }
    };
    struct Named {
        uint64_t id;
        uint64_t generation;
    };

    // Takes a reference on a live node. The lock is held.
    bool Ref(uint64_t id, void** out)
    {
        auto it = nodes_.find(id);
        if (it == nodes_.end())
            return false;
        if (it->second.refs++ == 0)
            Unlink(&it->second);
        *out = it->second.data;
        return true;
    }

    // The list of unused nodes threads through the table's own entries,
    // which stay in place while the table grows.
    void Link(Entry* entry, uint64_t id)
    {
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
    void* EvictOldest()
    {
        Entry* oldest = oldest_;
        const uint64_t id = oldest->id;
        void* data = oldest->data;
        Unlink(oldest);
        nodes_.erase(id);
        return data;
    }
    void Unlink(Entry* entry)
    {
        (entry->newer ? entry->newer->older : newest_) = entry->older;
        (entry->older ? entry->older->newer : oldest_) = entry->newer;
        entry->newer = entry->older = nullptr;
        --unusedCount_;
    }

    const kern::FsEntry* const ops_;
    mutable std::mutex mutex_;
    void* cookie_ = nullptr;   // the module's volume, once fs_mount returned
    std::unordered_map<uint64_t, Entry> nodes_;
    Entry* newest_ = nullptr;   // unreferenced nodes, most recent first
    Entry* oldest_ = nullptr;
    size_t unusedCount_ = 0;
    size_t unusedLimit_ = kUnusedNodesKept;
    std::unordered_map<NameKey, Named, NameHash> names_;
    uint64_t nextGeneration_ = 1;
    std::unordered_map<uint64_t, std::unordered_map<std::string, uint64_t>> indexes_;
    size_t indexedNames_ = 0;
    std::unordered_map<uint64_t, uint32_t> scans_;   // walks that scanned each directory
};

// ---- the mount table -------------------------------------------------------

std::mutex gMountMutex;
std::unordered_map<int32_t, NodeTable*> gMounts;
uint32_t gVolumeCounter = 0;   // volume ids run 1 .. INT32_MAX and then wrap

NodeTable* FindMount(int32_t volumeId)
{
    std::lock_guard lock(gMountMutex);
    auto it = gMounts.find(volumeId);
    return it == gMounts.end() ? nullptr : it->second;
}

}  // namespace detail

struct Volume::Registry : detail::NodeTable {
    using NodeTable::NodeTable;
};

// ---- volumes -----------------------------------------------------------------

std::unique_ptr<Volume> Volume::Mount(std::shared_ptr<const Module> module, const std::string& device,
                                      status_t* status, uint32_t options)
{
    auto fail = [status](status_t s) {
        if (status)
            *status = s;
        return nullptr;
    };
    if (!module || !module->ops || !module->ops->mount)
        return fail(StatusFromErrno(EINVAL));
    std::unique_ptr<Volume> volume(new Volume());
    volume->module_ = std::move(module);
    volume->registry_ = std::make_unique<Registry>(volume->module_->ops);
    {
        std::lock_guard lock(detail::gMountMutex);
        volume->id_ = static_cast<int32_t>(detail::gVolumeCounter++ % INT32_MAX) + 1;
        detail::gMounts[volume->id_] = volume->registry_.get();
    }
    void* cookie = nullptr;
    uint64_t rootId = 0;
    status_t result = volume->ops().mount(volume->id_, device.c_str(), options, 0, 0, &cookie, &rootId);
    if (result != kOk)
        return fail(result);   // nothing to unmount: ~Volume only leaves the mount table
    volume->cookie_ = cookie;
    volume->rootId_ = rootId;
    volume->registry_->SetCookie(cookie);
    // The mount holds the root's reference from new_vnode until unmount; a
    // module that did not publish its root has it loaded here instead.
    void* root = nullptr;
    if (!volume->registry_->Find(rootId, &root)) {
        result = volume->registry_->Get(rootId, &root, 0);
        if (result != kOk)
            return fail(result);
    }
    if (status)
        *status = kOk;
    return volume;
}

Volume::~Volume()
{
    if (registry_) {
        std::vector<void*> nodes = registry_->TakeAll();
        if (cookie_) {
            // The root goes back too: the module knows it and keeps it.
            if (ops().write_vnode)
                for (void* node : nodes)
                    ops().write_vnode(cookie_, node, 0);
            if (ops().unmount)
                ops().unmount(cookie_);
        }
    }
    std::lock_guard lock(detail::gMountMutex);
    detail::gMounts.erase(id_);
}

status_t Volume::GetNode(uint64_t id, Node* out)
{
    void* data = nullptr;
    status_t status = registry_->Get(id, &data, 0);
    if (status != kOk)
        return status;
    *out = Node(this, id, data);
    return kOk;
}

Node Volume::Root()
{
    Node root;
    GetNode(rootId_, &root);
    return root;
}

void Volume::Put(uint64_t id) { registry_->Put(id); }

size_t Volume::LiveNodeCount() const { return registry_->LiveCount(); }
void Volume::SetUnusedNodesKept(size_t count) { registry_->SetUnusedLimit(count); }
size_t Volume::ReferenceCount() const { return registry_->ReferenceCount(); }

namespace {

constexpr status_t kNotSupported = -ENOSYS;
// A link target longer than this is refused rather than read on and on.
constexpr size_t kMaxLinkTarget = 16 * 1024;
// fs_read requests: large enough for few calls, and within its 32-bit length.
constexpr size_t kReadChunk = 16 * 1024 * 1024;

std::deque<std::string> SplitPath(const std::string& path)
{
    std::deque<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

status_t Volume::Stat(const Node& node, kern::stat* st)
{
    if (!node)
        return kBadValue;
    if (!ops().rstat)
        return kNotSupported;
    *st = {};
    status_t status = ops().rstat(cookie_, node.data(), st);
    if (status == kOk && node.id() == rootId_ && (st->st_mode & kern::kTypeMask) == 0) {
        // A root record refused only for its empty identifier keeps its
        // extent and its directory flag, but gets no mode: it is still the
        // directory it opens as, with a directory's default mode.
        void* cursor = nullptr;
        if (ops().opendir && ops().opendir(cookie_, node.data(), &cursor) == kOk) {
            if (ops().free_dircookie)
                ops().free_dircookie(cookie_, node.data(), cursor);
            st->st_mode |= kern::kTypeDir | 0555;
        }
    }
    if (status == kOk)
        registry_->SetType(node.id(), static_cast<int32_t>(st->st_mode & kern::kTypeMask));
    return status;
}

// The module looks names up in whatever node it is given; keeping lookups to
// directories is the kernel's part.
static status_t NodeType(Volume* volume, const Node& node, int32_t* type)
{
    kern::stat st;
    status_t status = volume->Stat(node, &st);
    if (status == kOk)
        *type = static_cast<int32_t>(st.st_mode & kern::kTypeMask);
    return status;
}

status_t Volume::Walk(const Node& dir, const std::string& name, bool followLink, Node* out,
                      std::string* linkTarget)
{
    *out = Node();
    if (linkTarget)
        linkTarget->clear();
    if (!dir || name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        return kBadValue;
    if (!ops().walk)
        return kNotSupported;
    int32_t type = registry_->Type(dir.id());
    if (type < 0) {
        if (status_t status = NodeType(this, dir, &type); status != kOk)
            return status;
    }
    if (type != static_cast<int32_t>(kern::kTypeDir))
        return kern::kNotADirectory;

    // "." and ".." the module answers from the directory node itself.
    const bool dots = name == "." || name == "..";
    uint64_t id = 0;
    void* data = nullptr;
    if (!dots && registry_->FindName(dir.id(), name, &id, &data)) {
        Node found(this, id, data);
        int32_t foundType = followLink && linkTarget ? registry_->Type(id) : 0;
        if (foundType < 0) {
            if (status_t status = NodeType(this, found, &foundType); status != kOk)
                return status;
        }
        return Found(std::move(found), foundType, followLink, out, linkTarget);
    }
    if (!dots && registry_->FindIndexed(dir.id(), name, &id)) {
        Node found;
        int32_t foundType = -1;
        if (GetNode(id, &found) == kOk && NodeType(this, found, &foundType) == kOk &&
            foundType != static_cast<int32_t>(kern::kTypeDir)) {
            registry_->RememberName(dir.id(), name, id);
            return Found(std::move(found), foundType, followLink, out, linkTarget);
        }
    }
    const bool index = !dots && registry_->CountScan(dir.id());

    char* newPath = nullptr;
    status_t status = ops().walk(cookie_, dir.data(), name.c_str(),
                                 followLink && linkTarget ? &newPath : nullptr, &id);
    std::unique_ptr<char, decltype(&std::free)> target(newPath, &std::free);
    if (index)
        IndexDirectory(dir);
    if (status != kOk)
        return status;
    if (target) {
        *linkTarget = target.get();
        return kOk;
    }
    // The reference the module took with get_vnode becomes the handle's.
    if (!registry_->Find(id, &data))
        return kBadValue;
    *out = Node(this, id, data);
    if (!dots)
        registry_->RememberName(dir.id(), name, id);
    return kOk;
}

// A walk's answer for a node found in the host's caches: the node, or for a
// followed link its target, as the module's walk gives them.
status_t Volume::Found(Node found, int32_t type, bool followLink, Node* out, std::string* linkTarget)
{
    if (!followLink || !linkTarget || type != static_cast<int32_t>(kern::kTypeLink)) {
        *out = std::move(found);
        return kOk;
    }
    // A link that records no target leads nowhere.
    std::string target;
    if (status_t status = ReadLink(found, &target); status != kOk)
        return status;
    if (target.empty())
        return kern::kEntryNotFound;
    *linkTarget = std::move(target);
    return kOk;
}

void Volume::IndexDirectory(const Node& dir)
{
    kern::stat st;
    if (Stat(dir, &st) != kOk || st.st_size < detail::kSmallestIndexedDirectory)
        return;
    DirReader reader;
    if (OpenDir(dir, &reader) != kOk)
        return;
    std::unordered_map<std::string, uint64_t> names;
    for (;;) {
        DirEntry entry;
        const ListingStep step = reader.Next(&entry);
        if (step.outcome == Listed::kDeviceError)
            return;
        if (step.outcome == Listed::kEnd)
            break;
        // A record that does not decode, or a hidden one: walks pass it over too.
        if (step.outcome == Listed::kEntry && entry.name != "." && entry.name != "..")
            names.try_emplace(std::move(entry.name), entry.id);   // the first record of a name
        // An index larger than the names kept would not be kept: building
        // it whole first would hold every name of a huge directory at once.
        if (names.size() > detail::kIndexedNamesKept)
            return;
    }
    registry_->StoreIndex(dir.id(), std::move(names));
}

status_t Volume::Resolve(const std::string& path, LinkPolicy policy, Node* out)
{
    *out = Node();
    std::deque<std::string> rest = SplitPath(path);
    Node current = Root();
    if (!current)
        return kBadValue;
    int linksFollowed = 0;
    while (!rest.empty()) {
        std::string name = std::move(rest.front());
        rest.pop_front();
        const bool follow = !rest.empty() || policy.followLast;
        Node next;
        std::string target;
        if (status_t status = Walk(current, name, follow, &next, &target); status != kOk)
            return status;
        if (next) {
            current = std::move(next);
            continue;
        }
        if (++linksFollowed > kMaxLinksFollowed)
            return kTooManyLinks;
        if (target.empty())
            return kern::kEntryNotFound;
        // The target's components take the link's place; a relative target
        // goes on from the link's directory, an absolute one from the root.
        std::deque<std::string> parts = SplitPath(target);
        rest.insert(rest.begin(), parts.begin(), parts.end());
        if (target[0] == '/')
            current = Root();
    }
    *out = std::move(current);
    return kOk;
}

status_t Volume::ReadLink(const Node& node, std::string* target)
{
    if (!node)
        return kBadValue;
    if (!ops().readlink)
        return kNotSupported;
    std::string buffer;
    for (size_t capacity = 256; capacity <= kMaxLinkTarget; capacity *= 2) {
        buffer.resize(capacity);
        size_t length = capacity;
        status_t status = ops().readlink(cookie_, node.data(), buffer.data(), &length);
        if (status != kOk)
            return status;
        if (length < capacity) {
            buffer.resize(length);
            *target = std::move(buffer);
            return kOk;
        }
    }
    return StatusFromErrno(ENAMETOOLONG);
}

status_t Volume::OpenDir(const Node& dir, DirReader* out)
{
    if (!dir)
        return kBadValue;
    if (!ops().opendir || !ops().readdir)
        return kNotSupported;
    void* cookie = nullptr;
    status_t status = ops().opendir(cookie_, dir.data(), &cookie);
    if (status != kOk)
        return status;
    DirReader reader;
    reader.volume_ = this;
    reader.dir_ = dir.Clone();
    reader.cookie_ = cookie;
    *out = std::move(reader);
    return kOk;
}

status_t Volume::Open(const Node& node)
{
    if (!node)
        return kBadValue;
    if (!ops().open)
        return kNotSupported;
    void* cookie = nullptr;
    status_t status = ops().open(cookie_, node.data(), 0 /* read-only */, &cookie);
    if (status != kOk)
        return status;
    // The host keeps no open-file state: reads go by position.
    if (ops().close)
        ops().close(cookie_, node.data(), cookie);
    if (ops().free_cookie)
        ops().free_cookie(cookie_, node.data(), cookie);
    return kOk;
}

status_t Volume::Read(const Node& node, int64_t pos, void* buffer, size_t length, size_t* done)
{
    *done = 0;
    if (!node || pos < 0)
        return kBadValue;
    if (!ops().read)
        return kNotSupported;
    if (registry_->Type(node.id()) == static_cast<int32_t>(kern::kTypeDir))
        return kern::kIsADirectory;
    auto* out = static_cast<uint8_t*>(buffer);
    size_t total = 0;
    while (total < length) {
        const uint32_t want = static_cast<uint32_t>(std::min(length - total, kReadChunk));
        uint32_t got = want;
        status_t status = ops().read(cookie_, node.data(), nullptr, pos + static_cast<int64_t>(total),
                                     out + total, &got);
        total += std::min(got, want);
        if (status != kOk) {
            *done = total;
            return status;
        }
        if (got == 0) {
            // The module places what the device delivers; a read that ends
            // inside the file found the device ending first, and the bytes
            // after it are missing, not absent.
            kern::stat st;
            if (Stat(node, &st) == kOk && pos + static_cast<int64_t>(total) < st.st_size) {
                *done = total;
                return kern::kIoError;
            }
            break;
        }
    }
    *done = total;
    return kOk;
}

status_t Volume::FsStat(kern::VolumeInfo* info)
{
    if (!ops().rfsstat)
        return kNotSupported;
    *info = {};
    return ops().rfsstat(cookie_, info);
}

// ---- node handles --------------------------------------------------------------

Node::Node(Node&& other) noexcept : volume_(other.volume_), id_(other.id_), data_(other.data_)
{
    other.volume_ = nullptr;
    other.data_ = nullptr;
}

Node& Node::operator=(Node&& other) noexcept
{
    if (this != &other) {
        Reset();
        volume_ = other.volume_;
        id_ = other.id_;
        data_ = other.data_;
        other.volume_ = nullptr;
        other.data_ = nullptr;
    }
    return *this;
}

Node::~Node() { Reset(); }

Node Node::Clone() const
{
    Node copy;
    if (volume_)
        volume_->GetNode(id_, &copy);
    return copy;
}

void Node::Reset()
{
    if (Volume* volume = volume_) {
        volume_ = nullptr;
        data_ = nullptr;
        volume->Put(id_);
    }
}

// ---- listings --------------------------------------------------------------------

DirReader::DirReader(DirReader&& other) noexcept
    : volume_(other.volume_), dir_(std::move(other.dir_)), cookie_(other.cookie_)
{
    other.volume_ = nullptr;
    other.cookie_ = nullptr;
}

DirReader& DirReader::operator=(DirReader&& other) noexcept
{
    if (this != &other) {
        DirReader closing(std::move(*this));
        volume_ = other.volume_;
        dir_ = std::move(other.dir_);
        cookie_ = other.cookie_;
        other.volume_ = nullptr;
        other.cookie_ = nullptr;
    }
    return *this;
}

DirReader::~DirReader()
{
    if (!volume_ || !cookie_)
        return;
    const kern::FsEntry& ops = volume_->ops();
    if (ops.closedir)
        ops.closedir(volume_->cookie(), dir_.data(), cookie_);
    if (ops.free_dircookie)
        ops.free_dircookie(volume_->cookie(), dir_.data(), cookie_);
}

ListingStep DirReader::Next(DirEntry* entry)
{
    if (!volume_ || !cookie_)
        return {Listed::kDeviceError, kBadValue};
    // Room for a name of 1024 bytes and its NUL: a Rock Ridge name is at
    // most 255 bytes, but a Joliet name of 127 characters turns into up to
    // 384 bytes of UTF-8, and one from continuation areas can be longer.
    alignas(kern::dirent) char buffer[kern::kDirentNameOffset + 1024 + 1] = {};
    int32_t count = 0;
    const status_t status = volume_->ops().readdir(volume_->cookie(), dir_.data(), cookie_, &count,
                                                   reinterpret_cast<kern::dirent*>(buffer), sizeof(buffer));
    if (status != kOk) {
        // The module steps over a record it cannot hand out, so the listing
        // goes on past it; a failed device, or one that ends inside the
        // directory, makes no further progress.
        if (IsHostError(status) || status == kern::kIoError)
            return {Listed::kDeviceError, status};
        return {IsHiddenRecord(status) ? Listed::kHidden : Listed::kUndecodable, status};
    }
    if (count == 0)
        return {Listed::kEnd, kOk};
    const char* name = buffer + kern::kDirentNameOffset;
    entry->name.assign(name, strnlen(name, sizeof(buffer) - kern::kDirentNameOffset));
    entry->id = reinterpret_cast<const kern::dirent*>(buffer)->d_ino;
    return {Listed::kEntry, kOk};
}

status_t DirReader::Rewind()
{
    if (!volume_ || !cookie_)
        return kBadValue;
    if (!volume_->ops().rewinddir)
        return kNotSupported;
    return volume_->ops().rewinddir(volume_->cookie(), dir_.data(), cookie_);
}

}  // namespace host

// ---- kernel services -----------------------------------------------------------------

namespace kern {

status_t new_vnode(int32_t volumeId, uint64_t nodeId, void* node)
{
    host::detail::NodeTable* table = host::detail::FindMount(volumeId);
    return table ? table->Publish(nodeId, node) : kBadValue;
}

status_t get_vnode(int32_t volumeId, uint64_t nodeId, void** node)
{
    host::detail::NodeTable* table = host::detail::FindMount(volumeId);
    if (!table || !node)
        return kBadValue;
    return table->Get(nodeId, node, 1);
}

status_t put_vnode(int32_t volumeId, uint64_t nodeId)
{
    host::detail::NodeTable* table = host::detail::FindMount(volumeId);
    return table ? table->Put(nodeId) : kBadValue;
}

}  // namespace kern
