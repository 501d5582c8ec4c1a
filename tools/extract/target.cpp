// The target side of `isofs extract` (see target.h): descriptors of the
// placed directories, opened afresh one component at a time, and the
// status given to what is made.
#include "tools/extract/target.h"

#include <sys/stat.h>

#include <utility>
#include <vector>

namespace isofs::extract {

// The mode to give an entry open as `fd`: permissions and the sticky bit
// as on the disc. Set-id bits only when running as root, and only for the
// owner (or group) the disc gives: restored with --same-owner, or the one
// the new entry has anyway. No file becomes set-id for someone it did not
// belong to, and an ordinary user never makes set-id files.
mode_t TargetTree::ModeOf(int fd, const Entry& e) const {
    mode_t mode = e.mode & 07777;
    constexpr auto kSetId = static_cast<mode_t>(S_ISUID | S_ISGID);
    if (!target_.root)
        return mode & ~kSetId;
    if (target_.setOwner || (mode & kSetId) == 0)
        return mode;
    struct ::stat st;
    if (::fstat(fd, &st) != 0)
        return mode & ~kSetId;
    if (st.st_uid != e.uid)
        mode &= ~static_cast<mode_t>(S_ISUID);
    if (st.st_gid != e.gid)
        mode &= ~static_cast<mode_t>(S_ISGID);
    return mode;
}

void TargetTree::ApplyTo(int fd, const Entry& e, const std::string& where) {
    const char* step = nullptr;
    if (const int err = ApplyStatus(fd, target_.setOwner, e.uid, e.gid, ModeOf(fd, e), e.mtime, &step))
        report_.FailErrno(where, step, err);
}

int TargetTree::DirFd(uint32_t index, DirCache& cache) const {
    if (index == 0)
        return target_.dir.get();
    if (cache.index == index && cache.fd)
        return cache.fd.get();
    cache.index = kNoEntry;
    cache.fd.reset();
    std::vector<uint32_t> chain;
    for (uint32_t i = index; i != 0; i = plan_.entries[i].parent)
        chain.push_back(i);
    Fd current;
    int at = target_.dir.get();
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        Fd next = OpenDirectoryAt(at, plan_.entries[*it].name);
        if (!next)
            return -1;
        current = std::move(next);
        at = current.get();
    }
    cache.index = index;
    cache.fd = std::move(current);
    return cache.fd.get();
}

}  // namespace isofs::extract
