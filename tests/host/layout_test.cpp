// The disc layout and what is built on it: the EDC and the checks of a raw
// sector, the device that reads a layout's blocks at disc addresses (gaps,
// audio, sector formats, READ CD), FinishLayout's refusals, the sessions
// of a plain image and of a drive's table of contents, and the -o words
// that choose them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "host/device.h"
#include "host/disc_layout.h"
#include "host/host.h"
#include "host/options.h"
#include "host/sector.h"
#include "host/sessions.h"
#include "test_util.h"

using namespace hosttest;

namespace {

// Serves a byte vector as an image file, so a layout can be built without touching the disk. It
// owns its bytes: a vector passed as an lvalue is copied, and changing the caller's vector
// afterwards does not change what is read.
class BufferSource : public host::ByteSource {
public:
    explicit BufferSource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    long ReadAt(uint64_t pos, void* buffer, size_t count) override {
        // The end test comes first because the subtraction below is unsigned: with pos past the
        // end it would wrap to a huge count. A read across the end is cut short, and one at or
        // past it gives 0.
        if (pos >= bytes_.size()) return 0;
        const size_t n = std::min<uint64_t>(count, bytes_.size() - pos);
        std::memcpy(buffer, bytes_.data() + pos, n);
        return static_cast<long>(n);
    }
    uint64_t Size() const override { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
};

// Builds count consecutive raw sectors. Both the header address and the user bytes derive from the
// absolute block number first + i, so a test that gets the wrong sector back sees wrong data, not
// merely a wrong header.
std::vector<uint8_t> RawSectors(int64_t first, uint32_t count, int mode) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> user(kUser);
    for (uint32_t i = 0; i < count; ++i) {
        for (uint32_t k = 0; k < kUser; ++k) user[k] = UserByte(static_cast<uint32_t>(first + i), k);
        const auto s = RawSector(static_cast<uint32_t>(first + i), mode, user.data());
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

// Builds a READ CD request for whole sectors. The address goes big-endian into bytes 2 to 5; of
// the count only the low byte is stored and the rest of the field stays zero, so a caller may ask
// for at most 255 blocks. The request borrows buffer, which must outlive the command.
kern::ScsiPassThrough ReadCd(int64_t lba, uint32_t count, uint8_t* buffer, uint32_t length) {
    kern::ScsiPassThrough r{};
    r.cdb[0] = host::kReadCdOpcode;
    r.cdb[2] = static_cast<uint8_t>(lba >> 24);
    r.cdb[3] = static_cast<uint8_t>(lba >> 16);
    r.cdb[4] = static_cast<uint8_t>(lba >> 8);
    r.cdb[5] = static_cast<uint8_t>(lba);
    r.cdb[8] = static_cast<uint8_t>(count);
    r.cdb[9] = host::kReadCdWholeSector;
    r.cdbLength = host::kReadCdLength;
    r.flags = kern::kScsiDataIn;
    r.buffer = buffer;
    r.bufferLength = length;
    return r;
}

// ---- the EDC and the sector checks ---------------------------------------------

TEST(Sector, EdcIsTheBitwiseCrc) {
    std::vector<uint8_t> data(2336);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    // Lengths 7, 8 and 9 straddle an eight-byte step, where a table-driven CRC that takes several
    // bytes at a time would go wrong in its tail. The long ones are the spans an EDC covers on a
    // CD: 2064 is sync, header and data of Mode 1 (12 + 4 + 2048), 2056 the subheader and data of
    // Mode 2 Form 1, 2332 those of Form 2 (8 + 2324).
    for (size_t size : {0u, 1u, 7u, 8u, 9u, 2056u, 2064u, 2332u})
        EXPECT_EQ(host::CdEdc(data.data(), size), BitwiseEdc(data.data(), size)) << size;
}

// Each case spoils one thing in a good Mode 1 sector of block 20 and looks for the words that name
// it. The address in the messages is minutes:seconds:frames with the 150-frame offset of a CD: 20
// + 150 = 170 = 2 * 75 + 20, hence 00:02:20.
TEST(Sector, ChecksSayWhatFailed) {
    const std::vector<uint8_t> good = RawSectors(20, 1, 1);
    struct Case {
        const char* name;
        size_t at;          // the byte changed (SIZE_MAX: none)
        uint8_t value;
        int64_t block;
        const char* what;   // nullptr: passes
    };
    const Case cases[] = {
        {"as written", SIZE_MAX, 0, 20, nullptr},
        {"a data byte", 16 + 100, 0x5A, 20, "its EDC does not match (Mode 1"},
        {"the sync", 3, 0x00, 20, "no sync pattern"},
        {"read at another block", SIZE_MAX, 0, 21, "its header gives the address 00:02:20, not 00:02:21"},
        {"mode 3", 15, 3, 20, "its header gives mode 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that one case's damage does not carry into the next.
        std::vector<uint8_t> s = good;
        if (c.at != SIZE_MAX) s[c.at] = c.value;
        const host::SectorCheck check = host::CheckRawSector(s.data(), c.block);
        EXPECT_EQ(check.ok, c.what == nullptr);
        // A passing case has a null what, which must not reach find().
        if (c.what) {
            EXPECT_NE(check.what.find(c.what), std::string::npos) << check.what;
        }
    }
    // Form 1 of Mode 2, and Form 2 whose EDC is optional.
    std::vector<uint8_t> form1 = RawSectors(5, 1, 2);
    EXPECT_TRUE(host::CheckRawSector(form1.data(), 5).ok);
    // User data of a Mode 2 sector starts at 24, after 12 bytes of sync, 4 of header and 8 of
    // subheader. One flipped bit there is enough to break the EDC.
    form1[24 + 9] ^= 1;
    EXPECT_NE(host::CheckRawSector(form1.data(), 5).what.find("Mode 2 Form 1"), std::string::npos);
    std::vector<uint8_t> form2 = RawSectors(5, 1, 2);
    // The subheader is stored twice, so the submode byte is at 18 and again at 22. Bit 0x20 marks
    // Form 2, and both copies are set to keep them in agreement.
    form2[18] = form2[22] = 0x20;
    // The last four bytes of a Form 2 sector hold its EDC. All zeros means none was recorded, so
    // the sector passes although its data has no checksum.
    std::fill(form2.begin() + 2348, form2.end(), 0);
    EXPECT_TRUE(host::CheckRawSector(form2.data(), 5).ok);
    // Any nonzero value counts as a recorded EDC and is then compared. The result carries form2 as
    // well as the failure, so a caller can treat this mismatch apart from the others.
    form2[2348] = 1;
    const host::SectorCheck bad = host::CheckRawSector(form2.data(), 5);
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(bad.form2);
}

// ---- the device over a layout ---------------------------------------------------

// Track 1: 10 raw Mode 1 sectors and a postgap of 2 not stored; track 2:
// 5 audio sectors; track 3: a pregap of 3 not stored, then 4 blocks of
// 2048 bytes.
std::shared_ptr<const host::DiscLayout> MixedLayout(std::vector<uint8_t>* cooked) {
    // On the disc this becomes blocks 0-9 track 1, 10-11 its postgap, 12-16 audio, 17-19 the
    // pregap of track 3, 20-23 its data, and the lead-out at 24. A track's start is its first
    // block after the pregap, so t3 starts at 20 and not 17. Lengths are left unset for
    // FinishLayout to derive from the file sizes.
    auto layout = std::make_shared<host::DiscLayout>();
    layout->container = "test";
    cooked->assign(4 * kUser, 0);
    // Every byte of a block holds 0xA0 plus the block's index in the file, so disc block 20 reads
    // as 0xA0 and block 23 as 0xA3.
    for (size_t i = 0; i < cooked->size(); ++i) (*cooked)[i] = static_cast<uint8_t>(i / kUser + 0xA0);
    std::vector<uint8_t> raw = RawSectors(0, 10, 1);
    std::vector<uint8_t> audio(5 * kRaw, 0x33);
    layout->files = {{"a.bin", "a.bin", host::LayoutFile::Kind::kBinary, std::make_shared<BufferSource>(raw)},
                     {"b.bin", "b.bin", host::LayoutFile::Kind::kBinary, std::make_shared<BufferSource>(audio)},
                     {"c.iso", "c.iso", host::LayoutFile::Kind::kBinary, std::make_shared<BufferSource>(*cooked)}};
    host::LayoutTrack t1;
    t1.number = 1;
    t1.file = 0;
    t1.postgap = 2;
    host::LayoutTrack t2;
    t2.number = 2;
    t2.mode = host::TrackMode::kAudio;
    t2.file = 1;
    t2.start = 12;
    host::LayoutTrack t3;
    t3.number = 3;
    t3.format = host::SectorFormat::kUser2048;
    t3.stride = 2048;
    t3.file = 2;
    t3.pregap = 3;
    t3.start = 20;
    layout->tracks = {t1, t2, t3};
    std::string why;
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function with a
    // result cannot do.
    EXPECT_TRUE(host::FinishLayout(layout.get(), &why)) << why;
    return layout;
}

TEST(LayoutDevice, BlocksAtDiscAddresses) {
    std::vector<uint8_t> cooked;
    auto layout = MixedLayout(&cooked);
    EXPECT_EQ(layout->leadOut, 24);
    ASSERT_EQ(layout->sessions.size(), 1u);
    EXPECT_EQ(layout->tracks[0].length, 10u);
    auto device = host::NewLayoutDevice(layout, host::SectorChecks{});
    // Filled with a nonzero byte so that the zeros expected from the postgap must have been
    // written by the read.
    std::vector<uint8_t> b(3 * kUser, 0x5A);
    // Track 1's data, across sectors.
    ASSERT_EQ(device->ReadPos(9 * kUser + 5, b.data(), kUser), static_cast<long>(kUser));
    EXPECT_EQ(b[0], UserByte(9, 5));
    // The read began 5 bytes into block 9, so that block's last byte, 2047, lands at 2042 = kUser
    // - 6, and the next byte already belongs to block 10.
    EXPECT_EQ(b[kUser - 6], UserByte(9, kUser - 1));
    EXPECT_EQ(b[kUser - 5], 0);   // the postgap: zeros
    // The audio track is no data: an error, the block noted.
    EXPECT_EQ(device->ReadPos(12 * kUser, b.data(), kUser), -EIO);
    // A read that runs into it ends where it starts.
    EXPECT_EQ(device->ReadPos(11 * kUser, b.data(), 2 * kUser), static_cast<long>(kUser));
    // Track 3's pregap reads as zeros, then its blocks.
    ASSERT_EQ(device->ReadPos(19 * kUser, b.data(), 2 * kUser), static_cast<long>(2 * kUser));
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[kUser], 0xA0);
    ASSERT_EQ(device->ReadPos(23 * kUser, b.data(), 2 * kUser), static_cast<long>(kUser));
    EXPECT_EQ(b[0], 0xA3);
    EXPECT_EQ(device->ReadPos(24 * kUser, b.data(), kUser), 0);
    kern::stat st{};
    ASSERT_EQ(device->Stat(&st), 0);
    const int64_t size = st.st_size;   // a packed record: compared by value
    EXPECT_EQ(size, 24 * int64_t{kUser});
    // READ CD: whole sectors of the raw track; none of the cooked one.
    std::vector<uint8_t> raw(2 * kRaw);
    auto r = ReadCd(3, 2, raw.data(), static_cast<uint32_t>(raw.size()));
    ASSERT_EQ(device->RawCommand(&r), 0);
    EXPECT_EQ(r.scsiStatus, host::kScsiGood);
    const auto expected = RawSectors(3, 2, 1);
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), expected.begin()));
    // Block 21 is in the track stored as 2048-byte blocks. The refusal arrives in scsiStatus while
    // RawCommand itself returns 0, so a caller has to look at both.
    auto cookedRead = ReadCd(21, 1, raw.data(), static_cast<uint32_t>(raw.size()));
    ASSERT_EQ(device->RawCommand(&cookedRead), 0);
    EXPECT_EQ(cookedRead.scsiStatus, host::kScsiCheckCondition);
}

