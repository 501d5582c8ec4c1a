// Whole Rock Ridge images laid out from a tree: directories and files get
// their blocks in the order a breadth-first walk from the root meets them,
// every record is encoded by the record builders of image_builder.h, and
// the image gets its descriptor, terminator and path tables. The tree says
// nothing that a mastering tool would check, so it can hold what no tool
// writes (names "..", "" or "a/b", two entries of one name, CL entries that
// lead back up the tree, directories whose extents overlap).
//
// Layout: sector 16 the primary volume descriptor, 17 the terminator, 18
// and 19 the type L and type M path tables (the root alone), then the
// directories, then the files, each from a whole sector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/image_builder.h"

namespace image {

// A piece of a record's System Use area: the bytes as given, or a CL entry
// naming the block `clPlus` past the first of directory `clDir`, which is
// known only once the tree is laid out.
struct TreeSu {
    Bytes bytes;
    std::optional<size_t> clDir;
    uint32_t clPlus = 0;
};

// One directory record. Its extent is a directory or a file of the tree
// (with that one's length), or else `block` with length 0; `size` replaces
// the length as written.
struct TreeRecord {
    std::string identifier;   // bytes as stored
    uint8_t flags = 0;
    std::optional<size_t> dir;
    std::optional<size_t> file;
    uint32_t block = 0;
    std::optional<uint32_t> size;
    int64_t mtime = 0;
    std::vector<TreeSu> su;
};

// A directory: its "." and ".." records are made from it and its parent
// (the root is its own parent); `selfSu` goes into its "." record,
// `parentSu` into its ".." record.
struct TreeDir {
    size_t parent = 0;
    int64_t mtime = 0;
    std::vector<TreeSu> selfSu;
    std::vector<TreeSu> parentSu;
    std::vector<TreeRecord> records;
};

// A file's data. A Form 2 file holds 2324 bytes a sector and records its
// length in 2048-byte sectors, as CD-XA discs do; only a raw image holds
// its bytes.
struct TreeFile {
    Bytes data;
    bool form2 = false;
};

// dirs[0] is the root.
struct Tree {
    std::string volumeId = "CRAFTED";
    int64_t mtime = 0;
    std::vector<TreeDir> dirs;
    std::vector<TreeFile> files;
};

inline constexpr uint32_t kForm2UserSize = 2324;

// The image in 2048-byte sectors, or with `raw` in 2352-byte Mode 2
// sectors (Form 2 for the sectors of Form 2 files, Form 1 for the rest).
// False with a reason when the tree names a directory or file it does not
// hold, a record is longer than 255 bytes, or a plain image would hold a
// Form 2 file.
bool LayOutTree(const Tree& tree, bool raw, Bytes* image, std::string* error);

// The recording date (9.1.5) of a time in seconds since 1970, in UTC.
Date RecordingDate(int64_t seconds);
// An SL entry for a link target: a leading "/" is a ROOT component, "."
// and ".." are CURRENT and PARENT, empty components are dropped.
Bytes SlFromPath(std::string_view target);

}  // namespace image
