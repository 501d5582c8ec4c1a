// The writing side of `isofs extract`, each step relative to an open
// descriptor (see output.h).
#include "tools/extract/output.h"

#include <dirent.h>
#include <signal.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

namespace isofs::extract {

namespace {

// An entry in the way of a new one: under kKeep it stays (result.kept);
// otherwise a file or link is removed so the caller can try once more. A
// directory is never removed.
bool ClearWayAt(int dir, const std::string& name, ExistingPolicy policy, MakeResult* result) {
    if (policy == ExistingPolicy::kKeep) {
        result->kept = true;
        return false;
    }
    if (TypeAt(dir, name) == S_IFDIR) {
        result->err = EISDIR;
        result->what = "a directory stands in the way";
        return false;
    }
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
        result->err = errno;
        result->what = "cannot remove the existing entry";
        return false;
    }
    return true;
}

// Both times of an entry set to the disc's one recording date.
void DiscTimes(int64_t mtime, struct timespec times[2]) {
    times[0].tv_sec = static_cast<time_t>(mtime);
    times[0].tv_nsec = 0;
    times[1] = times[0];
}

}  // namespace

mode_t TypeAt(int dir, const std::string& name) {
    struct ::stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    return st.st_mode & S_IFMT;
}

Fd OpenDirectoryAt(int dir, const std::string& name) {
    return Fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

MakeResult MakeDirectoryAt(int dir, const std::string& name, ExistingPolicy policy, Fd* out) {
    MakeResult result;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::mkdirat(dir, name.c_str(), 0700) == 0) {
            result.made = true;
        } else if (errno != EEXIST) {
            result.err = errno;
            result.what = "cannot make the directory";
            return result;
        }
        Fd fd = OpenDirectoryAt(dir, name);
        if (fd) {
            *out = std::move(fd);
            return result;
        }
        const int err = errno;
        if (err != ENOTDIR && err != ELOOP) {
            result.err = err;
            result.what = "cannot open the directory";
            return result;
        }
        // Something that is not a directory holds the name.
        if (policy == ExistingPolicy::kKeep) {
            result.err = EEXIST;
            result.what = "kept the existing entry, which is not a directory";
            return result;
        }
        if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
            result.err = errno;
            result.what = "cannot remove the existing entry";
            return result;
        }
    }
    result.err = EEXIST;
    result.what = "the entry keeps coming back";
    return result;
}

namespace {

// Unique within the process by the counter, across processes by the id;
// O_EXCL makes sure of it, and a name taken is passed over.
std::string NextPartName() {
    static std::atomic<uint64_t> counter{0};
    return kPartPrefix + std::to_string(::getpid()) + "." + std::to_string(counter++);
}

// A new file of a temporary name under `dir` for `fd`: made anew for
// writing, or (linkFrom >= 0) the unnamed file open as linkFrom named.
int NamedPartAt(int dir, int linkFrom, std::string* temp, Fd* out) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = NextPartName();
        if (linkFrom >= 0) {
            if (LinkUnnamedAt(linkFrom, dir, name) == 0) {
                *temp = std::move(name);
                return 0;
            }
        } else if (const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                           0600);
                   fd >= 0) {
            out->reset(fd);
            *temp = std::move(name);
            return 0;
        }
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

}  // namespace

// An unnamed file given a name under `dir`: through /proc/self/fd, which
// any user may link from, else by its descriptor (which needs the
// capability to read any file, as root has). 0 or -1 with errno.
int LinkUnnamedAt(int fd, int dir, const std::string& name) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, path, dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return 0;
    if (errno != ENOENT)
        return -1;
    return ::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH);
}

