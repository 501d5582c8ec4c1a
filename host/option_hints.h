// Which of the module's options (host/options.h) would change what a disc
// shows: a host-side look at the volume descriptor set and, when asked, a
// bounded walk of the primary tree's directories. `isofs info` names them,
// and ls, find, extract and mount point at a Joliet tree left unread.
#pragma once

#include <cstdint>
#include <string>

#include "host/host.h"

namespace host {

// Directory blocks the walk reads at most (32 MiB of directories): past
// them the hints stand as found so far.
inline constexpr uint32_t kMaxHintBlocks = 16384;

// The readings (host/options.h) that would change what `path` shows: joliet
// when a Joliet tree stands beside a primary tree without Rock Ridge, xarr
// when Rock Ridge stands behind CD-XA records; with `walk`, also rrcontinue
// when a Rock Ridge name, link or mode goes on in a continuation area,
// multiextent when a file is recorded in sections, zisofs for a file with a
// ZF entry, rrtimes for TF entries, dates for a record dated before 1970 or
// after 2038, names for a plain ISO 9660 file name without an extension,
// links for files whose records share their data. *udfStub says whether the
// disc carries UDF and its ISO 9660 root holds no more than a stub (no
// directory, at most 3 files). Fails only when the descriptor set cannot be
// read; a directory that cannot be read is passed over.
status_t FindOptionHints(const std::string& path, bool walk, Reading* found, bool* udfStub = nullptr);

}  // namespace host
