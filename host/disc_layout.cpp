// The disc layout model (disc_layout.h): completing and checking a layout,
// the device that reads a disc's blocks through it, and the file sources and
// names its containers open.
#include "host/disc_layout.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

#include "host/device.h"
#include "host/host.h"
#include "host/sector.h"

namespace host {
namespace {

// Owns its descriptor: the destructor closes it, so whoever hands one over must not close it too.
// The size is the one given at construction; Size() does not ask the file again, while Stat()
// does.
class FileSource : public ByteSource {
public:
    FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
    ~FileSource() override { ::close(fd_); }
    long ReadAt(uint64_t pos, void* buffer, size_t count) override {
        // The reader below takes a signed offset, so a position above INT64_MAX would turn
        // negative in the cast.
        if (pos > static_cast<uint64_t>(INT64_MAX))
            return -EINVAL;
        return ReadFully(fd_, buffer, count, static_cast<int64_t>(pos));
    }
    uint64_t Size() const override { return size_; }
    int Stat(struct ::stat* st) const override { return ::fstat(fd_, st) < 0 ? -errno : 0; }

private:
    int fd_;
    uint64_t size_;
};

std::string TrackName(const DiscLayout& layout, const LayoutTrack& t) {
    std::string name = layout.path.empty() ? "" : layout.path + ": ";
    if (t.line > 0)
        name += "line " + std::to_string(t.line) + ": ";
    return name + "track " + std::to_string(t.number);
}

// Fixed-format sense data: response code, key, additional sense code.
void CheckCondition(kern::ScsiPassThrough* record, uint8_t key, uint8_t asc) {
    record->scsiStatus = kScsiCheckCondition;
    record->camStatus = kern::kCamRequestCompleted;
    if (record->senseBuffer && record->senseLength > 0) {
        // The 10 is the additional length, the bytes that follow byte 7: 18 - 8 = 10.
        uint8_t sense[18] = {0x70, 0, key, 0, 0, 0, 0, 10, 0, 0, 0, 0, asc};
        std::memcpy(record->senseBuffer, sense, std::min<size_t>(record->senseLength, sizeof(sense)));
    }
}
constexpr uint8_t kMediumError = 3, kIllegalRequest = 5;
constexpr uint8_t kAscUnrecoveredRead = 0x11, kAscInvalidOpcode = 0x20, kAscLbaOutOfRange = 0x21,
                  kAscInvalidField = 0x24;

// Shows one layout two ways: ReadPos as a flat run of user data, RawCommand as whole raw sectors.
// Both find the track with TrackAt, the file position with FilePos, and let Accept judge checked
// sectors. The layout must have passed FinishLayout, since the lookups rely on sorted tracks and
// valid file indexes.
class LayoutDevice : public Device {
public:
    LayoutDevice(std::shared_ptr<const DiscLayout> layout, SectorChecks checks)
        : layout_(std::move(layout)), checks_(checks) {}

    // Loops because one ReadBlocks call stops at the end of a stored run, of a gap, or of its
    // chunk. Each round works out block and skip anew from the bytes done, so a piece that ends in
    // the middle of a block is continued correctly.
    long ReadPos(int64_t pos, void* buffer, size_t count) override {
        if (pos < 0)
            return -EINVAL;
        const uint64_t total = static_cast<uint64_t>(std::max<int64_t>(layout_->leadOut, 0)) * kSectorUserSize;
        if (static_cast<uint64_t>(pos) >= total)
            return 0;
        // Cuts the request at the lead-out, and at LONG_MAX so the byte count fits the return
        // type.
        count = std::min<uint64_t>({count, total - pos, LONG_MAX});
        auto* out = static_cast<uint8_t*>(buffer);
        size_t done = 0;
        std::vector<uint8_t> chunk;
        while (done < count) {
            const uint64_t at = static_cast<uint64_t>(pos) + done;
            const int64_t block = static_cast<int64_t>(at / kSectorUserSize);
            const size_t skip = at % kSectorUserSize;
            // Rounds up to cover both partial ends. With 2048-byte blocks, skip 100 and 2000 bytes
            // left: (100 + 2000 + 2047) / 2048 = 2 blocks.
            const size_t wantBlocks = (skip + (count - done) + kSectorUserSize - 1) / kSectorUserSize;
            const long got = ReadBlocks(block, wantBlocks, skip, out + done, count - done, &chunk);
            // An error after some bytes becomes a short read. A caller that reads on from there
            // starts at the failing block and gets the error itself.
            if (got < 0)
                return done ? static_cast<long>(done) : got;
            if (got == 0)
                break;
            done += static_cast<size_t>(got);
        }
        return static_cast<long>(done);
    }

