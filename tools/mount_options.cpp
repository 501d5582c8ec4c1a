// isofs mount's -o names, one table: what each is and what becomes of it.
#include "tools/mount_options.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tools/common.h"

namespace isofs {

namespace {

enum class Take {
    kIgnore,       // accepted, nothing to do
    kPass,         // handed to libfuse and the kernel as given
    kPassCount,    // the same, once its value is seen to be a count
    kAllowOther,
    kAutoUnmount,    // auto_unmount (the default) and noauto_unmount
    kSource,       // fsname=: shown as the mount's source
    kUid,
    kGid,
    kFileMode,
    kDirMode,
    kDirectIo,
    kRefuse,       // a known name that cannot be had: `why` says so
};

struct Known {
    std::string_view name;   // without "=VALUE"
    bool value;              // written NAME=VALUE
    Take take;
    std::string_view why = {};
};

// Names as mount(8) writes them into a helper's -o (it adds nosuid, nodev,
// noexec, user, users and _netdev itself), as fstab lines hold them, and as
// people give them to isofs mount.
constexpr Known kKnown[] = {
    // Always so.
    {"ro", false, Take::kIgnore},
    {"default_permissions", false, Take::kIgnore},
    // Asked for in so many words, a writable mount is refused (mount(8)'s
    // own rw, which it adds when a line says nothing, the helper drops).
    {"rw", false, Take::kRefuse, "the file system is read-only"},
    // mount(8)'s and fstab's own business, done before the helper runs;
    // mount(8) sets a loop device up itself and passes it as the source.
    {"defaults", false, Take::kIgnore},
    {"auto", false, Take::kIgnore},
    {"noauto", false, Take::kIgnore},
    {"user", false, Take::kIgnore},
    {"nouser", false, Take::kIgnore},
    {"users", false, Take::kIgnore},
    {"owner", false, Take::kIgnore},
    {"group", false, Take::kIgnore},
    {"nofail", false, Take::kIgnore},
    {"_netdev", false, Take::kIgnore},
    {"loop", false, Take::kIgnore},
    {"loop", true, Take::kIgnore},
    {"comment", true, Take::kIgnore},
    // Access times and the like: nothing is ever written to a disc.
    {"relatime", false, Take::kIgnore},
    {"norelatime", false, Take::kIgnore},
    {"strictatime", false, Take::kIgnore},
    {"nostrictatime", false, Take::kIgnore},
    {"diratime", false, Take::kIgnore},
    {"nodiratime", false, Take::kIgnore},
    {"lazytime", false, Take::kIgnore},
    {"nolazytime", false, Take::kIgnore},
    {"iversion", false, Take::kIgnore},
    {"noiversion", false, Take::kIgnore},
    {"mand", false, Take::kIgnore},
    {"nomand", false, Take::kIgnore},
    {"silent", false, Take::kIgnore},
    {"loud", false, Take::kIgnore},
    // The kernel's mount flags and FUSE's mount options, as libfuse takes them.
    {"nosuid", false, Take::kPass},
    {"suid", false, Take::kPass},
    {"nodev", false, Take::kPass},
    {"dev", false, Take::kPass},
    {"noexec", false, Take::kPass},
    {"exec", false, Take::kPass},
    {"atime", false, Take::kPass},
    {"noatime", false, Take::kPass},
    {"sync", false, Take::kPass},
    {"async", false, Take::kPass},
    {"dirsync", false, Take::kPass},
    {"allow_root", false, Take::kPass},
    {"auto_unmount", false, Take::kAutoUnmount},
    {"noauto_unmount", false, Take::kAutoUnmount},
    {"max_read", true, Take::kPassCount},
    {"context", true, Take::kPass},
    {"fscontext", true, Take::kPass},
    {"defcontext", true, Take::kPass},
    {"rootcontext", true, Take::kPass},
    {"allow_other", false, Take::kAllowOther},
    {"direct_io", false, Take::kDirectIo},
    {"fsname", true, Take::kSource},
    {"subtype", true, Take::kRefuse, "the subtype is always isofs"},
    {"blkdev", false, Take::kRefuse, "isofs is not a block-device file system"},
    // Who the files are shown to belong to, and with which permissions.
    {"uid", true, Take::kUid},
    {"gid", true, Take::kGid},
    {"mode", true, Take::kFileMode},
    {"dmode", true, Take::kDirMode},
};

const Known* Find(std::string_view name, bool value) {
    for (const Known& known : kKnown)
        if (known.name == name && known.value == value) return &known;
    return nullptr;
}

std::optional<uint32_t> ParseNumber(std::string_view text, int base, uint64_t max) {
    if (text.empty() || text.size() > 12) return std::nullopt;
    uint64_t n = 0;
    for (char c : text) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : base;
        if (digit >= base) return std::nullopt;
        n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    if (n > max) return std::nullopt;
    return static_cast<uint32_t>(n);
}

// A user or group id given as a number or a name. (uid_t)-1 means "no
// change" to the kernel and is never an owner.
constexpr uint64_t kMaxId = 0xfffffffeu;

std::optional<uint32_t> UserId(const std::string& text) {
    if (auto id = ParseNumber(text, 10, kMaxId)) return id;
    std::vector<char> buffer(16384);
    passwd entry;
    passwd* found = nullptr;
    if (getpwnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_uid;
    return std::nullopt;
}

std::optional<uint32_t> GroupId(const std::string& text) {
    if (auto id = ParseNumber(text, 10, kMaxId)) return id;
    std::vector<char> buffer(16384);
    group entry;
    group* found = nullptr;
    if (getgrnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->gr_gid;
    return std::nullopt;
}

}  // namespace

bool ApplyMountOptions(const std::vector<std::string>& groups, fuse::MountOptions* options,
                       std::vector<std::string>* rest, std::string* reason) {
    for (const std::string& group : groups) {
        for (const std::string& option : SplitOptionList(group)) {
            const size_t equals = option.find('=');
            const bool hasValue = equals != std::string::npos;
            const std::string_view name = std::string_view(option).substr(0, equals);
            const std::string value = hasValue ? option.substr(equals + 1) : std::string();
            const Known* known = Find(name, hasValue);
            if (known == nullptr && (name.starts_with("x-") || name.starts_with("X-")))
                continue;   // annotations for mount(8), systemd and the like
            if (known == nullptr) {
                rest->push_back(option);
                continue;
            }
            std::optional<uint32_t> number;
            switch (known->take) {
            case Take::kIgnore:
                break;
            case Take::kPassCount:
                if (!ParseNumber(value, 10, 0xffffffffu)) {
                    *reason = option + ": not a count";
                    return false;
                }
                options->extra.push_back(option);
                break;
            case Take::kPass:
                options->extra.push_back(option);
                break;
            case Take::kAllowOther:
                options->allowOther = true;
                break;
            case Take::kDirectIo:
                options->directIo = true;
                break;
            case Take::kAutoUnmount:
                options->autoUnmount = name == "auto_unmount";
                break;
            case Take::kSource:
                options->source = value;
                break;
            case Take::kUid:
                if (!(number = UserId(value))) {
                    *reason = option + ": not a user id or name";
                    return false;
                }
                options->ownership.uid = number;
                break;
            case Take::kGid:
                if (!(number = GroupId(value))) {
                    *reason = option + ": not a group id or name";
                    return false;
                }
                options->ownership.gid = number;
                break;
            case Take::kFileMode:
            case Take::kDirMode:
                if (!(number = ParseNumber(value, 8, 07777))) {
                    *reason = option + ": not an octal mode of at most 07777";
                    return false;
                }
                (known->take == Take::kFileMode ? options->ownership.fileMode
                                                : options->ownership.dirMode) = number;
                break;
            case Take::kRefuse:
                *reason = option + ": " + std::string(known->why);
                return false;
            }
        }
    }
    return true;
}

}  // namespace isofs
