// ReadBlock: 2048-byte blocks through positional reads (64-bit positions,
// short reads), 2352-byte raw sectors through the READ CD command (the
// command record byte for byte, every status-byte outcome), and a block
// size it refuses.
#include <cstring>

#include "tests/unit/fixture.h"

namespace unit {
namespace {

// The fixture opens one fake device with two separate contents: a sparse range for positional
// reads and a raw pattern for READ CD. The block size passed to ReadBlock decides which of them a
// test reaches, and the logs in K() show which path was taken.
class ReadBlockTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        fake::Device& dev = K().AddDevice(kDevice, {});
        // The highest block, 0xFFFFFFFF, ends at 2^32 * 2048 = 2^43 bytes, which is half of this
        // size, so every 32-bit block number can be read in full.
        dev.sparseSize = uint64_t{1} << 44;   // 16 TiB of SparseByte
        raw_ = image::Pattern(300 * 2352, 3);
        // The device gets its own copy, and raw_ stays in the fixture as the reference for
        // delivered sectors.
        dev.raw = raw_;
        fd_ = kern::open(kDevice, 0);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        // The descriptor is closed while the fake kernel is still set up, so this comes before the
        // base class teardown.
        kern::close(fd_);
        ModuleTest::TearDown();
    }
    // The expected byte is computed from its position, so no reference image of the huge device is
    // needed.
    bool MatchesSparse(const std::vector<uint8_t>& buffer, uint64_t pos, size_t n) {
        for (size_t i = 0; i < n; ++i)
            if (buffer[i] != fake::SparseByte(pos + i))
                return false;
        return true;
    }
    int fd_ = -1;
    Bytes raw_;
};

// ---- 2048-byte blocks --------------------------------------------------------

TEST_F(ReadBlockTest, PositionsAreSixtyFourBits) {
    struct Case {
        uint32_t block;
        uint32_t count;
        int64_t pos;
    };
    // The rows sit on both sides of the 32-bit limits. Block 1048575 starts at 2^31 - 2048, the
    // next one at 2^31, and block 2097152 at 2^32, where a 32-bit product would wrap to 0. The
    // last row also fails if the block number is treated as signed.
    const Case cases[] = {
        {0, 1, 0},
        {16, 1, 32768},
        {1048575, 1, 2147481600},
        {1048576, 3, 2147483648},
        {2097152, 2, 4294967296},
        {0xFFFFFFFFu, 1, int64_t{0xFFFFFFFF} * 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        // Clearing the log per case makes the count of one below apply to this call alone.
        K().reads.clear();
        std::vector<uint8_t> buffer(c.count * 2048, 0);
        EXPECT_EQ(ReadBlock(fd_, c.block, buffer.data(), c.count, 2048),
                  static_cast<int32_t>(c.count));
        ASSERT_EQ(K().reads.size(), 1u) << "one positional read";
        EXPECT_EQ(K().reads[0].fd, fd_);
        EXPECT_EQ(K().reads[0].pos, c.pos);
        EXPECT_EQ(K().reads[0].count, c.count * 2048u);
        EXPECT_TRUE(MatchesSparse(buffer, static_cast<uint64_t>(c.pos), buffer.size()));
    }
    EXPECT_TRUE(K().lines.empty());
    EXPECT_TRUE(K().rawCalls.empty());
}

TEST_F(ReadBlockTest, ShortReadsCountWholeBlocks) {
    struct Case {
        uint32_t count;
        size_t delivered;
        int32_t result;
    };
    // The result is the delivered bytes divided by 2048, rounded down: 5000 gives 2 and 8191 gives
    // 3. A read that delivers less than one block returns 0, which is not an error.
    const Case cases[] = {
        {4, 5000, 2}, {4, 1000, 0}, {4, 0, 0}, {4, 8191, 3}, {4, 8192, 4}, {1, 2047, 0},
        {255, 2048 * 254 + 1, 254},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delivered);
        std::vector<uint8_t> buffer(c.count * 2048);
        K().ShortRead(1, c.delivered);
        EXPECT_EQ(ReadBlock(fd_, 10, buffer.data(), c.count, 2048), c.result);
    }
    EXPECT_TRUE(K().lines.empty()) << "no message for a short read";
}

