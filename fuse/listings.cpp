// Directory listings through the mount: entries taken from the host's
// listing one step at a time, the entry that did not fit kept for the next
// reply, and the listings parked between the kernel's handle-less reads.
#include "fuse/listings.h"

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>


namespace isofs::fuse {

namespace {

DirHandle* DirOf(const fuse_file_info* fi) {
    return reinterpret_cast<DirHandle*>(fi->fh);
}

bool NameFitsListing(const std::string& name) {
    return !name.empty() && name.size() <= kNameMax && name.find('/') == std::string::npos;
}

uint64_t HashName(std::string_view name) {
    // std::hash of a string is 64 bits wide on this platform; the mix
    // spreads its low bits, which pick the slot, over all of it.
    uint64_t h = std::hash<std::string_view>{}(name);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h != 0 ? h : 1;   // 0 marks a free slot
}

// Whether entry e is the one its name stands for: the first record of the
// name, the one a lookup finds. A name met again further down the directory
// (the sections of a file recorded in pieces, or a damaged directory) is
// passed over, so that the entry shown has the size and bytes a lookup
// gives. Only the hashes of the names are kept; when one is met again, a
// lookup of the name says whether this record is the name's, so that two
// names of one hash are both listed.
bool FirstOfName(Tree& tree, DirHandle& h, const host::DirEntry& e) {
    if (e.name == "." || e.name == "..") {
        bool& seen = e.name == "." ? h.dot : h.dotDot;
        return !std::exchange(seen, true);
    }
    if (h.names.Insert(e.name))
        return true;
    host::Node found;
    const host::status_t status = tree.volume.Walk(h.dir, e.name, false, &found, nullptr);
    // A lookup that fails says nothing against this record: it is listed,
    // as it would be without the check.
    return status != kern::kOk || found.id() == e.id;
}

// The entry after those made ready: the one read before, or the next one
// the module hands out. *entry is null at the end of the listing. Entries
// the module cannot hand out, names the kernel would refuse and names listed
// already are passed over, as a listing does with a record that does not
// decode; only a device error stops the listing.
host::status_t Peek(Tree& tree, DirHandle& h, const host::DirEntry** entry) {
    while (!h.pending) {
        if (h.ended) {
            *entry = nullptr;
            return kern::kOk;
        }
        host::DirEntry e;
        const host::ListingStep step = h.reader.Next(&e);
        if (step.outcome == host::Listed::kDeviceError)
            return step.status;
        if (step.outcome == host::Listed::kEnd) {
            h.ended = true;   // the request after the last reply asks again
            *entry = nullptr;
            return kern::kOk;
        }
        if (step.outcome == host::Listed::kEntry && NameFitsListing(e.name) && FirstOfName(tree, h, e))
            h.pending = std::move(e);
    }
    *entry = &*h.pending;
    return kern::kOk;
}

// Counts the lookup a readdirplus entry hands the kernel, where listings
// have room for it; with none left the entry goes without one, and the
// kernel looks it up itself when it needs it. The inode is the one the
// attributes name: records of one file (hard links) share it.
void Count(Tree& tree, DirHandle& h, ReadyEntry& r) {
    if (r.counted || !r.loaded || !tree.inodes.AddListed(r.e.attr.st_ino, h.ino))
        return;
    FillEntry(&r.e, r.e.attr);
    r.counted = true;
}

// Gives back the lookup of an entry that will not be sent with it.
void Uncount(Tree& tree, ReadyEntry& r) {
    if (!r.counted)
        return;
    tree.inodes.Forget(r.e.ino, 1);
    r.counted = false;
}

// Makes the entry after those ready (its attributes, and with `plus` its
// lookup) and adds it to h.ready; *made is false at the end of the listing.
host::status_t MakeReady(Tree& tree, DirHandle& h, bool plus, bool* made) {
    const host::DirEntry* entry = nullptr;
    const host::status_t status = Peek(tree, h, &entry);
    *made = status == kern::kOk && entry != nullptr;
    if (!*made)
        return status;
    ReadyEntry r;
    std::memset(&r.e, 0, sizeof r.e);
    // "." and ".." carry the ids of their own records; the kernel and
    // tools expect the directory's inode and its parent's.
    if (entry->name == "." || entry->name == "..") {
        r.e.attr.st_ino = entry->name == "." ? h.ino : h.parent;
        r.e.attr.st_mode = S_IFDIR;
    } else {
        r.e.attr.st_ino = entry->id;
        host::Node node;
        // A node that cannot be loaded is still listed, without attributes
        // (ino 0 tells the kernel to look it up itself).
        r.loaded = tree.volume.GetNode(entry->id, &node) == kern::kOk &&
                   StatMet(tree, node, h.ino, entry->name, &r.e.attr) == kern::kOk;
        if (!r.loaded) {
            std::memset(&r.e.attr, 0, sizeof r.e.attr);
            r.e.attr.st_ino = entry->id;
        }
    }
    // Should memory run out, the entry stays where it was, to be made again.
    r.name = std::move(h.pending->name);
    try {
        if (plus)
            Count(tree, h, r);
        h.ready.push_back(std::move(r));
    } catch (...) {
        Uncount(tree, r);
        h.pending->name = std::move(r.name);
        throw;
    }
    h.pending.reset();
    return kern::kOk;
}

// Drops the first entry made, as sent or passed over.
void PopReady(Tree& tree, DirHandle& h, bool sent) {
    if (!sent)
        Uncount(tree, h.ready.front());
    h.ready.pop_front();
    ++h.next;
}

// Puts the listing at index `offset`.
host::status_t Seek(Tree& tree, DirHandle& h, uint64_t offset) {
    if (offset == h.next)
        return kern::kOk;
    if (offset < h.next) {
        const host::status_t status = h.reader.Rewind();
        if (status != kern::kOk)
            return status;
        for (ReadyEntry& r : h.ready)
            Uncount(tree, r);
        h.ready.clear();
        h.pending.reset();
        h.names.Clear();
        h.dot = h.dotDot = h.ended = false;
        h.next = 0;
    }
    // Entries made already are dropped; those after them are passed over
    // without loading their nodes.
    while (h.next < offset && !h.ready.empty())
        PopReady(tree, h, false);
    while (h.next < offset) {
        const host::DirEntry* entry = nullptr;
        const host::status_t status = Peek(tree, h, &entry);
        if (status != kern::kOk)
            return status;
        if (entry == nullptr)
            break;
        h.pending.reset();
        ++h.next;
    }
    return kern::kOk;
}

// Adds entries to `buffer` from h.next on until the next one does not fit
// (it is kept for the next call) or the listing ends. With `plus`, each
// entry but "." and ".." carries its attributes and one lookup, whose inode
// is appended to *counted. Returns the status that stopped the listing.
host::status_t FillListing(fuse_req_t req, Tree& tree, DirHandle& h, std::vector<char>& buffer, bool plus,
                           size_t* used, std::vector<uint64_t>* counted) {
    const size_t size = buffer.size();
    for (;;) {
        if (h.ready.empty()) {
            bool made = false;
            const host::status_t status = MakeReady(tree, h, plus, &made);
            if (status != kern::kOk || !made)
                return status;
        }
        ReadyEntry& r = h.ready.front();
        const char* name = r.name.c_str();
        const size_t needed = plus ? fuse_add_direntry_plus(req, nullptr, 0, name, nullptr, 0)
                                   : fuse_add_direntry(req, nullptr, 0, name, nullptr, 0);
        if (*used + needed > size)
            return kern::kOk;   // kept for the next call

        // An entry made for the other kind of listing gains or gives back
        // its lookup.
        if (plus)
            Count(tree, h, r);
        else
            Uncount(tree, r);
        if (r.counted)
            counted->push_back(r.e.ino);
        const off_t nextOffset = static_cast<off_t>(h.next + 1);
        char* at = buffer.data() + *used;
        *used += plus ? fuse_add_direntry_plus(req, at, size - *used, name, &r.e, nextOffset)
                      : fuse_add_direntry(req, at, size - *used, name, &r.e.attr, nextOffset);
        PopReady(tree, h, true);
    }
}

// Makes up to `count` entries after those sent, for the next request. A
// failure is left for that request to meet.
void MakeAhead(Tree& tree, DirHandle& h, bool plus, size_t count) {
    while (h.ready.size() < count) {
        bool made = false;
        if (MakeReady(tree, h, plus, &made) != kern::kOk || !made)
            return;
    }
}

// The listing a readdir request continues, and whether the request owns it.
struct Listing {
    DirHandle* handle = nullptr;
    std::shared_ptr<DirHandle> owned;   // a handle-less listing, parked again after use
};

// The open directory's listing, or without a handle (the kernel opened the
// directory itself) the one parked at that offset, or a new one; the errno
// on failure.
int FindListing(Tree& tree, ParkedListings& parked, fuse_ino_t ino, off_t offset, fuse_file_info* fi, Listing* out) {
    if (fi->fh != 0) {
        out->handle = DirOf(fi);
        return 0;
    }
    const uint64_t at = offset < 0 ? 0 : static_cast<uint64_t>(offset);
    out->owned = parked.Take(ino, at);
    if (!out->owned) {
        std::unique_ptr<DirHandle> opened;
        if (const int err = OpenListing(tree, ino, &opened); err != 0)
            return err;
        out->owned = std::move(opened);
    }
    out->handle = out->owned.get();
    return 0;
}

}  // namespace

// An open directory's lock is given up before the reply goes out: once the
// kernel has the reply, the reader may close the directory and the
// releasedir, served by another thread, frees the handle at once, lock and
// all. A handle-less listing is parked before the reply, so that the next
// request finds it, and keeps its lock while it makes the entries that
// request will want: that request waits for them.
int ReadDirectory(fuse_req_t req, Tree& tree, ParkedListings& parked, fuse_ino_t ino, size_t size, off_t offset,
                  fuse_file_info* fi, bool plus) {
    Listing listing;
    if (const int err = FindListing(tree, parked, ino, offset, fi, &listing); err != 0)
        return err;
    DirHandle& h = *listing.handle;
    std::vector<char> buffer(size);
    size_t used = 0;
    size_t sent = 0;   // entries in the reply
    std::vector<uint64_t> counted;   // lookups this reply hands the kernel
    host::status_t status;
    std::unique_lock<std::mutex> lock(h.mutex);
    status = Seek(tree, h, offset < 0 ? 0 : static_cast<uint64_t>(offset));
    if (status != kern::kOk)
        return ErrnoFor(status);
    counted.reserve(size / 64);
    const uint64_t first = h.next;
    try {
        status = FillListing(req, tree, h, buffer, plus, &used, &counted);
    } catch (...) {
        for (uint64_t counted_ino : counted)
            tree.inodes.Forget(counted_ino, 1);
        throw;
    }
    sent = static_cast<size_t>(h.next - first);
    // A handle-less listing waits for the request that goes on from here;
    // the empty reply at its end is the last one it sees.
    const bool goesOn = listing.owned && (used > 0 || status != kern::kOk);
    if (goesOn)
        parked.Park(listing.owned);
    if (!listing.owned)
        lock.unlock();

    // A failure is reported only when nothing was buffered; otherwise the
    // next call meets it again.
    if (used == 0 && status != kern::kOk)
        return ErrnoFor(status);
    if (fuse_reply_buf(req, buffer.data(), used) != 0) {
        // The kernel never saw these entries: their lookups are not its own.
        for (uint64_t counted_ino : counted)
            tree.inodes.Forget(counted_ino, 1);
    }
    if (goesOn && status == kern::kOk) {
        // The reply has gone: nothing thrown from here on may reach the
        // caller, which would answer the request a second time.
        try {
            MakeAhead(tree, h, plus, sent);
        } catch (...) {
        }
    }
    return 0;
}

int OpenListing(Tree& tree, fuse_ino_t ino, std::unique_ptr<DirHandle>* out) {
    int err = 0;
    auto inode = InodeFor(tree, ino, &err);
    if (!inode)
        return err;
    // A second way into a directory is a link, not opened as one.
    if (tree.directories.IsLink(inode->node.id()))
        return ENOTDIR;
    auto handle = std::make_unique<DirHandle>();
    const host::status_t status = tree.volume.OpenDir(inode->node, &handle->reader);
    if (status != kern::kOk)
        return ErrnoFor(status);
    handle->dir = inode->node.Clone();
    handle->ino = ino;
    handle->parent = inode->parent;   // the root is its own
    tree.inodes.BeginListing(ino);
    handle->table = &tree.inodes;
    *out = std::move(handle);
    return 0;
}

bool NameHashes::Insert(std::string_view name) {
    if ((count_ + 1) * 4 > slots_.size() * 3)
        Grow();
    const uint64_t hash = HashName(name);
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        if (slots_[i] == hash)
            return false;
        if (slots_[i] == 0) {
            slots_[i] = hash;
            ++count_;
            return true;
        }
    }
}

