// The target side of `isofs extract`, which its passes share: where the
// entries go, descriptors of the directories placed there (opened afresh
// from the target one component at a time, never through a link), and the
// status (owner, mode, times) given to what is made.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "tools/extract/output.h"
#include "tools/extract/plan.h"
#include "tools/extract/report.h"

namespace isofs::extract {

// Where the entries go and what of their status is restored.
struct Target {
    Fd dir;   // the target directory
    ExistingPolicy policy = ExistingPolicy::kReplace;
    bool root = false;   // running as root
    bool setOwner = false;   // --same-owner, as root
    mode_t umask = 0;   // the file-mode creation mask, left as it was
};

// One worker's descriptor of the directory it last wrote into.
struct DirCache {
    uint32_t index = kNoEntry;
    Fd fd;
};

// The placed tree below the target, as the plan names it.
class TargetTree {
public:
    TargetTree(const Target& target, const Plan& plan, Report& report)
        : target_(target), plan_(plan), report_(report) {}

    // The mode to give an entry open as `fd`: permissions and the sticky
    // bit as on the disc; set-id bits only as root, and only for the owner
    // (or group) the disc gives.
    mode_t ModeOf(int fd, const Entry& e) const;
    // Owner (when asked), mode and times of `e` on the open `fd`; a failure
    // is reported.
    void ApplyTo(int fd, const Entry& e, const std::string& where);
    // A descriptor of the placed directory `index`, opened afresh from the
    // target one component at a time without following links; -1 with
    // errno on failure.
    int DirFd(uint32_t index, DirCache& cache) const;

private:
    const Target& target_;
    const Plan& plan_;
    Report& report_;
};

}  // namespace isofs::extract
