// The FUSE low-level request handlers: each one turns a kernel request into
// calls on the host volume and sends exactly one reply. Inode numbers are
// NodeIds; lookups are counted in the inode table and given back by forget.
// The medium never changes, so entries, attributes and file data are cached
// by the kernel for a long time, and every write is refused.
#include "fuse/ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace isofs::fuse {

namespace {

// Entry and attribute timeout, in seconds: a read-only medium never changes.
constexpr double kTimeout = 86400.0;
// What a name may be to go into a FUSE directory listing: the kernel rejects
// a whole listing that holds an empty name or one with a slash, and looks up
// no name longer than NAME_MAX.
constexpr size_t kNameMax = 255;

Filesystem& Fs(fuse_req_t req) { return *static_cast<Filesystem*>(fuse_req_userdata(req)); }

// Runs a handler body that either sends its own reply and returns 0, or
// returns the errno to reply with. Allocation failures become ENOMEM; the
// bodies throw only before they reply, so each request gets one reply.
template <typename Body>
void Handle(fuse_req_t req, Body&& body) {
    int err;
    try {
        err = body();
    } catch (const std::bad_alloc&) {
        err = ENOMEM;
    } catch (...) {
        err = EIO;
    }
    if (err != 0) fuse_reply_err(req, err);
}

// A POSIX status record from the module's. The module's record is what the
// disc says; Linux tools also expect a block count, a link count of at least
// one and nanosecond fields.
struct stat PosixStat(const kern::stat& in, uint64_t ino) {
    struct stat st;
    std::memset(&st, 0, sizeof st);
    st.st_ino = ino;
    st.st_mode = in.st_mode;
    // A directory record without Rock Ridge link counts may say 0; no file
    // the kernel can reach has fewer than one name.
    st.st_nlink = in.st_nlink != 0 ? in.st_nlink : 1;
    st.st_uid = in.st_uid;
    st.st_gid = in.st_gid;
    st.st_size = in.st_size;
    st.st_blksize = in.st_blksize != 0 ? in.st_blksize : 65536;
    st.st_blocks = static_cast<blkcnt_t>((static_cast<uint64_t>(in.st_size) + 511) / 512);
    st.st_atim.tv_sec = in.st_atime32;
    st.st_mtim.tv_sec = in.st_mtime32;
    st.st_ctim.tv_sec = in.st_ctime32;
    return st;
}

host::status_t StatNode(Filesystem& fs, const host::Node& node, struct stat* out) {
    kern::stat ks;
    std::memset(&ks, 0, sizeof ks);
    host::status_t status = fs.volume.Stat(node, &ks);
    if (status != kern::kOk) return status;
    struct stat st = PosixStat(ks, node.id());
    if (S_ISLNK(st.st_mode)) {
        // A link's size is the length of its target, as lstat(2) says; the
        // disc records no data for it.
        std::string target;
        status = fs.volume.ReadLink(node, &target);
        if (status != kern::kOk) return status;
        st.st_size = static_cast<off_t>(target.size());
        st.st_blocks = 0;
    }
    *out = st;
    return kern::kOk;
}

void FillEntry(fuse_entry_param* e, const struct stat& st) {
    const struct stat attr = st;   // st may be e->attr itself
    std::memset(e, 0, sizeof *e);
    e->ino = attr.st_ino;
    e->attr = attr;
    e->attr_timeout = kTimeout;
    e->entry_timeout = kTimeout;
}

// ---- open directories ----------------------------------------------------

DirHandle* DirOf(const fuse_file_info* fi) { return reinterpret_cast<DirHandle*>(fi->fh); }

bool NameFitsListing(const std::string& name) {
    return !name.empty() && name.size() <= kNameMax && name.find('/') == std::string::npos;
}

// The entry at h.next: the one kept from the last reply, or the next one the
// module hands out. *entry is null at the end of the listing. Entries the
// module cannot hand out, and names the kernel would refuse, are passed
// over, as a listing does with a record that does not decode; only a device
// error stops the listing.
host::status_t Peek(DirHandle& h, const host::DirEntry** entry) {
    while (!h.pending) {
        host::DirEntry e;
        const host::ListingStep step = h.reader.Next(&e);
        if (step.outcome == host::Listed::kDeviceError) return step.status;
        if (step.outcome == host::Listed::kEnd) {
            *entry = nullptr;
            return kern::kOk;
        }
        if (step.outcome == host::Listed::kEntry && NameFitsListing(e.name)) h.pending = std::move(e);
    }
    *entry = &*h.pending;
    return kern::kOk;
}

// Puts the listing at index `offset`.
host::status_t Seek(DirHandle& h, uint64_t offset) {
    if (offset == h.next) return kern::kOk;
    if (offset < h.next) {
        const host::status_t status = h.reader.Rewind();
        if (status != kern::kOk) return status;
        h.pending.reset();
        h.next = 0;
    }
    while (h.next < offset) {
        const host::DirEntry* entry = nullptr;
        const host::status_t status = Peek(h, &entry);
        if (status != kern::kOk) return status;
        if (entry == nullptr) break;
        h.pending.reset();
        ++h.next;
    }
    return kern::kOk;
}

// Adds entries to `buffer` from h.next on until the next one does not fit
// (it is kept for the next call) or the listing ends. With `plus`, each
// entry but "." and ".." carries its attributes and one lookup, whose inode
// is appended to *counted. Returns the status that stopped the listing.
host::status_t FillListing(fuse_req_t req, Filesystem& fs, DirHandle& h, std::vector<char>& buffer,
                           bool plus, size_t* used, std::vector<uint64_t>* counted) {
    const size_t size = buffer.size();
    for (;;) {
        const host::DirEntry* entry = nullptr;
        const host::status_t status = Peek(h, &entry);
        if (status != kern::kOk || entry == nullptr) return status;

        const char* name = entry->name.c_str();
        const size_t needed = plus ? fuse_add_direntry_plus(req, nullptr, 0, name, nullptr, 0)
                                   : fuse_add_direntry(req, nullptr, 0, name, nullptr, 0);
        if (*used + needed > size) return kern::kOk;   // kept for the next call

        // "." and ".." carry the ids of their own records; the kernel and
        // tools expect the directory's inode and its parent's.
        const bool dot = entry->name == "." || entry->name == "..";
        fuse_entry_param e;
        std::memset(&e, 0, sizeof e);
        if (dot) {
            e.attr.st_ino = entry->name == "." ? h.ino : h.parent;
            e.attr.st_mode = S_IFDIR;
        } else {
            e.attr.st_ino = entry->id;
            host::Node node;
            if (fs.volume.GetNode(entry->id, &node) == kern::kOk &&
                StatNode(fs, node, &e.attr) == kern::kOk) {
                if (plus) {
                    FillEntry(&e, e.attr);
                    counted->push_back(entry->id);
                    fs.inodes.Add(std::move(node), h.ino, entry->name);
                }
            }
            // A node that cannot be loaded is still listed, without
            // attributes (ino 0 tells the kernel to look it up itself).
        }
        const off_t nextOffset = static_cast<off_t>(h.next + 1);
        char* at = buffer.data() + *used;
        *used += plus ? fuse_add_direntry_plus(req, at, size - *used, name, &e, nextOffset)
                      : fuse_add_direntry(req, at, size - *used, name, &e.attr, nextOffset);
        h.pending.reset();
        ++h.next;
    }
}

// The listing a readdir request continues, and whether the request owns it.
struct Listing {
    DirHandle* handle = nullptr;
    std::unique_ptr<DirHandle> owned;   // a handle-less listing, parked again after use
};

// A new listing of directory `ino` from its start.
int OpenListing(Filesystem& fs, fuse_ino_t ino, std::unique_ptr<DirHandle>* out) {
    host::status_t status = kern::kOk;
    auto inode = fs.inodes.Get(ino, &status);
    if (!inode) return ErrnoFor(status);
    auto handle = std::make_unique<DirHandle>();
    status = fs.volume.OpenDir(inode->node, &handle->reader);
    if (status != kern::kOk) return ErrnoFor(status);
    handle->ino = ino;
    handle->parent = fs.inodes.ParentOf(ino);   // the root is its own
    *out = std::move(handle);
    return 0;
}

// The open directory's listing, or without a handle (the kernel opened the
// directory itself) the one parked at that offset, or a new one; the errno
// on failure.
int FindListing(Filesystem& fs, fuse_ino_t ino, off_t offset, fuse_file_info* fi, Listing* out) {
    if (fi->fh != 0) {
        out->handle = DirOf(fi);
        return 0;
    }
    const uint64_t at = offset < 0 ? 0 : static_cast<uint64_t>(offset);
    out->owned = fs.listings.Take(ino, at);
    if (!out->owned) {
        if (const int err = OpenListing(fs, ino, &out->owned); err != 0) return err;
    }
    out->handle = out->owned.get();
    return 0;
}

// Fills one readdir or readdirplus reply of at most `size` bytes. The
// handle's lock is given up before the reply goes out: once the kernel has
// the reply, the reader may close the directory and the releasedir, served
// by another thread, frees the handle at once, lock and all.
int ReadDirectory(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi,
                  bool plus) {
    Filesystem& fs = Fs(req);
    Listing listing;
    if (const int err = FindListing(fs, ino, offset, fi, &listing); err != 0) return err;
    DirHandle& h = *listing.handle;
    std::vector<char> buffer(size);
    size_t used = 0;
    std::vector<uint64_t> counted;   // lookups this reply hands the kernel
    host::status_t status;
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        status = Seek(h, offset < 0 ? 0 : static_cast<uint64_t>(offset));
        if (status != kern::kOk) return ErrnoFor(status);
        counted.reserve(size / 64);
        try {
            status = FillListing(req, fs, h, buffer, plus, &used, &counted);
        } catch (...) {
            for (uint64_t ino : counted) fs.inodes.Forget(ino, 1);
            throw;
        }
    }
    // A handle-less listing waits for the request that goes on from here;
    // the empty reply at its end is the last one it sees.
    if (listing.owned && (used > 0 || status != kern::kOk)) fs.listings.Park(std::move(listing.owned));

