// zisofs files (the zisofs option): a file with a ZF entry reads as what
// its blocks inflate to, with that size; only the blocks a read covers are
// read; blocks of 32, 64 and 128 KiB; blocks recorded as no stream are
// zeros. Files whose ZF entry, header, block pointers or streams do not add
// up fail their reads with an I/O error, never short or made-up bytes.
// Without the bit the same file reads as its stored bytes.
#include <zlib.h>

#include "tests/unit/options_fixture.h"

namespace unit {
namespace {

// A zisofs file as mkzftree and xorriso write it: the 8 magic bytes, the
// uncompressed size (LE), the header size in 4-byte units (4), the log2 of
// the block size, 2 reserved bytes, then one LE pointer per block and one
// more, then each block's zlib stream. An empty block (all zeros, as
// mkzftree leaves it) may be recorded as no stream.
struct ZisofsFile {
    Bytes bytes;
    std::vector<uint32_t> pointers;   // as written, at byte 16 on
    size_t tableAt = 16;
};

ZisofsFile MakeZisofs(const Bytes& content, uint8_t blockLog, bool zeroBlocksAsNoStream = false) {
    const size_t blockSize = size_t{1} << blockLog;
    const size_t blocks = (content.size() + blockSize - 1) / blockSize;
    ZisofsFile f;
    f.bytes = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07, 0, 0, 0, 0, 4, blockLog, 0, 0};
    PutLE32(f.bytes, 8, static_cast<uint32_t>(content.size()));
    f.bytes.resize(16 + 4 * (blocks + 1));
    uint32_t at = static_cast<uint32_t>(f.bytes.size());
    for (size_t b = 0; b < blocks; b++) {
        f.pointers.push_back(at);
        const size_t from = b * blockSize;
        const size_t n = std::min(blockSize, content.size() - from);
        bool zeros = true;
        for (size_t i = 0; i < n; i++) zeros = zeros && content[from + i] == 0;
        if (zeros && zeroBlocksAsNoStream) continue;
        uLongf packed = compressBound(n);
        Bytes stream(packed);
        EXPECT_EQ(compress2(stream.data(), &packed, content.data() + from, n, 9), Z_OK);
        stream.resize(packed);
        f.bytes.insert(f.bytes.end(), stream.begin(), stream.end());
        at += static_cast<uint32_t>(packed);
    }
    f.pointers.push_back(at);
    for (size_t i = 0; i < f.pointers.size(); i++) PutLE32(f.bytes, 16 + 4 * i, f.pointers[i]);
    return f;
}

// RRIP ZF: "pz", header size in 4-byte units, log2 block size, the
// uncompressed size both-endian.
Bytes ZF(uint32_t size, uint8_t blockLog, uint8_t headerWords = 4, std::string_view algorithm = "pz") {
    Bytes data = {static_cast<uint8_t>(algorithm[0]), static_cast<uint8_t>(algorithm[1]), headerWords,
                  blockLog, 0, 0, 0, 0, 0, 0, 0, 0};
    PutBoth32(data, 4, size);
    return Entry("ZF", data);
}

// Content that compresses, whose every byte still tells where it was.
Bytes Content(size_t size) {
    Bytes b(size);
    for (size_t i = 0; i < size; i++) b[i] = static_cast<uint8_t>((i / 7) ^ (i >> 12) ^ (i % 251 == 0 ? 0x5A : 0));
    return b;
}

constexpr uint32_t kFileBlock = 30;

// A disc whose root holds FILE (stored bytes `stored`, System Use `su`).
Bytes ZisofsDisc(const Bytes& stored, const Bytes& su) {
    ImageWriter w(kFileBlock + static_cast<uint32_t>(stored.size() / kBlockSize) + 4);
    w.PutPvd(PvdWithRoot(DotRecord(kPrimaryRoot, kBlockSize)));
    w.PutDirectory(kPrimaryRoot, {DotRecord(kPrimaryRoot, kBlockSize), DotDotRecord(kPrimaryRoot, kBlockSize),
                                  FileRecord("FILE.;1", kFileBlock, static_cast<uint32_t>(stored.size()),
                                             Concat({PX(0100644, 1, 0, 0), su, NM(0, "file")}))});
    w.PutFile(kFileBlock, stored);
    return w.Take();
}

const uint64_t kFileId = RecordId(kPrimaryRoot, 68);

class ZisofsTest : public OptionsTest {
protected:
    Bytes ReadAll(uint64_t id, size_t size, status_t* status) {
        Bytes out;
        *status = Read(id, 0, static_cast<uint32_t>(size + 100), &out);
        return out;
    }
};

TEST_F(ZisofsTest, ReadsWhatTheBlocksInflateToWithTheOptionOnly) {
    for (uint8_t blockLog : {15, 16, 17}) {
        SCOPED_TRACE(static_cast<int>(blockLog));
        const Bytes content = Content(3 * (size_t{1} << blockLog) + 1234);
        const ZisofsFile f = MakeZisofs(content, blockLog);
        const Bytes disc = ZisofsDisc(f.bytes, ZF(static_cast<uint32_t>(content.size()), blockLog));

        ASSERT_NE(MountWith(disc, kern::kMountZisofs), nullptr);
        ASSERT_EQ(Walk("file"), kFileId);
        EXPECT_EQ(int64_t{Stat(kFileId).st_size}, static_cast<int64_t>(content.size()));
        status_t status = 0;
        EXPECT_EQ(ReadAll(kFileId, content.size(), &status), content);
        EXPECT_EQ(status, 0);
        // Reads that start and end inside blocks, that span a block
        // boundary, and that start past the end.
        const size_t bs = size_t{1} << blockLog;
        const std::pair<size_t, size_t> slices[] = {
            {0, 1}, {5, 100}, {bs - 10, 20}, {bs, bs}, {bs / 2, 2 * bs}, {content.size() - 7, 7},
            {content.size() - 7, 50}, {content.size(), 10}, {content.size() + 5000, 10}};
        for (const auto& [pos, n] : slices) {
            SCOPED_TRACE(pos);
            Bytes got;
            EXPECT_EQ(Read(kFileId, static_cast<int64_t>(pos), static_cast<uint32_t>(n), &got), 0);
            const size_t end = std::min(content.size(), pos + n);
            const Bytes want = pos < end ? Bytes(content.begin() + pos, content.begin() + end) : Bytes{};
            EXPECT_EQ(got, want);
        }
        Unmount();

        // Without the bit: the stored bytes, the stored size, and the scan
        // ends at the ZF entry, before the NM entry.
        ASSERT_NE(MountWith(disc, 0), nullptr);
        ASSERT_EQ(Walk("FILE."), kFileId);
        EXPECT_EQ(int64_t{Stat(kFileId).st_size}, static_cast<int64_t>(f.bytes.size()));
        EXPECT_EQ(ReadAll(kFileId, f.bytes.size(), &status), f.bytes);
        Unmount();
    }
}

TEST_F(ZisofsTest, AReadReadsOnlyTheStreamsItCovers) {
    // Bytes that do not compress: each stream is about as long as its block.
    Bytes content(8 * 32768);
    uint32_t x = 12345;
    for (uint8_t& b : content) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 24);
    }
    const ZisofsFile f = MakeZisofs(content, 15);
    ASSERT_NE(MountWith(ZisofsDisc(f.bytes, ZF(static_cast<uint32_t>(content.size()), 15)),
                        kern::kMountZisofs),
              nullptr);
    ASSERT_EQ(Walk("file"), kFileId);
    K().reads.clear();
    Bytes got;
    ASSERT_EQ(Read(kFileId, 6 * 32768 + 100, 1000, &got), 0);
    EXPECT_EQ(got, Bytes(content.begin() + 6 * 32768 + 100, content.begin() + 6 * 32768 + 1100));
    // The header and the table lie in the file's first block; the stream of
    // block 6 is the only other part read.
    const int64_t streamFrom = int64_t{kFileBlock} * kBlockSize + f.pointers[6];
    const int64_t streamTo = int64_t{kFileBlock} * kBlockSize + f.pointers[7];
    for (const fake::ReadCall& r : K().reads) {
        if (r.pos < int64_t{kFileBlock} * kBlockSize) continue;   // the record, for the node
        const int64_t end = r.pos + static_cast<int64_t>(r.count);
        const bool header = r.pos == int64_t{kFileBlock} * kBlockSize;
        const bool stream = end > streamFrom - kBlockSize && r.pos < streamTo + kBlockSize;
        EXPECT_TRUE(header || stream) << "read at " << r.pos;
    }
}

