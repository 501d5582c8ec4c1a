// Node loading and release: fs_read_vnode for the root and for records
// named by block and offset (bounds, zero bytes, relocation marks, device
// failures, short reads, relocated directories taking their length from
// the child extent), fs_write_vnode, and fs_access.
#include <cstring>

#include "tests/unit/fixture.h"

namespace unit {
namespace {


// Mounts one small disc before each test, then goes through the driver's entry points as the
// kernel would: Load gets a node by its id, Release hands it back. The tests compare the fake
// kernel's counts of reads, allocations and outstanding memory from before and after, so a
// baseline has to be taken after the mount and before the call under test.
class NodeTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        // Tests name these records by their index, as the rows of RelocationCase do, so a record
        // inserted in the middle shifts the cases behind it. One added at the end moves afterLast
        // along, since that is computed from the last record.
        root_ = {
            DotRecord(18, 2048),
            DotDotRecord(18, 2048),
            FileRecord("FILE.TXT;1", 30, 5000),
            DirRecord("DIR", 19, 2048),
            DirRecord("RELOC", 40, 2048, image::RE()),
            FileRecord("DEEP", 0, 0, image::CL(25)),
            DirRecord("DEEPDIR", 26, 2048, image::CL(26)),
            FileRecord("BROKEN", 0, 0, image::CL(27)),
            FileRecord("LOST", 0, 0, image::CL(5000)),
        };
        offsets_ = image::LayoutOffsets(root_);
        image::ImageWriter w(30);
        w.PutDirectory(18, root_);
        w.PutDirectory(19, {DotRecord(19, 2048), DotDotRecord(18, 2048)});
        // The child's own length, 4096, differs from the 0 in the DEEP placeholder, which shows
        // where the node's length came from. The next child does the same with 6144 against the
        // 2048 of DEEPDIR.
        w.PutDirectory(25, {DotRecord(25, 4096), DotDotRecord(18, 2048)});
        w.PutDirectory(26, {DotRecord(26, 6144), DotDotRecord(18, 2048)});
        // Block 27 stays zero: no "." record there.
        w.PutFile(30, image::Pattern(5000));
        w.PutPvd(image::Pvd{});
        ASSERT_NE(Mount(w.Take()), nullptr);
    }

    // The id holds the block from bit 30 up and the byte offset below it. FILE.TXT comes after two
    // records of 34 bytes, so Id(2) is 18 * 2^30 + 68.
    uint64_t Id(size_t index) const { return image::RecordId(18, offsets_[index]); }

    status_t Load(uint64_t id, IsoNode** node) {
        // Starts from the caller's value, so a sentinel put in *node comes back unchanged when
        // read_vnode fails without writing its output.
        void* out = *node;
        status_t status = fs_entry.read_vnode(volume_, id, 0, &out);
        *node = static_cast<IsoNode*>(out);
        return status;
    }
    void Release(IsoNode* node) { EXPECT_EQ(fs_entry.write_vnode(volume_, node, 0), 0); }

    std::vector<Record> root_;
    std::vector<size_t> offsets_;
};

TEST_F(NodeTest, RootIsTheEmbeddedRecord) {
    size_t reads = K().reads.size();
    int allocations = K().allocations;
    // The second pass shows that the root can be handed out repeatedly without a read or an
    // allocation.
    for (int i = 0; i < 2; ++i) {
        IsoNode* node = nullptr;
        ASSERT_EQ(Load(1, &node), 0);
        EXPECT_EQ(node, &volume_->rootNode);
    }
    EXPECT_EQ(K().reads.size(), reads) << "no device read for the root";
    EXPECT_EQ(K().allocations, allocations) << "no record allocated for the root";
}

TEST_F(NodeTest, ReleasingTheRootFreesNothing) {
    size_t outstanding = K().Outstanding();
    char* name = volume_->rootNode.name;
    EXPECT_EQ(fs_entry.write_vnode(volume_, &volume_->rootNode, 0), 0);
    EXPECT_EQ(K().Outstanding(), outstanding);
    // Comparing the pointer as well as the text catches a name that was freed and replaced by an
    // equal copy.
    EXPECT_EQ(volume_->rootNode.name, name);
    EXPECT_STREQ(volume_->rootNode.name, ".");
    IsoNode* node = nullptr;
    ASSERT_EQ(Load(1, &node), 0);
    EXPECT_STREQ(node->name, ".");
}

