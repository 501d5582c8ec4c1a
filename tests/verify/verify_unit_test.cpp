// The pieces of isofs verify that read what discs and rescues write: ddrescue
// maps, checksum lists, xorriso's tags and array attribute, the implanted
// MD5's field, and the reading pass over an in-memory disc (runs of what the
// device does not hold, digests of ranges and of files across reads).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/volume_descriptors.h"
#include "tools/verify/digest.h"
#include "tools/verify/pass.h"
#include "tools/verify/records.h"
#include "tools/verify/rescue_map.h"
#include "tools/verify/text.h"
#include "tools/verify/udf_extents.h"
#include "tests/support/udf_image.h"

namespace isofs::verify {
namespace {

// Digits are grouped in threes from the right, with no comma below 1,000. The largest 64-bit value
// is there because it needs six commas and shows that no digit is lost at the top of the range.
TEST(VerifyText, NumbersAndRanges) {
    const struct {
        uint64_t n;
        const char* text;
    } cases[] = {{0, "0"}, {7, "7"}, {999, "999"}, {1000, "1,000"}, {12345, "12,345"},
                 {1200113, "1,200,113"}, {UINT64_MAX, "18,446,744,073,709,551,615"}};
    for (const auto& c : cases) EXPECT_EQ(Number(c.n), c.text) << c.n;
    // The second argument is a count, while the text names the last block inclusively: 1,200,113 +
    // 28 - 1 = 1,200,140. The dash between them is U+2013, not a hyphen.
    EXPECT_EQ(BlockRange(1200113, 28), "blocks 1,200,113\u20131,200,140");
    // A count of one gives the singular and a single number rather than a range from 7 to 7.
    EXPECT_EQ(BlockRange(7, 1), "block 7");
}

// ---- ddrescue maps ------------------------------------------------------

constexpr char kMap[] =
    "# Mapfile. Created by GNU ddrescue version 1.27\n"
    "# Command line: ddrescue /dev/sr0 disc.iso disc.map\n"
    "# current_pos  current_status  current_pass\n"
    "0x00100000     +               1\n"
    "#      pos        size  status\n"
    "0x00000000  0x00010000  +\n"
    "0x00010000  0x00000800  -\n"
    "0x00010800  0x00000200  *\n"
    "0x00010A00  0x0000F600  +\n"
    "0x00020000  65536  ?\n";

// The first line that is not a comment is the status line with the current position, so the map's
// six such lines give five areas. The last size is written in decimal, the other numbers in hex.
TEST(RescueMap, ReadsAreasInBothBases) {
    std::vector<MapArea> areas;
    std::string why;
    ASSERT_TRUE(ParseRescueMap(kMap, &areas, &why)) << why;
    ASSERT_EQ(areas.size(), 5u);
    EXPECT_EQ(areas[1].pos, 0x10000u);
    EXPECT_EQ(areas[1].size, 0x800u);
    EXPECT_EQ(areas[1].status, '-');
    EXPECT_EQ(areas[4].size, 65536u);
    EXPECT_EQ(areas[4].status, '?');
}

// Line numbers in the reasons count from 1. The last two cases are about overflow: position
// 0xFFFFFFFFFFFFFFFF plus size 2 would wrap round to 1, and 0x10000000000000000 is 2^64, one more
// than 64 bits hold.
TEST(RescueMap, RefusesWhatIsNoMap) {
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"", "no status line: not a ddrescue map"},
        {"# only comments\n", "no status line: not a ddrescue map"},
        {"hello world\n", "line 1: not the status line of a ddrescue map"},
        {"0x0 +\n0x0 0x800\n", "line 2: not a position, a size and a status"},
        {"0x0 +\n0x0 0x800 x\n", "line 2: not a position, a size and a status"},
        {"0x0 +\n0xZZ 0x800 +\n", "line 2: not a position, a size and a status"},
        {"0x0 +\n0xFFFFFFFFFFFFFFFF 0x2 +\n", "line 2: not a position, a size and a status"},
        {"0x0 +\n0x0 0x10000000000000000 +\n", "line 2: not a position, a size and a status"},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so that a reason left by the case before cannot pass for this
        // one's.
        std::vector<MapArea> areas;
        std::string why;
        EXPECT_FALSE(ParseRescueMap(c.text, &areas, &why)) << c.text;
        EXPECT_EQ(why, c.why) << c.text;
    }
}

