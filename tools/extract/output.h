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

#include <cstdint>
#include <string>

namespace isofs::extract {

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other)
            reset(other.release());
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
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// What to do with an entry that stood in the target before this run.
enum class ExistingPolicy {
    kReplace,   // a file or link is removed and made anew; a directory is merged into
    kKeep,   // anything that exists is left as it is
};

// Outcome of making one entry.
struct MakeResult {
    int err = 0;   // errno of the failure, 0 on success
    bool kept = false;   // an existing entry was kept (kKeep); nothing was made
    bool made = false;   // a directory was made, not one that stood there opened
    const char* what = nullptr;   // the step that failed, for the message
};

// The type of what stands at `name` under `dir`, without following a link:
// S_IFDIR, S_IFREG, ... or 0 when nothing stands there (or it cannot be told).
mode_t TypeAt(int dir, const std::string& name);

// Opens the directory `name` under `dir` without following a link.
Fd OpenDirectoryAt(int dir, const std::string& name);

// Makes (or, when one stands there already, opens) the directory `name`
// under `dir`. It is made writable and searchable for its owner only; its
// own mode is applied after its contents. An existing directory is merged
// into; an existing file or link is replaced under kReplace (a link is never
// followed) and kept, as a failure to place the directory, under kKeep.
MakeResult MakeDirectoryAt(int dir, const std::string& name, ExistingPolicy policy, Fd* out);

// Creates a file of a temporary name under `dir` for writing, readable and
// writable for its owner only: a file is written under such a name and
// given its own (PlaceFileAt) only when whole, so that no partial file ever
// carries a final name. *temp receives the name.
MakeResult CreateTempFileAt(int dir, std::string* temp, Fd* out);

// Gives the file written as `temp` its final `name` under `dir`: an existing
// file or link there is replaced at once under kReplace and kept under
// kKeep (the temporary file is then removed, as it is on any failure).
MakeResult PlaceFileAt(int dir, const std::string& temp, const std::string& name, ExistingPolicy policy);

// Makes the symbolic link `name` under `dir` pointing at `target`, which is
// stored as it is and never followed.
MakeResult MakeLinkAt(int dir, const std::string& name, const std::string& target, ExistingPolicy policy);

// Applies owner (when asked), mode and times to an open file or directory.
// The owner goes first because changing it clears the set-id bits; when it
// cannot be set, the set-id bits are not given either. Returns 0 or the
// errno of the first failing step (later steps are still tried).
int ApplyStatus(int fd, bool setOwner, uint32_t uid, uint32_t gid, mode_t mode, int64_t mtime,
                const char** what);

// The same for a link, which has no mode of its own on Linux.
int ApplyLinkStatus(int dir, const std::string& name, bool setOwner, uint32_t uid, uint32_t gid,
                    int64_t mtime, const char** what);

// Writes all of `length` bytes, retrying short writes and interruptions.
int WriteAll(int fd, const uint8_t* data, size_t length);
// The same, but blocks of 4096 zero bytes are passed over with a seek and
// stay holes; the file's size is set at its end (ftruncate).
int WriteHoles(int fd, const uint8_t* data, size_t length);

}  // namespace isofs::extract
