// The host's own look at a disc's UDF volume descriptors, for `isofs info`:
// the identifiers of the primary and logical volume descriptors, the UDF
// revision, the kinds of partition maps, the recording date and the last
// time the logical volume's integrity descriptor was written. The tree
// itself is read by udf.so only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"

namespace host {

// A UDF timestamp as recorded: its local time and zone.
struct UdfDate {
    bool valid = false;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, centiseconds = 0;
    int zoneMinutes = 0;
    bool zoneKnown = false;
    std::string Text() const;   // "YYYY-MM-DD HH:MM:SS.cc +HH:MM", without the zone when none is recorded
    std::string Iso8601() const;
};

struct UdfDescriptors {
    uint32_t blockSize = 0;
    std::string volumeId;            // primary volume descriptor, UTF-8
    std::string volumeSetId;
    std::string logicalVolumeId;     // logical volume descriptor
    std::string applicationId;       // entity identifiers, their text
    std::string implementationId;
    uint16_t revision = 0;           // domain identifier's suffix: 0x0260 for 2.60
    uint16_t minReadRevision = 0;    // logical volume integrity descriptor, when recorded
    uint16_t minWriteRevision = 0;
    uint16_t maxWriteRevision = 0;
    UdfDate recorded;                // the primary descriptor's recording date
    UdfDate modified;                // the integrity descriptor's
    std::vector<std::string> partitionMaps;   // "type 1", "sparable", "virtual", "metadata"
};

// "2.60" for 0x0260.
std::string UdfRevisionText(uint16_t revision);

// Reads the anchor at block 256 (of 2048, 512 or 4096-byte blocks) and the
// main volume descriptor sequence (the reserve one when the main one holds
// no logical volume). False when there is no UDF anchor.
bool ReadUdfDescriptors(const std::string& device, UdfDescriptors* out);

}  // namespace host
