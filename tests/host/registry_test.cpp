// The node registry over a tiny fake module: counts balance, unreferenced
// nodes stay cached up to a bound, concurrent get/put from many threads,
// loading without the registry's lock held (the fake's read_vnode calls
// get_vnode itself), and every node released before fs_unmount.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "host/name_cache.h"

namespace {

// Tests the host's bookkeeping of nodes with a module small enough to count everything it is asked
// to do. The host calls the Fake functions through kOps; they hand out heap records and note
// loads, releases and unmounts in the FakeState that gState points to. The tests take and drop
// Node handles, or call get_vnode and put_vnode as a module would, then compare the host's own
// counts with the fake's. gState must be set before nodes are loaded and stay set until the volume
// is gone, because unmounting writes to it.
struct FakeNode {
    uint64_t id;
};

// One per mount, freed by FakeUnmount. The root is a member and not a heap record, so it lives and
// dies with the volume, and hostId lets FakeReadVnode call back into the registry.
struct FakeVolume {
    int32_t hostId;
    FakeNode root{1};
};

// The atomic counters are touched by callbacks that may run on several threads at once; the plain
// fields are written around mount and unmount. The two values of -1 mean that no unmount has
// happened yet.
struct FakeState {
    std::atomic<int> reads{0};
    std::atomic<int> frees{0};
    std::atomic<int> live{0};           // records allocated by read_vnode, not yet freed
    std::atomic<int> rootReleases{0};
    int liveAtUnmount = -1;
    int rootReleasesAtUnmount = -1;
    int unmounts = 0;
    bool yieldInRead = false;
};
FakeState* gState = nullptr;

constexpr uint64_t kFailingId = uint64_t{1} << 40;
constexpr uint64_t kRecursiveBase = uint64_t{1} << 32;   // loading base + n first takes node n
constexpr uint64_t kFileId = 7;              // a regular file of kFileSize bytes
constexpr int64_t kFileSize = 5000;
constexpr uint32_t kReadPiece = 1000;        // the fake delivers at most this per fs_read

kern::status_t FakeMount(int32_t volumeId, const char* device, uint32_t, uint32_t, uint32_t, void** volume,
                         uint64_t* rootId) {
    if (std::strcmp(device, "refuse") == 0)
        return kern::kBadValue;
    auto* v = new FakeVolume{volumeId};
    // Publishes the root directly, so it never goes through FakeReadVnode during the mount. If
    // that is refused the host has not been given v, which must then be freed here.
    if (kern::new_vnode(volumeId, 1, &v->root) != kern::kOk) {
        delete v;
        return kern::kBadValue;
    }
    *volume = v;
    *rootId = 1;
    return kern::kOk;
}

kern::status_t FakeUnmount(void* volume) {
    // The counters are copied before the volume is freed, so a test can tell afterwards what had
    // already been released when the host called unmount.
    gState->liveAtUnmount = gState->live;
    gState->rootReleasesAtUnmount = gState->rootReleases;
    ++gState->unmounts;
    delete static_cast<FakeVolume*>(volume);
    return kern::kOk;
}

kern::status_t FakeReadVnode(void* volume, uint64_t id, int32_t, void** node) {
    auto* v = static_cast<FakeVolume*>(volume);
    ++gState->reads;
    // Must come before the recursive case: this id is 2^40, above kRecursiveBase, and would
    // otherwise be taken as a request for an inner node.
    if (id == kFailingId)
        return kern::kEntryNotFound;
    if (id == 1) {
        *node = &v->root;
        return kern::kOk;
    }
    // Giving up the processor here widens the gap in which a second thread can start loading the
    // same id, which is the race ConcurrentGetAndPut is after.
    if (gState->yieldInRead)
        for (int i = 0; i < 3; ++i)
            std::this_thread::yield();
    if (id > kRecursiveBase) {
        // Would deadlock if the registry held its lock around this call.
        void* inner = nullptr;
        if (kern::status_t s = kern::get_vnode(v->hostId, id - kRecursiveBase, &inner); s != kern::kOk)
            return s;
        // The inner node is given back at once but stays cached, so loading base + 5 leaves two
        // more live nodes and one more reference.
        kern::put_vnode(v->hostId, id - kRecursiveBase);
    }
    ++gState->live;
    *node = new FakeNode{id};
    return kern::kOk;
}

kern::status_t FakeWriteVnode(void* volume, void* node, int32_t) {
    // The root is recognised by its address. It is part of FakeVolume, so deleting it here would
    // free memory that was never allocated on its own.
    if (node == &static_cast<FakeVolume*>(volume)->root) {
        ++gState->rootReleases;
        return kern::kOk;
    }
    delete static_cast<FakeNode*>(node);
    --gState->live;
    ++gState->frees;
    return kern::kOk;
}

kern::status_t FakeRstat(void*, void* node, kern::stat* st) {
    const uint64_t id = static_cast<FakeNode*>(node)->id;
    st->st_ino = id;
    st->st_mode = id == kFileId ? (kern::kTypeRegular | 0444) : (kern::kTypeDir | 0555);
    st->st_size = id == kFileId ? kFileSize : 2048;
    return kern::kOk;
}

kern::status_t FakeRead(void*, void*, void*, int64_t pos, void* buffer, uint32_t* length) {
    uint32_t n = 0;
    // Past the end n stays 0 and the call still succeeds, which marks the end of the file; the
    // test also keeps a negative difference out of the cast. At position 4500 with 8000 bytes
    // wanted, the least of 8000, 1000 and 500 is 500.
    if (pos < kFileSize)
        n = static_cast<uint32_t>(std::min<int64_t>({*length, kReadPiece, kFileSize - pos}));
    for (uint32_t i = 0; i < n; ++i)
        static_cast<uint8_t*>(buffer)[i] = static_cast<uint8_t>(pos + i);
    *length = n;
    return kern::kOk;
}

kern::FsEntry MakeOps() {
    // The braces null every hook, and those not assigned below stay null, so tests on this module
    // have to keep to mounting, nodes, stat and read.
    kern::FsEntry ops{};
    ops.read_vnode = FakeReadVnode;
    ops.write_vnode = FakeWriteVnode;
    ops.rstat = FakeRstat;
    ops.read = FakeRead;
    ops.mount = FakeMount;
    ops.unmount = FakeUnmount;
    return ops;
}
const kern::FsEntry kOps = MakeOps();

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        gState = &state_;
        kern::status_t status = -1;
        volume_ = host::Volume::Mount(host::LinkedModule(&kOps), "disc", &status);
        ASSERT_TRUE(volume_);
        ASSERT_EQ(status, kern::kOk);
    }
    void TearDown() override {
        // Resetting the volume runs FakeUnmount and the node releases, which write through gState,
        // so the pointer can be cleared only afterwards.
        volume_.reset();
        gState = nullptr;
    }
    FakeState state_;
    std::unique_ptr<host::Volume> volume_;
};

