// Paths inside a volume as the commands take them from the user: made
// absolute and single-slashed, joined, resolved through the host (a trailing
// '/' asking for a directory) and described.
#pragma once

#include <string>

#include "host/host.h"
#include "tools/entries.h"

namespace isofs {

// "/a/b" from "a//b/" and the like: a leading '/', single separators, no
// trailing '/'. "." and ".." are left as they are.
std::string NormalizePath(const std::string& path);
std::string JoinPath(const std::string& dir, const std::string& name);
// The path as a user asked for it, resolved in the volume. A trailing '/'
// follows a final link, as in POSIX.
host::status_t ResolveUserPath(host::Volume& volume, const std::string& path, bool followLast,
                               host::Node* out);
// A path named on the command line, resolved and described, its path made
// absolute; false, with the error printed, when that fails.
bool DescribeUserPath(host::Volume& volume, const std::string& path, bool followLast, host::Node* node,
                      EntryInfo* info);

}  // namespace isofs
