// Nero (.nrg) and Alcohol (.mds + .mdf) images, read by their published
// layouts into the disc layout.
//
// Nero: the image's last 12 bytes are "NER5" and the big-endian 64-bit
// position of the first chunk (the last 8 bytes "NERO" and a 32-bit one in
// the first version). Chunks follow one another, each a 4-byte name and a
// big-endian 32-bit size: CUEX (CUES) gives each track's indexes as disc
// addresses, DAOX (DAOI) each track's sector size, mode and byte positions
// in the image (index 0, index 1, end), one DAOX per session; SINF counts a
// session's tracks; END! ends them.
//
// Alcohol: the .mds descriptor ("MEDIA DESCRIPTOR") points at session
// blocks (start, end, number, first and last track, where the track blocks
// are), each track block gives its mode, sub-channel, point, sector size,
// start sector and start offset in the .mdf, and an extra block its pregap
// and length.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "host/containers.h"
#include "host/device.h"

namespace host {
namespace {

// Reads a big-endian number of up to 8 bytes; the caller must have checked that they are there.
uint64_t Be(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | p[i];
    return v;
}
uint64_t Le(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}
// Digits are not checked: 0x12 gives 12, while the lead-out's 0xAA gives 10 × 10 + 10 = 110, which
// ReadNero's range of 1 to 99 then drops.
int FromBcd(uint8_t v) { return (v >> 4) * 10 + (v & 0xF); }

int OpenImageFile(const std::string& path, std::shared_ptr<ByteSource>* source, std::string* why) {
    std::string opened;
    // On failure the negative code goes back to the caller unchanged, with whatever OpenNamedFile
    // put in *why.
    const int fd = OpenNamedFile(path, path, &opened, why);
    if (fd < 0)
        return fd;
    *source = NewFileSource(fd);
    return 0;
}

// The mode of a raw data track by its first sector's header (1 or 2); 0
// when it carries none.
int RawMode(ByteSource& source, uint64_t offset) {
    uint8_t header[16];
    static const uint8_t kSync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    // A raw sector starts with 12 sync bytes, then 3 of address and 1 of mode. A read cut short by
    // the end of the file counts as no header.
    if (source.ReadAt(offset, header, sizeof header) != sizeof header || std::memcmp(header, kSync, 12) != 0)
        return 0;
    return header[15] == 1 || header[15] == 2 ? header[15] : 0;
}

// A track's sectors of `size` bytes: how they are stored.
bool FormatOf(uint32_t size, bool data, SectorFormat* format) {
    // The sizes that hold only user data or Mode 2 data are refused for audio, which needs full
    // 2352-byte sectors.
    switch (size) {
    case 2048: *format = SectorFormat::kUser2048; return data;
    case 2336: *format = SectorFormat::kMode2_2336; return data;
    case 2352:
    // 2448 is a 2352-byte sector with 96 bytes of sub-channel after it. The callers keep 2448 as
    // the track's stride, so those bytes are stepped over.
    case 2448: *format = SectorFormat::kRaw2352; return true;
    default: return false;
    }
}

}  // namespace

// Finds the first chunk through the footer, walks the chunks to END! and builds the layout in a
// local. *layout is written only once FinishLayout has accepted it, so a failure leaves the
// caller's layout as it was.
int ReadNero(const std::string& path, DiscLayout* layout, std::string* why) {
    std::shared_ptr<ByteSource> source;
    if (int err = OpenImageFile(path, &source, why); err < 0)
        return err;
    const auto fail = [&](const std::string& what) {
        *why = "unsupported Nero image: " + what;
        return -EINVAL;
    };
    const uint64_t size = source->Size();
    uint8_t tail[12];
    // The 12 bytes cover both footers; the older one takes just the last 8 of them, hence the name
    // at tail + 4 below.
    if (size < 12 || source->ReadAt(size - 12, tail, 12) != 12)
        return fail("too short for its footer");
    uint64_t chunk = 0;
    bool v2 = false;
    if (std::memcmp(tail, "NER5", 4) == 0) {
        chunk = Be(tail + 4, 8);
        v2 = true;
    } else if (std::memcmp(tail + 4, "NERO", 4) == 0) {
        chunk = Be(tail + 8, 4);
    } else {
        return fail("no NER5 or NERO footer at its end");
    }
    // Chunks must end where the footer starts: a NER5 image of 1,000,012 bytes has its limit at
    // byte 1,000,000. Track positions are held to the same limit.
    const uint64_t footer = size - (v2 ? 12 : 8);
    std::map<int, int64_t> index1;   // CUEX: track -> disc address of INDEX 01
    std::map<int, int64_t> index0;
    DiscLayout out;
    out.container = "Nero";
    // Tracks and descriptors share the one image, so this is the layout's single file and the
    // tracks below refer to it as file 0.
    LayoutFile file;
    file.name = path;
    file.path = path;
    file.source = source;
    out.files.push_back(file);
    int session = 0;
    bool ended = false;
    // Each pass moves on by 8 bytes or more, but a large image could still hold very many empty
    // chunks; the cap bounds the work.
    for (int chunks = 0; chunks < 1024 && !ended; ++chunks) {
        uint8_t head[8];
        if (chunk + 8 > footer || source->ReadAt(chunk, head, 8) != 8)
            return fail("a chunk at byte " + std::to_string(chunk) + " lies past the chunks' end");
        const std::string name(reinterpret_cast<const char*>(head), 4);
        const uint64_t length = Be(head + 4, 4);
        // Relies on the check above: with the chunk's head ending by the footer, the subtraction
        // cannot wrap.
        if (length > footer - chunk - 8)
            return fail("the " + name + " chunk at byte " + std::to_string(chunk) + " runs past the chunks' end");
        // The length comes from the file, so it is bounded before memory is taken for it.
        if (length > (1u << 20))
            return fail("the " + name + " chunk is larger than 1 MiB");
        std::vector<uint8_t> body(length);
        if (length > 0 && source->ReadAt(chunk + 8, body.data(), length) != static_cast<long>(length))
            return fail("the " + name + " chunk cannot be read");
        if (name == "CUEX" || name == "CUES") {
            // An entry is 8 bytes: track in byte 1 and index in byte 2, both BCD, and the address
            // in the last 4. A partial entry at the end is ignored.
            for (size_t at = 0; at + 8 <= body.size(); at += 8) {
                const uint8_t* e = body.data() + at;
                const int track = FromBcd(e[1]);
                const int index = FromBcd(e[2]);
                int64_t lba = 0;
                if (name == "CUEX") {
                    // The address is signed, since track 1's pregap lies before 0: 0xFFFFFF6A must
                    // become -150, not a huge positive number.
                    lba = static_cast<int32_t>(Be(e + 4, 4));
                } else {
                    // Minutes, seconds and frames, 75 frames to the second, taken as plain binary.
                    // Address 0 stands at 00:02:00: (0 × 60 + 2) × 75 + 0 - 150 = 0.
                    lba = (int64_t{e[5]} * 60 + e[6]) * 75 + e[7] - 150;
                }
                if (track >= 1 && track <= 99)
                    (index == 1 ? index1 : index0)[track] = lba;
            }
        } else if (name == "DAOX" || name == "DAOI") {
            // Sessions are numbered from 1 by the order of these chunks, and the number goes into
            // each track below.
            ++session;
            // A track entry is 18 bytes and then three positions of the given width: 18 + 3 × 8 =
            // 42, or 18 + 3 × 4 = 30.
            const size_t entry = name == "DAOX" ? 42 : 30;
            const int width = name == "DAOX" ? 8 : 4;
            if (body.size() < 22)
                return fail("a " + name + " chunk shorter than its 22-byte head");
            const int first = body[20], last = body[21];
            // Checked before the loop, which then reads entries without further bounds tests.
            // Tracks 1 to 3 in a DAOX chunk need 22 + 42 × 3 = 148 bytes.
            if (first < 1 || last < first || last > 99 || body.size() < 22 + entry * (last - first + 1))
                return fail("the " + name + " chunk's tracks " + std::to_string(first) + " to " + std::to_string(last) +
                            " do not fit in it");
            for (int n = first; n <= last; ++n) {
                const uint8_t* e = body.data() + 22 + entry * (n - first);
                const uint32_t sectorSize = static_cast<uint32_t>(Be(e + 12, 2));
                const uint32_t mode = static_cast<uint32_t>(Be(e + 14, 2));
                const uint64_t i0 = Be(e + 18, width), i1 = Be(e + 18 + width, width), end = Be(e + 18 + 2 * width, width);
                LayoutTrack t;
                t.number = n;
                t.session = session;
                const bool audio = mode == 0x0700 || mode == 0x07;
                // Must come before the position check: it refuses a sector size of 0, by which the
                // remainders there would divide.
                if (!FormatOf(sectorSize, !audio, &t.format))
                    return fail("track " + std::to_string(n) + ": sectors of " + std::to_string(sectorSize) + " bytes");
                t.stride = sectorSize;
                // The order i0, i1, end is tested first, so the unsigned differences after it
                // cannot wrap.
                if (i0 > i1 || i1 > end || end > footer || (end - i1) % sectorSize || (i1 - i0) % sectorSize)
                    return fail("track " + std::to_string(n) + ": its positions " + std::to_string(i0) + ", " +
                                std::to_string(i1) + " and " + std::to_string(end) +
                                " are not whole sectors in order inside the image");
                if (audio) {
                    t.mode = TrackMode::kAudio;
                } else if (t.format == SectorFormat::kRaw2352) {
                    // For raw sectors the first sector at INDEX 01 decides, not the entry's mode
                    // field. A track without a readable header is taken as Mode 2.
                    t.mode = RawMode(*source, i1) == 1 ? TrackMode::kMode1 : TrackMode::kMode2;
                } else {
                    // Sectors of 2336 bytes are Mode 2 whatever the mode field says; those of 2048
                    // bytes are Mode 2 for the codes 0x0300 and 0x03, and Mode 1 otherwise.
                    t.mode = t.format == SectorFormat::kMode2_2336 || mode == 0x0300 || mode == 0x03 ? TrackMode::kMode2
                                                                                                   : TrackMode::kMode1;
                }
                t.file = 0;
                t.offset = i1;
                // Pregap sectors present in the image: positions 0 and 352800 with 2352-byte
                // sectors give 150.
                t.pregapStored = static_cast<uint32_t>((i1 - i0) / sectorSize);
                t.pregap = t.pregapStored;
                t.length = static_cast<uint32_t>((end - i1) / sectorSize);
                // The cue addresses count only if their chunk came before this one. Without one,
                // the track is placed after the previous track and its own stored pregap.
                if (index1.count(n)) {
                    t.start = index1[n];
                } else {
                    t.start = out.tracks.empty() ? 0 : out.tracks.back().End() + t.pregap;
                }
                // The disc's pregap may be longer than what the image stores: INDEX 00 at 10000
                // and a start of 10150 give 150 even when nothing is stored. The comparison keeps
                // a negative difference out of the unsigned cast.
                if (index0.count(n) && index0[n] < t.start)
                    t.pregap = std::max<uint32_t>(t.pregap, static_cast<uint32_t>(t.start - index0[n]));
                // Undoes the line above for the first track, where INDEX 00 at -150 and a start of
                // 0 would give 150. It also covers an image whose first track has a number other
                // than 1.
                if (n == 1 || out.tracks.empty())
                    t.pregap = t.pregapStored;   // track 1's 2 s before address 0 are not on the disc's data
                out.tracks.push_back(t);
            }
        } else if (name == "END!") {
            ended = true;
        }
        // Chunks with other names, such as SINF, are passed over by their length alone.
        chunk += 8 + length;
    }
    // Reached without END! when the cap on chunks ran out, so a partly read list of tracks is not
    // taken for the whole disc.
    if (!ended)
        return fail("no END! chunk");
    if (out.tracks.empty())
        return fail("no DAOX or DAOI chunk (track-at-once images are not read)");
    std::string reason;
    if (!FinishLayout(&out, &reason))
        return fail(reason);
    out.path = path;
    *layout = std::move(out);
    return 0;
}

// Loads the whole descriptor and follows its byte offsets from sessions to track blocks to extra
// and name blocks, opening the image files on the way. As in ReadNero, *layout changes only on
// success.
int ReadAlcohol(const std::string& path, DiscLayout* layout, std::string* why) {
    std::shared_ptr<ByteSource> mds;
    if (int err = OpenImageFile(path, &mds, why); err < 0)
        return err;
    const auto fail = [&](const std::string& what) {
        *why = "unsupported Alcohol descriptor: " + what;
        return -EINVAL;
    };
    const uint64_t size = mds->Size();
    // The descriptor is held in memory whole, so its size is bounded before the buffer is made.
    if (size > (16u << 20))
        return fail("larger than 16 MiB");
    std::vector<uint8_t> d(size);
    if (size > 0 && mds->ReadAt(0, d.data(), size) != static_cast<long>(size))
        return fail("cannot be read");
    // The 88 bytes cover the fixed fields read below, the last of which is the session offset in
    // bytes 80 to 83.
    if (size < 88 || std::memcmp(d.data(), "MEDIA DESCRIPTOR", 16) != 0)
        return fail("no MEDIA DESCRIPTOR header");
    // Offsets taken from the descriptor are tested here before they are followed. Comparing with
    // size - at, rather than adding, keeps a huge offset from wrapping around.
    const auto inside = [&](uint64_t at, uint64_t bytes) { return at <= size && bytes <= size - at; };
    const uint32_t sessions = static_cast<uint32_t>(Le(d.data() + 20, 2));
    const uint64_t sessionAt = Le(d.data() + 80, 4);
    if (sessions < 1 || sessions > 99 || !inside(sessionAt, uint64_t{sessions} * 24))
        return fail(std::to_string(sessions) + " sessions at byte " + std::to_string(sessionAt) + " do not fit in it");
    DiscLayout out;
    out.container = "Alcohol";
    std::map<std::string, int> files;
    for (uint32_t s = 0; s < sessions; ++s) {
        const uint8_t* b = d.data() + sessionAt + 24 * s;
        // Signed, like the track starts below, as disc addresses may be negative.
        const int64_t end = static_cast<int32_t>(Le(b + 4, 4));
        const int number = static_cast<int>(Le(b + 8, 2));
        // Counts blocks, not tracks: those for A0, A1 and A2 are among them and are skipped in the
        // loop.
        const uint32_t blocks = b[10];
        const uint64_t trackAt = Le(b + 20, 4);
        if (!inside(trackAt, uint64_t{blocks} * 80))
            return fail("session " + std::to_string(number) + ": its " + std::to_string(blocks) +
                        " track blocks do not fit in it");
        LayoutSession session;
        session.number = number;
        // An index into out.tracks, not a track number; the tracks of a session lie together from
        // here on.
        session.firstTrack = out.tracks.size();
        for (uint32_t k = 0; k < blocks; ++k) {
            const uint8_t* t = d.data() + trackAt + 80 * k;
            const uint8_t point = t[4];
            if (point < 1 || point > 99)
                continue;   // A0, A1, A2: the session's first and last track and lead-out
            const uint8_t mode = t[0];
            const uint32_t sectorSize = static_cast<uint32_t>(Le(t + 16, 2));
            const uint64_t extraAt = Le(t + 12, 4);
            const uint32_t names = static_cast<uint32_t>(Le(t + 48, 4));
            const uint64_t nameAt = Le(t + 52, 4);
            LayoutTrack track;
            track.number = point;
            track.session = number;
            track.start = static_cast<int32_t>(Le(t + 36, 4));
            track.offset = Le(t + 40, 8);
            // Only the low four bits choose the mode: 0xA9 gives 9, audio, and 0xAA gives 0xA,
            // Mode 1.
            const uint8_t kind = mode & 0x0F;   // 9 audio, 0xA Mode 1, 0xB-0xD Mode 2
            // Set before FormatOf is called, because IsData there depends on the track's mode. A
            // kind outside 9 to 0xD gets a value here too, but is refused on the next line.
            track.mode = kind == 0x9 ? TrackMode::kAudio : kind == 0xA ? TrackMode::kMode1 : TrackMode::kMode2;
            if (kind < 0x9 || kind > 0xD)
                return fail("track " + std::to_string(point) + ": mode " + std::to_string(mode) + " is not known");
            if (!FormatOf(sectorSize, track.IsData(), &track.format))
                return fail("track " + std::to_string(point) + ": sectors of " + std::to_string(sectorSize) + " bytes");
            if (sectorSize == 2048 && kind >= 0xB)
                track.mode = TrackMode::kMode2;
            track.stride = sectorSize;
            // Offset 0 means there is no extra block; the length is then worked out after all
            // sessions are read.
            if (extraAt != 0) {
                if (!inside(extraAt, 8))
                    return fail("track " + std::to_string(point) + ": its extra block lies outside the descriptor");
                track.pregap = static_cast<uint32_t>(Le(d.data() + extraAt, 4));
                track.length = static_cast<uint32_t>(Le(d.data() + extraAt + 4, 4));
            }
            // The image file: "*.mdf" is the descriptor's own name with .mdf.
            std::string name = path.substr(0, path.size() - 4) + ".mdf";
            // However many names are counted, the first 16-byte name block is the one used. Bytes
            // 0 to 3 give where the text is, and a nonzero byte 4 means 2-byte characters.
            if (names > 0) {
                if (!inside(nameAt, 16))
                    return fail("track " + std::to_string(point) + ": its file name block lies outside the descriptor");
                const uint64_t textAt = Le(d.data() + nameAt, 4);
                const bool wide = d[nameAt + 4] != 0;
                std::string text;
                // Stops at a zero character, at the descriptor's end or at 4096 characters. A text
                // offset outside the descriptor yields no text, so the default name stands.
                for (uint64_t at = textAt; inside(at, wide ? 2 : 1) && text.size() < 4096; at += wide ? 2 : 1) {
                    const uint32_t c = wide ? static_cast<uint32_t>(Le(d.data() + at, 2)) : d[at];
                    if (c == 0)
                        break;
                    // Characters outside ASCII become a question mark.
                    text += c < 0x80 ? static_cast<char>(c) : '?';
                }
                // A name in the descriptor is looked for beside it: /a/disc.mds naming x.mdf gives
                // /a/x.mdf.
                if (!text.empty() && text != "*.mdf") {
                    const size_t slash = path.rfind('/');
                    name = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + text;
                }
            }
            // Tracks naming the same file share one entry in out.files, so it is opened once.
            if (!files.count(name)) {
                std::string opened;
                const int fd = OpenNamedFile(path, name, &opened, why);
                // Returns the open's own code and message instead of going through fail, so a
                // missing image file is not reported as a bad descriptor.
                if (fd < 0)
                    return fd;
                LayoutFile f;
                f.name = name;
                f.path = opened;
                f.source = NewFileSource(fd);
                // The index is taken before push_back, when the size is still the position the new
                // file will get.
                files[name] = static_cast<int>(out.files.size());
                out.files.push_back(f);
            }
            track.file = files[name];
            // The sector header overrides the descriptor's mode for raw data tracks. This has to
            // wait until the file is open.
            if (track.format == SectorFormat::kRaw2352 && track.IsData())
                track.mode = RawMode(*out.files[static_cast<size_t>(track.file)].source, track.offset) == 1
                                 ? TrackMode::kMode1
                                 : TrackMode::kMode2;
            out.tracks.push_back(track);
        }
        // Counted from the tracks kept. A session without one is refused, as its start is read
        // from its first track just below.
        session.trackCount = out.tracks.size() - session.firstTrack;
        if (session.trackCount == 0)
            return fail("session " + std::to_string(number) + " has no tracks");
        session.start = out.tracks[session.firstTrack].start;
        session.leadOut = end;
        out.sessions.push_back(session);
        // Each session overwrites it, so the disc's lead-out ends up as that of the last session
        // listed.
        out.leadOut = end;
    }
    // A track whose extra block gives no length reaches to the next one.
    for (size_t i = 0; i < out.tracks.size(); ++i) {
        LayoutTrack& t = out.tracks[i];
        if (t.length != 0)
            continue;
        // Only a track of the same session can end this one; the last track of a session runs to
        // that session's lead-out, not across the gap to the next session.
        const bool next = i + 1 < out.tracks.size() && out.tracks[i + 1].session == t.session;
        int64_t until = out.leadOut;
        for (const LayoutSession& s : out.sessions)
            if (s.number == t.session)
                until = s.leadOut;
        if (next)
            until = out.tracks[i + 1].First();
        // An end before the start gives length 0; without the max, the cast would turn the
        // negative difference into a huge length.
        t.length = static_cast<uint32_t>(std::max<int64_t>(until - t.start, 0));
    }
    std::string reason;
    // Runs after the missing lengths are filled in, so it is handed complete tracks.
    if (!FinishLayout(&out, &reason))
        return fail(reason);
    out.path = path;
    *layout = std::move(out);
    return 0;
}

}  // namespace host
