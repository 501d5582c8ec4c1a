// Module loading: dlopen a file-system module, check its interface version and
// take its operations table; or wrap a table linked into the program.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "host/host.h"

#ifndef ISOFS_MODULE_DIR
#define ISOFS_MODULE_DIR "/usr/local/lib/isofs"
#endif
#ifndef ISOFS_MODULE_RELDIR
#define ISOFS_MODULE_RELDIR "../lib/isofs"
#endif
#ifndef ISOFS_MULTIARCH
#define ISOFS_MULTIARCH ""
#endif

namespace host {

// A module loaded with dlopen resolves the kernel services against the
// program (which links with ENABLE_EXPORTS). Taking their addresses here,
// in the object that does the loading, makes sure each is linked in from
// the static library even when the host itself never calls it.
extern void* const kKernelServices[];
void* const kKernelServices[] = {
    reinterpret_cast<void*>(&kern::open), reinterpret_cast<void*>(&kern::close),
    reinterpret_cast<void*>(&kern::fstat), reinterpret_cast<void*>(&kern::ioctl),
    reinterpret_cast<void*>(&kern::read_pos), reinterpret_cast<void*>(&kern::_errnop),
    reinterpret_cast<void*>(&kern::__swap_int32), reinterpret_cast<void*>(&kern::init_cache_for_device),
    reinterpret_cast<void*>(&kern::remove_cached_device_blocks), reinterpret_cast<void*>(&kern::new_vnode),
    reinterpret_cast<void*>(&kern::get_vnode), reinterpret_cast<void*>(&kern::put_vnode),
    reinterpret_cast<void*>(&kern::new_path), reinterpret_cast<void*>(&kern::malloc),
    reinterpret_cast<void*>(&kern::calloc), reinterpret_cast<void*>(&kern::realloc),
    reinterpret_cast<void*>(&kern::free), reinterpret_cast<void*>(&kern::strdup),
    reinterpret_cast<void*>(&kern::memcpy), reinterpret_cast<void*>(&kern::strncpy),
    reinterpret_cast<void*>(&kern::strncmp), reinterpret_cast<void*>(&kern::strchr),
    reinterpret_cast<void*>(&kern::strerror), reinterpret_cast<void*>(&kern::dprintf),
};

Module::~Module() {
    if (handle)
        dlclose(handle);
}

std::shared_ptr<const Module> LoadModule(const std::string& path, std::string* error) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        *error = dlerror();
        return nullptr;
    }
    auto module = std::make_shared<Module>();
    module->handle = handle;
    module->path = path;
    auto* version = static_cast<const int32_t*>(dlsym(handle, "api_version"));
    auto* ops = static_cast<const kern::FsEntry*>(dlsym(handle, "fs_entry"));
    if (!version || !ops) {
        *error = path + ": not a file-system module (no api_version or fs_entry)";
        return nullptr;
    }
    if (*version != kern::kApiVersion) {
        *error = path + ": module interface version " + std::to_string(*version) + ", expected " +
                 std::to_string(kern::kApiVersion);
        return nullptr;
    }
    module->ops = ops;
    return module;
}

std::shared_ptr<const Module> LinkedModule(const kern::FsEntry* ops) {
    auto module = std::make_shared<Module>();
    module->ops = ops;
    module->path = "(linked)";
    return module;
}

std::string DefaultModulePath() {
    namespace fs = std::filesystem;
    constexpr const char* kFile = "iso9660.so";
    if (const char* env = std::getenv("ISOFS_MODULE"); env && *env)
        return env;
    // The program's own file, links resolved: an installed tree keeps the
    // module at a fixed place relative to it, wherever the tree was put.
    std::error_code error;
    const fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (!error && exe.is_absolute()) {
        const fs::path bin = exe.parent_path();
        std::vector<fs::path> candidates = {bin / kFile, bin / ISOFS_MODULE_RELDIR / kFile};
        if (*ISOFS_MULTIARCH)
            candidates.push_back(bin / ".." / "lib" / ISOFS_MULTIARCH / "isofs" / kFile);
        candidates.push_back(bin / ".." / "lib" / "isofs" / kFile);
        for (const fs::path& candidate : candidates) {
            const fs::path path = candidate.lexically_normal();
            if (access(path.c_str(), R_OK) == 0)
                return path.string();
        }
    }
    return ISOFS_MODULE_DIR "/" + std::string(kFile);
}

}  // namespace host
