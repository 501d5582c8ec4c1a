// Whole-volume operations: mount, unmount and volume status.
#include "iso/susp.h"
#include "kernel_interface/fs_ops.h"

const char gFSName[8] = "ISO9660";

namespace {

constexpr uint32_t kVolumeFlags = 0x1 | 0x4;
constexpr uint64_t kTransferSize = 0x10000;

// The volume record goes with the strings of the root node inside it.
void FreeVolume(IsoVolume* volume) {
    FreeNodeStrings(&volume->rootNode);
    kern::free(volume);
}

}  // namespace

// `options` carries the option bits (kern::kMount*); bits this module does
// not know are ignored, and 0 reads the volume exactly as ever.
// `sessionStart`, when not 0, is the first block of the session whose
// volume is read: its descriptors start 16 blocks later.
status_t fs_mount(int32_t volumeId, const char* device, uint32_t options, uint32_t sessionStart, uint32_t,
                  void** volumeOut, uint64_t* rootId) {
    IsoVolume* volume = nullptr;
    status_t status = ISOMount(device, &volume, sessionStart);
    if (status != kern::kOk) return status;

    volume->options = options & kern::kMountAllOptions;
    if (volume->options & kern::kMountXaRockRidge) status = FindRockRidgeSkip(volume);
    if (status == kern::kOk && (volume->options & kern::kMountJoliet)) status = SelectJolietTree(volume);
    if (status != kern::kOk) {
        kern::remove_cached_device_blocks(volume->fd, 0);
        kern::close(volume->fd);
        FreeVolume(volume);
        return status;
    }

    volume->hostVolumeId = volumeId;
    // The kernel's root node is the record embedded in the volume, not a copy.
    if (kern::new_vnode(volumeId, kRootNodeId, &volume->rootNode) != kern::kOk) {
        kern::remove_cached_device_blocks(volume->fd, 0);
        kern::close(volume->fd);
        FreeVolume(volume);
        return kern::kBadValue;
    }
    *rootId = kRootNodeId;
    *volumeOut = volume;
    return kern::kOk;
}

status_t fs_unmount(void* volumeCookie) {
    IsoVolume* volume = static_cast<IsoVolume*>(volumeCookie);
    const status_t status = kern::close(volume->fd);
    FreeVolume(volume);
    return status;
}

status_t fs_rfsstat(void* volumeCookie, kern::VolumeInfo* info) {
    const IsoVolume* volume = static_cast<const IsoVolume*>(volumeCookie);
    info->fsFlags = kVolumeFlags;
    info->fsBlockSize = volume->logicalBlockSize;
    info->ioSize = kTransferSize;
    info->totalBlocks = volume->volSpaceSize;
    info->freeBlocks = 0;
    kern::strncpy(info->deviceName, volume->devicePath, sizeof info->deviceName);
    kern::strncpy(info->volumeName, volume->volumeId, sizeof info->volumeName);
    kern::memcpy(info->fsName, gFSName, sizeof gFSName);
    return kern::kOk;
}