void NameHashes::Grow() {
    std::vector<uint64_t> old(slots_.empty() ? 16 : slots_.size() * 2, 0);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (uint64_t hash : old) {
        if (hash == 0)
            continue;
        size_t i = hash & mask;
        while (slots_[i] != 0)
            i = (i + 1) & mask;
        slots_[i] = hash;
    }
}

void NameHashes::Clear() {
    std::vector<uint64_t>().swap(slots_);
    count_ = 0;
}

std::shared_ptr<DirHandle> ParkedListings::Take(uint64_t ino, uint64_t next) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = parked_.begin(); it != parked_.end(); ++it) {
        if ((*it)->ino == ino && (*it)->next == next) {
            std::shared_ptr<DirHandle> found = std::move(*it);
            parked_.erase(it);
            return found;
        }
    }
    return nullptr;
}

void ParkedListings::Park(std::shared_ptr<DirHandle> handle) {
    std::shared_ptr<DirHandle> oldest;   // closed outside the lock
    std::lock_guard<std::mutex> lock(mutex_);
    parked_.push_front(std::move(handle));
    if (parked_.size() > kMaxParked) {
        oldest = std::move(parked_.back());
        parked_.pop_back();
    }
}

void ParkedListings::Clear() {
    std::list<std::shared_ptr<DirHandle>> gone;
    std::lock_guard<std::mutex> lock(mutex_);
    gone.swap(parked_);
}

}  // namespace isofs::fuse
