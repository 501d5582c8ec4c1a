// The sessions of a disc and the one whose volume is read. Sessions come
// from the disc's layout (a cue sheet's REM SESSION, CloneCD), from a
// drive (READ TOC, as Linux asks it), and in a plain image from a scan for
// volume descriptor sets that follow one another: each volume's recorded
// size says where the next session may start. A session cut out of its
// disc (an image whose records address blocks of the whole disc) is found
// by where its path table and root directory stand in the image.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/disc_layout.h"
#include "host/options.h"

namespace host {

class Device;

struct SessionEntry {
    int number = 1;          // from 1, in disc order
    int64_t start = 0;       // its first block: the volume's descriptors lie 16 blocks later
    int64_t end = 0;         // its end (lead-out, or the volume's recorded end); 0 when not known
    bool volume = false;     // a primary volume descriptor lies at start + 16
    uint32_t volumeBlocks = 0;
    std::string volumeId;    // the descriptor's, trimmed
};

struct DiscSessions {
    std::string from;        // "cue sheet", "table of contents", "scan of the image" ...
    std::vector<SessionEntry> sessions;
    std::shared_ptr<const DiscLayout> layout;   // when the image is a container with a layout
};

// The sessions of the image or drive at `path`. A plain image with no
// descriptor anywhere gives one session at 0 without a volume.
int FindSessions(const std::string& path, DiscSessions* out, std::string* why);

// Sessions of a device read by the scan of a plain image (its bytes, read
// through the device), and of a drive's table of contents (READ TOC through
// the device's raw command). For tests.
std::vector<SessionEntry> ScanSessions(Device& device);
bool DriveSessions(Device& device, std::vector<SessionEntry>* out);

// Where the volume that is read lies.
struct VolumePlace {
    uint32_t sessionStart = 0;   // fs_mount's second further argument
    int64_t firstBlock = 0;      // the image holds the disc from this block on (a cut-out session)
    int session = 0;             // which session (from 1), 0 when not one of those found
    int sessions = 0;            // how many were found
};

// Chooses the session by `choice` (session=N counts from 0, as Linux's
// does; sbsector=BLOCK names its first block; by default the last session
// that holds a volume), finds a cut-out session, and sets the image's
// reading (host.h's SetImageReading) to match. False with *why when the
// choice names no session there is; *notice gets what is to be said once
// on standard error (a cut-out session read at its offset, sessions left
// out), or stays empty.
bool PlaceVolume(const std::string& path, const ImageChoice& choice, VolumePlace* out, std::string* why,
                 std::string* notice);

}  // namespace host