    // A failure is reported only when nothing was buffered; otherwise the
    // next call meets it again.
    if (used == 0 && status != kern::kOk) return ErrnoFor(status);
    if (fuse_reply_buf(req, buffer.data(), used) != 0) {
        // The kernel never saw these entries: their lookups are not its own.
        for (uint64_t ino : counted) fs.inodes.Forget(ino, 1);
    }
    return 0;
}

// ---- open files ----------------------------------------------------------

struct OpenFile {
    std::shared_ptr<const Inode> inode;
};

// ---- handlers ------------------------------------------------------------

void Init(void* userdata, fuse_conn_info* conn) {
    // A file on this medium needs no open state (reads go by position), so
    // where the kernel can open and release files itself it does: a tree
    // read then costs no open and release request per file.
    if (conn->capable & FUSE_CAP_NO_OPEN_SUPPORT)
        static_cast<Filesystem*>(userdata)->noOpen.store(true, std::memory_order_relaxed);
    if (conn->capable & FUSE_CAP_NO_OPENDIR_SUPPORT)
        static_cast<Filesystem*>(userdata)->noOpendir.store(true, std::memory_order_relaxed);
    // Every listing with attributes: a directory read then needs no lookup
    // per entry, which on this medium is a scan of the directory.
    if (conn->capable & FUSE_CAP_READDIRPLUS) {
        conn->want |= FUSE_CAP_READDIRPLUS;
        conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    }
    if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) conn->want |= FUSE_CAP_PARALLEL_DIROPS;
    if (conn->capable & FUSE_CAP_CACHE_SYMLINKS) conn->want |= FUSE_CAP_CACHE_SYMLINKS;
    // The medium never changes: cached data stays valid.
    conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
    conn->time_gran = 1000000000;   // whole seconds
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Handle(req, [&] {
        Filesystem& fs = Fs(req);
        host::status_t status = kern::kOk;
        auto dir = fs.inodes.Get(parent, &status);
        if (!dir) return ErrnoFor(status);

        host::Node found;
        status = fs.volume.Walk(dir->node, name, false, &found, nullptr);
        fuse_entry_param e;
        if (host::IsNoEntry(status)) {
            // A negative entry, cached as long as a positive one.
            std::memset(&e, 0, sizeof e);
            e.entry_timeout = kTimeout;
            fuse_reply_entry(req, &e);
            return 0;
        }
        if (status != kern::kOk) return ErrnoFor(status);

        struct stat st;
        status = StatNode(fs, found, &st);
        if (status != kern::kOk) return ErrnoFor(status);
        FillEntry(&e, st);
        fs.inodes.Add(std::move(found), parent, name);
        if (fuse_reply_entry(req, &e) != 0) fs.inodes.Forget(e.ino, 1);
        return 0;
    });
}

void Forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    Fs(req).inodes.Forget(ino, nlookup);
    fuse_reply_none(req);
}

void ForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    Filesystem& fs = Fs(req);
    for (size_t i = 0; i < count; ++i) fs.inodes.Forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    Handle(req, [&] {
        Filesystem& fs = Fs(req);
        host::status_t status = kern::kOk;
        auto inode = fs.inodes.Get(ino, &status);
        if (!inode) return ErrnoFor(status);
        struct stat st;
        status = StatNode(fs, inode->node, &st);
        if (status != kern::kOk) return ErrnoFor(status);
        fuse_reply_attr(req, &st, kTimeout);
        return 0;
    });
}

void ReadLink(fuse_req_t req, fuse_ino_t ino) {
    Handle(req, [&] {
        Filesystem& fs = Fs(req);
        host::status_t status = kern::kOk;
        auto inode = fs.inodes.Get(ino, &status);
        if (!inode) return ErrnoFor(status);
        std::string target;
        status = fs.volume.ReadLink(inode->node, &target);
        if (status != kern::kOk) return ErrnoFor(status);
        fuse_reply_readlink(req, target.c_str());
        return 0;
    });
}

void OpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Handle(req, [&] {
        Filesystem& fs = Fs(req);
        std::unique_ptr<DirHandle> handle;
        if (const int err = OpenListing(fs, ino, &handle); err != 0) return err;
        // As with files: ENOSYS lets the kernel open directories itself,
        // with their listings cached; this open succeeds.
        if (fs.noOpendir.load(std::memory_order_relaxed)) return ENOSYS;
        fi->fh = reinterpret_cast<uint64_t>(handle.get());
        fi->keep_cache = 1;
        fi->cache_readdir = 1;
        if (fuse_reply_open(req, fi) == 0) handle.release();
        return 0;
    });
}