    // Identity, owner and times come from the first file that answers; with none they stay zero.
    // Type, mode and size describe the disc and not that file, whose own size may count raw
    // sectors or only some of the tracks.
    int Stat(kern::stat* st) override {
        *st = {};
        struct ::stat s {};
        bool have = false;
        for (const LayoutFile& f : layout_->files)
            if (f.source && f.source->Stat(&s) == 0) {
                have = true;
                break;
            }
        if (have) {
            st->st_dev = static_cast<int32_t>(s.st_dev);
            st->st_ino = s.st_ino;
            st->st_uid = s.st_uid;
            st->st_gid = s.st_gid;
            st->st_blksize = static_cast<uint32_t>(s.st_blksize);
            st->st_atime32 = static_cast<int32_t>(s.st_atime);
            st->st_mtime32 = static_cast<int32_t>(s.st_mtime);
            st->st_ctime32 = static_cast<int32_t>(s.st_ctime);
        }
        st->st_mode = kern::kTypeRegular | 0444;
        st->st_nlink = 1;
        // The same product that bounds ReadPos, so a reader that trusts this size meets the end
        // exactly there.
        st->st_size = std::max<int64_t>(layout_->leadOut, 0) * kSectorUserSize;
        return 0;
    }

    // With one head and one sector per track, the cylinder count equals the number of blocks, and
    // the product of the three gives the disc's size. It is clamped to the 32-bit field.
    int Geometry(kern::DeviceGeometry* g) override {
        *g = {};
        g->bytesPerSector = kSectorUserSize;
        g->sectorsPerTrack = 1;
        g->headCount = 1;
        g->cylinderCount = static_cast<uint32_t>(std::clamp<int64_t>(layout_->leadOut, 0, UINT32_MAX));
        g->deviceType = kDeviceTypeCdRom;
        g->removable = 1;
        g->readOnly = 1;
        return 0;
    }

