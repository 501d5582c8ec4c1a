// The mount's watcher process. It is forked from a server that may run
// threads already, so between fork and exit it makes async-signal-safe
// calls only, on data prepared before the fork. It keeps nothing of the
// server's: no FUSE device (which would keep a dead server's connection
// alive), no standard streams (which would hold the caller's pipe open), no
// terminal, no signal but SIGKILL.
#include "fuse/watcher.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace isofs::fuse {

namespace {

// fusermount3 as a user finds it, else where Debian installs it.
std::string FindFusermount() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty() || dir[0] != '/') continue;
        const std::string candidate = dir + "/fusermount3";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "/usr/bin/fusermount3";
}

// What identifies the mount while the watcher waits, whatever becomes of
// its path: the mount's id and the device number of its FUSE connection,
// neither of which another mount is given while this one stands; and where
// the kernel has them (Linux 6.8 on), the mount's unique id, which no other
// mount is ever given, so that not even a mount made after this one was
// detached behind the watcher's back can pass for it.
struct MountId {
    unsigned long id = 0;
    unsigned major = 0, minor = 0;
    uint64_t unique = 0;   // 0: not known
};

#ifndef STATX_MNT_ID_UNIQUE
constexpr unsigned STATX_MNT_ID_UNIQUE = 0x4000U;
#endif

// The unique id of the mount whose root `fd` (or `path`) is, without a
// request to its server; 0 when the kernel has none to give.
uint64_t UniqueMountId(int fd, const char* path) {
    struct statx st;
    const int flags = (fd >= 0 ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW) | AT_STATX_DONT_SYNC;
    if (::statx(fd >= 0 ? fd : AT_FDCWD, fd >= 0 ? "" : path, flags, STATX_MNT_ID_UNIQUE, &st) != 0 ||
        !(st.stx_mask & STATX_MNT_ID_UNIQUE))
        return 0;
    return st.stx_mnt_id;
}

// ---- /proc/self/mountinfo, read with system calls alone (the watcher runs
// between fork and exit) -----------------------------------------------------

// Reads a decimal number at *p, moving past it; false when there is none.
bool Number(const char*& p, const char* end, unsigned long* out) {
    unsigned long value = 0;
    const char* start = p;
    while (p < end && *p >= '0' && *p <= '9') value = value * 10 + static_cast<unsigned long>(*p++ - '0');
    *out = value;
    return p != start;
}

// The fields "id parent major:minor root mountpoint" of one line: the id,
// the device and the mount point, unescaped (\ooo), into `path` (`size`
// bytes). False for a line that does not parse or whose path does not fit.
bool ParseMountLine(const char* line, const char* end, MountId* id, char* path, size_t size) {
    const char* p = line;
    unsigned long parent = 0, major = 0, minor = 0;
    if (!Number(p, end, &id->id) || p == end || *p++ != ' ') return false;
    if (!Number(p, end, &parent) || p == end || *p++ != ' ') return false;
    if (!Number(p, end, &major) || p == end || *p++ != ':' || !Number(p, end, &minor) || p == end || *p++ != ' ')
        return false;
    id->major = static_cast<unsigned>(major);
    id->minor = static_cast<unsigned>(minor);
    while (p < end && *p != ' ') ++p;   // the root within its file system
    if (p == end || *p++ != ' ') return false;
    size_t n = 0;
    for (; p < end && *p != ' '; ++p) {
        char c = *p;
        if (c == '\\' && end - p >= 4) {
            c = static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
            p += 3;
        }
        if (n + 1 >= size) return false;
        path[n++] = c;
    }
    path[n] = '\0';
    return n > 0;
}

// Finds in this process's mount table the mount `want` (by id and device;
// with `byPath`, the last mount on `path` instead, whose id it then gives),
// and writes its mount point into `path`. False when there is none.
bool FindMountLine(MountId* want, bool byPath, char* path, size_t size) {
    const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char chunk[4096];
    char line[8192];
    char point[PATH_MAX];
    size_t used = 0;
    bool found = false, skipping = false;
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] != '\n') {
                // A line longer than the buffer names no mount of ours.
                if (used < sizeof line) line[used++] = chunk[i];
                else skipping = true;
                continue;
            }
            MountId id;
            if (!skipping && ParseMountLine(line, line + used, &id, point, sizeof point)) {
                const bool match = byPath ? std::strcmp(point, path) == 0
                                          : id.id == want->id && id.major == want->major && id.minor == want->minor;
                if (match) {
                    if (byPath) *want = id;
                    else std::memcpy(path, point, std::strlen(point) + 1);
                    found = true;
                    if (!byPath) break;
                }
            }
            used = 0;
            skipping = false;
        }
        if (found && !byPath) break;
    }
    ::close(fd);
    return found && (byPath || std::strlen(path) < size);
}

