// libFuzzer target: the input is a cue sheet. It is parsed and laid out on
// a disc whose files are all one buffer of sectors (of sizes the sheet's
// own bytes choose), and the device built from that layout reads blocks
// and answers READ CD across it, with the sectors checked and not: a sheet
// must never make the reader or the device touch memory outside what it
// holds, or run without bound.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/cue_sheet.h"
#include "host/device.h"
#include "host/disc_layout.h"
#include "kernel/kernel.h"

namespace {

// A file of the image held in memory.
class BufferSource : public host::ByteSource {
public:
    explicit BufferSource(std::shared_ptr<const std::vector<uint8_t>> bytes) : bytes_(std::move(bytes)) {}
    long ReadAt(uint64_t pos, void* buffer, size_t count) override {
        if (pos >= bytes_->size()) return 0;
        const size_t n = std::min<uint64_t>(count, bytes_->size() - pos);
        std::memcpy(buffer, bytes_->data() + pos, n);
        return static_cast<long>(n);
    }
    uint64_t Size() const override { return bytes_->size(); }

private:
    std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;   // larger sheets are refused before parsing
    const std::string text(reinterpret_cast<const char*>(data), size);
    host::CueSheet sheet;
    std::string error;
    if (!host::ParseCueSheet(text, &sheet, &error)) return 0;
    // Each file a few sectors long, by the sheet's own bytes; the bytes
    // themselves are the sheet repeated, so that sync patterns and headers
    // the sheet holds reach the checks.
    std::vector<uint64_t> sizes;
    for (size_t i = 0; i < sheet.files.size(); ++i)
        sizes.push_back((size > 0 ? data[i % size] : 0) * 2352u + (size > 1 ? data[(i + 1) % size] : 0));
    host::DiscLayout layout;
    if (!host::CueSheetLayout(sheet, sizes, &layout, &error)) return 0;
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    uint64_t largest = 0;
    for (uint64_t s : sizes) largest = std::max(largest, s);
    bytes->resize(largest);
    for (size_t i = 0; i < bytes->size() && size > 0; ++i) (*bytes)[i] = data[i % size];
    for (host::LayoutFile& f : layout.files) f.source = std::make_shared<BufferSource>(bytes);
    // Sizes the files do not have make FinishLayout refuse: the buffers
    // are cut to each file's size.
    for (size_t i = 0; i < layout.files.size(); ++i) {
        auto own = std::make_shared<std::vector<uint8_t>>(bytes->begin(), bytes->begin() + static_cast<long>(sizes[i]));
        layout.files[i].source = std::make_shared<BufferSource>(own);
    }
    if (!host::FinishLayout(&layout, &error)) return 0;
    auto shared = std::make_shared<const host::DiscLayout>(layout);
    for (const bool checked : {true, false}) {
        std::unique_ptr<host::Device> device = host::NewLayoutDevice(shared, host::SectorChecks{checked});
        std::vector<uint8_t> buffer(8 * 2352);
        const int64_t end = std::min<int64_t>(shared->leadOut, 4096);
        for (int64_t block = 0; block < end; block += 7) {
            device->ReadPos(block * 2048 + (block % 3), buffer.data(), 3 * 2048);
            kern::ScsiPassThrough r{};
            r.cdb[0] = host::kReadCdOpcode;
            r.cdb[2] = static_cast<uint8_t>(block >> 24);
            r.cdb[3] = static_cast<uint8_t>(block >> 16);
            r.cdb[4] = static_cast<uint8_t>(block >> 8);
            r.cdb[5] = static_cast<uint8_t>(block);
            r.cdb[8] = 2;
            r.cdb[9] = host::kReadCdWholeSector;
            r.cdbLength = host::kReadCdLength;
            r.flags = kern::kScsiDataIn;
            r.buffer = buffer.data();
            r.bufferLength = static_cast<uint32_t>(buffer.size());
            device->RawCommand(&r);
        }
    }
    return 0;
}
