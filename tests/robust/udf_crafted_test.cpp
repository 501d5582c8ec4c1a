// Crafted UDF discs, one table: each disc the builder makes lies in one way,
// and udf.so, walked whole through the host (every listed entry loaded,
// stat'ed, looked up, read), must answer it with a clear status where the
// lie is and read the rest, never crash, loop or break a promise of the
// walk (known statuses, references given back, listings that repeat).
//
//   udf_crafted_test                     runs the table
//   udf_crafted_test --write-seeds DIR   writes each disc as DIR/crafted-<case>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "host/host.h"
#include "tests/support/udf_image.h"
#include "tests/support/walker.h"
#include "udf/udf.h"

namespace {

using udfimg::Bytes;
using udfimg::Entry;
using udfimg::Image;
using udfimg::File;
using udfimg::Link;

// The disc every case starts from: /hello.txt, /big.bin (three extents),
// /sub (an extended file entry) with /sub/inner, /link -> sub/inner.
Entry Tree() {
    Entry root;
    root.kind = Entry::kDir;
    root.children.push_back(File("hello.txt", "hello, world\n"));
    Entry big;
    big.name = "big.bin";
    big.data.resize(20000);
    for (size_t i = 0; i < big.data.size(); i++) big.data[i] = static_cast<uint8_t>(i * 13);
    // 20000 bytes in extents of at most 8192 make 8192 + 8192 + 3616. The cases below need more
    // than one extent, since one of them edits the second descriptor.
    big.extentBytes = 8192;
    root.children.push_back(big);
    Entry sub = udfimg::Dir("sub", {File("inner", "inner file\n")});
    sub.extended = true;
    root.children.push_back(sub);
    root.children.push_back(Link("link", "sub/inner"));
    return root;
}

// Turns a path into the byte offset of its file entry inside im.bytes. A path the tree does not
// hold makes at() throw, so a renamed entry in Tree() must be renamed in the cases too.
size_t Fe(const Image& im, const std::string& path) { return im.At(im.icb.at(path)); }
size_t Data(const Image& im, const std::string& path) { return im.At(im.data.at(path)); }

// One row of the table. The name also becomes part of the device name, the test name and the
// seed's file name, so it must be unique.
struct Case {
    const char* name;
    std::function<void(Image&)> lie;
    // The baseline also has "" here, but it mounts, so all three files are then expected to read.
    const char* damaged;   // the path whose reading meets the lie ("" for the mount)
    bool mounts;
    bool badData = true;   // the lie is reported as bad data (a cycle is walked once instead)
};

// Builds the table afresh on each call. Tests refer to a row by its index, so the order must be
// the same on each call.
std::vector<Case> Cases() {
    return {
        {"baseline", [](Image&) {}, "", true},
        {"entry-checksum", [](Image& im) { im.bytes[Fe(im, "/hello.txt") + 4] ^= 1; }, "/hello.txt", true},
        {"entry-crc", [](Image& im) { im.bytes[Fe(im, "/hello.txt") + 60] ^= 1; }, "/hello.txt", true},
        {"entry-location",
         [](Image& im) {
             // Bytes 12 to 15 of a descriptor tag hold the block it claims to lie in. Retagging
             // after the edit leaves the wrong location as the lie, where the two cases above
             // damage the checksum or the CRC'd body instead.
             udfimg::Put32(im.bytes, Fe(im, "/hello.txt") + 12, 77);
             udfimg::Retag(im.bytes, Fe(im, "/hello.txt"));
         },
         "/hello.txt", true},
        {"extent-past-partition",
         [](Image& im) {
             // Short allocation descriptors start at byte 176 and take 8 bytes each: a length,
             // then a position. 176 + 8 + 4 is thus the position of the second extent, moved 100
             // blocks past the partition's end.
             udfimg::Put32(im.bytes, Fe(im, "/big.bin") + 176 + 8 + 4, im.partitionBlocks + 100);
             udfimg::Retag(im.bytes, Fe(im, "/big.bin"));
         },
         "/big.bin", true},
        {"descriptors-past-entry",
         [](Image& im) {
             // Byte 168 holds the length of the extended attributes, which the allocation
             // descriptors follow. Added to 176 in 32 bits, 0xFFFFFFF0 wraps round to 160, so a
             // bounds check made on that sum would pass.
             udfimg::Put32(im.bytes, Fe(im, "/big.bin") + 168, 0xFFFFFFF0u);
             udfimg::Retag(im.bytes, Fe(im, "/big.bin"));
         },
         "/big.bin", true},
        {"continuation-loop",
         [](Image& im) {
             // The first descriptor continues in an allocation extent
             // descriptor that continues in itself.
             const size_t fe = Fe(im, "/big.bin");
             // The file's own data block is reused for the allocation extent descriptor, which
             // costs nothing because this file is not expected to read.
             const uint32_t area = im.data.at("/big.bin");
             // The top two bits of a length give the extent's type, and 3 means that more
             // descriptors follow there. The value is 0xC0000800: type 3, 2048 bytes.
             udfimg::Put32(im.bytes, fe + 176, 2048u | 3u << 30);
             udfimg::Put32(im.bytes, fe + 180, area);
             udfimg::Retag(im.bytes, fe);
             const size_t a = im.At(area);
             std::fill(im.bytes.begin() + static_cast<long>(a), im.bytes.begin() + static_cast<long>(a) + 64, 0);
             udfimg::Put16(im.bytes, a, 258);
             udfimg::Put16(im.bytes, a + 2, 2);
             udfimg::Put32(im.bytes, a + 12, area);
             // Eight bytes of descriptors follow at byte 24, which is exactly one short
             // descriptor, the one pointing back to this block.
             udfimg::Put32(im.bytes, a + 20, 8);
             udfimg::Put32(im.bytes, a + 24, 2048u | 3u << 30);
             udfimg::Put32(im.bytes, a + 28, area);
             udfimg::Retag(im.bytes, a, 16);
         },
         "/big.bin", true},
        {"icb-loop",
         [](Image& im) {
             const uint32_t icb = im.icb.at("/sub/inner");
             const size_t fe = im.At(icb);
             // Strategy 4096 chains a file entry to a later one through an indirect entry, and
             // byte 24 allows two entries in the ICB.
             udfimg::Put16(im.bytes, fe + 20, 4096);
             udfimg::Put16(im.bytes, fe + 24, 2);
             udfimg::Retag(im.bytes, fe);
             const size_t ie = im.At(icb + 1);
             std::fill(im.bytes.begin() + static_cast<long>(ie), im.bytes.begin() + static_cast<long>(ie) + 64, 0);
             udfimg::Put16(im.bytes, ie, 259);
             udfimg::Put16(im.bytes, ie + 2, 2);
             // The indirect entry (tag 259) sits in the block after the file entry, and its long
             // descriptor at byte 36 leads back to block icb, closing the loop.
             udfimg::Put32(im.bytes, ie + 12, icb + 1);
             udfimg::Put32(im.bytes, ie + 36, 2048);
             udfimg::Put32(im.bytes, ie + 40, icb);
             udfimg::Retag(im.bytes, ie, 36);
         },
         "/sub/inner", true},
        {"directory-holds-itself",
         [](Image& im) {
             // The parent's identifier comes first and takes 40 bytes (38 rounded up to a multiple
             // of 4), so byte 40 starts the one for "inner". Its target block is at byte 24 of the
             // identifier.
             const size_t fid = Data(im, "/sub") + 40;
             udfimg::Put32(im.bytes, fid + 24, im.icb.at("/sub"));
             udfimg::Retag(im.bytes, fid);
         },
         "/sub", true},
        {"directory-holds-its-parent",
         [](Image& im) {
             const size_t fid = Data(im, "/sub") + 40;
             udfimg::Put32(im.bytes, fid + 24, im.icb.at("/"));
             // Bit 0x02 marks the identifier as a directory, in agreement with the root entry it
             // now points to.
             im.bytes[fid + 18] |= 0x02;
             udfimg::Retag(im.bytes, fid);
         },
         "/sub/inner", true, false},
        {"name-past-directory",
         [](Image& im) {
             const size_t fid = Data(im, "/") + 40;
             // Byte 19 is the name's length. A name that starts at 40 + 38 and runs 255 bytes ends
             // at byte 333, beyond what the root's few short names fill.
             im.bytes[fid + 19] = 255;
             udfimg::Retag(im.bytes, fid);
         },
         "/", true},
        {"name-no-compressed-unicode",
         [](Image& im) {
             const size_t fid = Data(im, "/") + 40;
             // The name's first byte is its compression ID, normally 8 or 16 for the width of its
             // characters; 7 is neither.
             im.bytes[fid + 38] = 7;
             udfimg::Retag(im.bytes, fid);
         },
         "/", true},
        {"link-component-past-data", [](Image& im) { im.bytes[Data(im, "/link") + 1] = 250; }, "/link", true},
        {"root-not-a-directory",
         [](Image& im) {
             // Byte 27 is the file type in the ICB tag: 4 is a directory, 5 an ordinary file.
             im.bytes[Fe(im, "/") + 27] = 5;
             udfimg::Retag(im.bytes, Fe(im, "/"));
         },
         "", false},
        {"lvd-maps-past-descriptor",
         [](Image& im) {
             // Both copies of the sequence must carry the lie, or a mount could fall back on the
             // good one. Their positions count from the start of the volume, hence the plain
             // multiplication instead of At().
             for (uint32_t vds : {im.mainVds, im.reserveVds}) {
                 const size_t lvd = static_cast<size_t>(vds + 2) * im.blockSize;
                 // Byte 264 is the length of the partition maps, which start at byte 440. A
                 // 2048-byte block has only 1608 bytes left for them.
                 udfimg::Put32(im.bytes, lvd + 264, 60000);
                 udfimg::Retag(im.bytes, lvd);
             }
         },
         "", false},
        {"vds-pointer-loop",
         [](Image& im) {
             // The main sequence's terminator becomes a pointer to the
             // sequence itself; the reserve one is gone.
             const size_t td = static_cast<size_t>(im.mainVds + 3) * im.blockSize;
             std::fill(im.bytes.begin() + static_cast<long>(td), im.bytes.begin() + static_cast<long>(td) + 512, 0);
             // Tag 3 is a volume descriptor pointer; bytes 20 and 24 give the length and start of
             // the next extent, here the same four blocks again.
             udfimg::Put16(im.bytes, td, 3);
             udfimg::Put16(im.bytes, td + 2, 2);
             udfimg::Put32(im.bytes, td + 12, im.mainVds + 3);
             udfimg::Put32(im.bytes, td + 20, 4 * im.blockSize);
             udfimg::Put32(im.bytes, td + 24, im.mainVds);
             udfimg::Retag(im.bytes, td, 8);
             const size_t reserve = static_cast<size_t>(im.reserveVds) * im.blockSize;
             std::fill(im.bytes.begin() + static_cast<long>(reserve),
                       im.bytes.begin() + static_cast<long>(reserve) + 4 * im.blockSize, 0);
         },
         "", false},
        {"fsd-checksum", [](Image& im) { im.bytes[im.At(im.fsd) + 4] ^= 0x40; }, "", false},
    };
}

Bytes Disc(const Case& c) {
    // The lie is applied to the finished image, so it has to redo any tag it wants to remain
    // valid.
    Image image = udfimg::Build(Tree());
    c.lie(image);
    return image.bytes;
}

class UdfCrafted : public ::testing::TestWithParam<size_t> {};

TEST_P(UdfCrafted, AnsweredSoundly) {
    const Case c = Cases()[GetParam()];
    SCOPED_TRACE(c.name);
    const Bytes bytes = Disc(c);
    const std::string device = std::string("udf-crafted-") + c.name;
    host::RegisterMemoryDevice(device, bytes.data(), bytes.size());
    static const std::shared_ptr<const host::Module> module = host::LinkedModule(&udf::kOperations);
    robust::Limits limits;
    limits.maxOperations = 20000;
    const robust::Report report = robust::MountAndWalk(module, device, limits, 0);
    // Unregistered before the first assertion that can leave the test early, so no case leaves its
    // device behind.
    host::UnregisterMemoryDevice(device);
    EXPECT_EQ(report.Violations(), "");
    EXPECT_FALSE(report.truncated) << "a bounded walk ran into its limit";
    if (!c.mounts) {
        EXPECT_NE(report.mountStatus, 0);
        return;
    }
    ASSERT_EQ(report.mountStatus, 0);
    // What the lie does not touch reads whole.
    for (const char* path : {"/hello.txt", "/big.bin", "/sub/inner"}) {
        if (std::strcmp(path, c.damaged) == 0) continue;
        // With a damaged directory, what can still be reached below it is left open, so none of
        // the three files is checked.
        if (std::string(c.damaged) == "/" || std::string(c.damaged) == "/sub") continue;
        const robust::Seen* seen = report.Find(path);
        ASSERT_NE(seen, nullptr) << path;
        EXPECT_EQ(seen->readStatus, 0) << path;
    }
    if (*c.damaged != 0 && std::string(c.damaged) != "/" && c.badData) {
        // The damaged entry is listed and its failure is a clear status.
        const robust::Seen* seen = report.Find(c.damaged);
        ASSERT_NE(seen, nullptr);
        // The status may surface when the node is loaded, read or listed, or on one of a
        // directory's entries, and any of these counts.
        const bool failed = seen->getStatus == kern::kBadData || seen->readStatus == kern::kBadData ||
                            seen->listStatus == kern::kBadData ||
                            std::count(seen->entryFailures.begin(), seen->entryFailures.end(), kern::kBadData) > 0;
        EXPECT_TRUE(failed) << "no bad-data status met at " << c.damaged;
    }
    if (std::string(c.damaged) == "/") {
        const robust::Seen* root = report.Find("/");
        ASSERT_NE(root, nullptr);
        EXPECT_TRUE(root->listStatus == kern::kBadData ||
                    std::count(root->entryFailures.begin(), root->entryFailures.end(), kern::kBadData) > 0);
    }
}

// The range follows the table's size, so a new row becomes a test without further change.
INSTANTIATE_TEST_SUITE_P(Discs, UdfCrafted, ::testing::Range(size_t{0}, Cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& param) {
                             std::string name = Cases()[param.param].name;
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "icb-loop" becomes "icb_loop".
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--write-seeds") {
        // Writes every row, the baseline included. DIR must already exist, since opening a stream
        // does not create directories.
        for (const Case& c : Cases()) {
            const Bytes bytes = Disc(c);
            std::ofstream out(std::string(argv[2]) + "/crafted-" + c.name, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
