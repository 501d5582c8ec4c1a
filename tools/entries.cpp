// The description of one node for the listing commands (see entries.h).
#include "tools/entries.h"

namespace isofs {

host::status_t Describe(host::Volume& volume, const host::Node& node, EntryInfo* info) {
    kern::stat st{};
    host::status_t status = volume.Stat(node, &st);
    if (status != kern::kOk)
        return status;
    info->st = st;
    info->mtime = volume.TimesOf(st).modify;
    info->hasTarget = false;
    info->target.clear();
    if (IsLink(st.st_mode)) {
        std::string target;
        // A link whose target the disc does not record (or records only in
        // a continuation area, which is not read) reads as empty: it has no
        // target to show, since no link can point at "".
        if (volume.ReadLink(node, &target) == kern::kOk && !target.empty()) {
            info->hasTarget = true;
            info->target = std::move(target);
        }
    }
    return kern::kOk;
}

}  // namespace isofs
