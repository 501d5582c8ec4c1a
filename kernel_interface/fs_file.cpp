// Reading files by byte position. There is no open-file state: a request is
// clipped to the file and split at block boundaries into a partial first
// block, whole middle blocks read straight into the caller's buffer, and a
// partial last block.
#include "kernel_interface/fs_ops.h"

namespace {

constexpr uint32_t kMaxBlocksPerRead = 255;   // the raw command's one-byte length

}  // namespace

status_t fs_open(void*, void* nodeCookie, int32_t, void**) {
    const IsoNode* node = static_cast<const IsoNode*>(nodeCookie);
    if (node->fileFlags & kFileFlagDirectory) return kern::kIsADirectory;
    return kern::kOk;
}

status_t fs_close(void*, void*, void*) { return kern::kOk; }

status_t fs_free_cookie(void*, void*, void*) { return kern::kOk; }

namespace {

// Reads from one extent of `dataLength` bytes at `startBlock`, in blocks of
// `bs`: the request is clipped to the extent and split into a partial first
// block, whole middle blocks and a partial last block. *length gets the
// bytes placed.
status_t ReadExtent(const IsoVolume* volume, uint32_t startBlock, uint32_t dataLength, uint32_t bs,
                    int64_t pos, uint8_t* out, uint32_t want, uint32_t* length) {
    uint8_t scratchFirst[kRawSectorSize];
    uint8_t scratchLast[kRawSectorSize];
    *length = 0;
    if (pos >= static_cast<int64_t>(dataLength)) return kern::kOk;
    if (static_cast<uint64_t>(pos) + want > dataLength)
        want = static_cast<uint32_t>(dataLength - pos);
    // Block numbers end at 2^32 - 1: an extent that claims to run past it
    // ends there, rather than wrap around to the start of the device.
    if (static_cast<uint64_t>(startBlock) + static_cast<uint64_t>(pos) / bs > 0xFFFFFFFFu) return kern::kOk;
    if (want > 0 && static_cast<uint64_t>(startBlock) + (static_cast<uint64_t>(pos) + want - 1) / bs > 0xFFFFFFFFu)
        want = static_cast<uint32_t>((0x100000000u - startBlock) * static_cast<uint64_t>(bs) - pos);

    uint32_t block = static_cast<uint32_t>(startBlock + pos / bs);
    const uint32_t offset = static_cast<uint32_t>(pos % bs);
    uint32_t firstLen;
    if (static_cast<uint64_t>(offset) + want <= bs)
        firstLen = want;
    else if (offset > 0)
        firstLen = bs - offset;
    else
        firstLen = 0;
    if (offset == 0 && want >= bs) firstLen = 0;
    const uint64_t end = static_cast<uint64_t>(offset) + want;
    const uint32_t lastLen = end > bs ? static_cast<uint32_t>(end % bs) : 0;
    const uint32_t middle = (want - lastLen - firstLen) / bs;

    if (firstLen > 0) {
        const int32_t got = ReadBlock(volume->fd, block, scratchFirst, 1, bs);
        kern::dprintf("fs_read - getting block %lu\n", static_cast<unsigned long>(block));
        if (got < 0) return got;
        // The device delivered no whole block: nothing more lies ahead.
        if (got == 0) return kern::kOk;
        kern::dprintf("fs_read - copying first block, len is %d.\n", static_cast<int>(firstLen));
        kern::memcpy(out, scratchFirst + offset, firstLen);
        *length += firstLen;
        block++;
    }

    if (middle > 0) {
        kern::dprintf("fs_read - getting middle blocks\n");
        for (uint32_t done = 0; done < middle;) {
            const uint32_t ask =
                middle - done < kMaxBlocksPerRead ? middle - done : kMaxBlocksPerRead;
            const int32_t got = ReadBlock(volume->fd, block + done,
                                          out + firstLen + static_cast<size_t>(done) * bs, ask, bs);
            if (got < 0) return got;
            if (got == 0) {
                // A short device: count what was placed, and stop.
                *length += done * bs;
                return kern::kOk;
            }
            done += static_cast<uint32_t>(got) < ask ? static_cast<uint32_t>(got) : ask;
        }
        *length += middle * bs;
    }

    if (lastLen > 0) {
        const int32_t got = ReadBlock(volume->fd, block + middle, scratchLast, 1, bs);
        kern::dprintf("fs_read - getting end block\n");
        if (got < 0) return got;
        if (got >= 1) {
            kern::memcpy(out + want - lastLen, scratchLast, lastLen);
            *length += lastLen;
        }
    }
    return kern::kOk;
}

// Reads across the sections of a file recorded in several extents: each
// part of the request from the section that holds it, in disc order.
status_t ReadSections(const IsoVolume* volume, const IsoNode* node, int64_t pos, uint8_t* out,
                      uint32_t want, uint32_t* length) {
    *length = 0;
    // The first section that ends past `pos`, found by halves.
    uint32_t low = 0;
    uint32_t high = node->sectionCount;
    while (low < high) {
        const uint32_t mid = low + (high - low) / 2;
        const IsoSection& s = node->sections[mid];
        if (s.fileOffset + s.dataLength <= static_cast<uint64_t>(pos))
            low = mid + 1;
        else
            high = mid;
    }
    for (uint32_t i = low; i < node->sectionCount && *length < want; i++) {
        const IsoSection& section = node->sections[i];
        const uint64_t sectionStart = section.fileOffset;
        const uint64_t sectionEnd = sectionStart + section.dataLength;
        const uint64_t at = static_cast<uint64_t>(pos) + *length;
        if (at < sectionEnd) {
            const uint64_t inSection = sectionEnd - at;
            const uint32_t ask = want - *length < inSection ? want - *length
                                                            : static_cast<uint32_t>(inSection);
            uint32_t placed = 0;
            const status_t status = ReadExtent(volume, section.startBlock, section.dataLength,
                                               kDeviceBlockSize, static_cast<int64_t>(at - sectionStart),
                                               out + *length, ask, &placed);
            *length += placed;
            if (status != kern::kOk) return status;
            // A section the device holds only in part ends the file there.
            if (placed < ask) return kern::kOk;
        }
    }
    return kern::kOk;
}

// The node's stored bytes, as the base reading gives them.
status_t ReadStored(const IsoVolume* volume, const IsoNode* node, uint64_t pos, uint8_t* out,
                    uint32_t want, uint32_t* length) {
    if (node->blockSize != kDeviceBlockSize && node->blockSize != kRawSectorSize) {
        *length = 0;
        return kern::kBadBlockSize;
    }
    if (node->sections != nullptr)
        return ReadSections(volume, node, static_cast<int64_t>(pos), out, want, length);
    return ReadExtent(volume, node->startBlock, node->dataLength, node->blockSize,
                      static_cast<int64_t>(pos), out, want, length);
}

}  // namespace

