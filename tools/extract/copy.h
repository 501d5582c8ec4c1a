// The writing passes' common ground and the copy of `isofs extract`'s
// regular files: descriptors of the directories placed in the target, the
// status (owner, mode, times) given to what is made, and the bytes of each
// file read from the disc and written out in the order their data lies on
// it, a few files at a time (from a seek-bound device one reader hands them
// to a few writers), the largest through an overlapped read and write.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/host.h"
#include "tools/extract/output.h"
#include "tools/extract/plan.h"
#include "tools/extract/report.h"

namespace isofs::extract {

// Files copied at once, unless asked otherwise.
inline constexpr unsigned kDefaultJobs = 4;

// A buffer of one read request. It starts on a page: the copies into and
// out of it then run on whole cache lines.
struct BufferFree {
    void operator()(uint8_t* p) const;
};
using Buffer = std::unique_ptr<uint8_t[], BufferFree>;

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

class Copier {
public:
    Copier(host::Volume& volume, Plan& plan, Report& report, const Target& target)
        : volume_(volume),
          plan_(plan),
          report_(report),
          target_(target) {
    }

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

    // Copies every regular file of the plan whose directory was placed,
    // read in the order of their data on `device` (the volume's device) and
    // written `jobs` at a time.
    void CopyFiles(unsigned jobs, const std::string& device);

private:
    struct Read;
    class Handoff;
    void LinkNames(const std::vector<std::pair<uint32_t, uint32_t>>& names, DirCache& cache, Buffer& buffer);
    void CopyFile(uint32_t index, DirCache& cache, Buffer& buffer);
    bool ReadSmall(uint32_t index, Read* out);
    void WriteSmall(Read& read, DirCache& cache);
    bool Begin(const Entry& e, const std::string& where, int dir, PartFile* out);
    void Finish(uint32_t index, const std::string& where, int dir, PartFile& out, bool written, uint64_t pos);
    bool CopyData(const host::Node& node, int out, const Entry& e, const std::string& where, Buffer& buffer,
                  uint64_t* copied);
    bool CopyOverlapped(const host::Node& node, int out, const Entry& e, const std::string& where,
                        uint64_t* copied);
    void ReadEnded(const std::string& where, host::status_t status);

    // Files written whole under their names, by entry (each written by one
    // worker): the later names of a file link to the first.
    std::vector<char> written_;
    host::Volume& volume_;
    Plan& plan_;
    Report& report_;
    const Target& target_;
};

}  // namespace isofs::extract
