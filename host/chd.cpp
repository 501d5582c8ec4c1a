// The CHD container: the version 5 header, the hunk map (compressed with
// MAME's Huffman coding, or the plain map of an uncompressed CHD), the
// metadata chain with its CD track entries, and the reading of logical
// bytes through a cache of decompressed hunks.
#include "host/chd.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "host/chd_codecs.h"
#include "host/chd_huffman.h"

namespace host {
namespace {

uint64_t BigEndian(const uint8_t* p, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | p[i];
    return value;
}

std::string Hex(const std::array<uint8_t, 20>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

// The kinds of the compressed map (version 5): four codecs, a hunk stored
// as it is, a copy of another hunk of this file, a hunk of the parent; and
// the forms the map's coding folds into them.
enum MapKind : uint8_t {
    kCodec0 = 0,
    kCodec3 = 3,
    kNone = 4,
    kSelf = 5,
    kParent = 6,
    kRleSmall = 7,     // the last kind again, 3 + a 4-bit count times
    kRleLarge = 8,     // the last kind again, 19 + an 8-bit count times
    kSelf0 = 9,        // the hunk the last copy took
    kSelf1 = 10,       // the hunk after it
    kParentSelf = 11,  // the parent's hunk at the same place
    kParent0 = 12,
    kParent1 = 13,
};

}  // namespace

uint16_t ChdCrc16(const uint8_t* data, size_t length, uint16_t crc) {
    static const auto kTable = [] {
        std::array<uint16_t, 256> table{};
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t value = static_cast<uint16_t>(i << 8);
            for (int bit = 0; bit < 8; ++bit)
                value = static_cast<uint16_t>(value & 0x8000 ? (value << 1) ^ 0x1021 : value << 1);
            table[i] = value;
        }
        return table;
    }();
    for (size_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ kTable[(crc >> 8) ^ data[i]]);
    return crc;
}

bool IsChd(Device& source) {
    char magic[sizeof(kChdMagic)];
    return source.ReadPos(0, magic, sizeof(magic)) == sizeof(magic) &&
           std::memcmp(magic, kChdMagic, sizeof(magic)) == 0;
}

uint32_t ChdTrack::UserDataOffset() const {
    switch (type) {
        case Type::kMode1Raw:
            return 16;
        case Type::kMode2Raw:
            return 24;
        case Type::kMode2:
        case Type::kMode2FormMix:
            return 8;
        default:
            return 0;
    }
}

bool ChdFile::ReadAt(uint64_t offset, void* buffer, size_t count) {
    if (count == 0)
        return offset <= fileBytes_;
    if (offset > fileBytes_ || count > fileBytes_ - offset || offset > INT64_MAX)
        return false;
    return source_->ReadPos(static_cast<int64_t>(offset), buffer, count) == static_cast<long>(count);
}

std::unique_ptr<ChdFile> ChdFile::Open(std::unique_ptr<Device> source, const std::string& name,
                                       std::string* error) {
    std::unique_ptr<ChdFile> chd(new ChdFile);
    chd->source_ = std::move(source);
    chd->name_ = name;
    kern::stat st{};
    if (int err = chd->source_->Stat(&st); err < 0) {
        *error = std::strerror(-err);
        return nullptr;
    }
    chd->fileBytes_ = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    std::string why;
    if (!chd->ReadHeader(&why) ||
        !(chd->codecs_[0] == 0 ? chd->ReadPlainMap(&why) : chd->ReadCompressedMap(&why)) ||
        !chd->ReadMetadata(&why)) {
        *error = why;
        return nullptr;
    }
    return chd;
}

bool ChdFile::ReadHeader(std::string* why) {
    uint8_t header[kChdHeaderV5Size];
    if (fileBytes_ < 16 || !ReadAt(0, header, 16) || std::memcmp(header, kChdMagic, sizeof(kChdMagic)) != 0) {
        *why = "not a CHD (no MComprHD header)";
        return false;
    }
    const uint32_t length = static_cast<uint32_t>(BigEndian(header + kChdLengthAt, 4));
    version_ = static_cast<uint32_t>(BigEndian(header + kChdVersionAt, 4));
    if (version_ != 5) {
        // Versions 3 and 4 (MAME before 0.146) map and compress hunks in
        // another way; chdman copy makes a version 5 CHD of them.
        *why = "CHD version " + std::to_string(version_) +
               " is not read, only version 5 (chdman copy -i OLD.chd -o NEW.chd makes one)";
        return false;
    }
    if (length != kChdHeaderV5Size) {
        *why = "the header's length is " + std::to_string(length) + ", not " +
               std::to_string(kChdHeaderV5Size) + " as in version 5";
        return false;
    }
    if (!ReadAt(0, header, sizeof(header))) {
        *why = "cut short: its " + std::to_string(fileBytes_) + " bytes end inside the " +
               std::to_string(kChdHeaderV5Size) + "-byte header";
        return false;
    }
    for (int i = 0; i < 4; ++i)
        codecs_[i] = static_cast<uint32_t>(BigEndian(header + kChdCodecsAt + 4 * i, 4));
    logicalBytes_ = BigEndian(header + kChdLogicalBytesAt, 8);
    mapOffset_ = BigEndian(header + kChdMapOffsetAt, 8);
    metaOffset_ = BigEndian(header + kChdMetaOffsetAt, 8);
    hunkBytes_ = static_cast<uint32_t>(BigEndian(header + kChdHunkBytesAt, 4));
    unitBytes_ = static_cast<uint32_t>(BigEndian(header + kChdUnitBytesAt, 4));
    std::memcpy(rawSha1_.data(), header + kChdRawSha1At, 20);
    std::memcpy(sha1_.data(), header + kChdSha1At, 20);
    std::memcpy(parentSha1_.data(), header + kChdParentSha1At, 20);

    if (hunkBytes_ == 0 || hunkBytes_ > kChdLargestHunk) {
        *why = "the hunk size " + std::to_string(hunkBytes_) + " is not between 1 and " +
               std::to_string(kChdLargestHunk);
        return false;
    }
    if (unitBytes_ == 0 || hunkBytes_ % unitBytes_ != 0) {
        *why = "the unit size " + std::to_string(unitBytes_) + " does not divide the hunk size " +
               std::to_string(hunkBytes_);
        return false;
    }
    const uint64_t hunks = logicalBytes_ / hunkBytes_ + (logicalBytes_ % hunkBytes_ != 0);
    if (hunks > kChdMostHunks) {
        *why = "the logical size " + std::to_string(logicalBytes_) + " makes " + std::to_string(hunks) +
               " hunks, more than the " + std::to_string(kChdMostHunks) + " this reader maps";
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        if (codecs_[i] != 0 && !IsKnownCodec(codecs_[i])) {
            *why = "codec " + CodecName(codecs_[i]) + " is not one this reader knows";
            return false;
        }
    }
    if (mapOffset_ < kChdHeaderV5Size || mapOffset_ > fileBytes_) {
        *why = "cut short: the hunk map at byte " + std::to_string(mapOffset_) + " lies past the end of its " +
               std::to_string(fileBytes_) + " bytes";
        return false;
    }
    hunks_ = hunks;
    return true;
}

bool ChdFile::ReadPlainMap(std::string* why) {
    // An uncompressed CHD: 4 bytes a hunk, the hunk's place in the file in
    // hunks; 0 for a hunk never written (zeros, or the parent's).
    const uint64_t bytes = hunks_ * 4;
    if (bytes > fileBytes_ - mapOffset_) {
        *why = "cut short: its " + std::to_string(fileBytes_) + " bytes end inside the hunk map (" +
               std::to_string(hunks_) + " entries at byte " + std::to_string(mapOffset_) + ")";
        return false;
    }
    map_.resize(static_cast<size_t>(hunks_));
    const bool parent = parentSha1_ != std::array<uint8_t, 20>{};
    std::vector<uint8_t> raw(static_cast<size_t>(bytes));
    if (!ReadAt(mapOffset_, raw.data(), raw.size())) {
        *why = "the hunk map cannot be read";
        return false;
    }
    for (size_t i = 0; i < map_.size(); ++i) {
        const uint64_t offset = BigEndian(&raw[i * 4], 4) * hunkBytes_;
        MapEntry& entry = map_[i];
        if (offset == 0) {
            if (parent) {
                *why = "hunk " + std::to_string(i) + " lies in the parent CHD (SHA-1 " + Hex(parentSha1_) +
                       "), which is not read (chdman copy -i CHILD.chd -ip PARENT.chd -o WHOLE.chd makes one that holds every hunk)";
                return false;
            }
            entry.kind = kZeros;
            continue;
        }
        if (offset > fileBytes_ || hunkBytes_ > fileBytes_ - offset) {
            *why = "the map entry of hunk " + std::to_string(i) + " lies past the end of the file (bytes " +
                   std::to_string(offset) + " to " + std::to_string(offset + hunkBytes_) + " of " +
                   std::to_string(fileBytes_) + ")";
            return false;
        }
        entry.kind = kStored;
        entry.offset = offset;
        entry.length = hunkBytes_;
    }
    return true;
}

bool ChdFile::ReadCompressedMap(std::string* why) {
    // The map's header: its compressed length, the file offset of the
    // first hunk's data, the CRC-16 of the map as decoded, and the widths of
    // a compressed length, of a hunk number and of a parent's unit number.
    uint8_t header[kChdMapHeaderSize];
    if (kChdMapHeaderSize > fileBytes_ - mapOffset_ || !ReadAt(mapOffset_, header, sizeof(header))) {
        *why = "cut short: its " + std::to_string(fileBytes_) + " bytes end inside the hunk map's header at byte " +
               std::to_string(mapOffset_);
        return false;
    }
    const uint64_t mapBytes = BigEndian(header, 4);
    uint64_t offset = BigEndian(header + 4, 6);
    const uint16_t mapCrc = static_cast<uint16_t>(BigEndian(header + 10, 2));
    const int lengthBits = header[12], selfBits = header[13], parentBits = header[14];
    if (mapBytes > fileBytes_ - mapOffset_ - kChdMapHeaderSize) {
        *why = "cut short: the hunk map (" + std::to_string(mapBytes) + " bytes at byte " +
               std::to_string(mapOffset_) + ") runs past the end of its " + std::to_string(fileBytes_) + " bytes";
        return false;
    }
    if (lengthBits > 24 || selfBits > 32 || parentBits > 32) {
        *why = "the hunk map's field widths (" + std::to_string(lengthBits) + ", " + std::to_string(selfBits) +
               ", " + std::to_string(parentBits) + " bits) are out of range";
        return false;
    }
    // The fewest bits the map can spend on a run of hunks is three codes
    // of a bit for 4113 of them (a long run and its count): a map claiming
    // more hunks than its bytes can describe is refused before any work.
    if (hunks_ / 4113 > mapBytes * 8 / 3 + 1) {
        *why = "the hunk map's " + std::to_string(mapBytes) + " bytes cannot describe " + std::to_string(hunks_) +
               " hunks";
        return false;
    }
    map_.resize(static_cast<size_t>(hunks_));
    std::vector<uint8_t> raw(static_cast<size_t>(mapBytes));
    if (!ReadAt(mapOffset_ + kChdMapHeaderSize, raw.data(), raw.size())) {
        *why = "the hunk map cannot be read";
        return false;
    }
    BitReader bits(raw.data(), raw.size());
    HuffmanDecoder kinds(16, 8);
    if (!kinds.ImportRleTree(bits)) {
        *why = "the hunk map's Huffman tree does not decode";
        return false;
    }

    // The kinds first, with runs folded; then each hunk's fields.
    const auto broken = [&](const std::string& what) {
        *why = "the hunk map does not decode: " + what;
        return false;
    };
    std::vector<uint8_t> kind(map_.size());
    uint8_t last = kCodec0;
    for (size_t i = 0; i < kind.size();) {
        const int symbol = kinds.Decode(bits);
        if (symbol < 0 || bits.Overrun())
            return broken("it ends or breaks off at hunk " + std::to_string(i));
        uint64_t run = 1;
        if (symbol == kRleSmall) {
            const int n = kinds.Decode(bits);
            run = 3 + static_cast<uint64_t>(n);
            if (n < 0)
                return broken("a run at hunk " + std::to_string(i) + " has no count");
        } else if (symbol == kRleLarge) {
            const int high = kinds.Decode(bits), low = kinds.Decode(bits);
            if (high < 0 || low < 0)
                return broken("a run at hunk " + std::to_string(i) + " has no count");
            run = 19 + (static_cast<uint64_t>(high) << 4) + static_cast<uint64_t>(low);
        } else if (symbol > kParent1) {
            return broken("hunk " + std::to_string(i) + " has kind " + std::to_string(symbol));
        } else {
            last = static_cast<uint8_t>(symbol);
        }
        // A run that reaches past the last hunk ends there, as chdman reads it.
        for (; run > 0 && i < kind.size(); --run)
            kind[i++] = last;
    }

    // The CRC covers each entry as 12 bytes: kind, length (3 bytes), offset
    // (6; a hunk number for a copy, a unit number in the parent), CRC (2).
    uint16_t crc = 0xFFFF;
    uint64_t lastSelf = 0;
    for (size_t i = 0; i < map_.size(); ++i) {
        MapEntry& entry = map_[i];
        uint8_t base = kind[i];
        uint64_t place = offset;
        uint32_t length = 0;
        uint16_t hunkCrc = 0;
        switch (kind[i]) {
            case kSelf0:
            case kSelf1:
                base = kSelf;
                if (kind[i] == kSelf1)
                    ++lastSelf;
                place = lastSelf;
                break;
            case kSelf:
                place = lastSelf = bits.Read(selfBits);
                break;
            case kNone:
                length = hunkBytes_;
                hunkCrc = static_cast<uint16_t>(bits.Read(16));
                offset += length;
                break;
            case kParent:
            case kParentSelf:
            case kParent0:
            case kParent1:
                *why = "hunk " + std::to_string(i) + " lies in the parent CHD (SHA-1 " + Hex(parentSha1_) +
                       "), which is not read (chdman copy -i CHILD.chd -ip PARENT.chd -o WHOLE.chd makes one that holds every hunk)";
                return false;
            default:   // one of the four codecs
                length = bits.Read(lengthBits);
                hunkCrc = static_cast<uint16_t>(bits.Read(16));
                offset += length;
                break;
        }
        if (bits.Overrun())
            return broken("it ends at hunk " + std::to_string(i));
        const uint8_t bytes[12] = {base,
                                   uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length),
                                   uint8_t(place >> 40), uint8_t(place >> 32), uint8_t(place >> 24),
                                   uint8_t(place >> 16), uint8_t(place >> 8), uint8_t(place),
                                   uint8_t(hunkCrc >> 8), uint8_t(hunkCrc)};
        crc = ChdCrc16(bytes, sizeof(bytes), crc);

        if (base == kSelf) {
            // chdman copies only hunks written before; a copy of a later one
            // (or of itself) could make a loop.
            if (place >= i)
                return broken("hunk " + std::to_string(i) + " is a copy of hunk " + std::to_string(place) +
                              ", not of one before it");
            entry = map_[static_cast<size_t>(place)];
            continue;
        }
        if (base <= kCodec3 && (codecs_[base] == 0 || length == 0))
            return broken("hunk " + std::to_string(i) + " names codec " + std::to_string(base) +
                          (length == 0 ? " with no bytes" : ", which the header does not set"));
        if (place > fileBytes_ || length > fileBytes_ - place) {
            *why = "the map entry of hunk " + std::to_string(i) + " lies past the end of the file (bytes " +
                   std::to_string(place) + " to " + std::to_string(place + length) + " of " +
                   std::to_string(fileBytes_) + ")";
            return false;
        }
        entry.kind = base == kNone ? kStored : base;
        entry.offset = place;
        entry.length = length;
        entry.crc = hunkCrc;
        entry.checkCrc = true;
    }
    if (crc != mapCrc) {
        *why = "the hunk map's CRC is " + std::to_string(crc) + ", not " + std::to_string(mapCrc) +
               " as its header says";
        return false;
    }
    return true;
}

