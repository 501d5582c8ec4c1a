// The Volume API over a mounted module: node handles, path resolution one
// fs_walk per component (following links as a kernel does), listings, reads
// and status. Nodes are held through the volume's node table (registry.h).
//
// Walks consult the table's name cache first: walking the same name again
// costs a hash lookup instead of a scan of the directory. A large directory
// in which walks look up one name after another is read through once and
// its names indexed (what each name's first record is), so that looking up
// many different names costs one scan, not one scan each. A directory the
// index finds is walked for all the same, because the walk is what tells
// the module that directory's parent.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/host.h"
#include "host/ondisc.h"
#include "host/registry.h"
#include "host/volume_descriptors.h"

namespace host {

using kern::kBadValue;
using kern::kOk;

struct Volume::Registry : detail::NodeTable {
    using NodeTable::NodeTable;
};

// What the links reading keeps: the device, read for the records' extents,
// the first record each shared inode number was given to, and, on a volume
// without Rock Ridge link counts, how many names each file's data has.
struct Volume::Links {
    ~Links() {
        if (fd >= 0)
            kern::close(fd);
    }
    std::mutex mutex;
    int fd = -1;
    uint64_t heldBlock = UINT64_MAX;
    bool held = false;
    uint8_t block[ondisc::kBlock];
    std::unordered_map<uint64_t, uint64_t> nodeOfInode;
    std::unordered_map<uint64_t, uint64_t> inodeOfNode;
    bool counted = false;
    bool rockRidge = false;
    std::unordered_map<uint64_t, uint32_t> names;   // by the shared inode number
};

// ---- volumes -----------------------------------------------------------------

std::unique_ptr<Volume> Volume::Mount(std::shared_ptr<const Module> module, const std::string& device,
                                      status_t* status, uint32_t options) {
    return Mount(std::move(module), device, status, Reading{options, 0});
}

std::unique_ptr<Volume> Volume::Mount(std::shared_ptr<const Module> module, const std::string& device,
                                      status_t* status, const Reading& reading, uint32_t sessionStart) {
    const uint32_t options = reading.module;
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
    volume->reading_ = reading;
    volume->sessionStart_ = sessionStart;
    volume->device_ = device;
    if (reading.host & kHostLinks)
        volume->links_ = std::make_unique<Links>();
    volume->id_ = detail::AddMount(volume->registry_.get());
    void* cookie = nullptr;
    uint64_t rootId = 0;
    status_t result = volume->ops().mount(volume->id_, device.c_str(), options, sessionStart, 0, &cookie, &rootId);
    if (result != kOk)
        return fail(result);   // nothing to unmount: ~Volume only leaves the mount table
    volume->cookie_ = cookie;
    volume->rootId_ = rootId;
    volume->registry_->SetCookie(cookie);
    // What the host adds to a reading stands on ISO 9660 records (names
    // without their separator dot, files known by their extent); a UDF
    // volume keeps its names as recorded and its hard links as one entry.
    kern::VolumeInfo info{};
    if (volume->ops().rfsstat && volume->ops().rfsstat(cookie, &info) == kOk &&
        std::strncmp(info.fsName, "UDF", sizeof info.fsName) == 0) {
        volume->reading_.host = 0;
        volume->links_.reset();
    }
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

Volume::~Volume() {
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
    detail::RemoveMount(id_);
}

status_t Volume::GetNode(uint64_t id, Node* out) {
    void* data = nullptr;
    status_t status = registry_->Get(id, &data, 0);
    if (status != kOk)
        return status;
    *out = Node(this, id, data);
    return kOk;
}

status_t Volume::LoadNode(uint64_t id, Node* out) {
    void* data = nullptr;
    if (registry_->RefLive(id, &data)) {
        *out = Node(this, id, data);
        return kOk;
    }
    if (!ops().read_vnode)
        return kBadValue;
    const status_t status = ops().read_vnode(cookie(), id, 0, &data);
    if (status != kOk)
        return status;
    *out = Node(this, id, data, /*own=*/true);
    return kOk;
}

void Volume::Release(void* data) {
    if (ops().write_vnode)
        ops().write_vnode(cookie(), data, 0);
}

Node Volume::Root() {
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

std::deque<std::string> SplitPath(const std::string& path) {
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

status_t Volume::Stat(const Node& node, kern::stat* st) {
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
    // The table notes the type of its nodes; a record of a handle's own is
    // not in it.
    if (status == kOk && !node.own_)
        registry_->SetType(node.id(), static_cast<int32_t>(st->st_mode & kern::kTypeMask));
    // A file the disc gives no count of names (no Rock Ridge) has one name
    // at least; the names counted below raise it for hard links.
    if (status == kOk && links_ && st->st_nlink == 0)
        st->st_nlink = 1;
    if (status == kOk && links_ && (st->st_mode & kern::kTypeMask) == kern::kTypeRegular && st->st_size > 0)
        ShareInode(node.id(), st);
    return status;
}

namespace {

// A node id: the block of its directory record above bit 30, the record's
// byte offset in that block below (less than 2048).
constexpr int kIdBlockShift = 30;
constexpr uint64_t kIdOffsetMask = (uint64_t{1} << kIdBlockShift) - 1;
// A shared inode number sets this bit, which no record's offset reaches.
constexpr uint64_t kSharedBit = 0x800;

// The inode number of the file whose data is `extent` and `length` bytes:
// the extent above bit 30, as a record's block is, and below it the shared
// bit and 18 bits of the length, so that files of one extent and another
// length differ. No record's NodeId is such a number.
uint64_t SharedInode(uint32_t extent, uint32_t length) {
    uint64_t h = length * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
    return uint64_t{extent} << kIdBlockShift | (h & 0x3ffff) << 12 | kSharedBit;
}

}  // namespace

void Volume::ShareInode(uint64_t id, kern::stat* st) {
    using namespace ondisc;
    const uint64_t number = id >> kIdBlockShift;
    const uint64_t offset = id & kIdOffsetMask;
    if (id == rootId_ || offset + kRecName > kBlock || number > INT64_MAX / kBlock)
        return;
    uint32_t extent = 0, length = 0;
    {
        std::lock_guard<std::mutex> lock(links_->mutex);
        // With Rock Ridge a file of one name says so: its record is not read.
        CountNamesOnce();
        if (links_->rockRidge && st->st_nlink <= 1)
            return;
        if (links_->fd < 0)
            links_->fd = kern::open(device_.c_str(), 0);
        if (links_->fd < 0)
            return;
        if (number != links_->heldBlock) {
            links_->heldBlock = number;
            links_->held = kern::read_pos(links_->fd, static_cast<int64_t>(number * kBlock), links_->block,
                                          kBlock) == static_cast<long>(kBlock);
        }
        const uint8_t* r = links_->block + offset;
        if (!links_->held || r[kRecLength] < kRecName || offset + r[kRecLength] > kBlock)
            return;
        extent = Le32(r + kRecExtent);
        length = Le32(r + kRecDataLength);
    }
    if (length == 0)
        return;
    uint32_t names = st->st_nlink;
    const uint32_t counted = CountNames(extent, length);
    if (counted != 0)
        names = counted;
    if (names <= 1)
        return;
    const uint64_t ino = SharedInode(extent, length);
    st->st_ino = ino;
    st->st_nlink = names;
    std::lock_guard<std::mutex> lock(links_->mutex);
    links_->nodeOfInode.try_emplace(ino, id);
    links_->inodeOfNode.try_emplace(id, ino);
}

bool IsSharedInode(uint64_t ino) { return (ino & kSharedBit) != 0; }

uint64_t Volume::InodeOfNodeId(uint64_t id) {
    if (!links_)
        return id;
    std::lock_guard<std::mutex> lock(links_->mutex);
    const auto it = links_->inodeOfNode.find(id);
    return it == links_->inodeOfNode.end() ? id : it->second;
}

// On a volume without Rock Ridge no record says how many names its file
// has: the names are counted once, over the primary tree's records, each
// directory extent entered once and at most 16,384 directory blocks read.
// 0 on a volume with Rock Ridge, whose PX entries say it.
uint32_t Volume::CountNames(uint32_t extent, uint32_t length) {
    std::lock_guard<std::mutex> lock(links_->mutex);
    CountNamesOnce();
    if (links_->rockRidge)
        return 0;
    const auto it = links_->names.find(SharedInode(extent, length));
    return it == links_->names.end() ? 1 : it->second;
}

// Under links_->mutex.
void Volume::CountNamesOnce() {
    using namespace ondisc;
    if (!links_->counted) {
        links_->counted = true;
        std::unique_ptr<DiscReader> reader;
        VolumeDescriptors vd;
        if (DiscReader::Open(device_, &reader) != kOk || reader->Describe(&vd) != kOk || !vd.hasPrimary) {
            links_->rockRidge = true;   // nothing to count: link counts as the records give them
            return;
        }
        links_->rockRidge = vd.rockRidge;
        if (!vd.rockRidge) {
            std::deque<std::pair<uint32_t, uint32_t>> dirs = {{vd.primary.rootExtent, vd.primary.rootSize}};
            std::unordered_set<uint32_t> entered = {vd.primary.rootExtent};
            uint32_t budget = 16384;
            uint8_t block[kBlock];
            while (!dirs.empty() && budget > 0) {
                const auto [dirExtent, size] = dirs.front();
                dirs.pop_front();
                const uint64_t blocks = (uint64_t{size} + kBlock - 1) / kBlock;
                for (uint64_t i = 0; i < blocks && budget > 0; i++, budget--) {
                    if (uint64_t{dirExtent} + i >= vd.primary.volumeSpaceSize ||
                        reader->Read((uint64_t{dirExtent} + i) * kBlock, block, kBlock) != kOk)
                        break;
                    for (size_t at = 0; at < kBlock && block[at] != 0;) {
                        const size_t n = block[at];
                        if (n < kRecName || at + n > kBlock)
                            break;
                        const uint8_t* r = block + at;
                        at += n;
                        const size_t f = r[kRecNameLength];
                        if (f == 0 || kRecName + f > n || (f == 1 && r[kRecName] <= 1))
                            continue;
                        const uint32_t child = Le32(r + kRecExtent);
                        const uint32_t bytes = Le32(r + kRecDataLength);
                        if (r[kRecFlags] & kFlagDirectory) {
                            if (child < vd.primary.volumeSpaceSize && entered.insert(child).second)
                                dirs.emplace_back(child, bytes);
                        } else if (bytes != 0) {
                            links_->names[SharedInode(child, bytes)]++;
                        }
                    }
                }
            }
        }
    }
}

uint64_t Volume::NodeIdOfInode(uint64_t ino) {
    if (!links_ || (ino & kSharedBit) == 0)
        return ino;
    std::lock_guard<std::mutex> lock(links_->mutex);
    const auto it = links_->nodeOfInode.find(ino);
    return it == links_->nodeOfInode.end() ? ino : it->second;
}

Volume::Times Volume::TimesOf(const kern::stat& st) const {
    Times t;
    if (reading_.module & kern::kMountWideTimes) {
        const auto wide = [&st](int32_t low, int shift) {
            const int8_t high = static_cast<int8_t>((st.st_rdev >> shift) & 0xff);
            return static_cast<int64_t>(high) * (int64_t{1} << 32) + static_cast<int64_t>(static_cast<uint32_t>(low));
        };
        t.access = wide(st.st_atime32, 0);
        t.modify = wide(st.st_mtime32, 8);
        t.change = wide(st.st_ctime32, 16);
    } else {
        t.access = st.st_atime32;
        t.modify = st.st_mtime32;
        t.change = st.st_ctime32;
    }
    return t;
}

// The module looks names up in whatever node it is given; keeping lookups to
// directories is the kernel's part.
static status_t NodeType(Volume* volume, const Node& node, int32_t* type) {
    kern::stat st;
    status_t status = volume->Stat(node, &st);
    if (status == kOk)
        *type = static_cast<int32_t>(st.st_mode & kern::kTypeMask);
    return status;
}

namespace {

// Under the names reading: a plain ISO 9660 name without an extension, as
// the module gives it with its separator dot ("README."), and the name it
// is shown as ("README"). Rock Ridge and Joliet names with a dot at the end
// hold lower-case letters or a second dot, and keep it.
bool IsBareIsoName(const std::string& name) {
    if (name.size() < 2 || name.back() != '.')
        return false;
    for (size_t i = 0; i + 1 < name.size(); ++i) {
        const char c = name[i];
        if (c == '.' || (c >= 'a' && c <= 'z'))
            return false;
    }
    return true;
}

// A name that could have lost its dot: no dot, no lower-case letter.
bool CouldBeBareIsoName(const std::string& name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    for (const char c : name)
        if (c == '.' || (c >= 'a' && c <= 'z'))
            return false;
    return true;
}

}  // namespace

std::string ShownName(const Reading& reading, std::string name) {
    if ((reading.host & kHostNames) && IsBareIsoName(name))
        name.pop_back();
    return name;
}

std::string ShownLinkTarget(const Reading& reading, std::string target) {
    // Rock Ridge records "." and ".." as flagged components; the module
    // writes each with the separator after it.
    if ((reading.host & kHostNames) && target.size() > 1 && target.back() == '/') {
        const size_t slash = target.find_last_of('/', target.size() - 2);
        const std::string last = target.substr(slash == std::string::npos ? 0 : slash + 1,
                                               target.size() - 1 - (slash == std::string::npos ? 0 : slash + 1));
        if (last == "." || last == "..")
            target.pop_back();
    }
    return target;
}

status_t Volume::Walk(const Node& dir, const std::string& name, bool followLink, Node* out,
                      std::string* linkTarget) {
    status_t status = WalkName(dir, name, followLink, out, linkTarget);
    // The module's walk answers an I/O error when the name was not found
    // but a record it could not read whole (a continuation area past the
    // image's end) may have been it; the dotted name may still be found.
    // The dotted walk meets that record too, so its answer, whatever it
    // is, is the one to give: another I/O error if it found nothing, or
    // what became of the record it found.
    if ((reading_.host & kHostNames) && (IsNoEntry(status) || status == kern::kIoError) &&
        CouldBeBareIsoName(name)) {
        const bool unreadable = status == kern::kIoError;
        // "README" is the record "README." shown without its dot.
        status = WalkName(dir, name + ".", followLink, out, linkTarget);
        if (status == kOk && *out)
            registry_->RememberName(dir.id(), name, out->id());
        else if (status != kOk && !unreadable)
            status = kern::kEntryNotFound;
    }
    return status;
}

status_t Volume::WalkName(const Node& dir, const std::string& name, bool followLink, Node* out,
                          std::string* linkTarget) {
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
    // A directory is not taken from the index: the module's walk is what
    // tells a directory it lies under this one (its "..").
    Node indexed;
    int32_t indexedType = -1;
    const auto fromIndex = [&] {
        return registry_->FindIndexed(dir.id(), name, &id) && GetNode(id, &indexed) == kOk &&
               NodeType(this, indexed, &indexedType) == kOk && indexedType != static_cast<int32_t>(kern::kTypeDir);
    };
    const auto foundIndexed = [&] {
        registry_->RememberName(dir.id(), name, id);
        return Found(std::move(indexed), indexedType, followLink, out, linkTarget);
    };
    if (!dots && fromIndex())
        return foundIndexed();
    // A directory that walks keep scanning is indexed at the second scan
    // (one lookup, as `isofs cat` makes, scans only up to its name, which
    // costs less than listing the directory whole); again at the 4th, 8th,
    // ... scan, which only names it lacks, or an index given up for others,
    // bring.
    const uint32_t scans = dots ? 0 : registry_->CountScan(dir.id());
    if (scans >= 2 && (scans & (scans - 1)) == 0) {
        IndexDirectory(dir, detail::kSmallestIndexedDirectory);
        if (fromIndex())
            return foundIndexed();
        indexed.Reset();
    }

    char* newPath = nullptr;
    status_t status = ops().walk(cookie_, dir.data(), name.c_str(),
                                 followLink && linkTarget ? &newPath : nullptr, &id);
    std::unique_ptr<char, decltype(&std::free)> target(newPath, &std::free);
    if (status != kOk)
        return status;
    if (target) {
        // The target as fs_readlink shows it under the reading in force.
        *linkTarget = ShownLinkTarget(reading_, target.get());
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
status_t Volume::Found(Node found, int32_t type, bool followLink, Node* out, std::string* linkTarget) {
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

void Volume::IndexDirectory(const Node& dir, int64_t smallest) {
    kern::stat st;
    if (Stat(dir, &st) != kOk || st.st_size < smallest)
        return;
    DirReader reader;
    if (OpenDir(dir, &reader) != kOk)
        return;
    detail::DirectoryIndex index;
    for (;;) {
        DirEntry entry;
        const ListingStep step = reader.Next(&entry);
        if (step.outcome == Listed::kDeviceError)
            return;
        if (step.outcome == Listed::kEnd)
            break;
        // A record that does not decode, or a hidden one: walks pass it over too.
        if (step.outcome == Listed::kEntry && entry.name != "." && entry.name != "..")
            index.Add(entry.name, entry.id);   // the first record of a name
        // An index larger than the indexes may be would not be kept:
        // building on would hold it all the same.
        if (index.bytes() > detail::kIndexBytesKept)
            return;
    }
    registry_->StoreIndex(dir.id(), std::move(index));
}

status_t Volume::Resolve(const std::string& path, LinkPolicy policy, Node* out) {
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

status_t Volume::ReadLink(const Node& node, std::string* target) {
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
            *target = ShownLinkTarget(reading_, std::move(buffer));
            return kOk;
        }
    }
    return StatusFromErrno(ENAMETOOLONG);
}

status_t Volume::OpenDir(const Node& dir, DirReader* out) {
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

status_t Volume::Open(const Node& node) {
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

status_t Volume::Read(const Node& node, int64_t pos, void* buffer, size_t length, size_t* done) {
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

status_t Volume::FsStat(kern::VolumeInfo* info) {
    if (!ops().rfsstat)
        return kNotSupported;
    *info = {};
    return ops().rfsstat(cookie_, info);
}

// ---- node handles --------------------------------------------------------------

Node::Node(Node&& other) noexcept
    : volume_(other.volume_), id_(other.id_), data_(other.data_), own_(other.own_) {
    other.volume_ = nullptr;
    other.data_ = nullptr;
}

Node& Node::operator=(Node&& other) noexcept {
    if (this != &other) {
        Reset();
        volume_ = other.volume_;
        id_ = other.id_;
        data_ = other.data_;
        own_ = other.own_;
        other.volume_ = nullptr;
        other.data_ = nullptr;
    }
    return *this;
}

Node::~Node() { Reset(); }

Node Node::Clone() const {
    Node copy;
    if (volume_)
        volume_->GetNode(id_, &copy);
    return copy;
}

void Node::Reset() {
    if (Volume* volume = volume_) {
        void* data = data_;
        volume_ = nullptr;
        data_ = nullptr;
        if (own_)
            volume->Release(data);
        else
            volume->Put(id_);
    }
}

// ---- listings --------------------------------------------------------------------

DirReader::DirReader(DirReader&& other) noexcept
    : volume_(other.volume_), dir_(std::move(other.dir_)), cookie_(other.cookie_) {
    other.volume_ = nullptr;
    other.cookie_ = nullptr;
}

DirReader& DirReader::operator=(DirReader&& other) noexcept {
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

DirReader::~DirReader() {
    if (!volume_ || !cookie_)
        return;
    const kern::FsEntry& ops = volume_->ops();
    if (ops.closedir)
        ops.closedir(volume_->cookie(), dir_.data(), cookie_);
    if (ops.free_dircookie)
        ops.free_dircookie(volume_->cookie(), dir_.data(), cookie_);
}

ListingStep DirReader::Next(DirEntry* entry) {
    if (!volume_ || !cookie_)
        return {Listed::kDeviceError, kBadValue};
    // Room for a name of 1024 bytes and its NUL: a Rock Ridge name is at
    // most 255 bytes, but a Joliet name of 127 characters turns into up to
    // 384 bytes of UTF-8, and one from continuation areas can be longer.
    // Only the name's first byte and the last byte are cleared: zeroing the
    // whole buffer for every entry cost more than the module's step.
    alignas(kern::dirent) char buffer[kern::kDirentNameOffset + 1024 + 1];
    std::memset(buffer, 0, kern::kDirentNameOffset + 1);
    buffer[sizeof(buffer) - 1] = 0;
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
    if (volume_->reading().host & kHostNames)
        entry->name = ShownName(volume_->reading(), std::move(entry->name));
    entry->id = reinterpret_cast<const kern::dirent*>(buffer)->d_ino;
    return {Listed::kEntry, kOk};
}

status_t DirReader::Rewind() {
    if (!volume_ || !cookie_)
        return kBadValue;
    if (!volume_->ops().rewinddir)
        return kNotSupported;
    return volume_->ops().rewinddir(volume_->cookie(), dir_.data(), cookie_);
}

}  // namespace host