MakeResult CreatePartFileAt(int dir, PartFile* out) {
    MakeResult result;
    // An unnamed file where one can be named afterwards: /proc is there,
    // or root links by descriptor.
    static const bool canLink = ::access("/proc/self/fd", X_OK) == 0 || ::geteuid() == 0;
    if (canLink) {
        // Refused by a file system that cannot hold one (EOPNOTSUPP), or
        // by an older kernel (EISDIR, EINVAL): a named file then.
        if (const int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); fd >= 0) {
            out->fd.reset(fd);
            out->temp.clear();
            return result;
        }
    }
    if (const int err = NamedPartAt(dir, -1, &out->temp, &out->fd)) {
        result.err = err;
        result.what = "cannot create the file";
    }
    return result;
}

namespace {

// What a failed rename or link onto `name` says.
void NameFailed(int dir, const std::string& name, int err, ExistingPolicy policy, MakeResult* result) {
    if (err == EEXIST && policy == ExistingPolicy::kKeep) {
        result->kept = true;
        if (TypeAt(dir, name) == S_IFDIR)
            result->what = "a directory stands in the way";
    } else if (err == EISDIR || (err == EEXIST && TypeAt(dir, name) == S_IFDIR)) {
        result->err = EISDIR;
        result->what = "a directory stands in the way";
    } else {
        result->err = err;
        result->what = "cannot give the file its name";
    }
}

// The named part file `temp` renamed to `name`: a file or link there is
// replaced in one step under kReplace, kept under kKeep; a directory never
// is. The rename itself tells what stands there (EISDIR for a directory,
// EEXIST under kKeep), so the usual case, a free name, costs no look.
MakeResult RenamePart(int dir, const std::string& temp, const std::string& name, ExistingPolicy policy) {
    MakeResult result;
    const unsigned flags = policy == ExistingPolicy::kKeep ? RENAME_NOREPLACE : 0;
    if (::renameat2(dir, temp.c_str(), dir, name.c_str(), flags) == 0)
        return result;
    NameFailed(dir, name, errno, policy, &result);
    ::unlinkat(dir, temp.c_str(), 0);
    return result;
}

}  // namespace

MakeResult PlacePartFileAt(int dir, PartFile& part, const std::string& name, ExistingPolicy policy) {
    MakeResult result;
    if (!part.temp.empty()) {
        // A named file is closed first: a write the file system reports
        // late fails it before it has its name.
        if (::close(part.fd.release()) != 0) {
            result.err = errno;
            result.what = "cannot write";
            ::unlinkat(dir, part.temp.c_str(), 0);
            return result;
        }
        result = RenamePart(dir, part.temp, name, policy);
        part.temp.clear();
        return result;
    }
    // An unnamed file is linked to its name where that is free; under
    // kReplace, where something stands there, it is linked to a temporary
    // name and renamed over it, so that the name is never missing.
    if (LinkUnnamedAt(part.fd.get(), dir, name) != 0) {
        const int err = errno;
        if (err != EEXIST || policy == ExistingPolicy::kKeep || TypeAt(dir, name) == S_IFDIR) {
            NameFailed(dir, name, err, policy, &result);
            part.fd.reset();
            return result;
        }
        std::string temp;
        if (const int linkErr = NamedPartAt(dir, part.fd.get(), &temp, nullptr)) {
            result.err = linkErr;
            result.what = "cannot give the file its name";
            part.fd.reset();
            return result;
        }
        result = RenamePart(dir, temp, name, policy);
        if (result.err != 0) {
            part.fd.reset();
            return result;
        }
    }
    if (::close(part.fd.release()) != 0) {
        // Named already: the name goes again, as no file stands under its
        // name that was not written whole.
        result.err = errno;
        result.what = "cannot write";
        ::unlinkat(dir, name.c_str(), 0);
    }
    return result;
}

void DiscardPartFileAt(int dir, PartFile& part) {
    part.fd.reset();
    if (!part.temp.empty())
        ::unlinkat(dir, part.temp.c_str(), 0);
    part.temp.clear();
}

