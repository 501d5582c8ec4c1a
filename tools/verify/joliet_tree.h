// The Joliet tree of a disc as a source for isofs verify: its directories
// (extents the primary tree does not share) and any file it names that the
// primary tree does not, walked by the host's own reading of the records
// from the supplementary descriptor's root, each directory extent once.
#pragma once

#include <unordered_set>

#include "host/volume_descriptors.h"
#include "tools/verify/model.h"

namespace isofs::verify {

class JolietTree : public TreeSource {
public:
    // `known`: first blocks of the file extents the trees walked before
    // hold; a Joliet file that starts at one is the same file.
    JolietTree(host::DiscReader& reader, const host::VolumeDescriptors& descriptors,
               const std::unordered_set<uint64_t>& known);
    std::string Name() const override { return "Joliet"; }
    void Gather(const std::vector<std::string>& paths, std::vector<Item>* items,
                std::vector<Fault>* faults) override;

private:
    host::DiscReader& reader_;
    const host::VolumeDescriptors& descriptors_;
    const std::unordered_set<uint64_t>& known_;
};

}  // namespace isofs::verify
