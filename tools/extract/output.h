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
#include <functional>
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

// A file being written, given its name (PlacePartFileAt) only when whole,
// so that no partial file ever carries a final name. Where the target's
// file system can hold a file that has no name yet (O_TMPFILE), it has
// none, and nothing of it outlives the run however the run ends (a signal
// that cannot be caught, a crash, a power cut); elsewhere it is written
// under a temporary name, kPartPrefix + "PID.N", which an interrupt
// removes and a later run removes once this process is gone.
struct PartFile {
    Fd fd;
    std::string temp;   // the temporary name; "" for a file that has none
};
inline constexpr char kPartPrefix[] = ".isofs-part.";

// Creates a part file under `dir` for writing, readable and writable for
// its owner only.
MakeResult CreatePartFileAt(int dir, PartFile* out);

// Gives the part file its final `name` under `dir` and closes it: an
// existing file or link there is replaced at once under kReplace and kept
// under kKeep (the part file is then dropped, as it is on any failure).
MakeResult PlacePartFileAt(int dir, PartFile& part, const std::string& name, ExistingPolicy policy);

// Names the unnamed file open as `fd` `name` under `dir`: 0, or -1 with
// errno (EEXIST when the name is taken).
int LinkUnnamedAt(int fd, int dir, const std::string& name);

// Drops an unfinished part file: closed, and its temporary name removed.
void DiscardPartFileAt(int dir, PartFile& part);

// Removes the temporary files under `dir` that an earlier run left behind
// (kPartPrefix + "PID.N"), only when the run's process PID is gone; calls
// `removed` with each name removed and the process's id.
void RemoveStalePartFiles(int dir, const std::function<void(const std::string&, long)>& removed);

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
int WriteHoles(int fd, const uint8_t* data, size_t length, bool seek = true);

}  // namespace isofs::extract