bool ChdFile::ReadMetadata(std::string* why) {
    // A chain of entries, each with a 16-byte header: tag, flags in the
    // high byte and the data's length in the low three, the next entry's
    // offset (0 ends the chain). Every entry must lie inside the file; one
    // met twice ends the chain as a loop.
    std::vector<std::pair<uint32_t, std::string>> entries;
    std::set<uint64_t> seen;
    constexpr size_t kMostEntries = 4096;
    for (uint64_t at = metaOffset_; at != 0;) {
        if (entries.size() >= kMostEntries || !seen.insert(at).second) {
            *why = "the metadata chain loops or has more than " + std::to_string(kMostEntries) + " entries";
            return false;
        }
        uint8_t header[kChdMetaHeaderSize];
        if (at > fileBytes_ || kChdMetaHeaderSize > fileBytes_ - at || !ReadAt(at, header, sizeof(header))) {
            *why = "a metadata entry at " + std::to_string(at) + " lies past the end of the file (" +
                   std::to_string(fileBytes_) + " bytes)";
            return false;
        }
        const uint32_t tag = static_cast<uint32_t>(BigEndian(header, 4));
        const uint32_t length = static_cast<uint32_t>(BigEndian(header + 5, 3));
        const uint64_t next = BigEndian(header + 8, 8);
        const uint64_t data = at + kChdMetaHeaderSize;
        if (length > fileBytes_ - data) {
            *why = "the metadata entry at " + std::to_string(at) + " runs past the end of the file";
            return false;
        }
        std::string text;
        if (tag == kMetaCdTrack || tag == kMetaCdTrack2 || tag == kMetaCdOld || tag == kMetaGdTrack) {
            text.resize(length);
            if (!ReadAt(data, text.data(), text.size())) {
                *why = "a metadata entry cannot be read";
                return false;
            }
        }
        entries.emplace_back(tag, std::move(text));
        at = next;
    }
    return ReadTracks(entries, why);
}

