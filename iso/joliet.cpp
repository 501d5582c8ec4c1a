// Joliet: the supplementary volume descriptor whose escape sequences name
// UCS-2 (%/@, %/C, %/E), the tree it roots, and its identifiers, UCS-2
// big-endian, turned into UTF-8. Read only with the joliet option, and only
// on a volume whose primary tree has no Rock Ridge: Rock Ridge names are the
// fuller ones.
#include "iso/iso.h"
#include "iso/ondisc.h"

using namespace ondisc;

namespace {

// Volume descriptors looked at from sector 16 on before giving up on a set
// that has no terminator.
constexpr uint32_t kMaxDescriptors = 32;

constexpr uint32_t kReplacement = 0xFFFD;

size_t PutUtf8(uint32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

bool IsJolietDescriptor(const uint8_t* d) {
    if (d[kVdType] != kVdTypeSupplementary ||
        kern::strncmp(reinterpret_cast<const char*>(d + kVdStdId), kISO9660IDString, 5) != 0)
        return false;
    // The escape sequences may stand anywhere in their field.
    for (size_t i = 0; i + 3 <= kVdEscapeSize; i++) {
        const uint8_t* e = d + kVdEscapes + i;
        if (e[0] == '%' && e[1] == '/' && (e[2] == '@' || e[2] == 'C' || e[2] == 'E')) return true;
    }
    return false;
}

// The primary tree has Rock Ridge when the root's "." record opens its
// System Use area with the SUSP indicator or a Rock Ridge entry.
bool PrimaryHasRockRidge(const IsoVolume* volume) {
    // Found behind a CD-XA record (the xarr option).
    if (volume->rockRidgeBehindXa) return true;
    uint8_t block[kDeviceBlockSize];
    // A root that cannot be read is the primary tree's own fault to report.
    if (ReadBlock(volume->fd, volume->rootNode.startBlock, block, 1, kDeviceBlockSize) < 1)
        return true;
    const uint32_t L = block[kDirRecLength];
    const uint32_t F = block[kDirRecNameLength];
    const uint32_t area = kDirRecFixedSize + F + (F % 2 == 0 ? 1 : 0);
    if (L < kDirRecFixedSize || F == 0 || L < area + kSuspHeaderSize) return false;
    const uint8_t* e = block + area;
    static constexpr char kSignatures[][2] = {{'S', 'P'}, {'R', 'R'}, {'P', 'X'}, {'N', 'M'},
                                              {'T', 'F'}, {'S', 'L'}, {'C', 'E'}};
    for (const auto& sig : kSignatures)
        if (e[0] == sig[0] && e[1] == sig[1]) return true;
    return false;
}

// A root record fit to read a tree from: a directory whose extent starts
// past the descriptor set (`lastDescriptor`, the terminator's block or the
// last one looked at) and inside the volume, or past a volume size that was
// recorded too small where the device holds the extent's first block. A
// device error is returned as its status.
status_t IsSoundRoot(const IsoVolume* volume, const IsoNode* root, uint32_t lastDescriptor, bool* sound) {
    *sound = false;
    if ((root->fileFlags & kFileFlagDirectory) == 0 || root->dataLength == 0 || root->startBlock <= lastDescriptor)
        return kern::kOk;
    if (root->startBlock < volume->volSpaceSize) {
        *sound = true;
        return kern::kOk;
    }
    uint8_t block[kDeviceBlockSize];
    const int32_t got = ReadBlock(volume->fd, root->startBlock, block, 1, kDeviceBlockSize);
    if (got < 0) return got;
    *sound = got == 1;
    return kern::kOk;
}

}  // namespace

size_t JolietToUtf8(const uint8_t* identifier, size_t length, char* out) {
    size_t n = 0;
    size_t i = 0;
    for (; i + 1 < length && n + 4 <= kJolietNameMax; i += 2) {
        uint32_t unit = (static_cast<uint32_t>(identifier[i]) << 8) | identifier[i + 1];
        if (unit == 0) break;
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < length) {
            const uint32_t low = (static_cast<uint32_t>(identifier[i + 2]) << 8) | identifier[i + 3];
            if (low >= 0xDC00 && low <= 0xDFFF) {
                n += PutUtf8(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), out + n);
                i += 2;
                continue;
            }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) unit = kReplacement;
        n += PutUtf8(unit, out + n);
    }
    // An odd last byte is half a character.
    if (i + 1 == length && n + 3 <= kJolietNameMax) n += PutUtf8(kReplacement, out + n);
    out[n] = '\0';
    return n;
}

status_t SelectJolietTree(IsoVolume* volume) {
    if (PrimaryHasRockRidge(volume)) return kern::kOk;
    // The set's end first: a root recorded at or before it lies among the
    // descriptors, not in a tree.
    uint8_t d[kVolDescReadSize];
    const uint32_t firstBlock = static_cast<uint32_t>(VolumeDescriptorPosition(volume->sessionStart) / kDeviceBlockSize);
    uint32_t descriptors = 0;
    for (; descriptors < kMaxDescriptors; descriptors++) {
        const int64_t at = VolumeDescriptorPosition(volume->sessionStart) + static_cast<int64_t>(descriptors) * kDeviceBlockSize;
        if (kern::read_pos(volume->fd, at, d, sizeof d) < static_cast<long>(sizeof d)) break;
        if (kern::strncmp(reinterpret_cast<const char*>(d + kVdStdId), kISO9660IDString, 5) != 0) break;
        if (d[kVdType] == kVdTypeTerminator) {
            descriptors++;
            break;
        }
    }
    const uint32_t lastDescriptor = firstBlock + (descriptors > 0 ? descriptors - 1 : 0);

    for (uint32_t i = 0; i < descriptors; i++) {
        const int64_t at = VolumeDescriptorPosition(volume->sessionStart) + static_cast<int64_t>(i) * kDeviceBlockSize;
        if (kern::read_pos(volume->fd, at, d, sizeof d) < static_cast<long>(sizeof d)) break;
        if (d[kVdType] == kVdTypeTerminator) break;
        if (!IsJolietDescriptor(d)) continue;

        IsoNode root = {};
        status_t status = InitNode(&root, d + kVdRootRecord, kVolDescReadSize - kVdRootRecord, nullptr);
        if (status == kern::kNoMemory) return status;
        // A descriptor whose root does not decode or leads nowhere (or to a
        // block the device cannot give) is passed over: the primary tree
        // still reads.
        bool sound = false;
        if (status == kern::kOk) status = IsSoundRoot(volume, &root, lastDescriptor, &sound);
        if (status != kern::kOk || !sound) {
            FreeNodeStrings(&root);
            continue;
        }
        FreeNodeStrings(&volume->rootNode);
        volume->rootNode = root;
        volume->rootNode.id = kRootNodeId;
        volume->jolietTree = true;
        return kern::kOk;
    }
    return kern::kOk;
}
