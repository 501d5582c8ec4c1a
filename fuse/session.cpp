// The FUSE session of one mount: the mount options (always read-only with
// the kernel checking permissions), the mount itself, daemonising once the
// mount is in place, and the multithreaded request loop until unmount.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fuse/mount.h"
#include "fuse/ops.h"
#include "fuse/signals.h"
#include "fuse/watcher.h"

namespace isofs::fuse {

namespace {

// libfuse reports its failures through its log; until the mount serves the
// last message is kept so that the caller can print one line. A server in
// the foreground then lets libfuse speak on standard error.
std::mutex gLogMutex;
std::string gLastLog;
std::atomic<bool> gLogToStderr{false};

void CaptureLog(enum fuse_log_level level, const char* format, va_list ap) {
    if (gLogToStderr.load()) {
        std::vfprintf(stderr, format, ap);
        return;
    }
    char text[512];
    std::vsnprintf(text, sizeof text, format, ap);
    if (level > FUSE_LOG_ERR) return;
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLastLog = line;
}

std::string TakeLastLog(const char* fallback) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    std::string line = gLastLog.empty() ? fallback : gLastLog;
    gLastLog.clear();
    return line;
}

// A value inside one -o option: libfuse splits options at commas and takes
// a backslash as an escape.
std::string EscapeOptionValue(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == ',' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Standard error while libfuse mounts: fusermount3, which mounts for users,
// writes its complaints there, and they stand in for the one line of a
// failure.
class StderrCapture {
public:
    StderrCapture() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
        if (saved_ < 0 || ::dup2(fds[1], 2) < 0) {
            if (saved_ >= 0) ::close(saved_);
            saved_ = -1;
            ::close(fds[0]);
            ::close(fds[1]);
            return;
        }
        ::close(fds[1]);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        read_ = fds[0];
    }
    ~StderrCapture() { Finish(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Standard error back as it was, and what was written meanwhile: all of
    // it, since a helper that failed has ended and one that succeeded has
    // written what it had to before the mount was handed over.
    std::string Finish() {
        std::string text;
        if (read_ < 0) return text;
        ::dup2(saved_, 2);
        ::close(saved_);
        char chunk[512];
        ssize_t n;
        while ((n = ::read(read_, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0 && text.size() < 4096) text.append(chunk, static_cast<size_t>(n));
        ::close(read_);
        read_ = -1;
        return text;
    }

private:
    int saved_ = -1;
    int read_ = -1;
};

std::string MountOptionString(const MountOptions& options) {
    // The kernel checks the disc's permission bits against the caller; the
    // module cannot, since it never learns who asks.
    std::string text = "ro,default_permissions,subtype=isofs,fsname=" + EscapeOptionValue(options.source);
    if (options.allowOther) text += ",allow_other";
    for (const std::string& extra : options.extra) text += "," + extra;
    return text;
}

// Owns a session from fuse_session_new to fuse_session_destroy.
class Session {
public:
    Session(Filesystem& fs, const MountOptions& options, std::string* error) {
        std::vector<std::string> words = {"isofs", "-o", MountOptionString(options)};
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
        session_ = fuse_session_new(&args, &Operations(), sizeof(fuse_lowlevel_ops), &fs);
        fuse_opt_free_args(&args);
        if (session_ == nullptr) {
            *error = TakeLastLog("cannot start a FUSE session");
            return;
        }
        if (fuse_set_signal_handlers(session_) != 0) {
            *error = TakeLastLog("cannot install signal handlers");
            return;
        }
        handlers_ = true;
        StderrCapture capture;
        const bool mounted = fuse_session_mount(session_, options.mountpoint.c_str()) == 0;
        const std::string helper = capture.Finish();
        if (!mounted) {
            const std::string first = helper.substr(0, helper.find('\n'));
            *error = first.empty() ? TakeLastLog("mount failed") : first;
            return;
        }
        // Warnings of a mount that went through are the user's to see.
        if (!helper.empty()) std::fputs(helper.c_str(), stderr);
        mounted_ = true;
    }
    ~Session() {
        if (session_ == nullptr) return;
        if (mounted_) fuse_session_unmount(session_);
        if (handlers_) fuse_remove_signal_handlers(session_);
        if (!abandoned_) fuse_session_destroy(session_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool mounted() const { return mounted_; }
    // In the parent after the fork: the mount is the child's to serve and to
    // take down, so this process leaves it, and the session, alone.
    void Detach() {
        mounted_ = false;
        handlers_ = false;
        abandoned_ = true;
    }
    // Unmounts at the end but leaves the session itself to the end of the
    // process: a thread may still be inside the kernel with it.
    void Abandon() { abandoned_ = true; }
    fuse_session* get() const { return session_; }

private:
    fuse_session* session_ = nullptr;
    bool handlers_ = false;
    bool mounted_ = false;
    bool abandoned_ = false;
};

// The mount's max_read, when an -o option sets one: the init reply must ask
// for the same, or libfuse refuses the handshake.
unsigned MaxRead(const MountOptions& options) {
    unsigned value = 0;
    for (const std::string& option : options.extra)
        if (option.rfind("max_read=", 0) == 0) value = static_cast<unsigned>(std::strtoul(option.c_str() + 9, nullptr, 10));
    return value;
}

// Whether the mount came to serve, and if not why. A daemon's child tells
// its parent, which waits for it, over a pipe: "ready" as soon as the mount
// serves, a failure only once the mount is gone again, so that the parent
// returns with nothing left mounted. A failed handshake ends the request
// loop, which libfuse would go on running for a mount whose every request
// the kernel refuses.
class Readiness {
public:
    Readiness() = default;
    ~Readiness() { Tell(failure_.empty() ? "the server ended before the mount was ready" : failure_); }
    Readiness(const Readiness&) = delete;
    Readiness& operator=(const Readiness&) = delete;

    void SetPipe(int fd) { fd_ = fd; }
    // Called by the thread that runs the loop, before it does.
    void SetLoop(fuse_session* session, bool foreground) {
        std::lock_guard<std::mutex> lock(mutex_);
        session_ = session;
        loopThread_ = ::pthread_self();
        loopRunning_ = true;
        foreground_ = foreground;
    }
    void LoopEnded() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            loopRunning_ = false;
        }
        loopEnded_.notify_all();
    }
    void Serving() {
        if (foreground_) gLogToStderr = true;
        Tell("");
    }
    // The first failure counts. libfuse's loop waits for its workers or for
    // a signal (its SIGTERM handler ends the session), and a signal sent
    // just before the wait is missed: sent again until the loop returns.
    void Fail(const std::string& why) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (failure_.empty()) failure_ = why;
        while (loopRunning_) {
            fuse_session_exit(session_);
            ::pthread_kill(loopThread_, SIGTERM);
            loopEnded_.wait_for(lock, std::chrono::milliseconds(100));
        }
    }
    // Once the loop has ended: why the mount never served, or "".
    std::string failure() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failure_;
    }

private:
    void Tell(const std::string& why) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ < 0) return;
        const std::string message = why.empty() ? std::string("ready") : "error:" + why;
        (void)!::write(fd_, message.data(), message.size());
        ::close(fd_);
        fd_ = -1;
    }

    std::mutex mutex_;
    std::condition_variable loopEnded_;
    int fd_ = -1;
    fuse_session* session_ = nullptr;
    pthread_t loopThread_ = {};
    bool loopRunning_ = false;
    bool foreground_ = false;
    std::string failure_;
};

// Forks: the parent waits until the child tells it whether the mount serves
// and returns with that outcome (the mount, and the session, are the
// child's); the child goes on in its own session with its standard streams
// on /dev/null and *readyFd the pipe's end to tell through (kNoChild when
// there is no child). Returns -1 in the child, else the exit
// status for the parent, with *error set on failure.
constexpr int kNoChild = -2;

int Daemonize(int* readyFd, std::string* error) {
    int fds[2];
    *readyFd = kNoChild;
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        *error = std::string("cannot run in the background: ") + std::strerror(errno);
        return 1;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        *error = std::string("cannot run in the background: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return 1;
    }
    if (pid > 0) {
        *readyFd = -1;
        ::close(fds[1]);
        std::string message;
        char chunk[512];
        ssize_t n;
        while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0 && message.size() < 4096) message.append(chunk, static_cast<size_t>(n));
        ::close(fds[0]);
        if (message == "ready") return 0;
        *error = message.rfind("error:", 0) == 0 ? message.substr(6) : "the server ended before the mount was ready";
        return 1;
    }
    ::close(fds[0]);
    ::setsid();
    if (::chdir("/") != 0) {
        // Nothing of the mount depends on the working directory.
    }
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (null > 2) ::close(null);
    }
    *readyFd = fds[1];
    return -1;
}

