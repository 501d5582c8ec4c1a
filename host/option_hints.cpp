// Which module options would change what a disc shows (see option_hints.h).
// Disc contents are outside input: each directory extent is entered once,
// the blocks read are bounded, and every record and System Use entry is
// checked to lie inside its block before it is looked at.
#include "host/ondisc.h"
#include "host/option_hints.h"

#include <cstring>
#include <deque>
#include <memory>
#include <unordered_set>
#include <utility>

#include "host/volume_descriptors.h"

namespace host {

namespace {

using namespace ondisc;

// SUSP entry (SUSP 4.1): a CE entry's length.
constexpr size_t kCeLength = 28;

bool Is(const uint8_t* entry, const char* signature) {
    return entry[0] == signature[0] && entry[1] == signature[1];
}

class Walker {
public:
    Walker(DiscReader& reader, const VolumeDescriptors& vd) : reader_(reader), vd_(vd) {}

    // Goes breadth first from the root and stops as soon as Done() finds nothing more to learn.
    uint32_t Walk() {
        std::deque<std::pair<uint32_t, uint32_t>> dirs = {{vd_.primary.rootExtent, vd_.primary.rootSize}};
        // The root counts as entered from the start, so a record pointing back at it cannot queue
        // it again.
        std::unordered_set<uint32_t> entered = {vd_.primary.rootExtent};
        while (!dirs.empty() && !Done()) {
            const auto [extent, size] = dirs.front();
            dirs.pop_front();
            // Rounds up in 64 bits: 2049 bytes give 2 blocks, and a size near 4 GiB does not wrap.
            const uint64_t blocks = (uint64_t{size} + kBlock - 1) / kBlock;
            for (uint64_t i = 0; i < blocks && !Done(); i++) {
                // A spent budget or a failed read ends the whole walk, not just this directory;
                // the bits found so far still count.
                if (budget_ == 0 || !ReadBlock(uint64_t{extent} + i, block_)) return found_;
                budget_--;
                // A zero length byte ends the records of this block only; the outer loop goes on
                // with the next one.
                for (size_t at = 0; at < kBlock && block_[at] != 0;) {
                    const size_t length = block_[at];
                    if (length < kRecName || at + length > kBlock) break;
                    const uint8_t* r = block_ + at;
                    // Advanced before the checks below, so that each "continue" moves on to the
                    // next record.
                    at += length;
                    const size_t f = r[kRecNameLength];
                    if (f == 0 || kRecName + f > length) continue;
                    if (f == 1 && r[kRecName] <= 1) continue;   // "." and ".."
                    if (r[kRecFlags] & kFlagNotFinal) found_ |= kern::kMountMultiExtent;
                    if (vd_.rockRidge && !(found_ & kern::kMountRrContinue) && ContinuesRockRidge(r, length, f))
                        found_ |= kern::kMountRrContinue;
                    const uint32_t child = Le32(r + kRecExtent);
                    // The insert comes last, so only directories inside the volume are marked, and
                    // each extent is queued once.
                    if ((r[kRecFlags] & kFlagDirectory) && child < vd_.primary.volumeSpaceSize &&
                        entered.insert(child).second)
                        dirs.emplace_back(child, Le32(r + kRecDataLength));
                }
            }
        }
        return found_;
    }

private:
    // Without Rock Ridge the continuation bit can never be set, so waiting for it would keep the
    // walk from ending early.
    bool Done() const {
        const uint32_t wanted = kern::kMountMultiExtent | (vd_.rockRidge ? kern::kMountRrContinue : 0);
        return (found_ & wanted) == wanted;
    }

    bool ReadBlock(uint64_t number, uint8_t* into) {
        return number < vd_.primary.volumeSpaceSize && reader_.Read(number * kBlock, into, kBlock) == kern::kOk;
    }

    // The record's System Use area names a continuation area that holds a
    // name, a link or a mode.
    bool ContinuesRockRidge(const uint8_t* r, size_t length, size_t f) {
        // A name of even length is followed by a pad byte: f = 4 and f = 5 both give a start of
        // 38.
        const size_t start = kRecName + f + (f % 2 == 0 ? 1 : 0);
        for (size_t at = start; at + 4 <= length;) {
            const uint8_t* e = r + at;
            const size_t n = e[2];
            // A length under 4 cannot cover the entry's own header, and zero would loop forever.
            if (n < 4 || at + n > length || Is(e, "ST")) return false;
            // The first full CE entry decides; its block, offset and length are read from the
            // little-endian halves.
            if (Is(e, "CE") && n >= kCeLength) return AreaHoldsRockRidge(Le32(e + 4), Le32(e + 12), Le32(e + 20));
            at += n;
        }
        return false;
    }

    bool AreaHoldsRockRidge(uint32_t block, uint32_t offset, uint32_t length) {
        // The area must fit in one block: offset 2000 with length 100 ends at 2100 and is refused.
        // The sum is 64-bit so that a huge length cannot wrap past the check.
        if (offset >= kBlock || uint64_t{offset} + length > kBlock || budget_ == 0 || !ReadBlock(block, area_))
            return false;
        budget_--;
        for (size_t at = offset; at + 4 <= uint64_t{offset} + length;) {
            const uint8_t* e = area_ + at;
            const size_t n = e[2];
            if (n < 4 || at + n > uint64_t{offset} + length) return false;
            if (Is(e, "NM") || Is(e, "SL") || Is(e, "PX")) return true;
            at += n;
        }
        return false;
    }

    DiscReader& reader_;
    const VolumeDescriptors& vd_;
    // Shared by directory blocks and continuation areas, so together they bound the reads.
    uint32_t budget_ = kMaxHintBlocks;
    uint32_t found_ = 0;
    uint8_t block_[kBlock];
    // Separate from block_, because Walk() is still stepping through the records there when an
    // area is read.
    uint8_t area_[kBlock];
};

}  // namespace

// Writes *bits only on success. A walk cut short by a failed read still returns kOk, with the
// hints found until then.
status_t FindOptionHints(const std::string& path, bool walk, uint32_t* bits) {
    std::unique_ptr<DiscReader> reader;
    VolumeDescriptors vd;
    status_t status = DiscReader::Open(path, &reader);
    if (status == kern::kOk) status = reader->Describe(&vd);
    if (status != kern::kOk) return status;
    uint32_t found = vd.joliet && !vd.rockRidge ? kern::kMountJoliet : 0;
    if (walk) found |= Walker(*reader, vd).Walk();
    *bits = found;
    return kern::kOk;
}

}  // namespace host
