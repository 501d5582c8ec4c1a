// Node loading and release: NodeIds into node records and back, and the
// access check.
#include "iso/ondisc.h"
#include "kernel_interface/fs_ops.h"

namespace {

// Rock Ridge relocates deep directories: the placeholder record left in the
// parent carries a CL entry, and mastering tools record it with a data
// length of 0. The directory's own "." record, at the start of the child
// extent, has the real length; without it the tree below would read empty.
// A child without a "." record keeps the placeholder's length; a child
// beyond the device's end, a device error or no memory fails the load, so
// that a directory is not shown empty because of a missing block.
status_t AdoptRelocatedLength(const IsoVolume* volume, IsoNode* node) {
    uint8_t block[kDeviceBlockSize];
    const int32_t got = ReadBlock(volume->fd, node->startBlock, block, 1, kDeviceBlockSize);
    if (got < 0) return got;
    if (got == 0) return kern::kIoError;
    IsoNode self = {};
    const status_t status = InitNode(&self, block, sizeof block, nullptr);
    if (status == kern::kOk) node->dataLength = self.dataLength;
    FreeNodeStrings(&self);
    return status == kern::kNoMemory ? status : kern::kOk;
}

}  // namespace

status_t fs_read_vnode(void* volumeCookie, uint64_t id, int32_t, void** out) {
    IsoVolume* volume = static_cast<IsoVolume*>(volumeCookie);
    // The root node lives inside the volume record: no copy, no read.
    if (id == kRootNodeId) {
        *out = &volume->rootNode;
        return kern::kOk;
    }
    const auto [blockNumber, offset] = SplitNodeId(id);

    IsoNode* node = static_cast<IsoNode*>(kern::calloc(1, sizeof(IsoNode)));
    if (node == nullptr) return kern::kNoMemory;

    uint8_t block[kDeviceBlockSize];
    const int32_t got = ReadBlock(volume->fd, blockNumber, block, 1, kDeviceBlockSize);
    status_t status = kern::kOk;
    if (got < 0)
        status = got;
    else if (got == 0)   // the device ends before the record: it is missing, not bad
        status = kern::kIoError;
    else if (offset >= volume->logicalBlockSize || offset >= kDeviceBlockSize)
        status = kern::kBadValue;
    else
        status = InitNode(volume, node, block + offset, kDeviceBlockSize - offset, nullptr);
    // A file recorded in sections is loaded from its first record.
    if (status == kern::kOk) status = AttachSections(volume, node, blockNumber, offset, block);

    if (status != kern::kOk) {
        FreeNodeStrings(node);
        kern::free(node);
        return status;
    }
    const bool madeDirectoryByCl = (block[offset + ondisc::kDirRecFlags] & kFileFlagDirectory) == 0 &&
                                   (node->fileFlags & kFileFlagDirectory) != 0;
    if (madeDirectoryByCl) status = AdoptRelocatedLength(volume, node);
    if (status != kern::kOk) {
        FreeNodeStrings(node);
        kern::free(node);
        return status;
    }
    node->id = id;
    *out = node;
    return kern::kOk;
}

status_t fs_write_vnode(void*, void* nodeCookie, int32_t) {
    IsoNode* node = static_cast<IsoNode*>(nodeCookie);
    if (node == nullptr) return kern::kOk;
    // The root node belongs to the volume record and goes with it.
    if (node->id == kRootNodeId) return kern::kOk;
    FreeNodeStrings(node);
    kern::free(node);
    return kern::kOk;
}

status_t fs_access(void*, void*, int32_t mode) {
    // Nothing on the volume can be written; who asks is the kernel's matter.
    if (mode & kern::kAccessWrite) return kern::kReadOnlyDevice;
    return kern::kOk;
}
