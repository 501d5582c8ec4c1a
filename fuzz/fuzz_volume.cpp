// libFuzzer target: the input is a disc image held in memory behind a host
// device. It is mounted through the module's operations table, walked whole
// (every listed identifier loaded and stat'ed, every name looked up, every
// link and file read, every listing rewound; all within bounds) and
// unmounted. Sanitizers catch what goes wrong in memory; the walk's own
// checks (known statuses, references given back, reads within the file,
// listings that repeat after a rewind) stop the run when the module breaks
// a promise.
//
// Each image is walked as the standard reading (option bits 0), with each
// mount option on its own (Joliet, continuation areas, files in sections,
// zisofs, Rock Ridge behind CD-XA, TF times, wide times), with each of the
// host's own readings (names, hard links) and with every reading on (the
// command's default): a reading that is safe alone must stay so beside the
// others, and the other way round.
//
// An input that starts with "MComprHD" is a CHD, which the host reads as
// every CHD is: its header, hunk map, metadata and hunks are fuzzed too.
// An input that carries "CD001" at byte 32769 is the image itself. Any
// other input is the image from sector 16 on: the first 32 KiB (the system
// area, which the module never reads for itself) are taken as zeros, so
// that small inputs reach the descriptor and mutations are not spent on
// bytes nobody reads. The seed corpus is kept in that compact form.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/host.h"
#include "tests/support/walker.h"

namespace {

constexpr size_t kSystemArea = 16 * 2048;
constexpr const char* kDevice = "fuzz-image";

bool IsWholeImage(const uint8_t* data, size_t size) {
    return (size >= kSystemArea + 6 && std::memcmp(data + kSystemArea + 1, "CD001", 5) == 0) ||
           (size >= 8 && std::memcmp(data, "MComprHD", 8) == 0);
}

}  // namespace

// libFuzzer's entry points, called by its own main (or by the replay's).
extern "C" int LLVMFuzzerInitialize(int*, char***);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The debug lines are formatted and written (to nowhere), so that every
    // dprintf the module makes runs with the disc's bytes in its arguments.
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink >= 0) host::SetDebugLog(true, sink);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::shared_ptr<const host::Module> module = host::LinkedModule(&fs_entry);

    std::vector<uint8_t> compact;
    const uint8_t* image = data;
    size_t imageSize = size;
    if (!IsWholeImage(data, size)) {
        compact.assign(kSystemArea, 0);
        compact.insert(compact.end(), data, data + size);
        image = compact.data();
        imageSize = compact.size();
    }

    host::RegisterMemoryDevice(kDevice, image, imageSize);
    static constexpr host::Reading kReadings[] = {
        host::Reading::Plain(),
        {kern::kMountJoliet, 0},
        {kern::kMountRrContinue, 0},
        {kern::kMountMultiExtent, 0},
        {kern::kMountZisofs, 0},
        {kern::kMountXaRockRidge, 0},
        {kern::kMountRrTimes, 0},
        {kern::kMountWideTimes, 0},
        {0, host::kHostNames},
        {0, host::kHostLinks},
        host::Reading::Full(),
    };
    for (const host::Reading& reading : kReadings) {
        const robust::Report report = robust::MountAndWalk(module, kDevice, robust::FuzzingLimits(), reading);
        if (!report.violations.empty()) {
            std::fprintf(stderr, "fuzz_volume: the module broke a promise with options 0x%x, host readings 0x%x:\n%s",
                         reading.module, reading.host, report.Violations().c_str());
            __builtin_trap();
        }
    }
    host::UnregisterMemoryDevice(kDevice);
    return 0;
}
