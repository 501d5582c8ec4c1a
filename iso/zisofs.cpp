// zisofs files (the zisofs option): a file whose Rock Ridge ZF entry says
// its stored bytes are a header, a table of block pointers and blocks of
// zlib streams, each of which inflates to one block of the file (the last
// one shorter). A read inflates only the blocks it covers, each from its
// own stream, so the work is bounded by the bytes asked for; nothing is kept
// between reads.
//
// Whatever does not add up is an I/O error, never bytes made up or a short
// file: a header that disagrees with the ZF entry, a pointer before the
// table's end, after the next one or past the stored bytes, a stream longer
// than a block can deflate to, a stream that does not inflate, or one that
// inflates to more or fewer bytes than its block holds.
#include <zlib.h>

#include "iso/iso.h"
#include "iso/ondisc.h"

using namespace ondisc;

namespace {

// zlib's heap is the kernel's.
voidpf KernelAlloc(voidpf, uInt items, uInt size) {
    if (size != 0 && items > static_cast<uInt>(-1) / size) return Z_NULL;
    return kern::malloc(static_cast<size_t>(items) * size);
}

void KernelFree(voidpf, voidpf p) { kern::free(p); }

// The most bytes zlib can make of a block of `blockSize` bytes: deflate's
// stored blocks add 5 bytes per 16 KiB, the zlib wrapper 6; the rest is
// room for a writer's own choices.
uint32_t MostStreamBytes(uint32_t blockSize) { return blockSize + blockSize / 64 + 1024; }

struct ZisofsRead {
    const IsoVolume* volume;
    const IsoNode* node;
    ZisofsStoredReader reader;
    uint64_t storedLength;
};

// Exactly `count` stored bytes at `pos`, or an I/O error: the blocks of a
// compressed file cannot end early.
status_t ReadStoredExactly(const ZisofsRead& r, uint64_t pos, uint8_t* out, uint32_t count) {
    if (pos + count > r.storedLength) return kern::kIoError;
    uint32_t placed = 0;
    const status_t status = r.reader(r.volume, r.node, pos, out, count, &placed);
    if (status != kern::kOk) return status;
    return placed == count ? kern::kOk : kern::kIoError;
}

// Inflates one stream of `in` into exactly `expected` bytes at `out`.
status_t InflateBlock(z_stream* z, const uint8_t* in, uint32_t inLength, uint8_t* out,
                      uint32_t expected) {
    if (inflateReset(z) != Z_OK) return kern::kIoError;
    z->next_in = const_cast<Bytef*>(in);
    z->avail_in = inLength;
    z->next_out = out;
    z->avail_out = expected;
    const int result = inflate(z, Z_FINISH);
    if (result == Z_MEM_ERROR) return kern::kNoMemory;
    if (result != Z_STREAM_END || z->total_out != expected) {
        kern::dprintf("zisofs: a block does not inflate to its %u bytes\n",
                      static_cast<unsigned>(expected));
        return kern::kIoError;
    }
    return kern::kOk;
}

}  // namespace

