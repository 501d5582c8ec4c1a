// ddrescue map files (see rescue_map.h).
#include "tools/verify/rescue_map.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>

namespace isofs::verify {

namespace {

// Reads ddrescue maps, turns them into ranges of unread disc blocks and writes new maps.
// ParseRescueMap yields areas as listed, without sorting them or checking for overlaps. MapHoles
// and WriteRescueMap settle that by laying the areas onto a Paint, where a later one overrides an
// earlier one, and read back sorted, disjoint runs. The image layout converts between bytes of the
// file and blocks of the disc.
bool ParseValue(const std::string& s, uint64_t* out) {
    if (s.empty()) return false;
    uint64_t n = 0;
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    for (size_t i = hex ? 2 : 0; i < s.size(); ++i) {
        const char c = s[i];
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        const uint64_t base = hex ? 16 : 10;
        // Tests before multiplying, so n cannot wrap. In decimal, 1844674407370955161 may still
        // take a final 5, which gives the largest uint64_t, but not a 6.
        if (n > (UINT64_MAX - static_cast<uint64_t>(digit)) / base) return false;
        n = n * base + static_cast<uint64_t>(digit);
    }
    *out = n;
    return true;
}

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        if (end > at) words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

bool IsStatus(const std::string& s) { return s.size() == 1 && std::string("+-?*/").find(s[0]) != std::string::npos; }

// Painted areas of bytes, each byte of one status.
class Paint {
public:
    // Each mark holds the status from its position up to the next mark. The '\0' at the end closes
    // the last area and is itself no status, so a base must be some other character.
    explicit Paint(char base, uint64_t end) { marks_[0] = base; marks_[end] = '\0'; }
    // Callers clip `to` to the end given to the constructor; a larger value would move the closing
    // mark outward. Empty and inverted ranges change nothing.
    void Set(uint64_t from, uint64_t to, char status) {
        if (from >= to) return;
        // Must be read before marks are erased, since the one that decides the status at `to` may
        // be among them. With '?' over 0 to 100, painting 10 to 20 '+' and then 15 to 30 '-'
        // leaves marks at 0, 10, 15, 30 and 100.
        const char after = At(to);
        auto it = marks_.lower_bound(from);
        while (it != marks_.end() && it->first <= to) it = marks_.erase(it);
        marks_[from] = status;
        marks_[to] = after;
    }
    char At(uint64_t pos) const {
        auto it = marks_.upper_bound(pos);
        return it == marks_.begin() ? '\0' : std::prev(it)->second;
    }
    std::vector<MapArea> Areas() const {
        std::vector<MapArea> out;
        for (auto it = marks_.begin(); it != marks_.end(); ++it) {
            auto next = std::next(it);
            if (next == marks_.end() || it->second == '\0') continue;
            // Neighbours of equal status are joined, so painting in pieces gives the same areas as
            // painting in one go.
            if (!out.empty() && out.back().status == it->second && out.back().pos + out.back().size == it->first)
                out.back().size += next->first - it->first;
            else
                out.push_back({it->first, next->first - it->first, it->second});
        }
        return out;
    }

private:
    std::map<uint64_t, char> marks_;
};

}  // namespace

// The first line left after comments and blanks are dropped must be the status line; its status is
// checked for length only. On failure `out` is untouched and `why` names the line, or says that no
// status line was found.
bool ParseRescueMap(const std::string& text, std::vector<MapArea>* out, std::string* why) {
    std::vector<MapArea> areas;
    bool statusLine = false;
    size_t at = 0, number = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        const std::vector<std::string> words = Words(line);
        if (words.empty()) continue;
        uint64_t pos = 0, size = 0;
        if (!statusLine) {
            // current_pos current_status [current_pass]
            if (words.size() < 2 || words.size() > 3 || !ParseValue(words[0], &pos) || words[1].size() != 1) {
                *why = "line " + std::to_string(number) + ": not the status line of a ddrescue map";
                return false;
            }
            statusLine = true;
            continue;
        }
        // The last test keeps pos + size from wrapping, which the sums in MapHoles and
        // WriteRescueMap depend on.
        if (words.size() != 3 || !ParseValue(words[0], &pos) || !ParseValue(words[1], &size) || !IsStatus(words[2]) ||
            pos > UINT64_MAX - size) {
            *why = "line " + std::to_string(number) + ": not a position, a size and a status";
            return false;
        }
        areas.push_back({pos, size, words[2][0]});
    }
    if (!statusLine) {
        *why = "no status line: not a ddrescue map";
        return false;
    }
    *out = std::move(areas);
    return true;
}