// Holes are rounded outward to whole blocks: the non-trimmed area is 512 bytes at 0x10800, yet all
// of block 33 becomes a hole although a finished area begins at 0x10A00 inside it.
TEST(RescueMap, HolesWidenToTheBlocksTheyTouch) {
    std::vector<MapArea> areas;
    std::string why;
    ASSERT_TRUE(ParseRescueMap(kMap, &areas, &why));
    const host::ImageLayout plain;   // 2048-byte blocks from byte 0
    const std::vector<BlockHole> holes = MapHoles(areas, plain, 80);
    // 0x10000 is block 32: the bad block, then the non-trimmed bytes in
    // block 33 (which keeps the first reason it meets, then its own), then
    // the non-tried blocks 64..95 cut at the 80 asked for.
    ASSERT_EQ(holes.size(), 3u);
    // A hole is half-open: end is the first block after it, so 32 to 33 is one block.
    EXPECT_EQ(holes[0].first, 32u);
    EXPECT_EQ(holes[0].end, 33u);
    EXPECT_EQ(holes[0].reason, "ddrescue map: bad sector");
    EXPECT_EQ(holes[1].first, 33u);
    EXPECT_EQ(holes[1].end, 34u);
    EXPECT_EQ(holes[1].reason, "ddrescue map: non-trimmed");
    EXPECT_EQ(holes[2].first, 64u);
    EXPECT_EQ(holes[2].end, 80u);
    EXPECT_EQ(holes[2].reason, "ddrescue map: non-tried");
}

// The map ends after 10 blocks and 16 are asked for. Blocks 10 to 15 must not pass as read just
// because no area names them, and their reason differs from that of an area marked non-tried.
TEST(RescueMap, WhatTheMapDoesNotCoverIsAHole) {
    const std::vector<MapArea> areas = {{0, 10 * 2048, '+'}};
    const std::vector<BlockHole> holes = MapHoles(areas, host::ImageLayout{}, 16);
    ASSERT_EQ(holes.size(), 1u);
    EXPECT_EQ(holes[0].first, 10u);
    EXPECT_EQ(holes[0].end, 16u);
    EXPECT_EQ(holes[0].reason, "ddrescue map: not in the ddrescue map");
}

TEST(RescueMap, RawSectorsOfACueSheetsBin) {
    // A .bin of 2352-byte sectors whose first track starts at frame 150:
    // block 5 is bytes (150 + 5) * 2352 ... + 2352 of the file.
    host::ImageLayout raw;
    // Both fields are in bytes of the file: the sector stride, and where block 0 starts, here
    // 352,800.
    raw.sectorBytes = 2352;
    raw.firstByte = 150 * 2352;
    // The error lies 100 bytes into a raw sector, at byte 364,660. Less the first byte that is
    // 11,860, and divided by 2352 it gives block 5. Dividing by 2048 would also give 5, but
    // without taking off the first byte the block would be 155.
    const uint64_t bad = (150 + 5) * 2352 + 100;
    // The last area reaches far past the 100 blocks asked for, so that the map's end does not add
    // a second hole.
    const std::vector<MapArea> areas = {{0, bad, '+'}, {bad, 10, '-'}, {bad + 10, 1 << 30, '+'}};
    const std::vector<BlockHole> holes = MapHoles(areas, raw, 100);
    ASSERT_EQ(holes.size(), 1u);
    EXPECT_EQ(holes[0].first, 5u);
    EXPECT_EQ(holes[0].end, 6u);
}

