// File reading: fs_open, fs_close and fs_free_cookie, and fs_read's split
// of a request into a partial first block, whole middle blocks (at most 255
// per device call, straight into the caller's buffer) and a partial last
// block, in 2048-byte blocks and in raw 2352-byte sectors; clipping at the
// end of the file; failing and short device reads; a node whose block size
// is unusable; and the debug lines of every path.
#include <cstring>

#include "tests/unit/fixture.h"

namespace unit {
namespace {

// Calls the open, close, free_cookie and read entries of fs_entry on hand-built nodes, and judges
// a read by its status, its counted length, its device calls and its debug lines together. The
// fake device's contents are a function of position, so an expected byte is computed instead of
// stored. The read tables clear the fake kernel's logs before a case, read into a buffer with
// spare bytes behind it, and then compare. The last test takes the same route through a mounted
// image, with nodes found by walk.
constexpr uint8_t kFill = 0xEE;
constexpr status_t kOk = 0;

// The bytes of the raw sectors: byte q of the device's 2352-byte sectors.
uint8_t RawByte(uint64_t q) { return static_cast<uint8_t>(q * 7 + (q / 2352) * 13 + (q >> 16)); }

// What the device holds at byte p of a file whose extent starts at
// `start`, in the block size `bs`.
uint8_t FileByte(uint32_t bs, uint32_t start, uint64_t p) {
    // Raw sectors are counted in their own unit: a file starting at block 40 begins at byte 40 *
    // 2352 = 94080 of the raw space, not at 40 * 2048 = 81920.
    if (bs == 2352)
        return RawByte(uint64_t{start} * 2352 + p);
    // The start is widened before the multiplication. A start of 0x200000 times 2048 is 4 GiB,
    // which a 32-bit product would wrap to 0.
    return fake::SparseByte(uint64_t{start} * 2048 + p);
}

// The number printed is the device's block, not the file's: position 19990 of a file starting at
// block 30 gives 30 + 19990 / 2048 = 39.
std::string Getting(uint32_t block) {
    return "fs_read - getting block " + std::to_string(block) + "\n";
}
// The length is the smaller of what is left of the block and what is left of the request: from
// offset 100, a request for 5000 bytes copies 2048 - 100 = 1948, a request for 50 copies 50.
std::string Copying(uint32_t length) {
    return "fs_read - copying first block, len is " + std::to_string(length) + ".\n";
}
const std::string kMiddle = "fs_read - getting middle blocks\n";
const std::string kEnd = "fs_read - getting end block\n";
std::string Exit(status_t status) {
    return "fs_read - EXIT, result is " + fake::StatusText(status) + "\n";
}

// One device call: first block and number of blocks.
struct Call {
    uint32_t block;
    uint32_t count;
    // Lets EXPECT_EQ compare whole vectors of calls, so a missing, extra or reordered device call
    // fails the test.
    bool operator==(const Call&) const = default;
};

// Found by googletest through the argument's namespace, so a mismatch prints as {block, count}
// pairs instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Call& c) {
    return os << "{" << c.block << ", " << c.count << "}";
}

struct Outcome {
    status_t status;
    // Holds what fs_read left in its in-out length: the bytes it counted, not the bytes asked for.
    uint32_t length;
    std::vector<uint8_t> buffer;
};

class FileTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        fake::Device& dev = K().AddDevice(kDevice, {});
        // Gives the device a size of 1 TiB without storing any bytes, so that the case starting 4
        // GiB into the device still lies inside it.
        dev.sparseSize = uint64_t{1} << 40;
        // Answers raw commands with the same formula that FileByte uses, indexed by absolute
        // position, so a sector fetched from the wrong address shows up as wrong bytes.
        K().rawAnswer.filler = [](uint32_t lba, uint32_t sectors, uint8_t* out) {
            for (uint64_t i = 0; i < uint64_t{sectors} * 2352; ++i)
                out[i] = RawByte(uint64_t{lba} * 2352 + i);
        };
        fd_ = kern::open(kDevice, 0);
        ASSERT_GE(fd_, 0);
        // The volume record is filled by hand and never mounted. The base class's volume_ stays
        // null, so its TearDown has nothing to unmount.
        vol_.fd = fd_;
        vol_.hostVolumeId = kVolumeId;
        vol_.logicalBlockSize = 2048;
    }
    void TearDown() override {
        // Must come before the base TearDown, which fails the test if a descriptor is still open.
        kern::close(fd_);
        ModuleTest::TearDown();
    }

    static IsoNode File(uint32_t bs, uint32_t start, uint32_t length) {
        IsoNode node = {};
        // A node identifier holds the block above bit 30 and the byte offset below it, so this
        // names a record at offset 100 of block 18.
        node.id = (uint64_t{18} << 30) + 100;
        node.startBlock = start;
        node.dataLength = length;
        node.blockSize = bs;
        node.rrAttr[0].st_mode = 0100444;
        return node;
    }

    // fs_read into a buffer of `room` bytes filled with kFill.
    Outcome Read(IsoNode* node, int64_t pos, uint32_t want, size_t room) {
        Outcome o;
        o.buffer.assign(room, kFill);
        // The length goes in as the request and comes back as the count, so it has to be set
        // before every call.
        o.length = want;
        o.status = fs_entry.read(&vol_, node, kSentinelPtr, pos, o.buffer.data(), &o.length);
        return o;
    }

    // The device calls made since the test kernel's logs were cleared, as
    // (block, count) in the node's block size.
    std::vector<Call> Calls(uint32_t bs) {
        std::vector<Call> calls;
        if (bs == 2048) {
            for (const fake::ReadCall& r : K().reads)
                calls.push_back({static_cast<uint32_t>(r.pos / 2048),
                                 static_cast<uint32_t>(r.count / 2048)});
        } else {
            // Raw reads are logged as command blocks, so the address is put together again from
            // bytes 2 to 5, most significant first: 0, 0, 0, 43 is sector 43. Byte 8 alone serves
            // as the count, which is enough for calls of at most 255 sectors.
            for (const fake::RawCall& r : K().rawCalls) {
                uint32_t lba = (uint32_t{r.cdb[2]} << 24) | (uint32_t{r.cdb[3]} << 16) |
                               (uint32_t{r.cdb[4]} << 8) | r.cdb[5];
                calls.push_back({lba, r.cdb[8]});
            }
        }
        return calls;
    }
    // Clears what was recorded, not what was scripted: planned failures live in readScripts and
    // rawScripts and have to be cleared separately.
    void ClearLogs() {
        K().reads.clear();
        K().rawCalls.clear();
        K().ClearLog();
    }

    // The first `length` bytes of the buffer are the file's from `pos` on.
    static void ExpectFileBytes(const Outcome& o, uint32_t bs, uint32_t start, int64_t pos,
                                uint32_t length) {
        // Stops after five wrong bytes. A read shifted by one block would otherwise report a
        // failure for nearly every byte of a large buffer.
        size_t bad = 0;
        for (uint32_t i = 0; i < length && bad < 5; ++i) {
            if (o.buffer[i] != FileByte(bs, start, static_cast<uint64_t>(pos) + i)) {
                ADD_FAILURE() << "buffer byte " << i << " is not file byte " << pos + i;
                ++bad;
            }
        }
    }
    // Checks that the fill bytes survive from the given index to the end of the buffer, and
    // reports just the first one that changed.
    static void ExpectUntouchedFrom(const Outcome& o, size_t from) {
        for (size_t i = from; i < o.buffer.size(); ++i) {
            if (o.buffer[i] != kFill) {
                ADD_FAILURE() << "buffer byte " << i << " written";
                return;
            }
        }
    }

    int fd_ = -1;
    IsoVolume vol_ = {};  // a volume record with only what fs_read uses
};

