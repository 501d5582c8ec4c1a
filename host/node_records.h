// What a node's directory record says about where its bytes lie and what
// it carries beside them, read by the host itself from the block its NodeId
// names: the extents of its data (every section of a file recorded in
// sections) and the AAIP attributes in its System Use area (the
// name/value pairs of "AL" entries, which xorriso writes for its MD5s).
// `isofs verify` uses them to read a disc block by block and to find the
// checksums a disc carries. The module keeps its own reading in iso/; the
// host never includes it.
//
// Disc contents are outside input: a record is used only when it lies whole
// inside its block, sections are followed within a bound, continuation
// areas are followed a bounded number of times, and every field is checked
// against what holds it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/volume_descriptors.h"

namespace host {

// A run of data on the disc: `bytes` from the start of block `block`.
struct Extent {
    uint64_t block = 0;
    uint64_t bytes = 0;
};

// The last block of records read, kept for the next record in it: the
// records of one directory's files share a few blocks.
struct RecordBlock {
    uint64_t number = UINT64_MAX;
    uint8_t data[2048];
};

// The NodeId's record (block above bit 30, byte offset below it) and the
// sections after it while each says another follows; an id whose record
// does not lie inside its block is refused (kern::kBadValue). `held`, when
// given, keeps the block for the next call.
status_t NodeExtents(DiscReader& reader, uint64_t id, std::vector<Extent>* out, RecordBlock* held = nullptr);

// The same for a record at a known place (the root's "." record).
status_t RecordExtents(DiscReader& reader, uint64_t block, uint32_t offset, std::vector<Extent>* out,
                       RecordBlock* held = nullptr);

// One AAIP attribute: the name with its namespace spelled out ("isofs.cx",
// "user.mime"), the value as stored.
struct Attribute {
    std::string name;
    std::string value;
};

// The AAIP attributes of the record at `block`/`offset`, its System Use
// area read after `skip` bytes (the SP entry's count) and through its
// continuation areas. A record with none gives an empty list.
status_t RecordAttributes(DiscReader& reader, uint64_t block, uint32_t offset, uint32_t skip,
                          std::vector<Attribute>* out, RecordBlock* held = nullptr);
status_t NodeAttributes(DiscReader& reader, uint64_t id, uint32_t skip, std::vector<Attribute>* out,
                        RecordBlock* held = nullptr);

// The SP entry's skip count from the root's "." record, 0 when there is
// none.
uint32_t SuspSkip(DiscReader& reader, uint64_t rootBlock);

// The number of the bytes of a big-endian AAIP value (isofs.cx's index);
// false when it is empty or longer than 8 bytes.
bool AttributeNumber(const std::string& value, uint64_t* out);

}  // namespace host
