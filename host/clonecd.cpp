// CloneCD images: the control file (.ccd, an INI file of the disc's table of
// contents: an [Entry N] per TOC point, a [TRACK N] per track with its MODE)
// and the .img beside it, the disc's sectors raw, 2352 bytes each, from
// track 1's INDEX 01 on, session after session without the lead-out and
// lead-in between them. The .sub (sub-channel data) is not read.
#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

#include "host/containers.h"
#include "host/device.h"

namespace host {
namespace {

using Section = std::map<std::string, std::string>;

// ParseIni fills both maps under the same lower-case name, so a look-up has to use lower case too:
// "track 1", not "TRACK 1".
struct Ini {
    std::map<std::string, Section> sections;   // names in lower case, keys too
    std::map<std::string, int> lines;          // where each section starts
};

std::string Lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Narrows the half-open range [a, b) from both ends; text of nothing but spaces ends with a == b
// and gives an empty string. It also takes off the \r that getline leaves on a CRLF line.
std::string Trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a])))
        ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1])))
        --b;
    return s.substr(a, b - a);
}

// One pass over the lines, `current` being the section that keys go into. It stops at the first
// bad line with its number in *error, and *ini then holds what came before it.
bool ParseIni(const std::string& text, Ini* ini, std::string* error) {
    std::istringstream in(text);
    std::string line, current;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        line = Trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[') {
            // A lone "[" fails here as well, its last character being the bracket itself, so the
            // line has at least two characters when size() - 2 is taken below.
            if (line.back() != ']') {
                *error = "line " + std::to_string(number) + ": a section name without its closing ]";
                return false;
            }
            current = Lower(Trim(line.substr(1, line.size() - 2)));
            if (ini->sections.count(current)) {
                *error = "line " + std::to_string(number) + ": [" + current + "] a second time";
                return false;
            }
            // Creates the section even if no key follows, so that count() finds an empty one and a
            // second header of the same name is refused.
            ini->sections[current];
            ini->lines[current] = number;
            continue;
        }
        // The first = splits the line, so a value may hold more of them. A key before any section,
        // or after an empty [], is refused.
        const size_t equals = line.find('=');
        if (equals == std::string::npos || current.empty()) {
            *error = "line " + std::to_string(number) + ": neither a [section] nor a KEY=VALUE line in one";
            return false;
        }
        // A key given twice in a section keeps its last value.
        ini->sections[current][Lower(Trim(line.substr(0, equals)))] = Trim(line.substr(equals + 1));
    }
    return true;
}

// A number as CloneCD writes them: decimal, or hexadecimal after 0x.
bool Number(const std::string& text, int64_t low, int64_t high, int64_t* out) {
    // Twelve characters are at most 12 decimal digits or 0x and 10 hexadecimal ones (40 bits), so
    // v cannot overflow below.
    if (text.empty() || text.size() > 12)
        return false;
    size_t at = 0;
    bool negative = false;
    if (text[0] == '-') {
        negative = true;
        at = 1;
    }
    int base = 10;
    // The prefix counts only with a character behind it; a bare "0x" stays decimal and fails at
    // the x.
    if (text.size() > at + 2 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
        base = 16;
        at += 2;
    }
    if (at >= text.size())
        return false;
    int64_t v = 0;
    for (; at < text.size(); ++at) {
        const int c = std::tolower(static_cast<unsigned char>(text[at]));
        const int digit = std::isdigit(c) ? c - '0' : (base == 16 && c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (digit < 0)
            return false;
        v = v * base + digit;
    }
    v = negative ? -v : v;
    // The range is checked with the sign applied: "-150" gathers 1, 15, 150, turns into -150 and
    // passes a low of -150. *out is left alone on failure.
    if (v < low || v > high)
        return false;
    *out = v;
    return true;
}

struct TocPoint {
    int session = 0;
    int point = 0;
    int control = 0;
    int64_t lba = 0;   // the point's address (PLBA)
};

}  // namespace

