// The directory cursor: finds the next directory record of an extent,
// decodes it and fills the kernel's directory entry. The cursor is the whole
// state; every call reads the block under it afresh.
#include "iso/iso.h"

namespace {

void CopyEntryName(kern::dirent* entry, const char* name, uint32_t nameLength) {
    // The name runs past the declared d_name array, within the caller's size.
    char* dst = reinterpret_cast<char*>(entry) + kern::kDirentNameOffset;
    bool ended = false;
    for (uint32_t i = 0; i < nameLength; i++) {
        if (name[i] == '\0') ended = true;
        dst[i] = ended ? '\0' : name[i];
    }
    dst[nameLength] = '\0';
}

}  // namespace

status_t ISOReadDirEnt(IsoVolume* volume, IsoDirCursor* cursor, kern::dirent* entry,
                       int32_t size) {
    // Positions count 2048-byte device blocks, as the block steps below do,
    // whatever the descriptor's logical block size says.
    int64_t position = (cursor->block - cursor->startBlock) * kDeviceBlockSize + cursor->pos;
    uint8_t block[kDeviceBlockSize];
    for (;;) {
        const int32_t got =
            ReadBlock(volume->fd, static_cast<uint32_t>(cursor->block), block, 1, kDeviceBlockSize);
        if (got < 0) return got;
        // The device ends before the directory does: the listing cannot be
        // told from a complete one, so it fails rather than end early. The
        // cursor stays on the block, as after a failed read. At the end of
        // the directory there is nothing left to miss.
        if (got == 0) return position < cursor->totalSize ? kern::kIoError : kern::kEntryNotFound;
        if (cursor->pos < kDeviceBlockSize && block[cursor->pos] != 0) break;
        position += kDeviceBlockSize - cursor->pos;
        cursor->pos = 0;
        cursor->block += 1;
        if (position >= cursor->totalSize) break;
    }
    if (position >= cursor->totalSize) return kern::kEntryNotFound;

    IsoNode scratch = {};
    uint32_t length = 0;
    const size_t available = kDeviceBlockSize - static_cast<size_t>(cursor->pos);
    status_t status = InitListedNode(volume, &scratch, block + cursor->pos, available, &length);
    // A record whose continuation area lies past the device's end is still
    // an entry, under the name its own record gives: loading it fails with
    // the I/O error, which names it.
    if (status == kern::kIoError && scratch.name != nullptr) status = kern::kOk;
    // A file recorded in sections is one entry, with the first record's
    // identifier; the cursor goes on after its last record of that
    // identifier, whether or not a final one ended the run (a damaged run
    // is one entry too: its node says it is damaged).
    SectionRun run = {};
    if (status == kern::kOk && StartsSectionRun(volume, &scratch)) {
        const uint64_t end = static_cast<uint64_t>(cursor->startBlock) * kDeviceBlockSize +
                             static_cast<uint64_t>(cursor->totalSize);
        const status_t found =
            FindSections(volume, static_cast<uint32_t>(cursor->block), static_cast<uint32_t>(cursor->pos),
                         block, end, nullptr, &run);
        if (found != kern::kOk) {
            FreeNodeStrings(&scratch);
            return found;   // the cursor stays on this record, to be read again
        }
    }
    if (status == kern::kOk) {
        if (size < static_cast<int32_t>(kern::kDirentNameOffset)) {
            status = kern::kBadValue;
        } else {
            entry->d_ino = FormNodeId(static_cast<uint64_t>(cursor->block),
                                      static_cast<uint32_t>(cursor->pos));
            entry->d_reclen = scratch.nameLength;
            if (static_cast<int64_t>(kern::kDirentNameOffset) + scratch.nameLength + 1 > size)
                status = kern::kBadValue;
            else
                CopyEntryName(entry, scratch.name, scratch.nameLength);
        }
    }
    FreeNodeStrings(&scratch);
    if (run.count > 1) {
        cursor->block = run.endBlock;
        cursor->pos = run.endOffset;
    } else {
        cursor->pos += static_cast<int32_t>(length);
    }
    return status;
}
