// Directories: their file identifier descriptors, read one after another
// through a window on the directory's data, checked and decoded.
#include "udf/udf.h"

namespace udf {

namespace {

// File identifier descriptor (ECMA-167 4/14.4).
constexpr size_t kFidCharacteristics = 18;
constexpr size_t kFidNameLength = 19;
// The block number lies 4 bytes into it and the partition reference 8 bytes in, as ReadFid reads
// them.
constexpr size_t kFidIcb = 20;             // long_ad
constexpr size_t kFidImplUseLength = 36;
constexpr size_t kFidFixed = 38;

// Larger than the largest identifier (38 + 65535 + 255 bytes, padded), so
// that one always fits whole.
constexpr uint32_t kWindow = 128 * 1024;

// Moves the window so that it begins exactly at `pos`, which must not lie past the directory's
// end, and fills it as far as capacity and directory allow.
status_t Fill(const Volume* volume, const Node* dir, DirStream* stream, uint64_t pos) {
    const uint64_t left = dir->size - pos;
    const uint32_t n = left < stream->capacity ? static_cast<uint32_t>(left) : stream->capacity;
    // The window counts as empty until the read succeeds, so a failed read leaves no half-filled
    // bytes that a later call could take for good ones.
    stream->windowLength = 0;
    const status_t status = ReadNodeData(volume, dir, pos, stream->window, n);
    if (status != kern::kOk) return status;
    stream->windowStart = pos;
    stream->windowLength = n;
    return kern::kOk;
}

// The logical block that holds byte `pos` of the directory: what the
// identifier's tag there must name as its location.
uint32_t BlockOf(const Volume* volume, const Node* dir, uint64_t pos) {
    // An embedded directory has no extents to look in, so the node's own block stands for it.
    if (dir->embedded != nullptr || dir->extentCount == 0) return dir->block;
    uint32_t lo = 0, hi = dir->extentCount;
    // Extents are sorted by start and the first starts at 0, so extents[lo].start <= pos holds
    // throughout the search.
    while (hi - lo > 1) {
        const uint32_t mid = (lo + hi) / 2;
        if (dir->extents[mid].start <= pos) lo = mid; else hi = mid;
    }
    const Extent& e = dir->extents[lo];
    // With blocks of 2048 bytes, an extent that starts at byte 4096 on block 300 holds byte 8200
    // in block 300 + 4104 / 2048 = 302.
    return static_cast<uint32_t>(e.block + (pos - e.start) / volume->blockSize);
}

}  // namespace

// Allocates the window but reads nothing; the zero length makes the first ReadFid fill it. After
// success the caller owes a CloseStream.
status_t OpenStream(const Node* dir, DirStream* stream) {
    const uint32_t capacity = dir->size < kWindow ? static_cast<uint32_t>(dir->size) : kWindow;
    // An empty directory still gets one byte, so a null pointer here means lack of memory.
    stream->window = static_cast<uint8_t*>(kern::malloc(capacity > 0 ? capacity : 1));
    if (stream->window == nullptr) return kern::kNoMemory;
    stream->capacity = capacity;
    stream->windowStart = 0;
    stream->windowLength = 0;
    return kern::kOk;
}

void CloseStream(DirStream* stream) {
    if (stream->window != nullptr) kern::free(stream->window);
    // Clearing the pointer lets CloseStream be called again on the same stream.
    stream->window = nullptr;
}

// Decodes the identifier at `pos` into `fid`. Callers start at 0 and add fid->length to reach the
// next one; a position at the directory's end gives kEntryNotFound, which ends their loops.
status_t ReadFid(const Volume* volume, const Node* dir, DirStream* stream, uint64_t pos, Fid* fid) {
    if (pos >= dir->size) return kern::kEntryNotFound;
    if (dir->size - pos < kFidFixed) {
        kern::dprintf("udf: a file identifier is cut by the end of its directory\n");
        return kern::kBadData;
    }
    // The fixed part has to be in the window before the two lengths in it can be read.
    if (pos < stream->windowStart || pos + kFidFixed > stream->windowStart + stream->windowLength) {
        const status_t status = Fill(volume, dir, stream, pos);
        if (status != kern::kOk) return status;
    }
    const uint8_t* b = stream->window + (pos - stream->windowStart);
    const uint32_t nameLength = b[kFidNameLength];
    const uint32_t implUse = U16(b + kFidImplUseLength);
    const uint64_t used = kFidFixed + static_cast<uint64_t>(implUse) + nameLength;
    if (used > dir->size - pos) {
        kern::dprintf("udf: a file identifier runs past the end of its directory\n");
        return kern::kBadData;
    }
    // Identifiers are padded to four bytes: a 9-byte name without implementation use takes 38 + 9
    // = 47 bytes, and the next identifier starts 48 on.
    const uint32_t total = static_cast<uint32_t>((used + 3) & ~uint64_t{3});
    // The fixed part may lie at the window's end with the name beyond it. Refilling from `pos`
    // brings in the whole identifier, and `b` has to move to the window's start with it.
    if (pos + total > stream->windowStart + stream->windowLength) {
        const status_t status = Fill(volume, dir, stream, pos);
        if (status != kern::kOk) return status;
        b = stream->window;
    }
    // The padding of the last identifier may be cut off by the directory's end, so CheckTag is
    // told of no more than the window holds.
    const uint64_t inWindow = stream->windowStart + stream->windowLength - pos;
    const size_t available = total < inWindow ? total : static_cast<size_t>(inWindow);
    status_t status = CheckTag(b, available, kTagFileIdentifier, BlockOf(volume, dir, pos));
    // Zeros inside the directory are damage; passed on as kEntryNotFound they would look like the
    // end of the listing.
    if (status == kern::kEntryNotFound) status = kern::kBadData;
    if (status != kern::kOk) return status;
    fid->characteristics = b[kFidCharacteristics];
    fid->block = U32(b + kFidIcb + 4);
    fid->partRef = U16(b + kFidIcb + 8);
    // The length is set before the name is decoded, so callers can also step past deleted
    // identifiers and bad names.
    fid->length = total;
    fid->nameLength = 0;
    fid->name[0] = '\0';
    fid->badName = false;
    if ((fid->characteristics & (kFidDeleted | kFidParent)) != 0) return kern::kOk;
    const int32_t got = Cs0ToUtf8(b + kFidFixed + implUse, nameLength, fid->name);
    // The identifier itself is sound, so the directory reads on past it.
    if (got < 0) {
        kern::dprintf("udf: a file identifier's name is no compressed Unicode\n");
        fid->badName = true;
        return kern::kOk;
    }
    fid->nameLength = static_cast<uint32_t>(got);
    return kern::kOk;
}

// Finds the target of the first parent identifier that is not deleted, or returns kEntryNotFound
// if there is none. It opens a stream of its own, so a listing in progress keeps its place. The
// root is its own parent.
status_t FindParent(const Volume* volume, const Node* dir, NodeId* parent) {
    if (dir->id == kRootId) {
        *parent = kRootId;
        return kern::kOk;
    }
    DirStream stream = {};
    status_t status = OpenStream(dir, &stream);
    if (status != kern::kOk) return status;
    Fid* fid = static_cast<Fid*>(kern::malloc(sizeof(Fid)));
    if (fid == nullptr) {
        CloseStream(&stream);
        return kern::kNoMemory;
    }
    uint64_t pos = 0;
    for (;;) {
        status = ReadFid(volume, dir, &stream, pos, fid);
        if (status != kern::kOk) break;
        if ((fid->characteristics & (kFidParent | kFidDeleted)) == kFidParent) {
            *parent = IdOf(volume, fid->partRef, fid->block);
            break;
        }
        pos += fid->length;
    }
    kern::free(fid);
    CloseStream(&stream);
    return status;
}

}  // namespace udf
