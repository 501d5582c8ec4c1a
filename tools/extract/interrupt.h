// Interrupts of `isofs extract`: SIGINT and SIGTERM only raise a flag, which
// the passes look at between pieces of work, so a run stops within a moment
// with nothing half-made under a final name; SIGWINCH raises another that
// the progress line reads to fit a resized terminal.
#pragma once

namespace isofs::extract {

// Installs the handlers (once; later calls do nothing).
void InstallInterruptHandlers();
// The signal that asked the run to stop, or 0.
int InterruptSignal();
inline bool Interrupted() { return InterruptSignal() != 0; }
// True once after each SIGWINCH.
bool TakeResize();

}  // namespace isofs::extract