void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
    Handle(req, [&] { return ReadDirectory(req, ino, size, offset, fi, false); });
}

void ReadDirPlus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
    Handle(req, [&] { return ReadDirectory(req, ino, size, offset, fi, true); });
}

void ReleaseDir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    delete DirOf(fi);
    fuse_reply_err(req, 0);
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Handle(req, [&] {
        if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & (O_TRUNC | O_APPEND)) != 0)
            return EROFS;
        Filesystem& fs = Fs(req);
        host::status_t status = kern::kOk;
        auto inode = fs.inodes.Get(ino, &status);
        if (!inode) return ErrnoFor(status);
        status = fs.volume.Open(inode->node);
        if (status != kern::kOk) return ErrnoFor(status);
        // ENOSYS to the first open is how the kernel learns that it may
        // open files on its own from now on; this open succeeds, with the
        // page cache kept. The mount is read-only, so the kernel itself
        // refuses every later open for writing with EROFS.
        if (fs.noOpen.load(std::memory_order_relaxed)) return ENOSYS;
        auto file = std::make_unique<OpenFile>();
        file->inode = std::move(inode);
        fi->fh = reinterpret_cast<uint64_t>(file.get());
        fi->keep_cache = 1;
        fi->noflush = 1;
        if (fuse_reply_open(req, fi) == 0) file.release();
        return 0;
    });
}

