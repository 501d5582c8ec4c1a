// A CHD served as a device. A CD CHD is the disc: 2048-byte blocks at the
// disc's addresses (track 1's INDEX 01 is block 0), each block the user
// data of the frame that holds it, and READ CD answered with whole sectors
// as a drive gives them; gaps that the CHD does not store read as zeros, as
// a drive reads a data track's gaps, and blocks of audio tracks cannot be
// read as data. A CHD of a plain image (createraw, createhd) is that
// image's bytes.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "host/chd.h"
#include "host/chd_codecs.h"
#include "host/host.h"
#include "host/http.h"

namespace host {
namespace {

// Fixed-format sense data, as the raw image device answers.
void CheckCondition(kern::ScsiPassThrough* record, uint8_t key, uint8_t asc) {
    record->scsiStatus = kScsiCheckCondition;
    record->camStatus = kern::kCamRequestCompleted;
    if (record->senseBuffer && record->senseLength > 0) {
        uint8_t sense[18] = {0x70, 0, key, 0, 0, 0, 0, 10, 0, 0, 0, 0, asc};
        std::memcpy(record->senseBuffer, sense, std::min<size_t>(record->senseLength, sizeof(sense)));
    }
}
constexpr uint8_t kMediumError = 3, kIllegalRequest = 5;
constexpr uint8_t kAscUnrecoveredRead = 0x11, kAscInvalidOpcode = 0x20, kAscLbaOutOfRange = 0x21,
                  kAscInvalidField = 0x24;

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

class CdChdDevice : public Device {
public:
    explicit CdChdDevice(std::unique_ptr<ChdFile> chd) : chd_(std::move(chd)) {
        for (const ChdTrack& t : chd_->tracks()) {
            const int64_t end = t.FirstStoredLba() + t.frames + t.postgap;
            blocks_ = std::max<uint64_t>(blocks_, static_cast<uint64_t>(std::max<int64_t>(0, end)));
        }
    }

    long ReadPos(int64_t pos, void* buffer, size_t count) override {
        if (pos < 0)
            return -EINVAL;
        const uint64_t total = blocks_ * kSectorUserSize;
        if (static_cast<uint64_t>(pos) >= total)
            return 0;
        count = static_cast<size_t>(std::min<uint64_t>({count, total - pos, LONG_MAX}));
        auto* out = static_cast<uint8_t*>(buffer);
        size_t done = 0;
        uint8_t block[kSectorUserSize];
        while (done < count) {
            const uint64_t at = static_cast<uint64_t>(pos) + done;
            const uint64_t lba = at / kSectorUserSize;
            const size_t skip = at % kSectorUserSize;
            const size_t n = std::min(kSectorUserSize - skip, count - done);
            // Whole blocks go straight into the caller's buffer.
            uint8_t* into = skip == 0 && n == kSectorUserSize ? out + done : block;
            std::string why;
            if (!ReadUserData(lba, into, &why)) {
                NoteFailure(why);
                return done ? static_cast<long>(done) : -EIO;
            }
            if (into == block)
                std::memcpy(out + done, block + skip, n);
            done += n;
        }
        return static_cast<long>(done);
    }

    int Stat(kern::stat* st) override {
        if (int err = chd_->SourceStat(st); err < 0)
            return err;
        st->st_size = static_cast<int64_t>(blocks_ * kSectorUserSize);
        return 0;
    }

    int Geometry(kern::DeviceGeometry* g) override {
        *g = {};
        g->bytesPerSector = kSectorUserSize;
        g->sectorsPerTrack = 1;
        g->headCount = 1;
        g->cylinderCount = static_cast<uint32_t>(std::min<uint64_t>(blocks_, UINT32_MAX));
        g->deviceType = kDeviceTypeCdRom;
        g->removable = 1;
        g->readOnly = 1;
        return 0;
    }

    // READ CD of whole sectors, as a drive gives them: the stored 2352
    // bytes of a raw track (its sync pattern and ECC made again where chdman
    // left them out), a Mode 2 track of 2336 bytes behind the sync pattern
    // and the header, and audio in a drive's byte order (chdman keeps
    // samples big-endian). Tracks of 2048 bytes keep no subheader or EDC to
    // give, and are refused, never made up.
    int RawCommand(kern::ScsiPassThrough* r) override {
        const uint8_t* cdb = r->cdb;
        if (r->cdbLength < kReadCdLength || cdb[0] != kReadCdOpcode) {
            CheckCondition(r, kIllegalRequest, kAscInvalidOpcode);
            return 0;
        }
        const uint64_t lba =
            (uint32_t{cdb[2]} << 24) | (uint32_t{cdb[3]} << 16) | (uint32_t{cdb[4]} << 8) | cdb[5];
        const uint64_t count = (uint32_t{cdb[6]} << 16) | (uint32_t{cdb[7]} << 8) | cdb[8];
        if (cdb[9] != kReadCdWholeSector || cdb[10] != 0 || count * kRawSectorSize > r->bufferLength ||
            (count > 0 && (!(r->flags & kern::kScsiDataIn) || !r->buffer))) {
            CheckCondition(r, kIllegalRequest, kAscInvalidField);
            return 0;
        }
        if (lba + count > blocks_) {
            CheckCondition(r, kIllegalRequest, kAscLbaOutOfRange);
            return 0;
        }
        auto* out = static_cast<uint8_t*>(r->buffer);
        for (uint64_t i = 0; i < count; ++i) {
            std::string why;
            const int result = ReadWholeSector(lba + i, out + i * kRawSectorSize, &why);
            if (result != 0) {
                if (result < 0)
                    NoteFailure(why);
                CheckCondition(r, result < 0 ? kMediumError : kIllegalRequest,
                               result < 0 ? kAscUnrecoveredRead : kAscInvalidField);
                return 0;
            }
        }
        r->scsiStatus = kScsiGood;
        r->camStatus = kern::kCamRequestCompleted;
        return 0;
    }

private:
    // The track whose area holds `lba` (its pregap, its frames, its
    // postgap), or null.
    const ChdTrack* TrackAt(uint64_t lba) const {
        const ChdTrack* found = nullptr;
        for (const ChdTrack& t : chd_->tracks()) {
            if (static_cast<int64_t>(lba) >= t.index01 - static_cast<int64_t>(t.pregap))
                found = &t;
        }
        return found;
    }

