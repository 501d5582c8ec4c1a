// What `isofs extract` tells the user and counts while it runs: the warnings
// and failures of every pass, drawn above the progress line, and the one
// summary line at the end. The counts decide the exit status.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "host/host.h"
#include "tools/extract/output.h"
#include "tools/extract/progress.h"

namespace isofs::extract {

struct Counts {
    std::atomic<uint64_t> files{0};
    std::atomic<uint64_t> directories{0};
    std::atomic<uint64_t> links{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> skipped{0};
    std::atomic<uint64_t> errors{0};
};

class Report {
public:
    explicit Report(bool progress) : meter(progress) {}

    // -q: warnings are not shown, only failures. -v: each entry's path on
    // standard output as it is written (a directory's with a '/').
    bool quiet = false;
    bool verbose = false;
    void Written(const std::string& path, bool directory);

    // A remark that changes nothing in the outcome.
    void Note(const std::string& what, const std::string& why);
    // Something failed or was refused: reported, counted, and the exit
    // status will say so.
    void Fail(const std::string& what, const std::string& why);
    void FailErrno(const std::string& what, const char* step, int err);
    void FailStatus(const std::string& what, const char* step, host::status_t status);
    // Left out on purpose (a device node, a file kept under --keep); an
    // empty `why` counts it silently.
    void Skip(const std::string& what, const std::string& why);
    // What making an entry under its name came to: false, counted, when an
    // existing entry was kept (silently) or the making failed (reported).
    bool Placed(const std::string& what, const MakeResult& made);
    // The summary line on standard error.
    void Summary() const;

    ProgressMeter meter;
    Counts counts;
};

}  // namespace isofs::extract
