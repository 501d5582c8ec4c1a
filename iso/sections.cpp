// Files recorded in sections (ECMA-119 6.5.1, 9.1.6 bit 7): a file larger
// than one extent can hold is recorded as consecutive directory records of
// one identifier, each but the last flagged "not final". With the
// multiextent option such a run is one node, however many records it has;
// a run that ends before a final record (another name, a directory, the
// directory's end) is one damaged node, whose status and reads fail.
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

// A growable array of sections on the kernel heap.
struct SectionList {
    IsoSection* items = nullptr;
    uint32_t count = 0;
    uint32_t room = 0;
};

bool Add(SectionList* list, IsoSection section) {
    if (list->count == list->room) {
        const uint32_t room = list->room == 0 ? 8 : list->room * 2;
        if (room < list->room) return false;
        void* grown = kern::realloc(list->items, static_cast<size_t>(room) * sizeof(IsoSection));
        if (grown == nullptr) return false;
        list->items = static_cast<IsoSection*>(grown);
        list->room = room;
    }
    list->items[list->count++] = section;
    return true;
}

uint64_t Position(uint32_t block, uint32_t offset) {
    return static_cast<uint64_t>(block) * kDeviceBlockSize + offset;
}

}  // namespace

bool StartsSectionRun(const IsoVolume* volume, const IsoNode* node) {
    return volume != nullptr && (volume->options & kern::kMountMultiExtent) != 0 &&
           (node->fileFlags & kFileFlagNotFinal) != 0 && (node->fileFlags & kFileFlagDirectory) == 0;
}

status_t FindSections(const IsoVolume* volume, uint32_t block, uint32_t offset,
                      const uint8_t* bytes, uint64_t endPosition, IsoSection** sections,
                      SectionRun* run) {
    *run = SectionRun{0, false, block, offset};
    if (!RecordFits(bytes, offset)) return kern::kOk;
    const uint8_t* first = bytes + offset;
    const uint32_t F = first[kDirRecNameLength];
    uint8_t identifier[255];
    kern::memcpy(identifier, first + kDirRecFixedSize, F);

    uint8_t next[kDeviceBlockSize];
    const uint8_t* current = bytes;
    SectionList list;
    uint64_t fileOffset = 0;
    uint32_t found = 0;
    bool complete = false;
    status_t status = kern::kOk;
    for (;;) {
        if (Position(block, offset) >= endPosition || !RecordFits(current, offset)) break;
        const uint8_t* r = current + offset;
        const uint8_t flags = r[kDirRecFlags];
        if (r[kDirRecNameLength] != F || !SameBytes(r + kDirRecFixedSize, identifier, F) ||
            (flags & kFileFlagDirectory) != 0)
            break;
        const uint32_t length = Le32(r + kDirRecDataLength);
        if (sections != nullptr && !Add(&list, IsoSection{Le32(r + kDirRecExtent), length, fileOffset})) {
            status = kern::kNoMemory;
            break;
        }
        fileOffset += length;
        found++;
        offset += r[kDirRecLength];
        run->endBlock = block;
        run->endOffset = offset;
        if ((flags & kFileFlagNotFinal) == 0) {
            complete = true;
            break;
        }
        // Records do not straddle blocks: the run goes on in this block, or
        // at the start of the next one when this one holds no more.
        if (offset < kDeviceBlockSize && current[offset] != 0) continue;
        if (block == 0xFFFFFFFFu || Position(block + 1, 0) >= endPosition) break;
        const int32_t got = ReadBlock(volume->fd, block + 1, next, 1, kDeviceBlockSize);
        if (got < 0) {
            status = got;
            break;
        }
        if (got == 0) break;
        block++;
        offset = 0;
        current = next;
    }
    if (status != kern::kOk || !complete || sections == nullptr) {
        kern::free(list.items);
        if (status != kern::kOk) return status;
    } else {
        *sections = list.items;
    }
    run->count = found;
    run->complete = complete;
    return kern::kOk;
}

status_t AttachSections(const IsoVolume* volume, IsoNode* node, uint32_t block, uint32_t offset,
                        const uint8_t* bytes) {
    if (!StartsSectionRun(volume, node)) return kern::kOk;
    // A node is loaded without its directory: the run is bounded by the
    // device, whose end ends it as any other block that cannot be read.
    IsoSection* found = nullptr;
    SectionRun run = {};
    const status_t status = FindSections(volume, block, offset, bytes, ~uint64_t{0}, &found, &run);
    if (status != kern::kOk) return status;
    if (!run.complete) {
        kern::dprintf("Sections: the run of %u records has no final one\n", static_cast<unsigned>(run.count));
        node->sectionsDamaged = true;
        return kern::kOk;
    }
    const uint32_t count = run.count;
    uint64_t total = 0;
    uint64_t lastBlock = 0;
    for (uint32_t i = 0; i < count; i++) {
        total += found[i].dataLength;
        if (found[i].dataLength == 0) continue;
        const uint64_t last = uint64_t{found[i].startBlock} + (found[i].dataLength - 1u) / kDeviceBlockSize;
        if (last > lastBlock) lastBlock = last;
    }
    // The file's bytes run on only as far as the device holds them: reading
    // stops in the first section that the device ends in, as it does in a
    // file of one extent, so a later section is never read past that gap.
    // When the device holds the last block of them all, it holds every one.
    uint32_t held = count;
    uint8_t probe[kDeviceBlockSize];
    int32_t got = lastBlock <= 0xFFFFFFFFu
                      ? ReadBlock(volume->fd, static_cast<uint32_t>(lastBlock), probe, 1, kDeviceBlockSize)
                      : 0;
    if (got < 0) {
        kern::free(found);
        return got;
    }
    if (got == 0) {
        held = 0;
        while (held < count) {
            const IsoSection& s = found[held++];
            if (s.dataLength == 0) continue;
            const uint64_t last = uint64_t{s.startBlock} + (s.dataLength - 1u) / kDeviceBlockSize;
            if (last > 0xFFFFFFFFu) break;
            got = ReadBlock(volume->fd, static_cast<uint32_t>(last), probe, 1, kDeviceBlockSize);
            if (got < 0) {
                kern::free(found);
                return got;
            }
            if (got == 0) break;
        }
    }
    node->sections = found;
    node->sectionCount = held;
    node->sectionsLength = total;
    return kern::kOk;
}
