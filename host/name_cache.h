// The names looked up in each directory of a volume, as a kernel's name
// cache keeps them, and the index of large directories that walks keep
// scanning. A remembered name stands for the node that was loaded when it
// was found (its generation): a node loaded anew is found by a walk again.
// The index only ever finds: a name it lacks is walked for (the module's
// walk may know a name under more spellings than the listing shows).
//
// Not locked: its owner, the node table, calls it under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace host::detail {

// Bytes the directory indexes of one volume may take, together: a
// directory of 1,000,000 entries of 17-byte names takes about 40 MiB.
inline constexpr size_t kIndexBytesKept = 96 * 1024 * 1024;
// Directories whose scans are counted, at most.
inline constexpr size_t kScansCounted = 65536;

// The names of one directory and the NodeId of the first record of each,
// kept compact: the names one after another in one buffer, one 16-byte
// entry per name, one open-addressed table of 4-byte slots. Found names are
// compared whole, so the index answers exactly what the directory holds.
class DirectoryIndex {
public:
    // Adds the name of a record; false when the name was there already (the
    // first record of a name is the one a walk finds).
    bool Add(std::string_view name, uint64_t id);
    bool Find(std::string_view name, uint64_t* id) const;
    size_t size() const { return entries_.size(); }
    // What it holds in memory.
    size_t bytes() const {
        return names_.capacity() + entries_.capacity() * sizeof(Entry) + slots_.capacity() * sizeof(uint32_t);
    }

private:
    struct Entry {
        uint64_t id;
        uint32_t at;     // where its name starts in names_: two bytes of length, then the name
        uint32_t hash;
    };
    static uint32_t Hash(std::string_view name);
    std::string_view NameAt(uint32_t at) const;
    // The slot that holds `name`, or the free slot where it would go.
    size_t Slot(std::string_view name, uint32_t hash) const;
    void Grow();

    std::string names_;
    std::vector<Entry> entries_;
    std::vector<uint32_t> slots_;   // index into entries_ plus one; 0 for a free slot
};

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

    // Counts a walk that scans `dir`: how many have scanned it, this one
    // included.
    uint32_t CountScan(uint64_t dir);
    // The index of `dir`. The indexes used longest ago make room for it; one
    // larger than all of them may be is not kept.
    void StoreIndex(uint64_t dir, DirectoryIndex&& index);
    // The NodeId of the first record called `name` in an indexed `dir`.
    bool FindIndexed(uint64_t dir, const std::string& name, uint64_t* id);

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
    struct Indexed {
        DirectoryIndex index;
        std::list<uint64_t>::iterator age;
    };
    std::unordered_map<uint64_t, Indexed> indexes_;
    std::list<uint64_t> indexAge_;   // indexed directories, least recently used first
    size_t indexBytes_ = 0;
    std::unordered_map<uint64_t, uint32_t> scans_;   // walks that scanned each directory
};

}  // namespace host::detail
