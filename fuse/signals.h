// The server's own signals, beside libfuse's (SIGHUP, SIGINT and SIGTERM end
// the request loop, after which the mount is taken down; SIGPIPE is
// ignored): what becomes of the mount when the server ends any other way.
#pragma once

#include <cstdint>
#include <string>

namespace isofs::fuse {

// Ignores the signals whose default action ends a process but which mean
// nothing to a server (SIGUSR1, SIGALRM, ...): they would kill it and leave
// a mount that answers nothing.
void IgnoreHarmlessSignals();

// From here on a signal that ends the server abnormally (a fault, an abort,
// SIGQUIT, a resource limit) first detaches the mount at `mountpoint`
// (absolute) while it is still the mount of device `device`, then ends the
// process as the signal would have (its core dump and exit status), or goes
// on to the handler that was there before (a sanitizer's report).
void DetachOnFatalSignals(const std::string& mountpoint, uint64_t device);

// The mount is being taken down in order: a fatal signal from here on
// leaves it alone.
void ForgetMountOnFatalSignals();

}  // namespace isofs::fuse
