// Checks a container keeps of its own data, beside the checksums of the disc
// it holds: a CHD's SHA-1 of the data it stores, once a CHD is read. Each is
// taken by the container's reader and handed to isofs verify to report with
// the rest.
#pragma once

#include <string>
#include <vector>

#include "tools/verify/digest.h"

namespace isofs::verify {

struct ContainerCheck {
    std::string record;     // "chd-sha1"
    std::string name;       // for people: "SHA-1 of the CHD's data"
    DigestKind kind = DigestKind::kSha1;
    std::string expected, got;
    bool readable = true;   // false when the data could not all be read
};

// The checks of the container `device` names; none for a plain image.
std::vector<ContainerCheck> ContainerChecks(const std::string& device);

}  // namespace isofs::verify
