// Where the files of a UDF volume lie on the device, for isofs verify to
// name the files an unreadable block belongs to. The tree itself is read by
// udf.so; this reads only the volume's partitions and the allocation
// descriptors of the file entries the module's node ids point to. Disc
// contents are outside input: every length, position and count is checked
// against its block and its partition, a chain of allocation extents is
// followed a bounded number of times, and an entry that does not check out
// has no extents (what cannot be read of it is named by block only).
//
// Covered: 2048-byte blocks, partitions of type 1 maps, entries of the
// direct strategy (4). Not covered: metadata, sparable and virtual
// partitions (type 2 maps) and entries of strategy 4096.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/node_records.h"
#include "host/volume_descriptors.h"

namespace isofs::verify {

class UdfExtents {
public:
    explicit UdfExtents(host::DiscReader& reader) : reader_(reader) {}

    // Reads the anchor, the main volume descriptor sequence and the file
    // set descriptor. False, with the reason, when the volume's layout is
    // one this does not map.
    bool Open(std::string* why);

    // The device extents of the node `id` (udf.so's ids: (partition
    // reference + 1) << 32 | ICB block, the root 1), in file order: its
    // recorded extents, or the entry's own block when its data is embedded.
    // False with the reason when they cannot be given.
    bool Extents(uint64_t id, std::vector<host::Extent>* out, std::string* why);

private:
    struct Map {
        bool physical = false;   // a type 1 map
        std::string kind;        // of a type 2 map: "metadata", "sparable", "virtual"
        uint64_t start = 0;      // device block of its block 0
        uint64_t blocks = 0;
    };
    bool ReadBlock(uint64_t block, std::vector<uint8_t>* out);
    bool Place(uint16_t ref, uint64_t block, uint64_t count, uint64_t* device, std::string* why) const;

    host::DiscReader& reader_;
    std::vector<Map> maps_;
    uint16_t rootRef_ = 0;
    uint32_t rootBlock_ = 0;
};

}  // namespace isofs::verify