// ---- open, close, free ----------------------------------------------------------------

TEST_F(FileTest, OpenCloseAndFreeCookie) {
    IsoNode file = File(2048, 30, 100);
    IsoNode dir = File(2048, 19, 2048);
    dir.fileFlags = kFileFlagDirectory;
    dir.rrAttr[0].st_mode = 040555;
    IsoNode link = File(2048, 0, 0);
    link.rrAttr[0].st_mode = 0120777;
    IsoNode modeSaysDirectory = File(2048, 30, 100);
    modeSaysDirectory.rrAttr[0].st_mode = 040755;   // the flags decide, not the mode
    struct Case {
        const char* name;
        IsoNode* node;
        status_t status;
    };
    const Case cases[] = {
        {"file", &file, 0},
        {"directory", &dir, kern::kIsADirectory},
        {"link", &link, 0},
        {"file whose mode says directory", &modeSaysDirectory, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int32_t mode : {0, 1, 2}) {
            // The sentinel goes in so that a write of any other value to the out-parameter is
            // noticed, on success as well as on refusal.
            void* cookie = kSentinelPtr;
            EXPECT_EQ(fs_entry.open(&vol_, c.node, mode, &cookie), c.status);
            EXPECT_EQ(cookie, kSentinelPtr) << "no cookie handed out";
        }
        // The sentinel points at no object, so passing it next to null shows that neither close
        // nor free_cookie depends on what the cookie refers to.
        EXPECT_EQ(fs_entry.close(&vol_, c.node, nullptr), 0);
        EXPECT_EQ(fs_entry.close(&vol_, c.node, kSentinelPtr), 0);
        EXPECT_EQ(fs_entry.free_cookie(&vol_, c.node, nullptr), 0);
        EXPECT_EQ(fs_entry.free_cookie(&vol_, c.node, kSentinelPtr), 0);
    }
    EXPECT_TRUE(K().reads.empty());
    EXPECT_TRUE(K().lines.empty()) << "open, close and free print nothing";
}

