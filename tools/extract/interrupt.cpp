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
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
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
