// isofs readlink: the target text of a symbolic link.
#include <cerrno>

#include "tools/args.h"
#include "tools/commands.h"
#include "tools/common.h"
#include "tools/entries.h"
#include "tools/format.h"
#include "tools/paths.h"

namespace isofs {

int CmdReadlink(int argc, char** argv) {
    CLI::App app{"", "isofs readlink"};
    SetUpParser(app, "Print the target of a symbolic link in an ISO 9660 image.");
    GlobalOptions options;
    AddGlobalOptions(app, options);
    std::string image;
    std::string path;
    app.add_option("IMAGE", image, "Image file, .cue sheet or block device")->required();
    app.add_option("PATH", path, "A symbolic link inside the image")->required();
    if (const int rc = ParseArgs(app, argc, argv); rc >= 0) return rc;

    std::unique_ptr<host::Volume> volume = OpenImage(image, options);
    if (!volume) return kExitFailure;

    host::Node node;
    kern::stat st{};
    host::status_t rc = ResolveUserPath(*volume, path, false, &node);
    if (rc == kern::kOk) rc = volume->Stat(node, &st);
    if (rc != kern::kOk) {
        PrintStatusError(path, rc);
        return kExitFailure;
    }
    if (!IsLink(st.st_mode)) {
        PrintError(path, "not a symbolic link");
        return kExitFailure;
    }
    std::string target;
    rc = volume->ReadLink(node, &target);
    if (rc != kern::kOk) {
        PrintStatusError(path, rc);
        return kExitFailure;
    }
    if (target.empty()) {
        // The disc marks the entry a link but records no target in its
        // directory record (a long one may sit in a continuation area,
        // which is not read). No link points at "": say so, not "".
        PrintError(path, "no link target recorded");
        return kExitFailure;
    }
    Write(ShowName(target) + "\n");
    return FinishOutput(kExitOk);
}

}  // namespace isofs
