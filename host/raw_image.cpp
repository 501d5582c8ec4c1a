// Images read through a disc layout (a raw .bin, a cue sheet, the other
// containers of host/containers.h), and images read from a disc address
// on (a session cut out of its disc).
#include <unistd.h>

#include <climits>
#include <cstring>

#include "host/containers.h"
#include "host/chd.h"
#include "host/device.h"
#include "host/host.h"

namespace host {
namespace {

// An image that holds a disc from address `first` on: blocks before it
// are not in the image and fail to read.
class ShiftedDevice : public Device {
public:
    ShiftedDevice(std::unique_ptr<Device> inner, int64_t first)
        : inner_(std::move(inner)), shift_(first * static_cast<int64_t>(kSectorUserSize)) {}
    long ReadPos(int64_t pos, void* buffer, size_t count) override {
        if (pos < 0)
            return -EINVAL;
        if (pos < shift_) {
            NoteBadSector(static_cast<uint64_t>(pos) / kSectorUserSize,
                          "the image holds the disc from block " + std::to_string(shift_ / kSectorUserSize) + " on");
            return -EIO;
        }
        return inner_->ReadPos(pos - shift_, buffer, count);
    }
    long ReadPosThenMore(int64_t pos, void* buffer, size_t count, void* extra, size_t more) override {
        if (pos < shift_)
            return ReadPos(pos, buffer, count);
        return inner_->ReadPosThenMore(pos - shift_, buffer, count, extra, more);
    }
    int Stat(kern::stat* st) override {
        const int err = inner_->Stat(st);
        if (err == 0)
            st->st_size += shift_;
        return err;
    }
    int Geometry(kern::DeviceGeometry* g) override { return inner_->Geometry(g); }

private:
    std::unique_ptr<Device> inner_;
    int64_t shift_;
};

}  // namespace

int RawSectorMode(int fd) {
    static const uint8_t kSync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    uint8_t header[16];
    if (ReadFully(fd, header, sizeof(header), 16 * kRawSectorSize) != sizeof(header) ||
        std::memcmp(header, kSync, sizeof(kSync)) != 0)
        return 0;
    return header[15] == 1 || header[15] == 2 ? header[15] : 0;
}

int OpenLayout(const std::string& path, std::shared_ptr<const DiscLayout>* out, std::string* why) {
    // A CHD is known by its header, whatever its name.
    const LayoutReader reader = IsChdFile(path) ? ReadChdLayout : LayoutReaderFor(path);
    if (!reader)
        return -ENOTSUP;
    auto layout = std::make_shared<DiscLayout>();
    std::string reason;
    const int err = reader(path, layout.get(), &reason);
    if (err < 0) {
        if (why)
            *why = reason;
        return err;
    }
    *out = std::move(layout);
    return 0;
}

std::unique_ptr<Device> NewShiftedDevice(std::unique_ptr<Device> inner, int64_t firstBlock) {
    if (firstBlock <= 0)
        return inner;
    return std::make_unique<ShiftedDevice>(std::move(inner), firstBlock);
}

}  // namespace host
