// Volume recognition and the partitions: the anchor, the volume descriptor
// sequence (or its reserve copy), the logical volume's partition maps with
// their sparing tables, virtual allocation table and metadata file, and the
// file set descriptor that names the root directory.
#include "udf/udf.h"

namespace udf {

namespace {

// The first place FindAnchor looks, counted in blocks of whatever size is being tried: byte 524288
// with 2048-byte blocks, byte 131072 with 512-byte ones.
constexpr uint32_t kAnchorBlock = 256;

// Anchor volume descriptor pointer (ECMA-167 3/10.2).
constexpr size_t kAnchorMainVds = 16;      // extent_ad: length, location
// The same shape as the main extent, a 32-bit length in bytes and then a 32-bit block; MountVolume
// turns to it when the main sequence does not serve.
constexpr size_t kAnchorReserveVds = 24;

// Volume descriptor pointer (3/10.3).
constexpr size_t kPointerNextVds = 20;

// Every volume descriptor starts with its sequence number (3/10.1.1 ...).
constexpr size_t kVdsSequenceNumber = 16;

// Partition descriptor (3/10.5).
constexpr size_t kPdNumber = 22;
constexpr size_t kPdStart = 188;
constexpr size_t kPdLength = 192;

// Logical volume descriptor (3/10.6).
constexpr size_t kLvdIdentifier = 84;
constexpr size_t kLvdBlockSize = 212;
constexpr size_t kLvdDomain = 216;
// Read as a 4-byte length, the logical block at +4 and the partition reference at +8. The root's
// address in the file set descriptor is taken apart the same way.
constexpr size_t kLvdFileSet = 248;        // long_ad
constexpr size_t kLvdMapTableLength = 264;
constexpr size_t kLvdMapCount = 268;
// The maps lie back to back from here, each giving its own length in its second byte, so a map can
// be found only by walking over those before it.
constexpr size_t kLvdMaps = 440;

// Partition maps (3/10.7, UDF 2.2.8-2.2.10).
constexpr size_t kMapType2Identifier = 4;  // regid
constexpr size_t kMapType2Number = 38;
constexpr size_t kMapPacketLength = 40;
constexpr size_t kMapSparingTables = 42;
constexpr size_t kMapSparingSize = 44;
// Up to four 32-bit device blocks. The last ends at byte 64 of the map, which is why SetUpMaps
// demands at least 64 bytes of a type 2 map.
constexpr size_t kMapSparingLocations = 48;
constexpr size_t kMapMetadataFile = 40;
constexpr size_t kMapMetadataMirror = 44;

// Sparing table (UDF 2.2.12).
constexpr size_t kSparingCount = 48;
// Each entry takes 8 bytes, the original block and then the mapped one, so entry i starts at 56 +
// 8 * i.
constexpr size_t kSparingEntries = 56;

// File set descriptor (4/14.1).
constexpr size_t kFsdRoot = 400;           // long_ad

// Virtual allocation table (UDF 2.2.11).
constexpr size_t kVatHeaderMin = 152;
constexpr size_t kVat150Trailer = 36;
// How many blocks, counted back from the end of the device, LoadVat tries as the place of the
// table's ICB.
constexpr uint32_t kVatSearchBlocks = 64;

constexpr uint8_t kFileTypeVat = 248;
constexpr uint8_t kFileTypeMetadata = 250;
constexpr uint8_t kFileTypeMetadataMirror = 251;

// Compares the identifier field of a regid, which follows one flags byte and is 23 bytes long. A
// shorter name must be followed by a zero byte, so that a longer identifier with the same
// beginning does not match. "*UDF Sparable Partition" fills all 23 bytes and has no zero to check;
// "*UDF Virtual Partition" has 22, and byte 23 must be zero.
bool RegidIs(const uint8_t* regid, const char* identifier) {
    const size_t n = StringLength(identifier);
    for (size_t i = 0; i < n; i++)
        if (regid[1 + i] != static_cast<uint8_t>(identifier[i])) return false;
    return n >= 23 || regid[1 + n] == 0;
}

// The fields SetUpMaps needs of a partition descriptor, copied out because the block buffer is
// reused for the next descriptor. `sequence` decides which of two descriptors for the same number
// stays.
struct PartitionDescriptor {
    uint16_t number;
    uint32_t sequence;
    uint32_t start;
    uint32_t length;
};

// What a volume descriptor sequence holds: the newest of each descriptor.
struct Sequence {
    // Stays null until a logical volume descriptor has been accepted; MountVolume takes null as a
    // sequence that does not serve. The map entries SetUpMaps works on point into this copy, so it
    // must outlive that call.
    uint8_t* lvd;            // owned copy
    uint32_t lvdLength;
    uint32_t lvdSequence;
    bool havePvd;
    uint32_t pvdSequence;
    // One entry for each partition number, since AddPartition replaces instead of appending when
    // the number is already there.
    PartitionDescriptor pd[kMaxPartitionMaps];
    uint32_t pdCount;
};

// Releases the descriptor copy and nothing else: the partitions collected so far stay.
// ReadSequence relies on that when a newer logical volume descriptor replaces an older one, and
// MountVolume therefore resets the whole struct itself before reading the reserve. Calling it
// twice does no harm, as the pointer is cleared.
void FreeSequence(Sequence* s) {
    if (s->lvd != nullptr) kern::free(s->lvd);
    s->lvd = nullptr;
}

// Keeps the newest descriptor for each partition number. On equal sequence numbers the one read
// later wins: after sequence 3 for partition 0, another 3 replaces it and a 2 is ignored. A new
// number that finds the array full is dropped; a map that needs it then fails in SetUpMaps for
// want of a descriptor.
void AddPartition(Sequence* s, const uint8_t* d) {
    const uint32_t seq = U32(d + kVdsSequenceNumber);
    const uint16_t number = U16(d + kPdNumber);
    for (uint32_t i = 0; i < s->pdCount; i++) {
        if (s->pd[i].number != number) continue;
        if (seq >= s->pd[i].sequence) s->pd[i] = {number, seq, U32(d + kPdStart), U32(d + kPdLength)};
        return;
    }
    if (s->pdCount < kMaxPartitionMaps)
        s->pd[s->pdCount++] = {number, seq, U32(d + kPdStart), U32(d + kPdLength)};
}

// Reads the sequence in `length` bytes at device block `location`,
// following pointers to further extents. A descriptor whose tag fails makes
// the whole sequence bad (the reserve copy may still serve).
status_t ReadSequence(const Volume* volume, uint32_t location, uint32_t length, Sequence* s) {
    const uint32_t bs = volume->blockSize;
    // Room for two blocks, because a logical volume descriptor with many partition maps can run on
    // into the block after it.
    uint8_t* buffer = static_cast<uint8_t*>(kern::malloc(static_cast<size_t>(bs) * 2));
    if (buffer == nullptr) return kern::kNoMemory;
    status_t status = kern::kOk;
    uint32_t pointers = 0;
    // Counts blocks over all extents of the sequence and is not reset when a pointer is followed.
    // Together with the pointer count it ends a sequence whose pointers lead back to themselves.
    uint32_t read = 0;
    bool done = false;
    while (!done && status == kern::kOk) {
        const uint32_t blocks = length / bs;
        uint32_t next = 0, nextLength = 0;
        for (uint32_t i = 0; i < blocks && !done; i++) {
            if (++read > kMaxVdsBlocks) {
                status = kern::kBadData;
                break;
            }
            const uint64_t block = static_cast<uint64_t>(location) + i;
            // Two blocks, so a logical volume descriptor longer than one
            // block can be checked whole; the second may lie past the device.
            status = ReadDevice(volume, block, 0, buffer, bs);
            if (status != kern::kOk) break;
            uint32_t available = bs;
            const uint16_t id = TagId(buffer);
            // The second block is read only if the extent still has one. If that read fails,
            // `available` stays at one block and a descriptor that fits in one block can still be
            // accepted.
            if (id == kTagLogicalVolume && i + 1 < blocks &&
                ReadDevice(volume, block + 1, 0, buffer + bs, bs) == kern::kOk)
                available = bs * 2;
            // The tag is checked against its own identifier, so a descriptor of any kind passes
            // here and the switch picks those of use. The recorded location must be this very
            // block, which rejects a descriptor copied or left over from elsewhere.
            status = CheckTag(buffer, available, id, static_cast<uint32_t>(block));
            if (status == kern::kEntryNotFound) {   // an unrecorded block ends the sequence
                status = kern::kOk;
                done = true;
                break;
            }
            if (status != kern::kOk) break;
            switch (id) {
                case kTagPrimaryVolume: {
                    const uint32_t seq = U32(buffer + kVdsSequenceNumber);
                    if (!s->havePvd || seq >= s->pvdSequence) {
                        s->havePvd = true;
                        s->pvdSequence = seq;
                    }
                    break;
                }
                case kTagPartition:
                    AddPartition(s, buffer);
                    break;
                case kTagLogicalVolume: {
                    const uint32_t seq = U32(buffer + kVdsSequenceNumber);
                    if (s->lvd != nullptr && seq < s->lvdSequence) break;
                    // Summed in 64 bits, because a table length near the 32-bit limit would
                    // otherwise wrap to a small end and pass the comparison below.
                    const uint64_t mapsEnd = kLvdMaps + static_cast<uint64_t>(U32(buffer + kLvdMapTableLength));
                    if (mapsEnd > available) {
                        kern::dprintf("udf: partition maps run past the logical volume descriptor\n");
                        status = kern::kBadData;
                        break;
                    }
                    uint8_t* copy = static_cast<uint8_t*>(kern::malloc(available));
                    if (copy == nullptr) {
                        status = kern::kNoMemory;
                        break;
                    }
                    kern::memcpy(copy, buffer, available);
                    FreeSequence(s);
                    s->lvd = copy;
                    s->lvdLength = available;
                    s->lvdSequence = seq;
                    // The loop's own increment then steps over the continuation block, which has
                    // no tag of its own. With 2048-byte blocks this happens once the map table is
                    // longer than 2048 - 440 = 1608 bytes.
                    if (mapsEnd > bs) i++;   // it took the next block too
                    break;
                }
                // A pointer ends this extent: `done` stops the inner loop, and the code after it
                // clears `done` again if the pointer names a place and a length. Blocks after the
                // pointer are not read.
                case kTagPointer:
                    nextLength = U32(buffer + kPointerNextVds);
                    next = U32(buffer + kPointerNextVds + 4);
                    done = true;
                    break;
                case kTagTerminating:
                    done = true;
                    break;
                default:   // implementation use, unallocated space: nothing to take
                    break;
            }
        }
        if (status != kern::kOk) break;
        // Without a pointer both stay zero and the sequence ends, whether by a terminating
        // descriptor, an unrecorded block or the end of the extent.
        if (next != 0 && nextLength != 0) {
            if (++pointers > kMaxVdsPointers) {
                status = kern::kBadData;
                break;
            }
            location = next;
            length = nextLength;
            done = false;
        } else {
            done = true;
        }
    }
    kern::free(buffer);
    return status;
}

// A sparable map's first sparing table whose tag verifies.
status_t LoadSparingTable(Volume* volume, PartitionMap* map, const uint8_t* entry) {
    const uint32_t bs = volume->blockSize;
    const uint32_t tables = entry[kMapSparingTables];
    const uint32_t size = U32(entry + kMapSparingSize);
    // The packet length must not be zero because MapBlock divides by it. The size limits keep the
    // allocation bounded and the entry count's field inside the buffer.
    if (map->packetLength == 0 || tables == 0 || tables > 4 || size < kSparingEntries ||
        size > kSparingEntries + 8ull * kMaxSparingEntries)
        return kern::kBadData;
    // Rounded up to whole blocks: a table of 56 + 32 * 8 = 312 bytes takes one 2048-byte block,
    // one of 2049 bytes takes two.
    const uint32_t blocks = (size + bs - 1) / bs;
    uint8_t* buffer = static_cast<uint8_t*>(kern::malloc(static_cast<size_t>(blocks) * bs));
    if (buffer == nullptr) return kern::kNoMemory;
    status_t status = kern::kBadData;
    for (uint32_t t = 0; t < tables && status != kern::kOk && status != kern::kNoMemory; t++) {
        const uint32_t location = U32(entry + kMapSparingLocations + 4 * t);
        status = ReadDevice(volume, location, 0, buffer, static_cast<size_t>(blocks) * bs);
        if (status != kern::kOk) continue;
        // The sparing table's tag identifier is 0 (UDF 2.2.12).
        status = CheckTag(buffer, size, 0, location);
        if (status != kern::kOk) continue;
        if (!RegidIs(buffer + 16, "*UDF Sparing Table")) {
            status = kern::kBadData;
            continue;
        }
        const uint32_t count = U16(buffer + kSparingCount);
        // The count comes from the table itself, so it is held against the size given by the map
        // before any entry is read.
        if (kSparingEntries + 8ull * count > size) {
            status = kern::kBadData;
            continue;
        }
        SparingEntry* entries = nullptr;
        if (count > 0) {
            entries = static_cast<SparingEntry*>(kern::calloc(count, sizeof(SparingEntry)));
            if (entries == nullptr) {
                status = kern::kNoMemory;
                continue;
            }
        }
        uint32_t used = 0;
        for (uint32_t i = 0; i < count; i++) {
            const uint8_t* e = buffer + kSparingEntries + 8 * i;
            // Originals from 0xFFFFFFF0 up mark free and defective packets.
            if (U32(e) >= 0xFFFFFFF0u) continue;
            // Packed without gaps, so `used` can be smaller than the `count` entries allocated;
            // only the first `used` are valid.
            entries[used++] = {U32(e), U32(e + 4)};
        }
        map->sparing = entries;
        map->sparingCount = used;
    }
    kern::free(buffer);
    return status;
}

// The virtual allocation table: a file recorded last on the disc, in the
// physical partition the virtual one lies in.
status_t LoadVat(Volume* volume, PartitionMap* map, uint16_t underlying) {
    const PartitionMap& phys = volume->maps[underlying];
    if (volume->deviceBlocks == 0) return kern::kBadData;
    const uint64_t last = volume->deviceBlocks - 1;
    status_t status = kern::kBadData;
    // With `last` at 1000 this tries 1000 down to 937, 64 blocks, and stops sooner at the
    // partition's start.
    for (uint64_t block = last; block + kVatSearchBlocks > last && block >= phys.start; block--) {
        const uint64_t relative = block - phys.start;
        if (relative >= phys.length) {
            // The counter is unsigned: decrementing it at block 0 would wrap round to a huge
            // number instead of ending the loop. Each path that goes on to the next block makes
            // this test first.
            if (block == 0) break;
            continue;
        }
        Node* node = nullptr;
        const status_t loaded = LoadNode(volume, underlying, static_cast<uint32_t>(relative), 0, &node);
        if (loaded == kern::kNoMemory) {
            status = loaded;
            break;
        }
        if (loaded != kern::kOk) {
            if (block == 0) break;
            continue;
        }
        const bool vat200 = node->fileType == kFileTypeVat;
        // Any ordinary file large enough qualifies so far; only the trailer's identifier, checked
        // after reading, tells a table from other data.
        const bool vat150 = node->fileType == 0 && node->size >= kVat150Trailer;
        if ((!vat200 && !vat150) || node->size > kMaxVatBytes) {
            FreeNode(node);
            if (block == 0) break;
            continue;
        }
        // Loses nothing, as files above kMaxVatBytes were passed over already.
        const uint32_t size = static_cast<uint32_t>(node->size);
        uint8_t* data = static_cast<uint8_t*>(kern::malloc(size > 0 ? size : 1));
        if (data == nullptr) {
            FreeNode(node);
            status = kern::kNoMemory;
            break;
        }
        status = ReadNodeData(volume, node, 0, data, size);
        FreeNode(node);
        uint32_t first = 0, count = 0;
        if (status == kern::kOk) {
            if (vat200) {
                const uint32_t header = U16(data);
                if (size < kVatHeaderMin || header < kVatHeaderMin || header > size) status = kern::kBadData;
                first = header;
                // The entries fill the rest of the file: with a 152-byte header and 552 bytes in
                // all, 400 / 4 = 100 blocks.
                count = (size - header) / 4;
            } else if (!RegidIs(data + size - kVat150Trailer, "*UDF Virtual Alloc Tbl")) {
                status = kern::kBadData;
            } else {
                // Here the entries come first and `first` stays 0: a file of 436 bytes less its
                // 36-byte trailer gives 100 blocks.
                count = (size - kVat150Trailer) / 4;
            }
        }
        if (status == kern::kOk) {
            // At least one element is asked for, so that a null result can only mean lack of
            // memory, even for an empty table.
            map->vat = static_cast<uint32_t*>(kern::calloc(count > 0 ? count : 1, sizeof(uint32_t)));
            if (map->vat == nullptr) {
                status = kern::kNoMemory;
            } else {
                for (uint32_t i = 0; i < count; i++) map->vat[i] = U32(data + first + 4 * i);
                // Replaces the 0 set by SetUpMaps, so MapBlock admits exactly the indexes that
                // `vat` holds.
                map->length = count;
            }
        }
        kern::free(data);
        if (status == kern::kOk || status == kern::kNoMemory) break;
        if (block == 0) break;
    }
    if (status == kern::kBadData) kern::dprintf("udf: no virtual allocation table found\n");
    return status;
}

// The metadata partition: the blocks of the metadata file (or of its
// mirror, when the file itself does not load).
status_t LoadMetadata(Volume* volume, PartitionMap* map, const uint8_t* entry, uint16_t underlying) {
    status_t status = kern::kBadData;
    const uint32_t places[2] = {U32(entry + kMapMetadataFile), U32(entry + kMapMetadataMirror)};
    const uint8_t types[2] = {kFileTypeMetadata, kFileTypeMetadataMirror};
    for (int i = 0; i < 2; i++) {
        Node* node = nullptr;
        status = LoadNode(volume, underlying, places[i], 0, &node);
        if (status == kern::kNoMemory) return status;
        if (status != kern::kOk) continue;
        status = kern::kBadData;
        // Embedded data has no blocks to map, and extents covering less than the file's size would
        // leave a hole at its end.
        if (node->fileType == types[i] && node->embedded == nullptr && node->covered >= node->size) {
            status = kern::kOk;
            const uint32_t bs = volume->blockSize;
            for (uint32_t e = 0; e < node->extentCount && status == kern::kOk; e++) {
                const Extent& x = node->extents[e];
                // MapBlock turns byte positions into blocks by division, so all extents but the
                // last must be whole blocks; one of 3000 bytes in the middle would start the next
                // inside a 2048-byte block. Requiring the underlying partition also keeps the
                // lookup from leading back into a metadata or virtual map.
                if (x.kind != kExtentRecorded || x.partRef != underlying ||
                    (e + 1 < node->extentCount && x.length % bs != 0))
                    status = kern::kBadData;
            }
            const uint64_t blocks = node->covered / bs;
            if (blocks > 0xFFFFFFFFu) status = kern::kBadData;
            if (status == kern::kOk) {
                map->meta = node->extents;
                map->metaCount = node->extentCount;
                map->length = static_cast<uint32_t>(blocks);
                // Ownership passes to the map. Clearing the pointer keeps FreeNode below from
                // releasing the extents the map now uses.
                node->extents = nullptr;
            }
        }
        FreeNode(node);
        if (status == kern::kOk) return status;
    }
    kern::dprintf("udf: neither the metadata file nor its mirror loads\n");
    return status;
}

// Reads the partition maps of the logical volume and sets each one up.
status_t SetUpMaps(Volume* volume, const Sequence* s) {
    const uint8_t* lvd = s->lvd;
    const uint32_t count = U32(lvd + kLvdMapCount);
    // ReadSequence keeps a descriptor only when this end lies within its copy, so a map that ends
    // before it can be read without further checks.
    const uint64_t end = kLvdMaps + static_cast<uint64_t>(U32(lvd + kLvdMapTableLength));
    if (count == 0 || count > kMaxPartitionMaps) return kern::kBadData;
    const uint8_t* entries[kMaxPartitionMaps] = {};
    uint64_t at = kLvdMaps;
    for (uint32_t i = 0; i < count; i++) {
        if (at + 2 > end) return kern::kBadData;
        const uint8_t* m = lvd + at;
        const uint8_t type = m[0], length = m[1];
        // Six bytes is the length of a type 1 map, whose partition number occupies bytes 4 and 5.
        if (length < 6 || at + length > end) return kern::kBadData;
        PartitionMap& map = volume->maps[i];
        entries[i] = m;
        if (type == 1) {
            map.kind = MapKind::kPhysical;
            map.number = U16(m + 4);
        } else if (type == 2 && length >= 64) {
            map.number = U16(m + kMapType2Number);
            const uint8_t* id = m + kMapType2Identifier;
            if (RegidIs(id, "*UDF Sparable Partition")) {
                map.kind = MapKind::kSparable;
                map.packetLength = U16(m + kMapPacketLength);
            } else if (RegidIs(id, "*UDF Virtual Partition")) {
                map.kind = MapKind::kVirtual;
            } else if (RegidIs(id, "*UDF Metadata Partition")) {
                map.kind = MapKind::kMetadata;
            } else {
                kern::dprintf("udf: partition map %u of a kind not known\n", i);
                return kern::kBadData;
            }
        } else {
            return kern::kBadData;
        }
        bool found = false;
        for (uint32_t p = 0; p < s->pdCount && !found; p++) {
            // Several maps may name the same partition: a metadata map and the physical map
            // beneath it share a number and so find the same descriptor.
            if (s->pd[p].number != map.number) continue;
            map.start = s->pd[p].start;
            map.length = s->pd[p].length;
            found = true;
        }
        if (!found) {
            kern::dprintf("udf: no partition descriptor for partition %u\n", map.number);
            return kern::kBadData;
        }
        at += length;
    }
    // Must be set before any table is loaded, because MapBlock refuses each reference at or above
    // this count.
    volume->mapCount = count;
    // Physical and sparable maps first: the others lie inside them.
    for (uint32_t i = 0; i < count; i++) {
        PartitionMap& map = volume->maps[i];
        if (map.kind == MapKind::kSparable) {
            const status_t status = LoadSparingTable(volume, &map, entries[i]);
            if (status != kern::kOk) return status;
        }
    }
    for (uint32_t i = 0; i < count; i++) {
        PartitionMap& map = volume->maps[i];
        if (map.kind != MapKind::kVirtual && map.kind != MapKind::kMetadata) continue;
        bool found = false;
        for (uint32_t u = 0; u < count && !found; u++) {
            const PartitionMap& other = volume->maps[u];
            // Only a physical or sparable map may serve as the base, which rules out a chain of
            // virtual or metadata maps.
            if (other.number == map.number &&
                (other.kind == MapKind::kPhysical || other.kind == MapKind::kSparable)) {
                map.underlying = static_cast<uint16_t>(u);
                found = true;
            }
        }
        if (!found) return kern::kBadData;
        // No block of the map can be addressed until its table is read.
        map.length = 0;
        const status_t status = map.kind == MapKind::kVirtual
                                    ? LoadVat(volume, &map, map.underlying)
                                    : LoadMetadata(volume, &map, entries[i], map.underlying);
        if (status != kern::kOk) return status;
    }
    return kern::kOk;
}

// Finds the block size and the anchor together, by trying each size at up to three places. On
// success the volume keeps the size that worked and the device length counted in it; all later
// reads depend on both. A wrong size is caught by the tag's recorded location: byte 524288 is
// block 256 at 2048 bytes a block, but block 1024 at 512.
status_t FindAnchor(Volume* volume, uint8_t* buffer, uint32_t* mainVds, uint32_t* mainLength,
                    uint32_t* reserveVds, uint32_t* reserveLength) {
    static const uint32_t kBlockSizes[] = {2048, 512, 4096, 1024};
    kern::stat st = {};
    uint64_t bytes = 0;
    // If the size cannot be had, `bytes` stays 0, the block count with it, and only block 256 is
    // tried.
    if (kern::fstat(volume->fd, &st) == 0 && st.st_size > 0) bytes = static_cast<uint64_t>(st.st_size);
    for (uint32_t bs : kBlockSizes) {
        volume->blockSize = bs;
        volume->deviceBlocks = bytes / bs;
        uint64_t places[3] = {kAnchorBlock, 0, 0};
        uint32_t placeCount = 1;
        // The limits keep the places apart from block 256: at 258 blocks the last is 257, and at
        // 514 blocks the last less 256 is 257 as well.
        if (volume->deviceBlocks > kAnchorBlock + 1) places[placeCount++] = volume->deviceBlocks - 1;
        if (volume->deviceBlocks > kAnchorBlock * 2 + 1)
            places[placeCount++] = volume->deviceBlocks - 1 - kAnchorBlock;
        for (uint32_t i = 0; i < placeCount; i++) {
            // A tag records its location in 32 bits, so a place beyond that could not be verified.
            if (places[i] > 0xFFFFFFFFu) continue;
            if (volume->deviceBlocks != 0 && places[i] >= volume->deviceBlocks) continue;
            if (ReadDevice(volume, places[i], 0, buffer, bs) != kern::kOk) continue;
            if (TagId(buffer) != kTagAnchor ||
                CheckTag(buffer, bs, kTagAnchor, static_cast<uint32_t>(places[i])) != kern::kOk)
                continue;
            *mainLength = U32(buffer + kAnchorMainVds);
            *mainVds = U32(buffer + kAnchorMainVds + 4);
            *reserveLength = U32(buffer + kAnchorReserveVds);
            *reserveVds = U32(buffer + kAnchorReserveVds + 4);
            return kern::kOk;
        }
    }
    return kern::kBadValue;
}

}  // namespace

// The limit on `block` keeps the byte position within a signed 64-bit number: 2^40 blocks of 4096
// bytes make 2^52. A short read counts as a failure, so a caller that gets kOk has the whole
// buffer filled.
status_t ReadDevice(const Volume* volume, uint64_t block, uint32_t offset, void* buffer, size_t length) {
    if (block > (uint64_t{1} << 40)) return kern::kBadData;
    const int64_t pos = static_cast<int64_t>(block * volume->blockSize + offset);
    const long got = kern::read_pos(volume->fd, pos, buffer, length);
    if (got < 0) return *kern::_errnop();
    if (static_cast<size_t>(got) < length) return kern::kIoError;
    return kern::kOk;
}

// Virtual and metadata maps translate to a block of another map and call this function again for
// it. That second call ends in a physical or sparable map, because SetUpMaps and LoadMetadata
// admit no other base. Each level checks the block against its own map's length, so a bad table
// entry is refused there and not read.
status_t MapBlock(const Volume* volume, uint16_t partRef, uint32_t block, uint64_t* device, uint32_t* run) {
    for (int depth = 0; depth < 3; depth++) {
        if (partRef >= volume->mapCount) return kern::kBadData;
        const PartitionMap& map = volume->maps[partRef];
        if (block >= map.length) {
            kern::dprintf("udf: block %u lies past partition %u\n", block, partRef);
            return kern::kBadData;
        }
        switch (map.kind) {
            case MapKind::kPhysical:
                *device = static_cast<uint64_t>(map.start) + block;
                *run = map.length - block;
                return kern::kOk;
            case MapKind::kSparable: {
                // Remapping goes by whole packets. With 32-block packets, block 70 is offset 6 of
                // the packet at 64; an entry from 64 to 9000 puts it at device block 9006, with a
                // run of 26.
                const uint32_t offset = block % map.packetLength;
                const uint32_t packet = block - offset;
                uint32_t left = map.packetLength - offset;
                // The partition's last packet may be cut short, and the run must not reach past
                // the partition.
                if (left > map.length - block) left = map.length - block;
                *device = static_cast<uint64_t>(map.start) + block;
                // The mapped value is a device block already, so the partition's start is not
                // added to it. The scan goes on to the end, so the last matching entry counts.
                for (uint32_t i = 0; i < map.sparingCount; i++)
                    if (map.sparing[i].original == packet) *device = static_cast<uint64_t>(map.sparing[i].mapped) + offset;
                *run = left;
                return kern::kOk;
            }
            case MapKind::kVirtual: {
                const uint32_t target = map.vat[block];
                // This value marks a virtual block with no place on the disc.
                if (target == 0xFFFFFFFFu) return kern::kBadData;
                uint32_t ignored = 0;
                const status_t status = MapBlock(volume, map.underlying, target, device, &ignored);
                *run = 1;
                return status;
            }
            case MapKind::kMetadata: {
                const uint64_t byte = static_cast<uint64_t>(block) * volume->blockSize;
                uint32_t lo = 0, hi = map.metaCount;
                // Binary search for the last extent that starts at or before the byte; it relies
                // on the extents being in order of `start`. With extents starting at 0 and 65536,
                // block 40 of 2048 bytes is byte 81920, which gives the second extent and block 8
                // within it.
                while (hi - lo > 1) {
                    const uint32_t mid = (lo + hi) / 2;
                    if (map.meta[mid].start <= byte) lo = mid; else hi = mid;
                }
                const Extent& e = map.meta[lo];
                if (map.metaCount == 0 || byte < e.start || byte >= e.start + e.length) return kern::kBadData;
                const uint32_t inExtent = static_cast<uint32_t>((byte - e.start) / volume->blockSize);
                const uint32_t left = (e.length + volume->blockSize - 1) / volume->blockSize - inExtent;
                uint32_t inner = 0;
                const status_t status = MapBlock(volume, e.partRef, e.block + inExtent, device, &inner);
                *run = inner < left ? inner : left;
                return status;
            }
        }
    }
    return kern::kBadData;
}

status_t ReadLogical(const Volume* volume, uint16_t partRef, uint32_t block, uint8_t* buffer) {
    uint64_t device = 0;
    uint32_t run = 0;
    const status_t status = MapBlock(volume, partRef, block, &device, &run);
    if (status != kern::kOk) return status;
    return ReadDevice(volume, device, 0, buffer, volume->blockSize);
}

// Takes a volume at any stage of mounting, since MountVolume allocates it zeroed and pointers not
// yet set are null. It goes over all map slots, not just `mapCount`, so it also covers a mount
// that failed halfway. It does not close `fd`; that must be done before, while the volume still
// exists.
void FreeVolume(Volume* volume) {
    if (volume == nullptr) return;
    for (uint32_t i = 0; i < kMaxPartitionMaps; i++) {
        PartitionMap& map = volume->maps[i];
        if (map.sparing != nullptr) kern::free(map.sparing);
        if (map.vat != nullptr) kern::free(map.vat);
        if (map.meta != nullptr) kern::free(map.meta);
    }
    if (volume->root != nullptr) FreeNode(volume->root);
    kern::free(volume);
}

// Runs as a chain in which each step is skipped once `status` is no longer kOk, so that the
// cleanup at the end serves every outcome after the device is opened. The order is fixed: the
// anchor gives the block size, the sequence gives the maps, and only with the maps set up can the
// file set and the root be read. `*out` is written on success only.
status_t MountVolume(const char* path, Volume** out) {
    Volume* volume = static_cast<Volume*>(kern::calloc(1, sizeof(Volume)));
    if (volume == nullptr) return kern::kNoMemory;
    volume->fd = kern::open(path, 0);
    if (volume->fd < 0) {
        kern::free(volume);
        return kern::kBadValue;
    }
    // The volume came zeroed, so leaving the last byte alone keeps the path terminated even when
    // it is cut.
    kern::strncpy(volume->devicePath, path, sizeof volume->devicePath - 1);
    // As large as the largest block size FindAnchor tries; the same buffer later holds the file
    // set descriptor.
    uint8_t* buffer = static_cast<uint8_t*>(kern::malloc(4096));
    status_t status = buffer == nullptr ? kern::kNoMemory : kern::kOk;
    uint32_t mainVds = 0, mainLength = 0, reserveVds = 0, reserveLength = 0;
    if (status == kern::kOk) status = FindAnchor(volume, buffer, &mainVds, &mainLength, &reserveVds, &reserveLength);
    Sequence s = {};
    if (status == kern::kOk) {
        status = ReadSequence(volume, mainVds, mainLength, &s);
        // A sequence that reads without error but lacks a needed descriptor also sends us to the
        // reserve. Lack of memory does not, as it says nothing about the disc.
        if (status != kern::kNoMemory && (status != kern::kOk || s.lvd == nullptr || s.pdCount == 0)) {
            if (status != kern::kOk) kern::dprintf("udf: the main descriptor sequence fails; reading the reserve\n");
            FreeSequence(&s);
            // Drops the partitions gathered from the main sequence, so that the two copies are not
            // mixed.
            s = {};
            status = ReadSequence(volume, reserveVds, reserveLength, &s);
        }
        if (status == kern::kOk && (s.lvd == nullptr || s.pdCount == 0)) {
            kern::dprintf("udf: no logical volume or partition descriptor\n");
            status = kern::kBadData;
        }
    }
    // All block arithmetic uses the size found with the anchor, so a volume recorded with another
    // logical size cannot be addressed and is refused.
    if (status == kern::kOk && U32(s.lvd + kLvdBlockSize) != volume->blockSize) {
        kern::dprintf("udf: logical block size %u on a medium of %u-byte blocks\n",
                      U32(s.lvd + kLvdBlockSize), volume->blockSize);
        status = kern::kBadBlockSize;
    }
    if (status == kern::kOk) {
        // An unreadable name does not stop the mount; the volume just goes without one.
        if (DstringToUtf8(s.lvd + kLvdIdentifier, 128, volume->volumeId) < 0) volume->volumeId[0] = '\0';
        // The revision is the first two bytes of the regid's suffix, after the flags byte and the
        // 23-byte identifier. Under another domain identifier it stays 0.
        if (RegidIs(s.lvd + kLvdDomain, "*OSTA UDF Compliant")) volume->udfRevision = U16(s.lvd + kLvdDomain + 24);
        status = SetUpMaps(volume, &s);
        if (status != kern::kOk) kern::dprintf("udf: the partition maps do not serve\n");
    }
    uint16_t fsdRef = 0;
    uint32_t fsdBlock = 0;
    if (status == kern::kOk) {
        fsdBlock = U32(s.lvd + kLvdFileSet + 4);
        fsdRef = U16(s.lvd + kLvdFileSet + 8);
        // The reference may name any map, a metadata one included, and the tag is then checked
        // against the logical block, not the device block.
        status = ReadLogical(volume, fsdRef, fsdBlock, buffer);
        if (status == kern::kOk) status = CheckTag(buffer, volume->blockSize, kTagFileSet, fsdBlock);
        // A blank block is no failure to CheckTag's other users, but here the descriptor has to
        // exist.
        if (status == kern::kEntryNotFound) status = kern::kBadData;
        if (status != kern::kOk) kern::dprintf("udf: no file set descriptor at block %u\n", fsdBlock);
    }
    if (status == kern::kOk) {
        volume->rootBlock = U32(buffer + kFsdRoot + 4);
        volume->rootPartRef = U16(buffer + kFsdRoot + 8);
        status = LoadNode(volume, volume->rootPartRef, volume->rootBlock, kRootId, &volume->root);
        // A root that is not a directory is already stored in the volume, so FreeVolume below
        // releases it.
        if (status == kern::kOk && (volume->root->mode & kern::kTypeMask) != kern::kTypeDir) status = kern::kBadData;
    }
    // Safe to release only now: the maps have copied what they need, and the file set's address
    // was read from this copy.
    FreeSequence(&s);
    if (buffer != nullptr) kern::free(buffer);
    if (status != kern::kOk) {
        kern::dprintf("udf: no volume mounted: %s\n", kern::strerror(status));
        kern::close(volume->fd);
        FreeVolume(volume);
        return status;
    }
    *out = volume;
    return kern::kOk;
}

}  // namespace udf
