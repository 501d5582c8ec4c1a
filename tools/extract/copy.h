// The copy of `isofs extract`'s regular files: the bytes of each file read
// from the disc and written out in the order their data lies on it, a few
// files at a time (from a seek-bound device one reader hands them to a few
// writers), the largest through an overlapped read and write. Where they go
// and the status they are given is the target side's (target.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/host.h"
#include "tools/buffer.h"
#include "tools/extract/output.h"
#include "tools/extract/plan.h"
#include "tools/extract/report.h"
#include "tools/extract/target.h"

namespace isofs::extract {

// Files copied at once, unless asked otherwise.
inline constexpr unsigned kDefaultJobs = 4;

using isofs::Buffer;

class Copier {
public:
    Copier(host::Volume& volume, Plan& plan, Report& report, const Target& target)
        : volume_(volume),
          plan_(plan),
          report_(report),
          target_(target),
          tree_(target, plan, report) {
    }

    // Copies every regular file of the plan whose directory was placed,
    // read in the order of their data on `device` (the volume's device) and
    // written `jobs` at a time.
    void CopyFiles(unsigned jobs, const std::string& device);

    // The bytes of the open file `node` (as `e`) written to `out` by the
    // loop every file's copy goes through; holes are seeks where `seek`
    // holds, zeros where the output cannot seek (standard output). A read
    // that fails is reported (of `where`) and ends it; *copied tells how
    // many bytes went out. 0, or the errno a write failed with (not reported).
    int CopyStream(const host::Node& node, int out, bool seek, const Entry& e, const std::string& where,
                   uint64_t* copied) {
        Buffer buffer;
        return CopyLoop(node, out, seek, e, where, buffer, copied);
    }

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
    int CopyLoop(const host::Node& node, int out, bool seek, const Entry& e, const std::string& where,
                 Buffer& buffer, uint64_t* copied);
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
    TargetTree tree_;
    bool seekBound_ = false;   // the volume's device (host::SeekBound)
};

}  // namespace isofs::extract
