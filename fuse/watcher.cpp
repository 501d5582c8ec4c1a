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
#include <csignal>
#include <cstdlib>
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

[[noreturn]] void Watch(int readEnd, const char* mountpoint, bool root, const char* helper, char* const* argv) {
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
    if (::chdir("/") != 0) {
        // Nothing depends on it; the mount point is absolute.
    }
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, nullptr);

    char byte;
    for (;;) {
        const ssize_t n = ::read(3, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    // The server is gone. A request (never cached attributes) tells a dead
    // connection from a live mount, or from the directory an orderly
    // unmount left.
    struct statx st;
    if (::statx(AT_FDCWD, mountpoint, AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, STATX_TYPE, &st) == 0 ||
        errno != ENOTCONN)
        ::_exit(0);
    if (root) {
        ::umount2(mountpoint, MNT_DETACH | UMOUNT_NOFOLLOW);
        ::_exit(0);
    }
    ::execv(helper, argv);
    ::_exit(1);
}

}  // namespace

int StartMountWatcher(const std::string& mountpoint) {
    const bool root = ::geteuid() == 0;
    const std::string helper = root ? std::string() : FindFusermount();
    std::vector<std::string> words = {"fusermount3", "-u", "-z", "--", mountpoint};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    // fds: the pipe watched; setup: closed by the watcher once it is set up.
    int fds[2], setup[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    if (::pipe2(setup, O_CLOEXEC) != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) Watch(fds[0], mountpoint.c_str(), root, helper.c_str(), argv.data());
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