// ---- the split -----------------------------------------------------------------------

struct SplitCase {
    const char* name;
    uint32_t bs;
    uint32_t start;
    uint32_t dataLength;
    // May be negative, which reads from 0, or lie at or past the end, which delivers 0 bytes with
    // status 0.
    int64_t pos;
    uint32_t want;
    uint32_t length;   // delivered: want after clipping
    // Counted in the node's block size, so the same table describes 2048-byte reads and raw sector
    // commands.
    std::vector<Call> calls;
    std::vector<std::string> lines;
};

// Worked example for position 100 and 5000 bytes: 1948 bytes finish block 30, one whole block 31
// follows, and 5000 - 1948 - 2048 = 1004 bytes come from block 32. A request that starts on a
// boundary but is shorter than a block counts as a first piece, so its lines are the getting and
// copying ones and not the end block's.
std::vector<SplitCase> SplitCases() {
    // Position 0xFFFFF000 in a file of 0xFFFFFFFF bytes leaves 4095, so a request for 8192 is
    // clipped to one middle block and an end piece of 2047. The block offset 0xFFFFF000 / 2048 =
    // 0x1FFFFE is added to this start.
    const uint32_t big = 0x200000;   // the file starts 4 GiB into the device
    // Ten raw sectors, 23520 bytes. Position 2048 is still inside the first of them, so 2352 -
    // 2048 = 304 bytes are copied from it before the remaining 1744 come from the next.
    const uint32_t raw = 10 * 2352;
    return {
        {"from 0: four middle blocks and a last piece", 2048, 30, 20000, 0, 10000, 10000,
         {{30, 4}, {34, 1}}, {kMiddle, kEnd, Exit(kOk)}},
        {"starts and ends inside blocks", 2048, 30, 20000, 100, 5000, 5000,
         {{30, 1}, {31, 1}, {32, 1}}, {Getting(30), Copying(1948), kMiddle, kEnd, Exit(kOk)}},
        {"inside one block", 2048, 30, 20000, 100, 50, 50, {{30, 1}},
         {Getting(30), Copying(50), Exit(kOk)}},
        {"one exact block", 2048, 30, 20000, 0, 2048, 2048, {{30, 1}}, {kMiddle, Exit(kOk)}},
        {"from a block's start to inside it", 2048, 30, 20000, 0, 1000, 1000, {{30, 1}},
         {Getting(30), Copying(1000), Exit(kOk)}},
        {"exact blocks from a boundary", 2048, 30, 20000, 2048, 4096, 4096, {{31, 2}},
         {kMiddle, Exit(kOk)}},
        {"from inside to the block's end", 2048, 30, 20000, 100, 1948, 1948, {{30, 1}},
         {Getting(30), Copying(1948), Exit(kOk)}},
        {"from inside to a later boundary", 2048, 30, 20000, 100, 3996, 3996, {{30, 1}, {31, 1}},
         {Getting(30), Copying(1948), kMiddle, Exit(kOk)}},
        {"from a boundary to inside a later block", 2048, 30, 20000, 2048, 2100, 2100,
         {{31, 1}, {32, 1}}, {kMiddle, kEnd, Exit(kOk)}},
        {"across one boundary, no middle", 2048, 30, 20000, 2000, 100, 100, {{30, 1}, {31, 1}},
         {Getting(30), Copying(48), kEnd, Exit(kOk)}},
        {"the whole file", 2048, 30, 20000, 0, 20000, 20000, {{30, 9}, {39, 1}},
         {kMiddle, kEnd, Exit(kOk)}},
        {"clipped at the end", 2048, 30, 20000, 19990, 100, 10, {{39, 1}},
         {Getting(39), Copying(10), Exit(kOk)}},
        {"the largest request, clipped", 2048, 30, 20000, 0, 0xFFFFFFFFu, 20000,
         {{30, 9}, {39, 1}}, {kMiddle, kEnd, Exit(kOk)}},
        {"the last byte", 2048, 30, 20000, 19999, 1, 1, {{39, 1}},
         {Getting(39), Copying(1), Exit(kOk)}},
        {"at the end", 2048, 30, 20000, 20000, 100, 0, {}, {Exit(kOk)}},
        {"past the end", 2048, 30, 20000, int64_t{1} << 40, 100, 0, {}, {Exit(kOk)}},
        {"length 0 inside the file", 2048, 30, 20000, 100, 0, 0, {}, {Exit(kOk)}},
        {"negative position reads from 0", 2048, 30, 20000, -5, 10, 10, {{30, 1}},
         {Getting(30), Copying(10), Exit(kOk)}},
        {"empty file", 2048, 30, 0, 0, 10, 0, {}, {Exit(kOk)}},
        {"file of whole blocks", 2048, 30, 8192, 0, 8192, 8192, {{30, 4}}, {kMiddle, Exit(kOk)}},
        {"beyond 4 GiB of the device", 2048, big, 0xFFFFFFFFu, 0xFFFFF000, 8192, 4095,
         {{big + 0x1FFFFE, 1}, {big + 0x1FFFFF, 1}}, {kMiddle, kEnd, Exit(kOk)}},
        {"raw: inside the fourth sector", 2352, 40, raw, 2352 * 3 + 24, 100, 100, {{43, 1}},
         {Getting(43), Copying(100), Exit(kOk)}},
        {"raw: inside, a middle sector, inside", 2352, 40, raw, 100, 2 * 2352, 2 * 2352,
         {{40, 1}, {41, 1}, {42, 1}}, {Getting(40), Copying(2252), kMiddle, kEnd, Exit(kOk)}},
        {"raw: whole sectors", 2352, 40, raw, 0, 3 * 2352, 3 * 2352, {{40, 3}},
         {kMiddle, Exit(kOk)}},
        {"raw: 2048-byte boundaries are not sector boundaries", 2352, 40, raw, 2048, 2048, 2048,
         {{40, 1}, {41, 1}}, {Getting(40), Copying(304), kEnd, Exit(kOk)}},
        {"raw: clipped in the last sector", 2352, 40, raw, 9 * 2352 + 2000, 1000, 352, {{49, 1}},
         {Getting(49), Copying(352), Exit(kOk)}},
        {"raw: at the end", 2352, 40, raw, raw, 1, 0, {}, {Exit(kOk)}},
    };
}

