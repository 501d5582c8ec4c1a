// libFuzzer target of the UDF module: the input is a whole disc image held
// in memory behind a host device, mounted through udf.so's table, walked
// whole within bounds (every listed identifier loaded and stat'ed, every
// name looked up, every link and file read, every listing rewound) and
// unmounted, as fuzz_volume does for the ISO 9660 module. Sanitizers catch
// what goes wrong in memory; the walk's own checks stop the run when the
// module breaks a promise. Each image is walked with option bits 0 and with
// wide times.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "host/host.h"
#include "tests/support/walker.h"
#include "udf/udf.h"

namespace {

constexpr const char* kDevice = "fuzz-udf-image";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink >= 0) host::SetDebugLog(true, sink);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::shared_ptr<const host::Module> module = host::LinkedModule(&udf::kOperations);
    host::RegisterMemoryDevice(kDevice, data, size);
    for (const uint32_t options : {0u, kern::kMountWideTimes}) {
        const robust::Report report = robust::MountAndWalk(module, kDevice, robust::FuzzingLimits(), options);
        if (!report.violations.empty()) {
            std::fprintf(stderr, "fuzz_udf: the module broke a promise with options 0x%x:\n%s", options,
                         report.Violations().c_str());
            __builtin_trap();
        }
    }
    host::UnregisterMemoryDevice(kDevice);
    return 0;
}
