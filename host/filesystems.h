// Which file system of a disc the host reads, as a kernel picks one: a disc
// holds an ISO 9660 volume, a UDF volume, or both (a bridge disc). A disc
// with one reads with that module; a bridge disc reads its UDF tree when
// its ISO 9660 tree is a stub (a root with no directory and at most a few
// small files, such as the "this disc contains a UDF file system" notice of
// a Windows installation image, beside a UDF root that holds more), else
// its ISO 9660 tree. Two root listings decide it, never a walk of a tree.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/host.h"
#include "host/options.h"

namespace host {

enum class FileSystem { kIso9660, kUdf };

// "ISO 9660" or "UDF".
const char* FileSystemName(FileSystem fs);

// The UDF module that goes with the ISO 9660 module at `isoModulePath`:
// udf.so in the same directory.
std::string UdfModulePathBeside(const std::string& isoModulePath);

// What the disc holds and which file system is read.
struct FileSystemChoice {
    bool iso9660 = false;     // the ISO 9660 module mounts the disc
    bool udf = false;         // the UDF module mounts the disc
    bool isoStub = false;     // the ISO 9660 root is a stub beside a fuller UDF root
    FileSystem chosen = FileSystem::kIso9660;
};

// A stub root: no directory and at most this many files, none larger.
inline constexpr size_t kStubMaxFiles = 4;
inline constexpr int64_t kStubMaxFileBytes = 64 * 1024;

struct ChosenVolume {
    std::unique_ptr<Volume> volume;   // null when neither mounts (or the one forced does not)
    FileSystemChoice choice;
    status_t status = 0;              // the mount's status when none came of it
    status_t udfStatus = 0;           // the UDF module's, when it was tried and failed
};

// Mounts `device` with the module the disc needs. `udf` may be null (no
// UDF module at hand: the ISO 9660 one reads). With `forced`, only that
// file system is tried; with `preferIso` (the base reading) a disc that
// holds ISO 9660 reads it whatever its UDF tree holds. `reading` goes to
// either module; `sessionStart` to the ISO 9660 one (the session read).
ChosenVolume MountChosen(const std::shared_ptr<const Module>& iso, const std::shared_ptr<const Module>& udf,
                         const std::string& device, const Reading& reading, std::optional<FileSystem> forced,
                         bool preferIso = false, uint32_t sessionStart = 0);

// The file system a mounted volume reads, from its volume status.
FileSystem FileSystemOf(Volume& volume);

}  // namespace host