void RemoveStalePartFiles(int dir, const std::function<void(const std::string&, long)>& removed) {
    const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return;
    }
    const size_t prefix = std::strlen(kPartPrefix);
    std::vector<std::pair<std::string, long>> stale;
    while (const struct dirent* d = ::readdir(listing)) {
        const std::string name = d->d_name;
        if (name.compare(0, prefix, kPartPrefix) != 0)
            continue;
        // PID.N, both decimal.
        const size_t dot = name.find('.', prefix);
        if (dot == std::string::npos || dot == prefix || dot + 1 == name.size() || dot - prefix > 9 ||
            name.find_first_not_of("0123456789", prefix) != dot ||
            name.find_first_not_of("0123456789", dot + 1) != std::string::npos)
            continue;
        const long pid = std::stol(name.substr(prefix, dot - prefix));
        // Only a file this user made, of a process that is gone (not one
        // that still runs, nor one this user may not signal).
        struct ::stat st;
        if (pid <= 0 || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH ||
            ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        stale.emplace_back(name, pid);
    }
    ::closedir(listing);
    for (const auto& [name, pid] : stale)
        if (::unlinkat(dir, name.c_str(), 0) == 0)
            removed(name, pid);
}

MakeResult MakeLinkAt(int dir, const std::string& name, const std::string& target, ExistingPolicy policy) {
    MakeResult result;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::symlinkat(target.c_str(), dir, name.c_str()) == 0)
            return result;
        if (errno != EEXIST) {
            result.err = errno;
            result.what = "cannot make the link";
            return result;
        }
        if (!ClearWayAt(dir, name, policy, &result))
            return result;
    }
    result.err = EEXIST;
    result.what = "the entry keeps coming back";
    return result;
}

int ApplyStatus(int fd, bool setOwner, uint32_t uid, uint32_t gid, mode_t mode, int64_t mtime,
                const char** what) {
    int err = 0;
    if (setOwner && ::fchown(fd, uid, gid) != 0) {
        err = errno;
        *what = "cannot set the owner";
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    }
    if (::fchmod(fd, mode) != 0 && err == 0) {
        err = errno;
        *what = "cannot set the mode";
    }
    struct timespec times[2];
    DiscTimes(mtime, times);
    if (::futimens(fd, times) != 0 && err == 0) {
        err = errno;
        *what = "cannot set the times";
    }
    return err;
}

int ApplyLinkStatus(int dir, const std::string& name, bool setOwner, uint32_t uid, uint32_t gid,
                    int64_t mtime, const char** what) {
    int err = 0;
    if (setOwner && ::fchownat(dir, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
        err = errno;
        *what = "cannot set the owner";
    }
    struct timespec times[2];
    DiscTimes(mtime, times);
    if (::utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0 && err == 0) {
        err = errno;
        *what = "cannot set the times";
    }
    return err;
}

int WriteAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

namespace {

constexpr size_t kHoleBlock = 4096;

bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i] != 0) return false;
    return true;
}

}  // namespace

int WriteHoles(int fd, const uint8_t* data, size_t length, bool seek) {
    // A pipe or a terminal cannot seek, and a seek on a file opened to
    // append is lost at the next write: such an output is given the zeros.
    if (!seek)
        return WriteAll(fd, data, length);
    size_t at = 0;
    while (at < length) {
        size_t n = std::min(kHoleBlock, length - at);
        if (AllZero(data + at, n)) {
            // A block of zeros is left a hole: a file with unrecorded
            // extents (UDF keeps files of many GiB that way) stays sparse.
            size_t run = n;
            while (at + run < length && AllZero(data + at + run, std::min(kHoleBlock, length - at - run)))
                run += std::min(kHoleBlock, length - at - run);
            if (::lseek(fd, static_cast<off_t>(run), SEEK_CUR) < 0) return errno;
            at += run;
            continue;
        }
        while (at + n < length && !AllZero(data + at + n, std::min(kHoleBlock, length - at - n)))
            n += std::min(kHoleBlock, length - at - n);
        if (const int err = WriteAll(fd, data + at, n)) return err;
        at += n;
    }
    return 0;
}

}  // namespace isofs::extract
