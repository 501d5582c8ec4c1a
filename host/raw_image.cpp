// Raw images of 2352-byte sectors, a .bin or the .bin a cue sheet names:
// read_pos sees the 2048 user bytes of each sector, READ CD whole sectors
// as the image holds them; and the opening of a cue sheet's file.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "host/device.h"
#include "host/host.h"

namespace host {
namespace {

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

}  // namespace

std::unique_ptr<Device> NewRawImageDevice(int fd, int mode, uint64_t firstSector, uint64_t sectors) {
    return std::make_unique<RawImageDevice>(fd, mode, firstSector, sectors);
}

int RawSectorMode(int fd) {
    static const uint8_t kSync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    uint8_t header[16];
    if (ReadFully(fd, header, sizeof(header), 16 * kRawSectorSize) != sizeof(header) ||
        std::memcmp(header, kSync, sizeof(kSync)) != 0)
        return 0;
    return header[15] == 1 || header[15] == 2 ? header[15] : 0;
}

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
    *out = NewRawImageDevice(fd, sheet.mode, sheet.startFrame,
                                            s.st_size / kRawSectorSize - sheet.startFrame);
    return 0;
}

}  // namespace host
