// The forms in which the commands show what a disc holds: types and modes
// as ls shows them, times, one JSON object per node, disc names escaped for
// a terminal and for JSON, and standard output that copes with a closed
// pipe.
#include "tools/format.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "tools/common.h"

namespace isofs {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the
// first byte does not begin one. Strict, as Python's decoder is: no overlong
// forms, no surrogates, nothing above U+10FFFF. Sets *codePoint.
size_t Utf8SequenceLength(std::string_view s, uint32_t* codePoint) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    const uint8_t b0 = byte(0);
    if (b0 < 0x80) {
        *codePoint = b0;
        return 1;
    }
    size_t length;
    uint32_t cp;
    uint8_t low = 0x80, high = 0xBF;   // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0)
            low = 0xA0;   // overlong
        if (b0 == 0xED)
            high = 0x9F;   // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            low = 0x90;   // overlong
        if (b0 == 0xF4)
            high = 0x8F;   // above U+10FFFF
    } else {
        return 0;
    }
    if (s.size() < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        const uint8_t b = byte(i);
        const uint8_t lo = i == 1 ? low : 0x80;
        const uint8_t hi = i == 1 ? high : 0xBF;
        if (b < lo || b > hi)
            return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    *codePoint = cp;
    return length;
}

void AppendHexByte(std::string& out, const char* prefix, uint8_t b) {
    char text[12];
    std::snprintf(text, sizeof text, "%s%02x", prefix, b);
    out += text;
}

}  // namespace

const char* TypeName(uint32_t mode) {
    switch (mode & kern::kTypeMask) {
    case kern::kTypeRegular: return "file";
    case kern::kTypeDir: return "dir";
    case kern::kTypeLink: return "symlink";
    default: return "other";
    }
}

std::string ModeString(uint32_t mode) {
    std::string s(10, '-');
    switch (mode & kern::kTypeMask) {
    case kern::kTypeRegular: s[0] = '-'; break;
    case kern::kTypeDir: s[0] = 'd'; break;
    case kern::kTypeLink: s[0] = 'l'; break;
    case kern::kTypeFifo: s[0] = 'p'; break;
    case kern::kTypeCharDevice: s[0] = 'c'; break;
    case kern::kTypeBlockDevice: s[0] = 'b'; break;
    case kern::kTypeSocket: s[0] = 's'; break;
    default: s[0] = '?';
    }
    static const char kLetters[] = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i)
        if (mode & (0400u >> i))
            s[1 + i] = kLetters[i];
    const auto special = [&](int index, uint32_t bit, char withExec, char withoutExec) {
        if (mode & bit)
            s[index] = s[index] == 'x' ? withExec : withoutExec;
    };
    special(3, 04000, 's', 'S');
    special(6, 02000, 's', 'S');
    special(9, 01000, 't', 'T');
    return s;
}

namespace {

// The civil date of a day counted from 1970-01-01 (proleptic Gregorian).
void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    *day = dayOfYear - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int64_t>(yearOfEra) + era * 400 + (*month <= 2);
}

char* TwoDigits(char* p, unsigned v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

}  // namespace

void AppendTime(std::string& out, int64_t seconds, bool withSeconds) {
    // A disc's dates fall in the years 1900 to 2156: four digits. A time
    // outside the years 0-9999 is written as its number of seconds.
    constexpr int64_t kLimit = int64_t{1} << 40;
    if (seconds < -kLimit || seconds > kLimit) {
        out += std::to_string(seconds);
        return;
    }
    const int64_t days = (seconds - (seconds < 0 ? 86399 : 0)) / 86400;
    const unsigned inDay = static_cast<unsigned>(seconds - days * 86400);
    int64_t year = 0;
    unsigned month = 0, day = 0;
    CivilFromDays(days, &year, &month, &day);
    if (year < 0 || year > 9999) {
        out += std::to_string(seconds);
        return;
    }
    char text[20];
    char* p = text;
    const unsigned y = static_cast<unsigned>(year);
    p = TwoDigits(p, y / 100);
    p = TwoDigits(p, y % 100);
    *p++ = '-';
    p = TwoDigits(p, month);
    *p++ = '-';
    p = TwoDigits(p, day);
    *p++ = ' ';
    p = TwoDigits(p, inDay / 3600);
    *p++ = ':';
    p = TwoDigits(p, inDay / 60 % 60);
    if (withSeconds) {
        *p++ = ':';
        p = TwoDigits(p, inDay % 60);
    }
    out.append(text, static_cast<size_t>(p - text));
}

std::string FormatTime(int64_t seconds, bool withSeconds) {
    std::string text;
    AppendTime(text, seconds, withSeconds);
    return text;
}

std::string DumpJson(const nlohmann::ordered_json& value) {
    // nlohmann's own dump refuses strings that are not valid UTF-8, and disc
    // names need not be: strings go through JsonString, the rest through
    // the library.
    switch (value.type()) {
    case nlohmann::ordered_json::value_t::string: return JsonString(value.get_ref<const std::string&>());
    case nlohmann::ordered_json::value_t::object: {
        std::string out = "{";
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first)
                out += ", ";
            first = false;
            out += JsonString(key);
            out += ": ";
            out += DumpJson(item);
        }
        return out + "}";
    }
    case nlohmann::ordered_json::value_t::array: {
        std::string out = "[";
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                out += ", ";
            first = false;
            out += DumpJson(item);
        }
        return out + "]";
    }
    default: return value.dump();
    }
}

namespace {

// Appends `key` and the decimal `n` at `at` in a buffer with room for both.
template <typename Number>
char* PutField(char* at, std::string_view key, Number n) {
    at = std::copy(key.begin(), key.end(), at);
    return std::to_chars(at, at + 24, n).ptr;
}

void AppendJsonFields(std::string& out, const EntryInfo& info);

}  // namespace

