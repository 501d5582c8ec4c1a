// The checksum records isofs info names (see records.h).
#include "host/node_records.h"
#include "tools/verify/records.h"

namespace isofs::verify {

namespace {

// Collects the names of the checksum records a disc carries, one probe after another: checksum
// tags, the root directory's attributes, one descriptor block, then well-known list files in the
// root. A probe that fails adds nothing, so the result may be empty.
constexpr uint64_t kBlock = 2048;
constexpr uint64_t kFirstDescriptor = 16;

}  // namespace

std::vector<std::string> CarriedChecksums(host::Volume& volume, host::DiscReader& reader,
                                          const host::VolumeDescriptors& descriptors) {
    std::vector<std::string> names;
    uint64_t bytes = 0;
    // With the size unknown, the limit is the largest block count whose byte offset still fits in
    // 64 bits.
    const uint64_t blocks = reader.Size(&bytes) == kern::kOk ? bytes / kBlock : UINT64_MAX / kBlock;
    for (const ChecksumTag& tag : FindTags(reader, descriptors, blocks))
        if (tag.type == "libisofs_checksum_tag_v1") {
            // One name stands for every such tag, so the search stops at the first.
            names.push_back("xorriso session MD5");
            break;
        }
    const uint64_t root = descriptors.primary.rootExtent;
    std::vector<host::Attribute> attributes;
    if (host::RecordAttributes(reader, root, 0, host::SuspSkip(reader, root), &attributes) == kern::kOk)
        for (const host::Attribute& a : attributes) {
            ChecksumArray array;
            if (a.name == "isofs.ca" && ParseArrayAttribute(a.value, &array)) names.push_back("xorriso file MD5s");
        }
    uint8_t block[kBlock];
    // 16 * 2048 is byte 32768, where ISO 9660 starts its volume descriptors.
    if (reader.Read(kFirstDescriptor * kBlock, block, kBlock) == kern::kOk && ParseImplanted(block))
        names.push_back("implanted MD5 (isomd5sum)");
    for (const char* name : {"md5sum.txt", "MD5SUMS", "sha1sum.txt", "SHA1SUMS", "sha256sum.txt", "SHA256SUMS",
                             "sha512sum.txt", "SHA512SUMS"}) {
        host::Node node;
        kern::stat st{};
        const std::string path = std::string("/") + name;
        // A link to a regular file counts; a directory of that name does not.
        if (volume.Resolve(path, host::LinkPolicy{.followLast = true}, &node) == kern::kOk &&
            volume.Stat(node, &st) == kern::kOk && (st.st_mode & kern::kTypeMask) == kern::kTypeRegular)
            names.push_back(path);
    }
    return names;
}

}  // namespace isofs::verify
