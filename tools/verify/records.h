// The checksum records a disc can carry, found and decoded for isofs verify
// and isofs info:
// - xorriso's MD5s (-md5 on): checksum tags, each a line of text at the
//   start of a block ("libisofs_checksum_tag_v1 pos=… range_start=…
//   range_size=… md5=… self=…") naming the MD5 of a run of blocks and of
//   its own text; and the checksum array, whose place the root's AAIP
//   attribute isofs.ca names: the MD5 of the session before it, then one
//   MD5 per file, which each file's isofs.cx attribute indexes;
// - the MD5 implantisomd5 writes into the application-use field of the
//   primary volume descriptor ("ISO MD5SUM = …;SKIPSECTORS = 15;…"): the
//   MD5 of the volume but its last SKIPSECTORS blocks, with that field
//   hashed as spaces;
// - checksum lists on the disc (md5sum.txt, SHA256SUMS, …): lines of a
//   digest and a path, as md5sum and sha256sum write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/volume_descriptors.h"
#include "tools/verify/digest.h"

namespace isofs::verify {

struct ChecksumTag {
    std::string type;   // "libisofs_checksum_tag_v1", "libisofs_sb_checksum_tag_v1", ...
    uint64_t block = 0;   // where it was found
    uint64_t pos = 0, rangeStart = 0, rangeSize = 0;
    std::optional<uint64_t> next, sessionStart;
    std::string md5;    // of blocks [rangeStart, rangeStart + rangeSize)
    bool selfMatches = false;   // self= is the MD5 of the text before it
    bool posMatches = false;    // pos= names the block it lies in
    // False for a tag the one before it names (next=) that cannot be read:
    // only `type` (the one expected there) and `block` are known.
    bool readable = true;
};

// "session MD5", "superblock MD5", "directory tree MD5", "relocated superblock MD5".
std::string TagName(const std::string& type);

// A tag at the start of a block, if the block holds one.
std::optional<ChecksumTag> ParseTag(const uint8_t* block, size_t size, uint64_t number);

// The tags of the session the descriptors at block 16 read: the one after
// the descriptor set, and the chain its next= fields lead along (a tag at
// block 16's set that names a session start leads to that session's).
std::vector<ChecksumTag> FindTags(host::DiscReader& reader, const host::VolumeDescriptors& descriptors,
                                  uint64_t deviceBlocks);

// isofs.ca: where the checksum array lies.
struct ChecksumArray {
    uint64_t sessionStart = 0;
    uint64_t arrayStart = 0;   // block
    uint64_t count = 0;        // checksums, the session's first
    std::vector<std::string> md5s;   // as read, hex
};
bool ParseArrayAttribute(const std::string& value, ChecksumArray* out);

struct ImplantedMd5 {
    std::string md5;
    uint64_t skipSectors = 15;
    uint64_t fieldPos = 0, fieldLength = 512;   // bytes of the disc hashed as spaces
};
// From the primary descriptor at block 16 (`descriptor`: its 2048 bytes).
std::optional<ImplantedMd5> ParseImplanted(const uint8_t* descriptor);

// A checksum list, by its file name: the kind of its digests.
std::optional<DigestKind> ListKind(const std::string& name);

struct ListLine {
    size_t line = 0;    // 1-based
    std::string path;   // as written, unescaped
    std::string digest; // lower-case hex
};
// The lines of a list that name a file; `bad` counts lines that do not parse.
std::vector<ListLine> ParseList(const std::string& text, DigestKind kind, size_t* bad);

}  // namespace isofs::verify

namespace isofs::verify {

// The checksum records `isofs info` names for a disc: "xorriso session
// MD5", "xorriso file MD5s", "implanted MD5 (isomd5sum)", and each checksum
// list in the root directory by its path ("/md5sum.txt").
std::vector<std::string> CarriedChecksums(host::Volume& volume, host::DiscReader& reader,
                                          const host::VolumeDescriptors& descriptors);

}  // namespace isofs::verify