TEST_F(ZisofsTest, BlocksRecordedAsNoStreamAreZeros) {
    Bytes content = Content(4 * 32768);
    std::fill(content.begin() + 32768, content.begin() + 3 * 32768, 0);
    const ZisofsFile f = MakeZisofs(content, 15, true);
    ASSERT_EQ(f.pointers[1], f.pointers[2]);
    ASSERT_NE(MountWith(ZisofsDisc(f.bytes, ZF(static_cast<uint32_t>(content.size()), 15)),
                        kern::kMountZisofs),
              nullptr);
    ASSERT_EQ(Walk("file"), kFileId);
    status_t status = 0;
    EXPECT_EQ(ReadAll(kFileId, content.size(), &status), content);
    EXPECT_EQ(status, 0);
}

TEST_F(ZisofsTest, WhatDoesNotAddUpIsAnIoError) {
    const Bytes content = Content(3 * 32768 + 10);
    const uint32_t size = static_cast<uint32_t>(content.size());
    const ZisofsFile good = MakeZisofs(content, 15);
    auto pointer = [&](Bytes b, size_t i, uint32_t v) {
        PutLE32(b, 16 + 4 * i, v);
        return b;
    };
    auto sized = [&](uint32_t v) {
        Bytes b = good.bytes;
        PutLE32(b, 8, v);
        return b;
    };
    auto with = [&](size_t at, uint8_t v) {
        Bytes b = good.bytes;
        b[at] = v;
        return b;
    };
    // A stream whose block inflates to fewer bytes than a block holds.
    ZisofsFile shortBlock = MakeZisofs(Content(32768 - 1), 15);
    Bytes shortStream(shortBlock.bytes.begin() + shortBlock.pointers[0], shortBlock.bytes.end());
    Bytes shortFirst = good.bytes;
    {
        Bytes rebuilt(good.bytes.begin(), good.bytes.begin() + good.pointers[0]);
        rebuilt.insert(rebuilt.end(), shortStream.begin(), shortStream.end());
        const uint32_t delta = static_cast<uint32_t>(shortStream.size()) - (good.pointers[1] - good.pointers[0]);
        rebuilt.insert(rebuilt.end(), good.bytes.begin() + good.pointers[1], good.bytes.end());
        for (size_t i = 1; i < good.pointers.size(); i++) PutLE32(rebuilt, 16 + 4 * i, good.pointers[i] + delta);
        shortFirst = rebuilt;
    }
    struct Case {
        const char* what;
        Bytes stored;
        Bytes zf;
        int64_t goodBytes;   // bytes a whole read places before the failure
    } cases[] = {
        {"header magic", with(0, 0x38), ZF(size, 15), 0},
        {"header size disagrees with ZF", good.bytes, ZF(size + 1, 15), 0},
        {"header's block size disagrees with ZF", with(13, 16), ZF(size, 15), 0},
        {"header's header size disagrees with ZF", with(12, 5), ZF(size, 15), 0},
        {"block size 2^14", MakeZisofs(content, 14).bytes, ZF(size, 14), 0},
        {"block size 2^18", with(13, 18), ZF(size, 18), 0},
        {"header size below 16 bytes", with(12, 3), ZF(size, 15, 3), 0},
        {"algorithm not pz", good.bytes, ZF(size, 15, 4, "xz"), 0},
        {"table runs past the file", Bytes(good.bytes.begin(), good.bytes.begin() + 20), ZF(size, 15), 0},
        {"pointer into the table", pointer(good.bytes, 0, 20), ZF(size, 15), 0},
        {"pointer backwards", pointer(good.bytes, 2, good.pointers[1] - 1), ZF(size, 15), 32768},
        {"last pointer past the file", pointer(good.bytes, 4, static_cast<uint32_t>(good.bytes.size() + 1)),
         ZF(size, 15), 3 * 32768},
        {"pointer past 4 GiB of stream", pointer(good.bytes, 2, 0xFFFFFFF0u), ZF(size, 15), 32768},
        {"stream damaged", with(good.pointers[1] + 5, good.bytes[good.pointers[1] + 5] ^ 0xFF), ZF(size, 15),
         32768},
        {"stream cut short", pointer(good.bytes, 1, good.pointers[1] - 3), ZF(size, 15), 0},
        {"stream inflates short of its block", shortFirst, ZF(size, 15), 0},
        {"a size 5 bytes too long: the last block inflates short", sized(size + 5), ZF(size + 5, 15),
         3 * 32768},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(MountWith(ZisofsDisc(c.stored, c.zf), kern::kMountZisofs), nullptr);
        ASSERT_EQ(Walk("file"), kFileId);
        Bytes got;
        EXPECT_EQ(Read(kFileId, 0, size, &got), kern::kIoError);
        EXPECT_EQ(static_cast<int64_t>(got.size()), c.goodBytes);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin()));
        Unmount();
    }
}

