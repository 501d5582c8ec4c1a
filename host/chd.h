// MAME's compressed hunks of data (CHD), version 5: the container that
// chdman writes for CDs (createcd) and for plain images (createraw,
// createhd). A CHD holds a run of logical bytes cut into hunks; each hunk
// is stored compressed by one of up to four codecs, stored as it is, taken
// from another hunk of the same file, or taken from a parent CHD. A map,
// itself compressed with MAME's Huffman coding and guarded by a CRC-16,
// says which. Metadata entries describe what the bytes are: for a CD, one
// text entry per track (type, sub-channel data, frames, gaps), the hunks
// then holding frames of 2352 sector bytes and 96 sub-channel bytes.
//
// Everything in the file is outside input: the header's fields, the map's
// entries and every compressed length and offset are checked against the
// file's size and the hunk size before they are used, and every failure is
// one message that names the image and what is wrong with it.
//
// ChdFile reads the logical bytes through a cache of decompressed hunks;
// chd_codecs.cpp decodes hunks, chd_device.cpp serves a CHD as a device.
// Internal to the host.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/device.h"

namespace host {

// ---- the file's layout -------------------------------------------------

// The header (version 5): all numbers big-endian.
inline constexpr char kChdMagic[8] = {'M', 'C', 'o', 'm', 'p', 'r', 'H', 'D'};
inline constexpr uint32_t kChdHeaderV5Size = 124;
inline constexpr size_t kChdLengthAt = 8, kChdVersionAt = 12, kChdCodecsAt = 16,
                        kChdLogicalBytesAt = 32, kChdMapOffsetAt = 40, kChdMetaOffsetAt = 48,
                        kChdHunkBytesAt = 56, kChdUnitBytesAt = 60, kChdRawSha1At = 64,
                        kChdSha1At = 84, kChdParentSha1At = 104;
// The compressed map's own header, at the map offset.
inline constexpr size_t kChdMapHeaderSize = 16;
// A metadata entry's header: tag, flags (high byte) and length, next offset.
inline constexpr size_t kChdMetaHeaderSize = 16;

inline constexpr uint32_t ChdTag(char a, char b, char c, char d) {
    return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | (uint32_t(uint8_t(c)) << 8) |
           uint8_t(d);
}
inline constexpr uint32_t kCodecZlib = ChdTag('z', 'l', 'i', 'b');
inline constexpr uint32_t kCodecLzma = ChdTag('l', 'z', 'm', 'a');
inline constexpr uint32_t kCodecHuffman = ChdTag('h', 'u', 'f', 'f');
inline constexpr uint32_t kCodecFlac = ChdTag('f', 'l', 'a', 'c');
inline constexpr uint32_t kCodecCdZlib = ChdTag('c', 'd', 'z', 'l');
inline constexpr uint32_t kCodecCdLzma = ChdTag('c', 'd', 'l', 'z');
inline constexpr uint32_t kCodecCdFlac = ChdTag('c', 'd', 'f', 'l');
inline constexpr uint32_t kMetaCdTrack = ChdTag('C', 'H', 'T', 'R');
inline constexpr uint32_t kMetaCdTrack2 = ChdTag('C', 'H', 'T', '2');
inline constexpr uint32_t kMetaCdOld = ChdTag('C', 'H', 'C', 'D');
inline constexpr uint32_t kMetaGdTrack = ChdTag('C', 'H', 'G', 'D');

// A CD frame in a CHD: the sector's bytes, then its sub-channel bytes.
inline constexpr uint32_t kCdFrameSectorBytes = 2352;
inline constexpr uint32_t kCdFrameSubcodeBytes = 96;
inline constexpr uint32_t kCdFrameBytes = kCdFrameSectorBytes + kCdFrameSubcodeBytes;
// chdman starts every track at a multiple of this many frames.
inline constexpr uint32_t kCdTrackPadding = 4;

// The largest hunk chdman writes, and the most hunks this reader keeps a map
// of (16 M entries: 64 GiB in hunks of 4 KiB, 300 GiB of CD frames).
inline constexpr uint32_t kChdLargestHunk = 1024 * 1024;
inline constexpr uint64_t kChdMostHunks = uint64_t{1} << 24;

// ---- CD tracks from the metadata ---------------------------------------

struct ChdTrack {
    enum class Type { kMode1, kMode1Raw, kMode2, kMode2Form1, kMode2Form2, kMode2FormMix, kMode2Raw, kAudio };
    int number = 0;
    Type type = Type::kMode1;
    std::string typeName;      // as the metadata writes it: MODE1, MODE1_RAW, AUDIO, ...
    uint32_t dataBytes = 0;    // the bytes of a frame's sector part the track stores: 2048, 2336, 2352
    uint32_t subcodeBytes = 0; // 96 when the track stores sub-channel data
    uint32_t frames = 0;       // frames stored, a stored pregap included
    uint32_t pregap = 0;       // frames before INDEX 01
    bool pregapStored = false; // the pregap's frames are among the stored ones
    uint32_t postgap = 0;      // frames after the track, not stored
    uint64_t firstFrame = 0;   // where the track's stored frames start among the CHD's frames
    int64_t index01 = 0;       // the disc address (LBA) of INDEX 01: track 1's is 0