TEST_F(NodeTest, LoadsARecordByBlockAndOffset) {
    size_t outstanding = K().Outstanding();
    size_t reads = K().reads.size();
    IsoNode* node = nullptr;
    ASSERT_EQ(Load(Id(2), &node), 0);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(K().reads.size(), reads + 1) << "one block read";
    EXPECT_EQ(K().reads.back().pos, 18 * 2048);
    EXPECT_EQ(K().reads.back().count, 2048u);
    EXPECT_EQ(node->id, Id(2));
    EXPECT_EQ(node->parentId, 0u);
    EXPECT_STREQ(node->name, "FILE.TXT");
    EXPECT_EQ(node->startBlock, 30u);
    EXPECT_EQ(node->dataLength, 5000u);
    // With no Rock Ridge mode in the record, a file gets the regular file type 0100000 and read
    // permission for all, 0444.
    EXPECT_EQ(node->rrAttr[0].st_mode, 0100444u);
    Release(node);
    EXPECT_EQ(K().Outstanding(), outstanding);
}

TEST_F(NodeTest, FreshDirectoryHasNoParentYet) {
    IsoNode* node = nullptr;
    ASSERT_EQ(Load(Id(3), &node), 0);
    EXPECT_EQ(node->fileFlags & 0x02, 0x02);
    EXPECT_EQ(node->parentId, 0u);
    EXPECT_EQ(node->id, Id(3));
    Release(node);
}

TEST_F(NodeTest, DotRecordsOfADirectoryLoad) {
    IsoNode* node = nullptr;
    // A "." record is 33 fixed bytes and a one-byte identifier, so ".." begins at offset 34 of
    // block 19. Its extent is the parent's block, 18.
    ASSERT_EQ(Load(image::RecordId(19, 34), &node), 0);
    EXPECT_STREQ(node->name, "..");
    EXPECT_EQ(node->startBlock, 18u);
    Release(node);
}

struct LoadFailure {
    const char* name;
    uint64_t id;
    status_t status;
};

TEST_F(NodeTest, LoadFailuresLeaveNothing) {
    // The first byte past the last record: still inside the block, but zero where a record's
    // length byte would stand.
    uint64_t afterLast = image::RecordId(18, offsets_.back() + image::RecordSize(root_.back()));
    // Two refusals are told apart. An offset that cannot lie in a block, 2048 or more, is a bad
    // value; an offset within it that starts no decodable record, such as 2047, is an entry not
    // found. The relocation mark differs: there is a whole record at Id(4), yet it is refused as a
    // bad value.
    const LoadFailure cases[] = {
        {"offset equals the block size", (uint64_t{18} << 30) + 2048, kern::kBadValue},
        {"offset beyond the block", (uint64_t{18} << 30) + 0x3FFFFFFF, kern::kBadValue},
        {"offset 2047", (uint64_t{18} << 30) + 2047, kern::kEntryNotFound},
        {"zero bytes after the last record", afterLast, kern::kEntryNotFound},
        {"zero block", uint64_t{27} << 30, kern::kEntryNotFound},
        {"inside a record", Id(2) + 1, kern::kEntryNotFound},
        {"relocation mark", Id(4), kern::kBadValue},
        {"id 0", 0, kern::kEntryNotFound},
    };
    for (const LoadFailure& c : cases) {
        SCOPED_TRACE(c.name);
        size_t outstanding = K().Outstanding();
        IsoNode* node = static_cast<IsoNode*>(kSentinelPtr);
        EXPECT_EQ(Load(c.id, &node), c.status);
        EXPECT_EQ(node, kSentinelPtr) << "no node handed out";
        EXPECT_EQ(K().Outstanding(), outstanding) << "record and strings freed";
    }
}