// FUSE's file systems answer statfs with this magic number.
constexpr long kFuseSuperMagic = 0x65735546;
// Read-ahead wanted on the mount, in KiB: the kernel reads a file in
// requests of at most its read-ahead window, 128 KiB by default, and each
// request is a round trip to this server.
constexpr unsigned kReadAheadKiB = 1024;

// Widens the mount's read-ahead window to kReadAheadKiB (the kernel takes
// no wider one from the server itself), through the mount's backing device
// in sysfs, where that can be written (as root). The window is set once
// the kernel has taken the server's init reply, which would narrow it
// again: stat of the mount's root waits for that. `mountpoint` is
// absolute; nothing is done when it is not this mount's root any more.
void WidenReadAhead(const std::string& mountpoint, Readiness& ready) {
    // The stat waits for the kernel's init handshake: once it answers from
    // this mount's root, the mount serves.
    struct stat st;
    struct statfs sfs;
    if (::stat(mountpoint.c_str(), &st) != 0) {
        // The kernel took a refused handshake for a refused connection:
        // libfuse's message, if it refused, says more.
        ready.Fail(TakeLastLog(errno == ECONNREFUSED ? "the kernel refused the init handshake" : std::strerror(errno)));
        return;
    }
    if (st.st_ino != FUSE_ROOT_ID || ::statfs(mountpoint.c_str(), &sfs) != 0 || sfs.f_type != kFuseSuperMagic) {
        ready.Fail(TakeLastLog("the kernel did not take the mount"));
        return;
    }
    ready.Serving();
    const std::string path = "/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" +
                             std::to_string(minor(st.st_dev)) + "/read_ahead_kb";
    FILE* file = std::fopen(path.c_str(), "r+");
    if (file == nullptr) return;
    unsigned current = 0;
    if (std::fscanf(file, "%u", &current) == 1 && current < kReadAheadKiB) {
        std::rewind(file);
        std::fprintf(file, "%u\n", kReadAheadKiB);
    }
    std::fclose(file);
}

}  // namespace

