// isofs info: the volume information that the module reports for an image
// (fs_rfsstat), as text or as one JSON object.
#include <cinttypes>
#include <cstring>

#include "tools/args.h"
#include "tools/commands.h"
#include "tools/common.h"
#include "tools/entries.h"

namespace isofs {

namespace {

// A fixed-size text field up to its NUL.
std::string FieldText(const char* field, size_t width) {
    return std::string(field, strnlen(field, width));
}

}  // namespace

int CmdInfo(int argc, char** argv) {
    CLI::App app{"", "isofs info"};
    SetUpParser(app, "Show the volume information of an ISO 9660 image.");
    GlobalOptions options;
    AddGlobalOptions(app, options);
    std::string image;
    bool json = false;
    app.add_option("IMAGE", image, "Image file, .cue sheet or block device")->required();
    app.add_flag("--json", json, "One JSON object instead of text");
    if (const int rc = ParseArgs(app, argc, argv); rc >= 0) return rc;

    std::unique_ptr<host::Volume> volume = OpenImage(image, options, /*anyRoot=*/true);
    if (!volume) return kExitFailure;
    const std::vector<std::string> problems = host::VolumeProblems(*volume, image);

    kern::VolumeInfo info{};
    const host::status_t status = volume->FsStat(&info);
    if (status != kern::kOk) {
        PrintStatusError(image, status);
        return kExitFailure;
    }
    const std::string device = FieldText(info.deviceName, sizeof info.deviceName);
    const std::string volumeName = FieldText(info.volumeName, sizeof info.volumeName);
    const std::string fsName = FieldText(info.fsName, sizeof info.fsName);

    if (json) {
        nlohmann::ordered_json j;
        j["device"] = device;
        j["volume_name"] = volumeName;
        j["fs_name"] = fsName;
        j["block_size"] = info.fsBlockSize;
        j["io_size"] = info.ioSize;
        j["total_blocks"] = info.totalBlocks;
        j["free_blocks"] = info.freeBlocks;
        j["flags"] = info.fsFlags;
        j["problems"] = problems;
        Write(DumpJson(j) + "\n");
    } else {
        char flags[16];
        std::snprintf(flags, sizeof flags, "0x%" PRIx32, info.fsFlags);
        std::string text;
        text += "Device:        " + ShowName(device) + "\n";
        // Quoted, so that the padding of the identifier shows.
        text += "Volume name:   \"" + ShowName(volumeName) + "\"\n";
        text += "File system:   " + ShowName(fsName) + "\n";
        text += "Block size:    " + std::to_string(info.fsBlockSize) + "\n";
        text += "I/O size:      " + std::to_string(info.ioSize) + "\n";
        text += "Total blocks:  " + std::to_string(info.totalBlocks) + "\n";
        text += "Free blocks:   " + std::to_string(info.freeBlocks) + "\n";
        text += "Flags:         " + std::string(flags) + "\n";
        Write(text);
    }
    // What keeps the volume from reading as a disc follows what it records;
    // nothing can be read under a root that does not decode.
    for (const std::string& problem : problems) PrintError(image, problem);
    return FinishOutput(host::RootDecodes(*volume) ? kExitOk : kExitFailure);
}

}  // namespace isofs
