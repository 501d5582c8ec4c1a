// Directory listings as the FUSE front end serves them: one open listing
// (DirHandle), the listings the kernel reads without an open directory
// handle, parked between its requests by the position each has reached,
// and the readdir and readdirplus replies filled from them.
#pragma once

#include <fuse_lowlevel.h>

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuse/attributes.h"
#include "host/host.h"

namespace isofs::fuse {

// The names a listing has handed out, as 64-bit hashes in one open-addressed
// table (8 bytes a slot, at most three quarters full): a directory of a
// million entries costs 16 MiB while it is listed, and nothing once its
// listing is closed.
class NameHashes {
public:
    // False when the hash was there already.
    bool Insert(std::string_view name);
    void Clear();

private:
    void Grow();
    std::vector<uint64_t> slots_;   // 0 for a free slot; a size that is a power of two
    size_t count_ = 0;
};

// An entry of a listing with its attributes, made before the reply that
// sends it: the entries after a reply are made while the kernel takes that
// reply in, so that the next request finds them waiting.
struct ReadyEntry {
    std::string name;
    fuse_entry_param e;   // e.attr always; e.ino and the timeouts once counted
    bool loaded = false;  // e.attr holds the node's attributes ("." and ".." have only an inode and a type)
    bool counted = false; // one lookup of e.ino is counted in the inode table for the kernel
};

// One listing of one directory. Entry offsets are indexes: the entry at
// index i is sent with offset i + 1, the index of the entry after it, so a
// reader that comes back with an offset resumes there, and one that goes
// back rewinds the listing and skips forward.
struct DirHandle {
    DirHandle() = default;
    DirHandle(const DirHandle&) = delete;
    DirHandle& operator=(const DirHandle&) = delete;
    // While it lives, no entry of its directory is dropped from the inode
    // table. The lookups of entries made but never sent are given back.
    ~DirHandle() {
        if (!table) return;
        for (const ReadyEntry& r : ready)
            if (r.counted) table->Forget(r.e.ino, 1);
        table->EndListing(ino);
    }
    InodeTable* table = nullptr;
    std::mutex mutex;   // the kernel may send requests on one handle at once
    host::DirReader reader;
    host::Node dir;     // the directory listed, for the lookups that settle a repeated name
    uint64_t ino = 0;
    uint64_t parent = 0;
    uint64_t next = 0;   // index of the next entry to send
    // The entries from `next` on that are made and not yet sent, in order.
    std::deque<ReadyEntry> ready;
    // The entry after those, read from the module but not yet made.
    std::optional<host::DirEntry> pending;
    // The names taken so far: a name recorded again further on is not
    // listed again.
    NameHashes names;
    bool dot = false, dotDot = false;
    bool ended = false;   // the module said the listing ends
};

// Listings read without a handle. A kernel that opens directories itself
// asks for a listing by inode and offset only; the listing that reached
// that offset is taken from here and goes on, instead of a new one skipping
// all the entries before it. At most kMaxParked are kept, the least
// recently parked going first; each holds a reference on its directory.
// A listing is shared: the request that parked it may still be making its
// next entries (under the listing's lock) when the next request takes it.
class ParkedListings {
public:
    static constexpr size_t kMaxParked = 64;

    // The parked listing of `ino` at index `next`, now the caller's; null
    // when there is none.
    std::shared_ptr<DirHandle> Take(uint64_t ino, uint64_t next);
    void Park(std::shared_ptr<DirHandle> handle);
    // Drops them all: before the volume goes.
    void Clear();

private:
    std::mutex mutex_;
    std::list<std::shared_ptr<DirHandle>> parked_;   // most recent first
};

// A new listing of directory `ino` from its start; 0, or the errno to answer.
int OpenListing(Tree& tree, fuse_ino_t ino, std::unique_ptr<DirHandle>* out);

// Fills and sends one readdir (or, with `plus`, readdirplus) reply of at
// most `size` bytes from `offset` on; 0 once the reply is sent, else the
// errno to answer. With a handle the open listing goes on; without one (the
// kernel opened the directory itself) the one parked in `parked` at that
// offset, or a new one, which after the reply makes as many entries as the
// reply held, for the request that goes on from there.
int ReadDirectory(fuse_req_t req, Tree& tree, ParkedListings& parked, fuse_ino_t ino, size_t size, off_t offset,
                  fuse_file_info* fi, bool plus);

}  // namespace isofs::fuse