int Serve(std::unique_ptr<host::Volume> volume, const MountOptions& options, std::string* error) {
    if (volume->rootId() != FUSE_ROOT_ID) {
        *error = "the volume's root is not node 1";
        return 1;
    }
    // The mount point comes resolved (the caller's business): the kernel
    // mounts what it names, and daemonising moves to /.
    const std::string& absoluteMountpoint = options.mountpoint;
    Filesystem fs(*volume, options.inodeLimit);
    fs.ownership = options.ownership;
    fs.maxRead = MaxRead(options);
    fs.directIo = options.directIo;
    if (options.directIo)
        fs.fileBlockSize = kDirectIoBlockSize;
    int result = 0;
    // Joined once the session is gone: a stat still waiting on the mount
    // then fails instead of waiting for a loop that has ended.
    std::thread readAhead;
    // Declared before the thread that tells through it; says at the end, if
    // nothing did before, that the server ended before it served.
    Readiness ready;
    int watched = -1;
    {
        fuse_set_log_func(CaptureLog);
        Session session(fs, options, error);
        if (!session.mounted()) return 1;

        // Should the server be killed, its mount goes with it. The pipe's
        // end stays open in the server for the rest of its life.
        if (options.autoUnmount) watched = StartMountWatcher(absoluteMountpoint);

        // The parent returns to its caller once the kernel has taken the
        // mount (the init handshake went through), or with why not.
        int readyFd = -1;
        if (!options.foreground) {
            const int parent = Daemonize(&readyFd, error);
            if (parent >= 0) {
                // Without a child to serve it the mount is taken down here.
                if (readyFd != kNoChild) session.Detach();
                if (watched >= 0) ::close(watched);
                return parent;
            }
        }
        // A daemon's failure goes to its parent; in the foreground libfuse
        // speaks for itself once the mount serves.
        if (!options.foreground) ready.SetPipe(readyFd);
        ready.SetLoop(session.get(), options.foreground);
        IgnoreHarmlessSignals();
        if (const std::optional<uint64_t> device = MountedDevice(absoluteMountpoint))
            DetachOnFatalSignals(absoluteMountpoint, *device);

        // Waited for from the side: the loop below serves the stat.
        try {
            readAhead = std::thread(WidenReadAhead, absoluteMountpoint, std::ref(ready));
        } catch (const std::system_error&) {
            ready.Serving();   // no thread to spare: the default window stays
        }
        // Should no thread be had, the table grows as the kernel's cache does.
        fs.inodes.StartDropping(session.get());
        fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_clone_fd(config, 0);
        fuse_loop_cfg_set_max_threads(config, std::max(4u, std::thread::hardware_concurrency()));
        const int loop = fuse_session_loop_mt(session.get(), config);
        ready.LoopEnded();
        fuse_loop_cfg_destroy(config);
        // The loop ends with 0 at unmount and with the signal's number after
        // SIGINT, SIGTERM or SIGHUP; both are an orderly end.
        result = loop < 0 ? 1 : 0;
        ForgetMountOnFatalSignals();
        if (!fs.inodes.StopDropping()) session.Abandon();
    }
    if (readAhead.joinable()) readAhead.join();
    // No request runs any more: the kernel's lookups and the parked
    // listings die with the session.
    fs.listings.Clear();
    fs.inodes.Clear();
    volume.reset();
    // Nothing is mounted any more: the watcher finds it so and ends.
    if (watched >= 0) ::close(watched);
    // Told to the parent as `ready` goes, now that nothing is mounted.
    if (const std::string failure = ready.failure(); !failure.empty()) {
        *error = failure;
        return 1;
    }
    return result;
}

}  // namespace isofs::fuse