TEST_F(FileTest, SplitIntoFirstMiddleAndLastPieces) {
    for (const SplitCase& c : SplitCases()) {
        SCOPED_TRACE(c.name);
        ClearLogs();
        IsoNode node = File(c.bs, c.start, c.dataLength);
        // Kept to show that fs_read works out its clipping and positions without storing anything
        // in the node, which callers share.
        const IsoNode before = node;
        // The buffer is sized from the clipped length, not from the request: for the 0xFFFFFFFF
        // request it holds 20000 + 64 bytes, and the 64 spare ones reveal a read that runs on.
        Outcome o = Read(&node, c.pos, c.want, size_t{c.length} + 64);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.length, c.length);
        EXPECT_EQ(Calls(c.bs), c.calls);
        EXPECT_EQ(K().lines, c.lines);
        // A negative position is served from the start of the file, so the comparison has to start
        // at 0 as well.
        ExpectFileBytes(o, c.bs, c.start, c.pos < 0 ? 0 : c.pos, o.length);
        ExpectUntouchedFrom(o, o.length);
        // The two block sizes use different device paths, and the one that does not belong to the
        // node must have stayed idle.
        if (c.bs == 2048)
            EXPECT_TRUE(K().rawCalls.empty());
        else
            EXPECT_TRUE(K().reads.empty()) << "raw sectors only";
        EXPECT_EQ(std::memcmp(&node, &before, sizeof node), 0) << "the node is not changed";
    }
}