TEST_F(Registry, CountsBalanceAndNodesStayCached) {
    EXPECT_EQ(volume_->ReferenceCount(), 1u);   // the mount's reference on the root
    EXPECT_EQ(volume_->LiveNodeCount(), 1u);
    {
        host::Node a;
        ASSERT_EQ(volume_->GetNode(5, &a), kern::kOk);
        EXPECT_EQ(a.id(), 5u);
        EXPECT_EQ(static_cast<FakeNode*>(a.data())->id, 5u);
        host::Node b = a.Clone();
        EXPECT_EQ(b.data(), a.data());
        // The mount's reference on the root, a and its clone b make three; the clone counts as a
        // reference of its own.
        EXPECT_EQ(volume_->ReferenceCount(), 3u);
        host::Node root = volume_->Root();
        EXPECT_EQ(root.id(), 1u);
        EXPECT_EQ(state_.reads, 1);   // the root was published, not loaded
    }
    EXPECT_EQ(volume_->ReferenceCount(), 1u);
    EXPECT_EQ(volume_->LiveNodeCount(), 2u);   // node 5 stays cached, unreferenced
    host::Node again;
    ASSERT_EQ(volume_->GetNode(5, &again), kern::kOk);
    EXPECT_EQ(state_.reads, 1);
    EXPECT_EQ(state_.frees, 0);
}

