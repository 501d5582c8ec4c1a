// Node status: a POSIX status record from the node the kernel holds. The
// device is not read.
#include "kernel_interface/fs_ops.h"

namespace {

constexpr uint32_t kPreferredIoSize = 0x10000;

}  // namespace

status_t fs_rstat(void* volumeCookie, void* nodeCookie, kern::stat* st) {
    const IsoVolume* volume = static_cast<const IsoVolume*>(volumeCookie);
    const IsoNode* node = static_cast<const IsoNode*>(nodeCookie);
    kern::dprintf("fs_rstat - ENTER\n");
    st->st_dev = volume->hostVolumeId;
    st->st_ino = node->id;
    st->st_mode = node->rrAttr[0].st_mode;
    st->st_nlink = node->rrAttr[0].st_nlink;
    st->st_uid = node->rrAttr[0].st_uid;
    st->st_gid = node->rrAttr[0].st_gid;
    st->st_size = node->sections != nullptr ? static_cast<int64_t>(node->sectionsLength)
                                            : static_cast<int64_t>(node->dataLength);
    // A zisofs file's size is what it inflates to.
    if ((volume->options & kern::kMountZisofs) != 0 && IsZisofsFile(node)) st->st_size = node->zfSize;
    st->st_blksize = kPreferredIoSize;
    int32_t seconds = 0;
    if (ConvertRecDate(&node->recordingDate, &seconds) == kern::kOk) {
        st->st_atime32 = seconds;
        st->st_mtime32 = seconds;
        st->st_ctime32 = seconds;
    }
    kern::dprintf("fs_rstat - EXIT, result is %s\n", kern::strerror(kern::kOk));
    return kern::kOk;
}