// The written map lays the outcome of a pass over the map given: a block that failed now turns '-'
// even where that map had '+'. Parsing the text again checks the writer against the reader.
TEST(RescueMap, WrittenMapReadsBackWithTheHoles) {
    const host::ImageLayout plain;
    const std::vector<MapArea> base = {{0, 100 * 2048, '+'}};   // the given map: all finished
    // Blocks 0..49 read, 50..52 failed; 53..99 not read: they keep '+'
    // from the map given; 100..119 lie past it and were never tried.
    const std::string text = WriteRescueMap(base, plain, 120 * 2048, {{0, 50}}, {{50, 53}});
    std::vector<MapArea> areas;
    std::string why;
    ASSERT_TRUE(ParseRescueMap(text, &areas, &why)) << why << text;
    // The areas abut without gap or overlap and reach the size passed in: 50 + 3 + 47 + 20 = 120
    // blocks.
    ASSERT_EQ(areas.size(), 4u) << text;
    const MapArea want[] = {{0, 50 * 2048, '+'}, {50 * 2048, 3 * 2048, '-'}, {53 * 2048, 47 * 2048, '+'},
                            {100 * 2048, 20 * 2048, '?'}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(areas[i].pos, want[i].pos) << i;
        EXPECT_EQ(areas[i].size, want[i].size) << i;
        EXPECT_EQ(areas[i].status, want[i].status) << i;
    }
}

// ---- checksum lists -----------------------------------------------------

TEST(ChecksumList, LinesAsMd5sumWritesThem) {
    const std::string text =
        "d41d8cd98f00b204e9800998ecf8427e  ./empty\n"
        "D41D8CD98F00B204E9800998ECF8427E *binary mode\r\n"
        "# a comment\n"
        "\n"
        "\\d41d8cd98f00b204e9800998ecf8427e  back\\\\slash\\nnewline\n"
        "d41d8cd98f00b204e9800998ecf8427e ./one-space\n"
        "not a digest  ./x\n"
        "d41d8cd98f00b204e9800998ecf8427  ./short\n"
        "d41d8cd98f00b204e9800998ecf8427e  \n";
    size_t bad = 0;
    const std::vector<ListLine> lines = ParseList(text, DigestKind::kMd5, &bad);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].path, "./empty");
    EXPECT_EQ(lines[0].line, 1u);
    // The '*' of binary mode and the carriage return are not part of the path, and the digest
    // comes out in lower case so that it compares equal to a computed one.
    EXPECT_EQ(lines[1].path, "binary mode");
    EXPECT_EQ(lines[1].digest, "d41d8cd98f00b204e9800998ecf8427e");
    // The backslash that opens the line says the path is escaped: a doubled backslash becomes one,
    // and backslash n becomes a newline.
    EXPECT_EQ(lines[2].path, "back\\slash\nnewline");
    EXPECT_EQ(lines[2].line, 5u);
    EXPECT_EQ(bad, 4u);
}

TEST(ChecksumList, KindByName) {
    EXPECT_EQ(ListKind("md5sum.txt"), DigestKind::kMd5);
    EXPECT_EQ(ListKind("MD5SUMS"), DigestKind::kMd5);
    EXPECT_EQ(ListKind("SHA256SUMS"), DigestKind::kSha256);
    EXPECT_EQ(ListKind("sha256sum.txt"), DigestKind::kSha256);
    EXPECT_EQ(ListKind("SHA512SUMS"), DigestKind::kSha512);
    // A signature beside a list has the list's name in its own, so matching on how the name begins
    // would take it for a list.
    EXPECT_FALSE(ListKind("md5sum.txt.gpg").has_value());
    EXPECT_FALSE(ListKind("README").has_value());
}

// ---- xorriso's records --------------------------------------------------

// A superblock tag as xorriso 1.5.4 wrote it at block 51 of a disc whose
// session starts at block 32.
constexpr char kSuperblockTag[] =
    "libisofs_sb_checksum_tag_v1 pos=51 range_start=32 range_size=19 next=58 "
    "md5=026b9a74f594460cdf419dc1bc70ede2 self=91bec5c911a1340075efdfc4b7ab98b5\n";