TEST_F(ZisofsTest, AStreamThatGoesOnPastItsBlockIsAnIoError) {
    // Blocks of 32 KiB, whose first stream holds 40,000 bytes.
    const Bytes content = Content(40000);
    Bytes stored = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07, 0x40, 0x9C, 0, 0, 4, 15, 0, 0};
    uLongf packed = compressBound(content.size());
    Bytes stream(packed);
    ASSERT_EQ(compress2(stream.data(), &packed, content.data(), content.size(), 9), Z_OK);
    stream.resize(packed);
    stored.resize(28);
    PutLE32(stored, 16, 28);
    PutLE32(stored, 20, 28 + static_cast<uint32_t>(packed));
    PutLE32(stored, 24, 28 + static_cast<uint32_t>(packed));
    stored.insert(stored.end(), stream.begin(), stream.end());
    ASSERT_NE(MountWith(ZisofsDisc(stored, ZF(40000, 15)), kern::kMountZisofs), nullptr);
    ASSERT_EQ(Walk("file"), kFileId);
    Bytes got;
    EXPECT_EQ(Read(kFileId, 0, 100, &got), kern::kIoError);
    EXPECT_TRUE(got.empty());
}

TEST_F(ZisofsTest, ADeviceThatEndsInsideTheStreamsIsAnIoError) {
    const Bytes content = Content(3 * 32768);
    const ZisofsFile f = MakeZisofs(content, 15);
    Bytes disc = ZisofsDisc(f.bytes, ZF(static_cast<uint32_t>(content.size()), 15));
    disc.resize(size_t{kFileBlock} * kBlockSize + f.pointers[2] + 10);
    disc.resize((disc.size() / kBlockSize) * kBlockSize);
    ASSERT_NE(MountWith(disc, kern::kMountZisofs), nullptr);
    ASSERT_EQ(Walk("file"), kFileId);
    Bytes got;
    EXPECT_EQ(Read(kFileId, 0, static_cast<uint32_t>(content.size()), &got), kern::kIoError);
    EXPECT_LE(got.size(), size_t{2} * 32768);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin()));
}

