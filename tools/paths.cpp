// Paths inside a volume as the commands take them from the user: made
// absolute and single-slashed, resolved through the host, and described.
#include "tools/paths.h"

#include <algorithm>
#include <cerrno>

#include "tools/common.h"

namespace isofs {

// Empty input and input made only of slashes both give "/".
std::string NormalizePath(const std::string& path) {
    std::string out = "/";
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/')
            ++i;
        // With no further slash, find returns npos and min turns that into the end of the string;
        // after trailing slashes end equals i, so no empty part is added.
        const size_t end = std::min(path.find('/', i), path.size());
        if (end > i) {
            // The leading "/" already stands before the first part.
            if (out.size() > 1)
                out += '/';
            out.append(path, i, end - i);
        }
        i = end;
    }
    return out;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

// *out is written only on success.
host::status_t ResolveUserPath(host::Volume& volume, const std::string& path, bool followLast,
                               host::Node* out) {
    // Taken from the raw path, since NormalizePath drops the trailing slash; "/" alone does not
    // count.
    const bool trailingSlash = path.size() > 1 && path.back() == '/';
    host::LinkPolicy policy;
    policy.followLast = followLast || trailingSlash;
    host::Node node;
    host::status_t status = volume.Resolve(NormalizePath(path), policy, &node);
    status = host::LookupStatus(status);
    if (status != kern::kOk)
        return status;
    if (trailingSlash) {
        // "name/" asks for a directory.
        kern::stat st{};
        status = volume.Stat(node, &st);
        if (status != kern::kOk)
            return status;
        // Without this check "file/" would resolve like "file".
        if (!IsDirectory(st.st_mode))
            return host::StatusFromErrno(ENOTDIR);
    }
    *out = std::move(node);
    return kern::kOk;
}

// *node may already be set when Describe fails.
bool DescribeUserPath(host::Volume& volume, const std::string& path, bool followLast, host::Node* node,
                      EntryInfo* info) {
    host::status_t status = ResolveUserPath(volume, path, followLast, node);
    if (status == kern::kOk)
        status = Describe(volume, *node, info);
    if (status != kern::kOk) {
        PrintStatusError(path, status);
        return false;
    }
    // For "a//b/" path becomes "/a/b" while name keeps the user's spelling.
    info->path = NormalizePath(path);
    info->name = path;
    return true;
}

}  // namespace isofs
