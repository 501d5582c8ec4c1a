// The checksum records a disc carries (see records.h).
#include "tools/verify/records.h"

#include <cstring>

#include "host/ondisc.h"

namespace isofs::verify {

namespace {

// Decodes the checksum records a disc may carry into plain structs, leaving the comparison with
// disc contents to callers; the one digest computed here is that of a tag's own text. FindTags is
// the part that reads the disc: it locates a block, hands it to ParseTag and follows the tag's
// next= field. The other parsers work on bytes or text the caller has already read. Malformed
// input comes back as nullopt, false or a count of bad lines. Hex digests are lowered on the way
// in, so they compare as plain strings.
constexpr uint64_t kBlock = 2048;
constexpr uint64_t kFirstDescriptor = 16;
constexpr int kMostDescriptors = 64;
constexpr uint8_t kTerminator = 255;
// Where implantisomd5 writes: the primary descriptor's application-use
// field (ECMA-119 8.4.32), 512 bytes from byte 883.
constexpr size_t kApplicationUse = 883;
constexpr size_t kApplicationUseLength = 512;

bool IsHex(const std::string& s, size_t length) {
    if (s.size() != length) return false;
    for (const char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool ParseNumber(const std::string& s, uint64_t* out) {
    // Nineteen digits give at most 9999999999999999999, which is below 2^64, so the loop needs no
    // overflow check. Longer input is refused even if it only has leading zeros.
    if (s.empty() || s.size() > 19) return false;
    uint64_t n = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = n;
    return true;
}

}  // namespace

std::string TagName(const std::string& type) {
    if (type == "libisofs_checksum_tag_v1") return "session MD5";
    if (type == "libisofs_sb_checksum_tag_v1") return "superblock MD5";
    if (type == "libisofs_tree_checksum_tag_v1") return "directory tree MD5";
    if (type == "libisofs_rlsb32_checksum_tag_v1") return "relocated superblock MD5";
    return type;
}

// Returns nullopt unless the line holds a position, a range and an MD5. A wrong position or self
// digest does not reject the tag; it only leaves posMatches or selfMatches false for the caller to
// judge.
std::optional<ChecksumTag> ParseTag(const uint8_t* block, size_t size, uint64_t number) {
    const char* text = reinterpret_cast<const char*>(block);
    if (size < 16 || std::memcmp(text, "libisofs_", 9) != 0) return std::nullopt;
    const void* newline = std::memchr(text, '\n', size);
    if (!newline) return std::nullopt;
    const std::string line(text, static_cast<const char*>(newline));
    ChecksumTag tag;
    tag.block = number;
    const size_t space = line.find(' ');
    tag.type = line.substr(0, space);
    if (!tag.type.ends_with("checksum_tag_v1") || space == std::string::npos) return std::nullopt;
    bool havePos = false, haveStart = false, haveSize = false;
    std::string self;
    size_t at = space + 1;
    while (at < line.size()) {
        size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        const std::string field = line.substr(at, end - at);
        at = end + 1;
        const size_t eq = field.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
        uint64_t n = 0;
        // A known key with a malformed value matches no branch and is dropped like an unknown key.
        // For a required field the check after the loop then rejects the tag; an optional one
        // stays unset.
        if (key == "pos" && ParseNumber(value, &n)) tag.pos = n, havePos = true;
        else if (key == "range_start" && ParseNumber(value, &n)) tag.rangeStart = n, haveStart = true;
        else if (key == "range_size" && ParseNumber(value, &n)) tag.rangeSize = n, haveSize = true;
        else if (key == "next" && ParseNumber(value, &n)) tag.next = n;
        else if (key == "session_start" && ParseNumber(value, &n)) tag.sessionStart = n;
        else if (key == "md5" && IsHex(value, 32)) tag.md5 = Lower(value);
        else if (key == "self" && IsHex(value, 32)) self = Lower(value);
    }
    if (!havePos || !haveStart || !haveSize || tag.md5.empty()) return std::nullopt;
    // Within 32 bits each, start plus size, and that sum times the block size, stay far below
    // 2^64.
    if (tag.rangeStart > UINT32_MAX || tag.rangeSize > UINT32_MAX) return std::nullopt;
    tag.posMatches = tag.pos == number;
    // The self digest covers the line from its first byte up to, but not including, the space
    // before self=.
    const size_t selfAt = line.find(" self=");
    if (!self.empty() && selfAt != std::string::npos) {
        Digest d(DigestKind::kMd5);
        d.Update(line.data(), selfAt);
        tag.selfMatches = d.Hex() == self;
    }
    return tag;
}

std::vector<ChecksumTag> FindTags(host::DiscReader& reader, const host::VolumeDescriptors& descriptors,
                                  uint64_t deviceBlocks) {
    std::vector<ChecksumTag> tags;
    uint8_t block[kBlock];
    // Calls share one buffer, which works because a parsed tag keeps its own copies of the text. A
    // block past the device, a failed read and a block without a tag look the same to the caller.
    const auto tagAt = [&](uint64_t number) -> std::optional<ChecksumTag> {
        if (number >= deviceBlocks || reader.Read(number * kBlock, block, kBlock) != kern::kOk)
            return std::nullopt;
        return ParseTag(block, kBlock, number);
    };
    // Without a terminator the end of the descriptor set, and so the place of the tag, is unknown.
    if (descriptors.types.empty() || descriptors.types.back() != kTerminator) return tags;
    // With types 1, 2 and 255 the set fills blocks 16 to 18, so the tag is looked for at block 19.
    std::optional<ChecksumTag> tag = tagAt(kFirstDescriptor + descriptors.types.size());
    if (tag && tag->sessionStart && *tag->sessionStart != 0 && *tag->sessionStart < deviceBlocks) {
        // A superblock copied to block 0 (overwritable media): the session's
        // own descriptors, and the tags after them, lie where it starts.
        tags.push_back(*tag);
        const uint64_t start = *tag->sessionStart + kFirstDescriptor;
        // If the scan below finds no terminator, the chain loop does not run and only the
        // superblock tag is returned. For a session start of 1000 the scan begins at block 1016.
        tag.reset();
        for (int i = 0; i < kMostDescriptors && start + i < deviceBlocks; ++i) {
            if (reader.Read((start + i) * kBlock, block, kBlock) != kern::kOk) break;
            if (std::memcmp(block + 1, "CD001", 5) != 0) break;
            if (block[0] == kTerminator) {
                tag = tagAt(start + i + 1);
                break;
            }
        }
    }
    for (int i = 0; tag && i < 8; ++i) {
        tags.push_back(*tag);
        // Each step must lead to a higher block, so a chain cannot loop back on itself; the count
        // of eight bounds it further.
        if (!tag->next || *tag->next <= tag->block) break;
        const uint64_t next = *tag->next;
        const std::string expected = tag->type == "libisofs_sb_checksum_tag_v1" ? "libisofs_tree_checksum_tag_v1"
                                                                                : "libisofs_checksum_tag_v1";
        tag = tagAt(next);
        // A placeholder records the gap so that a promised tag is not silently lost. The empty tag
        // then ends the loop.
        if (!tag) {
            ChecksumTag missing;
            missing.type = expected;
            missing.block = next;
            missing.readable = false;
            tags.push_back(missing);
        }
    }
    return tags;
}

bool ParseArrayAttribute(const std::string& value, ChecksumArray* out) {
    // Numbers each after a byte of their length: the session's start, the
    // array's block, the count of checksums, the size of one (16), then the
    // algorithm's name.
    uint64_t numbers[4] = {};
    size_t at = 0;
    for (uint64_t& n : numbers) {
        if (at >= value.size()) return false;
        const size_t len = static_cast<uint8_t>(value[at++]);
        // Eight bytes are the most a uint64_t holds. The numbers are big-endian: the bytes 2, 1, 0
        // mean length two and value 256.
        if (len == 0 || len > 8 || at + len > value.size()) return false;
        n = 0;
        for (size_t i = 0; i < len; ++i) n = n << 8 | static_cast<uint8_t>(value[at + i]);
        at += len;
    }
    // The output is written only after this check, so a refused attribute leaves it untouched.
    if (numbers[3] != 16 || value.substr(at) != "MD5") return false;
    out->sessionStart = numbers[0];
    out->arrayStart = numbers[1];
    out->count = numbers[2];
    return true;
}

std::optional<ImplantedMd5> ParseImplanted(const uint8_t* descriptor) {
    const std::string field(reinterpret_cast<const char*>(descriptor + kApplicationUse), kApplicationUseLength);
    const std::string key = "ISO MD5SUM = ";
    const size_t at = field.find(key);
    if (at == std::string::npos) return std::nullopt;
    ImplantedMd5 implanted;
    // A digest cut off by the end of the field comes out shorter than 32 characters and fails the
    // hex check.
    implanted.md5 = Lower(field.substr(at + key.size(), 32));
    if (!IsHex(implanted.md5, 32)) return std::nullopt;
    const std::string skipKey = "SKIPSECTORS = ";
    // The default skip count stays in place when the key is missing, its number is malformed or no
    // semicolon closes it.
    if (const size_t s = field.find(skipKey); s != std::string::npos) {
        const size_t end = field.find(';', s);
        uint64_t n = 0;
        if (end != std::string::npos && ParseNumber(field.substr(s + skipKey.size(), end - s - skipKey.size()), &n))
            implanted.skipSectors = n;
    }
    // 16 * 2048 + 883 = 33651, counted from the start of the disc.
    implanted.fieldPos = kFirstDescriptor * kBlock + kApplicationUse;
    implanted.fieldLength = kApplicationUseLength;
    return implanted;
}

// Names match exactly, case included, so "md5sums" is not taken for a list.
std::optional<DigestKind> ListKind(const std::string& name) {
    static const struct {
        const char* name;
        DigestKind kind;
    } kLists[] = {
        {"md5sum.txt", DigestKind::kMd5},       {"MD5SUMS", DigestKind::kMd5},
        {"md5sums.txt", DigestKind::kMd5},      {"sha1sum.txt", DigestKind::kSha1},
        {"SHA1SUMS", DigestKind::kSha1},        {"sha256sum.txt", DigestKind::kSha256},
        {"SHA256SUMS", DigestKind::kSha256},    {"sha256sums.txt", DigestKind::kSha256},
        {"sha512sum.txt", DigestKind::kSha512}, {"SHA512SUMS", DigestKind::kSha512},
    };
    for (const auto& l : kLists)
        if (name == l.name) return l.kind;
    return std::nullopt;
}

std::vector<ListLine> ParseList(const std::string& text, DigestKind kind, size_t* bad) {
    std::vector<ListLine> lines;
    *bad = 0;
    const size_t hexLength = DigestHexLength(kind);
    // Blank lines and comments count too, so a reported number is the line's place in the file.
    size_t at = 0, number = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        // md5sum writes a leading backslash when the name holds a backslash
        // or a newline, escaped in it.
        const bool escaped = line[0] == '\\';
        if (escaped) line.erase(0, 1);
        // The length test comes first because the later ones index the two separator characters.
        // For MD5 these are at 32 and 33, and the path starts at 34.
        if (line.size() < hexLength + 2 || !IsHex(line.substr(0, hexLength), hexLength) ||
            line[hexLength] != ' ' || (line[hexLength + 1] != ' ' && line[hexLength + 1] != '*')) {
            ++*bad;
            continue;
        }
        ListLine entry;
        entry.line = number;
        entry.digest = Lower(line.substr(0, hexLength));
        std::string path = line.substr(hexLength + 2);
        if (escaped) {
            std::string plain;
            // Pairs are consumed left to right, so an escaped backslash followed by n stays a
            // backslash and an n. A lone backslash at the end is kept.
            for (size_t i = 0; i < path.size(); ++i) {
                if (path[i] == '\\' && i + 1 < path.size()) {
                    const char c = path[++i];
                    plain += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
                } else {
                    plain += path[i];
                }
            }
            path = plain;
        }
        if (path.empty()) {
            ++*bad;
            continue;
        }
        entry.path = path;
        lines.push_back(std::move(entry));
    }
    return lines;
}

}  // namespace isofs::verify