TEST_F(NodeTest, OffsetIsCheckedAgainstTheLogicalBlockSize) {
    // A descriptor that says 512: offsets from 512 on are refused, below
    // it the record is decoded.
    volume_->logicalBlockSize = 512;
    // One sentinel serves both refused loads, and 512 itself is already out of range. FILE.TXT at
    // offset 68 lies below the limit, so it still loads.
    IsoNode* node = static_cast<IsoNode*>(kSentinelPtr);
    EXPECT_EQ(Load(image::RecordId(18, 512), &node), kern::kBadValue);
    EXPECT_EQ(Load(image::RecordId(18, 600), &node), kern::kBadValue);
    EXPECT_EQ(node, kSentinelPtr);
    ASSERT_EQ(Load(Id(2), &node), 0);
    EXPECT_STREQ(node->name, "FILE.TXT");
    Release(node);
}

TEST_F(NodeTest, DeviceFailures) {
    struct Case {
        const char* name;
        void (*arrange)(fake::FakeKernel& k);
        status_t status;
    };
    // The numbers given to the fault calls count from the moment they are armed, after the mount's
    // own reads and allocations. The load allocates the record first and its name second, so
    // failing number 2 leaves a record that has to be freed again.
    const Case cases[] = {
        {"read fails", [](fake::FakeKernel& k) { k.FailRead(1, fake::kEIO); }, fake::kEIO},
        {"read fails otherwise", [](fake::FakeKernel& k) { k.FailRead(1, fake::kENODEV); },
         fake::kENODEV},
        {"short read", [](fake::FakeKernel& k) { k.ShortRead(1, 1000); }, kern::kIoError},
        {"nothing read", [](fake::FakeKernel& k) { k.ShortRead(1, 0); }, kern::kIoError},
        {"record allocation", [](fake::FakeKernel& k) { k.FailAllocation(1); }, kern::kNoMemory},
        {"name allocation", [](fake::FakeKernel& k) { k.FailAllocation(2); }, kern::kNoMemory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t outstanding = K().Outstanding();
        c.arrange(K());
        IsoNode* node = static_cast<IsoNode*>(kSentinelPtr);
        EXPECT_EQ(Load(Id(2), &node), c.status);
        EXPECT_EQ(node, kSentinelPtr);
        EXPECT_EQ(K().Outstanding(), outstanding);
        K().failAllocations.clear();
    }
}

TEST_F(NodeTest, NoReadWhenTheRecordCannotBeAllocated) {
    size_t reads = K().reads.size();
    K().FailAllocation(1);
    IsoNode* node = nullptr;
    EXPECT_EQ(Load(Id(2), &node), kern::kNoMemory);
    // Allocation comes before device access, so a failed one costs no read.
    EXPECT_EQ(K().reads.size(), reads);
}

// ---- relocated directories -----------------------------------------------------

// A CL placeholder loads as a directory at the child's block. Its length is
// that of the child's "." record, unless the placeholder already was a
// directory; a child that does not decode leaves the placeholder's length;
// a device error or a child past the device's end is not an empty
// directory: the load fails with it.
struct RelocationCase {
    const char* name;
    size_t index;   // the placeholder's place in root_
    void (*arrange)(fake::FakeKernel& k);
    status_t status;
    uint32_t childBlock;   // the CL's block: the node's start block
    uint32_t dataLength;
    size_t reads;          // device reads the load makes; the child's block last
};

TEST_F(NodeTest, RelocatedDirectories) {
    // Read 1 is the placeholder's block 18 and read 2 the child's, so faults aimed at the child
    // use number 2. DEEP has length 0 and takes 4096 from block 25 with two reads; DEEPDIR is
    // already a directory, keeps 2048 and needs one read.
    const RelocationCase cases[] = {
        {"length from the child's . record", 5, nullptr, 0, 25, 4096, 2},
        {"placeholder already a directory keeps its length", 6, nullptr, 0, 26, 2048, 1},
        {"child read short", 5, [](fake::FakeKernel& k) { k.ShortRead(2, 100); }, kern::kIoError, 25, 0, 2},
        {"no . record in the child", 7, nullptr, 0, 27, 0, 2},
        {"child beyond the device", 8, nullptr, kern::kIoError, 5000, 0, 2},
        {"child read fails", 5, [](fake::FakeKernel& k) { k.FailRead(2, fake::kEIO); },
         fake::kEIO, 25, 0, 2},
    };
    for (const RelocationCase& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t outstanding = K().Outstanding();
        const size_t reads = K().reads.size();
        if (c.arrange != nullptr) c.arrange(K());
        IsoNode* node = static_cast<IsoNode*>(kSentinelPtr);
        ASSERT_EQ(Load(Id(c.index), &node), c.status);
        ASSERT_EQ(K().reads.size(), reads + c.reads);
        // With a single read the last position is the placeholder's block, so the child's is
        // compared only after two; for block 25 that is byte 51200.
        if (c.reads == 2) {
            EXPECT_EQ(K().reads.back().pos, int64_t{c.childBlock} * 2048);
        }
        if (c.status != 0) {
            EXPECT_EQ(node, kSentinelPtr) << "no node handed out";
        } else {
            EXPECT_STREQ(node->name, root_[c.index].identifier.c_str());
            EXPECT_EQ(node->fileFlags & 0x02, 0x02);
            EXPECT_EQ(node->startBlock, c.childBlock);
            EXPECT_EQ(node->dataLength, c.dataLength);
            // 040000 is the directory type, 0555 read and search permission for all.
            EXPECT_EQ(node->rrAttr[0].st_mode, 040555u);
            Release(node);
        }
        EXPECT_EQ(K().Outstanding(), outstanding);
    }
}

// ---- release -------------------------------------------------------------------------

TEST_F(NodeTest, ReleaseFreesRecordAndStrings) {
    EXPECT_EQ(fs_entry.write_vnode(volume_, nullptr, 0), 0);
    const size_t outstanding = K().Outstanding();   // the volume and its root

    auto* bare = static_cast<IsoNode*>(kern::calloc(1, sizeof(IsoNode)));
    ASSERT_NE(bare, nullptr);
    // An id other than 1, the root's. calloc leaves both strings null, and release has to cope
    // with that.
    bare->id = 77;
    Release(bare);
    EXPECT_EQ(K().Outstanding(), outstanding);

    auto* full = static_cast<IsoNode*>(kern::calloc(1, sizeof(IsoNode)));
    ASSERT_NE(full, nullptr);
    full->id = 78;
    full->name = kern::strdup("name");
    full->linkTarget = kern::strdup("target");
    Release(full);
    EXPECT_EQ(K().Outstanding(), outstanding);
    EXPECT_EQ(K().badFrees, 0);
}

// ---- access --------------------------------------------------------------------------

TEST_F(NodeTest, AccessRefusesWritesOnly) {
    IsoNode* file = nullptr;
    IsoNode* dir = nullptr;
    ASSERT_EQ(Load(Id(2), &file), 0);
    ASSERT_EQ(Load(Id(3), &dir), 0);
    IsoNode* nodes[] = {&volume_->rootNode, file, dir};
    struct Case {
        int32_t mode;
        status_t status;
    };
    // The write bit decides by itself: adding read or execute to it does not change the refusal,
    // and mode 0 passes.
    const Case cases[] = {
        {0, 0},
        {kern::kAccessRead, 0},
        {kern::kAccessExecute, 0},
        {kern::kAccessRead | kern::kAccessExecute, 0},
        {kern::kAccessWrite, kern::kReadOnlyDevice},
        {kern::kAccessWrite | kern::kAccessRead, kern::kReadOnlyDevice},
        {kern::kAccessWrite | kern::kAccessRead | kern::kAccessExecute, kern::kReadOnlyDevice},
    };
    for (IsoNode* node : nodes) {
        for (const Case& c : cases) {
            SCOPED_TRACE(Str(node->name) + " mode " + std::to_string(c.mode));
            EXPECT_EQ(fs_entry.access(volume_, node, c.mode), c.status);
        }
    }
    Release(file);
    Release(dir);
}

}  // namespace
}  // namespace unit
