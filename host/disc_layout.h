// The one model of a disc's layout that every container of a CD fills (a cue
// sheet, a CloneCD control file, a Nero or Alcohol descriptor, a CHD's track
// metadata, a raw .bin alone): its tracks, where each one's sectors are stored
// and how, its sessions and its lead-out. A device built from a layout reads
// 2048-byte blocks at absolute disc addresses, as a drive does, whatever
// files and sector formats lie behind them. Internal to the host.
//
// Disc addresses are logical block addresses (LBA): 0 is track 1's INDEX 01
// (MSF 00:02:00); a track's pregap before it has negative addresses on the
// first track and lies before the track's start elsewhere.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace host {

class Device;

// The bytes of one file a disc's image is made of, read at positions: a .bin,
// a CloneCD .img, the frames a CHD's hunks decompress to. Safe to call from
// several threads at once.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to `count` bytes at `pos` into `buffer`: the bytes read (fewer only
    // where the source ends), or -errno.
    virtual long ReadAt(uint64_t pos, void* buffer, size_t count) = 0;
    virtual uint64_t Size() const = 0;
    // The file's status (device, inode, times) for the device's; -ENOTTY
    // when the source has no file of its own.
    virtual int Stat(struct ::stat*) const { return -ENOTTY; }
};

// A source over an open descriptor of a regular file, which it closes.
std::shared_ptr<ByteSource> NewFileSource(int fd);

enum class TrackMode : uint8_t {
    kAudio,   // CD-DA: no data is read from it
    kMode1,   // Mode 1 data sectors
    kMode2,   // Mode 2 sectors (CD-XA: each one Form 1 or Form 2 by its subheader)
};

// How a track's sectors are stored in its file.
enum class SectorFormat : uint8_t {
    kUser2048,   // the 2048 user bytes alone (MODE1/2048, a Form 1 track cooked)
    kMode2_2336, // a Mode 2 sector without sync and header: subheader first (MODE2/2336)
    kRaw2352,    // the whole sector as on the disc: sync, header, data, EDC/ECC (…/2352, AUDIO)
};

// The bytes a sector of `format` takes before any sub-channel data after it.
inline constexpr uint32_t SectorBytes(SectorFormat format) {
    return format == SectorFormat::kUser2048 ? 2048 : format == SectorFormat::kMode2_2336 ? 2336 : 2352;
}

// One file of the image.
struct LayoutFile {
    enum class Kind : uint8_t {
        kBinary,     // sectors as stored (BINARY, .img, .mdf, a CHD's frames)
        kAudioOnly,  // a WAVE/MOTOROLA/AIFF/MP3 file: named in the layout, never read as data
    };
    std::string name;   // as the container gives it
    std::string path;   // where it was opened; empty when it was not
    Kind kind = Kind::kBinary;
    std::shared_ptr<ByteSource> source;   // null for a file not read
};

struct LayoutTrack {
    int number = 0;   // 1..99
    int session = 1;
    TrackMode mode = TrackMode::kMode1;
    SectorFormat format = SectorFormat::kRaw2352;
    // Bytes from one sector to the next in the file: SectorBytes(format), or
    // more when sub-channel data follows each sector (a CHD's 2448-byte frames).
    uint32_t stride = 2352;
    int64_t start = 0;      // disc address of INDEX 01
    uint32_t pregap = 0;    // sectors before INDEX 01 that belong to the track
    // Of them, how many (the last ones) the file holds before the sector at
    // `offset` (a cue sheet's INDEX 00); the others (PREGAP) are not stored.
    uint32_t pregapStored = 0;
    uint32_t length = 0;    // stored sectors from INDEX 01 on
    uint32_t postgap = 0;   // sectors after them that belong to the track and are not stored
    int file = -1;          // index in DiscLayout::files; -1 when nothing is stored
    uint64_t offset = 0;    // position in the file of the sector at `start`
    int line = 0;           // the line of a text container that opens the track (0: none)

    bool IsData() const { return mode != TrackMode::kAudio; }
    // The addresses the track covers: its pregap, its sectors and its postgap.
    int64_t First() const { return start - pregap; }
    int64_t End() const { return start + length + postgap; }
};

struct LayoutSession {
    int number = 1;
    size_t firstTrack = 0;    // index in DiscLayout::tracks
    size_t trackCount = 0;
    int64_t start = 0;        // INDEX 01 of the session's first track
    int64_t leadOut = 0;      // the address of the session's lead-out
};

struct DiscLayout {
    std::string container;    // what it came from, for messages: "cue sheet", "CloneCD", "CHD" ...
    std::string path;         // the container's own path
    std::vector<LayoutFile> files;
    std::vector<LayoutTrack> tracks;       // in disc order
    std::vector<LayoutSession> sessions;   // filled by FinishLayout when left empty
    int64_t leadOut = 0;      // the disc's last lead-out: the device ends there
};

// Checks a filled layout and completes it: tracks numbered upwards, each
// beginning at or after where the one before ends, sessions going forward,
// every stored track lying inside its file (a track's length left 0 with
// a file is taken as reaching to the next track in the same file, or its
// file's end); the sessions are made from the tracks' numbers when the
// container gave none, and the lead-out is the last track's end when it is 0.
// On refusal says why in *why (naming the track, and its line when known).
bool FinishLayout(DiscLayout* layout, std::string* why);

// The first data track of a session (by its number), or null.
const LayoutTrack* FirstDataTrack(const DiscLayout& layout, int session);

// How a device built from a layout checks the raw sectors it serves.
struct SectorChecks {
    // Sync pattern, header address and EDC of Mode 1 and Mode 2 Form 1
    // sectors stored raw (Form 2's EDC, when not zero, is checked and a
    // mismatch only said once on standard error).
    bool edc = true;
};

// A device of 2048-byte blocks at absolute disc addresses over the layout's
// data tracks (a pregap or postgap not stored reads as zeros; an audio track
// or the space between sessions as an I/O error), with READ CD of whole
// 2352-byte sectors where the layout holds them (a 2336-byte sector gains its
// sync and header). It ends at the layout's lead-out.
std::unique_ptr<Device> NewLayoutDevice(std::shared_ptr<const DiscLayout> layout, SectorChecks checks);

// A layout read from a container file. The reader of each kind fills
// `layout` (its files opened, relative names taken from the container's
// directory and kept inside it) and FinishLayout()s it; on failure returns
// -errno and says why in *why (for a container's own faults "PATH: line N:
// what is wrong", or "PATH: what is wrong").
using LayoutReader = int (*)(const std::string& path, DiscLayout* layout, std::string* why);

// The reader for `path` by its name (.cue, .ccd, .nrg, .mds, ...), or null.
LayoutReader LayoutReaderFor(const std::string& path);

// Opens the file a container names, relative to the container's directory
// when not absolute; when it does not exist, a name in the directory that
// differs only in ASCII case is taken (and said on the debug log). The
// descriptor, or -errno with the reason in *why ("PATH: No such file ...").
int OpenNamedFile(const std::string& container, const std::string& name, std::string* opened,
                  std::string* why);

}  // namespace host
