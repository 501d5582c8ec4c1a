// Mount points as the system sees them: the checks made before a mount
// (exists, is a directory, nothing mounted on it, /dev/fuse usable) and the
// unmount of an isofs mount, all from /proc/self/mountinfo and stat.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "fuse/mount.h"

extern char** environ;

namespace isofs::fuse {

namespace {

constexpr const char* kFsType = "fuse.isofs";

struct MountEntry {
    std::string mountpoint;
    std::string fsType;
    std::string device;   // major:minor
};

// mountinfo writes space, tab, newline and backslash in a path as \ooo.
std::string UnescapeMountinfo(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](size_t k, char high) { return field[k] >= '0' && field[k] <= high; };
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1, '3') && octal(i + 2, '7') &&
            octal(i + 3, '7')) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// The last mount on `path` (the one on top), if any.
std::optional<MountEntry> FindMount(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::optional<MountEntry> found;
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mountpoint options [optional...] - type source super
        std::istringstream fields(line);
        std::string id, parent, device, root, mountpoint, field;
        if (!(fields >> id >> parent >> device >> root >> mountpoint)) continue;
        std::string type;
        while (fields >> field) {
            if (field == "-") {
                fields >> type;
                break;
            }
        }
        if (UnescapeMountinfo(mountpoint) == path) found = MountEntry{path, type, device};
    }
    return found;
}

// The absolute form of `path`: resolved through links where the path can
// be reached, else made absolute as written (a mount whose server died
// cannot be stat'ed).
std::string AbsolutePath(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    if (ec) return path;
    std::string text = p.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Runs fusermount3 -u on `path`; on failure returns false with the first
// line it wrote to standard error.
bool RunFusermount(const std::string& path, std::string* reason) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        *reason = std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    std::string arg0 = "fusermount3", arg1 = "-u", arg2 = "--", arg3 = path;
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "fusermount3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        *reason = std::string("fusermount3: ") + std::strerror(spawned);
        return false;
    }
    std::string output;
    char chunk[512];
    ssize_t n;
    while ((n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0 && output.size() < 4096) output.append(chunk, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) return true;
    const size_t end = output.find('\n');
    *reason = output.substr(0, end);
    if (reason->empty()) *reason = "fusermount3 failed";
    return false;
}

}  // namespace

bool CheckMountpoint(const std::string& path, std::string* reason) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        *reason = std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *reason = std::strerror(ENOTDIR);
        return false;
    }
    const std::string absolute = AbsolutePath(path);
    bool mounted = FindMount(absolute).has_value();
    // Without mountinfo: a mount point sits on another device than its
    // parent, or is its own parent.
    struct stat parent;
    if (!mounted && ::stat((absolute + "/..").c_str(), &parent) == 0)
        mounted = parent.st_dev != st.st_dev || parent.st_ino == st.st_ino;
    if (mounted) {
        *reason = "already a mount point";
        return false;
    }
    return true;
}

bool CheckFuseDevice(std::string* reason) {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *reason = std::strerror(errno);
        return false;
    }
    ::close(fd);
    return true;
}

std::optional<uint64_t> MountedDevice(const std::string& path) {
    const std::optional<MountEntry> mount = FindMount(path);
    unsigned major = 0, minor = 0;
    char end = 0;
    if (!mount || mount->fsType != kFsType ||
        std::sscanf(mount->device.c_str(), "%u:%u%c", &major, &minor, &end) != 2)
        return std::nullopt;
    return makedev(major, minor);
}

bool Unmount(const std::string& path, std::string* reason) {
    const std::string absolute = AbsolutePath(path);
    const std::optional<MountEntry> mount = FindMount(absolute);
    if (!mount) {
        *reason = "not mounted";
        return false;
    }
    if (mount->fsType != kFsType) {
        *reason = "not an isofs mount (" + mount->fsType + ")";
        return false;
    }
    if (::geteuid() == 0) {
        if (::umount2(absolute.c_str(), UMOUNT_NOFOLLOW) == 0) return true;
        if (errno != EPERM) {
            *reason = std::strerror(errno);
            return false;
        }
        // Not allowed in this namespace after all: let the helper try.
    }
    return RunFusermount(absolute, reason);
}

}  // namespace isofs::fuse
