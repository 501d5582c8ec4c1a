// Which module options would change what a disc shows (see option_hints.h),
// found by the host's walk over the disc's records (disc_walk.h), which
// bounds what is read and checks every record and entry before it is
// looked at.
#include "host/ondisc.h"
#include "host/option_hints.h"

#include <memory>

#include "host/disc_walk.h"
#include "host/volume_descriptors.h"

namespace host {

namespace {

using namespace ondisc;

// A continuation area that holds a Rock Ridge name, link or mode.
bool AreaHoldsRockRidge(DiscWalk& walk, const SuspEntry& ce) {
    uint32_t block = 0, offset = 0, length = 0;
    uint8_t area[kBlock];
    if (!ContinuationOf(ce, &block, &offset, &length) || !walk.ReadBlock(block, area)) return false;
    bool holds = false;
    ForEachSuspEntry(area + offset, length, [&](const SuspEntry& e) {
        holds = e.Is("NM") || e.Is("SL") || e.Is("PX");
        return !holds;
    });
    return holds;
}

// The record's System Use area names a continuation area that holds a
// name, a link or a mode.
bool ContinuesRockRidge(DiscWalk& walk, const DiscRecord& r) {
    bool continues = false;
    ForEachSuspEntry(r.systemUse, r.systemUseLength, [&](const SuspEntry& e) {
        if (!e.Is("CE")) return true;
        continues = AreaHoldsRockRidge(walk, e);
        return false;
    });
    return continues;
}

uint32_t Walk(DiscReader& reader, const VolumeDescriptors& vd) {
    const uint32_t wanted = kern::kMountMultiExtent | (vd.rockRidge ? kern::kMountRrContinue : 0);
    uint32_t found = 0;
    DiscWalk walk(reader, vd.primary.volumeSpaceSize, vd.primary.rootExtent, vd.primary.rootSize, kMaxHintBlocks);
    walk.Walk([&](const DiscRecord& r) {
        if (r.flags & kFlagNotFinal) found |= kern::kMountMultiExtent;
        if (vd.rockRidge && !(found & kern::kMountRrContinue) && ContinuesRockRidge(walk, r))
            found |= kern::kMountRrContinue;
        return (found & wanted) != wanted;
    });
    return found;
}

}  // namespace

status_t FindOptionHints(const std::string& path, bool walk, uint32_t* bits) {
    std::unique_ptr<DiscReader> reader;
    VolumeDescriptors vd;
    status_t status = DiscReader::Open(path, &reader);
    if (status == kern::kOk) status = reader->Describe(&vd);
    if (status != kern::kOk) return status;
    uint32_t found = vd.joliet && !vd.rockRidge ? kern::kMountJoliet : 0;
    if (walk) found |= Walk(*reader, vd);
    *bits = found;
    return kern::kOk;
}

}  // namespace host
