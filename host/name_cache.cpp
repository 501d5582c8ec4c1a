// The name cache and directory index of a volume (see name_cache.h), each
// bounded so that a disc of any size keeps them small.
#include "host/name_cache.h"

#include <cstdint>

namespace host::detail {

namespace {

// A name is at most this long in an index: its length takes two bytes.
constexpr size_t kLongestIndexedName = 0xFFFF;

}  // namespace

uint32_t DirectoryIndex::Hash(std::string_view name) {
    // FNV-1a: names of one directory differ in their last bytes as often
    // as not (entry-000001, entry-000002), which it spreads well.
    uint32_t h = 2166136261u;
    // Bytes are taken as unsigned char, so a name with bytes from 0x80 up hashes the same whether
    // char is signed or not. The product wraps at 32 bits, as FNV-1a wants.
    for (unsigned char c : name) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

std::string_view DirectoryIndex::NameAt(uint32_t at) const {
    // Reads the length as unsigned bytes, low one first, as Add wrote it: 300 is stored as 0x2C,
    // 0x01 and comes back as 44 + 256. The view points into names_, so an Add that makes the
    // buffer grow leaves it dangling.
    const auto* p = reinterpret_cast<const unsigned char*>(names_.data() + at);
    const size_t length = static_cast<size_t>(p[0]) | static_cast<size_t>(p[1]) << 8;
    return std::string_view(names_.data() + at + 2, length);
}

size_t DirectoryIndex::Slot(std::string_view name, uint32_t hash) const {
    // The table size is a power of two, so the mask stands in for a remainder. Slots must not be
    // empty, and one must be free, or the probe for an absent name would not end; Add's growth
    // rule and Find's early return see to both.
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const uint32_t slot = slots_[i];
        if (slot == 0)
            return i;
        const Entry& e = entries_[slot - 1];
        // The stored hash spares most comparisons of names; equal hashes still need the names to
        // match.
        if (e.hash == hash && NameAt(e.at) == name)
            return i;
    }
}

void DirectoryIndex::Grow() {
    std::vector<uint32_t> slots(slots_.empty() ? 64 : slots_.size() * 2, 0);
    const size_t mask = slots.size() - 1;
    // Places entries by their stored hash without reading a name. No comparison is needed, since
    // entries_ holds no name twice.
    for (size_t k = 0; k < entries_.size(); ++k) {
        size_t i = entries_[k].hash & mask;
        while (slots[i] != 0)
            i = (i + 1) & mask;
        slots[i] = static_cast<uint32_t>(k + 1);
    }
    slots_.swap(slots);
}

bool DirectoryIndex::Add(std::string_view name, uint64_t id) {
    // A name too long for the index, or an index past 4 GiB of names, is
    // left to the walk: Find then does not find it.
    if (name.size() > kLongestIndexedName || names_.size() + name.size() + 2 > UINT32_MAX ||
        entries_.size() + 1 >= UINT32_MAX / 2)
        return true;
    // Keeps the table at most two thirds full: with 64 slots, the 43rd name gives 129 > 128 and
    // doubles it. This must come before Slot, whose answer holds only for the present table.
    if ((entries_.size() + 1) * 3 > slots_.size() * 2)
        Grow();
    const uint32_t hash = Hash(name);
    const size_t i = Slot(name, hash);
    if (slots_[i] != 0)
        return false;
    const auto at = static_cast<uint32_t>(names_.size());
    names_.push_back(static_cast<char>(name.size() & 0xFF));
    names_.push_back(static_cast<char>(name.size() >> 8));
    names_.append(name);
    entries_.push_back(Entry{id, at, hash});
    // The entry is already pushed, so the size is its index plus one, and 0 stays the mark of a
    // free slot.
    slots_[i] = static_cast<uint32_t>(entries_.size());
    return true;
}

bool DirectoryIndex::Find(std::string_view name, uint64_t* id) const {
    if (slots_.empty())
        return false;
    const size_t i = Slot(name, Hash(name));
    if (slots_[i] == 0)
        return false;
    *id = entries_[slots_[i] - 1].id;
    return true;
}

bool NameCache::Find(uint64_t dir, const std::string& name, Named* out) const {
    auto it = names_.find(Key{dir, name});
    if (it == names_.end())
        return false;
    *out = it->second;
    return true;
}

void NameCache::Forget(uint64_t dir, const std::string& name) { names_.erase(Key{dir, name}); }

void NameCache::Remember(uint64_t dir, const std::string& name, Named named,
                         const std::function<bool(const Named&)>& stale) {
    if (names_.size() >= namesKept_) {
        for (auto it = names_.begin(); it != names_.end();) {
            if (stale(it->second))
                it = names_.erase(it);
            else
                ++it;
        }
        // Clearing when half or more survive keeps the full sweep rare. With room for 1000 names,
        // 499 survivors stay and the next sweep is 501 new names away; 500 are dropped.
        if (names_.size() >= namesKept_ / 2)
            names_.clear();
    }
    names_.insert_or_assign(Key{dir, name}, named);
}

uint32_t NameCache::CountScan(uint64_t dir) {
    // Forgets all counts at the limit, so a directory counted before starts again at 1.
    if (scans_.size() >= kScansCounted)
        scans_.clear();
    uint32_t& count = scans_[dir];
    if (count < UINT32_MAX)
        ++count;
    return count;
}

void NameCache::StoreIndex(uint64_t dir, DirectoryIndex&& index) {
    const size_t bytes = index.bytes();
    if (bytes > kIndexBytesKept)
        return;
    // The old index of the directory goes first, so its bytes don't push out others. Its place in
    // indexAge_ is erased while the entry holding the iterator still exists.
    if (auto old = indexes_.find(dir); old != indexes_.end()) {
        indexBytes_ -= old->second.index.bytes();
        indexAge_.erase(old->second.age);
        indexes_.erase(old);
    }
    // Ends with room enough, because an index over the whole limit was turned away above. Each
    // directory in indexAge_ has its entry in indexes_, so the lookup needs no check.
    while (indexBytes_ + bytes > kIndexBytesKept && !indexAge_.empty()) {
        auto oldest = indexes_.find(indexAge_.front());
        indexBytes_ -= oldest->second.index.bytes();
        indexes_.erase(oldest);
        indexAge_.pop_front();
    }
    indexBytes_ += bytes;
    Indexed& stored = indexes_[dir];
    stored.index = std::move(index);
    stored.age = indexAge_.insert(indexAge_.end(), dir);
}

bool NameCache::FindIndexed(uint64_t dir, const std::string& name, uint64_t* id) {
    auto it = indexes_.find(dir);
    if (it == indexes_.end())
        return false;
    // The splice moves the list node without invalidating the stored iterator. A lookup counts as
    // a use even when the name is not found.
    indexAge_.splice(indexAge_.end(), indexAge_, it->second.age);
    return it->second.index.Find(name, id);
}

void NameCache::Clear() {
    names_.clear();
    indexes_.clear();
    indexAge_.clear();
    scans_.clear();
    indexBytes_ = 0;
}

}  // namespace host::detail