TEST_F(ZisofsTest, OutOfMemoryIsAStatusAndLeavesNothing) {
    const Bytes content = Content(2 * 32768 + 5);
    const ZisofsFile f = MakeZisofs(content, 15);
    const Bytes disc = ZisofsDisc(f.bytes, ZF(static_cast<uint32_t>(content.size()), 15));
    // Each allocation of one read (the stream buffer, zlib's state and
    // window, the partial block) fails in turn.
    for (int nth = 1; nth <= 6; nth++) {
        SCOPED_TRACE(nth);
        ASSERT_NE(MountWith(disc, kern::kMountZisofs), nullptr);
        ASSERT_EQ(Walk("file"), kFileId);
        IsoNode* node = Get(kFileId);
        ASSERT_NE(node, nullptr);
        K().failAllocations = {K().allocations + nth};
        Bytes out(100);
        uint32_t length = 100;
        const status_t status = fs_entry.read(volume_, node, nullptr, 32768 + 3, out.data(), &length);
        K().failAllocations.clear();
        if (status == 0) {
            EXPECT_EQ(Bytes(out.begin(), out.begin() + length),
                      Bytes(content.begin() + 32768 + 3, content.begin() + 32768 + 103));
        } else {
            EXPECT_EQ(status, kern::kNoMemory);
        }
        Put(kFileId);
        Unmount();
    }
}

TEST_F(ZisofsTest, DirectoriesAndOtherReadingsKeepTheirOwnBytes) {
    // A ZF entry on a directory record changes nothing.
    ImageWriter w(40);
    w.PutPvd(PvdWithRoot(DotRecord(kPrimaryRoot, kBlockSize)));
    w.PutDirectory(kPrimaryRoot, {DotRecord(kPrimaryRoot, kBlockSize), DotDotRecord(kPrimaryRoot, kBlockSize),
                                  DirRecord("SUB", 22, kBlockSize, ZF(99999, 15))});
    w.PutDirectory(22, {DotRecord(22, kBlockSize), DotDotRecord(kPrimaryRoot, kBlockSize)});
    ASSERT_NE(MountWith(w.Take(), kern::kMountZisofs), nullptr);
    const uint64_t id = Walk("SUB");
    ASSERT_NE(id, 0u);
    EXPECT_EQ(int64_t{Stat(id).st_size}, int64_t{kBlockSize});
    Unmount();

    // Nor on a symbolic link, whose target stays its own.
    const Bytes link = ZisofsDisc({}, Concat({ZF(99999, 15), PX(0120777, 1, 0, 0), SL(0, {{0, "target"}})}));
    ASSERT_NE(MountWith(link, kern::kMountZisofs), nullptr);
    ASSERT_EQ(Walk("file"), kFileId);
    EXPECT_EQ(int64_t{Stat(kFileId).st_size}, 0);
    Bytes got;
    EXPECT_EQ(Read(kFileId, 0, 10, &got), 0);
    EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace unit
