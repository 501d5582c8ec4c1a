// Devices and the descriptor table behind kern::open, close, fstat, ioctl and
// read_pos. A descriptor names one Device:
//   - an image file (or anything else that opens, a directory included): no
//     geometry, so the module goes by the file type;
//   - a Linux block device: geometry from BLKSSZGET, raw commands through
//     SG_IO when the device takes them;
//   - a raw image of 2352-byte sectors (a .bin, or the .bin a .cue names):
//     read_pos sees the 2048 user bytes of each sector, READ CD sees whole
//     sectors;
//   - an in-memory image registered by name.
// The table is shared by all threads; a call holds the table's lock only to
// find its device, never during the device's I/O. Descriptors of one file
// share one device while any is open. Raw images and the opening
// of a cue sheet's file are in raw_image.cpp, the read-ahead windows that
// every device but a memory one stands behind in read_ahead.cpp.
#include <fcntl.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "host/chd.h"
#include "host/device.h"
#include "host/disc_layout.h"
#include "host/host.h"
#include "host/http.h"
#include "host/placement.h"

namespace host {
namespace {

void FillStat(const struct ::stat& s, int64_t size, kern::stat* st) {
    *st = {};
    st->st_dev = static_cast<int32_t>(s.st_dev);
    st->st_ino = s.st_ino;
    st->st_mode = s.st_mode;
    st->st_nlink = static_cast<uint32_t>(s.st_nlink);
    st->st_uid = s.st_uid;
    st->st_gid = s.st_gid;
    st->st_size = size;
    st->st_rdev = static_cast<uint32_t>(s.st_rdev);
    st->st_blksize = static_cast<uint32_t>(s.st_blksize);
    st->st_atime32 = static_cast<int32_t>(s.st_atime);
    st->st_mtime32 = static_cast<int32_t>(s.st_mtime);
    st->st_ctime32 = static_cast<int32_t>(s.st_ctime);
}

class BlockDevice : public FdDevice {
public:
    BlockDevice(int fd, bool scsi) : FdDevice(fd), scsi_(scsi) {}
    int Geometry(kern::DeviceGeometry* g) override {
        int sectorSize = 0;
        uint64_t bytes = 0;
        if (::ioctl(fd_, BLKSSZGET, &sectorSize) < 0 || ::ioctl(fd_, BLKGETSIZE64, &bytes) < 0)
            return -errno;
        *g = {};
        g->bytesPerSector = static_cast<uint32_t>(sectorSize);
        g->sectorsPerTrack = 1;
        g->headCount = 1;
        g->cylinderCount = static_cast<uint32_t>(
            std::min<uint64_t>(sectorSize > 0 ? bytes / sectorSize : 0, UINT32_MAX));
        g->deviceType = scsi_ && sectorSize == 2048 ? kDeviceTypeCdRom : kDeviceTypeDisk;
        g->readOnly = 1;
        return 0;
    }
    int RawCommand(kern::ScsiPassThrough* record) override {
        if (!scsi_)
            return -ENOTTY;
        return SendScsiCommand(fd_, record, [](int fd, unsigned long request, void* arg) {
            return ::ioctl(fd, request, arg);
        });
    }

protected:
    int64_t Size(const struct ::stat&) override {
        uint64_t bytes = 0;
        return ::ioctl(fd_, BLKGETSIZE64, &bytes) < 0 ? 0 : static_cast<int64_t>(bytes);
    }

private:
    bool scsi_;
};

class MemoryDevice : public Device {
public:
    MemoryDevice(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    long ReadPos(int64_t pos, void* buffer, size_t count) override {
        if (pos < 0)
            return -EINVAL;
        if (static_cast<uint64_t>(pos) >= size_)
            return 0;
        count = std::min<size_t>({count, size_ - pos, LONG_MAX});
        std::memcpy(buffer, data_ + pos, count);
        return static_cast<long>(count);
    }
    int Stat(kern::stat* st) override {
        *st = {};
        st->st_mode = kern::kTypeRegular | 0444;
        st->st_nlink = 1;
        st->st_size = static_cast<int64_t>(size_);
        return 0;
    }

private:
    const uint8_t* data_;
    size_t size_;
};

std::mutex gMemoryMutex;
std::map<std::string, std::pair<const uint8_t*, size_t>> gMemoryDevices;

// Whether a block device takes SCSI commands through SG_IO.
bool TakesScsiCommands(int fd) {
    int version = 0;
    return ::ioctl(fd, SG_GET_VERSION_NUM, &version) == 0 && version >= 30000;
}

// ---- the descriptor table --------------------------------------------------

constexpr int kFirstDescriptor = 3;   // keeps 0 free: zero-filled records hold it
std::mutex gTableMutex;
std::vector<std::shared_ptr<Device>> gTable;

int Install(std::shared_ptr<Device> device) {
    std::lock_guard lock(gTableMutex);
    auto slot = std::find(gTable.begin(), gTable.end(), nullptr);
    if (slot == gTable.end())
        slot = gTable.insert(gTable.end(), nullptr);
    *slot = std::move(device);
    return kFirstDescriptor + static_cast<int>(slot - gTable.begin());
}

std::shared_ptr<Device> Lookup(int fd) {
    std::lock_guard lock(gTableMutex);
    size_t i = static_cast<size_t>(fd - kFirstDescriptor);
    return fd >= kFirstDescriptor && i < gTable.size() ? gTable[i] : nullptr;
}

// Descriptors of one file share its device while any of them is open, as
// every opener of a disc shares a kernel's cache of it: a second reader of
// an image (an extraction looking up where its files lie while the volume
// is mounted) finds what the first one's read-ahead holds, and a drive that
// pays for seeks is not sent back over it. A device is known by the path it
// was opened by (a cue sheet and its .bin read differently) and the file
// that path reached (a file put in its place is a new device).
std::mutex gSharedMutex;
std::map<std::string, std::weak_ptr<Device>> gShared;

std::string SharingKey(const std::string& path, Device& device) {
    kern::stat st{};
    if (device.Stat(&st) != 0)
        return {};
    const ImageReading reading = ImageReadingOf(path);
    return path + '\0' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
           (reading.checkSectors ? "checked:" : "unchecked:") + std::to_string(reading.firstBlock);
}

// The calling thread's last short read, for the message that reports the
// failure it causes.
thread_local std::optional<ShortRead> tShortRead;
// The bad sector a device met in the calling thread's current read, and
// the last one that made a read fail.
thread_local std::optional<BadSector> tPendingBadSector;
thread_local std::optional<BadSector> tBadSector;

std::mutex gReadingMutex;
std::map<std::string, ImageReading> gReadings;

std::atomic<void (*)(const std::string&)> gNoticeSink{nullptr};

void NoteShortRead(Device& device, int64_t missing) {
    kern::stat st{};
    const int64_t size = device.Stat(&st) == 0 ? st.st_size : missing;
    tShortRead = ShortRead{static_cast<uint64_t>(missing) / kSectorUserSize,
                           static_cast<uint64_t>(size) / kSectorUserSize};
}

// A service's failure: the error number for _errnop, and -1.
int Fail(int negativeErrno) {
    *kern::_errnop() = negativeErrno;
    return -1;
}

}  // namespace

// ---- descriptors of image files and devices ----------------------------------

namespace {

// Fills `parts` (at most two buffers, one after the other on the device)
// from `pos` on until they are full or the file ends: the bytes read, or
// -errno when nothing could be read.
long ReadPartsFully(int fd, const iovec* parts, int count, int64_t pos) {
    size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += parts[i].iov_len;
    size_t done = 0;
    while (done < total) {
        // The parts not yet filled, from where the last read stopped.
        iovec left[2];
        int n = 0;
        for (size_t i = 0, at = 0; i < static_cast<size_t>(count); at += parts[i].iov_len, ++i) {
            if (done >= at + parts[i].iov_len)
                continue;
            const size_t skip = done > at ? done - at : 0;
            left[n++] = {static_cast<char*>(parts[i].iov_base) + skip, parts[i].iov_len - skip};
        }
        const ssize_t got = ::preadv(fd, left, n, static_cast<off_t>(pos + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return done ? static_cast<long>(done) : -errno;
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return static_cast<long>(done);
}

}  // namespace

long ReadFully(int fd, void* buffer, size_t count, int64_t pos) {
    if (pos < 0)
        return -EINVAL;
    const iovec part = {buffer, std::min<size_t>(count, LONG_MAX)};
    return ReadPartsFully(fd, &part, 1, pos);
}

FdDevice::~FdDevice() { ::close(fd_); }

long FdDevice::ReadPos(int64_t pos, void* buffer, size_t count) { return ReadFully(fd_, buffer, count, pos); }

long FdDevice::ReadPosThenMore(int64_t pos, void* buffer, size_t count, void* extra, size_t more) {
    if (pos < 0)
        return -EINVAL;
    if (count > LONG_MAX / 2 || more > LONG_MAX / 2)
        return Device::ReadPosThenMore(pos, buffer, count, extra, more);
    const iovec parts[2] = {{buffer, count}, {extra, more}};
    return ReadPartsFully(fd_, parts, 2, pos);
}

int FdDevice::Stat(kern::stat* st) {
    struct ::stat s;
    if (::fstat(fd_, &s) < 0)
        return -errno;
    FillStat(s, Size(s), st);
    return 0;
}

int64_t FdDevice::Size(const struct ::stat& s) { return s.st_size; }


void NoteBadSector(uint64_t block, std::string why) { tPendingBadSector = BadSector{block, std::move(why)}; }

long ReadNoting(Device& device, int64_t pos, void* buffer, size_t count, bool shortReads) {
    tPendingBadSector.reset();
    const long n = device.ReadPos(pos, buffer, count);
    if ((n < 0 || static_cast<size_t>(n) < count) && tPendingBadSector) {
        // The read stopped at a sector the image holds but could not serve.
        tBadSector = std::move(tPendingBadSector);
        tPendingBadSector.reset();
    } else if (shortReads && n >= 0 && static_cast<size_t>(n) < count && pos >= 0) {
        NoteShortRead(device, pos + n);
    }
    return n;
}

bool TakeBadSector(BadSector* out) {
    if (!tBadSector)
        return false;
    *out = std::move(*tBadSector);
    tBadSector.reset();
    return true;
}

void SetNoticeSink(void (*sink)(const std::string& text)) { gNoticeSink = sink; }

void Notice(const std::string& text) {
    if (auto sink = gNoticeSink.load())
        sink(text);
    else
        std::fprintf(stderr, "isofs: %s\n", text.c_str());
}

void SetImageReading(const std::string& path, const ImageReading& reading) {
    std::lock_guard lock(gReadingMutex);
    gReadings[path] = reading;
}

ImageReading ImageReadingOf(const std::string& path) {
    std::lock_guard lock(gReadingMutex);
    auto it = gReadings.find(path);
    return it == gReadings.end() ? ImageReading{} : it->second;
}

bool TakeShortRead(ShortRead* out) {
    if (!tShortRead)
        return false;
    *out = *tShortRead;
    tShortRead.reset();
    return true;
}

namespace {

// OpenDevice, with the reason for a refusal that is more than an error
// number in *why.
int OpenDeviceSaying(const std::string& path, std::unique_ptr<Device>* out, std::string* why) {
    {
        std::lock_guard lock(gMemoryMutex);
        auto it = gMemoryDevices.find(path);
        if (it != gMemoryDevices.end()) {
            auto memory = std::make_unique<MemoryDevice>(it->second.first, it->second.second);
            if (IsChd(*memory))
                return OpenChd(path, std::move(memory), out, why);
            *out = std::move(memory);
            return 0;
        }
    }
    if (IsHttpUrl(path)) {
        // A CHD on a web server reads as one on disk.
        std::unique_ptr<Device> remote;
        if (int err = OpenHttpDevice(path, &remote, why); err < 0)
            return err;
        if (IsChd(*remote))
            return OpenChd(path, std::move(remote), out, why);
        *out = std::move(remote);
        return 0;
    }
    const ImageReading reading = ImageReadingOf(path);
    std::shared_ptr<const DiscLayout> layout;
    if (int err = OpenLayout(path, &layout, why); err != -ENOTSUP) {
        if (err < 0)
            return err;
        *out = NewShiftedDevice(NewLayoutDevice(std::move(layout), SectorChecks{reading.checkSectors}),
                                reading.firstBlock);
        return 0;
    }
    // Not waiting in open (a FIFO would, for a writer that never comes);
    // what is opened then reads as usual.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -errno;
    struct ::stat s;
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &s) < 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        int err = errno;
        ::close(fd);
        return -err;
    }
    // A pipe or socket has no positions to read at.
    if (S_ISFIFO(s.st_mode) || S_ISSOCK(s.st_mode)) {
        ::close(fd);
        return -ESPIPE;
    }
    if (S_ISBLK(s.st_mode)) {
        *out = std::make_unique<BlockDevice>(fd, TakesScsiCommands(fd));
        return 0;
    }
    // A CHD of a plain image (a CD CHD has a layout).
    auto file = std::make_unique<FdDevice>(fd);
    if (S_ISREG(s.st_mode) && IsChd(*file))
        return OpenChd(path, std::move(file), out, why);
    *out = NewShiftedDevice(std::move(file), reading.firstBlock);
    return 0;
}

}  // namespace

int OpenDevice(const std::string& path, std::unique_ptr<Device>* out) {
    std::string why;
    return OpenDeviceSaying(path, out, &why);
}

void RegisterMemoryDevice(const std::string& name, const uint8_t* data, size_t size) {
    std::lock_guard lock(gMemoryMutex);
    gMemoryDevices[name] = {data, size};
}

void UnregisterMemoryDevice(const std::string& name) {
    std::lock_guard lock(gMemoryMutex);
    gMemoryDevices.erase(name);
}

bool CheckDevicePath(const std::string& path, std::string* reason) {
    {
        std::lock_guard lock(gMemoryMutex);
        if (gMemoryDevices.count(path))
            return true;
    }
    if (IsHttpUrl(path)) {
        std::unique_ptr<Device> device;
        return OpenDeviceSaying(path, &device, reason) == 0;
    }
    struct ::stat s;
    if (::stat(path.c_str(), &s) < 0) {
        *reason = std::strerror(errno);
        return false;
    }
    if (S_ISDIR(s.st_mode)) {
        *reason = "is a directory";
        return false;
    }
    // A volume is read at random, which a pipe cannot do; taking all of
    // one into memory could take without bound.
    if (S_ISFIFO(s.st_mode)) {
        *reason = "a pipe cannot be read at random: save it to a file first";
        return false;
    }
    if (S_ISSOCK(s.st_mode)) {
        *reason = "not a device or a regular file";
        return false;
    }
    std::unique_ptr<Device> device;
    std::shared_ptr<const DiscLayout> layout;
    if (int failed = OpenLayout(path, &layout, reason); failed != -ENOTSUP)
        return failed == 0;
    std::string why;
    if (int err = OpenDeviceSaying(path, &device, &why); err < 0) {
        *reason = why.empty() ? std::strerror(-err) : why;
        return false;
    }
    return true;
}

}  // namespace host

// ---- kernel services -------------------------------------------------------

namespace kern {

int open(const char* path, int /*flags: the host opens every device read-only*/) {
    if (!path)
        return host::Fail(-EFAULT);
    std::unique_ptr<host::Device> device;
    if (int err = host::OpenDevice(path, &device); err < 0)
        return host::Fail(err);
    // An image in memory gains nothing from a window over it, nor from
    // being shared.
    if (dynamic_cast<host::MemoryDevice*>(device.get()))
        return host::Install(std::move(device));
    const std::string key = host::SharingKey(path, *device);
    std::lock_guard lock(host::gSharedMutex);
    for (auto it = host::gShared.begin(); it != host::gShared.end();)
        it = it->second.expired() ? host::gShared.erase(it) : std::next(it);
    if (!key.empty()) {
        auto it = host::gShared.find(key);
        if (it != host::gShared.end())
            if (std::shared_ptr<host::Device> open = it->second.lock())
                return host::Install(std::move(open));   // the new descriptor of the file closes here
    }
    // Over a network every request costs a round trip: windows as on a
    // disk, for directories, but reads going forward are read ahead in
    // ranges of a MiB, several on their way at once.
    std::shared_ptr<host::Device> shared =
        host::IsHttpUrl(path) ? WithReadAhead(std::move(device), host::ReadAheadProfile{64 * 1024, true, 2 * 1024 * 1024, 4})
                              : WithReadAhead(std::move(device), host::SeekBound(path));
    if (!key.empty())
        host::gShared[key] = shared;
    return host::Install(std::move(shared));
}

int close(int fd) {
    std::shared_ptr<host::Device> device;
    {
        std::lock_guard lock(host::gTableMutex);
        size_t i = static_cast<size_t>(fd - host::kFirstDescriptor);
        if (fd < host::kFirstDescriptor || i >= host::gTable.size() || !host::gTable[i])
            return host::Fail(-EBADF);
        device = std::move(host::gTable[i]);
    }
    return 0;   // the device closes when the last call using it returns
}

int fstat(int fd, struct stat* st) {
    auto device = host::Lookup(fd);
    if (!device)
        return host::Fail(-EBADF);
    if (!st)
        return host::Fail(-EFAULT);
    int err = device->Stat(st);
    return err < 0 ? host::Fail(err) : 0;
}

int ioctl(int fd, uint32_t op, void* record, size_t length) {
    auto device = host::Lookup(fd);
    if (!device)
        return host::Fail(-EBADF);
    if (!record)
        return host::Fail(-EFAULT);
    int err = -ENOTTY;
    if (op == kGetGeometry)
        err = device->Geometry(static_cast<DeviceGeometry*>(record));
    else if (op == kRawDeviceCommand)
        err = length == sizeof(ScsiPassThrough)
                  ? device->RawCommand(static_cast<ScsiPassThrough*>(record))
                  : -EINVAL;
    return err < 0 ? host::Fail(err) : 0;
}

long read_pos(int fd, int64_t pos, void* buffer, size_t count) {
    auto device = host::Lookup(fd);
    if (!device)
        return host::Fail(-EBADF);
    if (!buffer && count > 0)
        return host::Fail(-EFAULT);
    const long n = host::ReadNoting(*device, pos, buffer, count, /*shortReads=*/true);
    return n < 0 ? host::Fail(static_cast<int>(n)) : n;
}

}  // namespace kern