TEST(LayoutDevice, DamagedSectorFailsUnlessUnchecked) {
    std::vector<uint8_t> raw = RawSectors(0, 4, 1);
    // Flips one bit of user byte 7 in sector 2, past the 16 bytes of sync and header, and leaves
    // the stored EDC as it was.
    raw[2 * kRaw + 16 + 7] ^= 0x40;
    auto layout = std::make_shared<host::DiscLayout>();
    layout->files = {{"a.bin", "a.bin", host::LayoutFile::Kind::kBinary, std::make_shared<BufferSource>(raw)}};
    host::LayoutTrack t;
    t.number = 1;
    t.file = 0;
    layout->tracks = {t};
    std::string why;
    ASSERT_TRUE(host::FinishLayout(layout.get(), &why)) << why;
    std::vector<uint8_t> b(4 * kUser);
    auto checked = host::NewLayoutDevice(layout, host::SectorChecks{true});
    // The two good blocks ahead of the damage are delivered as a short read; the error appears
    // only when a read starts at the bad block, as the next line does.
    EXPECT_EQ(checked->ReadPos(0, b.data(), b.size()), static_cast<long>(2 * kUser));
    EXPECT_EQ(checked->ReadPos(2 * kUser, b.data(), kUser), -EIO);
    auto unchecked = host::NewLayoutDevice(layout, host::SectorChecks{false});
    ASSERT_EQ(unchecked->ReadPos(0, b.data(), b.size()), static_cast<long>(4 * kUser));
    EXPECT_EQ(b[2 * kUser + 7], UserByte(2, 7) ^ 0x40);
}