// A listing's look at an entry: a live node is the table's record; any
// other is loaded into a record of the handle's own, which goes back to the
// module with the handle and never enters the table.
TEST_F(Registry, LoadNodeKeepsEntriesOutOfTheTable) {
    host::Node live;
    ASSERT_EQ(volume_->GetNode(5, &live), kern::kOk);
    {
        host::Node same;
        ASSERT_EQ(volume_->LoadNode(5, &same), kern::kOk);
        EXPECT_EQ(same.data(), live.data());
        EXPECT_EQ(volume_->ReferenceCount(), 3u);
    }
    EXPECT_EQ(state_.reads, 1);
    {
        host::Node first, moved;
        ASSERT_EQ(volume_->LoadNode(7, &first), kern::kOk);
        EXPECT_EQ(static_cast<FakeNode*>(first.data())->id, 7u);
        moved = std::move(first);
        EXPECT_EQ(state_.reads, 2);
        EXPECT_EQ(volume_->LiveNodeCount(), 2u) << "node 7 entered the table";
        host::Node clone = moved.Clone();   // from the table: a record of its own
        EXPECT_NE(clone.data(), moved.data());
        EXPECT_EQ(volume_->LiveNodeCount(), 3u);
    }
    EXPECT_EQ(state_.frees, 1) << "the handle's own record went back with it";
    host::Node missing;
    EXPECT_EQ(volume_->LoadNode(kFailingId, &missing), kern::kEntryNotFound);
    EXPECT_FALSE(missing);
    EXPECT_EQ(volume_->ReferenceCount(), 2u);
}

TEST_F(Registry, FailedLoadLeavesNothing) {
    host::Node node;
    EXPECT_EQ(volume_->GetNode(kFailingId, &node), kern::kEntryNotFound);
    EXPECT_FALSE(node);
    EXPECT_EQ(volume_->LiveNodeCount(), 1u);
    EXPECT_EQ(volume_->ReferenceCount(), 1u);
}

TEST_F(Registry, ExtraPutsAreRefused) {
    // The death checks start the test program again for the child instead of merely forking it. In
    // debug builds the put must abort with the message; in release builds the statement just runs
    // and the inner EXPECT_EQ checks the returned value.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    {
        host::Node node;
        ASSERT_EQ(volume_->GetNode(5, &node), kern::kOk);
    }
    // Node 5 is cached with no reference; another put must not take it below zero.
    EXPECT_DEBUG_DEATH(EXPECT_EQ(kern::put_vnode(volume_->id(), 5), kern::kBadValue),
                       "put_vnode without a reference");
    EXPECT_DEBUG_DEATH(EXPECT_EQ(kern::put_vnode(volume_->id(), 12345), kern::kBadValue),
                       "put_vnode without a reference");
    EXPECT_EQ(volume_->ReferenceCount(), 1u);
    EXPECT_EQ(kern::new_vnode(volume_->id(), 5, nullptr), kern::kBadValue);   // already live
    EXPECT_EQ(kern::get_vnode(-5, 5, nullptr), kern::kBadValue);             // no such volume
}

TEST_F(Registry, ReadVnodeRunsWithoutTheLock) {
    host::Node node;
    ASSERT_EQ(volume_->GetNode(kRecursiveBase + 5, &node), kern::kOk);
    EXPECT_EQ(state_.reads, 2);
    EXPECT_EQ(volume_->ReferenceCount(), 2u);   // the root and this node; node 5 was put back
    EXPECT_EQ(volume_->LiveNodeCount(), 3u);
}

