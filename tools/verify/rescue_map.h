// GNU ddrescue map files (mapfiles): read, to learn which parts of an image a
// rescue never got, and written, so that ddrescue can go back for what
// isofs verify could not read. Positions and sizes are bytes of the image
// file, in hex ("0x…") or decimal; each area's status is one of '+'
// (finished), '-' (bad sector), '?' (non-tried), '*' (non-trimmed), '/'
// (non-scraped).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/image_layout.h"

namespace isofs::verify {

struct MapArea {
    uint64_t pos = 0;
    uint64_t size = 0;
    char status = '?';
};

// The areas of a map file's text, in the order given; false with the reason
// ("line 4: not a position, a size and a status") on a text that is no map.
bool ParseRescueMap(const std::string& text, std::vector<MapArea>* out, std::string* why);

// What a status means: "bad sector", "non-tried", ...
std::string StatusMeaning(char status);

// Blocks of a disc whose bytes a map does not mark finished, as [first,
// end) with the reason ("ddrescue map: bad sector"); the parts of the first
// `blocks` the map does not cover are "not in the ddrescue map".
struct BlockHole {
    uint64_t first = 0, end = 0;
    std::string reason;
};
std::vector<BlockHole> MapHoles(const std::vector<MapArea>& areas, const host::ImageLayout& layout,
                                uint64_t blocks);

// A map of `domainBytes` bytes of the image: `base` areas as they were
// (non-tried where there are none), blocks read marked finished and blocks
// that failed marked bad; blocks past the image's end stay non-tried.
std::string WriteRescueMap(const std::vector<MapArea>& base, const host::ImageLayout& layout,
                           uint64_t domainBytes, const std::vector<std::pair<uint64_t, uint64_t>>& read,
                           const std::vector<std::pair<uint64_t, uint64_t>>& failed);

}  // namespace isofs::verify