TEST(LayoutDevice, Mode2Sectors2336GainTheirHeader) {
    std::vector<uint8_t> raw = RawSectors(100, 3, 2);
    std::vector<uint8_t> stored;
    // Drops the first 16 bytes of each sector, its sync and header, which leaves the 2336 bytes
    // this format stores.
    for (int i = 0; i < 3; ++i) stored.insert(stored.end(), raw.begin() + i * kRaw + 16, raw.begin() + (i + 1) * kRaw);
    auto layout = std::make_shared<host::DiscLayout>();
    layout->files = {{"v.bin", "v.bin", host::LayoutFile::Kind::kBinary, std::make_shared<BufferSource>(stored)}};
    host::LayoutTrack t;
    t.number = 2;
    t.mode = host::TrackMode::kMode2;
    t.format = host::SectorFormat::kMode2_2336;
    t.stride = 2336;
    t.file = 0;
    t.start = 100;
    layout->tracks = {t};
    std::string why;
    ASSERT_TRUE(host::FinishLayout(layout.get(), &why)) << why;
    auto device = host::NewLayoutDevice(layout, host::SectorChecks{});
    std::vector<uint8_t> b(kUser);
    ASSERT_EQ(device->ReadPos(101 * kUser, b.data(), kUser), static_cast<long>(kUser));
    EXPECT_EQ(b[10], UserByte(101, 10));
    std::vector<uint8_t> whole(3 * kRaw);
    auto r = ReadCd(100, 3, whole.data(), static_cast<uint32_t>(whole.size()));
    ASSERT_EQ(device->RawCommand(&r), 0);
    EXPECT_EQ(r.scsiStatus, host::kScsiGood);
    // Equality with the original sectors shows that the device rebuilt the sync and header, with
    // the address taken from the disc block: 100 + 150 = 250 frames, or 00:03:25.
    EXPECT_EQ(whole, raw);
}

