// The readings of a disc by name (see options.h).
#include "host/options.h"

namespace host {

// Turns option words into bit masks and image settings, and readings back into text. One table
// ties each reading name to its module and host bits; parsing, printing and the module-only lookup
// all search it, so a new row reaches all three. ParseReadings splits a list and hands each word
// to ApplyReadingWord, which edits the reading in place, so later words override earlier ones.
// Image words have a table and parser of their own, and ParseReadings rejects them as unknown.
const std::vector<ReadingName>& ReadingNames() {
    static const std::vector<ReadingName> kNames = {
        {"joliet", kern::kMountJoliet, 0, "Joliet names on a disc without Rock Ridge"},
        {"rrcontinue", kern::kMountRrContinue, 0, "Rock Ridge names, links and modes in continuation areas"},
        {"multiextent", kern::kMountMultiExtent, 0, "files recorded in sections as one file"},
        {"zisofs", kern::kMountZisofs, 0, "zisofs-compressed files decompressed"},
        {"xarr", kern::kMountXaRockRidge, 0, "Rock Ridge behind a CD-XA record"},
        {"rrtimes", kern::kMountRrTimes, 0, "Rock Ridge times (TF) in place of the record's date"},
        {"dates", kern::kMountWideTimes, 0, "dates before 1970 and after 2038 as recorded"},
        {"names", 0, kHostNames, "ISO 9660 names without the separator dot, links to . and .."},
        {"links", 0, kHostLinks, "hard links as one file"},
    };
    return kNames;
}

bool ApplyReadingWord(std::string_view word, Reading* reading) {
    if (word == "plain") {
        *reading = Reading::Plain();
        return true;
    }
    if (word == "all") {
        *reading = Reading::Full();
        return true;
    }
    // The prefix is cut before the lookup, so "nojoliet" clears the joliet bits. A table name that
    // itself began with "no" could never match. "noedc" looks up "edc", finds no row and returns
    // false, which leaves it to ApplyImageWord.
    const bool off = word.starts_with("no");
    const std::string_view name = off ? word.substr(2) : word;
    for (const ReadingName& r : ReadingNames()) {
        if (r.name != name) continue;
        if (off) {
            reading->module &= ~r.module;
            reading->host &= ~r.host;
        } else {
            reading->module |= r.module;
            reading->host |= r.host;
        }
        return true;
    }
    return false;
}

bool IsReadingWord(std::string_view word) {
    // The word is applied to a throwaway reading, so this test cannot drift from what
    // ApplyReadingWord accepts.
    Reading scratch;
    return ApplyReadingWord(word, &scratch);
}

bool ParseReadings(std::string_view list, Reading* reading, std::string* unknown) {
    // Words act on a copy that is stored only after the last one succeeds: "plain,bogus" leaves
    // the caller's reading as it was.
    Reading parsed = *reading;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view word = list.substr(0, comma);
        // Without the npos test, comma + 1 would wrap to 0 and the last word would be parsed
        // forever.
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (word.empty()) continue;
        if (!ApplyReadingWord(word, &parsed)) {
            *unknown = std::string(word);
            return false;
        }
    }
    *reading = parsed;
    return true;
}

std::string ReadingText(const Reading& reading) {
    if (reading == Reading::Full()) return "all";
    if (reading == Reading::Plain()) return "plain";
    std::string out;
    for (const ReadingName& r : ReadingNames()) {
        // A row is named when either of its masks overlaps the reading. The resulting list gives
        // the same readings back only when applied over plain, since bare names just add bits.
        if ((reading.module & r.module) == 0 && (reading.host & r.host) == 0) continue;
        if (!out.empty()) out += ',';
        out += r.name;
    }
    return out;
}

bool ModuleOptionBits(std::string_view name, uint32_t* bits) {
    if (name == "all") {
        *bits |= kern::kMountAllOptions;
        return true;
    }
    for (const ReadingName& r : ReadingNames()) {
        // Rows with host bits only, "names" and "links", carry no module bits and so return false
        // here.
        if (r.name == name && r.module != 0) {
            *bits |= r.module;
            return true;
        }
    }
    return false;
}

// ---- image words ----------------------------------------------------------------

namespace {

enum class ImageWord { kSession, kSbsector, kNoEdc };

struct ImageWordRow {
    // Matched against the part before "=", while name holds the spelling shown to users.
    std::string_view key;    // before "=" for a word with a value
    bool value;
    ImageWord word;
    ImageWordName name;
};

constexpr ImageWordRow kImageWords[] = {
    {"session", true, ImageWord::kSession,
     {"session=N", "the volume of the N-th session, counted from 0 as Linux counts (default: the last)"}},
    {"sbsector", true, ImageWord::kSbsector,
     {"sbsector=BLOCK", "the volume of the session that starts at BLOCK (a cut-out session: the block it was cut at)"}},
    {"noedc", false, ImageWord::kNoEdc,
     {"noedc", "raw sectors served without their sync, header and EDC checked"}},
};

}  // namespace

const std::vector<ImageWordName>& ImageWordNames() {
    static const std::vector<ImageWordName> names = [] {
        std::vector<ImageWordName> out;
        for (const ImageWordRow& row : kImageWords)
            out.push_back(row.name);
        return out;
    }();
    return names;
}

// True means only that the word was recognized, so callers must also look at *error to learn
// whether its value was taken.
bool ApplyImageWord(std::string_view word, ImageChoice* choice, std::string* error) {
    error->clear();
    const size_t equals = word.find('=');
    const std::string_view key = word.substr(0, equals);
    for (const ImageWordRow& row : kImageWords) {
        // The presence of "=" must agree with the row: "session" alone and "noedc=1" both fall
        // through to false.
        if (row.key != key || row.value != (equals != std::string_view::npos))
            continue;
        if (!row.value) {
            choice->checkSectors = false;
            return true;
        }
        const std::string_view text = word.substr(equals + 1);
        // A block address of a CD or DVD: digits only, below 2^32.
        uint64_t n = 0;
        // Ten digits at most keep n below 10^10, so the 64-bit sum cannot overflow before the
        // range checks.
        bool ok = !text.empty() && text.size() <= 10;
        for (char c : text) {
            ok = ok && c >= '0' && c <= '9';
            if (ok) n = n * 10 + static_cast<uint64_t>(c - '0');
        }
        if (row.word == ImageWord::kSession) {
            if (!ok || n > 98) {
                *error = std::string(word) + ": a session number from 0 to 98";
                return true;
            }
            choice->session = static_cast<int>(n);
        } else {
            // The largest block accepted is 4294967279, so adding 16 to it still fits in 32 bits.
            if (!ok || n > UINT32_MAX - 16) {
                *error = std::string(word) + ": a block number";
                return true;
            }
            choice->sbsector = static_cast<int64_t>(n);
        }
        return true;
    }
    return false;
}

}  // namespace host