// Places the text at the start of a 2048-byte block and leaves zeros after it. The text must be no
// longer than the block, as the copy does not check.
std::vector<uint8_t> BlockWith(const std::string& text) {
    std::vector<uint8_t> block(2048, 0);
    std::memcpy(block.data(), text.data(), text.size());
    return block;
}

TEST(ChecksumTag, ReadsTheFieldsAndChecksItself) {
    const std::vector<uint8_t> block = BlockWith(kSuperblockTag);
    // The last argument is the block the tag was found in, which is compared with the tag's own
    // pos. Here the range of 19 blocks from 32 ends at block 50, right before the tag.
    const auto tag = ParseTag(block.data(), block.size(), 51);
    ASSERT_TRUE(tag.has_value());
    EXPECT_EQ(tag->type, "libisofs_sb_checksum_tag_v1");
    EXPECT_EQ(tag->rangeStart, 32u);
    EXPECT_EQ(tag->rangeSize, 19u);
    EXPECT_EQ(tag->next, 58u);
    EXPECT_EQ(tag->md5, "026b9a74f594460cdf419dc1bc70ede2");
    EXPECT_TRUE(tag->selfMatches);
    EXPECT_TRUE(tag->posMatches);
    EXPECT_EQ(TagName(tag->type), "superblock MD5");
}

TEST(ChecksumTag, ATagElsewhereOrChangedIsKnownForIt) {
    const std::vector<uint8_t> moved = BlockWith(kSuperblockTag);
    // A tag read from another block still parses. The mismatch is reported in a flag, so the
    // caller can tell a copied tag from no tag.
    EXPECT_FALSE(ParseTag(moved.data(), moved.size(), 52)->posMatches);
    std::string changed = kSuperblockTag;
    // "range_size=" is 11 characters, so offset 12 is the second digit and 19 becomes 18. The line
    // stays well formed, and just the tag's MD5 of itself gives the change away.
    changed[changed.find("range_size=19") + 12] = '8';
    const std::vector<uint8_t> block = BlockWith(changed);
    const auto tag = ParseTag(block.data(), block.size(), 51);
    ASSERT_TRUE(tag.has_value());
    EXPECT_FALSE(tag->selfMatches);
}

TEST(ChecksumTag, WhatIsNoTag) {
    const char* texts[] = {
        "",
        "libisofs_sb_checksum_tag_v1 pos=51 range_start=32 range_size=19",   // no end of line
        "libisofs_sb_checksum_tag_v1 pos=51 range_start=32 md5=026b9a74f594460cdf419dc1bc70ede2\n",
        "libisofs_something_else pos=1 range_start=0 range_size=1 md5=026b9a74f594460cdf419dc1bc70ede2\n",
        "libisofs_checksum_tag_v1 pos=1 range_start=0 range_size=99999999999 md5=026b9a74f594460cdf419dc1bc70ede2\n",
        "libisofs_checksum_tag_v1 pos=1 range_start=0 range_size=1 md5=xyz\n",
    };
    for (const char* text : texts) {
        const std::vector<uint8_t> block = BlockWith(text);
        // The empty text is passed with size 0, so the parser is given no bytes to look at. The
        // other texts come as full blocks, in which zeros follow the text.
        const size_t size = *text ? 2048 : 0;
        EXPECT_FALSE(ParseTag(block.data(), size, 1).has_value()) << text;
    }
}