namespace {

struct TrackType {
    const char* name;
    ChdTrack::Type type;
    uint32_t dataBytes;
};
constexpr TrackType kTrackTypes[] = {
    {"MODE1", ChdTrack::Type::kMode1, 2048},
    {"MODE1/2048", ChdTrack::Type::kMode1, 2048},
    {"MODE1_RAW", ChdTrack::Type::kMode1Raw, 2352},
    {"MODE1/2352", ChdTrack::Type::kMode1Raw, 2352},
    {"MODE2", ChdTrack::Type::kMode2, 2336},
    {"MODE2/2336", ChdTrack::Type::kMode2, 2336},
    {"MODE2_FORM1", ChdTrack::Type::kMode2Form1, 2048},
    {"MODE2/2048", ChdTrack::Type::kMode2Form1, 2048},
    {"MODE2_FORM2", ChdTrack::Type::kMode2Form2, 2324},
    {"MODE2/2324", ChdTrack::Type::kMode2Form2, 2324},
    {"MODE2_FORM_MIX", ChdTrack::Type::kMode2FormMix, 2336},
    {"MODE2_RAW", ChdTrack::Type::kMode2Raw, 2352},
    {"MODE2/2352", ChdTrack::Type::kMode2Raw, 2352},
    {"AUDIO", ChdTrack::Type::kAudio, 2352},
};

// One track entry's text: "KEY:VALUE" words, each key once.
bool ParseTrackText(const std::string& text, std::vector<std::pair<std::string, std::string>>* fields) {
    std::string s = text.substr(0, text.find('\0'));
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ')
            ++i;
        if (i >= s.size())
            break;
        const size_t end = std::min(s.find(' ', i), s.size());
        const std::string word = s.substr(i, end - i);
        const size_t colon = word.find(':');
        if (colon == std::string::npos || colon == 0)
            return false;
        fields->emplace_back(word.substr(0, colon), word.substr(colon + 1));
        i = end;
    }
    return !fields->empty();
}

