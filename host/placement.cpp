// The first data block of files, from their directory records (see
// placement.h), decoded by the host's reader of records (disc_walk.h).
// Disc contents are outside input: a record is read only when it lies whole
// inside the block the id names, and a place is a hint for ordering reads,
// never a position anything is read from.
#include "host/ondisc.h"
#include "host/placement.h"
#include "host/disc_walk.h"
#include "host/http.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <numeric>

#include "kernel/kernel.h"

namespace host {

namespace {

using namespace ondisc;

// A node id: the block of its directory record above bit 30, the record's
// byte offset in that block below.
constexpr int kIdBlockShift = 30;
constexpr uint64_t kIdOffsetMask = (uint64_t{1} << kIdBlockShift) - 1;

}  // namespace

std::vector<uint64_t> DataPlaces(const std::string& device, const std::vector<uint64_t>& ids) {
    std::vector<uint64_t> places(ids.size(), kPlaceUnknown);
    const int fd = kern::open(device.c_str(), 0);
    if (fd < 0)
        return places;
    std::vector<size_t> order(ids.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ids[a] < ids[b]; });
    uint8_t block[kBlock];
    uint64_t held = UINT64_MAX;
    bool readable = false;
    for (const size_t i : order) {
        const uint64_t id = ids[i];
        const uint64_t number = id >> kIdBlockShift;
        const uint64_t offset = id & kIdOffsetMask;
        if (id == 1 || offset >= kBlock || number > INT64_MAX / kBlock)
            continue;
        if (number != held) {
            held = number;
            readable = kern::read_pos(fd, static_cast<int64_t>(number * kBlock), block, kBlock) ==
                       static_cast<long>(kBlock);
        }
        if (DiscRecord record; readable && RecordAt(block, offset, &record))
            places[i] = record.extent;
    }
    kern::close(fd);
    return places;
}

namespace {

// File systems whose files are not served from this machine's page cache
// alone: FUSE, NFS, SMB (both magics), 9p.
constexpr long kRemoteMagics[] = {0x65735546, 0x6969, static_cast<long>(0xFE534D42),
                                  static_cast<long>(0xFF534D42), 0x01021997};

// The block layer's "rotational" flag of a device or of the disc a
// partition lies on; false when it cannot be told.
bool Rotational(dev_t rdev) {
    char path[96];
    for (const char* at : {"", "/.."}) {
        std::snprintf(path, sizeof(path), "/sys/dev/block/%u:%u%s/queue/rotational", major(rdev),
                      minor(rdev), at);
        std::ifstream f(path);
        int flag = 0;
        if (f >> flag)
            return flag == 1;
    }
    return false;
}

}  // namespace

bool SeekBound(const std::string& device) {
    // Every request to a web server costs a round trip: one reader in disc
    // order, which its read-ahead keeps ahead of, as on a drive.
    if (IsHttpUrl(device))
        return true;
    struct ::stat st;
    if (::stat(device.c_str(), &st) != 0)
        return false;
    if (S_ISBLK(st.st_mode))
        return Rotational(st.st_rdev);
    struct ::statfs fs;
    if (::statfs(device.c_str(), &fs) != 0)
        return false;
    return std::find(std::begin(kRemoteMagics), std::end(kRemoteMagics), static_cast<long>(fs.f_type)) !=
           std::end(kRemoteMagics);
}

}  // namespace host