// Written straight into `out`, as DumpJson would write the object: one
// pass, no object built, no allocation once `out` has grown (find writes
// one line per entry of a whole disc).
void AppendJsonLine(std::string& out, const EntryInfo& info) {
    AppendJsonLine(out, info, info.path);
}

void AppendJsonLine(std::string& out, const EntryInfo& info, std::string_view path) {
    using namespace std::string_view_literals;
    out.append("{\"path\": \""sv);
    AppendJsonStringBody(out, path);
    AppendJsonFields(out, info);
}

void AppendJsonLine(std::string& out, const EntryInfo& info, std::string_view escapedDir,
                    std::string_view name) {
    using namespace std::string_view_literals;
    out.append("{\"path\": \""sv);
    out.append(escapedDir);
    if (escapedDir.empty() || escapedDir.back() != '/')
        out += '/';
    AppendJsonStringBody(out, name);
    AppendJsonFields(out, info);
}

namespace {

// A JSON line from the quote that closes its path on.
void AppendJsonFields(std::string& out, const EntryInfo& info) {
    using namespace std::string_view_literals;
    // The fields between the path and the target go through one buffer and
    // one append: 82 bytes of keys and quotes, seven numbers of at most 20
    // digits and a sign, a type name of at most 7 bytes, 236 bytes at most.
    // The status record is packed: its 64-bit fields are copied out rather
    // than bound by reference, which would be a misaligned access.
    char fields[256];
    char* at = PutField(fields, "\", \"ino\": "sv, uint64_t{info.st.st_ino});
    at = std::copy_n(", \"type\": \"", 11, at);
    const std::string_view type = TypeName(info.st.st_mode);
    at = std::copy(type.begin(), type.end(), at);
    *at++ = '"';
    at = PutField(at, ", \"mode\": "sv, uint32_t{info.st.st_mode});
    at = PutField(at, ", \"nlink\": "sv, uint32_t{info.st.st_nlink});
    at = PutField(at, ", \"uid\": "sv, uint32_t{info.st.st_uid});
    at = PutField(at, ", \"gid\": "sv, uint32_t{info.st.st_gid});
    at = PutField(at, ", \"size\": "sv, int64_t{info.st.st_size});
    at = PutField(at, ", \"mtime\": "sv, int64_t{info.mtime});
    out.append(fields, static_cast<size_t>(at - fields));
    if (info.hasTarget) {
        out.append(", \"target\": "sv);
        AppendJsonString(out, info.target);
    }
    out.append("}\n"sv);
}

}  // namespace

std::string JsonLine(const EntryInfo& info) {
    std::string out;
    AppendJsonLine(out, info);
    return out;
}

// ---- standard output ------------------------------------------------------

namespace {

bool StdoutIsTerminal() {
    static const bool terminal = ::isatty(1) == 1;
    return terminal;
}

}  // namespace

std::string ShowName(std::string_view name) {
    return StdoutIsTerminal() ? EscapeForTerminal(name) : std::string(name);
}

void AppendName(std::string& out, std::string_view name) {
    if (StdoutIsTerminal())
        out += EscapeForTerminal(name);
    else
        out.append(name);
}

void Write(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

int FinishOutput(int status) {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int err = errno;
        if (err != EPIPE)
            PrintError("standard output", err ? std::strerror(err) : "write error");
        return kExitFailure;
    }
    return status;
}

std::string EscapeForTerminal(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        uint32_t cp = 0;
        const size_t n = Utf8SequenceLength(bytes, &cp);
        if (n == 0) {
            AppendHexByte(out, "\\x", static_cast<uint8_t>(bytes[0]));
            bytes.remove_prefix(1);
            continue;
        }
        if (cp == '\\') {
            out += "\\\\";
        } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
            // C0 and C1 controls and DEL: each of their bytes shown in hex.
            for (size_t i = 0; i < n; ++i)
                AppendHexByte(out, "\\x", static_cast<uint8_t>(bytes[i]));
        } else {
            out.append(bytes.data(), n);
        }
        bytes.remove_prefix(n);
    }
    return out;
}

std::string JsonString(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 2);
    AppendJsonString(out, bytes);
    return out;
}

namespace {

// The bytes that go into a JSON string as they are: printable ASCII other
// than the two escaped characters.
constexpr std::array<bool, 256> kPlainJsonBytes = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x7f; ++c)
        plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

}  // namespace

void AppendJsonString(std::string& out, std::string_view bytes) {
    out += '"';
    AppendJsonStringBody(out, bytes);
    out += '"';
}

void AppendJsonStringBody(std::string& out, std::string_view bytes) {
    while (!bytes.empty()) {
        // A run of plain bytes goes in at once: most names are nothing else.
        size_t plain = 0;
        while (plain < bytes.size() && kPlainJsonBytes[static_cast<uint8_t>(bytes[plain])])
            ++plain;
        if (plain > 0) {
            out.append(bytes.data(), plain);
            bytes.remove_prefix(plain);
            continue;
        }
        uint32_t cp = 0;
        const size_t n = Utf8SequenceLength(bytes, &cp);
        if (n == 0) {
            // Not valid UTF-8: the lone surrogate U+DC00 + byte (bytes
            // below 0x80 are always valid, so this is U+DC80..U+DCFF).
            AppendHexByte(out, "\\udc", static_cast<uint8_t>(bytes[0]));
            bytes.remove_prefix(1);
            continue;
        }
        switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (cp < 0x20)
                AppendHexByte(out, "\\u00", static_cast<uint8_t>(cp));
            else
                out.append(bytes.data(), n);
        }
        bytes.remove_prefix(n);
    }
}

}  // namespace isofs