    // Answers READ CD with whole sectors where the layout holds them (a
    // 2336-byte sector with the sync and header its address gives);
    // anything it cannot answer truly ends in CHECK CONDITION.
    int RawCommand(kern::ScsiPassThrough* r) override {
        const uint8_t* cdb = r->cdb;
        if (r->cdbLength < kReadCdLength || cdb[0] != kReadCdOpcode) {
            CheckCondition(r, kIllegalRequest, kAscInvalidOpcode);
            return 0;
        }
        // The address is big-endian in bytes 2 to 5 and signed, so FF FF FF FF means -1 and is
        // caught by the range check below. The count is 24 bits, in bytes 6 to 8.
        const int64_t lba = static_cast<int32_t>((uint32_t{cdb[2]} << 24) | (uint32_t{cdb[3]} << 16) |
                                                 (uint32_t{cdb[4]} << 8) | cdb[5]);
        const uint64_t count = (uint32_t{cdb[6]} << 16) | (uint32_t{cdb[7]} << 8) | cdb[8];
        // The count is widened to 64 bits, so its product with the sector size cannot wrap before
        // it is compared with the buffer. A count of 0 needs no buffer and ends in good status if
        // its address is in range.
        if (cdb[9] != kReadCdWholeSector || cdb[10] != 0 || count * kRawSectorSize > r->bufferLength ||
            (count > 0 && (!(r->flags & kern::kScsiDataIn) || !r->buffer))) {
            CheckCondition(r, kIllegalRequest, kAscInvalidField);
            return 0;
        }
        if (lba < 0 || lba + static_cast<int64_t>(count) > layout_->leadOut) {
            CheckCondition(r, kIllegalRequest, kAscLbaOutOfRange);
            return 0;
        }
        auto* out = static_cast<uint8_t*>(r->buffer);
        for (uint64_t i = 0; i < count; ++i) {
            const int64_t block = lba + static_cast<int64_t>(i);
            const LayoutTrack* t = TrackAt(block);
            // A 2048-byte track holds user data alone, so there is no whole sector to hand out.
            // That and an unstored gap are answered as an invalid field; audio and addresses
            // outside the tracks as an unrecovered read.
            if (!t || !t->IsData() || t->format == SectorFormat::kUser2048 || !Stored(*t, block)) {
                CheckCondition(r, t && t->IsData() ? kIllegalRequest : kMediumError,
                               t && t->IsData() ? kAscInvalidField : kAscUnrecoveredRead);
                return 0;
            }
            uint8_t* sector = out + i * kRawSectorSize;
            const uint32_t bytes = SectorBytes(t->format);
            // A 2336-byte sector lacks the first 16 bytes of a raw one (2352 - 2336), so it is
            // read in behind room for the sync and header.
            uint8_t* into = t->format == SectorFormat::kRaw2352 ? sector : sector + 16;
            const LayoutFile& f = layout_->files[static_cast<size_t>(t->file)];
            // A short read counts as a failure too, or the rest of the sector would hold whatever
            // the buffer had before. Stored() has already ruled out a negative file index.
            if (f.source->ReadAt(FilePos(*t, block), into, bytes) != static_cast<long>(bytes)) {
                CheckCondition(r, kMediumError, kAscUnrecoveredRead);
                return 0;
            }
            if (t->format == SectorFormat::kMode2_2336)
                WriteSyncAndHeader(sector, block, 2);
            // Must follow the header's rebuilding, because the check is given the complete sector
            // and its block.
            if (checks_.edc) {
                const SectorCheck check = CheckRawSector(sector, block);
                if (!Accept(check, block)) {
                    CheckCondition(r, kMediumError, kAscUnrecoveredRead);
                    return 0;
                }
            }
        }
        r->scsiStatus = kScsiGood;
        r->camStatus = kern::kCamRequestCompleted;
        return 0;
    }

private:
    // The track whose addresses hold `block`, or null.
    const LayoutTrack* TrackAt(int64_t block) const {
        const auto& tracks = layout_->tracks;
        auto it = std::upper_bound(tracks.begin(), tracks.end(), block,
                                   [](int64_t b, const LayoutTrack& t) { return b < t.First(); });
        if (it == tracks.begin())
            return nullptr;
        --it;
        return block < it->End() ? &*it : nullptr;
    }
    // Covers the stored part of the pregap as well as the track proper. It is false for a track
    // without a file, so test it before using t.file as an index.
    static bool Stored(const LayoutTrack& t, int64_t block) {
        return t.file >= 0 && block >= t.start - static_cast<int64_t>(t.pregapStored) &&
               block < t.start + static_cast<int64_t>(t.length);
    }
    // offset belongs to block t.start, and a stored pregap lies before it, hence the signed
    // arithmetic. With start 150, offset 352800 and stride 2352, block 149 is at 350448.
    // FinishLayout refuses offsets too small for the stored pregap, so the result stays at or
    // above 0 for blocks that pass Stored().
    static uint64_t FilePos(const LayoutTrack& t, int64_t block) {
        return static_cast<uint64_t>(static_cast<int64_t>(t.offset) + (block - t.start) * static_cast<int64_t>(t.stride));
    }

    // Whether a sector's check lets it be served; says what failed.
    bool Accept(const SectorCheck& check, int64_t block) {
        if (check.ok)
            return true;
        if (check.form2) {
            // The exchange lets just one caller see false, so the user is told once per device,
            // even with reads in parallel. The debug line is still printed for each such sector.
            if (!form2Warned_.exchange(true))
                Notice(layout_->path + ": block " + std::to_string(block) + " (a Form 2 sector) " + check.what +
                       "; served as it is (Form 2 sectors carry no error correction)");
            kern::dprintf("disc: block %lld: %s (Form 2, served)\n", static_cast<long long>(block), check.what.c_str());
            return true;
        }
        kern::dprintf("disc: block %lld: %s\n", static_cast<long long>(block), check.what.c_str());
        NoteBadSector(static_cast<uint64_t>(block), check.what);
        return false;
    }