bool ParseCount(const std::string& s, uint32_t* out) {
    if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    *out = static_cast<uint32_t>(std::stoul(s));
    return true;
}

}  // namespace

bool ChdFile::ReadTracks(const std::vector<std::pair<uint32_t, std::string>>& entries, std::string* why) {
    uint64_t frame = 0;          // the next track's first frame in the CHD
    int64_t lba = 0;             // where the next track's area starts, before the first track's INDEX 01
    for (const auto& [tag, text] : entries) {
        if (tag == kMetaCdOld || tag == kMetaGdTrack) {
            *why = tag == kMetaCdOld ? "its CD tracks are in the binary form of CHDs before version 5, "
                                       "which is not read"
                                     : "a GD-ROM CHD is not read";
            return false;
        }
        if (tag != kMetaCdTrack && tag != kMetaCdTrack2)
            continue;
        const std::string where = "CD track entry " + std::to_string(tracks_.size() + 1);
        std::vector<std::pair<std::string, std::string>> fields;
        if (!ParseTrackText(text, &fields)) {
            *why = where + " does not read as KEY:VALUE words";
            return false;
        }
        ChdTrack track;
        std::string subtype = "NONE", pregapType;
        uint32_t number = 0;
        bool haveNumber = false, haveType = false, haveFrames = false;
        for (const auto& [key, value] : fields) {
            bool ok = true;
            if (key == "TRACK") {
                ok = ParseCount(value, &number);
                haveNumber = true;
            } else if (key == "TYPE") {
                const TrackType* found = nullptr;
                for (const TrackType& t : kTrackTypes)
                    if (value == t.name)
                        found = &t;
                ok = found != nullptr;
                if (found) {
                    track.type = found->type;
                    track.dataBytes = found->dataBytes;
                    track.typeName = value;
                }
                haveType = true;
            } else if (key == "SUBTYPE") {
                subtype = value;
                ok = value == "NONE" || value == "RW" || value == "RW_RAW";
            } else if (key == "FRAMES") {
                ok = ParseCount(value, &track.frames);
                haveFrames = true;
            } else if (key == "PREGAP") {
                ok = ParseCount(value, &track.pregap);
            } else if (key == "POSTGAP") {
                ok = ParseCount(value, &track.postgap);
            } else if (key == "PGTYPE") {
                pregapType = value;
            }
            if (!ok) {
                *why = where + " has " + key + ":" + value + ", which is not one this reader knows";
                return false;
            }
        }
        if (!haveNumber || !haveType || !haveFrames) {
            *why = where + " lacks " + std::string(!haveNumber ? "TRACK" : !haveType ? "TYPE" : "FRAMES");
            return false;
        }
        if (number != tracks_.size() + 1 || number > 99) {
            *why = where + " is numbered " + std::to_string(number) + ", not " + std::to_string(tracks_.size() + 1);
            return false;
        }
        track.number = static_cast<int>(number);
        track.subcodeBytes = subtype == "NONE" ? 0 : kCdFrameSubcodeBytes;
        // A pregap type written with a leading V has its frames in the data.
        track.pregapStored = !pregapType.empty() && pregapType[0] == 'V' && track.pregap > 0;
        if (track.pregapStored && track.pregap > track.frames) {
            *why = where + " has a stored pregap of " + std::to_string(track.pregap) + " frames in " +
                   std::to_string(track.frames);
            return false;
        }
        track.firstFrame = frame;
        track.index01 = lba + track.pregap;
        lba += static_cast<int64_t>(track.pregap) + track.frames - (track.pregapStored ? track.pregap : 0) +
               track.postgap;
        const uint64_t padded = (uint64_t{track.frames} + kCdTrackPadding - 1) / kCdTrackPadding * kCdTrackPadding;
        frame += padded;
        if (frame > logicalBytes_ / kCdFrameBytes + kCdTrackPadding) {
            *why = where + " ends at frame " + std::to_string(frame) + ", past the " +
                   std::to_string(logicalBytes_ / kCdFrameBytes) + " frames the CHD holds";
            return false;
        }
        tracks_.push_back(std::move(track));
    }
    if (tracks_.empty())
        return true;
    if (hunkBytes_ % kCdFrameBytes != 0 || unitBytes_ != kCdFrameBytes) {
        *why = "a CD CHD's hunks of " + std::to_string(hunkBytes_) + " bytes and units of " +
               std::to_string(unitBytes_) + " are not whole frames of 2448 bytes";
        return false;
    }
    // Disc addresses count from the first track's INDEX 01.
    const int64_t first = tracks_.front().index01;
    for (ChdTrack& track : tracks_)
        track.index01 -= first;
    return true;
}

