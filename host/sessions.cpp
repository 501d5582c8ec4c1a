// A disc's sessions and the one whose volume is read (see sessions.h).
#include "host/sessions.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "host/chd.h"
#include "host/device.h"
#include "host/host.h"

namespace host {
namespace {

constexpr int kMaxSessions = 99;

uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// What a session's primary volume descriptor says of where things lie.
struct Primary {
    uint32_t blocks = 0;        // the volume space size
    uint32_t root = 0;          // the root directory's extent
    uint32_t pathTable = 0;     // the type L path table's block
    std::string id;
    std::vector<uint8_t> bytes;
};

// The primary volume descriptor at block `at` of the device.
bool ReadPrimary(Device& device, int64_t at, Primary* out) {
    if (at < 0 || at > INT64_MAX / static_cast<int64_t>(kSectorUserSize))
        return false;
    std::vector<uint8_t> d(kSectorUserSize);
    if (device.ReadPos(at * kSectorUserSize, d.data(), d.size()) != static_cast<long>(d.size()))
        return false;
    if (d[0] != 1 || std::memcmp(d.data() + 1, "CD001", 5) != 0)
        return false;
    out->blocks = Le32(d.data() + 80);
    out->pathTable = Le32(d.data() + 140);
    out->root = Le32(d.data() + 156 + 2);
    std::string id(reinterpret_cast<const char*>(d.data() + 40), 32);
    while (!id.empty() && (id.back() == ' ' || id.back() == '\0'))
        id.pop_back();
    out->id = id;
    out->bytes = std::move(d);
    return true;
}

SessionEntry Entry(int64_t start, const Primary& p) {
    SessionEntry e;
    e.start = start;
    e.volume = true;
    e.volumeBlocks = p.blocks;
    e.volumeId = p.id;
    e.end = std::max<int64_t>(p.blocks, start + p.blocks);
    return e;
}

// Sessions that follow one another from `first` on: after a session at s
// whose volume records the size v, the next may start at v (a size that
// counts from the disc's start) or s + v (from the session's), either
// rounded up to 16 or 32 blocks (as xorriso places sessions in an image
// file), or after a CD's lead-out and lead-in and the next track's pregap.
std::vector<SessionEntry> Chain(Device& device, int64_t first) {
    std::vector<SessionEntry> out;
    Primary p;
    int64_t s = first;
    if (!ReadPrimary(device, s + 16, &p))
        return out;
    out.push_back(Entry(s, p));
    while (static_cast<int>(out.size()) < kMaxSessions) {
        bool found = false;
        for (const int64_t end : {int64_t{p.blocks}, s + int64_t{p.blocks}}) {
            const auto up = [&](int64_t n) { return (end + n - 1) / n * n; };
            for (const int64_t c : {end, up(16), up(32), end + 11400, end + 6900}) {
                Primary next;
                if (c <= s || !ReadPrimary(device, c + 16, &next))
                    continue;
                s = c;
                p = std::move(next);
                out.push_back(Entry(s, p));
                found = true;
                break;
            }
            if (found)
                break;
        }
        if (!found)
            break;
    }
    return out;
}

void Number(std::vector<SessionEntry>* sessions) {
    for (size_t i = 0; i < sessions->size(); ++i)
        (*sessions)[i].number = static_cast<int>(i) + 1;
}

int64_t DeviceBlocks(Device& device) {
    kern::stat st{};
    return device.Stat(&st) == 0 && st.st_size > 0 ? st.st_size / kSectorUserSize : 0;
}

// A session cut out of its disc: an image whose volume at block 16
// records its root beyond the image. The offset it was cut at is where its
// type L path table is recorded against where it stands in the image,
// confirmed by the root's "." record at the block the offset gives. 0
// when the image is no such cut.
int64_t CutOffset(Device& device) {
    Primary p;
    const int64_t blocks = DeviceBlocks(device);
    if (!ReadPrimary(device, 16, &p) || p.root < blocks || p.pathTable < 17)
        return 0;
    uint8_t b[kSectorUserSize];
    // The path table follows the descriptor set: look a few dozen blocks on.
    for (int64_t at = 17; at < std::min<int64_t>(blocks, 17 + 64); ++at) {
        if (device.ReadPos(at * kSectorUserSize, b, sizeof b) != static_cast<long>(sizeof b))
            break;
        // The root's entry: a name of one byte (0), its extent, parent 1.
        if (b[0] != 1 || Le32(b + 2) != p.root || b[6] != 1 || b[7] != 0 || b[8] != 0)
            continue;
        const int64_t offset = int64_t{p.pathTable} - at;
        if (offset <= 0 || p.root - offset >= blocks)
            continue;
        uint8_t root[kSectorUserSize];
        if (device.ReadPos((p.root - offset) * kSectorUserSize, root, sizeof root) != static_cast<long>(sizeof root))
            continue;
        // The "." record: length 34 or more, this extent, a name of one 0 byte.
        if (root[0] >= 34 && Le32(root + 2) == p.root && root[32] == 1 && root[33] == 0)
            return offset;
    }
    return 0;
}

std::unique_ptr<Device> OpenPlain(const std::string& path, std::string* why) {
    // Opened as the module would, with the sectors checked.
    SetImageReading(path, ImageReadingOf(path));
    std::unique_ptr<Device> device;
    if (const int err = OpenDevice(path, &device); err < 0) {
        *why = std::strerror(-err);
        return nullptr;
    }
    return device;
}

uint32_t Be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// READ TOC (MMC): format 0 (the tracks) or 1 (the last session's first
// track), addresses as LBAs.
bool ReadToc(Device& device, uint8_t format, std::vector<uint8_t>* answer) {
    std::vector<uint8_t> buffer(804, 0);
    uint8_t sense[18] = {};
    kern::ScsiPassThrough r{};
    r.cdb[0] = 0x43;
    r.cdb[2] = format;
    r.cdb[7] = static_cast<uint8_t>(buffer.size() >> 8);
    r.cdb[8] = static_cast<uint8_t>(buffer.size());
    r.cdbLength = 10;
    r.flags = kern::kScsiDataIn;
    r.buffer = buffer.data();
    r.bufferLength = static_cast<uint32_t>(buffer.size());
    r.senseBuffer = sense;
    r.senseLength = sizeof sense;
    r.timeout = 10 * 1000 * 1000;
    if (device.RawCommand(&r) != 0 || r.scsiStatus != kScsiGood || r.camStatus != kern::kCamRequestCompleted)
        return false;
    const size_t length = std::min<size_t>(buffer.size(), (size_t{buffer[0]} << 8 | buffer[1]) + 2);
    if (length < 4)
        return false;
    buffer.resize(length);
    *answer = std::move(buffer);
    return true;
}

}  // namespace

std::vector<SessionEntry> ScanSessions(Device& device) {
    std::vector<SessionEntry> fromStart = Chain(device, 0);
    // xorriso writes an image file's first session at block 32 and keeps a
    // copy of the newest descriptors at 16: then the sessions are those from
    // 32 on, the last of them the one at 16.
    std::vector<SessionEntry> from32 = Chain(device, 32);
    if (!from32.empty()) {
        Primary at16, last;
        const bool copy = ReadPrimary(device, 16, &at16) &&
                          ReadPrimary(device, from32.back().start + 16, &last) && at16.root == last.root;
        if (copy || fromStart.empty())
            fromStart = std::move(from32);
    }
    if (fromStart.empty()) {
        SessionEntry none;
        none.end = DeviceBlocks(device);
        fromStart.push_back(none);
    }
    Number(&fromStart);
    return fromStart;
}

bool DriveSessions(Device& device, std::vector<SessionEntry>* out) {
    std::vector<uint8_t> tracks, last;
    if (!ReadToc(device, 0, &tracks) || !ReadToc(device, 1, &last))
        return false;
    // Format 1: the first track of the last complete session and its start.
    int64_t lastStart = last.size() >= 12 ? static_cast<int32_t>(Be32(last.data() + 8)) : 0;
    // Each data track (control bit 2 of its descriptor) is a session's
    // start as Linux's session option takes it; the lead-out (AA) ends the
    // last.
    std::vector<SessionEntry> sessions;
    int64_t leadOut = 0;
    for (size_t at = 4; at + 8 <= tracks.size(); at += 8) {
        const uint8_t control = tracks[at + 1] & 0x0F;
        const uint8_t number = tracks[at + 2];
        const int64_t start = static_cast<int32_t>(Be32(tracks.data() + at + 4));
        if (number == 0xAA) {
            leadOut = start;
            continue;
        }
        if ((control & 0x4) == 0 || start < 0)
            continue;
        if (!sessions.empty())
            sessions.back().end = start;
        SessionEntry e;
        e.start = start;
        Primary p;
        if (ReadPrimary(device, start + 16, &p)) {
            e.volume = true;
            e.volumeBlocks = p.blocks;
            e.volumeId = p.id;
        }
        sessions.push_back(e);
    }
    if (!sessions.empty())
        sessions.back().end = leadOut;
    // The last session first named by format 1, where the tracks did not.
    if (lastStart > 0 && std::none_of(sessions.begin(), sessions.end(),
                                      [&](const SessionEntry& e) { return e.start == lastStart; })) {
        SessionEntry e;
        e.start = lastStart;
        e.end = leadOut;
        e.volume = true;
        sessions.push_back(e);
        std::sort(sessions.begin(), sessions.end(),
                  [](const SessionEntry& a, const SessionEntry& b) { return a.start < b.start; });
    }
    if (sessions.empty())
        return false;
    Number(&sessions);
    *out = std::move(sessions);
    return true;
}

int FindSessions(const std::string& path, DiscSessions* out, std::string* why) {
    DiscSessions result;
    std::shared_ptr<const DiscLayout> layout;
    int err = OpenLayout(path, &layout, why);
    if (err == -ENOTSUP && IsChdFile(path)) {
        // A CD CHD's track metadata is its layout.
        auto chd = std::make_shared<DiscLayout>();
        err = ReadChdLayout(path, chd.get(), why);
        if (err == 0)
            layout = std::move(chd);
    }
    if (err < 0 && err != -ENOTSUP)
        return err;
    std::unique_ptr<Device> device = OpenPlain(path, why);
    if (!device)
        return -EIO;
    if (err == 0) {
        result.from = layout->container;
        for (const LayoutSession& s : layout->sessions) {
            // Every session, those of audio tracks only too, as the disc has them.
            const LayoutTrack* data = FirstDataTrack(*layout, s.number);
            SessionEntry e;
            e.number = s.number;
            e.start = data ? data->start : s.start;
            e.end = s.leadOut;
            Primary p;
            if (data && ReadPrimary(*device, e.start + 16, &p)) {
                e.volume = true;
                e.volumeBlocks = p.blocks;
                e.volumeId = p.id;
            }
            result.sessions.push_back(e);
        }
        result.layout = std::move(layout);
    } else {
        struct ::stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && DriveSessions(*device, &result.sessions)) {
            result.from = "table of contents";
        } else {
            result.from = "scan of the image";
            result.sessions = ScanSessions(*device);
        }
    }
    *out = std::move(result);
    return 0;
}

