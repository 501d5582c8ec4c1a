// Directory listing: ISOReadDirEnt on cursors over crafted extents (block
// boundaries, empty and zero-padded extents, entry buffers one byte too
// small, the d_name / d_reclen layout, records that do not decode, device
// errors, the end repeated until a rewind) and the fs_ operations that
// open, read, rewind, close and free a listing.
#include <cstring>

#include "tests/unit/fixture.h"

namespace unit {
namespace {


// The name field starts at byte 26 of an entry, so this leaves 256 bytes for a name and its
// terminator.
constexpr size_t kEntrySize = 26 + 256;
// Written over the buffer before each call, so a byte that still holds this value afterwards was
// not touched by the module.
constexpr uint8_t kFill = 0xEE;

// A record of exactly `size` bytes with an odd-length identifier (no
// padding byte) and zero System Use bytes.
Record Sized(std::string id, size_t size) {
    // The fixed part of a record takes 33 bytes and the identifier follows it; System Use fills
    // the rest. FILE0.TXT at 255 bytes gets 255 - 33 - 9 = 213 zero bytes. `size` must be at least
    // 33 plus the identifier length, because the subtraction is unsigned. The length is taken from
    // the record, since `id` has been moved from.
    Record r = FileRecord(std::move(id), 60, 10);
    r.systemUse.assign(size - 33 - r.identifier.size(), 0);
    return r;
}

// Result of one listing call, copied out of the raw buffer. Next() sets `ino` and `reclen`, Read()
// sets `count`; whatever a call does not set stays zero or empty, and some tests compare those
// empty names.
struct Entry {
    status_t status;
    std::string name;
    uint64_t ino;
    uint16_t reclen;
    int32_t count;   // fs_readdir's entry count
};

// Mounts one crafted image per test and drives ISOReadDirEnt directly with hand-made cursors,
// without going through opendir.
class DirTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        image::ImageWriter w(60);
        // Block 18: the root.
        root_ = {DotRecord(18, 2048), DotDotRecord(18, 2048), FileRecord("FILE.TXT;1", 59, 10),
                 DirRecord("DIR", 52, 4096), FileRecord("ABCDEFGH.T;1", 59, 10)};
        // The tests index this vector and its LayoutOffsets by position (2 is FILE.TXT, 3 is DIR,
        // 4 is ABCDEFGH.T), so a new record belongs at the end, and the full listing in
        // ListingEndsWithCountZeroUntilRewound has to follow it.
        w.PutDirectory(18, root_);
        // Blocks 40-41: block 40 filled to its last byte.
        full_ = {DotRecord(40, 4096), DotDotRecord(18, 2048)};
        // The sizes add up to one block: 34 + 34 + 7 * 255 + 195 = 2048. The block therefore has
        // no zero padding that could mark its end, and NEXT.TXT starts block 41.
        for (int i = 0; i < 7; ++i)
            full_.push_back(Sized("FILE" + std::to_string(i) + ".TXT", 255));
        full_.push_back(Sized("LAST7.TXT", 195));
        full_.push_back(FileRecord("NEXT.TXT;1", 59, 10));
        w.PutDirectory(40, full_);
        // Block 50: records, but a length of 0.
        w.PutDirectory(50, {DotRecord(50, 0), DotDotRecord(18, 2048)});
        // Blocks 52-53: three records, then a zero block.
        w.PutDirectory(52, {DotRecord(52, 4096), DotDotRecord(18, 2048), FileRecord("X;1", 59, 1)});
        // Block 55: records that do not decode between ones that do.
        Record noName = FileRecord("", 59, 1);
        // The record without a name makes the reader return kEntryNotFound and the relocated
        // directory makes it return kBadValue; A and B after them show that the listing goes on.
        odd_ = {DotRecord(55, 2048), DotDotRecord(18, 2048), noName, FileRecord("A;1", 59, 1),
                DirRecord("R", 56, 2048, image::RE()), FileRecord("B;1", 59, 1)};
        w.PutDirectory(55, odd_);
        w.PutFile(59, image::Pattern(10));
        w.PutPvd(image::Pvd{});
        // A fatal failure in SetUp keeps the test body from running, so the tests can use volume_
        // without a check.
        ASSERT_NE(Mount(w.Take()), nullptr);
    }

    // Both block fields start at the first block of the extent and the position at 0. 12345 is an
    // arbitrary directory id that the reader must leave alone.
    static IsoDirCursor Cursor(int64_t start, int64_t total) {
        return IsoDirCursor{start, start, 0, total, 12345};
    }

