// The data a container vouches for with a digest of its own, for isofs
// verify: a CHD's logical bytes (its hunks decompressed, in order) and the
// SHA-1 its header records of them. A plain image, a block device or a raw
// .bin has none.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace host {

class ContainerData {
public:
    virtual ~ContainerData() = default;
    // For people: "SHA-1 of the CHD's data".
    virtual std::string Name() const = 0;
    // The digest the container records, lower-case hex.
    virtual std::string ExpectedSha1() const = 0;
    virtual uint64_t Size() const = 0;
    // `count` bytes at `offset` into `buffer`: the bytes read (fewer at the
    // end), or -errno with the reason in *why.
    virtual long Read(uint64_t offset, void* buffer, size_t count, std::string* why) = 0;
};

// The data of the container `path` names, or null when it vouches for none
// (or cannot be opened as one: the reading reports that).
std::unique_ptr<ContainerData> OpenContainerData(const std::string& path);

}  // namespace host
