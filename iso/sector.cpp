// The sector reader: 2048-byte blocks through positional reads, and raw
// 2352-byte sectors through a SCSI MMC READ CD command sent with the raw
// device command.
#include "iso/iso.h"

namespace {

// READ CD (MMC-3 6.19).
constexpr uint8_t kReadCdOpcode = 0xBE;
constexpr uint8_t kReadCdCdbLength = 12;
// Sync, all headers, user data, EDC and ECC: the whole 2352 bytes.
constexpr uint8_t kReadCdWholeSector = 0xF8;
constexpr int64_t kRawCommandTimeout = 10000000;   // microseconds

int32_t ReadRawSectors(int fd, uint32_t block, void* buffer, uint32_t count) {
    const uint8_t sectors = static_cast<uint8_t>(count & 0xFF);
    kern::ScsiPassThrough command = {};
    const uint32_t address = kern::__swap_int32(block);   // most significant byte first
    command.cdb[0] = kReadCdOpcode;
    kern::memcpy(&command.cdb[2], &address, 4);
    command.cdb[8] = sectors;
    command.cdb[9] = kReadCdWholeSector;
    command.cdbLength = kReadCdCdbLength;
    command.flags = kern::kScsiDataIn;
    command.buffer = buffer;
    command.bufferLength = kRawSectorSize * sectors;
    command.timeout = kRawCommandTimeout;

    if (kern::ioctl(fd, kern::kRawDeviceCommand, &command, sizeof command) < 0) {
        kern::dprintf("ZQ_RAW_DEVICE_COMMAND failed %s\n", kern::strerror(*kern::_errnop()));
        return kern::kRawReadFailed;
    }
    if (command.camStatus != kern::kCamRequestCompleted) {
        kern::dprintf("ReadBlock: CAM error\n");
        return kern::kRawReadFailed;
    }
    if (command.scsiStatus != 0) {
        kern::dprintf("ReadBlock: SCSI error\n");
        return kern::kRawReadFailed;
    }
    return sectors;
}

}  // namespace

int32_t ReadBlock(int fd, uint32_t block, void* buffer, uint32_t count, uint32_t blockSize) {
    if (blockSize == kDeviceBlockSize) {
        const long got = kern::read_pos(fd, static_cast<int64_t>(block) * kDeviceBlockSize,
                                        buffer, static_cast<size_t>(count) * kDeviceBlockSize);
        if (got < 0) return *kern::_errnop();
        return static_cast<int32_t>(got / kDeviceBlockSize);
    }
    if (blockSize == kRawSectorSize) return ReadRawSectors(fd, block, buffer, count);
    kern::dprintf("Invalid Block Size, %i\n", static_cast<int>(blockSize));
    return kern::kBadBlockSize;
}
