// isofs cat: the bytes of files to standard output, read in large requests
// straight into one buffer and written out with write(2).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tools/args.h"
#include "tools/buffer.h"
#include "tools/commands.h"
#include "tools/common.h"
#include "tools/entries.h"
#include "tools/paths.h"

namespace isofs {

namespace {

// Half a processor's second-level cache: what the kernel copies in stays
// there for the write (1 GiB from the page cache: 41 ms at 512 KiB, 46 ms
// at 4 MiB, 55 ms at 128 KiB, whose reads cost more calls).
constexpr size_t kBufferSize = 512u << 10;

// kClosed is a reader that went away (EPIPE), kept apart from kFailed because nothing is printed
// for it. CmdCat ends with kExitFailure on both.
enum class WriteResult { kOk, kClosed, kFailed };

WriteResult WriteAll(const uint8_t* data, size_t length) {
    while (length > 0) {
        // write(2) may take fewer bytes than offered, as a pipe often does, so the loop moves on
        // by n and offers the rest.
        const ssize_t n = ::write(1, data, length);
        if (n < 0) {
            // A signal came before any byte was taken: data and length still stand, so the same
            // call is made again.
            if (errno == EINTR) continue;
            if (errno == EPIPE) return WriteResult::kClosed;
            PrintError("standard output", std::strerror(errno));
            return WriteResult::kFailed;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return WriteResult::kOk;
}

}  // namespace

int CmdCat(int argc, char** argv) {
    CLI::App app{"", "isofs cat"};
    SetUpParser(app, "Write the contents of files in an ISO 9660 image to standard output "
                     "(symbolic links are followed).");
    GlobalOptions options;
    AddGlobalOptions(app, options);
    std::string image;
    std::vector<std::string> paths;
    app.add_option("IMAGE", image, "Image file, .cue sheet or block device")->required();
    app.add_option("PATH", paths, "Files inside the image")->required();
    if (const int rc = ParseArgs(app, argc, argv); rc >= 0) return rc;

    // The bytes are the same under the links reading, which shows only
    // which names share a file: on a disc without Rock Ridge it counts
    // every name first, which cat need not wait for.
    options.options.emplace_back("nolinks");
    std::unique_ptr<host::Volume> volume = OpenImage(image, options);
    if (!volume) return kExitFailure;
    volume->SetUnusedNodesKept(kOneShotNodesKept);

    // Not value-initialised: every byte written out was read first.
    const Buffer buffer = NewBuffer(kBufferSize);
    int status = kExitOk;
    for (const std::string& path : paths) {
        host::Node node;
        kern::stat st{};
        host::status_t rc = ResolveUserPath(*volume, path, true, &node);
        if (rc == kern::kOk) rc = volume->Stat(node, &st);
        if (rc == kern::kOk && IsDirectory(st.st_mode)) rc = host::StatusFromErrno(EISDIR);
        if (rc == kern::kOk) rc = volume->Open(node);
        if (rc != kern::kOk) {
            PrintStatusError(path, rc);
            status = kExitFailure;
            continue;
        }
        int64_t pos = 0;
        for (;;) {
            size_t done = 0;
            rc = volume->Read(node, pos, buffer.get(), kBufferSize, &done);
            // What was read before a failure goes out, as cat(1) does.
            if (done > 0 && WriteAll(buffer.get(), done) != WriteResult::kOk) return kExitFailure;
            if (rc != kern::kOk) {
                PrintStatusError(path, rc, "file");
                status = kExitFailure;
                break;
            }
            if (done == 0) break;
            pos += static_cast<int64_t>(done);
        }
        if (rc == kern::kOk && pos < st.st_size) {
            // The file ended early without a failure the host saw.
            PrintStatusError(path, kern::kIoError, "file");
            status = kExitFailure;
        }
    }
    return status;
}

}  // namespace isofs
