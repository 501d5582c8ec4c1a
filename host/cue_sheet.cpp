// Cue sheets: the text of a .cue file read into its files and tracks
// (ParseCueSheet), and those laid out on the disc once the files' sizes are
// known (CueSheetLayout), into the disc layout every container fills. Sheets
// as rippers, cdrdao, vcdimager and Redump write them: several FILEs (BINARY
// read, WAVE, MOTOROLA, AIFF and MP3 named and not read), MODE1/2048,
// MODE1/2352, MODE2/2048, MODE2/2336, MODE2/2352 and their CDI/ spellings,
// AUDIO and CDG, PREGAP, POSTGAP, INDEX 00 and 01 (later indexes are marks
// inside a track), REM SESSION nn and REM LEAD-OUT mm:ss:ff.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "host/cue_sheet.h"

namespace host {
namespace {

// Used on keywords and types, which sheets may write in either case; file names keep theirs. The
// cast matters because toupper is undefined for negative char values.
std::string Upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Next word of a line; a double-quoted word may hold spaces.
bool NextWord(std::istringstream& in, std::string* word) {
    in >> std::ws;
    // A quoted word runs to the next quote, with no escapes. An empty "" succeeds with an empty
    // word, which the FILE line refuses itself; without a closing quote the rest of the line is
    // taken, and the type after it is then missing.
    if (in.peek() == '"') {
        in.get();
        return static_cast<bool>(std::getline(in, *word, '"'));
    }
    return static_cast<bool>(in >> *word);
}

// "mm:ss:ff" in frames of 1/75 s.
bool ParseTime(const std::string& text, uint32_t* frames) {
    unsigned m = 0, s = 0, f = 0;
    // Catches a character after the frames: sscanf then returns 4, not 3, and "00:02:00x" is
    // refused. "00:02:00" gives 150 frames.
    char tail = 0;
    if (std::sscanf(text.c_str(), "%3u:%2u:%2u%c", &m, &s, &f, &tail) != 3 || s >= 60 || f >= 75)
        return false;
    *frames = (m * 60 + s) * 75 + f;
    return true;
}

// Digits alone, three at most, so there is no sign and no overflow; leading zeros are fine, "01"
// being 1. *value is set only on success.
bool ParseNumber(const std::string& text, int low, int high, int* value) {
    if (text.empty() || text.size() > 3)
        return false;
    int v = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        v = v * 10 + (c - '0');
    }
    if (v < low || v > high)
        return false;
    *value = v;
    return true;
}

// What a track type means for the layout: `format` says what a stored sector holds, `stride` how
// many bytes it takes in the file.
struct TrackType {
    const char* name;
    TrackMode mode;
    SectorFormat format;
    uint32_t stride;
};
// The two differ for CDG: the sector is a raw one of 2352 bytes, but the next begins 2448 bytes
// on, leaving 96 bytes between them unread as audio.
constexpr TrackType kTrackTypes[] = {
    {"AUDIO", TrackMode::kAudio, SectorFormat::kRaw2352, 2352},
    {"CDG", TrackMode::kAudio, SectorFormat::kRaw2352, 2448},
    {"MODE1/2048", TrackMode::kMode1, SectorFormat::kUser2048, 2048},
    {"MODE1/2352", TrackMode::kMode1, SectorFormat::kRaw2352, 2352},
    {"MODE2/2048", TrackMode::kMode2, SectorFormat::kUser2048, 2048},
    {"MODE2/2336", TrackMode::kMode2, SectorFormat::kMode2_2336, 2336},
    {"MODE2/2352", TrackMode::kMode2, SectorFormat::kRaw2352, 2352},
    {"CDI/2336", TrackMode::kMode2, SectorFormat::kMode2_2336, 2336},
    {"CDI/2352", TrackMode::kMode2, SectorFormat::kRaw2352, 2352},
};

// The lead-out and lead-in between one session and the next: 90 s of
// lead-out after the first session, 30 s after later ones, then 60 s of
// lead-in.
constexpr uint32_t kFirstLeadOut = 6750, kLaterLeadOut = 2250, kLeadIn = 4500;
// A session's first track has a pregap of 2 s even where a sheet gives none.
constexpr uint32_t kSessionPregap = 150;

}  // namespace

