// The cue sheet reader: turns the text of a .cue file into the one thing the
// host serves from it, a single BINARY file of 2352-byte sectors whose first
// track holds data. Sheets as vcdimager, cdrdao and most rippers write them
// (one FILE, a MODE1/2352 or MODE2/2352 data track, possibly more tracks in
// the same file) pass; anything else is refused with the reason.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "host/device.h"

namespace host {
namespace {

std::string Upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Next word of a line; a double-quoted word may hold spaces.
bool NextWord(std::istringstream& in, std::string* word) {
    in >> std::ws;
    if (in.peek() == '"') {
        in.get();
        return static_cast<bool>(std::getline(in, *word, '"'));
    }
    return static_cast<bool>(in >> *word);
}

// "mm:ss:ff" in frames of 1/75 s.
bool ParseTime(const std::string& text, uint32_t* frames) {
    unsigned m = 0, s = 0, f = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%3u:%2u:%2u%c", &m, &s, &f, &tail) != 3 || s >= 60 || f >= 75)
        return false;
    *frames = (m * 60 + s) * 75 + f;
    return true;
}

}  // namespace

bool ParseCueSheet(const std::string& text, CueSheet* sheet, std::string* error) {
    CueSheet result;
    bool haveFile = false, firstIsData = false, haveStart = false;
    int dataTracks = 0;
    std::istringstream lines(text);
    std::string line;
    auto fail = [&](const std::string& why) {
        *error = why;
        return false;
    };
    while (std::getline(lines, line)) {
        if (line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
            line.erase(0, 3);
        std::istringstream in(line);
        std::string keyword;
        if (!(in >> keyword))
            continue;
        keyword = Upper(keyword);
        if (keyword == "FILE") {
            std::string name, type;
            if (haveFile)
                return fail("several FILEs (only a sheet with one file is served)");
            if (!NextWord(in, &name) || !NextWord(in, &type) || name.empty())
                return fail("malformed FILE line");
            if (Upper(type) != "BINARY")
                return fail("FILE type " + type + " is not BINARY");
            result.file = name;
            haveFile = true;
        } else if (keyword == "TRACK") {
            std::string number, type;
            if (!haveFile)
                return fail("TRACK before FILE");
            if (!(in >> number >> type))
                return fail("malformed TRACK line");
            type = Upper(type);
            int mode = type == "MODE1/2352" ? 1 : type == "MODE2/2352" ? 2 : 0;
            if (mode == 0 && type != "AUDIO")
                return fail("track type " + type + " is not served (MODE1/2352, MODE2/2352 and AUDIO are)");
            if (++result.tracks == 1) {
                firstIsData = mode != 0;
                result.mode = mode;
            }
            dataTracks += mode != 0;
        } else if (keyword == "INDEX") {
            std::string number, time;
            uint32_t frames = 0;
            if (!(in >> number >> time) || !ParseTime(time, &frames))
                return fail("malformed INDEX line");
            if (result.tracks == 1 && std::atoi(number.c_str()) == 1) {
                result.startFrame = frames;
                haveStart = true;
            }
        }
        // REM, CATALOG, TITLE, PERFORMER, PREGAP, FLAGS and the like do not
        // change where the data lies in the file.
    }
    if (!haveFile)
        return fail("no FILE line");
    if (result.tracks == 0)
        return fail("no TRACK line");
    if (dataTracks == 0)
        return fail("audio tracks only, no data track");
    if (!firstIsData)
        return fail("the first track is not a data track");
    if (!haveStart)
        return fail("the first track has no INDEX 01");
    *sheet = result;
    return true;
}

}  // namespace host
