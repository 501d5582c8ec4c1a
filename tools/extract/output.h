// The writing side of `isofs extract`: every entry is made relative to an
// open descriptor of its parent directory, never through a path string, so
// nothing the disc names (a link called x followed by a directory x, a link
// that stood in the target directory before) can redirect a write outside
// the target. Directories are opened with O_DIRECTORY|O_NOFOLLOW, files
// created with O_CREAT|O_EXCL|O_NOFOLLOW, links made with symlinkat, and
// metadata set on the descriptor itself or with AT_SYMLINK_NOFOLLOW.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>

namespace isofs::extract {

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// What to do with an entry that stood in the target before this run.
enum class ExistingPolicy {
    kReplace,   // a file or link is removed and made anew; a directory is merged into
    kKeep,      // anything that exists is left as it is
};

// Outcome of making one entry.
struct MakeResult {
    int err = 0;         // errno of the failure, 0 on success
    bool kept = false;   // an existing entry was kept (kKeep); nothing was made
    bool made = false;   // a directory was made, not one that stood there opened
    const char* what = nullptr;   // the step that failed, for the message
};

// The type of what stands at `name` under `dir`, without following a link:
// S_IFDIR, S_IFREG, ... or 0 when nothing stands there (or it cannot be told).
inline mode_t TypeAt(int dir, const std::string& name) {
    struct ::stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    return st.st_mode & S_IFMT;
}

// Opens the directory `name` under `dir` without following a link.
inline Fd OpenDirectoryAt(int dir, const std::string& name) {
    return Fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// An entry in the way of a new one: under kKeep it stays (result.kept);
// otherwise a file or link is removed so the caller can try once more. A
// directory is never removed.
inline bool ClearWayAt(int dir, const std::string& name, ExistingPolicy policy, MakeResult* result) {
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

// Makes (or, when one stands there already, opens) the directory `name`
// under `dir`. It is made writable and searchable for its owner only; its
// own mode is applied after its contents. An existing directory is merged
// into; an existing file or link is replaced under kReplace (a link is never
// followed) and kept, as a failure to place the directory, under kKeep.
inline MakeResult MakeDirectoryAt(int dir, const std::string& name, ExistingPolicy policy, Fd* out) {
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

// Creates the regular file `name` under `dir` for writing, readable and
// writable for its owner only until its own mode is applied.
inline MakeResult CreateFileAt(int dir, const std::string& name, ExistingPolicy policy, Fd* out) {
    MakeResult result;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::openat(dir, name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            out->reset(fd);
            return result;
        }
        if (errno != EEXIST) {
            result.err = errno;
            result.what = "cannot create the file";
            return result;
        }
        if (!ClearWayAt(dir, name, policy, &result)) return result;
    }
    result.err = EEXIST;
    result.what = "the entry keeps coming back";
    return result;
}

// Makes the symbolic link `name` under `dir` pointing at `target`, which is
// stored as it is and never followed.
inline MakeResult MakeLinkAt(int dir, const std::string& name, const std::string& target,
                             ExistingPolicy policy) {
    MakeResult result;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::symlinkat(target.c_str(), dir, name.c_str()) == 0) return result;
        if (errno != EEXIST) {
            result.err = errno;
            result.what = "cannot make the link";
            return result;
        }
        if (!ClearWayAt(dir, name, policy, &result)) return result;
    }
    result.err = EEXIST;
    result.what = "the entry keeps coming back";
    return result;
}

// Both times of an entry set to the disc's one recording date.
inline void DiscTimes(int32_t mtime, struct timespec times[2]) {
    times[0].tv_sec = mtime;
    times[0].tv_nsec = 0;
    times[1] = times[0];
}

// Applies owner (when asked), mode and times to an open file or directory.
// The owner goes first because changing it clears the set-id bits; when it
// cannot be set, the set-id bits are not given either. Returns 0 or the
// errno of the first failing step (later steps are still tried).
inline int ApplyStatus(int fd, bool setOwner, uint32_t uid, uint32_t gid, mode_t mode,
                       int32_t mtime, const char** what) {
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

// The same for a link, which has no mode of its own on Linux.
inline int ApplyLinkStatus(int dir, const std::string& name, bool setOwner, uint32_t uid,
                           uint32_t gid, int32_t mtime, const char** what) {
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

// Writes all of `length` bytes, retrying short writes and interruptions.
inline int WriteAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace isofs::extract
