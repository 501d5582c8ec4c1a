// Devices behind the kernel's descriptors: what kern::open hands out for an
// image file, a block device, a raw 2352-byte image (.bin or .cue) or an
// in-memory image, and the pieces of them that are worth testing alone (the
// cue sheet reader, the sector layout of raw images, the SG_IO translation of
// the raw device command). Internal to the host.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "kernel/kernel.h"

namespace host {

// One opened device. Every call returns 0 (or a byte count) on success and
// -errno on failure.
class Device {
public:
    virtual ~Device() = default;
    virtual long ReadPos(int64_t pos, void* buffer, size_t count) = 0;
    // `count` bytes at `pos` into `buffer` and the `more` bytes after them
    // into `extra`, in one request where the device can (a file's whole
    // blocks and the partial block after them); the bytes read in all.
    virtual long ReadPosThenMore(int64_t pos, void* buffer, size_t count, void* extra, size_t more) {
        const long got = ReadPos(pos, buffer, count);
        if (got != static_cast<long>(count) || more == 0)
            return got;
        const long after = ReadPos(pos + static_cast<int64_t>(count), extra, more);
        return after < 0 ? got : got + after;
    }
    virtual int Stat(kern::stat* st) = 0;
    // Operation 7. Image files have no geometry: the module then falls back
    // to the file type.
    virtual int Geometry(kern::DeviceGeometry*) { return -ENOTTY; }
    // Operation 10102. Devices without a way to send a command block refuse.
    virtual int RawCommand(kern::ScsiPassThrough*) { return -ENOTTY; }
};

// Opens what `path` names as a device (memory devices first).
int OpenDevice(const std::string& path, std::unique_ptr<Device>* out);

// pread until `count` bytes or the end of the file.
long ReadFully(int fd, void* buffer, size_t count, int64_t pos);

// A device over an open descriptor, which it closes when it goes: an image
// file as it stands, and the base of the block device and the raw image.
class FdDevice : public Device {
public:
    explicit FdDevice(int fd) : fd_(fd) {}
    ~FdDevice() override;
    long ReadPos(int64_t pos, void* buffer, size_t count) override;
    long ReadPosThenMore(int64_t pos, void* buffer, size_t count, void* extra, size_t more) override;
    int Stat(kern::stat* st) override;

protected:
    // The bytes the device holds, for its status.
    virtual int64_t Size(const struct ::stat& s);
    int fd_;
};

// ---- images read through a disc layout (raw_image.cpp) -------------------

struct DiscLayout;

// The mode byte of a raw sector's header, when sector 16 (the volume
// descriptor) starts with the sync pattern; else 0.
int RawSectorMode(int fd);
// The layout of the container at `path` (host/containers.h), by its name:
// -ENOTSUP when no container reader takes it (a plain image), else 0 or
// -errno with the reason in *why.
int OpenLayout(const std::string& path, std::shared_ptr<const DiscLayout>* out, std::string* why);
// `inner` read as the disc from address `firstBlock` on (a session cut out
// of its disc): blocks before it fail to read.
std::unique_ptr<Device> NewShiftedDevice(std::unique_ptr<Device> inner, int64_t firstBlock);

// A device's read that failed on a sector it holds (a check that failed,
// an audio track, a block outside the image): noted for the calling
// thread, so that the message for the failure can name the block and why.
void NoteBadSector(uint64_t block, std::string why);
// A read of `device` that keeps, for the calling thread, the bad sector it
// met (TakeBadSector) and, with `shortReads`, where the device ended
// (TakeShortRead), as kern::read_pos does; the bytes read or -errno.
long ReadNoting(Device& device, int64_t pos, void* buffer, size_t count, bool shortReads);

// ---- read-ahead (read_ahead.cpp) -----------------------------------------

// `inner` behind read-ahead windows that serve small reads; on a
// seek-bound device (see SeekBound) larger windows, and a thread that reads
// ahead of reads going forward.
std::unique_ptr<Device> WithReadAhead(std::unique_ptr<Device> inner, bool seekBound);
// The shape of the read-ahead for one kind of device: the windows' size;
// whether a miss just past the last read is read from where that read ended
// (on devices where a seek costs more than the bytes in between); and, when
// streamRange is not 0, reads going forward read ahead in ranges of that
// size by streamAhead threads of the device's own.
struct ReadAheadProfile {
    size_t windowSize;
    bool forwardMisses;
    size_t streamRange;
    int64_t streamAhead;
};
std::unique_ptr<Device> WithReadAhead(std::unique_ptr<Device> inner, const ReadAheadProfile& profile);

// ---- raw 2352-byte sectors -----------------------------------------------

inline constexpr uint32_t kSectorUserSize = 2048;
inline constexpr uint32_t kRawSectorSize = 2352;
// Where the 2048 user bytes start in a raw sector: after the 12-byte sync
// pattern and the 4-byte header (Mode 1), and after the 8-byte subheader too
// (Mode 2 Form 1).
inline constexpr uint32_t UserDataOffset(int mode) { return mode == 1 ? 16 : 24; }

// ---- SCSI --------------------------------------------------------------

// READ CD (MMC): a 12-byte command; the fields byte asks for whole 2352-byte
// sectors (sync, headers, user data, EDC/ECC) with no sub-channel data.
inline constexpr uint8_t kReadCdOpcode = 0xBE;
inline constexpr uint8_t kReadCdLength = 12;
inline constexpr uint8_t kReadCdWholeSector = 0xF8;
// The geometry's device type of a CD-ROM drive (the SCSI peripheral device
// type of an optical drive); 0 is a disk.
inline constexpr uint8_t kDeviceTypeCdRom = 5;
inline constexpr uint8_t kDeviceTypeDisk = 0;

inline constexpr uint8_t kScsiGood = 0;
inline constexpr uint8_t kScsiCheckCondition = 2;
// CAM status values reported besides "request completed".
inline constexpr uint8_t kCamRequestError = 4;
inline constexpr uint8_t kCamTimeout = 0x0b;

// The ioctl entry point, replaceable so the translation can be tested
// against a fake.
using IoctlFunction = int (*)(int fd, unsigned long request, void* arg);

// Sends the command of `record` through Linux SG_IO on `fd` and fills the
// record's two status bytes. Returns 0, or -errno when the ioctl itself
// fails.
int SendScsiCommand(int fd, kern::ScsiPassThrough* record, IoctlFunction ioctlFunction);

}  // namespace host
