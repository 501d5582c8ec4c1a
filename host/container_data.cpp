// A container's own data and its digest (see container_data.h).
#include "host/container_data.h"

#include <fcntl.h>
#include <unistd.h>

#include "host/chd.h"

namespace host {

namespace {

// Presents an open CHD as ContainerData. It owns the ChdFile, and size and offsets are those of
// the decompressed data, not of the file on disk.
class ChdData : public ContainerData {
public:
    explicit ChdData(std::unique_ptr<ChdFile> chd) : chd_(std::move(chd)) {}
    std::string Name() const override { return "SHA-1 of the CHD's data"; }
    std::string ExpectedSha1() const override {
        static const char kDigits[] = "0123456789abcdef";
        std::string hex;
        for (const uint8_t b : chd_->rawSha1()) {
            // High half of the byte first: 0xA5 becomes "a5".
            hex += kDigits[b >> 4];
            hex += kDigits[b & 15];
        }
        return hex;
    }
    uint64_t Size() const override { return chd_->logicalBytes(); }
    long Read(uint64_t offset, void* buffer, size_t count, std::string* why) override {
        return chd_->Read(offset, buffer, count, why);
    }

private:
    std::unique_ptr<ChdFile> chd_;
};

}  // namespace

// Each step that fails gives null, and the reason left in `why` is dropped, as the header's
// contract has the reading report it.
std::unique_ptr<ContainerData> OpenContainerData(const std::string& path) {
    if (!IsChdFile(path)) return nullptr;
    // O_NONBLOCK keeps the open from waiting should the path name a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    std::string why;
    std::unique_ptr<ChdFile> chd = ChdFile::Open(std::make_unique<FdDevice>(fd), path, &why);
    if (!chd) return nullptr;
    return std::make_unique<ChdData>(std::move(chd));
}

}  // namespace host
