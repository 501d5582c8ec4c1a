// The name cache and directory index of a volume (see name_cache.h), each
// bounded so that a disc of any size keeps them small.
#include "host/name_cache.h"

namespace host::detail {

namespace {

// A directory is indexed once walks have scanned it this often.
constexpr uint32_t kWalksBeforeIndex = 2;

}  // namespace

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
    // The sweep runs only at the limit, so most inserts cost no scan. If half the limit or more
    // survives it, everything goes: with a limit of 4096, 2048 survivors clear the map. Otherwise
    // a cache full of live names would be swept again on nearly every insert.
    if (names_.size() >= namesKept_) {
        for (auto it = names_.begin(); it != names_.end();) {
            if (stale(it->second))
                it = names_.erase(it);
            else
                ++it;
        }
        if (names_.size() >= namesKept_ / 2)
            names_.clear();
    }
    names_.insert_or_assign(Key{dir, name}, named);
}

bool NameCache::CountScan(uint64_t dir) {
    if (scans_.size() >= kIndexedNamesKept)
        scans_.clear();
    // Equality, not "at least": the second scan returns true and later ones false, so the caller
    // is told once. Clearing the counts above starts them over, and a directory can then be
    // reported again.
    return ++scans_[dir] == kWalksBeforeIndex;
}

void NameCache::StoreIndex(uint64_t dir, std::unordered_map<std::string, uint64_t>&& names) {
    // An index too large for the whole allowance is dropped before the others are touched, so one
    // huge directory does not evict them.
    if (names.size() > kIndexedNamesKept)
        return;
    // No index is evicted singly: when the sum would pass the limit, all go and the total restarts
    // at zero.
    if (indexedNames_ + names.size() > kIndexedNamesKept) {
        indexes_.clear();
        indexedNames_ = 0;
    }
    indexedNames_ += names.size();
    indexes_[dir] = std::move(names);
}

bool NameCache::FindIndexed(uint64_t dir, const std::string& name, uint64_t* id) const {
    auto index = indexes_.find(dir);
    if (index == indexes_.end())
        return false;
    auto it = index->second.find(name);
    if (it == index->second.end())
        return false;
    *id = it->second;
    return true;
}

void NameCache::Clear() {
    names_.clear();
    indexes_.clear();
    scans_.clear();
    indexedNames_ = 0;
}

}  // namespace host::detail
