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

// The option bits (kern::kMount*) that would change what `path` shows:
// joliet when a Joliet tree stands beside a primary tree without Rock Ridge;
// with `walk`, also rrcontinue when a Rock Ridge name, link or mode goes on
// in a continuation area, and multiextent when a file is recorded in
// sections. Fails only when the descriptor set cannot be read; a directory
// that cannot be read is passed over.
status_t FindOptionHints(const std::string& path, bool walk, uint32_t* bits);

}  // namespace host
