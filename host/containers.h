// The containers a disc's image comes in, each read into the disc layout
// (host/disc_layout.h) by a LayoutReader: cue sheets, raw .bin images alone,
// CloneCD control files, Nero and Alcohol descriptors. Internal to the host.
#pragma once

#include <string>

#include "host/disc_layout.h"

namespace host {

// A cue sheet (.cue) and the files it names.
int ReadCueSheet(const std::string& path, DiscLayout* layout, std::string* why);
// A raw image of 2352-byte sectors alone (.bin): one data track of the mode
// its sector 16 gives, when that sector starts with the sync pattern;
// -ENOTSUP (no reason) when it does not, and the file is a plain image.
int ReadRawBin(const std::string& path, DiscLayout* layout, std::string* why);
// A CloneCD control file (.ccd) and the .img beside it.
int ReadCloneCd(const std::string& path, DiscLayout* layout, std::string* why);
// A Nero image (.nrg): its footer's chunks.
int ReadNero(const std::string& path, DiscLayout* layout, std::string* why);
// An Alcohol descriptor (.mds) and the .mdf it names.
int ReadAlcohol(const std::string& path, DiscLayout* layout, std::string* why);

// Reads a container's own small file whole (a cue sheet, a control file):
// refused when larger than `limit` bytes or not a regular file.
int ReadContainerText(const std::string& path, size_t limit, std::string* text, std::string* why);

}  // namespace host
