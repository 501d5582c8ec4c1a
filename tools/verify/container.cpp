// Checks of a container's own data (see container.h). Plain images, block
// devices and raw images keep none.
#include "tools/verify/container.h"

namespace isofs::verify {

std::vector<ContainerCheck> ContainerChecks(const std::string&) { return {}; }

}  // namespace isofs::verify
