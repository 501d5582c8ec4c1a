// Name lookup, one component at a time, and symbolic-link targets. The
// lookup scans the directory extent itself, block by block, and forms the
// same NodeIds as the directory cursor.
#include "kernel_interface/fs_ops.h"

namespace {

bool IsSymbolicLink(const IsoNode* node) {
    return (node->rrAttr[0].st_mode & kern::kTypeMask) == kern::kTypeLink;
}

// "." and ".." come from the directory node, never from its records.
status_t WalkToKnown(const IsoVolume* volume, NodeId id, uint64_t* outId) {
    void* node = nullptr;
    if (kern::get_vnode(volume->hostVolumeId, id, &node) != kern::kOk) return kern::kBadValue;
    *outId = id;
    return kern::kOk;
}

}  // namespace

status_t fs_walk(void* volumeCookie, void* dirCookie, const char* name, char** newPath,
                 uint64_t* outId) {
    const IsoVolume* volume = static_cast<const IsoVolume*>(volumeCookie);
    const IsoNode* dir = static_cast<const IsoNode*>(dirCookie);

    if (StringsEqual(name, ".")) return WalkToKnown(volume, dir->id, outId);
    if (StringsEqual(name, "..")) {
        // The root is its own parent. A directory no lookup has reached yet
        // has no known parent, and NodeId 0 names no record.
        if (dir->id == kRootNodeId) return WalkToKnown(volume, kRootNodeId, outId);
        const NodeId parent = __atomic_load_n(&dir->parentId, __ATOMIC_RELAXED);
        if (parent == 0) return kern::kEntryNotFound;
        return WalkToKnown(volume, parent, outId);
    }

    status_t status = kern::kEntryNotFound;
    IsoNode* found = nullptr;
    NodeId foundId = 0;
    const uint64_t length = dir->dataLength;
    uint8_t block[kDeviceBlockSize];
    const bool multiExtent = (volume->options & kern::kMountMultiExtent) != 0;
    uint32_t resumeAt = 0;   // where the first block's records start, after a run of sections
    bool failed = false;
    // Each block read scans 2048 bytes, whatever the descriptor's logical
    // block size claims, so a bogus size cannot stall the scan.
    for (uint64_t blockNumber = dir->startBlock, scanned = 0;
         scanned < length && found == nullptr && !failed;
         blockNumber++, scanned += kDeviceBlockSize) {
        const int32_t got = ReadBlock(volume->fd, static_cast<uint32_t>(blockNumber), block, 1,
                                      kDeviceBlockSize);
        if (got < 0) {
            status = got;
            break;
        }
        if (got == 0) {
            // The device ends inside the directory: the name may lie in
            // the part that is missing, so its absence is not known.
            status = kern::kIoError;
            break;
        }

        uint32_t offset = resumeAt;
        resumeAt = 0;
        while (offset < kDeviceBlockSize && scanned + offset < length && block[offset] != 0 &&
               found == nullptr) {
            IsoNode scratch = {};
            uint32_t recordLength = 0;
            const status_t decoded = InitNode(volume, &scratch, block + offset,
                                              kDeviceBlockSize - offset, &recordLength);
            // A file recorded in sections is found by its first record and
            // passed over whole, as the listing shows it.
            SectionRun run = {};
            if (decoded == kern::kOk && multiExtent && StartsSectionRun(volume, &scratch)) {
                const uint64_t end = static_cast<uint64_t>(dir->startBlock) * kDeviceBlockSize + length;
                const status_t ran = FindSections(volume, static_cast<uint32_t>(blockNumber), offset,
                                                  block, end, nullptr, &run);
                if (ran != kern::kOk) {
                    status = ran;
                    failed = true;
                    FreeNodeStrings(&scratch);
                    break;
                }
            }
            const uint32_t endBlock = run.endBlock;
            const uint32_t endOffset = run.endOffset;
            if (decoded != kern::kOk) {
                status = decoded;   // passed over; reported only if nothing is found
            } else if (StringsEqual(scratch.name, name)) {
                const NodeId id = FormNodeId(blockNumber, offset);
                void* node = nullptr;
                if (kern::get_vnode(volume->hostVolumeId, id, &node) == kern::kOk) {
                    found = static_cast<IsoNode*>(node);
                    foundId = id;
                    status = kern::kOk;
                    __atomic_store_n(&found->parentId, dir->id, __ATOMIC_RELAXED);
                } else {
                    status = kern::kBadValue;   // a later record of the name may still do
                }
            }
            FreeNodeStrings(&scratch);
            if (run.count <= 1) {
                offset += recordLength;
            } else if (endBlock == blockNumber) {
                offset = endOffset;
            } else {
                // The run ends in a later block: the scan goes on there.
                scanned += (endBlock - 1 - blockNumber) * kDeviceBlockSize;
                blockNumber = endBlock - 1;
                resumeAt = endOffset;
                break;
            }
        }
    }
    if (found == nullptr) return status;

    if (newPath != nullptr && IsSymbolicLink(found)) {
        // A link without a target leads nowhere.
        status = found->linkTarget != nullptr ? kern::new_path(found->linkTarget, newPath)
                                              : kern::kEntryNotFound;
        kern::put_vnode(volume->hostVolumeId, foundId);
    }
    if (status == kern::kOk) *outId = foundId;
    return status;
}

status_t fs_readlink(void*, void* nodeCookie, char* buffer, size_t* length) {
    const IsoNode* node = static_cast<const IsoNode*>(nodeCookie);
    if (!IsSymbolicLink(node)) {
        *length = 0;
        return kern::kBadValue;
    }
    // A link whose mode says so but which has no SL text reads as empty.
    const size_t n = node->linkTarget != nullptr ? StringLength(node->linkTarget) : 0;
    const size_t copied = n < *length ? n : *length;
    if (copied > 0) kern::memcpy(buffer, node->linkTarget, copied);
    *length = copied;
    return kern::kOk;
}
