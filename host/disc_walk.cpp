// The host's walk over a disc's records (see disc_walk.h).
#include "host/disc_walk.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "host/volume_descriptors.h"
#include "kernel/kernel.h"

namespace host {

using namespace ondisc;

namespace {

// SUSP 5.1: CE's block, offset and length, each both-endian.
constexpr size_t kCeLength = 28;
constexpr size_t kCeBlock = 4, kCeOffset = 12, kCeAreaLength = 20;

}  // namespace

bool RecordAt(const uint8_t* block, size_t offset, DiscRecord* out) {
    if (offset + kRecName > kBlock) return false;
    const uint8_t* r = block + offset;
    const size_t length = r[kRecLength];
    const size_t nameLength = r[kRecNameLength];
    if (length < kRecName || offset + length > kBlock || nameLength == 0 || kRecName + nameLength > length)
        return false;
    DiscRecord record;
    record.bytes = r;
    record.length = length;
    record.extent = Le32(r + kRecExtent);
    record.dataLength = Le32(r + kRecDataLength);
    record.flags = r[kRecFlags];
    record.name = r + kRecName;
    record.nameLength = nameLength;
    // An even identifier is followed by a padding byte (ECMA-119 9.1.12).
    const size_t start = kRecName + nameLength + (nameLength % 2 == 0 ? 1 : 0);
    record.systemUse = r + std::min(start, length);
    record.systemUseLength = length > start ? length - start : 0;
    *out = record;
    return true;
}

void ForEachSuspEntry(const uint8_t* area, size_t size, const std::function<bool(const SuspEntry&)>& visit) {
    for (size_t at = 0; at + 4 <= size;) {
        SuspEntry entry{area + at, area[at + 2]};
        if (entry.length < 4 || entry.length > size - at || entry.Is("ST")) return;
        if (!visit(entry)) return;
        at += entry.length;
    }
}

bool ContinuationOf(const SuspEntry& ce, uint32_t* block, uint32_t* offset, uint32_t* length) {
    if (ce.length < kCeLength) return false;
    const uint32_t b = Le32(ce.bytes + kCeBlock), o = Le32(ce.bytes + kCeOffset), n = Le32(ce.bytes + kCeAreaLength);
    if (n == 0 || o >= kBlock || n > kBlock - o) return false;
    *block = b;
    *offset = o;
    *length = n;
    return true;
}

DiscWalk::DiscWalk(DiscReader& reader, uint32_t volumeBlocks, uint32_t rootExtent, uint32_t rootSize,
                   uint32_t maxBlocks)
    : reader_(reader), volumeBlocks_(volumeBlocks), rootExtent_(rootExtent), rootSize_(rootSize),
      budget_(std::min(maxBlocks, volumeBlocks)) {}

bool DiscWalk::ReadBlock(uint32_t number, uint8_t* into) {
    if (number >= volumeBlocks_) return false;
    if (budget_ == 0) {
        cut_ = true;
        return false;
    }
    budget_--;
    return reader_.Read(uint64_t{number} * kBlock, into, kBlock) == kern::kOk;
}

void DiscWalk::Walk(const std::function<bool(const DiscRecord&)>& visit) {
    std::deque<std::pair<uint32_t, uint32_t>> pending{{rootExtent_, rootSize_}};
    std::unordered_set<uint32_t> entered{rootExtent_};
    uint8_t block[kBlock];
    while (!pending.empty()) {
        const auto [extent, size] = pending.front();
        pending.pop_front();
        const uint64_t blocks = (uint64_t{size} + kBlock - 1) / kBlock;
        for (uint64_t i = 0; i < blocks; i++) {
            const uint64_t number = uint64_t{extent} + i;
            // Past the volume's end the directory ends too.
            if (number >= volumeBlocks_) break;
            // A block already read belongs to a directory whose records were
            // visited: one that overlaps it adds nothing there.
            if (!blocksRead_.insert(static_cast<uint32_t>(number)).second) continue;
            if (budget_ == 0) {
                cut_ = true;
                return;
            }
            if (!ReadBlock(static_cast<uint32_t>(number), block)) {
                readFailed_ = true;
                break;
            }
            // A zero length ends the records of a block; a record never
            // crosses into the next one.
            for (size_t at = 0; at + kRecName <= kBlock && block[at] != 0;) {
                const size_t length = block[at];
                if (length < kRecName || at + length > kBlock) break;
                DiscRecord r;
                const bool decoded = RecordAt(block, at, &r);
                at += length;
                // A record whose identifier does not fit is passed over.
                if (!decoded) continue;
                if (!visit(r)) return;
                if (r.Directory() && !r.Dot() && r.extent < volumeBlocks_ && entered.insert(r.extent).second)
                    pending.emplace_back(r.extent, r.dataLength);
            }
        }
    }
}

}  // namespace host