// ---- reading -------------------------------------------------------------

bool ChdFile::DecodeHunk(uint64_t number, std::vector<uint8_t>* out, std::string* why) {
    const MapEntry& entry = map_[static_cast<size_t>(number)];
    out->resize(hunkBytes_);
    const std::string hunk = "hunk " + std::to_string(number);
    if (entry.kind == kZeros) {
        std::fill(out->begin(), out->end(), 0);
        return true;
    }
    if (entry.kind == kStored) {
        if (!ReadAt(entry.offset, out->data(), hunkBytes_)) {
            *why = Fault(hunk + " cannot be read at " + std::to_string(entry.offset));
            return false;
        }
    } else {
        std::vector<uint8_t> stored(entry.length);
        if (!ReadAt(entry.offset, stored.data(), stored.size())) {
            *why = Fault(hunk + " cannot be read at " + std::to_string(entry.offset));
            return false;
        }
        // A decoder of each codec, taken from those kept or made now.
        std::array<std::unique_ptr<HunkDecoder>, 4> decoders;
        {
            std::lock_guard lock(decodersMutex_);
            if (!idleDecoders_.empty()) {
                decoders = std::move(idleDecoders_.back());
                idleDecoders_.pop_back();
            }
        }
        std::string reason;
        auto& decoder = decoders[entry.kind];
        if (!decoder)
            decoder = NewHunkDecoder(codecs_[entry.kind], hunkBytes_, &reason);
        const bool ok = decoder && decoder->Decode(stored.data(), stored.size(), out->data(), hunkBytes_, &reason);
        {
            std::lock_guard lock(decodersMutex_);
            idleDecoders_.push_back(std::move(decoders));
        }
        if (!ok) {
            *why = Fault(hunk + " (" + CodecName(codecs_[entry.kind]) + ", " + std::to_string(entry.length) +
                         " bytes at " + std::to_string(entry.offset) + ") does not decompress: " + reason);
            return false;
        }
    }
    if (entry.checkCrc && ChdCrc16(out->data(), out->size()) != entry.crc) {
        *why = Fault(hunk + " decompresses to bytes whose CRC does not match the map's");
        return false;
    }
    return true;
}

