// What the listing subcommands (ls, stat, find) share: the description of
// one node (status, link target, path), its plain and JSON forms, standard
// output that copes with a closed pipe, and the walk through directories
// that lists from fs_readdir identifiers, skips entries the module does not
// hand out and never loops.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/host.h"

namespace isofs {

struct EntryInfo {
    std::string path;   // absolute inside the volume, starting with '/'
    std::string name;   // the name as listed, or the path as the user gave it
    kern::stat st{};
    bool hasTarget = false;
    std::string target;
};

inline bool IsDirectory(uint32_t mode) { return (mode & kern::kTypeMask) == kern::kTypeDir; }
inline bool IsLink(uint32_t mode) { return (mode & kern::kTypeMask) == kern::kTypeLink; }

// "file", "dir", "symlink" or "other".
const char* TypeName(uint32_t mode);
// The mode as ls -l shows it: "drwxr-xr-x", "-rwsr-xr-t", ...
std::string ModeString(uint32_t mode);
// "YYYY-MM-DD HH:MM" (or with seconds) in UTC.
std::string FormatTime(int32_t seconds, bool withSeconds = false);
void AppendTime(std::string& out, int32_t seconds, bool withSeconds = false);

// Unreferenced nodes the host keeps loaded for a command that looks at each
// node about once (ls, find, stat, cat): enough for the directories it comes
// back to, few enough that the nodes it leaves behind do not crowd memory.
inline constexpr size_t kOneShotNodesKept = 512;

// fs_rstat, and fs_readlink for a link.
host::status_t Describe(host::Volume& volume, const host::Node& node, EntryInfo* info);

// One JSON object on one line, newline included: path, ino, type, mode,
// nlink, uid, gid, size, mtime and target for a link that has one.
std::string JsonLine(const EntryInfo& info);
// A JSON value on one line; strings through JsonString (surrogateescape).
std::string DumpJson(const nlohmann::ordered_json& value);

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

// Standard output. Names are escaped when it is a terminal.
std::string ShowName(std::string_view name);
void AppendName(std::string& out, std::string_view name);
void Write(std::string_view text);
// Flushes; on a write error reports it (a closed pipe silently) and
// returns kExitFailure, else `status`.
int FinishOutput(int status);

// A directory listed from fs_readdir, each entry loaded with get_vnode.
struct ListedEntry {
    EntryInfo info;
    host::Node node;    // held for a directory only, to list it in turn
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
    // current path, which only a relocation loop can bring about, when this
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
    std::vector<uint64_t> extents_;   // identities of the directories on the path
    std::vector<size_t> pathLengths_; // and the lengths of their paths
    // Every directory this walk entered, by identity: the directory it was
    // entered from and what its path adds to that one's (the whole path
    // for the first), so that a second way in can name the first one
    // without a path kept per directory.
    struct Entered {
        uint64_t parent = 0;
        bool first = false;
        std::string suffix;
    };
    std::unordered_map<uint64_t, Entered> entered_;
    std::string EnteredPath(uint64_t identity) const;
};

}  // namespace isofs