    // Makes one ISOReadDirEnt call into a freshly filled buffer. `size` is only what the module is
    // told; the buffer keeps its full length, so tests can look at bytes beyond the stated size.
    Entry Next(IsoDirCursor* cursor, int32_t size = kEntrySize) {
        buffer_.assign(kEntrySize + 8, kFill);
        auto* entry = reinterpret_cast<kern::dirent*>(buffer_.data());
        Entry e{};
        e.status = ISOReadDirEnt(volume_, cursor, entry, size);
        // After a failure the name may still be fill bytes without a terminator, so the entry is
        // decoded only on success. Tests of failing calls read buffer_ themselves.
        if (e.status == 0) {
            e.name = std::string(entry->d_name);
            e.ino = entry->d_ino;
            e.reclen = entry->d_reclen;
        }
        return e;
    }

    // Names until the first status other than 0.
    std::vector<std::string> Names(IsoDirCursor* cursor, status_t* end) {
        std::vector<std::string> names;
        // The bound turns a listing that never ends into a test failure instead of a hang. In that
        // case `end` is not written, so callers set it to 0 first, which then also fails their
        // comparison with the expected status.
        for (int i = 0; i < 100; ++i) {
            Entry e = Next(cursor);
            if (e.status != 0) {
                *end = e.status;
                return names;
            }
            names.push_back(e.name);
        }
        ADD_FAILURE() << "listing does not end";
        return names;
    }

    // Raw bytes of the latest call; the next Next() or Read() overwrites them.
    std::vector<uint8_t> buffer_;
    std::vector<Record> root_;
    std::vector<Record> full_;
    std::vector<Record> odd_;
};

// ---- the cursor ----------------------------------------------------------------

TEST_F(DirTest, FreshCursorGivesDotAndDotDotFirst) {
    IsoDirCursor c = Cursor(18, 2048);
    Entry dot = Next(&c);
    Entry dotdot = Next(&c);
    ASSERT_EQ(dot.status, 0);
    ASSERT_EQ(dotdot.status, 0);
    EXPECT_EQ(dot.name, ".");
    EXPECT_EQ(dot.reclen, 1);
    // An inode number is the block shifted left by 30 plus the record's byte offset, so ".." at
    // offset 34 differs from "." by 34.
    EXPECT_EQ(dot.ino, uint64_t{18} << 30);
    EXPECT_EQ(dotdot.name, "..");
    EXPECT_EQ(dotdot.reclen, 2);
    EXPECT_EQ(dotdot.ino, (uint64_t{18} << 30) + 34);
    EXPECT_EQ(c.block, 18);
    // Two records of 34 bytes each have been consumed.
    EXPECT_EQ(c.pos, 68);
    EXPECT_EQ(c.startBlock, 18);
    EXPECT_EQ(c.totalSize, 2048);
    EXPECT_EQ(c.dirId, 12345) << "not the cursor's to change";
}

TEST_F(DirTest, BlockFilledToItsLastByte) {
    std::vector<size_t> offsets = image::LayoutOffsets(full_);
    ASSERT_EQ(offsets.back(), 2048u) << "the fixture fills block 40 exactly";
    IsoDirCursor c = Cursor(40, 4096);
    for (size_t i = 0; i < full_.size(); ++i) {
        SCOPED_TRACE(i);
        Entry e = Next(&c);
        ASSERT_EQ(e.status, 0);
        // Offsets count from the start of the directory, so the last record is expected at block
        // 40 with offset 2048, although the cursor then stands in block 41.
        EXPECT_EQ(e.ino, image::RecordId(40, offsets[i]));
    }
    EXPECT_EQ(c.block, 41);
    // The position counts within the current block: NEXT.TXT;1 takes 33 + 10 bytes and one padding
    // byte.
    EXPECT_EQ(c.pos, 44);
    EXPECT_EQ(Next(&c).status, kern::kEntryNotFound);
}

TEST_F(DirTest, EmptyExtentEndsAfterOneRead) {
    // Block 50 does hold "." and "..", so only the total size of 0 can end this listing. The block
    // is still read once before the end is reported.
    IsoDirCursor c = Cursor(50, 0);
    size_t reads = K().reads.size();
    EXPECT_EQ(Next(&c).status, kern::kEntryNotFound);
    ASSERT_EQ(K().reads.size(), reads + 1);
    EXPECT_EQ(K().reads.back().pos, 50 * 2048);
    EXPECT_EQ(K().reads.back().count, 2048u);
}