// At namespace scope so that the notice sink, a lambda without captures, can reach it. A test
// clears it before installing the sink.
std::vector<std::string> gNotices;

TEST(LayoutDevice, Form2MismatchSaidOnceAndServed) {
    std::vector<uint8_t> raw = RawSectors(0, 3, 2);
    for (int i = 1; i < 3; ++i) {
        uint8_t* s = raw.data() + i * kRaw;
        s[18] = s[22] = 0x20;                       // Form 2
        s[2348] = 0x12;                             // an EDC that does not match
    }
    auto layout = std::make_shared<host::DiscLayout>();
    layout->path = "video.bin";
    layout->files = {{"video.bin", "video.bin", host::LayoutFile::Kind::kBinary, std::make_shared<BufferSource>(raw)}};
    host::LayoutTrack t;
    t.number = 1;
    t.mode = host::TrackMode::kMode2;
    t.file = 0;
    layout->tracks = {t};
    std::string why;
    ASSERT_TRUE(host::FinishLayout(layout.get(), &why)) << why;
    gNotices.clear();
    host::SetNoticeSink([](const std::string& text) { gNotices.push_back(text); });
    auto device = host::NewLayoutDevice(layout, host::SectorChecks{});
    std::vector<uint8_t> whole(2 * kRaw);
    // Two passes over two bad sectors meet four mismatches, yet one notice is expected, naming the
    // first block. The data is still served as stored, with good status.
    for (int pass = 0; pass < 2; ++pass) {
        auto r = ReadCd(1, 2, whole.data(), static_cast<uint32_t>(whole.size()));
        ASSERT_EQ(device->RawCommand(&r), 0);
        EXPECT_EQ(r.scsiStatus, host::kScsiGood);
        EXPECT_TRUE(std::equal(whole.begin(), whole.end(), raw.begin() + kRaw));
    }
    // Removes the sink so that notices from later tests are not collected here.
    host::SetNoticeSink(nullptr);
    ASSERT_EQ(gNotices.size(), 1u);
    // rfind with position 0 matches only at the start of the text, so comparing with 0 is a prefix
    // test.
    EXPECT_EQ(gNotices[0].rfind("video.bin: block 1 (a Form 2 sector) its EDC does not match", 0), 0u) << gNotices[0];
}

