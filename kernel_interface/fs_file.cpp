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

status_t fs_read(void* volumeCookie, void* nodeCookie, void*, int64_t pos, void* buffer,
                 uint32_t* length) {
    const IsoVolume* volume = static_cast<const IsoVolume*>(volumeCookie);
    const IsoNode* node = static_cast<const IsoNode*>(nodeCookie);
    uint8_t* out = static_cast<uint8_t*>(buffer);
    const uint32_t bs = node->blockSize;
    uint32_t want = *length;
    status_t status = kern::kOk;
    uint8_t scratchFirst[kRawSectorSize];
    uint8_t scratchLast[kRawSectorSize];

    *length = 0;
    if (pos < 0) pos = 0;
    // A node whose record never decoded has no block size to read in.
    if (bs != kDeviceBlockSize && bs != kRawSectorSize) {
        status = kern::kBadBlockSize;
        goto exit;
    }
    if (pos >= static_cast<int64_t>(node->dataLength)) goto exit;
    if (static_cast<uint64_t>(pos) + want > node->dataLength)
        want = static_cast<uint32_t>(node->dataLength - pos);
    // Block numbers end at 2^32 - 1: an extent that claims to run past it
    // ends there, rather than wrap around to the start of the device.
    if (static_cast<uint64_t>(node->startBlock) + static_cast<uint64_t>(pos) / bs > 0xFFFFFFFFu) goto exit;
    if (want > 0 && static_cast<uint64_t>(node->startBlock) + (static_cast<uint64_t>(pos) + want - 1) / bs > 0xFFFFFFFFu)
        want = static_cast<uint32_t>((0x100000000u - node->startBlock) * static_cast<uint64_t>(bs) - pos);

    {
        uint32_t block = static_cast<uint32_t>(node->startBlock + pos / bs);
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
            if (got < 0) {
                status = got;
                goto exit;
            }
            // The device delivered no whole block: nothing more lies ahead.
            if (got == 0) goto exit;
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
                if (got < 0) {
                    status = got;
                    goto exit;
                }
                if (got == 0) {
                    // A short device: count what was placed, and stop.
                    *length += done * bs;
                    goto exit;
                }
                done += static_cast<uint32_t>(got) < ask ? static_cast<uint32_t>(got) : ask;
            }
            *length += middle * bs;
        }

        if (lastLen > 0) {
            const int32_t got = ReadBlock(volume->fd, block + middle, scratchLast, 1, bs);
            kern::dprintf("fs_read - getting end block\n");
            if (got < 0) {
                status = got;
            } else if (got >= 1) {
                kern::memcpy(out + want - lastLen, scratchLast, lastLen);
                *length += lastLen;
            }
        }
    }

exit:
    kern::dprintf("fs_read - EXIT, result is %s\n", kern::strerror(status));
    return status;
}
