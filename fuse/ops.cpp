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
#include <string>
#include <vector>

namespace isofs::fuse {

namespace {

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

// ---- open files ----------------------------------------------------------

struct OpenFile {
    std::shared_ptr<const Inode> inode;
};

// ---- handlers ------------------------------------------------------------

void Init(void* userdata, fuse_conn_info* conn) {
    // A file on this medium needs no open state (reads go by position), so
    // where the kernel can open and release files itself it does: a tree
    // read then costs no open and release request per file. With -o
    // direct_io every open is answered, to say so.
    Filesystem& fs = *static_cast<Filesystem*>(userdata);
    if ((conn->capable & FUSE_CAP_NO_OPEN_SUPPORT) && !fs.directIo)
        fs.noOpen.store(true, std::memory_order_relaxed);
    if (conn->capable & FUSE_CAP_NO_OPENDIR_SUPPORT)
        fs.noOpendir.store(true, std::memory_order_relaxed);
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
    // libfuse refuses the handshake unless the reply asks for the max_read
    // the mount was given.
    const unsigned maxRead = fs.maxRead;
    if (maxRead != 0) conn->max_read = maxRead;
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Handle(req, [&] {
        Filesystem& fs = Fs(req);
        int err = 0;
        auto dir = InodeFor(fs, parent, &err);
        if (!dir) return err;
        if (fs.directories.IsLink(dir->node.id())) return ENOTDIR;

        host::Node found;
        host::status_t status = fs.volume.Walk(dir->node, name, false, &found, nullptr);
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
        status = StatMet(fs, found, parent, name, &st);
        if (status != kern::kOk) return ErrnoFor(status);
        FillEntry(&e, st);
        fs.inodes.Add(std::move(found), parent, name, S_ISDIR(st.st_mode));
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
        int err = 0;
        auto inode = InodeFor(fs, ino, &err);
        if (!inode) return err;
        struct stat st;
        const host::status_t status = StatNode(fs, inode->node, &st);
        if (status != kern::kOk) return ErrnoFor(status);
        fuse_reply_attr(req, &st, kTimeout);
        return 0;
    });
}

void ReadLink(fuse_req_t req, fuse_ino_t ino) {
    Handle(req, [&] {
        Filesystem& fs = Fs(req);
        int err = 0;
        auto inode = InodeFor(fs, ino, &err);
        if (!inode) return err;
        std::string target;
        if (!fs.directories.LinkTarget(inode->node.id(), &target)) {
            const host::status_t status = fs.volume.ReadLink(inode->node, &target);
            if (status != kern::kOk) return ErrnoFor(status);
        }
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
    Handle(req, [&] { return ReadDirectory(req, Fs(req), Fs(req).listings, ino, size, offset, fi, false); });
}

void ReadDirPlus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
    Handle(req, [&] { return ReadDirectory(req, Fs(req), Fs(req).listings, ino, size, offset, fi, true); });
}

void ReleaseDir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    delete reinterpret_cast<DirHandle*>(fi->fh);
    fuse_reply_err(req, 0);
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Handle(req, [&] {
        if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & (O_TRUNC | O_APPEND)) != 0)
            return EROFS;
        Filesystem& fs = Fs(req);
        int err = 0;
        auto inode = InodeFor(fs, ino, &err);
        if (!inode) return err;
        const host::status_t status = fs.volume.Open(inode->node);
        if (status != kern::kOk) return ErrnoFor(status);
        // ENOSYS to the first open is how the kernel learns that it may
        // open files on its own from now on; this open succeeds, with the
        // page cache kept. The mount is read-only, so the kernel itself
        // refuses every later open for writing with EROFS.
        if (fs.noOpen.load(std::memory_order_relaxed)) return ENOSYS;
        auto file = std::make_unique<OpenFile>();
        file->inode = std::move(inode);
        fi->fh = reinterpret_cast<uint64_t>(file.get());
        // direct_io: reads bypass the page cache, so a large read costs no
        // page allocation per 4 KiB. The kernel then refuses a shared
        // mapping of the file (ENODEV) unless the handshake allowed one,
        // which libfuse 3.14 cannot ask for; a private mapping, which reads
        // through the page cache, still works.
        if (fs.directIo)
            fi->direct_io = 1;
        else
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
            int err = 0;
            inode = InodeFor(fs, ino, &err);
            if (!inode) return err;
        }
        // One buffer per serving thread, as large as the largest request.
        thread_local std::vector<char> buffer;
        if (buffer.size() < size) buffer.resize(size);
        size_t done = 0;
        const host::status_t status =
            fs.volume.Read(inode->node, offset, buffer.data(), size, &done);
        // A reply shorter than asked is the end of the file to the kernel,
        // which would then take the file as that long: a failure is the
        // request's, whatever arrived before it.
        if (status != kern::kOk) return ErrnoFor(status);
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

const fuse_lowlevel_ops& Operations() {
    static const fuse_lowlevel_ops ops = MakeOperations();
    return ops;
}

}  // namespace isofs::fuse
