// UDF file extents for isofs verify (see udf_extents.h). Offsets after
// ECMA-167 3rd edition parts 3 and 4 and the UDF specification 2.2.
#include "tools/verify/udf_extents.h"

#include <map>

namespace isofs::verify {

namespace {

constexpr uint64_t kBlock = 2048;
constexpr uint64_t kAnchorBlock = 256;
// A descriptor sequence longer than this is no sequence a mastering tool
// wrote; nor is a chain of allocation extents, or a file of more extents.
constexpr uint64_t kMostSequenceBlocks = 256;
constexpr int kMostContinuations = 4096;
constexpr size_t kMostExtents = 1 << 20;

constexpr uint16_t kTagAnchor = 2, kTagPartition = 5, kTagLogicalVolume = 6, kTagTerminator = 8;
constexpr uint16_t kTagFileSet = 256, kTagAllocationExtent = 258, kTagFileEntry = 261,
                   kTagExtendedFileEntry = 266;

// The readers put little-endian bytes together one by one, so neither the host's byte order nor
// the pointer's alignment matters.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The top byte is widened first: 0x80 or more shifted by 24 would not fit an int.
uint32_t U32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint64_t U64(const uint8_t* p) { return U32(p) | static_cast<uint64_t>(U32(p + 4)) << 32; }

// A descriptor tag (3/7.2) whose checksum holds, of `id`.
bool Tagged(const std::vector<uint8_t>& b, uint16_t id) {
    // Byte 4 holds the checksum and is left out of the sum, which wraps at 256. A block of zeros
    // passes this test, and the comparison with `id` is what refuses it.
    uint8_t sum = 0;
    for (int i = 0; i < 16; ++i)
        if (i != 4) sum = static_cast<uint8_t>(sum + b[i]);
    return sum == b[4] && U16(b.data()) == id;
}

}  // namespace

// *out has a full block's size whatever the result, so callers may index any fixed offset below
// 2048.
bool UdfExtents::ReadBlock(uint64_t block, std::vector<uint8_t>* out) {
    out->assign(kBlock, 0);
    return reader_.Read(block * kBlock, out->data(), kBlock) == kern::kOk;
}

// Turns a block of partition reference `ref` into a device block, once `count` blocks from there
// fit the partition. *device is set on success, *why on failure.
bool UdfExtents::Place(uint16_t ref, uint64_t block, uint64_t count, uint64_t* device, std::string* why) const {
    if (ref >= maps_.size()) {
        *why = "its extent names partition reference " + std::to_string(ref) + ", which the volume has not";
        return false;
    }
    const Map& m = maps_[ref];
    if (!m.physical) {
        *why = "it lies in the " + m.kind + " partition";
        return false;
    }
    // Subtracting avoids a sum that could wrap. In a partition of 100 blocks, block 98 with count
    // 2 fits and count 3 does not.
    if (block > m.blocks || count > m.blocks - block) {
        *why = "its extent at partition block " + std::to_string(block) + " runs past its partition";
        return false;
    }
    *device = m.start + block;
    return true;
}

// Must succeed before Extents is called, which needs maps_ and the root's place. Call it once per
// object, since maps_ is appended to and never emptied.
bool UdfExtents::Open(std::string* why) {
    std::vector<uint8_t> b;
    if (!ReadBlock(kAnchorBlock, &b) || !Tagged(b, kTagAnchor)) {
        *why = "no UDF anchor of 2048-byte blocks at block 256";
        return false;
    }
    // The anchor gives the sequence's length in bytes and its first block: 32768 bytes make 16
    // blocks.
    const uint64_t sequenceBlocks = U32(&b[16]) / kBlock, sequenceStart = U32(&b[20]);
    std::map<uint16_t, std::pair<uint64_t, uint64_t>> partitions;   // number -> start, length
    std::vector<uint8_t> logical;
    for (uint64_t i = 0; i < std::min(sequenceBlocks, kMostSequenceBlocks); ++i) {
        // An unreadable block or a bad checksum ends the sequence but keeps what was found; the
        // checks after the loop decide whether that is enough.
        if (!ReadBlock(sequenceStart + i, &b)) break;
        uint8_t sum = 0;
        for (int k = 0; k < 16; ++k)
            if (k != 4) sum = static_cast<uint8_t>(sum + b[k]);
        if (sum != b[4]) break;
        const uint16_t tag = U16(b.data());
        if (tag == kTagTerminator) break;
        // A later descriptor with the same partition number replaces the earlier one, as a later
        // logical volume does.
        if (tag == kTagPartition) partitions[U16(&b[22])] = {U32(&b[188]), U32(&b[192])};
        if (tag == kTagLogicalVolume) logical = b;
    }
    if (logical.empty()) {
        *why = "its main volume descriptor sequence holds no logical volume";
        return false;
    }
    // Everything here counts in blocks of 2048 bytes, so another size would put every position
    // wrong.
    if (U32(&logical[212]) != kBlock) {
        *why = "its logical blocks are of " + std::to_string(U32(&logical[212])) + " bytes";
        return false;
    }
    // The partition maps (3/10.7), inside the descriptor's block.
    const uint64_t tableBytes = U32(&logical[264]), count = U32(&logical[268]);
    // The table starts at byte 440, which leaves it at most 1608 bytes.
    if (tableBytes > kBlock - 440) {
        *why = "its partition map table runs past its descriptor";
        return false;
    }
    const uint8_t* p = &logical[440];
    const uint8_t* end = p + tableBytes;
    for (uint64_t i = 0; i < count; ++i) {
        // Byte 1 of a map is its length. Requiring at least 2 makes each step advance, so an
        // inflated `count` runs into the table's end and not on forever.
        if (end - p < 2 || p[1] < 2 || p[1] > end - p) {
            *why = "its partition map table does not decode";
            return false;
        }
        Map m;
        // A type 1 map names its partition by number, looked up among the descriptors collected
        // above.
        if (p[0] == 1 && p[1] == 6) {
            const auto it = partitions.find(U16(p + 4));
            if (it == partitions.end()) {
                *why = "its partition " + std::to_string(U16(p + 4)) + " has no partition descriptor";
                return false;
            }
            m.physical = true;
            m.start = it->second.first;
            m.blocks = it->second.second;
        } else {
            // The 23-byte identifier starts at byte 5, hence the minimum of 28; a shorter map is
            // named by its type number.
            const std::string id = p[1] >= 28 ? std::string(reinterpret_cast<const char*>(p + 5), 23) : "";
            m.kind = id.rfind("*UDF Metadata", 0) == 0   ? "metadata"
                     : id.rfind("*UDF Sparable", 0) == 0 ? "sparable"
                     : id.rfind("*UDF Virtual", 0) == 0  ? "virtual"
                                                         : "type " + std::to_string(p[0]);
        }
        // Unsupported maps are stored as well: references are positions in this list, and leaving
        // one out would shift those after it.
        maps_.push_back(m);
        p += p[1];
    }
    // The file set descriptor (4/14.1) names the root's entry.
    uint64_t fsd = 0;
    const uint16_t fsdRef = U16(&logical[256]);
    // Checked ahead of Place to name the whole tree as the reason. A reference out of range falls
    // through to Place, which refuses it.
    if (fsdRef < maps_.size() && !maps_[fsdRef].physical) {
        *why = "its tree lies in its " + maps_[fsdRef].kind + " partition";
        return false;
    }
    if (!Place(U16(&logical[256]), U32(&logical[252]), 1, &fsd, why)) {
        *why = "its file set descriptor cannot be placed: " + *why;
        return false;
    }
    if (!ReadBlock(fsd, &b) || !Tagged(b, kTagFileSet)) {
        *why = "its file set descriptor cannot be read";
        return false;
    }
    // The root's position is stored unchecked; Extents places and verifies it like any other
    // entry.
    rootBlock_ = U32(&b[404]);
    rootRef_ = U16(&b[408]);
    return true;
}

// Finds the file entry from the id, checks its lengths, then collects extents from its descriptors
// and from any areas they continue in. *out is written on success only.
bool UdfExtents::Extents(uint64_t id, std::vector<host::Extent>* out, std::string* why) {
    uint16_t ref = rootRef_;
    uint32_t icb = rootBlock_;
    if (id != 1) {
        // The upper half is the reference plus one, so it must lie in 1 to 0x10000 to fit 16 bits.
        // Id 0x100000020 gives reference 0, block 32.
        if ((id >> 32) == 0 || (id >> 32) > 0x10000) {
            *why = "its node id is no UDF one";
            return false;
        }
        ref = static_cast<uint16_t>((id >> 32) - 1);
        icb = static_cast<uint32_t>(id);
    }
    uint64_t at = 0;
    if (!Place(ref, icb, 1, &at, why)) return false;
    std::vector<uint8_t> b;
    if (!ReadBlock(at, &b)) {
        *why = "its file entry at block " + std::to_string(at) + " cannot be read";
        return false;
    }
    // The two kinds of entry differ in where their lengths and descriptors lie, so this flag picks
    // the offsets below.
    const bool extended = Tagged(b, kTagExtendedFileEntry);
    if (!extended && !Tagged(b, kTagFileEntry)) {
        *why = "no file entry at block " + std::to_string(at);
        return false;
    }
    if (U16(&b[20]) != 4) {
        *why = "its entry is of ICB strategy " + std::to_string(U16(&b[20]));
        return false;
    }
    const uint8_t adType = b[34] & 7;
    const uint64_t eaBytes = U32(&b[extended ? 208 : 168]), adBytes = U32(&b[extended ? 212 : 172]);
    const uint64_t head = extended ? 216 : 176;
    // The first test keeps the subtraction in the second from wrapping below zero.
    if (eaBytes > kBlock - head || adBytes > kBlock - head - eaBytes) {
        *why = "its entry's lengths run past its block";
        return false;
    }
    std::vector<host::Extent> extents;
    if (adType == 3) {   // the data inside the entry
        // The extent covers the entry's whole block, not the file's length, since losing that
        // block loses the data; an empty file gets 0 bytes.
        extents.push_back({at, U64(&b[56]) ? kBlock : 0});
        *out = std::move(extents);
        return true;
    }
    if (adType > 2) {
        *why = "its allocation descriptors are of type " + std::to_string(adType);
        return false;
    }
    const size_t adSize = adType == 0 ? 8 : adType == 1 ? 16 : 20;
    // A copy, because b is overwritten when a continuation is read.
    std::vector<uint8_t> area(b.begin() + static_cast<long>(head + eaBytes),
                              b.begin() + static_cast<long>(head + eaBytes + adBytes));
    // Each pass handles one area of descriptors. Counting the hops ends a chain that leads back to
    // itself.
    for (int hops = 0;; ++hops) {
        uint64_t nextBlock = 0;
        bool more = false;
        // A remainder shorter than one descriptor is ignored.
        for (size_t i = 0; i + adSize <= area.size(); i += adSize) {
            const uint8_t* d = &area[i];
            // The top two bits are the kind and the lower 30 the length: 0x40000800 is kind 1 with
            // 2048 bytes.
            const uint32_t length = U32(d) & 0x3FFFFFFF, kind = U32(d) >> 30;
            if (length == 0) break;   // the descriptors end
            uint32_t block = 0;
            // The 8-byte form carries no partition reference, so the entry's own applies.
            uint16_t partition = ref;
            if (adType == 0) {
                block = U32(d + 4);
            } else if (adType == 1) {
                block = U32(d + 4);
                partition = U16(d + 8);
            } else {
                block = U32(d + 12);
                partition = U16(d + 16);
            }
            // Rounded up, as a partly filled last block must also lie inside the partition: 5000
            // bytes need 3 blocks.
            const uint64_t blocks = (length + kBlock - 1) / kBlock;
            if (kind == 3) {   // the next area of descriptors
                if (!Place(partition, block, 1, &nextBlock, why)) return false;
                more = true;
                // Descriptors after a continuation in the same area are not looked at.
                break;
            }
            // The result can therefore add up to less than the file's size, and nothing in it
            // marks the gap.
            if (kind != 0) continue;   // allocated or not, but unrecorded: no blocks on the disc
            uint64_t device = 0;
            if (!Place(partition, block, blocks, &device, why)) return false;
            if (extents.size() >= kMostExtents) {
                *why = "its entry names more than " + std::to_string(kMostExtents) + " extents";
                return false;
            }
            extents.push_back({device, length});
        }
        if (!more) break;
        // 4096 continuations are followed; one more is refused.
        if (hops >= kMostContinuations) {
            *why = "its allocation descriptors continue more than " + std::to_string(kMostContinuations) + " times";
            return false;
        }
        if (!ReadBlock(nextBlock, &b) || !Tagged(b, kTagAllocationExtent)) {
            *why = "its allocation extent at block " + std::to_string(nextBlock) + " cannot be read";
            return false;
        }
        const uint64_t bytes = U32(&b[20]);
        // Descriptors follow a 24-byte header, so at most 2024 bytes of them fit.
        if (bytes > kBlock - 24) {
            *why = "its allocation extent at block " + std::to_string(nextBlock) + " runs past its block";
            return false;
        }
        // Replaces the finished area; `ref` and adSize still hold from the file entry.
        area.assign(b.begin() + 24, b.begin() + static_cast<long>(24 + bytes));
    }
    *out = std::move(extents);
    return true;
}

}  // namespace isofs::verify