// The hunks decompressed: those read lately, and those being decompressed
// or decompressed ahead of a reader going forward. A hunk is in the table
// from when its decompression is asked for; readers of a hunk that is not
// ready wait for it, or take it from the queue and decompress it themselves
// when no thread has started on it. A hunk that failed is told to the
// reader that asked for it and forgotten, so that it is tried again.
class ChdFile::HunkCache {
public:
    explicit HunkCache(ChdFile* chd) : chd_(chd) {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        threads_ = std::clamp<unsigned>(cores / 2, 1, 4);
    }
    ~HunkCache() { Stop(); }

    void Stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        for (std::thread& t : workers_)
            t.join();
        workers_.clear();
    }
    bool Started() {
        std::lock_guard lock(mutex_);
        return !workers_.empty();
    }

    std::shared_ptr<const std::vector<uint8_t>> Get(uint64_t number, std::string* why) {
        std::unique_lock lock(mutex_);
        const bool forward = number == last_ + 1;
        last_ = number;
        if (forward)
            Ahead(number);
        // Found again after every wait: a hunk that became ready may be
        // forgotten before this reader runs, and is then decompressed again.
        for (;;) {
            auto it = slots_.find(number);
            if (it == slots_.end()) {
                slots_.emplace(number, Slot{});
                Decode(number, lock);
                continue;
            }
            Slot& slot = it->second;
            if (!slot.ready) {
                if (auto queued = std::find(queue_.begin(), queue_.end(), number); queued != queue_.end()) {
                    queue_.erase(queued);
                    Decode(number, lock);
                } else {
                    ready_.wait(lock);
                }
                continue;
            }
            slot.used = ++clock_;
            slot.taken = true;
            std::shared_ptr<const std::vector<uint8_t>> bytes = slot.bytes;
            if (!bytes) {
                *why = slot.error;
                slots_.erase(it);
            }
            Evict();
            return bytes;
        }
    }