TEST_F(DirTest, ZeroBlockEndsTheListing) {
    // The three records fill only the start of block 52, and the size of 4096 also covers block
    // 53, which is all zero. Neither the padding nor the zero block may produce an entry.
    IsoDirCursor c = Cursor(52, 4096);
    status_t end = 0;
    EXPECT_EQ(Names(&c, &end), (std::vector<std::string>{".", "..", "X"}));
    EXPECT_EQ(end, kern::kEntryNotFound);
}

TEST_F(DirTest, EndRepeatsUntilRewound) {
    IsoDirCursor c = Cursor(52, 4096);
    status_t end = 0;
    Names(&c, &end);
    for (int i = 0; i < 3; ++i) {
        size_t reads = K().reads.size();
        EXPECT_EQ(Next(&c).status, kern::kEntryNotFound);
        EXPECT_GE(K().reads.size(), reads + 1) << "the block under the cursor is read";
    }
    // A failing read at the end is reported instead.
    K().FailRead(1, fake::kEIO);
    // The injected failure applies to one read only. The error replaces the end status for that
    // call, and the next call reports the end again.
    EXPECT_EQ(Next(&c).status, fake::kEIO);
    EXPECT_EQ(Next(&c).status, kern::kEntryNotFound);
    // Rewinding by hand takes both fields; the operation tests check that rewinddir does the same.
    c.block = c.startBlock;
    c.pos = 0;
    EXPECT_EQ(Next(&c).name, ".");
}

TEST_F(DirTest, NameLayoutInTheEntry) {
    IsoDirCursor c = Cursor(18, 2048);
    std::vector<size_t> offsets = image::LayoutOffsets(root_);
    c.pos = static_cast<int64_t>(offsets[4]);   // ABCDEFGH.T;1
    Entry e = Next(&c);
    ASSERT_EQ(e.status, 0);
    // d_reclen holds the length of the recorded identifier with its ";1", not the length of the
    // visible name, which is 10 here.
    EXPECT_EQ(e.reclen, 12);
    EXPECT_EQ(e.ino, image::RecordId(18, offsets[4]));
    // The version suffix is blanked with zeros, so 12 identifier bytes plus a terminator are
    // written. The explicit length keeps the embedded zeros in the string.
    const std::string expected("ABCDEFGH.T\0\0\0", 13);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&buffer_[26]), 13), expected);
    EXPECT_EQ(buffer_[39], kFill) << "nothing past nameLength + 1 bytes";
    for (size_t i : {0, 7, 16, 23})
        EXPECT_EQ(buffer_[i], kFill) << "byte " << i << " is not the module's";
}

TEST_F(DirTest, EntryBufferSizes) {
    std::vector<size_t> offsets = image::LayoutOffsets(root_);
    struct Case {
        int32_t size;
        status_t status;
        bool headerWritten;
    };
    // The identifier has 12 bytes, so 26 + 12 + 1 = 39 is the smallest size that succeeds. From 26
    // to 38 the inode number and length are written but no name; below 26, including negative
    // sizes, nothing is written.
    const Case cases[] = {
        {26 + 12 + 1, 0, true},
        {26 + 12, kern::kBadValue, true},
        {27, kern::kBadValue, true},
        {26, kern::kBadValue, true},
        {25, kern::kBadValue, false},
        {0, kern::kBadValue, false},
        {-1, kern::kBadValue, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        IsoDirCursor cursor = Cursor(18, 2048);
        cursor.pos = static_cast<int64_t>(offsets[4]);   // ABCDEFGH.T;1, nameLength 12
        Entry e = Next(&cursor, c.size);
        EXPECT_EQ(e.status, c.status);
        auto* entry = reinterpret_cast<kern::dirent*>(buffer_.data());
        if (c.status != 0) {
            EXPECT_EQ(buffer_[26], kFill) << "no name copied";
            if (c.headerWritten) {
                EXPECT_EQ(entry->d_ino, image::RecordId(18, offsets[4]));
                EXPECT_EQ(entry->d_reclen, 12);
            } else {
                for (size_t i = 0; i < 26; ++i)
                    EXPECT_EQ(buffer_[i], kFill) << "byte " << i;
            }
        }
        EXPECT_EQ(cursor.pos, static_cast<int64_t>(offsets[4] + image::RecordSize(root_[4])))
            << "the cursor moves past the entry whether or not it fitted";
    }
}

TEST_F(DirTest, TooSmallBufferLosesOnlyThatEntry) {
    IsoDirCursor c = Cursor(18, 2048);
    EXPECT_EQ(Next(&c).name, ".");
    // The entry is consumed although it did not fit, so a retry with a larger buffer gets the
    // following record and not ".." again.
    EXPECT_EQ(Next(&c, 26 + 2).status, kern::kBadValue);   // ".." needs 26 + 3
    EXPECT_EQ(Next(&c).name, "FILE.TXT");
}

TEST_F(DirTest, RecordsThatDoNotDecodeAreSteppedOver) {
    IsoDirCursor c = Cursor(55, 2048);
    std::vector<status_t> statuses;
    std::vector<std::string> names;
    // Six records and one call for the end. Names() cannot be used here, because the nameless
    // record returns the same kEntryNotFound as the end and would stop it at the third call.
    for (int i = 0; i < 7; ++i) {
        Entry e = Next(&c);
        statuses.push_back(e.status);
        names.push_back(e.name);
    }
    EXPECT_EQ(statuses, (std::vector<status_t>{0, 0, kern::kEntryNotFound, 0, kern::kBadValue, 0,
                                               kern::kEntryNotFound}));
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "", "A", "", "B", ""}));
}