    bool IsData() const { return type != Type::kAudio; }
    // Where a sector's 2048 user bytes start in the stored part of a frame.
    uint32_t UserDataOffset() const;
    // The disc address of the first stored frame.
    int64_t FirstStoredLba() const { return index01 - (pregapStored ? pregap : 0); }
};

// ---- the reader ----------------------------------------------------------

class HunkDecoder;

class ChdFile {
public:
    // Reads the header, the map and the metadata of the CHD that `source`
    // holds; `name` is the image's path, for the messages of later reads.
    // On failure returns null with what is wrong in *error (the caller
    // names the image).
    static std::unique_ptr<ChdFile> Open(std::unique_ptr<Device> source, const std::string& name,
                                         std::string* error);
    ~ChdFile();

    const std::string& name() const { return name_; }
    uint64_t logicalBytes() const { return logicalBytes_; }
    uint32_t hunkBytes() const { return hunkBytes_; }
    uint32_t unitBytes() const { return unitBytes_; }
    uint64_t hunkCount() const { return map_.size(); }
    // The four codec tags of the header (0 where none).
    const std::array<uint32_t, 4>& codecs() const { return codecs_; }
    // The CD tracks of the metadata, in order; empty for a CHD of a plain
    // image.
    const std::vector<ChdTrack>& tracks() const { return tracks_; }
    bool IsCd() const { return !tracks_.empty(); }
    // The SHA-1s of the header: of the logical bytes alone, of the bytes
    // and the metadata together, and of the parent (zeros without one).
    const std::array<uint8_t, 20>& rawSha1() const { return rawSha1_; }
    const std::array<uint8_t, 20>& sha1() const { return sha1_; }
    const std::array<uint8_t, 20>& parentSha1() const { return parentSha1_; }

    // The status of the file that holds the CHD.
    int SourceStat(kern::stat* st) { return source_->Stat(st); }

    // `count` logical bytes at `offset` into `buffer`: the bytes read (fewer
    // at the end), or -EIO with the reason, naming the image, in *error.
    // Safe from several threads at once.
    long Read(uint64_t offset, void* buffer, size_t count, std::string* error);

    // The hunks decompressed and kept: enough for a reader going forward
    // through the hunks that a large read starts and ends in, and for
    // several readers of nearby data; and how many hunks past one that a
    // reader going forward asks for are decompressed ahead of it, by
    // threads of their own (a hunk's codecs run at tens of MB/s: one thread
    // would make the reader wait for each hunk in turn).
    static constexpr size_t kCachedHunks = 16;
    static constexpr size_t kHunksAhead = 16;

private:
    struct MapEntry {
        uint64_t offset = 0;   // in the file
        uint32_t length = 0;   // stored bytes
        uint16_t crc = 0;      // CRC-16 of the decompressed hunk
        uint8_t kind = 0;      // 0-3: codec index; kStored; kZeros
        bool checkCrc = false;
    };
    static constexpr uint8_t kStored = 4, kZeros = 5;
    class HunkCache;

    ChdFile() = default;
    bool ReadHeader(std::string* why);
    bool ReadCompressedMap(std::string* why);
    bool ReadPlainMap(std::string* why);
    bool ReadMetadata(std::string* why);
    bool ReadTracks(const std::vector<std::pair<uint32_t, std::string>>& entries, std::string* why);
    bool ReadAt(uint64_t offset, void* buffer, size_t count);
    std::shared_ptr<const std::vector<uint8_t>> GetHunk(uint64_t number, std::string* why);
    bool DecodeHunk(uint64_t number, std::vector<uint8_t>* out, std::string* why);
    std::string Fault(const std::string& what) const { return name_ + ": " + what; }

    std::unique_ptr<Device> source_;
    std::string name_;
    uint64_t fileBytes_ = 0;
    uint32_t version_ = 0;
    std::array<uint32_t, 4> codecs_{};
    uint64_t logicalBytes_ = 0, mapOffset_ = 0, metaOffset_ = 0;
    uint32_t hunkBytes_ = 0, unitBytes_ = 0;
    uint64_t hunks_ = 0;
    std::array<uint8_t, 20> rawSha1_{}, sha1_{}, parentSha1_{};
    std::vector<MapEntry> map_;
    std::vector<ChdTrack> tracks_;

    // Decoders are kept for reuse, one taken by each hunk being decoded.
    std::mutex decodersMutex_;
    std::vector<std::array<std::unique_ptr<HunkDecoder>, 4>> idleDecoders_;

    // The cache of this process: one forked from the process that made it
    // has none of its threads, and makes its own (the old one is left
    // alone, as its locks and waiters cannot be trusted).
    std::shared_ptr<HunkCache> Cache();
    std::mutex cacheOwnerMutex_;
    std::shared_ptr<HunkCache> cache_;
    int cacheProcess_ = 0;
};

// Whether `source` starts with a CHD's magic.
bool IsChd(Device& source);

// The CRC-16 (CCITT, initial value 0xFFFF) that guards the map and each hunk.
uint16_t ChdCrc16(const uint8_t* data, size_t length, uint16_t crc = 0xFFFF);

struct DiscLayout;

// A CHD as a device (chd_device.cpp), the CHD read from `source`: a CD CHD
// as the disc its layout describes, a CHD of a plain image as its bytes;
// both as ImageReadingOf(path) asks. On failure returns -errno with the
// reason in *why.
int OpenChd(const std::string& path, std::unique_ptr<Device> source, std::unique_ptr<Device>* out,
            std::string* why);
// The layout of the CD CHD at `path` (a LayoutReader): -ENOTSUP for a CHD
// of a plain image, which has none.
int ReadChdLayout(const std::string& path, DiscLayout* layout, std::string* why);
// Whether `path` is a regular file that starts with a CHD's magic.
bool IsChdFile(const std::string& path);

}  // namespace host
