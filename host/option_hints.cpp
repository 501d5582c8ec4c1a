// Which module options would change what a disc shows (see option_hints.h).
// Disc contents are outside input: each directory extent is entered once,
// the blocks read are bounded, and every record and System Use entry is
// checked to lie inside its block before it is looked at.
#include "host/ondisc.h"
#include "host/option_hints.h"

#include <algorithm>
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

    Reading Walk() {
        std::deque<std::pair<uint32_t, uint32_t>> dirs = {{vd_.primary.rootExtent, vd_.primary.rootSize}};
        std::unordered_set<uint32_t> entered = {vd_.primary.rootExtent};
        while (!dirs.empty() && !Done()) {
            const auto [extent, size] = dirs.front();
            dirs.pop_front();
            const uint64_t blocks = (uint64_t{size} + kBlock - 1) / kBlock;
            for (uint64_t i = 0; i < blocks && !Done(); i++) {
                if (budget_ == 0 || !ReadBlock(uint64_t{extent} + i, block_)) return found_;
                budget_--;
                for (size_t at = 0; at < kBlock && block_[at] != 0;) {
                    const size_t length = block_[at];
                    if (length < kRecName || at + length > kBlock) break;
                    const uint8_t* r = block_ + at;
                    at += length;
                    const size_t f = r[kRecNameLength];
                    if (f == 0 || kRecName + f > length) continue;
                    const uint8_t year = r[kRecDate];
                    if (year != 0 && (year < 70 || year > 138)) found_.module |= kern::kMountWideTimes;
                    if (f == 1 && r[kRecName] <= 1) continue;   // "." and ".."
                    const bool directory = (r[kRecFlags] & kFlagDirectory) != 0;
                    if (r[kRecFlags] & kFlagNotFinal) found_.module |= kern::kMountMultiExtent;
                    if (vd_.rockRidge) ScanSystemUse(r, length, f);
                    else if (!directory && BareName(r + kRecName, f)) found_.host |= kHostNames;
                    const uint32_t child = Le32(r + kRecExtent);
                    const uint32_t bytes = Le32(r + kRecDataLength);
                    if (directory && child < vd_.primary.volumeSpaceSize && entered.insert(child).second)
                        dirs.emplace_back(child, bytes);
                    if (!directory && bytes != 0 && !(found_.host & kHostLinks) &&
                        !files_.insert(uint64_t{child} << 32 | bytes).second)
                        found_.host |= kHostLinks;
                }
            }
        }
        return found_;
    }