// ---- many middle blocks ----------------------------------------------------------------

TEST_F(FileTest, SixHundredBlocksInCallsOf255) {
    for (uint32_t bs : {2048u, 2352u}) {
        SCOPED_TRACE(bs);
        ClearLogs();
        const uint32_t start = 30;
        // The file has 1300 blocks and the read covers blocks 600 to 1199 of it, so nothing is
        // clipped and the split alone decides the calls.
        IsoNode node = File(bs, start, bs * 1300);
        Outcome o = Read(&node, int64_t{bs} * 600, bs * 600, size_t{bs} * 600 + 64);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.length, bs * 600);
        // 600 whole blocks become 255 + 255 + 90. The first call starts at 30 + 600 = 630, and
        // each next one starts where the previous ended.
        EXPECT_EQ(Calls(bs), (std::vector<Call>{{start + 600, 255}, {start + 855, 255},
                                                {start + 1110, 90}}));
        // The middle line is printed once for the whole run of middle blocks, not once per device
        // call.
        EXPECT_EQ(K().lines, (std::vector<std::string>{kMiddle, Exit(kOk)}));
        ExpectFileBytes(o, bs, start, int64_t{bs} * 600, o.length);
        ExpectUntouchedFrom(o, o.length);
    }
}

TEST_F(FileTest, ACallThatDeliversFewerBlocksIsFollowedByOneForTheRest) {
    IsoNode node = File(2048, 30, 2048 * 1300);
    // Just the 100 whole blocks count. The next call starts at 630 + 100 = 730, where the 5 extra
    // bytes are read again, and the last one asks for 600 - 100 - 255 = 245 blocks.
    K().ShortRead(1, 100 * 2048 + 5);   // 100 whole blocks and a few bytes
    Outcome o = Read(&node, 2048 * 600, 2048 * 600, 2048 * 600 + 64);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.length, 2048u * 600);
    EXPECT_EQ(Calls(2048), (std::vector<Call>{{630, 255}, {730, 255}, {985, 245}}));
    ExpectFileBytes(o, 2048, 30, 2048 * 600, o.length);
    ExpectUntouchedFrom(o, o.length);
}

// ---- failures and short reads ------------------------------------------------------------