// Each number is a length byte followed by that many big-endian bytes: 04 then 00 00 00 20 is 32,
// 04 then 00 00 00 D8 is 216, and 01 then 10 is 16. The digest's name ends the value. The explicit
// length of 20 is needed because the value holds zero bytes.
TEST(ChecksumArray, TheRootsAttribute) {
    // isofs.ca as xorriso wrote it: session at 32, array at 216, 5 MD5s of
    // 16 bytes.
    const std::string value("\x04\x00\x00\x00\x20\x04\x00\x00\x00\xd8\x04\x00\x00\x00\x05\x01\x10MD5", 20);
    ChecksumArray array;
    ASSERT_TRUE(ParseArrayAttribute(value, &array));
    EXPECT_EQ(array.sessionStart, 32u);
    EXPECT_EQ(array.arrayStart, 216u);
    EXPECT_EQ(array.count, 5u);
    // The cuts leave nothing, end inside the first number, end between two numbers, part a length
    // byte from its number, and drop the last letter of the name.
    for (const size_t cut : {0u, 3u, 10u, 16u, 19u})
        EXPECT_FALSE(ParseArrayAttribute(value.substr(0, cut), &array)) << cut;
    std::string sha = value;
    // The name starts at offset 17, after three numbers of 5 bytes and one of 2.
    sha.replace(17, 3, "SHA");
    EXPECT_FALSE(ParseArrayAttribute(sha, &array));
}

TEST(ImplantedMd5, TheApplicationUseField) {
    std::vector<uint8_t> pvd(2048, ' ');
    const std::string field =
        "ISO MD5SUM = 2bc13b8c982634ff804f8834bb2c94fb;SKIPSECTORS = 15;RHLISOSTATUS=0;FRAGMENT SUMS = "
        "df894da95c4bd8c51b81acf36f4537c2611f896faf8292a1ff4a9d2c3;FRAGMENT COUNT = 20;THIS IS NOT THE SAME AS "
        "RUNNING MD5SUM ON THIS ISO!!";
    // The Application Use field of a volume descriptor starts at byte 883 and is 512 bytes long.
    std::memcpy(pvd.data() + 883, field.data(), field.size());
    const auto implanted = ParseImplanted(pvd.data());
    ASSERT_TRUE(implanted.has_value());
    EXPECT_EQ(implanted->md5, "2bc13b8c982634ff804f8834bb2c94fb");
    EXPECT_EQ(implanted->skipSectors, 15u);
    // The position is one on the disc, not in the descriptor: the primary descriptor is block 16,
    // so 32,768 + 883 = 33,651. A pass can use it directly as the place to blank.
    EXPECT_EQ(implanted->fieldPos, 16u * 2048 + 883);
    EXPECT_EQ(implanted->fieldLength, 512u);
    std::vector<uint8_t> blank(2048, ' ');
    EXPECT_FALSE(ParseImplanted(blank.data()).has_value());
}

// ---- the pass over an in-memory disc ---------------------------------------

class PassTest : public ::testing::Test {
protected:
    static constexpr uint64_t kBlocks = 3000;
    void SetUp() override {
        disc_.resize(kBlocks * 2048);
        uint32_t x = 27;
        // A fixed seed gives the same bytes on every run, while neighbouring blocks differ, so a
        // block skipped, repeated or read out of order changes the digests. The top byte is taken
        // because the low bits of such a generator repeat after short periods.
        for (uint8_t& b : disc_) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
        host::RegisterMemoryDevice(kName, disc_.data(), disc_.size());
        ASSERT_EQ(host::DiscReader::Open(kName, &reader_), kern::kOk);
    }
    void TearDown() override {
        // The reader goes first, while the device it was opened on is still registered.
        reader_.reset();
        host::UnregisterMemoryDevice(kName);
    }
    std::string Md5(uint64_t pos, uint64_t length) const {
        Digest d(DigestKind::kMd5);
        d.Update(disc_.data() + pos, length);
        return d.Hex();
    }
    static constexpr const char* kName = "verify-pass-test";
    std::vector<uint8_t> disc_;
    std::unique_ptr<host::DiscReader> reader_;
};