TEST_F(Registry, UnreferencedNodesAreBoundedAndReleasedOldestFirst) {
    constexpr uint64_t kKept = 4096, kExtra = 10;
    // Takes ids 2 to 4107, each dropped before the next is loaded, so they become unused in id
    // order. 4106 nodes against a bound of 4096 push out the ten oldest, ids 2 to 11, and leave
    // 4096 and the root.
    for (uint64_t id = 2; id < 2 + kKept + kExtra; ++id) {
        host::Node node;
        ASSERT_EQ(volume_->GetNode(id, &node), kern::kOk);
    }
    EXPECT_EQ(volume_->LiveNodeCount(), kKept + 1);
    EXPECT_EQ(state_.frees, static_cast<int>(kExtra));
    const int reads = state_.reads;
    host::Node newest, oldest;
    ASSERT_EQ(volume_->GetNode(1 + kKept + kExtra, &newest), kern::kOk);
    EXPECT_EQ(state_.reads, reads);       // still cached
    ASSERT_EQ(volume_->GetNode(2, &oldest), kern::kOk);
    EXPECT_EQ(state_.reads, reads + 1);   // was released, loads again
}

TEST_F(Registry, UnusedLimitCanBeLowered) {
    for (uint64_t id = 2; id < 102; ++id) {
        host::Node node;
        ASSERT_EQ(volume_->GetNode(id, &node), kern::kOk);
    }
    EXPECT_EQ(volume_->LiveNodeCount(), 101u);
    // Of ids 2 to 101 the ten newest, 92 to 101, remain, which with the root makes eleven.
    volume_->SetUnusedNodesKept(10);   // the oldest 90 go back at once
    EXPECT_EQ(volume_->LiveNodeCount(), 11u);
    EXPECT_EQ(state_.frees, 90);
    const int reads = state_.reads;
    {
        host::Node newest, oldest;
        ASSERT_EQ(volume_->GetNode(101, &newest), kern::kOk);
        EXPECT_EQ(state_.reads, reads);   // still cached
        ASSERT_EQ(volume_->GetNode(2, &oldest), kern::kOk);
        EXPECT_EQ(state_.reads, reads + 1);
    }
    // The lowered limit must go on holding for later loads and not act just once.
    for (uint64_t id = 200; id < 250; ++id) {
        host::Node node;
        ASSERT_EQ(volume_->GetNode(id, &node), kern::kOk);
    }
    EXPECT_EQ(volume_->LiveNodeCount(), 11u);
}