// "/proc/self/fd/N" into `out` (at least 32 bytes).
void FdPath(int fd, char* out) {
    const char prefix[] = "/proc/self/fd/";
    std::memcpy(out, prefix, sizeof prefix);
    char digits[12];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + fd % 10);
        fd /= 10;
    } while (fd > 0);
    size_t at = sizeof prefix - 1;
    while (n > 0) out[at++] = digits[--n];
    out[at] = '\0';
}

[[noreturn]] void Watch(int readEnd, MountId mount, bool root, const char* helper) {
    // Named first: the server's parent goes on once the other descriptors
    // are closed, and by then the watcher is not taken for the server.
    ::prctl(PR_SET_NAME, "isofs-watch", 0, 0, 0);
    // The pipe on 3, nothing else past the standard streams, which go to
    // /dev/null.
    if (readEnd != 3) ::dup2(readEnd, 3);
    ::close_range(4, ~0U, 0);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (null > 3) ::close(null);
    }
    ::setsid();
    // Nothing of the watcher's stands in the mount, which it never pins: a
    // plain umount of it goes through.
    if (::chdir("/") != 0) {
        // Nothing depends on it; the mount point comes from the mount table.
    }
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, nullptr);

    char byte;
    for (;;) {
        const ssize_t n = ::read(3, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    // The server is gone. Where the mount stands now (a parent of its mount
    // point may have been renamed), or nothing when it is gone too.
    char path[PATH_MAX];
    if (!FindMountLine(&mount, false, path, sizeof path)) ::_exit(0);
    // Held from here to the unmount: the mount under `path` is made sure
    // to be this one, and no other that may come to stand there.
    const int fd = ::open(path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) ::_exit(0);
    struct statx st;
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &st) != 0 ||
        !(st.stx_mask & STATX_MNT_ID) || st.stx_mnt_id != mount.id || st.stx_dev_major != mount.major ||
        st.stx_dev_minor != mount.minor || (mount.unique != 0 && UniqueMountId(fd, nullptr) != mount.unique))
        ::_exit(0);
    // A request (never cached attributes) tells a dead connection from a
    // live one: ENOTCONN once the kernel has aborted it, ECONNABORTED for
    // a request that was on its way when it did (the server's descriptors
    // close in no set order, the pipe's end before the FUSE device's).
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_TYPE, &st) == 0 ||
        (errno != ENOTCONN && errno != ECONNABORTED))
        ::_exit(0);
    if (root) {
        // Through the descriptor: exactly the mount it holds.
        char held[32];
        FdPath(fd, held);
        ::umount2(held, MNT_DETACH);
        ::_exit(0);
    }
    // fusermount3 takes a path, and unmounts only a FUSE mount of this
    // user's there.
    char arg0[] = "fusermount3", arg1[] = "-u", arg2[] = "-z", arg3[] = "--";
    char* const argv[] = {arg0, arg1, arg2, arg3, path, nullptr};
    ::execv(helper, argv);
    ::_exit(1);
}

}  // namespace

int StartMountWatcher(const std::string& mountpoint) {
    const bool root = ::geteuid() == 0;
    const std::string helper = root ? std::string() : FindFusermount();
    // The mount just made: the last one on its mount point.
    MountId mount;
    std::vector<char> path(mountpoint.begin(), mountpoint.end());
    path.push_back('\0');
    if (!FindMountLine(&mount, true, path.data(), path.size())) return -1;
    mount.unique = UniqueMountId(-1, mountpoint.c_str());

    // fds: the pipe watched; setup: closed by the watcher once it is set up.
    int fds[2], setup[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    if (::pipe2(setup, O_CLOEXEC) != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) Watch(fds[0], mount, root, helper.c_str());
    ::close(fds[0]);
    ::close(setup[1]);
    if (pid < 0) {
        ::close(setup[0]);
        ::close(fds[1]);
        return -1;
    }
    char byte;
    while (::read(setup[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(setup[0]);
    return fds[1];
}

}  // namespace isofs::fuse
