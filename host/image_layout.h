// Where a disc's 2048-byte blocks lie in the file that holds them, for
// programs that speak of byte positions of that file (a ddrescue map of a
// rescued image): a plain image holds block N at byte N × 2048; a raw .bin
// of 2352-byte sectors at N × 2352; a cue sheet's .bin from its first
// track's INDEX 01 on.
#pragma once

#include <cstdint>
#include <string>

namespace host {

struct ImageLayout {
    std::string file;            // the file the positions are of (a cue sheet's .bin)
    uint64_t sectorBytes = 2048; // bytes of the file a block takes
    uint64_t firstByte = 0;      // where block 0 starts
    // False for an image whose blocks lie in no file of their own (a CHD's
    // frames, decompressed): it has no byte positions to give.
    bool positions = true;
};

// The layout of the image `path` names; false with *why when a cue sheet
// cannot be read.
bool DescribeImageLayout(const std::string& path, ImageLayout* out, std::string* why);

}  // namespace host
