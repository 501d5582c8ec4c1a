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
// find its device, never during the device's I/O.
#include <dirent.h>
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
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "host/device.h"
#include "host/host.h"

namespace host {
namespace {

bool EndsWithNoCase(const std::string& s, const char* suffix) {
    size_t n = std::strlen(suffix);
    return s.size() >= n && strncasecmp(s.c_str() + s.size() - n, suffix, n) == 0;
}

// pread until `count` bytes or the end of the file.
long ReadFully(int fd, void* buffer, size_t count, int64_t pos) {
    if (pos < 0)
        return -EINVAL;
    count = std::min<size_t>(count, LONG_MAX);
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::pread(fd, static_cast<char*>(buffer) + done, count - done,
                            static_cast<off_t>(pos + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return done ? static_cast<long>(done) : -errno;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}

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

class FdDevice : public Device {
public:
    explicit FdDevice(int fd) : fd_(fd) {}
    ~FdDevice() override { ::close(fd_); }
    long ReadPos(int64_t pos, void* buffer, size_t count) override {
        return ReadFully(fd_, buffer, count, pos);
    }
    long ReadPosThenMore(int64_t pos, void* buffer, size_t count, void* extra, size_t more) override {
        if (pos < 0)
            return -EINVAL;
        if (count > LONG_MAX / 2 || more > LONG_MAX / 2)
            return Device::ReadPosThenMore(pos, buffer, count, extra, more);
        iovec parts[2] = {{buffer, count}, {extra, more}};
        size_t done = 0;
        const size_t total = count + more;
        while (done < total) {
            // The parts not yet filled, from where the last read stopped.
            iovec left[2];
            int n = 0;
            for (size_t i = 0, at = 0; i < 2; at += parts[i].iov_len, ++i) {
                if (done >= at + parts[i].iov_len)
                    continue;
                const size_t skip = done > at ? done - at : 0;
                left[n++] = {static_cast<char*>(parts[i].iov_base) + skip, parts[i].iov_len - skip};
            }
            const ssize_t got = ::preadv(fd_, left, n, static_cast<off_t>(pos + done));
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
    int Stat(kern::stat* st) override {
        struct ::stat s;
        if (::fstat(fd_, &s) < 0)
            return -errno;
        FillStat(s, Size(s), st);
        return 0;
    }

protected:
    virtual int64_t Size(const struct ::stat& s) { return s.st_size; }
    int fd_;
};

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

// Fixed-format sense data: response code, key, additional sense code.
void CheckCondition(kern::ScsiPassThrough* record, uint8_t key, uint8_t asc) {
    record->scsiStatus = kScsiCheckCondition;
    record->camStatus = kern::kCamRequestCompleted;
    if (record->senseBuffer && record->senseLength > 0) {
        uint8_t sense[18] = {0x70, 0, key, 0, 0, 0, 0, 10, 0, 0, 0, 0, asc};
        std::memcpy(record->senseBuffer, sense, std::min<size_t>(record->senseLength, sizeof(sense)));
    }
}
constexpr uint8_t kMediumError = 3, kIllegalRequest = 5;
constexpr uint8_t kAscUnrecoveredRead = 0x11, kAscInvalidOpcode = 0x20,
                  kAscLbaOutOfRange = 0x21, kAscInvalidField = 0x24;

class RawImageDevice : public FdDevice {
public:
    RawImageDevice(int fd, int mode, uint64_t firstSector, uint64_t sectors)
        : FdDevice(fd), mode_(mode), base_(firstSector * kRawSectorSize), sectors_(sectors) {}

    long ReadPos(int64_t pos, void* buffer, size_t count) override {
        if (pos < 0)
            return -EINVAL;
        const uint64_t total = sectors_ * kSectorUserSize;
        if (static_cast<uint64_t>(pos) >= total)
            return 0;
        count = std::min<uint64_t>({count, total - pos, LONG_MAX});
        constexpr size_t kChunkSectors = 32;
        std::vector<uint8_t> chunk(kChunkSectors * kRawSectorSize);
        auto* out = static_cast<uint8_t*>(buffer);
        size_t done = 0;
        while (done < count) {
            const uint64_t at = pos + done;
            const uint64_t sector = at / kSectorUserSize;
            const size_t offset = at % kSectorUserSize;
            const size_t want = std::min<uint64_t>(
                kChunkSectors, (offset + (count - done) + kSectorUserSize - 1) / kSectorUserSize);
            long got = ReadFully(fd_, chunk.data(), want * kRawSectorSize, base_ + sector * kRawSectorSize);
            if (got < 0)
                return done ? static_cast<long>(done) : got;
            const size_t whole = static_cast<size_t>(got) / kRawSectorSize;
            for (size_t i = 0; i < whole && done < count; ++i) {
                const size_t skip = i == 0 ? offset : 0;
                const size_t n = std::min(kSectorUserSize - skip, count - done);
                std::memcpy(out + done, chunk.data() + i * kRawSectorSize + UserDataOffset(mode_) + skip, n);
                done += n;
            }
            if (whole < want)
                break;
        }
        return static_cast<long>(done);
    }

    // The user bytes of two runs of sectors: no single read of the file.
    long ReadPosThenMore(int64_t pos, void* buffer, size_t count, void* extra, size_t more) override {
        return Device::ReadPosThenMore(pos, buffer, count, extra, more);
    }

    int Geometry(kern::DeviceGeometry* g) override {
        *g = {};
        g->bytesPerSector = kSectorUserSize;
        g->sectorsPerTrack = 1;
        g->headCount = 1;
        g->cylinderCount = static_cast<uint32_t>(std::min<uint64_t>(sectors_, UINT32_MAX));
        g->deviceType = kDeviceTypeCdRom;
        g->removable = 1;
        g->readOnly = 1;
        return 0;
    }

    // Answers READ CD with whole sectors as the image holds them; anything
    // it cannot answer truly ends in CHECK CONDITION, never in made-up data.
    int RawCommand(kern::ScsiPassThrough* r) override {
        const uint8_t* cdb = r->cdb;
        if (r->cdbLength < kReadCdLength || cdb[0] != kReadCdOpcode) {
            CheckCondition(r, kIllegalRequest, kAscInvalidOpcode);
            return 0;
        }
        const uint64_t lba =
            (uint32_t{cdb[2]} << 24) | (uint32_t{cdb[3]} << 16) | (uint32_t{cdb[4]} << 8) | cdb[5];
        const uint64_t count = (uint32_t{cdb[6]} << 16) | (uint32_t{cdb[7]} << 8) | cdb[8];
        // Only the full 2352 bytes (sync, headers, user data, EDC/ECC) and no
        // sub-channel data are on hand.
        if (cdb[9] != kReadCdWholeSector || cdb[10] != 0 || count * kRawSectorSize > r->bufferLength ||
            (count > 0 && (!(r->flags & kern::kScsiDataIn) || !r->buffer))) {
            CheckCondition(r, kIllegalRequest, kAscInvalidField);
            return 0;
        }
        if (lba + count > sectors_) {
            CheckCondition(r, kIllegalRequest, kAscLbaOutOfRange);
            return 0;
        }
        const size_t bytes = count * kRawSectorSize;
        if (ReadFully(fd_, r->buffer, bytes, base_ + lba * kRawSectorSize) != static_cast<long>(bytes)) {
            CheckCondition(r, kMediumError, kAscUnrecoveredRead);
            return 0;
        }
        r->scsiStatus = kScsiGood;
        r->camStatus = kern::kCamRequestCompleted;
        return 0;
    }

protected:
    int64_t Size(const struct ::stat&) override { return sectors_ * kSectorUserSize; }

private:
    int mode_;
    uint64_t base_;
    uint64_t sectors_;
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

// Small reads (directory blocks, node records, the partial blocks at either
// end of a file read) are served from read-ahead windows over the device,
// as a kernel's block cache serves them: listing a directory then costs one
// device read per window instead of two per entry. Large reads go to the
// device directly, straight into the caller's buffer, but take first what a
// window already holds of their start, so the device reads on from the
// window's end instead of going back over it. The volume is read-only, so
// what a window holds never goes stale; a window the device could not fill
// serves only what it did read, and a request outside every window goes to
// the device as it would without them.
//
// The windows belong to the device and serve every thread, as a kernel's
// cache does: files read one after another by different threads (a copy
// that reads in disc order and writes in parallel) then still find the
// blocks the last read brought in. Every small read outside the windows
// fills one, but for the partial block that ends a file, read right after
// the file's whole blocks: that one is read alone, since reading ahead
// there would only bring in the next file's blocks, which come by a large
// read of their own, and throw out a directory's. The small reads that
// miss are directory blocks and node records, whose neighbours are the
// next directories (a walk, a lookup, `tar` through a mount, entering them
// one after another), and small files. A walk down a tree comes back to its
// parents' blocks, so the device keeps several windows; the one refilled is
// the one used longest ago among those that served a single small read (a
// small file's blocks, read once), and only when every window served more
// (directory blocks, read entry after entry) the one used longest ago.
// The lock covers finding and copying, never the device's I/O: a window is
// filled into a buffer of the reading thread's own and swapped in.
//
// A window starts at the read that fills it, never behind it: on a drive
// that reads forward and pays for every seek (an optical drive, an image
// behind a direct_io mount), a window reaching back from the read would
// send the head backwards and the next read forward again.

struct ReadWindow {
    uint64_t base = 0;
    size_t length = 0;             // bytes of the window the device delivered
    uint64_t used = 0;             // when it last served a read, for replacement
    uint32_t hits = 0;             // small reads it served
    bool following = false;        // the block after a large read: a file's data, refilled first
    std::unique_ptr<uint8_t[]> data;

    bool Holds(uint64_t start, size_t count) const {
        return length > 0 && start >= base && start - base <= length && count <= length - (start - base);
    }
    // Bytes it holds from `start` on (0 when start lies outside).
    size_t HeldFrom(uint64_t start) const {
        return start >= base && start - base < length ? length - static_cast<size_t>(start - base) : 0;
    }
};

class WindowedDevice : public Device {
public:
    static constexpr size_t kWindowSize = 64 * 1024;
    static constexpr size_t kWindows = 16;
    static constexpr size_t kLargestCachedRead = 4096;
    static constexpr size_t kFollowingBlock = 2048;

    explicit WindowedDevice(std::unique_ptr<Device> inner) : inner_(std::move(inner)) {}

    long ReadPos(int64_t pos, void* buffer, size_t count) override {
        if (pos < 0 || count == 0)
            return inner_->ReadPos(pos, buffer, count);
        const uint64_t start = static_cast<uint64_t>(pos);
        return count > kLargestCachedRead ? ReadLarge(start, buffer, count) : ReadSmall(start, buffer, count);
    }
    int Stat(kern::stat* st) override { return inner_->Stat(st); }
    int Geometry(kern::DeviceGeometry* g) override { return inner_->Geometry(g); }
    int RawCommand(kern::ScsiPassThrough* record) override { return inner_->RawCommand(record); }

private:
    // The device's own read, noting where it ended and whether it was a
    // large read (a file's data).
    long Inner(uint64_t start, void* buffer, size_t count, bool large = false) {
        const long got = inner_->ReadPos(static_cast<int64_t>(start), buffer, count);
        if (got > 0) {
            std::lock_guard lock(mutex_);
            lastEnd_ = start + static_cast<uint64_t>(got);
            lastLarge_ = large;
        }
        return got;
    }

    long ReadSmall(uint64_t start, void* buffer, size_t count) {
        bool tail = false;
        {
            std::lock_guard lock(mutex_);
            for (ReadWindow& w : windows_) {
                if (w.Holds(start, count)) {
                    w.used = ++clock_;
                    w.hits += w.following ? 0 : 1;
                    std::memcpy(buffer, w.data.get() + (start - w.base), count);
                    return static_cast<long>(count);
                }
            }
            tail = lastLarge_ && start == lastEnd_;
        }
        if (tail)
            return Inner(start, buffer, count);
        std::unique_ptr<uint8_t[]>& fill = FillBuffer();
        const long got = Inner(start, fill.get(), kWindowSize);
        const size_t length = got > 0 ? static_cast<size_t>(got) : 0;
        if (length < count)
            return Inner(start, buffer, count);
        std::memcpy(buffer, fill.get(), count);
        std::lock_guard lock(mutex_);
        Install(start, length, fill);
        return static_cast<long>(count);
    }

    long ReadLarge(uint64_t start, void* buffer, size_t count) {
        size_t held = 0;
        bool sequential = false;
        {
            std::lock_guard lock(mutex_);
            sequential = lastEnd_ != UINT64_MAX && start <= lastEnd_ + kWindowSize && start + count > lastEnd_;
            for (ReadWindow& w : windows_) {
                const size_t n = std::min(w.HeldFrom(start), count);
                if (n > held) {
                    held = n;
                    std::memcpy(buffer, w.data.get() + (start - w.base), n);
                    w.used = ++clock_;
                }
            }
        }
        if (held == count)
            return static_cast<long>(count);
        // The block after the read comes in the same request and is kept:
        // a file read as its whole blocks is read next as the partial
        // block that ends it, and a file read in pieces as the next piece.
        // When the reads go forward through the device (files in disc
        // order, a file from start to end), a window's worth comes: the
        // next small files then need no request of their own.
        const size_t rest = count - held;
        std::unique_ptr<uint8_t[]>& fill = FillBuffer();
        const long got = inner_->ReadPosThenMore(static_cast<int64_t>(start + held),
                                                 static_cast<uint8_t*>(buffer) + held, rest, fill.get(),
                                                 sequential ? kWindowSize : kFollowingBlock);
        if (got < 0)
            return held > 0 ? static_cast<long>(held) : got;
        const size_t n = static_cast<size_t>(got);
        std::lock_guard lock(mutex_);
        lastEnd_ = start + held + n;
        lastLarge_ = true;
        if (n > rest)
            Install(start + count, n - rest, fill, true);
        return static_cast<long>(held + std::min(n, rest));
    }

    // The reading thread's buffer for filling a window.
    static std::unique_ptr<uint8_t[]>& FillBuffer() {
        thread_local std::unique_ptr<uint8_t[]> tFill;
        if (!tFill)
            tFill.reset(new uint8_t[kWindowSize]);
        return tFill;
    }

    // Swaps `fill` in as the window at `base`, in place of the one to go
    // first. Called with the lock held.
    void Install(uint64_t base, size_t length, std::unique_ptr<uint8_t[]>& fill, bool following = false) {
        ReadWindow* oldest = nullptr;
        for (int pass = 0; pass < 2 && !oldest; ++pass)
            for (ReadWindow& w : windows_)
                if ((pass == 1 || w.hits < 2) && (!oldest || w.used < oldest->used))
                    oldest = &w;
        std::swap(oldest->data, fill);
        if (!fill)
            fill.reset(new uint8_t[kWindowSize]);
        oldest->base = base;
        oldest->length = length;
        oldest->used = ++clock_;
        oldest->hits = 1;
        oldest->following = following;
    }

    std::unique_ptr<Device> inner_;
    std::mutex mutex_;
    ReadWindow windows_[kWindows];
    uint64_t clock_ = 0;
    uint64_t lastEnd_ = UINT64_MAX;   // where the device's last read ended
    bool lastLarge_ = false;
};

std::mutex gMemoryMutex;
std::map<std::string, std::pair<const uint8_t*, size_t>> gMemoryDevices;

// The mode byte of a raw sector's header, when sector 16 (the volume
// descriptor) starts with the sync pattern; else 0.
int RawSectorMode(int fd) {
    static const uint8_t kSync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    uint8_t header[16];
    if (ReadFully(fd, header, sizeof(header), 16 * kRawSectorSize) != sizeof(header) ||
        std::memcmp(header, kSync, sizeof(kSync)) != 0)
        return 0;
    return header[15] == 1 || header[15] == 2 ? header[15] : 0;
}

// A cue sheet written on another system often names its file in another
// case than the file beside it has. When `path` does not exist, its
// directory is searched for a name that differs from the last component
// only in ASCII case: one such name is returned; with several none is, and
// *ambiguity names them. The directory part stays as the sheet gives it.
std::string FindNameInOtherCase(const std::string& path, std::string* ambiguity) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    struct CloseDir {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> listing(::opendir(dir.c_str()));
    if (!listing || name.empty())
        return {};
    std::vector<std::string> matches;
    while (const ::dirent* entry = ::readdir(listing.get())) {
        if (std::strlen(entry->d_name) == name.size() && ::strcasecmp(entry->d_name, name.c_str()) == 0)
            matches.emplace_back(entry->d_name);
    }
    if (matches.size() == 1)
        return slash == std::string::npos ? matches[0] : dir + matches[0];
    if (matches.size() > 1) {
        std::sort(matches.begin(), matches.end());
        std::string list;
        for (size_t i = 0; i < matches.size(); ++i)
            list += (i == 0 ? "" : i + 1 == matches.size() ? " and " : ", ") + matches[i];
        *ambiguity = list + " differ from it only in case";
    }
    return {};
}

// Opens the .bin a cue sheet names. On failure says why in *why, prefixed
// with "unsupported cue sheet: " when the sheet itself is what is refused.
int OpenCueSheet(const std::string& path, std::unique_ptr<Device>* out, std::string* why) {
    // Opened without waiting, as every path here: a FIFO would block open.
    int cue = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (cue < 0) {
        int err = errno;
        *why = std::strerror(err);
        return -err;
    }
    struct ::stat cueStat;
    if (::fstat(cue, &cueStat) < 0 || !S_ISREG(cueStat.st_mode)) {
        ::close(cue);
        *why = "unsupported cue sheet: not a regular file";
        return -EINVAL;
    }
    // A cue sheet is a few lines: one larger than this is refused as such,
    // not cut and then refused for what the cut made of it.
    constexpr size_t kLargestCueSheet = 64 * 1024;
    std::string text(kLargestCueSheet + 1, '\0');
    const long got = ReadFully(cue, text.data(), text.size(), 0);
    ::close(cue);
    if (got < 0) {
        *why = std::strerror(static_cast<int>(-got));
        return static_cast<int>(got);
    }
    if (static_cast<size_t>(got) > kLargestCueSheet) {
        *why = "unsupported cue sheet: larger than 64 KiB";
        return -EINVAL;
    }
    text.resize(static_cast<size_t>(got));
    CueSheet sheet;
    std::string error;
    if (!ParseCueSheet(text, &sheet, &error)) {
        *why = "unsupported cue sheet: " + error;
        return -EINVAL;
    }
    std::string bin = sheet.file;
    if (bin[0] != '/') {
        size_t slash = path.rfind('/');
        if (slash != std::string::npos)
            bin = path.substr(0, slash + 1) + bin;
    }
    int fd = ::open(bin.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) {
        std::string ambiguity;
        if (std::string other = FindNameInOtherCase(bin, &ambiguity); !other.empty()) {
            kern::dprintf("cue sheet: %s names %s, opened as %s\n", path.c_str(), sheet.file.c_str(),
                          other.c_str());
            bin = std::move(other);
            fd = ::open(bin.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        } else if (!ambiguity.empty()) {
            *why = bin + ": No such file or directory (" + ambiguity + ")";
            return -ENOENT;
        }
    }
    if (fd < 0) {
        int err = errno;
        *why = bin + ": " + std::strerror(err);
        return -err;
    }
    struct ::stat s;
    if (::fstat(fd, &s) < 0 || !S_ISREG(s.st_mode) || s.st_size % kRawSectorSize != 0 ||
        static_cast<uint64_t>(s.st_size) / kRawSectorSize <= sheet.startFrame) {
        ::close(fd);
        *why = "unsupported cue sheet: " + bin +
               " is not a file of whole 2352-byte sectors past the first track's start";
        return -EINVAL;
    }
    *out = std::make_unique<RawImageDevice>(fd, sheet.mode, sheet.startFrame,
                                            s.st_size / kRawSectorSize - sheet.startFrame);
    return 0;
}

// Whether a block device takes SCSI commands through SG_IO.
bool TakesScsiCommands(int fd) {
    int version = 0;
    return ::ioctl(fd, SG_GET_VERSION_NUM, &version) == 0 && version >= 30000;
}

// ---- the descriptor table --------------------------------------------------

constexpr int kFirstDescriptor = 3;   // keeps 0 free: zero-filled records hold it
std::mutex gTableMutex;
std::vector<std::shared_ptr<Device>> gTable;

int Install(std::unique_ptr<Device> device) {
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

// The calling thread's last short read, for the message that reports the
// failure it causes.
thread_local std::optional<ShortRead> tShortRead;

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

bool TakeShortRead(ShortRead* out) {
    if (!tShortRead)
        return false;
    *out = *tShortRead;
    tShortRead.reset();
    return true;
}

int OpenDevice(const std::string& path, std::unique_ptr<Device>* out) {
    {
        std::lock_guard lock(gMemoryMutex);
        auto it = gMemoryDevices.find(path);
        if (it != gMemoryDevices.end()) {
            *out = std::make_unique<MemoryDevice>(it->second.first, it->second.second);
            return 0;
        }
    }
    if (EndsWithNoCase(path, ".cue")) {
        std::string why;
        return OpenCueSheet(path, out, &why);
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
    if (S_ISREG(s.st_mode) && EndsWithNoCase(path, ".bin") && s.st_size % kRawSectorSize == 0) {
        if (int mode = RawSectorMode(fd)) {
            *out = std::make_unique<RawImageDevice>(fd, mode, 0, s.st_size / kRawSectorSize);
            return 0;
        }
    }
    *out = std::make_unique<FdDevice>(fd);
    return 0;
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
    if (EndsWithNoCase(path, ".cue")) {
        return OpenCueSheet(path, &device, reason) == 0;
    }
    if (int err = OpenDevice(path, &device); err < 0) {
        *reason = std::strerror(-err);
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
    // An image in memory gains nothing from a window over it.
    if (!dynamic_cast<host::MemoryDevice*>(device.get()))
        device = std::make_unique<host::WindowedDevice>(std::move(device));
    return host::Install(std::move(device));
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
    long n = device->ReadPos(pos, buffer, count);
    if (n >= 0 && static_cast<size_t>(n) < count && pos >= 0)
        host::NoteShortRead(*device, pos + n);
    return n < 0 ? host::Fail(static_cast<int>(n)) : n;
}

}  // namespace kern
