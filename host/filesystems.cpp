// The host's choice between the ISO 9660 and the UDF tree of a disc (see
// filesystems.h).
#include "host/filesystems.h"
#include "host/volume_descriptors.h"

#include <cstring>
#include <filesystem>

namespace host {

namespace {

struct RootSummary {
    bool read = false;        // the root could be listed
    size_t directories = 0;
    size_t files = 0;
    int64_t largest = 0;
    size_t entries() const { return directories + files; }
};

// The root's entries, up to `limit` of them: enough to tell a stub.
RootSummary SummarizeRoot(Volume& volume, size_t limit) {
    RootSummary summary;
    Node root = volume.Root();
    DirReader reader;
    if (!root || volume.OpenDir(root, &reader) != kern::kOk) return summary;
    summary.read = true;
    DirEntry entry;
    for (size_t steps = 0; steps < limit * 4 && summary.entries() < limit; steps++) {
        const ListingStep step = reader.Next(&entry);
        if (step.outcome == Listed::kEnd || step.outcome == Listed::kDeviceError) break;
        if (step.outcome != Listed::kEntry || entry.name == "." || entry.name == "..") continue;
        Node node;
        kern::stat st{};
        if (volume.GetNode(entry.id, &node) != kern::kOk || volume.Stat(node, &st) != kern::kOk) {
            summary.files++;
            continue;
        }
        if ((st.st_mode & kern::kTypeMask) == kern::kTypeDir) {
            summary.directories++;
        } else {
            summary.files++;
            if (st.st_size > summary.largest) summary.largest = st.st_size;
        }
    }
    return summary;
}

}  // namespace

const char* FileSystemName(FileSystem fs) { return fs == FileSystem::kUdf ? "UDF" : "ISO 9660"; }

std::string UdfModulePathBeside(const std::string& isoModulePath) {
    return (std::filesystem::path(isoModulePath).parent_path() / "udf.so").string();
}

FileSystem FileSystemOf(Volume& volume) {
    kern::VolumeInfo info{};
    if (volume.FsStat(&info) == kern::kOk && std::strncmp(info.fsName, "UDF", sizeof info.fsName) == 0)
        return FileSystem::kUdf;
    return FileSystem::kIso9660;
}

ChosenVolume MountChosen(const std::shared_ptr<const Module>& iso, const std::shared_ptr<const Module>& udf,
                         const std::string& device, const Reading& reading, std::optional<FileSystem> forced,
                         bool preferIso, uint32_t sessionStart) {
    ChosenVolume out;
    status_t isoStatus = kern::kBadValue, udfStatus = kern::kBadValue;
    std::unique_ptr<Volume> isoVolume, udfVolume;
    if (forced != FileSystem::kUdf) {
        isoVolume = Volume::Mount(iso, device, &isoStatus, reading, sessionStart);
        // A root that does not decode is no tree to read, but it is there.
        out.choice.iso9660 = isoVolume != nullptr;
    }
    // Beside an ISO 9660 volume, UDF is looked for only where the volume
    // recognition sequence names it (BEA01, NSR02 or NSR03): a disc of ISO
    // 9660 alone costs no look for anchors (which a disc on a web server
    // would fetch). Without ISO 9660 the anchors themselves are the test.
    bool udfNamed = true;
    if (isoVolume && forced != FileSystem::kUdf) {
        std::unique_ptr<DiscReader> reader;
        std::string nsr;
        udfNamed = DiscReader::Open(device, &reader) == kern::kOk && reader->FindUdf(&nsr);
    }
    if (forced != FileSystem::kIso9660 && udf && udfNamed) {
        udfVolume = Volume::Mount(udf, device, &udfStatus, reading);
        out.choice.udf = udfVolume != nullptr;
        if (!udfVolume) out.udfStatus = udfStatus;
    }
    if (forced == FileSystem::kIso9660 || (isoVolume && (!udfVolume || preferIso))) {
        out.choice.chosen = FileSystem::kIso9660;
        out.status = isoStatus;
        out.volume = std::move(isoVolume);
        return out;
    }
    if (forced == FileSystem::kUdf || (udfVolume && !isoVolume)) {
        out.choice.chosen = FileSystem::kUdf;
        out.status = udfStatus;
        out.volume = std::move(udfVolume);
        return out;
    }
    if (!isoVolume) {
        // Neither mounts: the ISO 9660 module's reason is the one users know.
        out.status = isoStatus;
        return out;
    }
    // A bridge disc: the two roots decide.
    const RootSummary isoRoot = RootDecodes(*isoVolume) ? SummarizeRoot(*isoVolume, kStubMaxFiles + 1) : RootSummary{};
    const RootSummary udfRoot = SummarizeRoot(*udfVolume, kStubMaxFiles + 2);
    out.choice.isoStub = !isoRoot.read || (isoRoot.directories == 0 && isoRoot.files <= kStubMaxFiles &&
                                           isoRoot.largest <= kStubMaxFileBytes && udfRoot.entries() > isoRoot.entries());
    if (out.choice.isoStub && udfRoot.read) {
        out.choice.chosen = FileSystem::kUdf;
        out.volume = std::move(udfVolume);
    } else {
        out.choice.isoStub = false;
        out.choice.chosen = FileSystem::kIso9660;
        out.volume = std::move(isoVolume);
    }
    return out;
}

}  // namespace host
