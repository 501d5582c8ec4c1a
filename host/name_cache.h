// The names looked up in each directory of a volume, as a kernel's name
// cache keeps them, and the index of large directories that walks keep
// scanning. A remembered name stands for the node that was loaded when it
// was found (its generation): a node loaded anew is found by a walk again.
// The index only ever finds: a name it lacks is walked for.
//
// Not locked: its owner, the node table, calls it under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

namespace host::detail {

// Names indexed per volume, at most.
inline constexpr size_t kIndexedNamesKept = 65536;

class NameCache {
public:
    struct Named {
        uint64_t id;
        uint64_t generation;   // of the node when the name was found
    };

    // At most `namesKept` names are remembered.
    explicit NameCache(size_t namesKept) : namesKept_(namesKept) {}

    // What `name` in `dir` was found to be, if remembered.
    bool Find(uint64_t dir, const std::string& name, Named* out) const;
    void Forget(uint64_t dir, const std::string& name);
    // Remembers what a walk found. When the cache is full, the names for
    // which `stale` holds (nodes no longer loaded) are forgotten first, and
    // all of them if that frees too little room.
    void Remember(uint64_t dir, const std::string& name, Named named,
                  const std::function<bool(const Named&)>& stale);

    // Counts a walk that scans `dir`: true when the directory should now be
    // indexed.
    bool CountScan(uint64_t dir);
    // The names of `dir` and the NodeId of the first record of each.
    void StoreIndex(uint64_t dir, std::unordered_map<std::string, uint64_t>&& names);
    // The NodeId of the first record called `name` in an indexed `dir`.
    bool FindIndexed(uint64_t dir, const std::string& name, uint64_t* id) const;

    void Clear();

private:
    struct Key {
        uint64_t dir;
        std::string name;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& key) const {
            return std::hash<std::string>()(key.name) ^ (std::hash<uint64_t>()(key.dir) * 0x9E3779B97F4A7C15ull);
        }
    };

    const size_t namesKept_;
    std::unordered_map<Key, Named, KeyHash> names_;
    std::unordered_map<uint64_t, std::unordered_map<std::string, uint64_t>> indexes_;
    size_t indexedNames_ = 0;
    std::unordered_map<uint64_t, uint32_t> scans_;   // walks that scanned each directory
};

}  // namespace host::detail
