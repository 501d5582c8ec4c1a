// The writing side of `isofs extract`, each step relative to an open
// descriptor (see output.h).
#include "tools/extract/output.h"

#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <ctime>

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

MakeResult CreateTempFileAt(int dir, std::string* temp, Fd* out) {
    // Unique within the process by the counter, across processes by the
    // id; O_EXCL makes sure of it, and a name taken is passed over.
    static std::atomic<uint64_t> counter{0};
    MakeResult result;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = ".isofs-part." + std::to_string(::getpid()) + "." + std::to_string(counter++);
        const int fd =
            ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            out->reset(fd);
            *temp = std::move(name);
            return result;
        }
        if (errno != EEXIST)
            break;
    }
    result.err = errno;
    result.what = "cannot create the file";
    return result;
}

MakeResult PlaceFileAt(int dir, const std::string& temp, const std::string& name, ExistingPolicy policy) {
    MakeResult result;
    // A directory is never replaced by a file; a file or link is, in one
    // step, under kReplace; under kKeep nothing that stands there is.
    // The rename itself tells what stands there (EISDIR for a directory,
    // EEXIST under kKeep), so the usual case, a free name, costs no look.
    const unsigned flags = policy == ExistingPolicy::kKeep ? RENAME_NOREPLACE : 0;
    if (::renameat2(dir, temp.c_str(), dir, name.c_str(), flags) == 0) {
        return result;
    } else if (errno == EEXIST && policy == ExistingPolicy::kKeep) {
        result.kept = true;
        if (TypeAt(dir, name) == S_IFDIR)
            result.what = "a directory stands in the way";
    } else if (errno == EISDIR) {
        result.err = EISDIR;
        result.what = "a directory stands in the way";
    } else {
        result.err = errno;
        result.what = "cannot give the file its name";
    }
    ::unlinkat(dir, temp.c_str(), 0);
    return result;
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

int WriteHoles(int fd, const uint8_t* data, size_t length) {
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
