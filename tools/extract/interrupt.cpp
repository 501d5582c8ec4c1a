// The signal handlers of `isofs extract` (see interrupt.h). They store into
// lock-free atomics and do nothing else.
#include "tools/extract/interrupt.h"

#include <signal.h>

#include <atomic>

namespace isofs::extract {

namespace {

std::atomic<int> gSignal{0};
std::atomic<bool> gResized{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

extern "C" void OnStop(int signal) {
    int none = 0;
    gSignal.compare_exchange_strong(none, signal);
}

extern "C" void OnResize(int) {
    gResized = true;
}

}  // namespace

void InstallInterruptHandlers() {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true))
        return;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    // Interrupted system calls are restarted: the flag, not EINTR, stops
    // the work, so no read or write fails half-way for it.
    action.sa_flags = SA_RESTART;
    action.sa_handler = OnStop;
    // Every signal whose default action ends the process and that can be
    // caught, but the faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT,
    // SIGSYS, SIGTRAP: the program itself is broken then) and SIGQUIT: a
    // closed terminal, a dropped connection, a reader of standard output
    // that went away, timers, limits. A write to a closed pipe then fails
    // with EPIPE instead, and the run stops as it does for SIGINT.
    for (const int signal : kStopSignals)
        sigaction(signal, &action, nullptr);
    action.sa_handler = OnResize;
    sigaction(SIGWINCH, &action, nullptr);
}

int InterruptSignal() {
    return gSignal.load(std::memory_order_relaxed);
}

bool TakeResize() {
    return gResized.exchange(false);
}

}  // namespace isofs::extract
