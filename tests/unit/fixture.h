// What the unit tests share: a fixture that resets the test kernel before
// each test and, after it, proves that the module left nothing behind (heap
// blocks, open descriptors, node references); mounting a built image through
// fs_entry; and buffers with an inaccessible page right after their last
// byte, so that a decoder that reads one byte too far faults.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "iso/iso.h"
#include "kernel/kernel.h"
#include "tests/support/fake_kernel.h"
#include "tests/support/image_builder.h"

namespace unit {

using image::Bytes;
using image::DirRecord;
using image::DotDotRecord;
using image::DotRecord;
using image::FileRecord;
using image::Record;

// Fill bytes for out-parameters: a failure must leave them as they were.
inline constexpr uint8_t kSentinelByte = 0xA5;
inline constexpr uint64_t kSentinelId = 0xA5A5A5A5A5A5A5A5ull;
inline void* const kSentinelPtr = reinterpret_cast<void*>(0xA5A5A5A5A5A5A5A5ull);

inline constexpr const char* kDevice = "/dev/disc";
inline constexpr int32_t kVolumeId = 7;

// Bytes placed flush against an inaccessible page: reading past the last
// byte faults at once, in any build.
class Guarded {
public:
    explicit Guarded(const Bytes& bytes) : size_(bytes.size()) {
        long page = sysconf(_SC_PAGESIZE);
        size_t dataPages = (size_ + page - 1) / page + 1;
        mapped_ = (dataPages + 1) * page;
        void* base = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                          -1, 0);
        if (base == MAP_FAILED) {
            base_ = nullptr;
            return;
        }
        base_ = static_cast<uint8_t*>(base);
        mprotect(base_ + dataPages * page, page, PROT_NONE);
        data_ = base_ + dataPages * page - size_;
        if (size_ > 0)
            std::memcpy(data_, bytes.data(), size_);
    }
    ~Guarded() {
        if (base_ != nullptr)
            munmap(base_, mapped_);
    }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t mapped_ = 0;
};

inline std::string Str(const char* s) { return s != nullptr ? std::string(s) : "<null>"; }

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::Reset();
        fake::SetOperations(&fs_entry);
    }

    void TearDown() override {
        fake::FakeKernel& k = fake::Kernel();
        if (checkBalance_) {
            EXPECT_EQ(k.ExtraReferences(), 0) << "node references not given back";
            EXPECT_EQ(k.badPuts, 0) << "put_vnode without a reference";
        }
        if (volume_ != nullptr)
            Unmount();
        if (checkLeaks_) {
            EXPECT_EQ(k.Outstanding(), 0u) << "heap blocks left allocated";
            EXPECT_EQ(k.badFrees, 0) << "free of a block the heap did not give out";
            EXPECT_TRUE(k.openFds.empty()) << "device left open";
        }
        fake::Reset();
    }

    fake::FakeKernel& K() { return fake::Kernel(); }

    // Mounts `bytes` as kDevice through fs_entry.mount and registers the
    // volume with the test kernel; null (with a test failure) if it fails.
    IsoVolume* Mount(Bytes bytes) {
        K().AddDevice(kDevice, std::move(bytes));
        return MountDevice(kDevice);
    }
    IsoVolume* MountDevice(const char* path) {
        void* cookie = nullptr;
        uint64_t root = 0;
        status_t status = fs_entry.mount(kVolumeId, path, 0, 0, 0, &cookie, &root);
        EXPECT_EQ(status, 0) << "mount failed";
        if (status != 0)
            return nullptr;
        volume_ = static_cast<IsoVolume*>(cookie);
        K().volumes[kVolumeId] = cookie;
        return volume_;
    }
    // Drops every node as a kernel does, then fs_unmount.
    status_t Unmount() {
        K().ReleaseAll(kVolumeId);
        status_t status = fs_entry.unmount(volume_);
        volume_ = nullptr;
        K().volumes.erase(kVolumeId);
        return status;
    }

    // A node through the registry (get_vnode); the caller puts it back.
    IsoNode* Get(uint64_t id) {
        void* node = nullptr;
        status_t status = kern::get_vnode(kVolumeId, id, &node);
        EXPECT_EQ(status, 0) << "get_vnode " << id;
        return status == 0 ? static_cast<IsoNode*>(node) : nullptr;
    }
    void Put(uint64_t id) { EXPECT_EQ(kern::put_vnode(kVolumeId, id), 0); }

    IsoVolume* volume_ = nullptr;
    bool checkLeaks_ = true;
    bool checkBalance_ = true;
};

}  // namespace unit