    // The stored frame of `lba` in `track`, or -1 in a gap.
    static int64_t FrameOf(const ChdTrack& track, uint64_t lba) {
        const int64_t i = static_cast<int64_t>(lba) - track.FirstStoredLba();
        return i >= 0 && i < static_cast<int64_t>(track.frames) ? static_cast<int64_t>(track.firstFrame) + i : -1;
    }

    bool ReadUserData(uint64_t lba, uint8_t* block, std::string* why) {
        const ChdTrack* track = TrackAt(lba);
        if (!track || !track->IsData() || track->type == ChdTrack::Type::kMode2Form2) {
            *why = chd_->name() + ": block " + std::to_string(lba) + " lies in " +
                   (track ? "track " + std::to_string(track->number) + " (" + track->typeName + ")"
                          : std::string("no track")) +
                   ", which holds no 2048-byte data blocks";
            return false;
        }
        const int64_t frame = FrameOf(*track, lba);
        if (frame < 0) {
            std::memset(block, 0, kSectorUserSize);
            return true;
        }
        const uint64_t at = static_cast<uint64_t>(frame) * kCdFrameBytes + track->UserDataOffset();
        const long got = chd_->Read(at, block, kSectorUserSize, why);
        if (got == static_cast<long>(kSectorUserSize))
            return true;
        if (got >= 0)
            *why = chd_->name() + ": block " + std::to_string(lba) + " lies past the CHD's data";
        return false;
    }

    // 0, -1 when the CHD fails (*why says why), 1 when the track has no
    // whole sectors to give.
    int ReadWholeSector(uint64_t lba, uint8_t* sector, std::string* why) {
        const ChdTrack* track = TrackAt(lba);
        if (!track || (track->dataBytes != kRawSectorSize && track->dataBytes != 2336))
            return 1;
        const int64_t frame = FrameOf(*track, lba);
        if (frame < 0)
            return 1;
        const uint64_t at = static_cast<uint64_t>(frame) * kCdFrameBytes;
        uint8_t* into = track->dataBytes == kRawSectorSize ? sector : sector + 16;
        const long got = chd_->Read(at, into, track->dataBytes, why);
        if (got != static_cast<long>(track->dataBytes)) {
            if (got >= 0)
                *why = chd_->name() + ": block " + std::to_string(lba) + " lies past the CHD's data";
            return -1;
        }
        if (track->type == ChdTrack::Type::kAudio) {
            for (size_t i = 0; i + 1 < kRawSectorSize; i += 2)
                std::swap(sector[i], sector[i + 1]);
        } else if (track->dataBytes == 2336) {
            // The header: the sector's address in minutes, seconds and
            // frames (BCD) from the disc's start, 150 frames before block 0.
            std::memcpy(sector, kCdSyncPattern, sizeof(kCdSyncPattern));
            const uint64_t address = lba + 150;
            const auto bcd = [](uint64_t v) { return static_cast<uint8_t>(((v / 10) << 4) | (v % 10)); };
            sector[12] = bcd(address / (75 * 60) % 100);
            sector[13] = bcd(address / 75 % 60);
            sector[14] = bcd(address % 75);
            sector[15] = 2;
        }
        return 0;
    }

    std::unique_ptr<ChdFile> chd_;
    uint64_t blocks_ = 0;
};

}  // namespace

int OpenChd(const std::string& path, std::unique_ptr<Device> source, std::unique_ptr<Device>* out,
            std::string* why) {
    std::unique_ptr<ChdFile> chd = ChdFile::Open(std::move(source), path, why);
    if (!chd)
        return -EINVAL;
    if (!chd->IsCd()) {
        *out = std::make_unique<PlainChdDevice>(std::move(chd));
        return 0;
    }
    if (std::none_of(chd->tracks().begin(), chd->tracks().end(), [](const ChdTrack& t) { return t.IsData(); })) {
        *why = "a CD of audio tracks only: no data track holds a volume";
        return -EINVAL;
    }
    *out = std::make_unique<CdChdDevice>(std::move(chd));
    return 0;
}

}  // namespace host