TEST_F(DirTest, NameAllocationFailureSkipsTheRecord) {
    IsoDirCursor c = Cursor(55, 2048);
    std::vector<size_t> offsets = image::LayoutOffsets(odd_);
    c.pos = static_cast<int64_t>(offsets[3]);   // A;1
    // The first allocation after this line fails. The cursor must already be past the record, so
    // the entry is lost and the next call goes on with the following one.
    K().FailAllocation(1);
    EXPECT_EQ(Next(&c).status, kern::kNoMemory);
    EXPECT_EQ(c.pos, static_cast<int64_t>(offsets[4]));
}

TEST_F(DirTest, DeviceErrorLeavesTheCursorOnItsBlock) {
    IsoDirCursor c = Cursor(40, 4096);
    std::vector<size_t> offsets = image::LayoutOffsets(full_);
    // The last record of block 40 starts at 2048 - 195 = 1853, so reading it leaves the position
    // at exactly 2048 with the cursor still on block 40.
    c.pos = static_cast<int64_t>(offsets[9]);   // the last record of block 40
    EXPECT_EQ(Next(&c).status, 0);
    ASSERT_EQ(c.pos, 2048);
    // The step to block 41 is made, then its read fails.
    K().FailRead(2, fake::kEIO);
    EXPECT_EQ(Next(&c).status, fake::kEIO);
    EXPECT_EQ(c.block, 41);
    EXPECT_EQ(c.pos, 0);
    Entry retry = Next(&c);
    EXPECT_EQ(retry.status, 0);
    EXPECT_EQ(retry.name, "NEXT.TXT");
}

TEST_F(DirTest, FailingFirstReadIsReturned) {
    IsoDirCursor c = Cursor(18, 2048);
    K().FailRead(1, fake::kENODEV);
    EXPECT_EQ(Next(&c).status, fake::kENODEV);
    EXPECT_EQ(c.block, 18);
    EXPECT_EQ(c.pos, 0);
    EXPECT_EQ(Next(&c).name, ".");
}

TEST_F(DirTest, ShortReadInsideTheDirectoryFails) {
    // What the device does not deliver is missing, not the end: the cursor
    // stays on the block, so that a later call tries it again.
    IsoDirCursor c = Cursor(18, 2048);
    // The "." record lies within the 1000 bytes delivered, yet the call fails: a partly read block
    // is not used at all.
    K().ShortRead(1, 1000);
    EXPECT_EQ(Next(&c).status, kern::kIoError);
    EXPECT_EQ(c.block, 18);
    EXPECT_EQ(c.pos, 0);
    EXPECT_EQ(Next(&c).name, ".");
    IsoDirCursor d = Cursor(40, 4096);
    d.pos = 2048;
    K().ShortRead(2, 0);   // block 40 reads, block 41 does not
    EXPECT_EQ(Next(&d).status, kern::kIoError);
    EXPECT_EQ(d.block, 41);
    EXPECT_EQ(d.pos, 0);
    // At the end of the directory nothing is missing: a short read of the
    // block under the cursor is the end as before.
    IsoDirCursor e = Cursor(18, 2048);
    // The position equals the total size, so no record is expected from this block.
    e.pos = 2048;
    K().ShortRead(1, 0);
    EXPECT_EQ(Next(&e).status, kern::kEntryNotFound);
}