private:
    struct Slot {
        bool ready = false;
        std::shared_ptr<const std::vector<uint8_t>> bytes;   // null when it failed
        std::string error;
        uint64_t used = 0;
        bool taken = false;   // read by a reader: a hunk ahead not yet read is kept before it
    };

    // Decompresses `number`, whose slot is in the table and not ready,
    // without the lock.
    void Decode(uint64_t number, std::unique_lock<std::mutex>& lock) {
        lock.unlock();
        auto bytes = std::make_shared<std::vector<uint8_t>>();
        std::string error;
        const bool ok = chd_->DecodeHunk(number, bytes.get(), &error);
        lock.lock();
        Slot& slot = slots_[number];
        slot.ready = true;
        slot.used = ++clock_;
        if (ok)
            slot.bytes = std::move(bytes);
        else
            slot.error = std::move(error);
        ready_.notify_all();
    }

    // Asks for the hunks after `number` that are not in the table.
    void Ahead(uint64_t number) {
        bool queued = false;
        for (uint64_t h = number + 1; h <= number + kHunksAhead && h < chd_->hunkCount(); ++h) {
            if (slots_.count(h))
                continue;
            Slot& slot = slots_[h];
            slot.used = ++clock_;
            queue_.push_back(h);
            queued = true;
        }
        if (!queued)
            return;
        while (workers_.size() < threads_)
            workers_.emplace_back([this] { Work(); });
        work_.notify_all();
    }

    void Work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_)
                return;
            const uint64_t number = queue_.front();
            queue_.pop_front();
            Decode(number, lock);
        }
    }

    // Forgets the ready hunks used longest ago, past what is kept: those
    // already read first, so that hunks decompressed ahead wait for their
    // reader however long it takes to come.
    void Evict() {
        size_t ready = 0;
        for (const auto& [number, slot] : slots_)
            ready += slot.ready;
        while (ready > kCachedHunks + kHunksAhead) {
            auto oldest = slots_.end();
            for (auto it = slots_.begin(); it != slots_.end(); ++it) {
                const Slot& s = it->second;
                if (!s.ready)
                    continue;
                if (oldest == slots_.end() || (s.taken && !oldest->second.taken) ||
                    (s.taken == oldest->second.taken && s.used < oldest->second.used))
                    oldest = it;
            }
            slots_.erase(oldest);
            --ready;
        }
    }

    ChdFile* chd_;
    unsigned threads_ = 1;
    std::mutex mutex_;
    std::condition_variable ready_, work_;
    std::map<uint64_t, Slot> slots_;
    std::deque<uint64_t> queue_;
    std::vector<std::thread> workers_;
    uint64_t last_ = UINT64_MAX - 1;
    uint64_t clock_ = 0;
    bool stopping_ = false;
};