// Reads the control file into TOC points, sorts the tracks among them by address and gives each
// its place in the .img. Returns 0, or a negative errno with the reason in *why; *layout is
// written only on success.
int ReadCloneCd(const std::string& path, DiscLayout* layout, std::string* why) {
    std::string text, error;
    // -EINVAL means the file itself is unfit (too large, not a regular file) and gets the prefix;
    // other errors keep the system's reason as it is.
    if (int err = ReadContainerText(path, 256 * 1024, &text, &error); err < 0) {
        *why = err == -EINVAL ? "unsupported CloneCD control file: " + error : error;
        return err;
    }
    const auto fail = [&](const std::string& what) {
        *why = "unsupported CloneCD control file: " + what;
        return -EINVAL;
    };
    Ini ini;
    if (!ParseIni(text, &ini, &error))
        return fail(error);
    if (!ini.sections.count("clonecd"))
        return fail("no [CloneCD] section");
    // Reads one number within a range. Its operator[] would create a section that is not there, so
    // callers check with count() first, and they pass both names in lower case.
    auto key = [&](const std::string& section, const std::string& name, int64_t low, int64_t high, int64_t* out,
                   std::string* problem) {
        const Section& s = ini.sections[section];
        auto it = s.find(name);
        if (it == s.end()) {
            *problem = "[" + section + "] (line " + std::to_string(ini.lines[section]) + ") has no " + name + " key";
            return false;
        }
        if (!Number(it->second, low, high, out)) {
            *problem = "[" + section + "] (line " + std::to_string(ini.lines[section]) + "): " + name + "=" +
                       it->second + " is not a number from " + std::to_string(low) + " to " + std::to_string(high);
            return false;
        }
        return true;
    };
    if (!ini.sections.count("disc"))
        return fail("no [Disc] section");
    int64_t entries = 0;
    if (!key("disc", "tocentries", 1, 1000, &entries, &error))
        return fail(error);
    std::vector<TocPoint> points;
    // Entries are counted from 0 without gaps: TocEntries=4 needs [Entry 0] to [Entry 3], and
    // higher ones are not looked at.
    for (int64_t i = 0; i < entries; ++i) {
        const std::string name = "entry " + std::to_string(i);
        if (!ini.sections.count(name))
            return fail("[Disc] gives " + std::to_string(entries) + " TOC entries and there is no [Entry " +
                        std::to_string(i) + "]");
        TocPoint p;
        int64_t session = 0, point = 0, control = 0, lba = 0;
        if (!key(name, "session", 1, 99, &session, &error) || !key(name, "point", 0, 255, &point, &error) ||
            !key(name, "control", 0, 15, &control, &error))
            return fail(error);
        if (!ini.sections[name].count("plba")) {
            int64_t m = 0, s = 0, f = 0;
            if (!key(name, "pmin", 0, 99, &m, &error) || !key(name, "psec", 0, 59, &s, &error) ||
                !key(name, "pframe", 0, 74, &f, &error))
                return fail("[" + name + "] has no PLBA key, nor PMin, PSec and PFrame: " + error);
            // 75 frames a second, less the 2 s (150 frames) by which disc time runs ahead of block
            // addresses: 00:02:00 gives 2 * 75 - 150 = 0.
            lba = (m * 60 + s) * 75 + f - 150;
        } else if (!key(name, "plba", -150, 450000, &lba, &error)) {
            return fail(error);
        }
        p.session = static_cast<int>(session);
        p.point = static_cast<int>(point);
        p.control = static_cast<int>(control);
        p.lba = lba;
        points.push_back(p);
    }
    // Tracks (points 1 to 99) in address order, and each session's lead-out (A2).
    std::vector<TocPoint> tracks;
    // Ordered by session number, which the layout's lead-out below relies on when it takes the
    // last element.
    std::map<int, int64_t> leadOuts;
    for (const TocPoint& p : points) {
        if (p.point >= 1 && p.point <= 99)
            tracks.push_back(p);
        else if (p.point == 0xA2)
            leadOuts[p.session] = p.lba;
    }
    if (tracks.empty())
        return fail("no TOC entry names a track (Point=1 to 99)");
    // Each track is measured by the start of the one after it, so the order must be that of the
    // addresses, whatever order the entries came in.
    std::sort(tracks.begin(), tracks.end(), [](const TocPoint& a, const TocPoint& b) { return a.lba < b.lba; });

    DiscLayout out;
    out.container = "CloneCD";
    // Takes off the four characters of ".ccd", the ending by which LayoutReaderFor picks this
    // reader: "/a/Disc.ccd" leads to "Disc.img".
    std::string base = path.substr(0, path.size() - 4);
    const size_t slash = base.rfind('/');
    const std::string imgName = (slash == std::string::npos ? base : base.substr(slash + 1)) + ".img";
    std::string opened;
    const int fd = OpenNamedFile(path, imgName, &opened, why);
    if (fd < 0)
        return fd;
    LayoutFile file;
    file.name = imgName;
    file.path = opened;
    file.source = NewFileSource(fd);
    // Copied, not moved: the loop below still asks file.source for its size.
    out.files.push_back(file);
    uint64_t stored = 0;   // sectors of the .img before the track
    for (size_t i = 0; i < tracks.size(); ++i) {
        const TocPoint& p = tracks[i];
        LayoutTrack t;
        t.number = p.point;
        t.session = p.session;
        const std::string section = "track " + std::to_string(p.point);
        // Bit 2 of the control field marks a data track, taken as mode 1 unless the track's
        // section gives a MODE.
        int64_t mode = (p.control & 0x4) ? 1 : 0;
        if (ini.sections.count(section) && ini.sections[section].count("mode") &&
            !key(section, "mode", 0, 2, &mode, &error))
            return fail(error);
        // The TOC outranks the section here: without the data bit the track is audio whatever MODE
        // says.
        if ((p.control & 0x4) == 0)
            mode = 0;
        t.mode = mode == 0 ? TrackMode::kAudio : mode == 1 ? TrackMode::kMode1 : TrackMode::kMode2;
        t.format = SectorFormat::kRaw2352;
        t.stride = kRawSectorSize;
        t.start = p.lba;
        int64_t end = 0;
        // A track runs to the next one of its session; the last of a session runs to the lead-out,
        // since the next track lies beyond the gap between sessions.
        if (i + 1 < tracks.size() && tracks[i + 1].session == p.session) {
            end = tracks[i + 1].lba;
        } else if (leadOuts.count(p.session)) {
            end = leadOuts[p.session];
        } else {
            return fail("session " + std::to_string(p.session) + " has no lead-out entry (Point=0xa2)");
        }
        // Keeps end - start positive for the unsigned length below. Two tracks of one session at
        // the same address are refused here too.
        if (end <= t.start)
            return fail("track " + std::to_string(t.number) + " ends at block " + std::to_string(end) +
                        ", not after its start at block " + std::to_string(t.start));
        if (i > 0 && tracks[i - 1].session != p.session) {
            // A later session's first track: the 2 s pregap before it is
            // not in the image.
            t.pregap = std::min<int64_t>(150, t.start - out.tracks.back().End());
        }
        t.length = static_cast<uint32_t>(end - t.start);
        t.file = 0;
        // Counted from the sectors stored so far, not from the address. With session 1 filling
        // blocks 0 to 9999 and session 2 starting at 21400, the second begins at sector 10000 of
        // the .img, byte 23520000.
        t.offset = stored * kRawSectorSize;
        // The image may end early (a dump cut short): what it holds is read.
        const uint64_t have = file.source->Size() / kRawSectorSize;
        // With 12000 sectors in the file, 10000 before this track and a length of 5000, 2000
        // remain. `stored` then reaches 12000 and later tracks get a length of 0.
        if (stored + t.length > have)
            t.length = static_cast<uint32_t>(have > stored ? have - stored : 0);
        stored += t.length;
        out.tracks.push_back(t);
    }
    // The lead-out of the highest-numbered session ends the disc.
    out.leadOut = leadOuts.empty() ? 0 : leadOuts.rbegin()->second;
    std::string reason;
    if (!FinishLayout(&out, &reason))
        return fail(reason);
    // Set after FinishLayout, as in ReadCueSheet, because its reasons go behind the prefix that
    // fail() adds.
    out.path = path;
    *layout = std::move(out);
    return 0;
}

}  // namespace host
