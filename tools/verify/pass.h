// The reading pass of isofs verify: every wanted block read once, in disc
// order, in large reads; a read that fails read again block by block, so
// that what cannot be read is pinned to its blocks and grouped into runs.
// The bytes go to digests as they come: each range digest (a session MD5,
// an implanted MD5) and each kind of file digest in a thread of its own, so
// that reading and each kind of hashing overlap and each byte is hashed
// once per kind.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "host/volume_descriptors.h"
#include "tools/verify/digest.h"
#include "tools/verify/model.h"

namespace isofs::verify {

// Blocks that could not be read, and why: "Input/output error", "the image
// ends at block 1,000", "ddrescue map: bad sector".
struct BadRun {
    uint64_t first = 0;
    uint64_t count = 0;
    std::string reason;
    uint64_t end() const { return first + count; }
};

// A digest over whole blocks [start, end) for each end, taken from one
// running digest.
struct RangeDigest {
    DigestKind kind = DigestKind::kMd5;
    uint64_t start = 0;
    std::vector<uint64_t> ends;   // ascending
    // Bytes of the disc hashed as `fill` in place of what they hold (the
    // field an implanted MD5 is written in).
    uint64_t patchPos = 0, patchLength = 0;
    uint8_t fill = ' ';
    std::vector<std::string> results;   // at each end, after Run
};

// A file's digest of one kind from the blocks of its extents.
struct FileDigest {
    uint32_t item = 0;
    DigestKind kind = DigestKind::kMd5;
    std::string result;   // after Run; empty when not all of it came
    uint64_t bytes = 0;   // of its extents, in order, hashed
};

struct PassProgress {
    std::atomic<uint64_t>* bytes = nullptr;
    std::atomic<uint64_t>* files = nullptr;
};

class Pass {
public:
    // `deviceBlocks`: the whole blocks the device holds; blocks from there
    // on are unreadable without being asked for.
    Pass(host::DiscReader& reader, uint64_t deviceBlocks);

    void Want(uint64_t first, uint64_t count);
    // Blocks known to be unreadable before reading (a ddrescue map's holes):
    // reported, never read.
    void Unreadable(uint64_t first, uint64_t count, const std::string& reason);

    std::vector<RangeDigest> ranges;
    std::vector<FileDigest> files;

    // Reads; `items` are the files named by `files`, and those of them the
    // module shows (a node id) are counted as done once their blocks are read.
    void Run(const std::vector<Item>& items, PassProgress progress);

    // After Run: the unreadable runs and the runs read, each sorted.
    const std::vector<BadRun>& bad() const { return bad_; }
    const std::vector<std::pair<uint64_t, uint64_t>>& read() const { return read_; }
    uint64_t wantedBlocks() const;

    // Whether any block of [first, first+count) is unreadable.
    bool Touches(uint64_t first, uint64_t count) const;

private:
    struct Chunk;
    void AddBad(uint64_t block, uint64_t count, const std::string& reason);
    void AddRead(uint64_t block, uint64_t count);
    host::DiscReader& reader_;
    uint64_t deviceBlocks_;
    std::vector<std::pair<uint64_t, uint64_t>> wanted_;   // first, end
    std::vector<BadRun> known_;
    std::vector<BadRun> bad_;
    std::vector<std::pair<uint64_t, uint64_t>> read_;
};

// Ranges as sorted, disjoint [first, end) pairs.
std::vector<std::pair<uint64_t, uint64_t>> MergeRanges(std::vector<std::pair<uint64_t, uint64_t>> ranges);

}  // namespace isofs::verify