ChdFile::~ChdFile() {
    // The threads of this process's cache stop before what they read goes.
    if (cache_ && cacheProcess_ == ::getpid())
        cache_->Stop();
}

std::shared_ptr<ChdFile::HunkCache> ChdFile::Cache() {
    std::lock_guard lock(cacheOwnerMutex_);
    if (cacheProcess_ != ::getpid()) {
        if (cache_ && cache_->Started())
            new std::shared_ptr<HunkCache>(std::move(cache_));   // left alone, never destroyed
        cache_ = std::make_shared<HunkCache>(this);
        cacheProcess_ = ::getpid();
    }
    return cache_;
}

std::shared_ptr<const std::vector<uint8_t>> ChdFile::GetHunk(uint64_t number, std::string* why) {
    return Cache()->Get(number, why);
}

long ChdFile::Read(uint64_t offset, void* buffer, size_t count, std::string* error) {
    if (offset >= logicalBytes_)
        return 0;
    count = static_cast<size_t>(std::min<uint64_t>({count, logicalBytes_ - offset, LONG_MAX}));
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < count) {
        const uint64_t at = offset + done;
        const uint64_t number = at / hunkBytes_;
        const size_t within = static_cast<size_t>(at % hunkBytes_);
        auto hunk = GetHunk(number, error);
        if (!hunk)
            return -EIO;
        const size_t n = std::min<size_t>(hunkBytes_ - within, count - done);
        std::memcpy(out + done, hunk->data() + within, n);
        done += n;
    }
    return static_cast<long>(done);
}

}  // namespace host