    // Up to `blocks` blocks from `block` on, the first from byte `skip`,
    // into `out` (at most `room` bytes): the bytes placed, 0 where the disc
    // ends, or -errno.
    long ReadBlocks(int64_t block, size_t blocks, size_t skip, uint8_t* out, size_t room,
                    std::vector<uint8_t>* chunk) {
        const LayoutTrack* t = TrackAt(block);
        if (!t || !t->IsData()) {
            kern::dprintf("disc: block %lld lies in %s\n", static_cast<long long>(block),
                          t ? "an audio track" : "no track");
            NoteBadSector(static_cast<uint64_t>(block), t ? "it lies in an audio track" : "it lies in no track");
            return -EIO;
        }
        if (!Stored(*t, block)) {
            // A pregap or postgap the image does not hold: zeros, as mastered.
            const int64_t until = block < t->start ? t->start - static_cast<int64_t>(t->pregapStored) : t->End();
            const size_t n = std::min<uint64_t>(room, static_cast<uint64_t>(until - block) * kSectorUserSize - skip);
            std::memset(out, 0, n);
            return static_cast<long>(n);
        }
        const int64_t storedEnd = t->start + static_cast<int64_t>(t->length);
        // Past storedEnd the file may hold another track's bytes. Stored() put the block below
        // storedEnd, so at least one block remains and the (blocks - 1) further down cannot wrap.
        blocks = std::min<uint64_t>(blocks, static_cast<uint64_t>(storedEnd - block));
        const LayoutFile& f = layout_->files[static_cast<size_t>(t->file)];
        const uint64_t at = FilePos(*t, block);
        // Bare user sectors packed end to end are already the bytes wanted, so they go straight to
        // the caller's buffer in one read of any length.
        if (t->format == SectorFormat::kUser2048 && t->stride == kSectorUserSize) {
            const size_t n = std::min<uint64_t>(room, blocks * kSectorUserSize - skip);
            return f.source->ReadAt(at + skip, out, n);
        }
        constexpr size_t kChunkSectors = 32;
        // Bounds the temporary buffer whatever the size of the request; ReadPos comes back for the
        // next 32.
        blocks = std::min(blocks, kChunkSectors);
        // The last sector counts without the filler up to the next stride, so a file that ends
        // right after it still reads fully. For 32 sectors of 2352 bytes lying 2448 apart: 31 *
        // 2448 + 2352 = 78240.
        const size_t bytes = (blocks - 1) * t->stride + SectorBytes(t->format);
        chunk->resize(std::max<size_t>(bytes, kRawSectorSize));
        const long got = f.source->ReadAt(at, chunk->data(), bytes);
        if (got < 0)
            return got;
        // Counts the sectors that arrived complete. A piece cut off by a short read is dropped; if
        // not even one is complete, the result is 0 and ReadPos ends there.
        size_t whole = 0;
        while (whole < blocks && whole * t->stride + SectorBytes(t->format) <= static_cast<size_t>(got))
            ++whole;
        size_t done = 0;
        uint8_t raw[kRawSectorSize];
        for (size_t i = 0; i < whole && done < room; ++i) {
            const uint8_t* sector = chunk->data() + i * t->stride;
            const int64_t b = block + static_cast<int64_t>(i);
            const uint8_t* user = nullptr;
            if (t->format == SectorFormat::kUser2048) {
                user = sector;
            } else {
                const uint8_t* whole2352 = sector;
                if (t->format == SectorFormat::kMode2_2336) {
                    std::memcpy(raw + 16, sector, 2336);
                    WriteSyncAndHeader(raw, b, 2);
                    whole2352 = raw;
                }
                if (checks_.edc) {
                    // The good sectors ahead of a bad one are still delivered. ReadPos then asks
                    // again from the bad block, which is now the first, and gets -EIO.
                    if (!Accept(CheckRawSector(whole2352, b), b))
                        return done ? static_cast<long>(done) : -EIO;
                    user = UserData(whole2352);
                } else {
                    // With checks off the sector is not inspected, and the track's mode decides
                    // where user data starts: after the 16 bytes of sync and header, or in Mode 2
                    // after a further 8 of subheader.
                    user = whole2352 + (t->mode == TrackMode::kMode1 ? 16 : 24);
                }
            }
            // The skip applies to the first sector alone; later ones are copied from their first
            // user byte.
            const size_t from = i == 0 ? skip : 0;
            const size_t n = std::min(kSectorUserSize - from, room - done);
            if (user)
                std::memcpy(out + done, user + from, n);
            else
                std::memset(out + done, 0, n);
            done += n;
        }
        return static_cast<long>(done);
    }

    std::shared_ptr<const DiscLayout> layout_;
    SectorChecks checks_;
    // Atomic because it is the one member that changes after construction.
    std::atomic<bool> form2Warned_{false};
};

// A cue sheet written on another system often names its file in another
// case than the file beside it has. When `path` does not exist, its
// directory is searched for a name that differs from the last component
// only in ASCII case: one such name is returned; with several none is, and
// *ambiguity names them. The directory part stays as the sheet gives it.
std::string FindNameInOtherCase(const std::string& path, std::string* ambiguity) {
    const size_t slash = path.rfind('/');
    // Keeps the trailing slash, so that directory and match can simply be joined. A path without a
    // slash is searched for in the current directory and returned without a directory.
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
        // readdir gives no fixed order; sorting keeps the message the same from run to run. Three
        // matches read "A.BIN, A.bin and a.bin".
        std::sort(matches.begin(), matches.end());
        std::string list;
        for (size_t i = 0; i < matches.size(); ++i)
            list += (i == 0 ? "" : i + 1 == matches.size() ? " and " : ", ") + matches[i];
        *ambiguity = list + " differ from it only in case";
    }
    return {};
}

}  // namespace

