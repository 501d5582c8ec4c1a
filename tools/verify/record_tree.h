// A directory hierarchy read from its records by the host as a source for
// isofs verify: the Joliet tree from the supplementary descriptor's root, or
// the primary tree from the primary descriptor's when the module shows
// another. Only what the trees walked before do not hold is added: their
// directories are not entered again, files that start where theirs do are
// theirs.
#pragma once

#include <unordered_set>

#include "host/volume_descriptors.h"
#include "tools/verify/model.h"

namespace isofs::verify {

class RecordTree : public TreeSource {
public:
    // `joliet`: names in UCS-2. `knownFiles`: first blocks of the file
    // extents the trees walked before hold; `knownDirectories`: the extents
    // of their directories.
    RecordTree(host::DiscReader& reader, std::string name, bool joliet, uint64_t rootBlock, uint64_t rootBytes,
               const std::unordered_set<uint64_t>& knownFiles, const std::unordered_set<uint64_t>& knownDirectories);
    std::string Name() const override { return name_; }
    void Gather(const std::vector<std::string>& paths, std::vector<Item>* items,
                std::vector<Fault>* faults) override;

private:
    host::DiscReader& reader_;
    std::string name_;
    bool joliet_;
    uint64_t rootBlock_, rootBytes_;
    const std::unordered_set<uint64_t>& known_;
    const std::unordered_set<uint64_t>& knownDirectories_;
};

}  // namespace isofs::verify