TEST_F(Registry, ConcurrentGetAndPut) {
    state_.yieldInRead = true;
    constexpr int kThreads = 8, kRounds = 3000;
    constexpr uint64_t kIds = 40;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // 7 and 40 share no factor, so a thread meets all 40 ids in every 40 rounds, and t
                // shifts the sequence: in round 0 thread 3 asks for id 5, which thread 0 reaches
                // in round 29.
                const uint64_t id = 2 + (static_cast<uint64_t>(i) * 7 + t) % kIds;
                host::Node node;
                if (volume_->GetNode(id, &node) != kern::kOk || node.id() != id ||
                    static_cast<FakeNode*>(node.data())->id != id) {
                    ++failures;
                    continue;
                }
                host::Node copy = node.Clone();
                if (i % 3 == 0) {
                    void* data = nullptr;   // the module's path: get_vnode / put_vnode
                    if (kern::get_vnode(volume_->id(), id, &data) != kern::kOk || data != node.data())
                        ++failures;
                    kern::put_vnode(volume_->id(), id);
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(volume_->ReferenceCount(), 1u);
    EXPECT_EQ(volume_->LiveNodeCount(), kIds + 1);
    // Records loaded twice in a race went back to the module at once.
    EXPECT_EQ(state_.live, static_cast<int>(kIds));
    // 40 ids are far below the bound on unused nodes, so nothing is released for lack of room. A
    // record freed so far can only be the surplus one of two simultaneous loads.
    EXPECT_EQ(state_.reads - state_.frees, static_cast<int>(kIds));
}

TEST_F(Registry, UnmountReleasesEveryNodeFirst) {
    for (uint64_t id = 2; id < 12; ++id) {
        host::Node node;
        ASSERT_EQ(volume_->GetNode(id, &node), kern::kOk);
    }
    volume_.reset();
    EXPECT_EQ(state_.unmounts, 1);
    EXPECT_EQ(state_.liveAtUnmount, 0);
    EXPECT_EQ(state_.rootReleasesAtUnmount, 1);   // the root goes back too
    EXPECT_EQ(state_.frees, 10);
}

TEST_F(Registry, ReadLoopsUntilLengthOrEnd) {
    host::Node file;
    ASSERT_EQ(volume_->GetNode(kFileId, &file), kern::kOk);
    std::vector<uint8_t> buffer(8000, 0xEE);
    size_t done = 0;
    // The fake gives at most 1000 bytes a call, so 3500 take at least four calls, and each must
    // continue at the right position and place in the buffer. The 0xEE after them shows that
    // nothing was written beyond the requested length.
    ASSERT_EQ(volume_->Read(file, 100, buffer.data(), 3500, &done), kern::kOk);
    EXPECT_EQ(done, 3500u);
    for (size_t i = 0; i < done; ++i)
        ASSERT_EQ(buffer[i], static_cast<uint8_t>(100 + i)) << i;
    EXPECT_EQ(buffer[3500], 0xEE);
    ASSERT_EQ(volume_->Read(file, 4500, buffer.data(), buffer.size(), &done), kern::kOk);
    EXPECT_EQ(done, 500u);   // stops at the end of the file
    EXPECT_EQ(volume_->Read(file, -1, buffer.data(), 1, &done), kern::kBadValue);
}

TEST(RegistryMount, RefusedMountLeavesNothing) {
    FakeState state;
    gState = &state;
    kern::status_t status = 0;
    EXPECT_FALSE(host::Volume::Mount(host::LinkedModule(&kOps), "refuse", &status));
    EXPECT_EQ(status, kern::kBadValue);
    // Unmount must not run for a mount that failed, as there is no volume to hand it.
    EXPECT_EQ(state.unmounts, 0);
    EXPECT_FALSE(host::Volume::Mount(nullptr, "disc", &status));
    EXPECT_NE(status, kern::kOk);
    gState = nullptr;
}

// The directory index of large directories: every name found whole, the
// first record of a name kept, names it does not hold not found, whatever
// their hash (names that differ in one byte, in their length, in a NUL).
TEST(DirectoryIndex, FindsExactlyTheNamesItHolds) {
    host::detail::DirectoryIndex index;
    uint64_t id = 0;
    EXPECT_FALSE(index.Find("anything", &id));
    constexpr int kNames = 100000;
    for (int i = 0; i < kNames; ++i)
        ASSERT_TRUE(index.Add("entry-" + std::to_string(i) + ".dat", 1000 + static_cast<uint64_t>(i)));
    EXPECT_FALSE(index.Add("entry-7.dat", 5));   // a later record of a name
    const std::string withNul("entry-8.dat\0x", 13);
    EXPECT_TRUE(index.Add(withNul, 42));
    EXPECT_TRUE(index.Add(std::string(300, 'n'), 43));
    EXPECT_EQ(index.size(), static_cast<size_t>(kNames) + 2);
    for (int i = 0; i < kNames; ++i) {
        ASSERT_TRUE(index.Find("entry-" + std::to_string(i) + ".dat", &id)) << i;
        ASSERT_EQ(id, 1000 + static_cast<uint64_t>(i));
    }
    ASSERT_TRUE(index.Find("entry-7.dat", &id));
    EXPECT_EQ(id, 1007u);
    ASSERT_TRUE(index.Find(withNul, &id));
    EXPECT_EQ(id, 42u);
    ASSERT_TRUE(index.Find(std::string(300, 'n'), &id));
    EXPECT_EQ(id, 43u);
    id = 0;
    for (const std::string& absent : {std::string("entry-100000.dat"), std::string("entry-1.da"),
                                      std::string("entry-1.datx"), std::string("Entry-1.dat"), std::string(),
                                      std::string("entry-8.dat\0y", 13), std::string(299, 'n')})
        EXPECT_FALSE(index.Find(absent, &id)) << absent;
    EXPECT_EQ(id, 0u);   // written only when found
    // About 40 bytes a name of this length, the table's slack included.
    EXPECT_LT(index.bytes(), static_cast<size_t>(kNames) * 64);
}

}  // namespace