// Takes over the descriptor. If fstat fails the size is 0, and FinishLayout then refuses tracks
// that start beyond byte 0.
std::shared_ptr<ByteSource> NewFileSource(int fd) {
    struct ::stat s {};
    const uint64_t size = ::fstat(fd, &s) == 0 && s.st_size > 0 ? static_cast<uint64_t>(s.st_size) : 0;
    return std::make_shared<FileSource>(fd, size);
}

// Checks and completes in a single pass from the first track on, since a track can be judged only
// once the one before it has its length. On false, *why holds the message, and the layout may be
// partly filled in and should not be used.
bool FinishLayout(DiscLayout* layout, std::string* why) {
    auto& tracks = layout->tracks;
    if (tracks.empty()) {
        *why = (layout->path.empty() ? "" : layout->path + ": ") + "no tracks";
        return false;
    }
    for (size_t i = 0; i < tracks.size(); ++i) {
        LayoutTrack& t = tracks[i];
        const std::string name = TrackName(*layout, t);
        if (t.number < 1 || t.number > 99) {
            *why = name + ": a track number must lie from 1 to 99";
            return false;
        }
        // Equal numbers are refused as well. Gaps are allowed, and the first track need not be
        // number 1.
        if (i > 0 && t.number <= tracks[i - 1].number) {
            *why = name + ": track numbers must go upwards (track " + std::to_string(tracks[i - 1].number) +
                   " comes before it)";
            return false;
        }
        if (i > 0 && t.session < tracks[i - 1].session) {
            *why = name + ": sessions must go forward";
            return false;
        }
        if (t.pregapStored > t.pregap) {
            *why = name + ": more pregap stored than the track has";
            return false;
        }
        if (t.file >= 0) {
            if (static_cast<size_t>(t.file) >= layout->files.size()) {
                *why = name + ": names no file";
                return false;
            }
            const LayoutFile& f = layout->files[static_cast<size_t>(t.file)];
            if (t.stride < SectorBytes(t.format)) {
                *why = name + ": sectors of " + std::to_string(SectorBytes(t.format)) +
                       " bytes cannot lie " + std::to_string(t.stride) + " bytes apart";
                return false;
            }
            // Keeps FilePos from going below zero for the stored pregap.
            if (t.offset < uint64_t{t.pregapStored} * t.stride) {
                *why = name + ": its pregap would start before its file does";
                return false;
            }
            // Such a file cannot be read by sector. An audio track may still name it and loses
            // only its file index, so Stored() is false for it from then on; a data track would
            // have nothing to serve.
            if (f.kind == LayoutFile::Kind::kAudioOnly || !f.source) {
                if (t.IsData()) {
                    *why = name + ": a data track in " + f.name + ", which is not a file of sectors";
                    return false;
                }
                t.file = -1;   // named, not read
            } else {
                const uint64_t size = f.source->Size();
                if (t.offset > size) {
                    *why = name + ": starts at byte " + std::to_string(t.offset) + ", past the end of " + f.name +
                           " (" + std::to_string(size) + " bytes)";
                    return false;
                }
                // A length of 0 stands for "not given". A given length is checked against the file
                // instead.
                if (t.length == 0) {
                    // To the next track in the same file, or the file's end.
                    uint64_t end = size;
                    if (i + 1 < tracks.size() && tracks[i + 1].file == t.file) {
                        const LayoutTrack& n = tracks[i + 1];
                        // The next track's stored pregap belongs to that track, so this one ends
                        // before it. With the next offset at 705600, 150 sectors of pregap and
                        // stride 2352, the end is 352800, or 150 sectors for a track at offset 0.
                        // The min guards the subtraction, as the next track's own offset has not
                        // been checked yet.
                        const uint64_t next = n.offset - std::min<uint64_t>(n.offset, uint64_t{n.pregapStored} * n.stride);
                        if (next < t.offset) {
                            *why = TrackName(*layout, n) + ": starts before track " + std::to_string(t.number) +
                                   " in " + f.name + " (the tracks overlap or go backwards)";
                            return false;
                        }
                        end = next;
                    }
                    // The division drops an incomplete sector at the end.
                    t.length = static_cast<uint32_t>(std::min<uint64_t>((end - t.offset) / t.stride, UINT32_MAX));
                } else if (t.offset + uint64_t{t.length - 1} * t.stride + SectorBytes(t.format) > size) {
                    *why = name + ": its " + std::to_string(t.length) + " sectors reach past the end of " + f.name;
                    return false;
                }
            }
        }
        // Has to come after the length is settled, because the next round compares against this
        // track's End().
        if (i > 0 && t.First() < tracks[i - 1].End()) {
            *why = name + ": starts at block " + std::to_string(t.First()) + ", before track " +
                   std::to_string(tracks[i - 1].number) + " ends (block " + std::to_string(tracks[i - 1].End()) +
                   "): the tracks overlap or go backwards";
            return false;
        }
    }
    // A lead-out of 0 counts as not given and is put right behind the last track. A given one may
    // lie later, but not earlier.
    if (layout->leadOut == 0)
        layout->leadOut = tracks.back().End();
    if (layout->leadOut < tracks.back().End()) {
        *why = (layout->path.empty() ? "" : layout->path + ": ") + "the lead-out (block " +
               std::to_string(layout->leadOut) + ") lies before the last track ends";
        return false;
    }
    // Sessions the container already supplied are kept as they are. Otherwise each change of
    // session number opens a new one; the loop above made sure the numbers do not go back, so the
    // tracks of a session lie together.
    if (layout->sessions.empty()) {
        for (size_t i = 0; i < tracks.size(); ++i) {
            if (layout->sessions.empty() || layout->sessions.back().number != tracks[i].session) {
                LayoutSession s;
                s.number = tracks[i].session;
                s.firstTrack = i;
                s.start = tracks[i].start;
                layout->sessions.push_back(s);
            }
            layout->sessions.back().trackCount++;
            layout->sessions.back().leadOut = tracks[i].End();
        }
        // Inner sessions end with their last track, while the last one ends at the disc's
        // lead-out, which may lie further on.
        layout->sessions.back().leadOut = layout->leadOut;
    }
    return true;
}