void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
    Handle(req, [&] {
        Filesystem& fs = Fs(req);
        // Without an open request the kernel sends no handle: the inode
        // it holds names the node.
        std::shared_ptr<const Inode> inode;
        if (fi->fh != 0) {
            inode = reinterpret_cast<const OpenFile*>(fi->fh)->inode;
        } else {
            host::status_t status = kern::kOk;
            inode = fs.inodes.Get(ino, &status);
            if (!inode) return ErrnoFor(status);
        }
        // One buffer per serving thread, as large as the largest request.
        thread_local std::vector<char> buffer;
        if (buffer.size() < size) buffer.resize(size);
        size_t done = 0;
        const host::status_t status =
            fs.volume.Read(inode->node, offset, buffer.data(), size, &done);
        // Bytes that arrived before a failure are delivered; the next read
        // meets the failure again.
        if (status != kern::kOk && done == 0) return ErrnoFor(status);
        fuse_reply_buf(req, buffer.data(), done);
        return 0;
    });
}

void Release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    delete reinterpret_cast<OpenFile*>(fi->fh);
    fuse_reply_err(req, 0);
}

void StatFs(fuse_req_t req, fuse_ino_t) {
    Handle(req, [&] {
        Filesystem& fs = Fs(req);
        kern::VolumeInfo info;
        std::memset(&info, 0, sizeof info);
        const host::status_t status = fs.volume.FsStat(&info);
        if (status != kern::kOk) return ErrnoFor(status);
        struct statvfs sv;
        std::memset(&sv, 0, sizeof sv);
        // A descriptor that claims a block size of 0 would make df divide
        // by zero; such a volume is shown in 2048-byte blocks.
        const uint64_t blockSize = info.fsBlockSize != 0 ? info.fsBlockSize : 2048;
        sv.f_bsize = blockSize;
        sv.f_frsize = blockSize;
        sv.f_blocks = info.totalBlocks;
        sv.f_bfree = 0;
        sv.f_bavail = 0;
        sv.f_namemax = kNameMax;
        fuse_reply_statfs(req, &sv);
        return 0;
    });
}

// ISO 9660 and Rock Ridge record no extended attributes. Saying that the
// file system has none (rather than leaving the call unimplemented, which
// the kernel answers with "no such attribute" for POSIX ACL names) lets
// tools stop asking: ls -l then asks once per mount, not once per file.
void GetXattr(fuse_req_t req, fuse_ino_t, const char*, size_t) { fuse_reply_err(req, EOPNOTSUPP); }

fuse_lowlevel_ops MakeOperations() {
    fuse_lowlevel_ops ops;
    std::memset(&ops, 0, sizeof ops);
    ops.init = Init;
    ops.lookup = Lookup;
    ops.forget = Forget;
    ops.forget_multi = ForgetMulti;
    ops.getattr = GetAttr;
    ops.readlink = ReadLink;
    ops.opendir = OpenDir;
    ops.readdir = ReadDir;
    ops.readdirplus = ReadDirPlus;
    ops.releasedir = ReleaseDir;
    ops.open = Open;
    ops.read = Read;
    ops.release = Release;
    ops.statfs = StatFs;
    ops.getxattr = GetXattr;
    return ops;
}

}  // namespace

int ErrnoFor(host::status_t status) {
    const int err = host::ErrnoFromStatus(status);
    return err > 0 ? err : EIO;
}

const fuse_lowlevel_ops& Operations() {
    static const fuse_lowlevel_ops ops = MakeOperations();
    return ops;
}

}  // namespace isofs::fuse
