// Checks of a container's own data (see container.h).
#include "tools/verify/container.h"

#include <vector>

namespace isofs::verify {

// Hashes the data a container stores in one sequential pass and returns the digest beside the
// recorded one, leaving the comparison to the caller. Without opened data, the size is 0 and the
// list of checks empty.
ContainerChecks::ContainerChecks(const std::string& device) : data_(host::OpenContainerData(device)) {}

uint64_t ContainerChecks::Bytes() const { return data_ ? data_->Size() : 0; }

std::vector<ContainerCheck> ContainerChecks::Run(std::atomic<uint64_t>* progress) {
    if (!data_) return {};
    ContainerCheck check;
    check.record = "chd-sha1";
    check.name = data_->Name();
    check.expected = data_->ExpectedSha1();
    Digest digest(DigestKind::kSha1);
    std::vector<uint8_t> buffer(4 << 20);
    const uint64_t size = data_->Size();
    for (uint64_t at = 0; at < size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - at));
        const long got = data_->Read(at, buffer.data(), want, &check.why);
        // A read of 0 bytes before the end is a failure too, or the loop would never advance. A
        // reason given by Read is kept.
        if (got <= 0) {
            check.readable = false;
            if (check.why.empty()) check.why = "the data ends at byte " + std::to_string(at);
            break;
        }
        digest.Update(buffer.data(), static_cast<size_t>(got));
        at += static_cast<uint64_t>(got);
        if (progress) progress->fetch_add(static_cast<uint64_t>(got));
    }
    // After a failed read got stays empty, so a digest of partial data is never reported.
    if (check.readable) check.got = digest.Hex();
    return {check};
}

}  // namespace isofs::verify