// The pointer leads into layout.tracks, so it lasts only as long as that vector is neither changed
// nor destroyed.
const LayoutTrack* FirstDataTrack(const DiscLayout& layout, int session) {
    for (const LayoutTrack& t : layout.tracks)
        if (t.session == session && t.IsData())
            return &t;
    return nullptr;
}

// Expects a layout that FinishLayout accepted; nothing is checked again here. The device shares
// ownership, so the layout and its open files live at least as long as it does.
std::unique_ptr<Device> NewLayoutDevice(std::shared_ptr<const DiscLayout> layout, SectorChecks checks) {
    return std::make_unique<LayoutDevice>(std::move(layout), checks);
}

// Returns a descriptor the caller must close or pass on, or a negative errno with *why set.
// *opened is written on success alone, and may differ in case from the name asked for.
int OpenNamedFile(const std::string& container, const std::string& name, std::string* opened, std::string* why) {
    std::string path = name;
    if (path.empty() || path[0] != '/') {
        const size_t slash = container.rfind('/');
        // Names are relative to the container and not to the current directory: "/d/disc.cue"
        // naming "t.bin" gives "/d/t.bin". An empty name yields the directory itself, which the
        // regular-file test below refuses.
        if (slash != std::string::npos)
            path = container.substr(0, slash + 1) + path;
    }
    // Without O_NONBLOCK, opening a FIFO would hang until a writer came, before its type could be
    // checked. The flag is cleared again once the file proves to be regular.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) {
        std::string ambiguity;
        // The search runs only when the exact name is missing, so an exact match wins over names
        // in another case. Several candidates are an error and not a guess.
        if (std::string other = FindNameInOtherCase(path, &ambiguity); !other.empty()) {
            kern::dprintf("disc: %s names %s, opened as %s\n", container.c_str(), name.c_str(), other.c_str());
            path = std::move(other);
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        } else if (!ambiguity.empty()) {
            *why = path + ": No such file or directory (" + ambiguity + ")";
            return -ENOENT;
        }
    }
    if (fd < 0) {
        const int err = errno;
        *why = path + ": " + std::strerror(err);
        return -err;
    }
    struct ::stat s {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &s) < 0 || !S_ISREG(s.st_mode) || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        ::close(fd);
        *why = path + ": not a regular file";
        return -EINVAL;
    }
    *opened = path;
    return fd;
}

}  // namespace host