TEST_F(DirTest, PositionCountsWholeDeviceBlocks) {
    // Whatever the descriptor says the logical block size is, the listing
    // of a two-block directory gives its records and ends.
    for (uint16_t lbs : {uint16_t{0}, uint16_t{1}, uint16_t{512}, uint16_t{2048}}) {
        SCOPED_TRACE(lbs);
        // Changed after mounting, so only the listing sees the odd value, 0 included.
        volume_->logicalBlockSize = lbs;
        IsoDirCursor c = Cursor(40, 4096);
        size_t reads = K().reads.size();
        status_t end = 0;
        std::vector<std::string> names = Names(&c, &end);
        EXPECT_EQ(names.size(), full_.size());
        EXPECT_EQ(end, kern::kEntryNotFound);
        // Eleven records allow at most 14 reads, which catches a listing that runs on through
        // further blocks before it stops.
        EXPECT_LE(K().reads.size() - reads, full_.size() + 3);
    }
}

// ---- the operations ------------------------------------------------------------

class DirOpsTest : public DirTest {
protected:
    void* Open(IsoNode* node) {
        // The sentinel shows whether opendir stored anything; on success the caller owns the
        // cookie and returns it with Free().
        void* cookie = kSentinelPtr;
        EXPECT_EQ(fs_entry.opendir(volume_, node, &cookie), 0);
        return cookie;
    }
    Entry Read(void* cookie, size_t size = kEntrySize) {
        buffer_.assign(kEntrySize + 8, kFill);
        auto* entry = reinterpret_cast<kern::dirent*>(buffer_.data());
        // A value the operation would not produce, so a count it fails to write shows up in the
        // comparisons.
        int32_t count = 12345;
        Entry e{};
        e.status = fs_entry.readdir(volume_, &volume_->rootNode, cookie, &count, entry, size);
        e.count = count;
        // Status 0 with count 0 means that no entry was delivered, so the buffer holds no name to
        // read.
        if (e.status == 0 && count == 1)
            e.name = entry->d_name;
        return e;
    }
    void Free(void* cookie) {
        EXPECT_EQ(fs_entry.free_dircookie(volume_, &volume_->rootNode, cookie), 0);
    }
};

TEST_F(DirOpsTest, OpenRefusesAFile) {
    uint64_t fileId = image::RecordId(18, image::LayoutOffsets(root_)[2]);
    IsoNode* file = Get(fileId);
    ASSERT_NE(file, nullptr);
    void* cookie = kSentinelPtr;
    // Taken after Get(), so the comparison covers only what opendir itself allocated.
    size_t outstanding = K().Outstanding();
    EXPECT_EQ(fs_entry.opendir(volume_, file, &cookie), kern::kNotADirectory);
    EXPECT_EQ(cookie, kSentinelPtr);
    EXPECT_EQ(K().Outstanding(), outstanding);
    Put(fileId);
}

TEST_F(DirOpsTest, OpenFillsTheCursor) {
    auto* cursor = static_cast<IsoDirCursor*>(Open(&volume_->rootNode));
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(cursor->startBlock, 18);
    EXPECT_EQ(cursor->block, 18);
    EXPECT_EQ(cursor->pos, 0);
    EXPECT_EQ(cursor->totalSize, 2048);
    // The root directory has the fixed id 1; DIR below gets the id built from its record's block
    // and offset.
    EXPECT_EQ(cursor->dirId, 1);
    Free(cursor);

    uint64_t dirId = image::RecordId(18, image::LayoutOffsets(root_)[3]);
    IsoNode* dir = Get(dirId);
    ASSERT_NE(dir, nullptr);
    cursor = static_cast<IsoDirCursor*>(Open(dir));
    EXPECT_EQ(cursor->startBlock, 52);
    EXPECT_EQ(cursor->totalSize, 4096);
    EXPECT_EQ(cursor->dirId, static_cast<int64_t>(dirId));
    // Released before the cursor is read, to show that the listing does not depend on the node.
    Put(dirId);
    // The cursor holds nothing of the node: it outlives it.
    EXPECT_EQ(Read(cursor).name, ".");
    Free(cursor);
}

TEST_F(DirOpsTest, OpenWithoutMemory) {
    K().FailAllocation(1);
    void* cookie = kSentinelPtr;
    EXPECT_EQ(fs_entry.opendir(volume_, &volume_->rootNode, &cookie), kern::kNoMemory);
    EXPECT_EQ(cookie, kSentinelPtr);
}

