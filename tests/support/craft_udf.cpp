// Writes one of the UDF images the builder makes, for the tests that are
// scripts and for the fuzz corpus: craft_udf NAME OUTPUT [BLOCK_SIZE].
//   sample  a small tree: files, a hard link, a link, a subdirectory (an
//           extended file entry), a hidden and a deleted identifier, 8- and
//           16-bit names
//   metadata  the sample tree inside a metadata partition (UDF 2.50)
//   sparse  a file of 5 GiB whose first 5 GiB - 4 KiB are unrecorded, then
//           4 KiB of data
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/udf_image.h"

using udfimg::Entry;
using udfimg::File;
using udfimg::Link;

namespace {

Entry Sample() {
    Entry root;
    root.kind = Entry::kDir;
    root.permissions = 0x1CA5;
    Entry hello = File("hello.txt", "hello, world\n");
    hello.permissions = 0x1884;
    hello.links = 2;
    root.children.push_back(hello);
    Entry twin;
    twin.kind = Entry::kHardLink;
    twin.name = "twin.txt";
    root.children.push_back(twin);
    Entry sub = udfimg::Dir("sub", {File("inner", "inner file\n")});
    sub.extended = true;
    root.children.push_back(sub);
    root.children.push_back(Link("link", "sub/inner"));
    Entry hidden = File("hidden", "h\n");
    hidden.fidFlags = 0x01;
    root.children.push_back(hidden);
    Entry gone = File("gone", "deleted\n");
    gone.fidFlags = 0x04;
    root.children.push_back(gone);
    root.children.push_back(File("\xc3\xa9t\xc3\xa9", "latin\n"));
    root.children.push_back(File("\xe4\xb8\xad\xe6\x96\x87", "wide\n"));
    return root;
}

Entry Sparse() {
    Entry root;
    root.kind = Entry::kDir;
    Entry big;
    big.name = "big.sparse";
    big.holeBefore = (5ull << 30) - 4096;
    big.data.resize(4096);
    for (size_t i = 0; i < big.data.size(); i++) big.data[i] = static_cast<uint8_t>('A' + i % 26);
    root.children.push_back(big);
    root.children.push_back(File("small", "small\n"));
    return root;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: craft_udf sample|metadata|sparse OUTPUT [BLOCK_SIZE]\n");
        return 2;
    }
    udfimg::Options options;
    if (argc > 3) options.blockSize = static_cast<uint32_t>(std::atoi(argv[3]));
    Entry tree;
    if (std::strcmp(argv[1], "sample") == 0) {
        tree = Sample();
    } else if (std::strcmp(argv[1], "metadata") == 0) {
        tree = Sample();
        options.metadata = true;
        options.revision = 0x0250;
    } else if (std::strcmp(argv[1], "sparse") == 0) {
        tree = Sparse();
    } else {
        std::fprintf(stderr, "craft_udf: %s: no such image\n", argv[1]);
        return 2;
    }
    const udfimg::Image image = udfimg::Build(tree, options);
    FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr || std::fwrite(image.bytes.data(), 1, image.bytes.size(), out) != image.bytes.size() ||
        std::fclose(out) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