TEST(LayoutDevice, FinishLayoutRefusals) {
    struct Case {
        const char* name;
        int64_t secondStart;
        int secondNumber;
        const char* why;
    };
    // Track 1 takes blocks 0 to 9. Starting at 5 breaks the order of blocks alone; starting at 20
    // is a valid place, so there only the number is at fault. That number repeats 1, which shows
    // that equal numbers are refused as well as falling ones.
    const Case cases[] = {
        {"overlapping", 5, 2, "starts at block 5, before track 1 ends (block 10): the tracks overlap or go backwards"},
        {"numbers going down", 20, 1, "track numbers must go upwards"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::DiscLayout layout;
        layout.path = "disc.toc";
        layout.files = {{"a.bin", "a.bin", host::LayoutFile::Kind::kBinary,
                         std::make_shared<BufferSource>(RawSectors(0, 30, 1))}};
        host::LayoutTrack a;
        a.number = 1;
        a.file = 0;
        a.length = 10;
        host::LayoutTrack b = a;
        b.number = c.secondNumber;
        b.start = c.secondStart;
        b.offset = 10 * kRaw;
        layout.tracks = {a, b};
        std::string why;
        EXPECT_FALSE(host::FinishLayout(&layout, &why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

// ---- sessions -------------------------------------------------------------------------

// A device of 2048-byte blocks in memory, answering READ TOC with `toc`.
class BlockDevice : public host::Device {
public:
    explicit BlockDevice(size_t blocks) : bytes_(blocks * kUser, 0) {}
    long ReadPos(int64_t pos, void* buffer, size_t count) override {
        // Tested before the cast below, which would turn a negative position into a huge one and
        // report it as end of data.
        if (pos < 0) return -EINVAL;
        if (static_cast<size_t>(pos) >= bytes_.size()) return 0;
        const size_t n = std::min(count, bytes_.size() - static_cast<size_t>(pos));
        std::memcpy(buffer, bytes_.data() + pos, n);
        return static_cast<long>(n);
    }
    int Stat(kern::stat* st) override {
        *st = {};
        st->st_size = static_cast<int64_t>(bytes_.size());
        return 0;
    }
    int RawCommand(kern::ScsiPassThrough* r) override {
        // 0x43 is READ TOC. Byte 2 selects the format: 0 gets the track list, any other value the
        // last-session answer. Other commands fail as on a device that does not take them.
        if (r->cdb[0] != 0x43) return -ENOTTY;
        const std::vector<uint8_t>& answer = r->cdb[2] == 0 ? tracks : last;
        std::memcpy(r->buffer, answer.data(), std::min<size_t>(answer.size(), r->bufferLength));
        r->scsiStatus = host::kScsiGood;
        r->camStatus = kern::kCamRequestCompleted;
        return 0;
    }
    // A primary volume descriptor at `block` recording `size` blocks.
    void Primary(size_t block, uint32_t size, const char* id) {
        uint8_t* d = bytes_.data() + block * kUser;
        d[0] = 1;
        std::memcpy(d + 1, "CD001", 5);
        std::memset(d + 40, ' ', 32);
        std::memcpy(d + 40, id, std::strlen(id));
        // The volume size goes in little-endian, low byte first: 11500 is stored as EC 2C 00 00.
        for (int i = 0; i < 4; ++i) d[80 + i] = static_cast<uint8_t>(size >> (8 * i));
        d[156 + 2] = static_cast<uint8_t>(block + 2);
    }
    // Complete READ TOC answers, header included, which the test fills in before asking for
    // sessions.
    std::vector<uint8_t> tracks, last;

private:
    std::vector<uint8_t> bytes_;
};

TEST(Sessions, ScanFollowsRecordedSizes) {
    // Sessions at 0 (a volume of 40 blocks), at 11440 (after a CD's gap,
    // its size counted from the disc's start) and at 11520 (rounded up to 32
    // after the second's end).
    BlockDevice disc(11600);
    // A volume descriptor lies 16 blocks into its session, hence the + 16 on each start. The
    // second session is found at 40 + 11400, the gap after a CD's first session; the third at
    // 11500 rounded up to a multiple of 32, which is 11520.
    disc.Primary(16, 40, "FIRST");
    disc.Primary(11440 + 16, 11500, "SECOND");
    disc.Primary(11520 + 16, 11600, "THIRD");
    const auto sessions = host::ScanSessions(disc);
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_EQ(sessions[0].start, 0);
    EXPECT_EQ(sessions[1].start, 11440);
    EXPECT_EQ(sessions[2].start, 11520);
    EXPECT_EQ(sessions[2].volumeId, "THIRD");
    EXPECT_EQ(sessions[2].number, 3);
    // An image with no descriptor: one session, no volume.
    BlockDevice empty(40);
    // Even a blank image yields one entry, so the list is not empty; its volume flag tells that
    // nothing was recognised.
    const auto none = host::ScanSessions(empty);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_FALSE(none[0].volume);
}

TEST(Sessions, DriveTableOfContents) {
    BlockDevice drive(30000);
    // A scan by recorded sizes would not look at 20000 after a volume of 300 blocks, so finding
    // the second session there shows that the table of contents was used.
    drive.Primary(16, 300, "ONE");
    drive.Primary(20000 + 16, 25000, "TWO");
    // Format 0: track 1 data at 0, track 2 audio at 1000, track 3 data at
    // 20000, lead-out at 26000. Format 1: the last session starts at 20000.
    auto descriptor = [](uint8_t control, uint8_t number, uint32_t lba) {
        // One 8-byte track descriptor, its address big-endian: 20000 is 00 00 4E 20. Control 4
        // marks a data track and 0 audio; number 0xAA stands for the lead-out.
        return std::vector<uint8_t>{0, static_cast<uint8_t>(0x10 | control), number, 0,
                                    static_cast<uint8_t>(lba >> 24), static_cast<uint8_t>(lba >> 16),
                                    static_cast<uint8_t>(lba >> 8), static_cast<uint8_t>(lba)};
    };
    // The header's length counts what follows the length field itself: 2 bytes of first and last
    // track plus four descriptors of 8 make 34. The last-session answer below has one descriptor,
    // hence 10.
    drive.tracks = {0, 34, 1, 3};
    for (const auto& d : {descriptor(4, 1, 0), descriptor(0, 2, 1000), descriptor(4, 3, 20000), descriptor(0, 0xAA, 26000)})
        drive.tracks.insert(drive.tracks.end(), d.begin(), d.end());
    drive.last = {0, 10, 1, 2};
    const auto d = descriptor(4, 3, 20000);
    drive.last.insert(drive.last.end(), d.begin(), d.end());
    std::vector<host::SessionEntry> sessions;
    ASSERT_TRUE(host::DriveSessions(drive, &sessions));
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].start, 0);
    EXPECT_EQ(sessions[0].volumeId, "ONE");
    EXPECT_EQ(sessions[1].start, 20000);
    // The end is the lead-out, not the 25000 blocks the volume descriptor records.
    EXPECT_EQ(sessions[1].end, 26000);
}

TEST(Options, ImageWords) {
    // taken tells whether the word is an image word at all, not whether its value was good: a bad
    // number is taken and reported through error. In after, {} is the default choice, so both a
    // bad value and a foreign word must leave the choice untouched.
    struct Case {
        const char* word;
        bool taken;
        const char* error;   // "" for none
        host::ImageChoice after;
    };
    const Case cases[] = {
        {"session=0", true, "", {0, -1, true}},
        {"session=98", true, "", {98, -1, true}},
        {"session=99", true, "session=99: a session number from 0 to 98", {}},
        {"session=", true, "session=: a session number from 0 to 98", {}},
        {"session=1x", true, "session=1x: a session number from 0 to 98", {}},
        {"sbsector=11700", true, "", {-1, 11700, true}},
        {"sbsector=99999999999", true, "sbsector=99999999999: a block number", {}},
        {"noedc", true, "", {-1, -1, false}},
        {"noedc=1", false, "", {}},
        {"session", false, "", {}},
        {"joliet", false, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        // Starts from the defaults for each word, so after shows the effect of that word alone.
        host::ImageChoice choice;
        std::string error;
        EXPECT_EQ(host::ApplyImageWord(c.word, &choice, &error), c.taken);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(choice, c.after);
    }
}

}  // namespace
