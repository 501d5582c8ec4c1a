// Volume recognition: opening the device, checking that it can hold a
// volume, and reading the primary volume descriptor (ECMA-119 8.4) at
// sector 16 of the session into the volume record (sector 16 of the disc
// unless a later session's start is given). Only that one descriptor is
// read.
#include "iso/iso.h"
#include "iso/ondisc.h"

using namespace ondisc;

const char kISO9660IDString[6] = "CD001";

namespace {

// Copies an identifier of `width` bytes up to a NUL inside it, zero-fills
// the rest of the width and terminates it.
void CopyIdentifier(char* dst, const uint8_t* src, size_t width) {
    size_t i = 0;
    for (; i < width && src[i] != 0; i++) dst[i] = static_cast<char>(src[i]);
    for (; i <= width; i++) dst[i] = '\0';
}

// A device answers the geometry query with a sector size; an image file
// does not answer it and must not be a directory.
bool IsUsableDevice(int fd) {
    kern::DeviceGeometry geometry = {};
    if (kern::ioctl(fd, kern::kGetGeometry, &geometry) >= 0) return geometry.bytesPerSector != 0;
    kern::stat st = {};
    return kern::fstat(fd, &st) >= 0 && (st.st_mode & kern::kTypeMask) != kern::kTypeDir;
}

}  // namespace

status_t InitVolDate(VolumeDate* date, const uint8_t* bytes) {
    kern::memcpy(date, bytes, sizeof(VolumeDate));
    return kern::kOk;
}

status_t InitVolDesc(IsoVolume* volume, const uint8_t* d) {
    volume->descType = d[kVdType];
    CopyIdentifier(volume->stdId, d + kVdStdId, 5);
    volume->descVersion = d[kVdVersion];
    CopyIdentifier(volume->systemId, d + kVdSystemId, 32);
    CopyIdentifier(volume->volumeId, d + kVdVolumeId, 32);

    volume->volSpaceSize = Le32(d + kVdSpaceSize);
    volume->volSpaceSizeBE = Stored32(d + kVdSpaceSize + 4);
    volume->volSetSize[0] = Le16(d + kVdSetSize);
    volume->volSetSize[1] = Stored16(d + kVdSetSize + 2);
    volume->volSeqNum[0] = Le16(d + kVdSeqNum);
    volume->volSeqNum[1] = Stored16(d + kVdSeqNum + 2);
    volume->logicalBlockSize = Le16(d + kVdBlockSize);
    volume->logicalBlockSizeBE = Stored16(d + kVdBlockSize + 2);
    volume->pathTableSize[0] = Le32(d + kVdPathTableSize);
    volume->pathTableSize[1] = Stored32(d + kVdPathTableSize + 4);
    for (int i = 0; i < 8; i++) volume->pathTableLocs[i] = Stored16(d + kVdPathTableLocs + 2 * i);

    // The root record is 34 bytes; it may claim more, and the rest of the
    // descriptor is what is really there to decode from. A damaged root
    // record still mounts; running out of memory while decoding it does not.
    const status_t root = InitNode(&volume->rootNode, d + kVdRootRecord, kVolDescReadSize - kVdRootRecord, nullptr);
    volume->rootNode.id = kRootNodeId;

    CopyIdentifier(volume->volSetId, d + kVdVolSetId, 128);
    CopyIdentifier(volume->publisherId, d + kVdPublisherId, 128);
    CopyIdentifier(volume->preparerId, d + kVdPreparerId, 128);
    CopyIdentifier(volume->appId, d + kVdAppId, 128);
    CopyIdentifier(volume->copyrightFileId, d + kVdCopyrightId, 37);
    CopyIdentifier(volume->abstractFileId, d + kVdAbstractId, 37);
    CopyIdentifier(volume->biblioFileId, d + kVdBiblioId, 37);
    InitVolDate(&volume->createDate, d + kVdCreateDate);
    InitVolDate(&volume->modifyDate, d + kVdModifyDate);
    InitVolDate(&volume->expireDate, d + kVdExpireDate);
    InitVolDate(&volume->effectiveDate, d + kVdEffectiveDate);
    volume->fileStructVersion = d[kVdFileStructVersion];
    return root == kern::kNoMemory ? root : kern::kOk;
}

status_t ISOMount(const char* path, IsoVolume** out, uint32_t sessionStart) {
    *out = nullptr;
    IsoVolume* volume = static_cast<IsoVolume*>(kern::calloc(1, sizeof(IsoVolume)));
    if (volume == nullptr) return kern::kNoMemory;

    volume->fd = kern::open(path, 0);
    if (volume->fd < 0) {
        kern::free(volume);
        return kern::kBadValue;
    }

    uint8_t descriptor[kVolDescReadSize];
    if (!IsUsableDevice(volume->fd) ||
        kern::read_pos(volume->fd, VolumeDescriptorPosition(sessionStart), descriptor, sizeof descriptor) <
            static_cast<long>(sizeof descriptor) ||
        kern::strncmp(reinterpret_cast<const char*>(descriptor + kVdStdId), kISO9660IDString,
                      5) != 0) {
        kern::close(volume->fd);
        kern::free(volume);
        return kern::kBadValue;
    }

    const status_t status = InitVolDesc(volume, descriptor);
    if (status != kern::kOk) {
        FreeNodeStrings(&volume->rootNode);
        kern::close(volume->fd);
        kern::free(volume);
        return status;
    }
    volume->sessionStart = sessionStart;
    kern::strncpy(volume->devicePath, path, sizeof volume->devicePath - 1);
    kern::init_cache_for_device(volume->fd, static_cast<int64_t>(volume->volSpaceSize));
    *out = volume;
    return kern::kOk;
}
