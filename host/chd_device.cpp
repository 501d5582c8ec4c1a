// A CHD served as a device. A CD CHD is a disc layout (host/disc_layout.h)
// of its tracks over its frames, read by the layout's device as every
// container of a CD is; a CHD of a plain image (createraw, createhd) is that
// image's bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "host/chd.h"
#include "host/disc_layout.h"
#include "host/host.h"
#include "host/http.h"

namespace host {
namespace {

// What a failed read met, for the message of the failure and the debug log.
void NoteFailure(const std::string& why) {
    NoteDeviceFailure(why);
    kern::dprintf("%s\n", why.c_str());
}

class PlainChdDevice : public Device {
public:
    explicit PlainChdDevice(std::unique_ptr<ChdFile> chd) : chd_(std::move(chd)) {}

    long ReadPos(int64_t pos, void* buffer, size_t count) override {
        if (pos < 0)
            return -EINVAL;
        std::string why;
        const long got = chd_->Read(static_cast<uint64_t>(pos), buffer, count, &why);
        if (got < 0)
            NoteFailure(why);
        return got;
    }

    int Stat(kern::stat* st) override {
        if (int err = chd_->SourceStat(st); err < 0)
            return err;
        st->st_size = static_cast<int64_t>(std::min<uint64_t>(chd_->logicalBytes(), INT64_MAX));
        return 0;
    }

private:
    std::unique_ptr<ChdFile> chd_;
};

// The logical bytes of a CD CHD as the one file of its layout: frames of
// 2448 bytes (the sector, then its sub-channel data) in track order, each
// track starting at a multiple of 4 frames.
class ChdSource : public ByteSource {
public:
    explicit ChdSource(std::shared_ptr<ChdFile> chd) : chd_(std::move(chd)) {}
    long ReadAt(uint64_t pos, void* buffer, size_t count) override {
        std::string why;
        const long got = chd_->Read(pos, buffer, count, &why);
        if (got < 0)
            NoteFailure(why);
        return got;
    }
    uint64_t Size() const override { return chd_->logicalBytes(); }
    int Stat(struct ::stat* st) const override {
        kern::stat k{};
        if (int err = chd_->SourceStat(&k); err < 0)
            return err;
        *st = {};
        st->st_dev = static_cast<dev_t>(k.st_dev);
        st->st_ino = static_cast<ino_t>(k.st_ino);
        st->st_mode = k.st_mode;
        st->st_nlink = k.st_nlink;
        st->st_uid = k.st_uid;
        st->st_gid = k.st_gid;
        st->st_size = static_cast<off_t>(chd_->logicalBytes());
        st->st_atime = k.st_atime32;
        st->st_mtime = k.st_mtime32;
        st->st_ctime = k.st_ctime32;
        return 0;
    }

private:
    std::shared_ptr<ChdFile> chd_;
};

// The layout of a CD CHD's tracks over its frames.
int FillLayout(const std::string& path, std::shared_ptr<ChdFile> chd, DiscLayout* layout, std::string* why) {
    layout->container = "CHD";
    layout->path = path;
    LayoutFile file;
    file.name = path;
    // Not a file whose bytes lie where the layout says: its frames are
    // decompressed from hunks.
    file.path.clear();
    file.kind = LayoutFile::Kind::kBinary;
    file.source = std::make_shared<ChdSource>(chd);
    layout->files.push_back(std::move(file));
    for (const ChdTrack& t : chd->tracks()) {
        LayoutTrack track;
        track.number = t.number;
        track.stride = kCdFrameBytes;
        switch (t.type) {
            case ChdTrack::Type::kAudio:
                track.mode = TrackMode::kAudio;
                track.format = SectorFormat::kRaw2352;
                break;
            case ChdTrack::Type::kMode1:
                track.mode = TrackMode::kMode1;
                track.format = SectorFormat::kUser2048;
                break;
            case ChdTrack::Type::kMode1Raw:
                track.mode = TrackMode::kMode1;
                track.format = SectorFormat::kRaw2352;
                break;
            case ChdTrack::Type::kMode2Form1:
                track.mode = TrackMode::kMode2;
                track.format = SectorFormat::kUser2048;
                break;
            case ChdTrack::Type::kMode2:
            case ChdTrack::Type::kMode2FormMix:
                track.mode = TrackMode::kMode2;
                track.format = SectorFormat::kMode2_2336;
                break;
            case ChdTrack::Type::kMode2Raw:
                track.mode = TrackMode::kMode2;
                track.format = SectorFormat::kRaw2352;
                break;
            case ChdTrack::Type::kMode2Form2:
                // 2324 bytes of each sector, without the subheader that says
                // what they are: no whole sector and no 2048-byte block.
                *why = "track " + std::to_string(t.number) + " is " + t.typeName +
                       " (2324-byte Form 2 sectors without their subheaders), which is not read";
                return -EINVAL;
        }
        track.start = t.index01;
        track.pregap = t.pregap;
        track.pregapStored = t.pregapStored ? t.pregap : 0;
        track.length = t.frames - track.pregapStored;
        track.postgap = t.postgap;
        track.file = 0;
        track.offset = (t.firstFrame + track.pregapStored) * kCdFrameBytes;
        layout->tracks.push_back(track);
    }
    return FinishLayout(layout, why) ? 0 : -EINVAL;
}

}  // namespace

int ReadChdLayout(const std::string& path, DiscLayout* layout, std::string* why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        *why = std::strerror(err);
        return -err;
    }
    std::unique_ptr<ChdFile> chd = ChdFile::Open(std::make_unique<FdDevice>(fd), path, why);
    if (!chd)
        return -EINVAL;
    if (!chd->IsCd())
        return -ENOTSUP;
    return FillLayout(path, std::move(chd), layout, why);
}

bool IsChdFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct ::stat s {};
    FdDevice file(fd);
    return ::fstat(fd, &s) == 0 && S_ISREG(s.st_mode) && IsChd(file);
}

int OpenChd(const std::string& path, std::unique_ptr<Device> source, std::unique_ptr<Device>* out,
            std::string* why) {
    std::unique_ptr<ChdFile> chd = ChdFile::Open(std::move(source), path, why);
    if (!chd)
        return -EINVAL;
    const ImageReading reading = ImageReadingOf(path);
    if (!chd->IsCd()) {
        *out = NewShiftedDevice(std::make_unique<PlainChdDevice>(std::move(chd)), reading.firstBlock);
        return 0;
    }
    auto layout = std::make_shared<DiscLayout>();
    if (int err = FillLayout(path, std::move(chd), layout.get(), why); err < 0)
        return err;
    *out = NewShiftedDevice(NewLayoutDevice(std::move(layout), SectorChecks{reading.checkSectors}),
                            reading.firstBlock);
    return 0;
}
}  // namespace host
