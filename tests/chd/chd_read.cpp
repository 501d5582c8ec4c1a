// Reads a CHD through the host's reader, for the tests to compare with what
// chdman gives: `chd_read IMAGE [READ_BYTES]` writes its logical bytes to
// standard output in reads of READ_BYTES (1 MiB unless given), and
// `chd_read --tracks IMAGE` its CD tracks, one line each. Exit status 1 with
// the reader's message when the image cannot be read.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/chd.h"

int main(int argc, char** argv) {
    const bool tracks = argc >= 2 && std::strcmp(argv[1], "--tracks") == 0;
    const int at = tracks ? 2 : 1;
    if (argc <= at) {
        std::fprintf(stderr, "usage: chd_read [--tracks] IMAGE [READ_BYTES]\n");
        return 2;
    }
    const std::string path = argv[at];
    const size_t chunk = argc > at + 1 ? std::strtoul(argv[at + 1], nullptr, 10) : 1 << 20;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || chunk == 0) {
        std::perror(path.c_str());
        return 1;
    }
    std::string error;
    auto chd = host::ChdFile::Open(std::make_unique<host::FdDevice>(fd), path, &error);
    if (!chd) {
        std::fprintf(stderr, "chd_read: %s: %s\n", path.c_str(), error.c_str());
        return 1;
    }
    if (tracks) {
        for (const host::ChdTrack& t : chd->tracks())
            std::printf("%d %s data=%u sub=%u frames=%u pregap=%u%s postgap=%u first=%llu lba=%lld\n", t.number,
                        t.typeName.c_str(), t.dataBytes, t.subcodeBytes, t.frames, t.pregap,
                        t.pregapStored ? " stored" : "", t.postgap, static_cast<unsigned long long>(t.firstFrame),
                        static_cast<long long>(t.index01));
        return 0;
    }
    std::vector<char> buffer(chunk);
    for (uint64_t offset = 0; offset < chd->logicalBytes();) {
        const long got = chd->Read(offset, buffer.data(), buffer.size(), &error);
        if (got <= 0) {
            std::fprintf(stderr, "chd_read: %s\n", got < 0 ? error.c_str() : "the CHD ends early");
            return 1;
        }
        if (std::fwrite(buffer.data(), 1, static_cast<size_t>(got), stdout) != static_cast<size_t>(got))
            return 1;
        offset += static_cast<uint64_t>(got);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
