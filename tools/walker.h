// The walk through directories that ls, find and stat share: it lists from
// fs_readdir identifiers, loads each entry with get_vnode, skips entries
// the module does not hand out and enters each directory once, so that it
// never loops and ends in time proportional to the disc.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/host.h"
#include "tools/entered_once.h"
#include "tools/entries.h"

namespace isofs {

// A directory listed from fs_readdir, each entry loaded with get_vnode.
struct ListedEntry {
    EntryInfo info;
    host::Node node;   // held for a directory only, to list it in turn
    bool dot = false;   // "." or ".."
};

struct Listing {
    std::vector<ListedEntry> entries;
    // The NodeId of the extent's first record ("." on any sane disc): two
    // listings that start with the same record list the same directory.
    // 0 when nothing was listed.
    uint64_t identity = 0;
};

class TreeWalker {
public:
    // maxDepth bounds the directories entered below the starting one.
    TreeWalker(host::Volume& volume, bool includeDots, size_t maxDepth = 256);

    // Lists `dir`, whose path is `path`. Entries the module does not hand
    // out are skipped: a relocation mark silently, anything else with a
    // warning. Returns false when the listing could not be made at all or
    // was cut by a device error (reported); what was listed stays in *out.
    bool List(const host::Node& dir, const std::string& path, Listing* out);
    // The same, handing each entry to `visit` as it comes instead of
    // keeping it; *identity as Listing::identity.
    bool Visit(const host::Node& dir, const std::string& path, uint64_t* identity,
               const std::function<void(ListedEntry&&)>& visit);
    // How many entries to make room for before listing `dir`.
    size_t RoomFor(const host::Node& dir);

    // Before going into a listed directory (`identity` as its listing
    // gave it): false (with one warning) when its extent is already on the
    // current path, which only a relocation loop can bring about ("/a/b/back:
    // directory loop back to /a, not followed"), when this
    // walk has entered it already by another way ("/b/x: the same directory
    // as /a/x, not listed again"), or when it lies too deep. So a walk
    // enters each directory once and ends in time proportional to the disc,
    // whatever number of paths lead through it. An Enter() with nothing on
    // the path starts a new walk. Leave() after a successful Enter().
    bool Enter(const std::string& path, uint64_t identity);
    void Leave();

    // A device error was met: the command should end with status 1.
    bool failed() const { return failed_; }

    // Whether listed entries other than directories get their path
    // (EntryInfo::path; on by default). Without it their path is empty.
    void SetFilePaths(bool on) { filePaths_ = on; }

private:
    host::Volume& volume_;
    bool includeDots_;
    bool filePaths_ = true;
    size_t maxDepth_;
    bool failed_ = false;
    // Every directory this walk entered, by identity: the directory it was
    // entered from and what its path adds to that one's (the whole path
    // for the first), so that a second way in can name the first one
    // without a path kept per directory; and the length of its path.
    struct Entered {
        uint64_t parent = 0;
        bool first = false;
        size_t pathLength = 0;
        std::string suffix;
    };
    using DirectoriesEntered = EnteredOnce<Entered>;
    DirectoriesEntered entered_;
    std::string EnteredPath(uint64_t identity) const;
};

}  // namespace isofs
