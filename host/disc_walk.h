// The host's own walk over a disc's records, beside the module: a directory
// record decoded and checked to lie inside its block, the System Use entries
// of a record or of a continuation area, and a breadth-first walk of the
// primary tree. The descriptor reader (Rock Ridge marks, the files behind
// boot images), the option hints and the placement of file data read the
// disc through it.
//
// Disc contents are outside input: a record is looked at only when it lies
// whole inside its block, an entry only when it lies whole inside its area,
// each directory extent is entered once, each block is read at most once,
// and a walk reads no more blocks than the volume holds or its bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_set>

#include "host/ondisc.h"

namespace host {

class DiscReader;

// One directory record, inside the block that holds it.
struct DiscRecord {
    const uint8_t* bytes = nullptr;   // the whole record: `length` bytes
    size_t length = 0;
    uint32_t extent = 0;              // its first block
    uint32_t dataLength = 0;
    uint8_t flags = 0;
    const uint8_t* name = nullptr;    // the identifier: `nameLength` bytes
    size_t nameLength = 0;
    const uint8_t* systemUse = nullptr;   // after the name and its padding byte
    size_t systemUseLength = 0;

    bool Directory() const { return (flags & ondisc::kFlagDirectory) != 0; }
    // "." or ".." (the identifiers 0x00 and 0x01).
    bool Dot() const { return nameLength == 1 && name[0] <= 1; }
};

// Decodes the record at `offset` of the 2048-byte `block`: false when no
// record starts there (a length byte of 0), when its fixed part does not
// lie inside the block, or when its identifier is empty or does not lie
// inside its own length.
bool RecordAt(const uint8_t* block, size_t offset, DiscRecord* out);

// One System Use entry (SUSP 4.1): its signature, length and version first.
struct SuspEntry {
    const uint8_t* bytes = nullptr;   // `length` bytes, length >= 4
    size_t length = 0;
    bool Is(const char* signature) const { return bytes[0] == signature[0] && bytes[1] == signature[1]; }
};

// Calls `visit` for each entry of the area [area, area + size) in order,
// up to its end, an ST entry, an entry that does not lie whole inside the
// area, or `visit` returning false.
void ForEachSuspEntry(const uint8_t* area, size_t size, const std::function<bool(const SuspEntry&)>& visit);

// Where a CE entry (28 bytes) says the System Use area goes on: the block,
// and the area's offset and length in it; false when the entry is shorter
// than its fixed fields or the area does not lie inside one block.
bool ContinuationOf(const SuspEntry& ce, uint32_t* block, uint32_t* offset, uint32_t* length);

// A bounded breadth-first walk of the primary tree from the root.
class DiscWalk {
public:
    // Reads through `reader`; a volume of `volumeBlocks` blocks whose root
    // directory is `rootExtent`, `rootSize` bytes. Reads at most `maxBlocks`
    // blocks (directories and the areas visitors ask for) and never a block
    // at or past `volumeBlocks`.
    DiscWalk(DiscReader& reader, uint32_t volumeBlocks, uint32_t rootExtent, uint32_t rootSize,
             uint32_t maxBlocks);

    // Calls `visit` for every record of every directory ("." and ".."
    // included), a directory's records before those of the directories it
    // holds;
    // `visit` returning false ends the walk. Each directory extent is
    // entered once and each block read once, so directories whose extents
    // overlap cost the blocks they hold, not their lengths. A block that
    // cannot be read ends its directory (the walk goes on with the next).
    void Walk(const std::function<bool(const DiscRecord&)>& visit);

    // One block for a visitor (a continuation area), counted against the
    // same bound; false when the bound is spent, the block lies past the
    // volume, or the read fails.
    bool ReadBlock(uint32_t number, uint8_t* into);

    // The walk stopped at its bound with directories left unread.
    bool Cut() const { return cut_; }
    // A directory block could not be read.
    bool ReadFailed() const { return readFailed_; }

private:
    DiscReader& reader_;
    const uint32_t volumeBlocks_;
    const uint32_t rootExtent_, rootSize_;
    uint32_t budget_;
    bool cut_ = false;
    bool readFailed_ = false;
    std::unordered_set<uint32_t> blocksRead_;
};

}  // namespace host