TEST_F(ReadBlockTest, EndOfDevice) {
    fake::Device& dev = K().devices[kDevice];
    // Turning the sparse range off leaves `data` as the whole device: five full blocks and 100
    // bytes.
    dev.sparseSize = 0;
    dev.data = image::Pattern(5 * 2048 + 100);
    std::vector<uint8_t> buffer(4 * 2048);
    // From block 3 there are 10340 - 6144 = 4196 bytes left, which is two blocks and a remainder
    // of 100. Block 5 has only that remainder and block 6 starts past the end, so both give 0.
    EXPECT_EQ(ReadBlock(fd_, 3, buffer.data(), 4, 2048), 2);
    EXPECT_EQ(ReadBlock(fd_, 5, buffer.data(), 1, 2048), 0);
    EXPECT_EQ(ReadBlock(fd_, 6, buffer.data(), 1, 2048), 0);
}

TEST_F(ReadBlockTest, FailedReadGivesErrno) {
    // The error value comes back unchanged. Being negative, it cannot be confused with a block
    // count, and the -1 shows that no particular code is expected.
    for (status_t err : {fake::kEIO, fake::kENODEV, status_t{-1}}) {
        SCOPED_TRACE(err);
        std::vector<uint8_t> buffer(2048);
        K().FailRead(1, err);
        EXPECT_EQ(ReadBlock(fd_, 7, buffer.data(), 1, 2048), err);
    }
    EXPECT_TRUE(K().lines.empty());
}

// ---- 2352-byte raw sectors ---------------------------------------------------

// The record a READ CD of `count` sectors from `lba` must carry.
void ExpectReadCd(const fake::RawCall& call, int fd, uint32_t lba, uint8_t sectors,
                  const void* buffer) {
    EXPECT_EQ(call.fd, fd);
    EXPECT_EQ(call.length, sizeof(kern::ScsiPassThrough));
    const kern::ScsiPassThrough& r = call.record;
    // The block address is stored most significant byte first in bytes 2 to 5, so 0x12345678
    // becomes 12 34 56 78. The sector count occupies byte 8 alone. The array has 16 bytes but the
    // command only 12, and the unused tail must be zero.
    const uint8_t cdb[16] = {0xBE, 0, static_cast<uint8_t>(lba >> 24),
                             static_cast<uint8_t>(lba >> 16), static_cast<uint8_t>(lba >> 8),
                             static_cast<uint8_t>(lba), 0, 0, sectors, 0xF8, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(r.cdb[i], cdb[i]) << "cdb byte " << i;
    EXPECT_EQ(r.cdbLength, 12);
    EXPECT_EQ(r.flags, 1);
    EXPECT_EQ(r.scsiStatus, 0);
    EXPECT_EQ(r.camStatus, 0);
    // The transfer goes straight into the caller's buffer, which must therefore hold 2352 bytes
    // for each sector.
    EXPECT_EQ(r.buffer, buffer);
    EXPECT_EQ(r.bufferLength, 2352u * sectors);
    EXPECT_EQ(r.senseBuffer, nullptr);
    EXPECT_EQ(r.senseLength, 0u);
    EXPECT_EQ(r.timeout, 10000000);
    EXPECT_EQ(call.cdb.size(), 12u);
}

TEST_F(ReadBlockTest, RawReadSendsReadCd) {
    struct Case {
        uint32_t block;
        uint32_t count;
        uint8_t sectors;
        int32_t result;
    };
    // The sector count is reduced to one byte, and the result reports the reduced count: 256
    // becomes 0 and 257 becomes 1. A caller can get at most 255 sectors from one call.
    const Case cases[] = {
        {0, 1, 1, 1},
        {0x12345678, 3, 3, 3},
        {16, 255, 255, 255},
        {5, 256, 0, 0},
        {5, 257, 1, 1},
        {0xFFFFFFFFu, 2, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        K().rawCalls.clear();
        std::vector<uint8_t> buffer(2352 * 256, 0xEE);
        EXPECT_EQ(ReadBlock(fd_, c.block, buffer.data(), c.count, 2352), c.result);
        ASSERT_EQ(K().rawCalls.size(), 1u);
        ExpectReadCd(K().rawCalls[0], fd_, c.block, c.sectors, buffer.data());
        // The buffer holds 256 sectors and at most 255 are announced, so this index is always
        // inside it. With 0 sectors it checks the very first byte.
        EXPECT_EQ(buffer[2352 * c.sectors], 0xEE) << "nothing beyond the announced buffer";
    }
    EXPECT_TRUE(K().reads.empty()) << "no positional read for raw sectors";
    EXPECT_TRUE(K().lines.empty());
}

TEST_F(ReadBlockTest, RawReadDeliversTheSectors) {
    std::vector<uint8_t> buffer(2352 * 4);
    ASSERT_EQ(ReadBlock(fd_, 10, buffer.data(), 4, 2352), 4);
    // Sector 10 of the pattern starts at byte 10 * 2352 = 23520.
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), raw_.begin() + 10 * 2352));
}

