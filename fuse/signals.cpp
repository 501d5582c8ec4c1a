// The server's own signals: the harmless default-fatal ones ignored, and the
// ones that end it abnormally turned into a detached mount followed by the
// end the signal meant. The handler runs on an alternate stack where the
// thread has one (a stack overflow leaves no room on its own) and makes
// only async-signal-safe calls on data prepared before it was installed.
#include "fuse/signals.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <iterator>

namespace isofs::fuse {

namespace {

constexpr int kIgnoredSignals[] = {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT};

// The signals that end the server abnormally. A handler already in place
// for a fault is a crash reporter's (a sanitizer's): it runs after the
// detach. A handler on any other means the signal was made harmless (libfuse
// gives SIGPIPE one that does nothing), and it stays.
struct Fatal {
    int sig;
    bool fault;
};
constexpr Fatal kFatalSignals[] = {
    {SIGSEGV, true}, {SIGBUS, true},   {SIGILL, true},   {SIGFPE, true},    {SIGABRT, true},  {SIGTRAP, true},
    {SIGSYS, true},  {SIGQUIT, false}, {SIGXCPU, false}, {SIGXFSZ, false}, {SIGPIPE, false},
};
constexpr size_t kFatalCount = std::size(kFatalSignals);

// Written before the handlers are installed, read by them.
char gMountpoint[PATH_MAX];
std::atomic<uint64_t> gDevice{0};   // 0: nothing to detach
struct sigaction gPrevious[kFatalCount];
static_assert(std::atomic<uint64_t>::is_always_lock_free, "read inside a signal handler");

void DetachMount() {
    const uint64_t device = gDevice.load(std::memory_order_relaxed);
    if (device == 0) return;
    // Only what the kernel holds already: a request would wait for this
    // very server. Another device there means the mount was taken away and
    // something else stands in its place, which stays.
    struct statx st;
    if (::statx(AT_FDCWD, gMountpoint, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, 0, &st) != 0) return;
    if (makedev(st.stx_dev_major, st.stx_dev_minor) != device) return;
    // Only root may; a user's mount is left to the watcher
    // (fuse/watcher.h).
    ::umount2(gMountpoint, MNT_DETACH | UMOUNT_NOFOLLOW);
}

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    DetachMount();
    size_t index = 0;
    while (index < kFatalCount && kFatalSignals[index].sig != sig) ++index;
    struct sigaction previous = {};
    previous.sa_handler = SIG_DFL;
    if (index < kFatalCount) previous = gPrevious[index];
    ::sigaction(sig, &previous, nullptr);
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(sig, info, context);
    } else if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL &&
               previous.sa_handler != SIG_IGN) {
        previous.sa_handler(sig);
    } else {
        // Blocked while this handler runs: the default action (a core dump,
        // the signal's exit status) is taken on the way out. A fault met
        // again on return is taken the same way.
        ::raise(sig);
    }
    errno = savedErrno;
}

// An alternate stack for the calling thread, unless it has one (a
// sanitizer's); the other threads run the handler on their own stacks.
void EnsureAlternateStack() {
    stack_t current;
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
    const long minimum = ::sysconf(_SC_SIGSTKSZ);
    const size_t size = static_cast<size_t>(minimum > 0 ? minimum : 0) + 64 * 1024;
    // Kept for the life of the process: the handler may run at any time.
    static char* memory = new char[size];
    stack_t stack = {};
    stack.ss_sp = memory;
    stack.ss_size = size;
    ::sigaltstack(&stack, nullptr);
}

}  // namespace

void IgnoreHarmlessSignals() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int sig : kIgnoredSignals) ::sigaction(sig, &ignore, nullptr);
}

void DetachOnFatalSignals(const std::string& mountpoint, uint64_t device) {
    if (mountpoint.size() >= sizeof gMountpoint) return;
    std::memcpy(gMountpoint, mountpoint.c_str(), mountpoint.size() + 1);
    gDevice.store(device, std::memory_order_relaxed);
    EnsureAlternateStack();
    struct sigaction handler = {};
    handler.sa_sigaction = OnFatalSignal;
    handler.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigfillset(&handler.sa_mask);
    for (size_t i = 0; i < kFatalCount; ++i) {
        const int sig = kFatalSignals[i].sig;
        struct sigaction current;
        if (::sigaction(sig, nullptr, &current) != 0) continue;
        const bool handled = (current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL;
        if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == OnFatalSignal) continue;
        // Ignored (as a shell ignores SIGQUIT for a job in the background)
        // stays ignored.
        if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) continue;
        if (handled && !kFatalSignals[i].fault) continue;
        gPrevious[i] = current;
        ::sigaction(sig, &handler, nullptr);
    }
}

void ForgetMountOnFatalSignals() { gDevice.store(0, std::memory_order_relaxed); }

}  // namespace isofs::fuse