TEST_F(DirOpsTest, ListingEndsWithCountZeroUntilRewound) {
    size_t reads = K().reads.size();
    void* cookie = Open(&volume_->rootNode);
    EXPECT_EQ(K().reads.size(), reads) << "opening reads nothing";
    std::vector<std::string> names;
    for (int i = 0; i < 5; ++i) {
        Entry e = Read(cookie);
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(e.count, 1);
        names.push_back(e.name);
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{".", "..", "FILE.TXT", "DIR", "ABCDEFGH.T"}));
    for (int i = 0; i < 3; ++i) {
        // Here the end is a success with count 0, unlike the kEntryNotFound that ISOReadDirEnt
        // returns directly.
        Entry end = Read(cookie);
        EXPECT_EQ(end.status, 0);
        EXPECT_EQ(end.count, 0);
    }
    EXPECT_EQ(fs_entry.rewinddir(volume_, &volume_->rootNode, cookie), 0);
    auto* cursor = static_cast<IsoDirCursor*>(cookie);
    EXPECT_EQ(cursor->block, 18);
    EXPECT_EQ(cursor->pos, 0);
    EXPECT_EQ(cursor->totalSize, 2048);
    EXPECT_EQ(cursor->dirId, 1);
    EXPECT_EQ(Read(cookie).name, ".");
    // closedir leaves the cursor alive and in place; only free_dircookie releases it.
    EXPECT_EQ(fs_entry.closedir(volume_, &volume_->rootNode, cookie), 0);
    EXPECT_EQ(Read(cookie).name, "..") << "still usable after close";
    Free(cookie);
}

TEST_F(DirOpsTest, RewindInTheMiddleOfTheFirstBlockStartsAtDot) {
    void* cookie = Open(&volume_->rootNode);
    EXPECT_EQ(Read(cookie).name, ".");
    EXPECT_EQ(Read(cookie).name, "..");
    // The cursor has not left its first block, so the position has to be reset even though the
    // block already matches.
    EXPECT_EQ(fs_entry.rewinddir(volume_, &volume_->rootNode, cookie), 0);
    EXPECT_EQ(Read(cookie).name, ".");
    Free(cookie);
}

TEST_F(DirOpsTest, RewindAndFreeWithoutCursor) {
    // Only rewinding needs a cursor; freeing and closing accept null and succeed.
    EXPECT_EQ(fs_entry.rewinddir(volume_, &volume_->rootNode, nullptr), kern::kBadValue);
    EXPECT_EQ(fs_entry.free_dircookie(volume_, &volume_->rootNode, nullptr), 0);
    EXPECT_EQ(fs_entry.closedir(volume_, &volume_->rootNode, nullptr), 0);
}

TEST_F(DirOpsTest, TooSmallBufferThenTheNextEntry) {
    void* cookie = Open(&volume_->rootNode);
    Read(cookie);
    Read(cookie);
    // The recorded identifier of 10 bytes sets the need, not the 8 visible characters, so 36 bytes
    // are one too few. The 30 bytes for DIR below fit exactly.
    Entry small = Read(cookie, 26 + 10);   // FILE.TXT;1 needs 26 + 11
    EXPECT_EQ(small.status, kern::kBadValue);
    EXPECT_EQ(small.count, 0);
    EXPECT_EQ(Read(cookie, 26 + 4).name, "DIR");
    Free(cookie);
}

TEST_F(DirOpsTest, ReadStatuses) {
    // Records that do not decode: "no such entry" reaches the kernel as an
    // end of listing, a relocation mark as itself; a device error as itself.
    IsoDirCursor cursor = Cursor(55, 2048);
    std::vector<std::pair<status_t, int>> seen;
    for (int i = 0; i < 7; ++i) {
        Entry e = Read(&cursor);
        seen.emplace_back(e.status, e.count);
    }
    // The third call returns the same pair as the end, status 0 and count 0, but a caller that
    // goes on reading still gets A and B.
    EXPECT_EQ(seen, (std::vector<std::pair<status_t, int>>{
                        {0, 1}, {0, 1}, {0, 0}, {0, 1}, {kern::kBadValue, 0}, {0, 1}, {0, 0}}));
    K().FailRead(1, fake::kEIO);
    Entry failed = Read(&cursor);
    EXPECT_EQ(failed.status, fake::kEIO);
    EXPECT_EQ(failed.count, 0);
}

}  // namespace
}  // namespace unit
