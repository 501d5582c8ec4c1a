// The cue sheet reader: a .cue file's text read into its files and tracks,
// then laid out on the disc once the files' sizes are known. Internal to the
// host; the container reader that opens a sheet is ReadCueSheet
// (host/containers.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/disc_layout.h"

namespace host {

struct CueFile {
    std::string name;    // as written in the sheet
    bool binary = false; // BINARY: sectors as stored; else an audio file named only
    int line = 0;
};

struct CueTrack {
    int number = 0;
    int line = 0;
    int session = 1;
    int file = 0;          // index in CueSheet::files
    TrackMode mode = TrackMode::kMode1;
    SectorFormat format = SectorFormat::kRaw2352;
    uint32_t stride = 2352;
    int64_t index0 = -1;   // INDEX 00 and 01 in frames from the file's start; -1 when not given
    int64_t index1 = -1;
    uint32_t pregap = 0;   // PREGAP and POSTGAP: sectors not stored
    uint32_t postgap = 0;
};

struct CueSheet {
    std::vector<CueFile> files;
    std::vector<CueTrack> tracks;
    std::map<int, uint32_t> leadOuts;   // REM LEAD-OUT by session: the lead-out's length in frames
};

// Parses the text of a cue sheet. On refusal returns false with
// "line N: what is wrong" in *error.
bool ParseCueSheet(const std::string& text, CueSheet* sheet, std::string* error);

// Lays the sheet's tracks out on the disc, given the size in bytes of each
// of its files (for an audio file, its samples): the first track's INDEX 01
// at address 0, each track after the one before, a new session after the
// lead-out of the last (REM LEAD-OUT, else 90 s after the first session and
// 30 s after later ones) and 60 s of lead-in. The layout's files are named,
// not opened. On refusal "line N: track T: what is wrong" in *error.
bool CueSheetLayout(const CueSheet& sheet, const std::vector<uint64_t>& fileSizes, DiscLayout* layout,
                    std::string* error);

}  // namespace host
