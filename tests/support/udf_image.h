// A builder of small UDF images in the disc's own bytes, for the UDF
// module's unit tests, the crafted-disc table and the fuzz corpus: an
// anchor at block 256, a main and a reserve volume descriptor sequence
// (primary, partition, logical volume with one type 1 map, terminator), a
// file set descriptor and a tree of file entries with their identifiers,
// laid out in one partition. Every descriptor carries a good tag; tests
// then break what they mean to test, and Retag() mends the tag of a
// descriptor they changed on purpose.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace udfimg {

using Bytes = std::vector<uint8_t>;

// A timestamp as recorded (ECMA-167 1/7.3): local time and its zone.
struct Time {
    int16_t year = 2024;
    uint8_t month = 5, day = 6, hour = 7, minute = 8, second = 9;
    int16_t zoneMinutes = 120;   // -2047: no zone recorded
};

struct Entry {
    enum Kind { kFile, kDir, kLink, kHardLink };
    Kind kind = kFile;
    std::string name;            // as UTF-8; recorded 8-bit when every character fits, else 16-bit
    Bytes data;                  // a file's bytes; a link's path components as recorded
    std::vector<Entry> children;
    size_t linkOf = 0;           // kHardLink: the index of the earlier sibling it names
    bool extended = false;       // an extended file entry in place of a file entry
    int adType = 0;              // 0 short, 1 long, 2 extended, 3 embedded in the entry
    uint32_t extentBytes = 0;    // when not 0, the data is recorded in extents of this size
    uint64_t holeBefore = 0;     // bytes of an unrecorded extent ahead of the data
    uint8_t fidFlags = 0;        // further characteristics of its identifier (hidden, deleted)
    uint32_t permissions = 0x14A5;   // r-x for owner, group and other, owner delete
    uint16_t icbFlags = 0;
    uint32_t uid = 1000, gid = 1000;
    uint16_t links = 1;
    Time mtime;
};

struct Options {
    uint32_t blockSize = 2048;
    uint16_t revision = 0x0201;
    std::string volumeId = "UDFTEST";
    uint32_t partitionBlocks = 0;   // 0: as many as the tree needs, plus 16
    // A metadata partition (UDF 2.50): a second map whose blocks are those
    // of the metadata file, recorded at block 0 of the partition, and every
    // descriptor and all data inside it.
    bool metadata = false;
};

struct Image {
    Bytes bytes;
    uint32_t blockSize = 0;
    uint32_t partitionStart = 0;    // device block of logical block 0
    uint32_t partitionBlocks = 0;
    uint32_t mainVds = 0, reserveVds = 0;   // device blocks
    uint32_t fsd = 0;               // logical block
    std::map<std::string, uint32_t> icb;    // "/a/b" -> logical block of its entry ("/" the root)
    std::map<std::string, uint32_t> data;   // "/a/b" -> logical block of its first data block
    uint32_t metadataStart = 0;     // partition block of the metadata partition's block 0

    // Byte offset in `bytes` of logical block `block` (of the metadata
    // partition when there is one).
    size_t At(uint32_t block) const {
        return (static_cast<size_t>(partitionStart) + metadataStart + block) * blockSize;
    }
};

Image Build(const Entry& root, const Options& options = {});

// Mends the tag at `offset` of `bytes` after a change: the CRC of its
// `crcLength` bytes (kept as recorded when 0) and the checksum.
void Retag(Bytes& bytes, size_t offset, uint16_t crcLength = 0);

// Path components (ECMA-167 4/14.16.1) of a link target: "/" for the root,
// ".." and "." and 8-bit names.
Bytes LinkComponents(const std::string& target);

// Entries of a tree to build: a file of `text`, a directory of `children`,
// a symbolic link to `target`.
Entry File(std::string name, const std::string& text);
Entry Dir(std::string name, std::vector<Entry> children);
Entry Link(std::string name, const std::string& target);

inline void Put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put64(Bytes& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace udfimg
