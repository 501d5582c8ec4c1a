// A node's attributes as the mount shows them, the inode a request names
// and the errno of a host status.
#include "fuse/attributes.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace isofs::fuse {

namespace {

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
    return st;
}

// A second way into a directory as the link that stands for it: its own
// record's times and owner, a link's mode, the target's length as its size.
void ShowAsLink(struct stat* st, const std::string& target) {
    st->st_mode = S_IFLNK | 0777;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(target.size());
    st->st_blocks = 0;
}

// The node's attributes, with no regard to which record is a directory.
host::status_t StatRecord(Tree& tree, const host::Node& node, struct stat* out) {
    kern::stat ks;
    std::memset(&ks, 0, sizeof ks);
    host::status_t status = tree.volume.Stat(node, &ks);
    if (status != kern::kOk) return status;
    // Records of one file (hard links) share one inode number.
    struct stat st = PosixStat(ks, host::IsSharedInode(ks.st_ino) ? ks.st_ino : node.id());
    const host::Volume::Times times = tree.volume.TimesOf(ks);
    st.st_atim.tv_sec = static_cast<time_t>(times.access);
    st.st_mtim.tv_sec = static_cast<time_t>(times.modify);
    st.st_ctim.tv_sec = static_cast<time_t>(times.change);
    if (S_ISLNK(st.st_mode)) {
        // A link's size is the length of its target, as lstat(2) says; the
        // disc records no data for it.
        std::string target;
        status = tree.volume.ReadLink(node, &target);
        if (status != kern::kOk) return status;
        st.st_size = static_cast<off_t>(target.size());
        st.st_blocks = 0;
    }
    // The mount's ownership options stand for what the disc says; a link's
    // own bits mean nothing to the kernel and stay as they are.
    const Ownership& own = tree.ownership;
    if (own.uid) st.st_uid = *own.uid;
    if (own.gid) st.st_gid = *own.gid;
    const std::optional<uint32_t>& mode = S_ISDIR(st.st_mode) ? own.dirMode : own.fileMode;
    if (mode && !S_ISLNK(st.st_mode)) st.st_mode = (st.st_mode & S_IFMT) | *mode;
    if (tree.fileBlockSize != 0 && S_ISREG(st.st_mode)) st.st_blksize = tree.fileBlockSize;
    if (S_ISDIR(st.st_mode) && st.st_size > kLargeDirectoryBlockSize) st.st_blksize = kLargeDirectoryBlockSize;
    *out = st;
    return kern::kOk;
}

}  // namespace

host::status_t StatNode(Tree& tree, const host::Node& node, struct stat* out) {
    struct stat st;
    const host::status_t status = StatRecord(tree, node, &st);
    if (status != kern::kOk) return status;
    std::string target;
    if (S_ISDIR(st.st_mode) && tree.directories.LinkTarget(node.id(), &target)) ShowAsLink(&st, target);
    *out = st;
    return kern::kOk;
}

host::status_t StatMet(Tree& tree, const host::Node& node, fuse_ino_t parent, std::string_view name,
                       struct stat* out) {
    struct stat st;
    host::status_t status = StatRecord(tree, node, &st);
    if (status != kern::kOk) return status;
    if (S_ISDIR(st.st_mode)) {
        std::string target;
        status = tree.directories.Meet(node, parent, name, &target);
        if (status != kern::kOk) return status;
        if (!target.empty()) ShowAsLink(&st, target);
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

std::shared_ptr<const Inode> InodeFor(Tree& tree, fuse_ino_t ino, int* err) {
    host::status_t status = kern::kOk;
    std::shared_ptr<const Inode> inode = tree.inodes.Get(ino, &status);
    if (!inode) *err = ErrnoFor(status);
    return inode;
}

int ErrnoFor(host::status_t status) {
    const int err = host::ErrnoFromStatus(status);
    return err > 0 ? err : EIO;
}

}  // namespace isofs::fuse
