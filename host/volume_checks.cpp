// What makes a mounted volume something other than a readable disc. The
// module mounts whatever carries the standard identifier at sector 16, and
// keeps whatever its decoder left of the root record; these checks are the
// host's reading of that volume, for the commands to tell the user.
#include <cinttypes>
#include <cstdio>

#include "host/host.h"

namespace host {

namespace {

constexpr uint64_t kDeviceBlock = 2048;

std::string Grouped(uint64_t n) {
    std::string digits = std::to_string(n);
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3)
        digits.insert(static_cast<size_t>(i), ",");
    return digits;
}

// The bytes the device at `path` holds as 2048-byte blocks; -1 when it
// cannot be told.
int64_t DeviceBytes(const std::string& path) {
    const int fd = kern::open(path.c_str(), 0);
    if (fd < 0)
        return -1;
    kern::stat st{};
    const int status = kern::fstat(fd, &st);
    kern::close(fd);
    return status < 0 ? -1 : st.st_size;
}

}  // namespace

bool RootDecodes(Volume& volume) {
    // A root record that the decoder refused leaves the root node without a
    // file type: no directory flag, no Rock Ridge mode.
    kern::stat st{};
    return volume.Stat(volume.Root(), &st) == kern::kOk && (st.st_mode & kern::kTypeMask) != 0;
}

std::vector<std::string> VolumeProblems(Volume& volume, const std::string& device) {
    std::vector<std::string> problems;
    if (!RootDecodes(volume))
        problems.emplace_back(kRootDoesNotDecode);
    kern::VolumeInfo info{};
    if (volume.FsStat(&info) != kern::kOk)
        return problems;
    if (info.fsBlockSize != kDeviceBlock)
        problems.push_back("logical block size " + Grouped(info.fsBlockSize) + ", not 2048");
    const int64_t bytes = DeviceBytes(device);
    // The recorded size counts logical blocks; the module reads 2048-byte
    // blocks whatever it says, so the image is measured in those.
    if (bytes >= 0 && info.totalBlocks > static_cast<uint64_t>(bytes) / kDeviceBlock)
        problems.push_back("the volume claims " + Grouped(info.totalBlocks) + " blocks; the image holds " +
                           Grouped(static_cast<uint64_t>(bytes) / kDeviceBlock));
    return problems;
}

}  // namespace host