// One pass, line by line, checking order as it goes: the last track of `result` is the open one,
// and it needs its INDEX 01 before a new FILE, TRACK or session, or the sheet's end.
// CueSheetLayout relies on the order kept here for its subtractions. *sheet is written only on
// success.
bool ParseCueSheet(const std::string& text, CueSheet* sheet, std::string* error) {
    CueSheet result;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    int session = 1;
    bool sessionSeen = false;
    // Captures `number` by reference, so that the message names the line being read when it is
    // called.
    auto fail = [&](const std::string& why) {
        *error = "line " + std::to_string(number) + ": " + why;
        return false;
    };
    while (std::getline(lines, line)) {
        ++number;
        // A byte order mark would stick to the first keyword, and the line would pass unnoticed as
        // an unknown one.
        if (number == 1 && line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
            line.erase(0, 3);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream in(line);
        std::string keyword;
        if (!(in >> keyword))
            continue;
        keyword = Upper(keyword);
        // Taken afresh for each line, because adding a track may move the vector's elements.
        CueTrack* track = result.tracks.empty() ? nullptr : &result.tracks.back();
        // A track's INDEX lines come after its TRACK line and before the next FILE.
        const bool inTrack = track && track->file + 1 == static_cast<int>(result.files.size());
        if (keyword == "FILE") {
            std::string name, type;
            if (!NextWord(in, &name) || !NextWord(in, &type) || name.empty())
                return fail("a FILE line needs a name and a type (FILE \"name\" BINARY)");
            if (track && track->index1 < 0)
                return fail("track " + std::to_string(track->number) + " ends without an INDEX 01");
            type = Upper(type);
            CueFile file;
            file.name = name;
            file.line = number;
            if (type == "BINARY")
                file.binary = true;
            else if (type != "WAVE" && type != "MOTOROLA" && type != "AIFF" && type != "MP3")
                return fail("the FILE type " + type + " is none of BINARY, WAVE, MOTOROLA, AIFF and MP3");
            // One more file makes `inTrack` false until the next TRACK line, so an INDEX cannot
            // fall to a track of the file before.
            result.files.push_back(file);
        } else if (keyword == "TRACK") {
            std::string numberText, type;
            if (result.files.empty())
                return fail("a TRACK before any FILE");
            if (!(in >> numberText >> type))
                return fail("a TRACK line needs a number and a type (TRACK 01 MODE1/2352)");
            CueTrack t;
            if (!ParseNumber(numberText, 1, 99, &t.number))
                return fail("the track number " + numberText + " is not one from 1 to 99");
            if (track && track->index1 < 0)
                return fail("track " + std::to_string(track->number) + " ends without an INDEX 01");
            // Numbers may skip but not repeat or fall, across files and sessions alike: 3 may
            // follow 1.
            if (track && t.number <= track->number)
                return fail("track " + std::to_string(t.number) + " comes after track " +
                            std::to_string(track->number) + ": track numbers must go upwards");
            type = Upper(type);
            const TrackType* found = nullptr;
            for (const TrackType& k : kTrackTypes)
                if (type == k.name)
                    found = &k;
            if (!found)
                return fail("the track type " + type +
                            " is none of AUDIO, CDG, MODE1/2048, MODE1/2352, MODE2/2048, MODE2/2336, "
                            "MODE2/2352, CDI/2336 and CDI/2352");
            t.mode = found->mode;
            t.format = found->format;
            t.stride = found->stride;
            t.file = static_cast<int>(result.files.size()) - 1;
            t.session = session;
            t.line = number;
            // Files of the other types are measured but not read, so no data sector could come
            // from them.
            if (t.mode != TrackMode::kAudio && !result.files.back().binary)
                return fail("a data track in " + result.files.back().name + ", which is not a BINARY file");
            result.tracks.push_back(t);
        } else if (keyword == "INDEX") {
            std::string numberText, time;
            uint32_t frames = 0;
            int index = 0;
            if (!inTrack)
                return fail("an INDEX outside a track (after FILE, before TRACK)");
            if (!(in >> numberText >> time) || !ParseNumber(numberText, 0, 99, &index))
                return fail("an INDEX line needs a number from 0 to 99 and a time (INDEX 01 00:00:00)");
            if (!ParseTime(time, &frames))
                return fail("the time " + time + " is not mm:ss:ff (seconds below 60, frames below 75)");
            // -1 when the track has no index yet. For an INDEX 01 this is the INDEX 00, if there
            // was one.
            const int64_t last = track->index1 >= 0 ? track->index1 : track->index0;
            if (index == 0) {
                if (track->index0 >= 0 || track->index1 >= 0)
                    return fail("INDEX 00 must come first in a track, and once");
                track->index0 = frames;
            } else if (index == 1) {
                if (track->index1 >= 0)
                    return fail("a second INDEX 01 in track " + std::to_string(track->number));
                // Equal times pass; the stored pregap is then empty.
                if (last >= 0 && frames < last)
                    return fail("INDEX 01 lies before INDEX 00");
                track->index1 = frames;
            } else if (track->index1 < 0) {
                // Indexes from 2 on are checked against INDEX 01 and then dropped.
                return fail("INDEX " + numberText + " before INDEX 01");
            } else if (frames < track->index1) {
                return fail("INDEX " + numberText + " lies before INDEX 01");
            }
            // Tracks in one file go forward through it.
            if (index <= 1) {
                // Runs at most once, for the track just before this one. After an INDEX 01 at
                // 00:02:00 (frame 150) in the same file, the next track's INDEX 00 or 01 must be
                // at frame 151 or later, which leaves the earlier track at least one frame.
                for (auto it = result.tracks.rbegin() + 1; it != result.tracks.rend(); ++it) {
                    if (it->file != track->file)
                        break;
                    if (frames <= it->index1)
                        return fail("track " + std::to_string(track->number) + " starts at " + time +
                                    ", not after track " + std::to_string(it->number) +
                                    " in the same file: the tracks overlap or go backwards");
                    break;
                }
            }
        } else if (keyword == "PREGAP" || keyword == "POSTGAP") {
            std::string time;
            uint32_t frames = 0;
            // A PREGAP must come before the track's indexes, while a POSTGAP may follow them.
            if (!track || (keyword == "PREGAP" && (track->index0 >= 0 || track->index1 >= 0)))
                return fail(keyword == "PREGAP" ? "PREGAP belongs after a TRACK line, before its INDEX lines"
                                                : "POSTGAP outside a track");
            if (!(in >> time) || !ParseTime(time, &frames))
                return fail(keyword + " needs a time mm:ss:ff");
            (keyword == "PREGAP" ? track->pregap : track->postgap) = frames;
        } else if (keyword == "REM") {
            // A missing value stays empty; the two remarks read below refuse that, and others
            // ignore it.
            std::string what, value;
            in >> what >> value;
            what = Upper(what);
            if (what == "SESSION") {
                int n = 0;
                if (!ParseNumber(value, 1, 99, &n))
                    return fail("REM SESSION needs a session number from 1 to 99");
                if (track && track->index1 < 0)
                    return fail("track " + std::to_string(track->number) + " ends without an INDEX 01");
                // Session 1 need not be announced: tracks before any REM SESSION belong to it, and
                // REM SESSION 02 may then follow directly.
                const bool first = result.tracks.empty() && !sessionSeen;
                if (first ? n != 1 : n != session + 1)
                    return fail("session " + value + (first ? " comes first" : " after session " + std::to_string(session)) +
                                ": sessions must follow one another from 1");
                // The session being left must hold a track, so session numbers in the track list
                // have no gaps.
                if (!first && (result.tracks.empty() || result.tracks.back().session != session))
                    return fail("session " + std::to_string(session) + " has no tracks");
                session = n;
                sessionSeen = true;
            } else if (what == "LEAD-OUT") {
                uint32_t frames = 0;
                if (!ParseTime(value, &frames))
                    return fail("REM LEAD-OUT needs a time mm:ss:ff");
                // Goes to the session current at this line; a second one for the same session
                // replaces the first.
                result.leadOuts[session] = frames;
            }
            // Other remarks (GENRE, DATE, COMMENT, ...) say nothing of the layout.
        }
        // CATALOG, CDTEXTFILE, FLAGS, ISRC, PERFORMER, TITLE, SONGWRITER and
        // the like do not change where the data lies.
    }
    // Faults of the sheet as a whole are reported one line past its end.
    ++number;
    if (result.files.empty())
        return fail("the sheet names no FILE");
    if (result.tracks.empty())
        return fail("the sheet has no TRACK");
    if (result.tracks.back().index1 < 0)
        return fail("track " + std::to_string(result.tracks.back().number) + " ends without an INDEX 01");
    *sheet = std::move(result);
    return true;
}

// Walks the tracks in sheet order, carrying the disc address and, within one file, the byte
// position from each to the next. fileSizes runs parallel to sheet.files, an audio file's entry
// being the size of its sound data when that is known. *layout is written only on success.
bool CueSheetLayout(const CueSheet& sheet, const std::vector<uint64_t>& fileSizes, DiscLayout* layout,
                    std::string* error) {
    DiscLayout out;
    out.container = "cue sheet";
    int64_t disc = 0;   // the address after the last track's end
    // 0 until the first track is placed, so that track has no gap between sessions before it.
    int session = 0;
    auto fail = [&](const CueTrack& t, const std::string& why) {
        *error = "line " + std::to_string(t.line) + ": track " + std::to_string(t.number) + ": " + why;
        return false;
    };
    for (size_t i = 0; i < sheet.tracks.size(); ++i) {
        const CueTrack& c = sheet.tracks[i];
        LayoutTrack t;
        t.number = c.number;
        t.session = c.session;
        t.mode = c.mode;
        t.format = c.format;
        t.stride = c.stride;
        t.line = c.line;
        t.file = c.file;
        // A file without a size counts as empty.
        const uint64_t size = static_cast<size_t>(c.file) < fileSizes.size() ? fileSizes[c.file] : 0;
        // Where the track's first stored frame lies in its file: after the
        // tracks before it in the same file, each frame taking its own
        // track's stride.
        const int64_t firstFrame = c.index0 >= 0 ? c.index0 : c.index1;
        uint64_t firstByte = static_cast<uint64_t>(firstFrame) * c.stride;
        // Compared in the sheet, because the laid-out track's own `file` may already be -1 for an
        // audio file.
        if (i > 0 && sheet.tracks[i - 1].file == c.file) {
            const CueTrack& p = sheet.tracks[i - 1];
            const LayoutTrack& prev = out.tracks.back();
            // Frames since the previous INDEX 01, at that track's stride. After a MODE1/2048 track
            // at offset 0, an INDEX 00 at 00:10:00 (frame 750) lies at byte 750 * 2048 = 1536000.
            firstByte = prev.offset + static_cast<uint64_t>(firstFrame - p.index1) * p.stride;
        }
        t.pregapStored = static_cast<uint32_t>(c.index1 - firstFrame);
        // PREGAP is silence the file does not hold, INDEX 00 to 01 is stored; on the disc both
        // come before the track's start.
        t.pregap = c.pregap + t.pregapStored;
        // Points at INDEX 01, past the stored pregap: with 150 stored frames of 2352 bytes from
        // byte 1536000, the offset is 1888800.
        t.offset = firstByte + uint64_t{t.pregapStored} * c.stride;
        t.postgap = c.postgap;
        if (session != 0 && c.session != session) {
            // REM LEAD-OUT is used as a length, not an address. By default the gap after session 1
            // is 6750 + 4500 = 11250 blocks, so if that session ends at 10000 and the next track
            // gives no pregap, it starts at 10000 + 11250 + 150 = 21400.
            auto lead = sheet.leadOuts.find(session);
            disc += (lead != sheet.leadOuts.end() ? lead->second : session == 1 ? kFirstLeadOut : kLaterLeadOut) +
                    kLeadIn;
            if (t.pregap == 0)
                t.pregap = kSessionPregap;
        }
        session = c.session;
        // The first track is block 0 whatever its pregap, which lies before the disc's addresses
        // begin.
        t.start = i == 0 ? 0 : disc + t.pregap;
        // Also keeps end - offset below from wrapping; an offset equal to the size passes and
        // gives a length of 0.
        if (t.offset > size)
            return fail(c, "its INDEX 01 lies at byte " + std::to_string(t.offset) + ", past the end of " +
                               sheet.files[c.file].name + " (" + std::to_string(size) + " bytes)");
        uint64_t end = size;
        if (i + 1 < sheet.tracks.size() && sheet.tracks[i + 1].file == c.file) {
            const CueTrack& n = sheet.tracks[i + 1];
            const int64_t nextFirst = n.index0 >= 0 ? n.index0 : n.index1;
            // Stops where the next track's stored pregap begins, so those frames count to the next
            // track. With this INDEX 01 at frame 0 and the next INDEX 00 at 750, 750 sectors are
            // left, or fewer if the file is shorter.
            end = std::min<uint64_t>(size, t.offset + static_cast<uint64_t>(nextFirst - c.index1) * c.stride);
        }
        // A partial sector at the end is dropped by the division.
        t.length = static_cast<uint32_t>(std::min<uint64_t>((end - t.offset) / c.stride, UINT32_MAX));
        // An audio file is named, not read: its length comes from its size.
        if (!sheet.files[c.file].binary)
            t.file = -1;
        disc = t.End();
        out.tracks.push_back(t);
    }
    // Same order as in the sheet, since the tracks refer to files by index and ReadCueSheet
    // attaches paths and sources by that index.
    for (const CueFile& f : sheet.files) {
        LayoutFile file;
        file.name = f.name;
        file.kind = f.binary ? LayoutFile::Kind::kBinary : LayoutFile::Kind::kAudioOnly;
        out.files.push_back(std::move(file));
    }
    // At least one data track must have sectors in a file that is read; a track cut to length 0
    // does not count.
    bool data = false;
    for (const LayoutTrack& t : out.tracks)
        data = data || (t.IsData() && t.file >= 0 && t.length > 0);
    if (!data) {
        *error = "no data track holds any sector (audio tracks only)";
        return false;
    }
    *layout = std::move(out);
    return true;
}

}  // namespace host
