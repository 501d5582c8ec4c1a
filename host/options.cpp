// The readings of a disc by name (see options.h).
#include "host/options.h"

namespace host {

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
    Reading scratch;
    return ApplyReadingWord(word, &scratch);
}

bool ParseReadings(std::string_view list, Reading* reading, std::string* unknown) {
    Reading parsed = *reading;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view word = list.substr(0, comma);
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
        if (r.name == name && r.module != 0) {
            *bits |= r.module;
            return true;
        }
    }
    return false;
}

}  // namespace host