struct FailureCase {
    const char* name;
    uint32_t bs;
    int64_t pos;
    uint32_t want;
    // Sets up the fault in the fake kernel just before the read. The call numbers given there
    // count from that moment, so 1 is the read's first device call.
    void (*arrange)(fake::FakeKernel& k);
    status_t status;
    // A middle call that fails drops the middle blocks already delivered from the count, leaving
    // 1948. A middle call that gets nothing keeps them: 1948 + 255 * 2048 = 524188.
    uint32_t length;   // bytes counted
    std::vector<Call> calls;
    std::vector<std::string> lines;
};

std::vector<FailureCase> FailureCases() {
    using fake::FakeKernel;
    // From position 100 this makes a first piece of 1948 bytes, then 599 whole blocks and 100
    // bytes. Device call 1 is therefore the first piece, and calls 2 and 3 are middle calls of 255
    // blocks.
    const uint32_t many = 2048 * 600;
    const std::string rawFailed = "ZQ_RAW_DEVICE_COMMAND failed " + fake::StatusText(fake::kEIO) + "\n";
    // The order of the lines is part of the expectation. For a first or last piece the device's
    // error line comes before the getting line, while the middle line is printed before its device
    // call and so precedes the error.
    return {
        {"first piece fails", 2048, 100, many, [](FakeKernel& k) { k.FailRead(1); }, fake::kEIO, 0,
         {{30, 1}}, {Getting(30), Exit(fake::kEIO)}},
        {"middle call fails after one succeeded", 2048, 100, many,
         [](FakeKernel& k) { k.FailRead(3, fake::kENODEV); }, fake::kENODEV, 1948,
         {{30, 1}, {31, 255}, {286, 255}}, {Getting(30), Copying(1948), kMiddle,
                                            Exit(fake::kENODEV)}},
        {"first middle call fails, no first piece", 2048, 0, many,
         [](FakeKernel& k) { k.FailRead(1); }, fake::kEIO, 0, {{30, 255}},
         {kMiddle, Exit(fake::kEIO)}},
        {"last piece fails", 2048, 100, 5000, [](FakeKernel& k) { k.FailRead(3); }, fake::kEIO,
         3996, {{30, 1}, {31, 1}, {32, 1}}, {Getting(30), Copying(1948), kMiddle, kEnd,
                                              Exit(fake::kEIO)}},
        {"first piece gets nothing", 2048, 100, 5000, [](FakeKernel& k) { k.ShortRead(1, 0); },
         kOk, 0, {{30, 1}}, {Getting(30), Exit(kOk)}},
        {"first piece gets less than a block", 2048, 100, 5000,
         [](FakeKernel& k) { k.ShortRead(1, 2047); }, kOk, 0, {{30, 1}}, {Getting(30), Exit(kOk)}},
        {"second middle call gets nothing", 2048, 100, many,
         [](FakeKernel& k) { k.ShortRead(3, 0); }, kOk, 1948 + 255 * 2048,
         {{30, 1}, {31, 255}, {286, 255}}, {Getting(30), Copying(1948), kMiddle, Exit(kOk)}},
        {"middle call gets part of a block", 2048, 0, 4096,
         [](FakeKernel& k) { k.ShortRead(1, 1000); }, kOk, 0, {{30, 2}}, {kMiddle, Exit(kOk)}},
        {"middle call gets one block, then nothing", 2048, 0, 4096 + 10,
         [](FakeKernel& k) { k.ShortRead(1, 2048); k.ShortRead(2, 0); }, kOk, 2048,
         {{30, 2}, {31, 1}}, {kMiddle, Exit(kOk)}},
        {"last piece gets nothing", 2048, 100, 5000, [](FakeKernel& k) { k.ShortRead(3, 0); },
         kOk, 3996, {{30, 1}, {31, 1}, {32, 1}},
         {Getting(30), Copying(1948), kMiddle, kEnd, Exit(kOk)}},
        {"raw middle command fails", 2352, 0, 3 * 2352,
         [](FakeKernel& k) {
             fake::RawAnswer a;
             // Here the raw command itself fails with an error number, which appears in the debug
             // line while the read returns kRawReadFailed.
             a.result = -1;
             a.err = fake::kEIO;
             k.ScriptRaw(1, a);
         },
         kern::kRawReadFailed, 0, {{30, 3}}, {kMiddle, rawFailed, Exit(kern::kRawReadFailed)}},
        {"raw first piece meets a SCSI error", 2352, 10, 100,
         [](FakeKernel& k) {
             fake::RawAnswer a;
             // The command goes through but its answer carries a SCSI status. The read ends with
             // the same kRawReadFailed as for a command that fails outright.
             a.scsiStatus = 2;
             k.ScriptRaw(1, a);
         },
         kern::kRawReadFailed, 0, {{30, 1}},
         {"ReadBlock: SCSI error\n", Getting(30), Exit(kern::kRawReadFailed)}},
        {"raw last piece meets a CAM error", 2352, 100, 2 * 2352,
         [](FakeKernel& k) {
             fake::RawAnswer a;
             a.camStatus = 0;
             // The third command is the last piece: 4704 bytes from offset 100 are 2252, then
             // 2352, then 100, so 2252 + 2352 = 4604 bytes stay counted when it fails.
             k.ScriptRaw(3, a);
         },
         kern::kRawReadFailed, 2252 + 2352, {{30, 1}, {31, 1}, {32, 1}},
         {Getting(30), Copying(2252), kMiddle, "ReadBlock: CAM error\n", kEnd,
          Exit(kern::kRawReadFailed)}},
    };
}

