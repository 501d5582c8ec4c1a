// Checks a container keeps of its own data, beside the checksums of the disc
// it holds: a CHD's SHA-1 of the data it stores. The container's reader in
// the host hands over the bytes and the digest it records; they are hashed
// here and reported with the rest.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "host/container_data.h"
#include "tools/verify/digest.h"

namespace isofs::verify {

struct ContainerCheck {
    std::string record;     // "chd-sha1"
    std::string name;       // for people: "SHA-1 of the CHD's data"
    DigestKind kind = DigestKind::kSha1;
    std::string expected, got;
    bool readable = true;   // false when the data could not all be read
    std::string why;        // what failed, when not readable
};

class ContainerChecks {
public:
    // The checks of the container `device` names; none for a plain image.
    explicit ContainerChecks(const std::string& device);
    // The bytes Run reads, for the progress line's total.
    uint64_t Bytes() const;
    std::vector<ContainerCheck> Run(std::atomic<uint64_t>* progress);

private:
    std::unique_ptr<host::ContainerData> data_;
};

}  // namespace isofs::verify
