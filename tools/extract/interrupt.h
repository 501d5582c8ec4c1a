// Interrupts of `isofs extract`: SIGINT, SIGTERM and every other signal
// that would end the process (kStopSignals) only raise a flag, which the
// passes look at between pieces of work, so a run stops within a moment
// with nothing half-made under a final name; SIGWINCH raises another that
// the progress line reads to fit a resized terminal.
#pragma once

#include <signal.h>

namespace isofs::extract {

// The signals that stop a run: those that can be caught and whose default
// action ends the process, but the faults and SIGQUIT, which asks for the
// core dump it makes.
inline constexpr int kStopSignals[] = {SIGINT,    SIGTERM, SIGHUP,  SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2,
                                       SIGXCPU,   SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT};

// Installs the handlers (once; later calls do nothing).
void InstallInterruptHandlers();
// The signal that asked the run to stop, or 0.
int InterruptSignal();
inline bool Interrupted() { return InterruptSignal() != 0; }
// True once after each SIGWINCH.
bool TakeResize();

}  // namespace isofs::extract