std::string StatusMeaning(char status) {
    switch (status) {
    case '+': return "finished";
    case '-': return "bad sector";
    case '?': return "non-tried";
    case '*': return "non-trimmed";
    case '/': return "non-scraped";
    default: return "not in the ddrescue map";
    }
}

std::vector<BlockHole> MapHoles(const std::vector<MapArea>& areas, const host::ImageLayout& layout,
                                uint64_t blocks) {
    const uint64_t s = layout.sectorBytes;
    const uint64_t domain = layout.firstByte + blocks * s;
    Paint paint('\1', domain);   // '\1': not in the map
    for (const MapArea& a : areas) paint.Set(a.pos, std::min(a.pos + a.size, domain), a.status);
    // A block is as bad as the worst byte in it: walk the areas that are not
    // finished and widen each to the blocks it touches.
    std::vector<BlockHole> holes;
    for (const MapArea& a : paint.Areas()) {
        // Bytes ahead of the first sector belong to no block, so an area wholly inside them makes
        // no hole.
        if (a.status == '+' || a.pos + a.size <= layout.firstByte) continue;
        const uint64_t from = a.pos < layout.firstByte ? 0 : (a.pos - layout.firstByte) / s;
        // The start rounds down and the end rounds up. With 2048-byte sectors from byte 0, an area
        // from 3000 to 5000 gives blocks [1, 3).
        const uint64_t to = std::min(blocks, (a.pos + a.size - layout.firstByte + s - 1) / s);
        if (from >= to) continue;
        const std::string reason = "ddrescue map: " + StatusMeaning(a.status == '\1' ? '\0' : a.status);
        uint64_t first = from;
        if (!holes.empty() && holes.back().end > first) first = holes.back().end;   // a shared block keeps the first reason
        if (first >= to) continue;
        // Separate byte areas can become adjacent once widened to blocks, so equal reasons are
        // joined here again.
        if (!holes.empty() && holes.back().end == first && holes.back().reason == reason)
            holes.back().end = to;
        else
            holes.push_back({first, to, reason});
    }
    return holes;
}

std::string WriteRescueMap(const std::vector<MapArea>& base, const host::ImageLayout& layout,
                           uint64_t domainBytes, const std::vector<std::pair<uint64_t, uint64_t>>& read,
                           const std::vector<std::pair<uint64_t, uint64_t>>& failed) {
    Paint paint('?', domainBytes);
    for (const MapArea& a : base) paint.Set(a.pos, std::min(a.pos + a.size, domainBytes), a.status);
    const uint64_t s = layout.sectorBytes;
    // Blocks past the image's end clip to an empty range, which Set ignores.
    const auto bytes = [&](uint64_t block) { return std::min(domainBytes, layout.firstByte + block * s); };
    for (const auto& [from, to] : read) paint.Set(bytes(from), bytes(to), '+');
    // Painted last, so a block listed as both read and failed ends up bad.
    for (const auto& [from, to] : failed) paint.Set(bytes(from), bytes(to), '-');
    std::string out =
        "# Mapfile. Created by isofs verify\n"
        "# current_pos  current_status  current_pass\n"
        "0x00000000     ?               1\n"
        "#      pos        size  status\n";
    // The longest line, with two 16-digit numbers, takes 42 characters.
    char line[96];
    for (const MapArea& a : paint.Areas()) {
        std::snprintf(line, sizeof line, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", a.pos, a.size, a.status);
        out += line;
    }
    return out;
}

}  // namespace isofs::verify
