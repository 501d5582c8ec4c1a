// isofs mount and isofs umount: an image served as a read-only file system
// over FUSE, and the end of such a mount. The checks that can fail are made
// before anything is mounted, each with a one-line error.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "fuse/mount.h"
#include "host/options.h"
#include "tools/args.h"
#include "tools/commands.h"
#include "tools/common.h"
#include "tools/format.h"
#include "tools/mount_options.h"

namespace isofs {

namespace {

// What the mount of standard input ("-") shows as its source: the path of
// the file or device it reads, when that path still names it; else "-".
std::string StandardInputSource() {
    char target[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/fd/0", target, sizeof target - 1);
    if (n <= 0 || target[0] != '/') return "-";   // a pipe, a socket, nothing
    const std::string path(target, static_cast<size_t>(n));
    struct ::stat in, named;
    if (::fstat(0, &in) != 0 || ::stat(path.c_str(), &named) != 0 || in.st_dev != named.st_dev ||
        in.st_ino != named.st_ino)
        return "-";   // removed or replaced since it was opened
    return path;
}

}  // namespace

int CmdMount(int argc, char** argv) {
    CLI::App app{"", "isofs mount"};
    SetUpParser(app, "Mount an ISO 9660 image read-only over FUSE. Returns once the mount is "
                     "ready and serves it in the background, unless -f or -d.");
    GlobalOptions global;
    AddGlobalOptions(app, global);
    global.commandOptions = true;
    bool foreground = false;
    bool debug = false;
    std::string image;
    std::string mountpoint;
    size_t inodeLimit = fuse::kDefaultInodeLimit;
    app.add_flag("-f,--foreground", foreground, "Stay in the foreground");
    app.add_flag("-d", debug, "Print the module's debug lines; implies -f");
    app.get_option("-o")->description(
        "Mount options, comma-separated: the readings as for every command (all on by "
        "default; plain, noNAME, NAME: joliet, rrcontinue, multiextent, zisofs, xarr, rrtimes, "
        "dates, names, links); allow_other, uid=USER, gid=GROUP, mode=OCTAL "
        "(files), dmode=OCTAL (directories), fsname=NAME, max_read=N, noauto_unmount, nosuid, "
        "nodev, noexec, ...; mount(8)'s generic options are taken (ro and default_permissions are always set)");
    app.add_option("--max-inodes", inodeLimit,
                   "Files and directories the kernel may keep looked up; past this the "
                   "server asks it to drop those looked up longest ago, which bounds the "
                   "server's memory")
        ->check(CLI::Range(size_t{16}, size_t{1} << 26))
        ->default_val(fuse::kDefaultInodeLimit);
    app.add_option("IMAGE", image, "Image file, .cue sheet or block device")->required();
    app.add_option("MOUNTPOINT", mountpoint, "Directory to mount on")->required();
    if (const int rc = ParseArgs(app, argc, argv); rc >= 0) return rc;

    fuse::MountOptions options;
    // Shown by findmnt and df: absolute, as the mount outlives the
    // directory it was made from.
    std::error_code cwdError;
    const std::filesystem::path absolute = std::filesystem::absolute(image, cwdError);
    options.source = image == "-"              ? StandardInputSource()
                     : host::IsHttpUrl(image) ? host::MaskUrl(image)
                     : cwdError              ? image
                                             : absolute.lexically_normal().string();
    options.mountpoint = mountpoint;
    options.inodeLimit = inodeLimit;
    std::string reason;
    std::vector<std::string> rest;
    if (!ApplyMountOptions(global.options, &options, &rest, &reason)) {
        PrintError("-o", reason);
        return kExitUsage;
    }
    // The module's names go to the volume; any other is no name at all.
    std::vector<std::string> moduleNames;
    for (const std::string& name : rest) {
        host::HttpOptions http;
        host::ImageChoice choice;
        std::string malformed;
        const bool fileSystem = name == "udf" || name == "iso9660";   // which tree is read
        if (!fileSystem && !host::IsReadingWord(name) && !HttpOption(name, &http) &&
            !host::ApplyImageWord(name, &choice, &malformed)) {
            std::fprintf(stderr, "isofs: unknown mount option '%s'\n", EscapeForTerminal(name).c_str());
            return kExitUsage;
        }
        moduleNames.push_back(name);
    }
    global.options = std::move(moduleNames);
    // Debug lines need a terminal to go to: with them the server stays in
    // the foreground.
    if (debug) global.debug = true;
    options.foreground = foreground || global.debug;

    std::unique_ptr<host::Volume> volume = OpenImage(image, global);
    if (!volume) return kExitFailure;
    HintJoliet(image, global, *volume);
    // The directory is resolved before anything is mounted, and the resolved
    // path is what the kernel mounts: "DIR/sub/.." or a link would otherwise
    // be looked up again through the mount that is being made.
    char resolved[PATH_MAX];
    if (::realpath(mountpoint.c_str(), resolved) == nullptr) {
        PrintError(mountpoint, std::strerror(errno));
        return kExitFailure;
    }
    options.mountpoint = resolved;
    if (!fuse::CheckMountpoint(options.mountpoint, &reason)) {
        PrintError(mountpoint, reason);
        return kExitFailure;
    }
    if (!fuse::CheckFuseDevice(&reason)) {
        PrintError("/dev/fuse", reason);
        return kExitFailure;
    }

    std::string error;
    const int status = fuse::Serve(std::move(volume), options, &error);
    if (!error.empty()) PrintError(mountpoint, error);
    return status;
}

int CmdUmount(int argc, char** argv) {
    CLI::App app{"", "isofs umount"};
    SetUpParser(app, "Unmount an image mounted with isofs mount.");
    // Taken as every subcommand takes them; unmounting loads no module.
    GlobalOptions global;
    AddGlobalOptions(app, global);
    std::string mountpoint;
    app.add_option("MOUNTPOINT", mountpoint, "Where the image is mounted")->required();
    if (const int rc = ParseArgs(app, argc, argv); rc >= 0) return rc;

    std::string reason;
    if (!fuse::Unmount(mountpoint, &reason)) {
        PrintError(mountpoint, reason);
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace isofs
