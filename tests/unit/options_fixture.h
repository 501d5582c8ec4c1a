// The fixture of the tests of mount options: mounting with option bits,
// listing a directory's names and ids, walking from the root, counting the
// reads of a block, and reading a file whole or in part through fs_entry.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/unit/fixture.h"

namespace unit {

using namespace image;

// A supplementary descriptor with the given escape sequences and root.
inline Bytes Svd(const Record& root, std::string_view escapes = "%/E") {
    Pvd p;
    p.type = 2;
    p.root = root;
    Bytes b = MakePvd(p);
    std::memcpy(b.data() + 88, escapes.data(), escapes.size());
    return b;
}

inline Pvd PvdWithRoot(Record root) {
    Pvd p;
    p.root = std::move(root);
    return p;
}

inline constexpr uint32_t kPrimaryRoot = 20;
inline constexpr uint32_t kJolietRoot = 21;
inline constexpr uint32_t kData = 30;
inline constexpr uint32_t kBlocks = 40;

class OptionsTest : public ModuleTest {
protected:
    IsoVolume* MountWith(Bytes bytes, uint32_t options) {
        K().AddDevice(kDevice, std::move(bytes));
        void* cookie = nullptr;
        uint64_t root = 0;
        const status_t status = fs_entry.mount(kVolumeId, kDevice, options, 0, 0, &cookie, &root);
        EXPECT_EQ(status, 0) << "mount failed";
        if (status != 0) return nullptr;
        volume_ = static_cast<IsoVolume*>(cookie);
        K().volumes[kVolumeId] = cookie;
        return volume_;
    }

    // The names and ids of a directory's listing, "." and ".." left out.
    std::vector<std::pair<std::string, uint64_t>> List(uint64_t dirId) {
        std::vector<std::pair<std::string, uint64_t>> out;
        IsoNode* dir = Get(dirId);
        if (dir == nullptr) return out;
        void* cookie = nullptr;
        EXPECT_EQ(fs_entry.opendir(volume_, dir, &cookie), 0);
        alignas(kern::dirent) uint8_t buffer[26 + 1024];
        for (int guard = 0; guard < 1000; guard++) {
            int32_t count = 0;
            const status_t status = fs_entry.readdir(volume_, dir, cookie, &count,
                                                     reinterpret_cast<kern::dirent*>(buffer), sizeof buffer);
            EXPECT_EQ(status, 0);
            if (status != 0 || count == 0) break;
            const std::string name(reinterpret_cast<const char*>(buffer + 26));
            const auto* entry = reinterpret_cast<const kern::dirent*>(buffer);
            if (name != "." && name != "..") out.emplace_back(name, entry->d_ino);
        }
        fs_entry.free_dircookie(volume_, dir, cookie);
        Put(dirId);
        return out;
    }

    std::vector<std::string> Names(uint64_t dirId) {
        std::vector<std::string> out;
        for (const auto& [name, id] : List(dirId)) out.push_back(name);
        return out;
    }

    // fs_walk from the root; 0 when not found.
    uint64_t Walk(const std::string& name) {
        uint64_t id = 0;
        IsoNode* root = Get(kRootNodeId);
        const status_t status = fs_entry.walk(volume_, root, name.c_str(), nullptr, &id);
        Put(kRootNodeId);
        if (status != 0) return 0;
        Put(id);
        return id;
    }

    int ReadsOfBlock(uint32_t block) {
        int n = 0;
        for (const fake::ReadCall& r : K().reads)
            if (r.pos == static_cast<int64_t>(block) * kBlockSize) n++;
        return n;
    }
    // fs_read of `want` bytes at `pos` of node `id`: the status, the bytes
    // placed in `out`.
    status_t Read(uint64_t id, int64_t pos, uint32_t want, Bytes* out) {
        IsoNode* node = Get(id);
        if (node == nullptr) return kern::kBadValue;
        out->assign(want, 0);
        uint32_t length = want;
        const status_t status = fs_entry.read(volume_, node, nullptr, pos, out->data(), &length);
        out->resize(length <= want ? length : want);
        Put(id);
        return status;
    }

    // fs_rstat of node `id`.
    kern::stat Stat(uint64_t id) {
        kern::stat st = {};
        IsoNode* node = Get(id);
        if (node == nullptr) return st;
        EXPECT_EQ(fs_entry.rstat(volume_, node, &st), 0);
        Put(id);
        return st;
    }
};

}  // namespace unit