private:
    static constexpr size_t kRecDate = 18;

    bool Done() const {
        return found_.module == (kern::kMountMultiExtent | kern::kMountWideTimes | Only(kern::kMountRrContinue) |
                                 Only(kern::kMountZisofs) | Only(kern::kMountRrTimes)) &&
               found_.host == (kHostLinks | (vd_.rockRidge ? 0 : kHostNames));
    }
    uint32_t Only(uint32_t rockRidgeBit) const { return vd_.rockRidge ? rockRidgeBit : 0; }

    // A file identifier "NAME." or "NAME.;1": no extension, the dot kept.
    static bool BareName(const uint8_t* name, size_t length) {
        size_t n = length;
        for (size_t i = 0; i < length; ++i)
            if (name[i] == ';') n = i;
        if (n < 2 || name[n - 1] != '.') return false;
        for (size_t i = 0; i + 1 < n; ++i)
            if (name[i] == '.') return false;
        return true;
    }

    bool ReadBlock(uint64_t number, uint8_t* into) {
        return number < vd_.primary.volumeSpaceSize && reader_.Read(number * kBlock, into, kBlock) == kern::kOk;
    }

    // The record's System Use area: ZF and TF entries, and a continuation
    // area that holds a name, a link or a mode.
    void ScanSystemUse(const uint8_t* r, size_t length, size_t f) {
        const size_t start = kRecName + f + (f % 2 == 0 ? 1 : 0) + vd_.suspSkip;
        for (size_t at = start; at + 4 <= length;) {
            const uint8_t* e = r + at;
            const size_t n = e[2];
            if (n < 4 || at + n > length || Is(e, "ST")) return;
            if (Is(e, "ZF")) found_.module |= kern::kMountZisofs;
            if (Is(e, "TF") && TimesDiffer(r, e, n)) found_.module |= kern::kMountRrTimes;
            if (Is(e, "CE") && n >= kCeLength && !(found_.module & kern::kMountRrContinue) &&
                AreaHoldsRockRidge(Le32(e + 4), Le32(e + 12), Le32(e + 20)))
                found_.module |= kern::kMountRrContinue;
            at += n;
        }
    }

    // A TF entry whose modification time is not the record's own date (the
    // one time a listing shows): long-form times are taken to differ.
    static bool TimesDiffer(const uint8_t* r, const uint8_t* e, size_t n) {
        constexpr uint8_t kCreation = 0x01, kModify = 0x02, kLongForm = 0x80;
        if (n < 5) return false;
        const uint8_t flags = e[4];
        if (!(flags & kModify)) return false;
        if (flags & kLongForm) return true;
        const size_t at = 5 + ((flags & kCreation) ? 7 : 0);
        return at + 7 <= n && std::memcmp(e + at, r + kRecDate, 7) != 0;
    }

    bool AreaHoldsRockRidge(uint32_t block, uint32_t offset, uint32_t length) {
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
    uint32_t budget_ = kMaxHintBlocks;
    Reading found_ = Reading::Plain();
    std::unordered_set<uint64_t> files_;
    uint8_t block_[kBlock];
    uint8_t area_[kBlock];
};

// The root of the primary tree holds no directory and at most 3 files, and
// the volume goes on well past their data (more than 1 MiB and more than
// half of it): what lies there is the UDF tree's. A bridge disc's files are
// in both trees, and end near the volume's end.
bool StubRoot(DiscReader& reader, const VolumeDescriptors& vd) {
    uint8_t block[kBlock];
    if (vd.primary.rootSize > 4 * kBlock) return false;
    int files = 0;
    uint64_t end = uint64_t{vd.primary.rootExtent} + 1;
    for (uint64_t i = 0; i < (uint64_t{vd.primary.rootSize} + kBlock - 1) / kBlock; ++i) {
        if (reader.Read((uint64_t{vd.primary.rootExtent} + i) * kBlock, block, kBlock) != kern::kOk) return false;
        for (size_t at = 0; at < kBlock && block[at] != 0;) {
            const size_t length = block[at];
            if (length < kRecName || at + length > kBlock) break;
            const uint8_t* r = block + at;
            at += length;
            const size_t f = r[kRecNameLength];
            if (f == 0 || kRecName + f > length || (f == 1 && r[kRecName] <= 1)) continue;
            if ((r[kRecFlags] & kFlagDirectory) || ++files > 3) return false;
            end = std::max(end, uint64_t{Le32(r + kRecExtent)} + (uint64_t{Le32(r + kRecDataLength)} + kBlock - 1) / kBlock);
        }
    }
    const uint64_t size = vd.primary.volumeSpaceSize;
    return end < size && size - end > 512 && size - end > size / 2;
}

}  // namespace

status_t FindOptionHints(const std::string& path, bool walk, Reading* found, bool* udfStub) {
    std::unique_ptr<DiscReader> reader;
    VolumeDescriptors vd;
    status_t status = DiscReader::Open(path, &reader);
    if (status == kern::kOk) status = reader->Describe(&vd);
    if (status != kern::kOk) return status;
    Reading hints = walk ? Walker(*reader, vd).Walk() : Reading::Plain();
    if (vd.joliet && !vd.rockRidge) hints.module |= kern::kMountJoliet;
    if (vd.rockRidgeBehindXa) hints.module |= kern::kMountXaRockRidge;
    if (udfStub) *udfStub = vd.udf && StubRoot(*reader, vd);
    *found = hints;
    return kern::kOk;
}

}  // namespace host
