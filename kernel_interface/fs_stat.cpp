// Node status: a POSIX status record from the node the kernel holds. The
// device is not read.
#include "kernel_interface/fs_ops.h"

namespace {

// Fills the caller's record from the loaded node and the volume's host id. The result is kOk on
// every path, whether or not the date converts.
constexpr uint32_t kPreferredIoSize = 0x10000;

// A time as the 32-bit field holds it without the widetimes option: within
// its range, saturated outside it.
int32_t Saturated(int64_t seconds) {
    if (seconds > 2147483647) return 2147483647;
    if (seconds < -2147483647 - 1) return -2147483647 - 1;
    return static_cast<int32_t>(seconds);
}

// The high part of a wide time, as the signed byte st_rdev holds.
uint32_t HighByte(int64_t seconds) {
    int64_t high = seconds >> 32;
    if (high > 127) high = 127;
    if (high < -128) high = -128;
    return static_cast<uint8_t>(static_cast<int8_t>(high));
}

// With rrtimes, TF's access, modification and attribute-change times where
// the record's TF entries give them, the record's date for the rest; with
// widetimes, every time over its full range: the low 32 bits in the time
// fields, the high ones in st_rdev (access in bits 0-7, modification in
// 8-15, change in 16-23).
void SetTimes(const IsoVolume* volume, const IsoNode* node, kern::stat* st) {
    const bool wide = (volume->options & kern::kMountWideTimes) != 0;
    int64_t recorded = 0;
    if (wide) {
        recorded = WideRecDate(&node->recordingDate);
    } else {
        int32_t seconds = 0;
        ConvertRecDate(&node->recordingDate, &seconds);
        recorded = seconds;
    }
    int64_t access = recorded;
    int64_t modify = recorded;
    int64_t change = recorded;
    if ((volume->options & kern::kMountRrTimes) != 0) {
        if (node->tfMask & kTfAccess) access = node->tfAccess;
        if (node->tfMask & kTfModify) modify = node->tfModify;
        if (node->tfMask & kTfChange) change = node->tfChange;
    }
    if (!wide) {
        st->st_atime32 = Saturated(access);
        st->st_mtime32 = Saturated(modify);
        st->st_ctime32 = Saturated(change);
        return;
    }
    st->st_atime32 = static_cast<int32_t>(static_cast<uint32_t>(access & 0xFFFFFFFF));
    st->st_mtime32 = static_cast<int32_t>(static_cast<uint32_t>(modify & 0xFFFFFFFF));
    st->st_ctime32 = static_cast<int32_t>(static_cast<uint32_t>(change & 0xFFFFFFFF));
    st->st_rdev = HighByte(access) | (HighByte(modify) << 8) | (HighByte(change) << 16);
}

}  // namespace

status_t fs_rstat(void* volumeCookie, void* nodeCookie, kern::stat* st) {
    const IsoVolume* volume = static_cast<const IsoVolume*>(volumeCookie);
    const IsoNode* node = static_cast<const IsoNode*>(nodeCookie);
    kern::dprintf("fs_rstat - ENTER\n");
    // A file recorded in sections whose run has no final section has no
    // size to give: its status is an I/O error, as its reads are.
    if (node->sectionsDamaged) {
        kern::dprintf("fs_rstat - EXIT, result is %s\n", kern::strerror(kern::kIoError));
        return kern::kIoError;
    }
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
    const uint32_t timeOptions = volume->options & (kern::kMountRrTimes | kern::kMountWideTimes);
    int32_t seconds = 0;
    if (timeOptions == 0) {
        if (ConvertRecDate(&node->recordingDate, &seconds) == kern::kOk) {
            st->st_atime32 = seconds;
            st->st_mtime32 = seconds;
            st->st_ctime32 = seconds;
        }
    } else {
        SetTimes(volume, node, st);
    }
    kern::dprintf("fs_rstat - EXIT, result is %s\n", kern::strerror(kern::kOk));
    return kern::kOk;
}