status_t ReadZisofs(const IsoVolume* volume, const IsoNode* node, ZisofsStoredReader reader,
                    int64_t pos, uint8_t* out, uint32_t want, uint32_t* length) {
    *length = 0;
    if (node->zfState != kZisofsReadable) {
        kern::dprintf("zisofs: a ZF entry this reader does not know\n");
        return kern::kIoError;
    }
    const uint64_t size = node->zfSize;
    if (pos < 0 || static_cast<uint64_t>(pos) >= size || want == 0) return kern::kOk;
    if (static_cast<uint64_t>(pos) + want > size) want = static_cast<uint32_t>(size - pos);

    ZisofsRead r{volume, node, reader,
                 node->sections != nullptr ? node->sectionsLength : uint64_t{node->dataLength}};

    // The header must say what the ZF entry says.
    uint8_t header[kZisofsHeaderSize];
    status_t status = ReadStoredExactly(r, 0, header, sizeof header);
    if (status != kern::kOk) return status;
    bool sound = Le32(header + kZisofsHeaderFileSize) == node->zfSize &&
                 header[kZisofsHeaderWordsAt] == node->zfHeaderWords &&
                 header[kZisofsHeaderBlockLogAt] == node->zfBlockLog;
    for (size_t i = 0; i < sizeof kZisofsMagic; i++) sound = sound && header[i] == kZisofsMagic[i];
    if (!sound) {
        kern::dprintf("zisofs: the file's header does not match its ZF entry\n");
        return kern::kIoError;
    }

    const uint32_t blockSize = uint32_t{1} << node->zfBlockLog;
    const uint64_t blocks = (size + blockSize - 1) / blockSize;
    const uint64_t table = uint64_t{node->zfHeaderWords} * 4;
    const uint64_t tableEnd = table + (blocks + 1) * 4;
    if (tableEnd > r.storedLength) {
        kern::dprintf("zisofs: the block pointers run past the file\n");
        return kern::kIoError;
    }

    const uint64_t first = static_cast<uint64_t>(pos) / blockSize;
    const uint64_t last = (static_cast<uint64_t>(pos) + want - 1) / blockSize;
    const uint32_t mostIn = MostStreamBytes(blockSize);
    uint8_t* in = static_cast<uint8_t*>(kern::malloc(mostIn));
    uint8_t* partial = nullptr;   // a block the read covers only in part
    if (in == nullptr) return kern::kNoMemory;

    z_stream z = {};
    z.zalloc = KernelAlloc;
    z.zfree = KernelFree;
    const int init = inflateInit(&z);
    if (init != Z_OK) {
        kern::free(in);
        return init == Z_MEM_ERROR ? kern::kNoMemory : kern::kIoError;
    }

    uint32_t placed = 0;
    for (uint64_t b = first; b <= last && status == kern::kOk; b++) {
        uint8_t pointers[8];
        status = ReadStoredExactly(r, table + b * 4, pointers, sizeof pointers);
        if (status != kern::kOk) break;
        const uint32_t start = Le32(pointers);
        const uint32_t end = Le32(pointers + 4);
        if (start < tableEnd || end < start || end > r.storedLength || end - start > mostIn) {
            kern::dprintf("zisofs: block %lu lies outside the file\n", static_cast<unsigned long>(b));
            status = kern::kIoError;
            break;
        }
        const uint64_t blockStart = b * blockSize;
        const uint32_t blockBytes =
            size - blockStart < blockSize ? static_cast<uint32_t>(size - blockStart) : blockSize;
        // The part of this block the read wants.
        const uint64_t from = static_cast<uint64_t>(pos) + placed;
        const uint32_t skip = static_cast<uint32_t>(from - blockStart);
        const uint32_t take = blockBytes - skip < want - placed ? blockBytes - skip : want - placed;
        uint8_t* dst = out + placed;

        if (start == end) {
            // No stream: a block of zeros.
            for (uint32_t i = 0; i < take; i++) dst[i] = 0;
        } else {
            status = ReadStoredExactly(r, start, in, end - start);
            if (status != kern::kOk) break;
            if (skip == 0 && take == blockBytes) {
                status = InflateBlock(&z, in, end - start, dst, blockBytes);
            } else {
                if (partial == nullptr) partial = static_cast<uint8_t*>(kern::malloc(blockSize));
                if (partial == nullptr) {
                    status = kern::kNoMemory;
                    break;
                }
                status = InflateBlock(&z, in, end - start, partial, blockBytes);
                if (status == kern::kOk) kern::memcpy(dst, partial + skip, take);
            }
        }
        if (status == kern::kOk) placed += take;
    }
    inflateEnd(&z);
    kern::free(in);
    if (partial != nullptr) kern::free(partial);
    // Blocks before a failure stand; the failure is the status.
    *length = placed;
    return status;
}
