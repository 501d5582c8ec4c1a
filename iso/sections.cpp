// Files recorded in sections (ECMA-119 6.5.1, 9.1.6 bit 7): a file larger
// than one extent can hold is recorded as consecutive directory records of
// one identifier, each but the last flagged "not final". With the
// multiextent option such a run is one node; anything short of a sound run
// leaves each record a node of its own, as without the option.
#include "iso/iso.h"
#include "iso/ondisc.h"

using namespace ondisc;

namespace {

// The record at `offset` lies whole inside the block and names itself.
bool RecordFits(const uint8_t* bytes, uint32_t offset) {
    if (offset >= kDeviceBlockSize) return false;
    const uint32_t L = bytes[offset + kDirRecLength];
    if (L < kDirRecFixedSize || offset + L > kDeviceBlockSize) return false;
    const uint32_t F = bytes[offset + kDirRecNameLength];
    return F > 0 && kDirRecFixedSize + F <= L;
}

bool SameBytes(const uint8_t* a, const uint8_t* b, uint32_t n) {
    for (uint32_t i = 0; i < n; i++)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace

status_t FindSections(const IsoVolume* volume, uint32_t block, uint32_t offset,
                      const uint8_t* bytes, IsoSection* sections, uint32_t* count,
                      uint32_t* endBlock, uint32_t* endOffset) {
    *count = 0;
    if (!RecordFits(bytes, offset)) return kern::kOk;
    const uint8_t* first = bytes + offset;
    const uint32_t F = first[kDirRecNameLength];
    uint8_t identifier[255];
    kern::memcpy(identifier, first + kDirRecFixedSize, F);

    uint8_t next[kDeviceBlockSize];
    const uint8_t* current = bytes;
    uint32_t found = 0;
    for (;;) {
        if (!RecordFits(current, offset)) return kern::kOk;
        const uint8_t* r = current + offset;
        const uint8_t flags = r[kDirRecFlags];
        if (r[kDirRecNameLength] != F ||
            !SameBytes(r + kDirRecFixedSize, identifier, F) ||
            (flags & kFileFlagDirectory) != 0)
            return kern::kOk;
        if (sections != nullptr)
            sections[found] = {Le32(r + kDirRecExtent), Le32(r + kDirRecDataLength)};
        found++;
        offset += r[kDirRecLength];
        if ((flags & kFileFlagNotFinal) == 0) break;
        if (found == kMaxSections) return kern::kOk;
        // Records do not straddle blocks: the run goes on in this block, or
        // at the start of the next one when this one holds no more.
        if (offset < kDeviceBlockSize && current[offset] != 0) continue;
        if (block == 0xFFFFFFFFu) return kern::kOk;
        const int32_t got = ReadBlock(volume->fd, block + 1, next, 1, kDeviceBlockSize);
        if (got < 0) return got;
        if (got == 0) return kern::kOk;
        block++;
        offset = 0;
        current = next;
    }
    if (found < 2) return kern::kOk;
    *count = found;
    *endBlock = block;
    *endOffset = offset;
    return kern::kOk;
}

status_t AttachSections(const IsoVolume* volume, IsoNode* node, uint32_t block, uint32_t offset,
                        const uint8_t* bytes) {
    if ((volume->options & kern::kMountMultiExtent) == 0 || (node->fileFlags & kFileFlagNotFinal) == 0)
        return kern::kOk;
    IsoSection found[kMaxSections];
    uint32_t count = 0;
    uint32_t endBlock = 0;
    uint32_t endOffset = 0;
    const status_t status = FindSections(volume, block, offset, bytes, found, &count, &endBlock, &endOffset);
    if (status != kern::kOk || count == 0) return status;
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; i++) total += found[i].dataLength;
    // The file's bytes run on only as far as the device holds them: reading
    // stops in the first section that the device ends in, as it does in a
    // file of one extent, so a later section is never read past that gap.
    uint32_t held = 0;
    while (held < count) {
        const IsoSection& s = found[held++];
        if (s.dataLength == 0) continue;
        const uint64_t last = uint64_t{s.startBlock} + (s.dataLength - 1u) / kDeviceBlockSize;
        if (last > 0xFFFFFFFFu) break;
        uint8_t probe[kDeviceBlockSize];
        const int32_t got = ReadBlock(volume->fd, static_cast<uint32_t>(last), probe, 1, kDeviceBlockSize);
        if (got < 0) return got;
        if (got == 0) break;
    }
    IsoSection* sections = static_cast<IsoSection*>(kern::malloc(held * sizeof(IsoSection)));
    if (sections == nullptr) return kern::kNoMemory;
    for (uint32_t i = 0; i < held; i++) sections[i] = found[i];
    node->sections = sections;
    node->sectionCount = held;
    node->sectionsLength = total;
    return kern::kOk;
}