// `result` and `err` describe the ioctl itself, `cam` and `scsi` the status bytes it leaves in the
// record. A null `line` marks the cases that count as success.
struct RawOutcome {
    const char* name;
    int result;
    status_t err;
    uint8_t cam;
    uint8_t scsi;
    const char* line;
};

TEST_F(ReadBlockTest, RawStatusOutcomes) {
    // The order of the checks shows in the message. A failed ioctl is reported first, then a CAM
    // status other than exactly 1, then a non-zero SCSI status. CAM 4 with SCSI 2 therefore logs
    // the CAM error, and 0x41 fails because no bits are masked off.
    const RawOutcome cases[] = {
        {"good", 0, 0, 1, 0, nullptr},
        {"positive ioctl result", 3, 0, 1, 0, nullptr},
        {"ioctl fails", -1, fake::kENOTTY, 1, 0, "ZQ_RAW_DEVICE_COMMAND failed status -25\n"},
        {"ioctl fails with EIO", -1, fake::kEIO, 0, 0, "ZQ_RAW_DEVICE_COMMAND failed status -5\n"},
        {"SCSI check condition", 0, 0, 1, 2, "ReadBlock: SCSI error\n"},
        {"SCSI busy", 0, 0, 1, 8, "ReadBlock: SCSI error\n"},
        {"CAM status 0", 0, 0, 0, 0, "ReadBlock: CAM error\n"},
        {"CAM error with SCSI error", 0, 0, 4, 2, "ReadBlock: CAM error\n"},
        {"CAM byte with more bits", 0, 0, 0x41, 0, "ReadBlock: CAM error\n"},
    };
    for (const RawOutcome& c : cases) {
        SCOPED_TRACE(c.name);
        K().ClearLog();
        fake::RawAnswer answer;
        answer.result = c.result;
        answer.err = c.err;
        answer.camStatus = c.cam;
        answer.scsiStatus = c.scsi;
        K().ScriptRaw(1, answer);
        std::vector<uint8_t> buffer(2352 * 2);
        int32_t result = ReadBlock(fd_, 20, buffer.data(), 2, 2352);
        if (c.line == nullptr) {
            // Success returns the sector count, even where the ioctl itself returned 3.
            EXPECT_EQ(result, 2);
            EXPECT_TRUE(K().lines.empty());
        } else {
            // Unlike a failed positional read, a raw failure always gives -1 here; the errno
            // appears only in the log line.
            EXPECT_EQ(result, -1);
            EXPECT_EQ(K().lines, std::vector<std::string>{c.line});
        }
    }
}

TEST_F(ReadBlockTest, OtherBlockSizesAreRefused) {
    // The list has both neighbours of 2048 and sizes close to 2352, so the two accepted sizes must
    // be matched exactly.
    for (uint32_t size : {512u, 0u, 1u, 2047u, 2049u, 2336u, 2340u, 4096u}) {
        SCOPED_TRACE(size);
        K().ClearLog();
        std::vector<uint8_t> buffer(8192, 0xEE);
        EXPECT_EQ(ReadBlock(fd_, 1, buffer.data(), 1, size), kern::kBadBlockSize);
        EXPECT_EQ(K().lines, std::vector<std::string>{"Invalid Block Size, " +
                                                      std::to_string(size) + "\n"});
        EXPECT_EQ(buffer[0], 0xEE);
    }
    // Checked after the loop, this shows that no refused size reached the device on either path.
    EXPECT_TRUE(K().reads.empty());
    EXPECT_TRUE(K().rawCalls.empty());
}

}  // namespace
}  // namespace unit
