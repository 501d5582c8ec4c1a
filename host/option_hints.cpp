// Which module options would change what a disc shows (see option_hints.h),
// found by the host's walk over the disc's records (disc_walk.h), which
// bounds what is read and checks every record and System Use entry before
// it is looked at.
#include "host/ondisc.h"
#include "host/option_hints.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "host/disc_walk.h"
#include "host/volume_descriptors.h"

namespace host {

namespace {

using namespace ondisc;

class Hints {
public:
    Hints(DiscReader& reader, const VolumeDescriptors& vd)
        : vd_(vd),
          walk_(reader, vd.primary.volumeSpaceSize, vd.primary.rootExtent, vd.primary.rootSize, kMaxHintBlocks) {}

    Reading Find() {
        walk_.Walk([&](const DiscRecord& r) {
            const uint8_t year = r.bytes[kRecDate];
            if (year != 0 && (year < 70 || year > 138)) found_.module |= kern::kMountWideTimes;
            if (r.Dot()) return !Done();
            if (r.flags & kFlagNotFinal) found_.module |= kern::kMountMultiExtent;
            if (vd_.rockRidge) ScanSystemUse(r);
            else if (!r.Directory() && BareName(r.name, r.nameLength)) found_.host |= kHostNames;
            if (!r.Directory() && r.dataLength != 0 && !(found_.host & kHostLinks) &&
                !files_.insert(uint64_t{r.extent} << 32 | r.dataLength).second)
                found_.host |= kHostLinks;
            return !Done();
        });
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

    // The record's System Use area (past the SP entry's skip): ZF and TF
    // entries, and a continuation area that holds a name, a link or a mode.
    void ScanSystemUse(const DiscRecord& r) {
        if (r.systemUseLength <= vd_.suspSkip) return;
        ForEachSuspEntry(r.systemUse + vd_.suspSkip, r.systemUseLength - vd_.suspSkip, [&](const SuspEntry& e) {
            if (e.Is("ZF")) found_.module |= kern::kMountZisofs;
            if (e.Is("TF") && TimesDiffer(r, e)) found_.module |= kern::kMountRrTimes;
            if (e.Is("CE") && !(found_.module & kern::kMountRrContinue) && AreaHoldsRockRidge(e))
                found_.module |= kern::kMountRrContinue;
            return true;
        });
    }

    // A TF entry whose modification time is not the record's own date (the
    // one time a listing shows): long-form times are taken to differ.
    static bool TimesDiffer(const DiscRecord& r, const SuspEntry& e) {
        constexpr uint8_t kCreation = 0x01, kModify = 0x02, kLongForm = 0x80;
        if (e.length < 5) return false;
        const uint8_t flags = e.bytes[4];
        if (!(flags & kModify)) return false;
        if (flags & kLongForm) return true;
        const size_t at = 5 + ((flags & kCreation) ? 7 : 0);
        return at + 7 <= e.length && std::memcmp(e.bytes + at, r.bytes + kRecDate, 7) != 0;
    }

    // A continuation area that holds a Rock Ridge name, link or mode.
    bool AreaHoldsRockRidge(const SuspEntry& ce) {
        uint32_t block = 0, offset = 0, length = 0;
        if (!ContinuationOf(ce, &block, &offset, &length) || !walk_.ReadBlock(block, area_)) return false;
        bool holds = false;
        ForEachSuspEntry(area_ + offset, length, [&](const SuspEntry& e) {
            holds = e.Is("NM") || e.Is("SL") || e.Is("PX");
            return !holds;
        });
        return holds;
    }

    const VolumeDescriptors& vd_;
    DiscWalk walk_;
    Reading found_ = Reading::Plain();
    std::unordered_set<uint64_t> files_;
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
            DiscRecord r;
            const bool decoded = RecordAt(block, at, &r);
            at += length;
            if (!decoded || r.Dot()) continue;
            if (r.Directory() || ++files > 3) return false;
            end = std::max(end, uint64_t{r.extent} + (uint64_t{r.dataLength} + kBlock - 1) / kBlock);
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
    Reading hints = walk ? Hints(*reader, vd).Find() : Reading::Plain();
    if (vd.joliet && !vd.rockRidge) hints.module |= kern::kMountJoliet;
    if (vd.rockRidgeBehindXa) hints.module |= kern::kMountXaRockRidge;
    if (udfStub) *udfStub = vd.udf && StubRoot(*reader, vd);
    *found = hints;
    return kern::kOk;
}

}  // namespace host
