// Where files lie on the disc: the first block of each file's data, read
// from its directory record, so that a program reading many files can read
// them in the order the device holds them, and whether the device is one
// where that order is worth more than reading several files at once. Only
// an order comes from here; the data itself is always read through the
// module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

inline constexpr uint64_t kPlaceUnknown = UINT64_MAX;

// For each NodeId in `ids`, the first 2048-byte block of the data its
// directory record names, or kPlaceUnknown when the record cannot be read
// there (the root, an id whose record does not fit its block, a device
// error). Reads the blocks of `device` that hold the records, each once, in
// block order.
std::vector<uint64_t> DataPlaces(const std::string& device, const std::vector<uint64_t>& ids);

// Whether reading `device` pays for every seek with no page cache of this
// machine in between to hide it: a rotating or optical drive (the block
// layer says so), or an image on a FUSE, network or 9p file system (an
// optical drive's image served by direct_io, a share). Elsewhere the page
// cache serves reads in any order at the same speed.
bool SeekBound(const std::string& device);

}  // namespace host