status_t fs_read(void* volumeCookie, void* nodeCookie, void*, int64_t pos, void* buffer,
                 uint32_t* length) {
    const IsoVolume* volume = static_cast<const IsoVolume*>(volumeCookie);
    const IsoNode* node = static_cast<const IsoNode*>(nodeCookie);
    uint8_t* out = static_cast<uint8_t*>(buffer);
    const uint32_t bs = node->blockSize;
    const uint32_t want = *length;
    status_t status = kern::kOk;

    *length = 0;
    if (pos < 0) pos = 0;
    // A node whose record never decoded has no block size to read in.
    if (bs != kDeviceBlockSize && bs != kRawSectorSize)
        status = kern::kBadBlockSize;
    else if (node->sectionsDamaged)
        status = kern::kIoError;   // the run of sections has no final one
    else if ((volume->options & kern::kMountZisofs) != 0 && IsZisofsFile(node))
        status = ReadZisofs(volume, node, ReadStored, pos, out, want, length);
    else if (node->sections != nullptr)
        status = ReadSections(volume, node, pos, out, want, length);
    else
        status = ReadExtent(volume, node->startBlock, node->dataLength, bs, pos, out, want, length);
    kern::dprintf("fs_read - EXIT, result is %s\n", kern::strerror(status));
    return status;
}
