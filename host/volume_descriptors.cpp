// The host's reading of the volume descriptor set (see volume_descriptors.h):
// descriptors from sector 16 to the terminator, the Joliet supplementary
// descriptor, the Rock Ridge marks of the root directory, the El Torito boot
// record and catalog, and the files of the boot images, found by the host's
// walk over the disc's records (disc_walk.h).
#include "host/ondisc.h"
#include "host/volume_descriptors.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "host/device.h"
#include "host/disc_walk.h"

namespace host {
namespace {

using namespace ondisc;

constexpr uint64_t kFirstDescriptor = 16;
// A descriptor set longer than this is not one a mastering tool writes.
constexpr int kMaxDescriptors = 64;

// Volume descriptor types and the offsets shared by all (ECMA-119 8.1).
constexpr uint8_t kTypeBootRecord = 0;
constexpr uint8_t kTypePrimary = 1;
constexpr uint8_t kTypeSupplementary = 2;
constexpr uint8_t kTypeTerminator = 255;
constexpr size_t kStdIdOffset = 1;

// Primary descriptor offsets (ECMA-119 8.4).
constexpr size_t kSystemId = 8, kSystemIdLen = 32;
constexpr size_t kVolumeId = 40, kVolumeIdLen = 32;
constexpr size_t kVolumeSpaceSize = 80;
constexpr size_t kEscapeSequences = 88;   // supplementary descriptors (8.5.6)
constexpr size_t kVolumeSetSize = 120;
constexpr size_t kVolumeSequenceNumber = 124;
constexpr size_t kLogicalBlockSize = 128;
constexpr size_t kPathTableSize = 132;
constexpr size_t kRootRecord = 156;
constexpr size_t kVolumeSetId = 190, kPublisherId = 318, kPreparerId = 446, kApplicationId = 574;
constexpr size_t kLongIdLen = 128;
constexpr size_t kCopyrightFileId = 702, kAbstractFileId = 739, kBibliographicFileId = 776;
constexpr size_t kFileIdLen = 37;
constexpr size_t kCreated = 813, kModified = 830, kExpires = 847, kEffective = 864;
constexpr size_t kFileStructureVersion = 881;


// Boot record (El Torito 2.0): the boot system id and the catalog pointer.
constexpr size_t kBootSystemId = 7, kBootSystemIdLen = 32;
constexpr size_t kCatalogPointer = 71;
constexpr const char kElToritoId[] = "EL TORITO SPECIFICATION";

// Boot catalog entries, 32 bytes each (El Torito 2.1 - 2.5).
constexpr size_t kEntrySize = 32;
// The catalog is read this far at most: 1,024 entries.
constexpr size_t kMaxCatalogBlocks = 16;
constexpr uint8_t kHeaderValidation = 0x01;
constexpr uint8_t kHeaderMore = 0x90;
constexpr uint8_t kHeaderLast = 0x91;
constexpr uint8_t kBootable = 0x88;
constexpr uint8_t kExtensionEntry = 0x44;
constexpr uint8_t kMediaMask = 0x0F;
constexpr uint8_t kMediaContinues = 0x20;   // section entry: an extension entry follows
constexpr size_t kIdStringOffset = 4, kValidationIdLen = 24, kSectionIdLen = 28;

// Rock Ridge marks: continuation areas followed at most this often.
constexpr int kMaxContinuations = 8;
// The walk that finds the files of boot images reads at most this many
// directory blocks (512 MiB), and never more than the volume holds.
constexpr uint32_t kMaxBootWalkBlocks = uint32_t{1} << 18;


// An identifier of `width` bytes as stored, cut at a NUL byte.
std::string Field(const uint8_t* d, size_t offset, size_t width) {
    const char* p = reinterpret_cast<const char*>(d + offset);
    return std::string(p, strnlen(p, width));
}

DescriptorDate DateAt(const uint8_t* d, size_t offset) {
    DescriptorDate date;
    date.digits.assign(reinterpret_cast<const char*>(d + offset), 16);
    date.offsetQuarters = static_cast<int8_t>(d[offset + 16]);
    return date;
}

void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// UCS-2 big-endian (Joliet), cut at a NUL; pairs of surrogates join, a lone
// one becomes U+FFFD.
std::string Ucs2ToUtf8(const uint8_t* p, size_t bytes) {
    std::string out;
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        uint32_t u = static_cast<uint32_t>((p[i] << 8) | p[i + 1]);
        if (u == 0) break;
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes) {
            const uint32_t low = static_cast<uint32_t>((p[i + 2] << 8) | p[i + 3]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
        AppendUtf8(out, u);
    }
    return out;
}

}  // namespace

std::string JolietText(const uint8_t* p, size_t bytes) { return Ucs2ToUtf8(p, bytes); }

namespace {

void ReadPrimary(const uint8_t* d, PrimaryDescriptor* p) {
    p->systemId = Field(d, kSystemId, kSystemIdLen);
    p->volumeId = Field(d, kVolumeId, kVolumeIdLen);
    p->volumeSpaceSize = Le32(d + kVolumeSpaceSize);
    p->volumeSetSize = Le16(d + kVolumeSetSize);
    p->volumeSequenceNumber = Le16(d + kVolumeSequenceNumber);
    p->logicalBlockSize = Le16(d + kLogicalBlockSize);
    p->pathTableSize = Le32(d + kPathTableSize);
    p->rootExtent = Le32(d + kRootRecord + kRecExtent);
    p->rootSize = Le32(d + kRootRecord + kRecDataLength);
    p->volumeSetId = Field(d, kVolumeSetId, kLongIdLen);
    p->publisherId = Field(d, kPublisherId, kLongIdLen);
    p->preparerId = Field(d, kPreparerId, kLongIdLen);
    p->applicationId = Field(d, kApplicationId, kLongIdLen);
    p->copyrightFileId = Field(d, kCopyrightFileId, kFileIdLen);
    p->abstractFileId = Field(d, kAbstractFileId, kFileIdLen);
    p->bibliographicFileId = Field(d, kBibliographicFileId, kFileIdLen);
    p->created = DateAt(d, kCreated);
    p->modified = DateAt(d, kModified);
    p->expires = DateAt(d, kExpires);
    p->effective = DateAt(d, kEffective);
    p->fileStructureVersion = d[kFileStructureVersion];
}

// The Joliet level that the escape sequences of a supplementary descriptor
// name (%/@, %/C, %/E), or 0.
int JolietLevel(const uint8_t* d) {
    const uint8_t* e = d + kEscapeSequences;
    if (e[0] != '%' || e[1] != '/') return 0;
    switch (e[2]) {
        case '@': return 1;
        case 'C': return 2;
        case 'E': return 3;
        default: return 0;
    }
}

}  // namespace

bool DescriptorDate::Unset() const {
    const bool zeros = std::all_of(digits.begin(), digits.end(), [](char c) { return c == '0'; });
    const bool nuls = std::all_of(digits.begin(), digits.end(), [](char c) { return c == '\0'; });
    return (zeros || nuls) && offsetQuarters == 0;
}

bool DescriptorDate::Valid() const {
    if (digits.size() != 16 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const auto num = [&](size_t at, size_t n) { return std::stoi(digits.substr(at, n)); };
    return num(4, 2) >= 1 && num(4, 2) <= 12 && num(6, 2) >= 1 && num(6, 2) <= 31 &&
           num(8, 2) <= 23 && num(10, 2) <= 59 && num(12, 2) <= 59 && offsetQuarters >= -48 &&
           offsetQuarters <= 52;
}

std::string DescriptorDate::Text() const {
    if (!Valid()) return "";
    const int minutes = offsetQuarters * 15;
    const int a = minutes < 0 ? -minutes : minutes;
    char text[40];
    std::snprintf(text, sizeof text, "%.4s-%.2s-%.2s %.2s:%.2s:%.2s.%.2s %c%02d:%02d", digits.data(),
                  digits.data() + 4, digits.data() + 6, digits.data() + 8, digits.data() + 10,
                  digits.data() + 12, digits.data() + 14, minutes < 0 ? '-' : '+', a / 60, a % 60);
    return text;
}

std::string PlatformName(uint8_t platform) {
    switch (platform) {
        case kPlatformX86: return "x86";
        case kPlatformPowerPc: return "PowerPC";
        case kPlatformMac: return "Mac";
        case kPlatformEfi: return "EFI";
        default: {
            char text[8];
            std::snprintf(text, sizeof text, "0x%02x", platform);
            return text;
        }
    }
}

std::string EmulationName(uint8_t emulation) {
    switch (emulation) {
        case 0: return "none";
        case 1: return "1.2M floppy";
        case 2: return "1.44M floppy";
        case 3: return "2.88M floppy";
        case 4: return "hard disk";
        default: {
            char text[8];
            std::snprintf(text, sizeof text, "0x%02x", emulation);
            return text;
        }
    }
}

DiscReader::~DiscReader() = default;

status_t DiscReader::Open(const std::string& path, std::unique_ptr<DiscReader>* out) {
    std::unique_ptr<Device> device;
    if (const int err = OpenDevice(path, &device); err < 0) return err;
    std::unique_ptr<DiscReader> reader(new DiscReader());
    reader->device_ = std::move(device);
    *out = std::move(reader);
    return kern::kOk;
}

status_t DiscReader::Read(uint64_t pos, void* buffer, size_t count) {
    if (pos > static_cast<uint64_t>(INT64_MAX) - count) return StatusFromErrno(EINVAL);
    size_t done = 0;
    while (done < count) {
        const long n = ReadNoting(*device_, static_cast<int64_t>(pos + done), static_cast<char*>(buffer) + done,
                                  count - done, /*shortReads=*/false);
        if (n < 0) return static_cast<status_t>(n);
        if (n == 0) return StatusFromErrno(EIO);   // the medium ends inside the range
        done += static_cast<size_t>(n);
    }
    return kern::kOk;
}

status_t DiscReader::Size(uint64_t* bytes) {
    kern::stat st{};
    if (const int err = device_->Stat(&st); err < 0) return err;
    if (st.st_size < 0) return StatusFromErrno(EIO);
    *bytes = static_cast<uint64_t>(st.st_size);
    return kern::kOk;
}

status_t DiscReader::Describe(VolumeDescriptors* out, uint64_t sessionStart) {
    VolumeDescriptors result;
    uint8_t d[kBlock];
    for (int i = 0; i < kMaxDescriptors; ++i) {
        const status_t status = Read((sessionStart + kFirstDescriptor + i) * kBlock, d, kBlock);
        if (status != kern::kOk) {
            // The module needs sector 16 whole; past it, a set cut short by
            // the end of the image still says what it holds so far.
            if (i == 0) return status == StatusFromErrno(EIO) ? kern::kBadValue : status;
            break;
        }
        if (std::memcmp(d + kStdIdOffset, "CD001", 5) != 0) {
            if (i == 0) return kern::kBadValue;
            break;
        }
        const uint8_t type = d[0];
        result.types.push_back(type);
        // Sector 16 is the primary descriptor whatever its type byte says,
        // as the module takes it; a later type 1 does not replace it.
        if (i == 0 || (type == kTypePrimary && !result.hasPrimary)) {
            ReadPrimary(d, &result.primary);
            result.hasPrimary = true;
        }
        if (type == kTypeSupplementary && !result.joliet) {
            if (const int level = JolietLevel(d); level > 0) {
                result.joliet = true;
                result.jolietLevel = level;
                result.jolietVolumeId = Ucs2ToUtf8(d + kVolumeId, kVolumeIdLen);
                result.jolietRootExtent = Le32(d + kRootRecord + kRecExtent);
                result.jolietRootSize = Le32(d + kRootRecord + kRecDataLength);
            }
        }
        if (type == kTypeBootRecord && !result.elTorito &&
            Field(d, kBootSystemId, kBootSystemIdLen) == kElToritoId) {
            result.elTorito = true;
            result.catalogBlock = Le32(d + kCatalogPointer);
        }
        if (type == kTypeTerminator) break;
    }
    if (result.elTorito) ReadCatalog(&result);
    ReadRockRidge(&result);
    result.udf = FindUdf(&result.udfNsr);
    *out = std::move(result);
    return kern::kOk;
}

void DiscReader::ReadCatalog(VolumeDescriptors* v) {
    // As much of the catalog as the medium holds, up to its bound.
    std::vector<uint8_t> catalog;
    uint8_t block[kBlock];
    for (size_t i = 0; i < kMaxCatalogBlocks; ++i) {
        if (Read((uint64_t{v->catalogBlock} + i) * kBlock, block, kBlock) != kern::kOk) break;
        catalog.insert(catalog.end(), block, block + kBlock);
    }
    if (catalog.size() < kEntrySize) return;
    const uint8_t* e = catalog.data();
    uint16_t sum = 0;
    for (size_t i = 0; i < kEntrySize; i += 2) sum = static_cast<uint16_t>(sum + Le16(e + i));
    v->catalogValid = e[0] == kHeaderValidation && e[30] == 0x55 && e[31] == 0xAA && sum == 0;
    v->catalogPlatform = e[1];
    v->catalogId = Field(e, kIdStringOffset, kValidationIdLen);
    // A catalog whose validation entry does not hold has no entries worth
    // trusting: it is reported as invalid, with none.
    if (!v->catalogValid) return;

    const size_t entries = catalog.size() / kEntrySize;
    const auto entryAt = [&](size_t i) { return catalog.data() + i * kEntrySize; };
    const auto add = [&](const uint8_t* b, uint8_t platform, const std::string& sectionId) {
        BootEntry entry;
        entry.number = static_cast<int>(v->bootEntries.size()) + 1;
        entry.platform = platform;
        entry.bootable = b[0] == kBootable;
        entry.emulation = b[1] & kMediaMask;
        entry.loadSegment = Le16(b + 2);
        entry.systemType = b[4];
        entry.sectorCount = Le16(b + 6);
        entry.loadBlock = Le32(b + 8);
        entry.sectionId = sectionId;
        v->bootEntries.push_back(std::move(entry));
    };
    if (entries < 2) return;
    add(entryAt(1), v->catalogPlatform, "");
    size_t i = 2;
    while (i < entries) {
        const uint8_t* header = entryAt(i++);
        if (header[0] != kHeaderMore && header[0] != kHeaderLast) break;
        const uint8_t platform = header[1];
        const std::string id = Field(header, kIdStringOffset, kSectionIdLen);
        const size_t count = Le16(header + 2);
        for (size_t n = 0; n < count && i < entries; ++n) {
            const uint8_t* b = entryAt(i++);
            add(b, platform, id);
            // Extension entries carry more selection criteria only.
            bool more = (b[1] & kMediaContinues) != 0;
            while (more && i < entries && entryAt(i)[0] == kExtensionEntry) {
                more = (entryAt(i)[1] & kMediaContinues) != 0;
                ++i;
            }
        }
        if (header[0] == kHeaderLast) break;
    }
}

void DiscReader::ReadRockRidge(VolumeDescriptors* v) {
    if (!v->hasPrimary) return;
    uint8_t block[kBlock];
    if (Read(uint64_t{v->primary.rootExtent} * kBlock, block, kBlock) != kern::kOk) return;
    DiscRecord root;
    if (!RecordAt(block, 0, &root)) return;
    const uint8_t* area = root.systemUse;
    size_t size = root.systemUseLength;
    // The root's "." record begins with the SUSP indicator SP (check bytes
    // BE EF); without it there is no Rock Ridge to look for.
    // genisoimage -xa puts a 14-byte CD-XA record ("XA" at its bytes 6-7)
    // first and the SP entry after it, with a skip count of 14.
    constexpr size_t kXaRecord = 14;
    if (size >= kXaRecord + 7 && area[6] == 'X' && area[7] == 'A' && area[kXaRecord] == 'S' &&
        area[kXaRecord + 1] == 'P' && area[kXaRecord + 4] == 0xBE && area[kXaRecord + 5] == 0xEF) {
        area += kXaRecord;
        size -= kXaRecord;
        v->rockRidgeBehindXa = true;
    }
    if (size < 7 || area[0] != 'S' || area[1] != 'P' || area[4] != 0xBE || area[5] != 0xEF) return;
    v->suspSkip = area[6];

    uint8_t continuation[kBlock];
    for (int hop = 0; hop <= kMaxContinuations; ++hop) {
        uint32_t nextBlock = 0, nextOffset = 0, nextLength = 0;
        bool goesOn = false;
        ForEachSuspEntry(area, size, [&](const SuspEntry& e) {
            if (e.Is("RR") || e.Is("PX") || e.Is("NM") || e.Is("SL") || e.Is("TF") || e.Is("PN"))
                v->rockRidge = true;
            if (e.Is("ER") && e.length >= 8) {
                const size_t idLen = e.bytes[4];
                if (8 + idLen <= e.length) {
                    const std::string id(reinterpret_cast<const char*>(e.bytes + 8), idLen);
                    if (id.starts_with("RRIP") || id.starts_with("IEEE_P1282") || id.starts_with("IEEE_1282")) {
                        v->rockRidge = true;
                        if (v->rockRidgeId.empty()) v->rockRidgeId = id;
                    }
                }
            }
            if (e.Is("CE")) goesOn = ContinuationOf(e, &nextBlock, &nextOffset, &nextLength);
            return true;
        });
        if (!goesOn) return;
        if (Read(uint64_t{nextBlock} * kBlock, continuation, kBlock) != kern::kOk) return;
        area = continuation + nextOffset;
        size = nextLength;
    }
}

bool DiscReader::FindUdf(std::string* nsr) {
    constexpr int kMaxRecognitionSectors = 64;
    uint8_t d[kBlock];
    bool extended = false;
    for (int i = 0; i < kMaxRecognitionSectors; ++i) {
        if (Read((kFirstDescriptor + i) * kBlock, d, kBlock) != kern::kOk) return false;
        const std::string id(reinterpret_cast<const char*>(d + 1), 5);
        if (id == "BEA01") {
            extended = true;
        } else if (id == "TEA01") {
            extended = false;
        } else if (extended && (id == "NSR02" || id == "NSR03")) {
            *nsr = id;
            return true;
        } else if (id != "CD001" && id != "BOOT2" && id != "CDW02") {
            return false;   // the recognition sequence ends at the first sector that is none of it
        }
    }
    return false;
}

std::vector<uint64_t> DiscReader::BootImageSizes(const VolumeDescriptors& v, bool* cut) {
    // The largest file whose extent starts at each entry's image, found in
    // one walk for all of them.
    std::unordered_map<uint32_t, uint64_t> fileSizes;
    for (const BootEntry& e : v.bootEntries) fileSizes.emplace(e.loadBlock, 0);
    *cut = false;
    if (v.hasPrimary && !fileSizes.empty()) {
        DiscWalk walk(*this, v.primary.volumeSpaceSize, v.primary.rootExtent, v.primary.rootSize,
                      kMaxBootWalkBlocks);
        walk.Walk([&](const DiscRecord& r) {
            if (!r.Directory() && r.dataLength > 0)
                if (auto it = fileSizes.find(r.extent); it != fileSizes.end())
                    // Links to one file share its extent: the largest gives its size.
                    it->second = std::max<uint64_t>(it->second, r.dataLength);
            return true;
        });
        *cut = walk.Cut();
    }
    std::vector<uint64_t> sizes;
    for (const BootEntry& entry : v.bootEntries) {
        const uint64_t fileSize = fileSizes[entry.loadBlock];
        const uint64_t loaded = uint64_t{entry.sectorCount} * 512;
        // The file's blocks, or what the entry loads if that is more, as
        // osirrox and 7-Zip write a boot image out.
        if (fileSize > 0) {
            sizes.push_back(std::max((fileSize + kBlock - 1) / kBlock * kBlock, loaded));
            continue;
        }
        switch (entry.emulation) {
            case 1: sizes.push_back(1228800); break;
            case 2: sizes.push_back(1474560); break;
            case 3: sizes.push_back(2949120); break;
            default: sizes.push_back(uint64_t{std::max<uint16_t>(entry.sectorCount, 1)} * 512); break;
        }
    }
    return sizes;
}

}  // namespace host