bool PlaceVolume(const std::string& path, const ImageChoice& choice, VolumePlace* out, std::string* why,
                 std::string* notice) {
    notice->clear();
    ImageReading reading;
    reading.checkSectors = choice.checkSectors;
    SetImageReading(path, reading);
    DiscSessions found;
    if (FindSessions(path, &found, why) < 0)
        return false;
    VolumePlace place;
    place.sessions = static_cast<int>(found.sessions.size());
    const auto& sessions = found.sessions;
    const bool plain = !found.layout && found.from == "scan of the image";
    if (choice.sbsector >= 0) {
        auto it = std::find_if(sessions.begin(), sessions.end(),
                               [&](const SessionEntry& e) { return e.start == choice.sbsector; });
        place.session = it == sessions.end() ? 0 : it->number;
        place.sessionStart = static_cast<uint32_t>(choice.sbsector);
        if (plain && (it == sessions.end() || !it->volume)) {
            // No volume starts there in the image: a session cut out of its
            // disc at that block, when block 16 holds a volume.
            std::unique_ptr<Device> device = OpenPlain(path, why);
            Primary p;
            if (!device)
                return false;
            if (!ReadPrimary(*device, choice.sbsector + 16, &p) && ReadPrimary(*device, 16, &p))
                place.firstBlock = choice.sbsector;
        }
    } else if (choice.session >= 0) {
        if (choice.session >= static_cast<int>(sessions.size())) {
            *why = "session=" + std::to_string(choice.session) + ": the " + found.from + " finds " +
                   std::to_string(sessions.size()) + (sessions.size() == 1 ? " session" : " sessions") +
                   " (session=0" + (sessions.size() > 1 ? " to " + std::to_string(sessions.size() - 1) : "") + ")";
            return false;
        }
        const SessionEntry& e = sessions[static_cast<size_t>(choice.session)];
        if (!e.volume) {
            *why = "session=" + std::to_string(choice.session) + ": session " + std::to_string(e.number) +
                   " holds no volume" + (found.layout && !FirstDataTrack(*found.layout, e.number) ? " (audio tracks only)" : "");
            return false;
        }
        place.session = e.number;
        place.sessionStart = static_cast<uint32_t>(e.start);
    } else {
        // The last session that holds a volume.
        auto it = std::find_if(sessions.rbegin(), sessions.rend(), [](const SessionEntry& e) { return e.volume; });
        if (it != sessions.rend()) {
            place.session = it->number;
            // A plain image's block 16 holds the newest volume already (the
            // copy xorriso keeps there, or the only one): read as ever.
            const bool atSixteen = plain && it == sessions.rbegin() && sessions.size() > 1 &&
                                   sessions.front().start == 32;
            place.sessionStart = atSixteen ? 0 : static_cast<uint32_t>(it->start);
        }
        if (plain && sessions.size() == 1 && sessions[0].start == 0) {
            std::unique_ptr<Device> device = OpenPlain(path, why);
            if (!device)
                return false;
            if (const int64_t offset = CutOffset(*device); offset > 0) {
                place.firstBlock = offset;
                place.sessionStart = static_cast<uint32_t>(offset);
                *notice = "a session cut out of its disc: its records address the disc's blocks, read as the "
                          "disc from block " + std::to_string(offset) + " on (-o sbsector=" +
                          std::to_string(offset) + ")";
            }
        }
    }
    reading.firstBlock = place.firstBlock;
    SetImageReading(path, reading);
    *out = place;
    return true;
}

}  // namespace host