TEST_F(PassTest, RangesAndFilesAcrossReadsAndWhatTheDeviceLacks) {
    // The device holds 3,000 blocks; the records ask for 3,010.
    Pass pass(*reader_, kBlocks);
    pass.Want(0, 3010);
    RangeDigest range;
    range.start = 16;
    // Each end is exclusive and has its own result, counted from the same start: 17 covers block
    // 16 alone, 1500 covers 1,484 blocks.
    range.ends = {17, 1500, 3000};
    range.patchPos = 16 * 2048 + 883;   // an implanted MD5's field, hashed as spaces
    range.patchLength = 512;
    pass.ranges.push_back(range);
    std::vector<Item> items(2);
    // A file of two extents, across the pass's 1,024-block reads, its last
    // block partly its own; and a file of no bytes.
    items[0].size = 900 * 2048 + 5;
    // An extent is a first block and a length in bytes. The first runs over blocks 1000 to 1499
    // and so crosses the read boundary at 1024. The second ends 5 bytes into block 2000, and what
    // follows there must stay out of the digest.
    items[0].extents = {{1000, 500 * 2048}, {1600, 400 * 2048 + 5}};
    items[1].size = 0;
    items[1].extents = {{20, 0}};
    // The first value is an index into items, so one item can be hashed in two kinds during the
    // same pass.
    pass.files.push_back({0, DigestKind::kMd5, "", items[0].size});
    pass.files.push_back({0, DigestKind::kSha256, "", items[0].size});
    pass.files.push_back({1, DigestKind::kMd5, "", 0});
    pass.Run(items, PassProgress{});

    // The ten blocks past the device come back as one run, not as ten entries.
    ASSERT_EQ(pass.bad().size(), 1u);
    EXPECT_EQ(pass.bad()[0].first, 3000u);
    EXPECT_EQ(pass.bad()[0].count, 10u);
    EXPECT_EQ(pass.bad()[0].reason, "the image ends at block 3,000");
    EXPECT_TRUE(pass.Touches(2990, 20));
    // Blocks 0 to 2999 end right before the bad run, so this catches an end that is off by one.
    EXPECT_FALSE(pass.Touches(0, 3000));

    // The expected bytes are built apart from the pass. The copy starts at block 16, so the
    // blanked field lies at 883 in it.
    std::vector<uint8_t> patched(disc_.begin() + 16 * 2048, disc_.begin() + 3000 * 2048);
    std::memset(patched.data() + 883, ' ', 512);
    const auto md5 = [](const uint8_t* p, size_t n) {
        Digest d(DigestKind::kMd5);
        d.Update(p, n);
        return d.Hex();
    };
    EXPECT_EQ(pass.ranges[0].results[0], md5(patched.data(), 2048));
    EXPECT_EQ(pass.ranges[0].results[1], md5(patched.data(), (1500 - 16) * 2048));
    EXPECT_EQ(pass.ranges[0].results[2], md5(patched.data(), patched.size()));

    Digest whole(DigestKind::kMd5), sha(DigestKind::kSha256);
    for (Digest* d : {&whole, &sha}) {
        d->Update(disc_.data() + 1000 * 2048, 500 * 2048);
        d->Update(disc_.data() + 1600 * 2048, 400 * 2048 + 5);
    }
    EXPECT_EQ(pass.files[0].result, whole.Hex());
    EXPECT_EQ(pass.files[1].result, sha.Hex());
    // This is the MD5 of no input: a file without bytes still gets a finished digest, not an empty
    // result.
    EXPECT_EQ(pass.files[2].result, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(PassTest, KnownHolesAreNotRead) {
    Pass pass(*reader_, kBlocks);
    pass.Want(0, 100);
    pass.Want(200, 50);
    pass.Unreadable(40, 10, "ddrescue map: bad sector");
    // This hole covers blocks 90 to 209, while 100 to 199 were never wanted. It is therefore
    // reported in two parts, 90 to 99 and 200 to 209.
    pass.Unreadable(90, 120, "ddrescue map: non-tried");
    pass.Run({}, PassProgress{});
    ASSERT_EQ(pass.bad().size(), 3u);
    // Only the wanted parts of a hole are reported.
    EXPECT_EQ(pass.bad()[0].first, 40u);
    EXPECT_EQ(pass.bad()[0].count, 10u);
    EXPECT_EQ(pass.bad()[1].first, 90u);
    EXPECT_EQ(pass.bad()[1].count, 10u);
    EXPECT_EQ(pass.bad()[2].first, 200u);
    EXPECT_EQ(pass.bad()[2].count, 10u);
    EXPECT_EQ(pass.bad()[2].reason, "ddrescue map: non-tried");
    // These pairs are a first block and an exclusive end, unlike the counts above. Three times 40
    // blocks read and three times 10 bad make up the 150 wanted.
    const std::vector<std::pair<uint64_t, uint64_t>> read = {{0, 40}, {50, 90}, {210, 250}};
    EXPECT_EQ(pass.read(), read);
}

// ---- UDF extents ----------------------------------------------------------

// A UDF image of a root with one file of three extents, written to a file
// the host's reader opens; `change` breaks it first.
struct UdfDisc {
    udfimg::Image image;
    std::string path;
    std::unique_ptr<host::DiscReader> reader;

    // The change can be a lambda or a plain function pointer. It runs after the image is built and
    // before it is written, so it can alter the image but must not use path or reader, which are
    // not set yet.
    template <typename Change>
    explicit UdfDisc(Change change) {
        udfimg::Entry root;
        root.kind = udfimg::Entry::kDir;
        udfimg::Entry file;
        file.name = "big";
        file.data.assign(5000, 'x');
        // Splits the 5,000 bytes into extents of 2,048, 2,048 and 904.
        file.extentBytes = 2048;
        root.children.push_back(file);
        image = udfimg::Build(root);
        change(*this);
        // The name is the same for each instance, so one must be destroyed before the next is
        // made.
        path = ::testing::TempDir() + "udf_extents.img";
        FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        std::fwrite(image.bytes.data(), 1, image.bytes.size(), f);
        std::fclose(f);
        EXPECT_EQ(host::DiscReader::Open(path, &reader), kern::kOk);
    }
    ~UdfDisc() { std::remove(path.c_str()); }
    // The byte offset in the image of the file's entry, from which the cases below reach its
    // fields.
    size_t Entry() const { return image.At(image.icb.at("/big")); }
    // The upper 32 bits select the partition and the lower 32 the entry's block in it: block 5
    // would give 0x100000005.
    uint64_t Id() const { return uint64_t{1} << 32 | image.icb.at("/big"); }
};


TEST(UdfExtents, FilesLieWhereTheirEntriesSay) {
    UdfDisc disc([](UdfDisc&) {});
    UdfExtents udf(*disc.reader);
    std::string why;
    ASSERT_TRUE(udf.Open(&why)) << why;
    std::vector<host::Extent> extents;
    ASSERT_TRUE(udf.Extents(disc.Id(), &extents, &why)) << why;
    // The image counts blocks from the start of the partition, while extents carry blocks of the
    // disc.
    const uint64_t first = disc.image.partitionStart + disc.image.data.at("/big");
    ASSERT_EQ(extents.size(), 3u);
    uint64_t bytes = 0;
    for (size_t i = 0; i < extents.size(); ++i) {
        // The extents lie next to each other yet stay separate, one for each descriptor in the
        // entry.
        EXPECT_EQ(extents[i].block, first + i);
        bytes += extents[i].bytes;
    }
    // The last extent counts 904 bytes, not its whole block. Rounded up, the sum would be 6,144.
    EXPECT_EQ(bytes, 5000u);
    // The root is node 1.
    ASSERT_TRUE(udf.Extents(1, &extents, &why)) << why;
    ASSERT_EQ(extents.size(), 1u);
    EXPECT_EQ(extents[0].block, disc.image.partitionStart + disc.image.data.at("/"));
}

// Entries that do not check out give no extents, with the reason; none
// makes the reader go outside its block or its partition.
TEST(UdfExtents, BrokenEntriesGiveNone) {
    // Each change alters one thing, and the reason is matched by a fragment. Where the tag is not
    // the target, Retag brings it up to date after the edit; otherwise the tag check would refuse
    // the entry before the altered field was looked at. The last case damages the tag and leaves
    // it so.
    const struct {
        const char* name;
        void (*change)(UdfDisc&);
        const char* why;
    } cases[] = {
        {"descriptor lengths past the block",
         [](UdfDisc& d) {
             // Offset 172 holds the length of the allocation descriptors, which start at 176 here.
             // In 32 bits, 176 + 0xFFFFFFF0 would wrap to 160 and seem to fit the block.
             udfimg::Put32(d.image.bytes, d.Entry() + 172, 0xFFFFFFF0);
             udfimg::Retag(d.image.bytes, d.Entry());
         },
         "run past its block"},
        {"an extent past the partition",
         [](UdfDisc& d) {
             // A descriptor is 8 bytes, a length and then a position, so this changes where the
             // first extent lies and keeps its length.
             udfimg::Put32(d.image.bytes, d.Entry() + 176 + 4, 0xFFFFFFF0);
             udfimg::Retag(d.image.bytes, d.Entry());
         },
         "runs past its partition"},
        {"an entry of strategy 4096",
         [](UdfDisc& d) {
             // The strategy is a little-endian 16-bit number in the entry: bytes 00 10 are 0x1000,
             // or 4096.
             d.image.bytes[d.Entry() + 20] = 0x00;
             d.image.bytes[d.Entry() + 21] = 0x10;
             udfimg::Retag(d.image.bytes, d.Entry());
         },
         "strategy 4096"},
        {"allocation extents that continue into themselves",
         [](UdfDisc& d) {
             // An allocation extent descriptor in a spare block at the
             // partition's end, its one descriptor naming its own block.
             const uint32_t spare = d.image.partitionBlocks - 1;
             const size_t at = d.image.At(spare);
             std::fill(d.image.bytes.begin() + static_cast<long>(at),
                       d.image.bytes.begin() + static_cast<long>(at + 2048), 0);
             d.image.bytes[at] = 0x02;   // tag 258
             d.image.bytes[at + 1] = 0x01;
             d.image.bytes[at + 2] = 2;
             // The tag records the block it lies in, so it must name the spare block to check out
             // there.
             udfimg::Put32(d.image.bytes, at + 12, spare);
             // The length in bytes of the descriptors that follow: one of 8.
             udfimg::Put32(d.image.bytes, at + 20, 8);
             // The top two bits of the length are the extent's type, and 3 means that more
             // descriptors follow at the position given. The low 30 bits are the length, 2048.
             udfimg::Put32(d.image.bytes, at + 24, 3u << 30 | 2048);
             // Pointing back at its own block makes the chain endless, so the reader has to stop
             // by a limit on how often it continues.
             udfimg::Put32(d.image.bytes, at + 28, spare);
             udfimg::Retag(d.image.bytes, at);
             // The entry's first descriptor goes there.
             udfimg::Put32(d.image.bytes, d.Entry() + 176, 3u << 30 | 2048);
             udfimg::Put32(d.image.bytes, d.Entry() + 180, spare);
             udfimg::Retag(d.image.bytes, d.Entry());
         },
         "continue more than"},
        {"a tag that does not check out", [](UdfDisc& d) { d.image.bytes[d.Entry() + 4] ^= 0xFF; },
         "no file entry"},
    };
    for (const auto& c : cases) {
        UdfDisc disc(c.change);
        UdfExtents udf(*disc.reader);
        std::string why;
        // Opening must succeed in each case, since the damage is to the file's entry and not to
        // the volume's own structures.
        ASSERT_TRUE(udf.Open(&why)) << c.name << ": " << why;
        // A made-up extent put in beforehand, to show that a failed call neither clears nor adds
        // to the list.
        std::vector<host::Extent> extents{{7, 7}};
        EXPECT_FALSE(udf.Extents(disc.Id(), &extents, &why)) << c.name;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
        EXPECT_EQ(extents.size(), 1u) << c.name;   // left as it was
        EXPECT_FALSE(udf.Extents(uint64_t{9} << 32 | 5, &extents, &why)) << c.name;   // no such partition
    }
}

}  // namespace
}  // namespace isofs::verify