TEST_F(FileTest, FailingAndShortDeviceReads) {
    for (const FailureCase& c : FailureCases()) {
        SCOPED_TRACE(c.name);
        ClearLogs();
        // A script that an earlier case left unused would otherwise fire on this case's reads.
        K().readScripts.clear();
        K().rawScripts.clear();
        IsoNode node = File(c.bs, 30, c.bs * 1300);
        c.arrange(K());
        Outcome o = Read(&node, c.pos, c.want, size_t{c.want} + 64);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.length, c.length) << "only bytes placed are counted";
        EXPECT_EQ(Calls(c.bs), c.calls) << "nothing read after the piece that stopped";
        EXPECT_EQ(K().lines, c.lines);
        EXPECT_EQ(K().CountLines(Exit(c.status)), 1) << "one EXIT line";
        // What was counted is the file's; nothing lands past the request.
        ExpectFileBytes(o, c.bs, 30, c.pos, c.length);
        // Checked from the request's end and not from the counted length: a failed or short piece
        // may have put uncounted bytes inside the request, such as the 1000 bytes of an incomplete
        // block.
        ExpectUntouchedFrom(o, c.want);
    }
}

TEST_F(FileTest, UnusableBlockSizeIsRefusedBeforeAnyRead) {
    // Neither closeness to a usable size (2047, 2336) nor being a multiple of 2048 (4096) is
    // enough. The refusal still prints the EXIT line and sets the length to 0.
    for (uint32_t bs : {0u, 1u, 512u, 2047u, 2336u, 4096u}) {
        SCOPED_TRACE(bs);
        ClearLogs();
        IsoNode node = File(bs, 30, 20000);
        Outcome o = Read(&node, 100, 5000, 5064);
        EXPECT_EQ(o.status, kern::kBadBlockSize);
        EXPECT_EQ(o.length, 0u);
        EXPECT_TRUE(K().reads.empty());
        EXPECT_TRUE(K().rawCalls.empty());
        EXPECT_EQ(K().lines, std::vector<std::string>{Exit(kern::kBadBlockSize)});
        ExpectUntouchedFrom(o, 0);
    }
}

TEST_F(FileTest, CookieIsNeverRead) {
    // fs_read needs no open: a null cookie or any other value reads alike.
    IsoNode node = File(2048, 30, 20000);
    // The cast gives both list elements the type void*, without which the loop's list could not be
    // deduced.
    for (void* cookie : {static_cast<void*>(nullptr), kSentinelPtr}) {
        std::vector<uint8_t> buffer(100, kFill);
        uint32_t length = 100;
        EXPECT_EQ(fs_entry.read(&vol_, &node, cookie, 10, buffer.data(), &length), 0);
        EXPECT_EQ(length, 100u);
        EXPECT_EQ(buffer[0], FileByte(2048, 30, 10));
    }
}

