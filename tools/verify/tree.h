// The primary tree of an ISO 9660 volume as a source for isofs verify: the
// directories and files the module lists, each with the extents its record
// names (and, on a disc xorriso recorded MD5s on, its place in the checksum
// array).
#pragma once

#include <atomic>
#include <unordered_map>

#include "host/host.h"
#include "host/volume_descriptors.h"
#include "tools/verify/model.h"

namespace isofs::verify {

class ModuleTree : public TreeSource {
public:
    // `attributes`: read each file's AAIP attributes (System Use bytes
    // after `skip`) for its isofs.cx index. `seen` counts entries as they
    // are listed. Without `isoRecords` (a volume that is not ISO 9660) no
    // record is read: every file is read through the module.
    ModuleTree(host::Volume& volume, host::DiscReader& reader, const host::PrimaryDescriptor& primary,
               bool attributes, uint32_t skip, std::atomic<uint64_t>* seen, bool isoRecords = true);
    std::string Name() const override { return "ISO 9660"; }
    void Gather(const std::vector<std::string>& paths, std::vector<Item>* items,
                std::vector<Fault>* faults) override;

private:
    void Add(const host::Node& node, uint64_t id, const std::string& path, const kern::stat& st,
             std::vector<Item>* items, std::vector<Fault>* faults, int depth);
    // `index`: the directory's item, whose extent its "." record gives.
    void Walk(const host::Node& dir, const std::string& path, size_t index, std::vector<Item>* items,
              std::vector<Fault>* faults, int depth);

    host::Volume& volume_;
    host::DiscReader& reader_;
    const host::PrimaryDescriptor& primary_;
    bool attributes_;
    bool isoRecords_;
    uint32_t skip_;
    std::atomic<uint64_t>* seen_;
    std::unordered_map<uint64_t, std::string> entered_;   // directories by first record
    host::RecordBlock held_;   // the block of the last record read
};

}  // namespace isofs::verify