// ---- through a mounted volume -----------------------------------------------------------------

class MountedFileTest : public ModuleTest {};

TEST_F(MountedFileTest, FilesFoundByLookupRead) {
    using namespace image;
    Bytes text = Pattern(5000, 9);
    // The 5000 bytes of FILE.TXT cover blocks 25 to 27, which overlaps VIDEO.DAT's start at 26.
    // The test can share them because VIDEO.DAT's sectors are answered by the filler and never
    // taken from the image.
    ImageWriter w(30);
    w.PutDirectory(18, {DotRecord(18, 2048), DotDotRecord(18, 2048),
                        FileRecord("FILE.TXT;1", 25, 5000),
                        FileRecord("VIDEO.DAT;1", 26, 3 * 2048, XA(xa::kForm2 | xa::kReadAll))});
    w.PutFile(25, text);
    w.PutPvd(Pvd{});
    ASSERT_NE(Mount(w.Take()), nullptr);
    K().rawAnswer.filler = [](uint32_t lba, uint32_t sectors, uint8_t* out) {
        for (uint64_t i = 0; i < uint64_t{sectors} * 2352; ++i)
            out[i] = RawByte(uint64_t{lba} * 2352 + i);
    };

    uint64_t id = 0;
    ASSERT_EQ(fs_entry.walk(volume_, &volume_->rootNode, "FILE.TXT", nullptr, &id), 0);
    // The node is taken from the fake kernel's registry under the identifier that walk returned.
    // The reference from walk stays in force until Put below.
    IsoNode* file = static_cast<IsoNode*>(K().nodes[{kVolumeId, id}].node);
    void* cookie = kSentinelPtr;
    ASSERT_EQ(fs_entry.open(volume_, file, 0, &cookie), 0);
    std::vector<uint8_t> buffer(6000, kFill);
    uint32_t length = 6000;
    ASSERT_EQ(fs_entry.read(volume_, file, cookie, 0, buffer.data(), &length), 0);
    EXPECT_EQ(length, 5000u);
    EXPECT_TRUE(std::equal(text.begin(), text.end(), buffer.begin()));
    EXPECT_EQ(fs_entry.close(volume_, file, cookie), 0);
    EXPECT_EQ(fs_entry.free_cookie(volume_, file, cookie), 0);
    // Gives back the reference from walk; TearDown fails the test if one is still held.
    Put(id);

    ASSERT_EQ(fs_entry.walk(volume_, &volume_->rootNode, "VIDEO.DAT", nullptr, &id), 0);
    IsoNode* video = static_cast<IsoNode*>(K().nodes[{kVolumeId, id}].node);
    ASSERT_EQ(video->blockSize, 2352u);
    // The record gives 3 * 2048 = 6144 bytes, but the XA attributes make this a raw file, so its
    // length is counted as three sectors of 2352, 7056 bytes.
    ASSERT_EQ(video->dataLength, 3u * 2352);
    buffer.assign(4 * 2352, kFill);
    length = 4 * 2352;
    // Mounting and the lookups have already read through the positional path, so the check
    // compares against this count instead of expecting an empty log.
    size_t positional = K().reads.size();
    ASSERT_EQ(fs_entry.read(volume_, video, nullptr, 0, buffer.data(), &length), 0);
    EXPECT_EQ(length, 3u * 2352);
    EXPECT_EQ(K().reads.size(), positional) << "raw sectors only";
    for (uint32_t i = 0; i < length; ++i) {
        if (buffer[i] != RawByte(uint64_t{26} * 2352 + i)) {
            ADD_FAILURE() << "raw byte " << i;
            break;
        }
    }
    // Four sectors were asked for and three exist, so the byte right after the third must still be
    // the fill.
    EXPECT_EQ(buffer[length], kFill);
    Put(id);
}

}  // namespace
}  // namespace unit
