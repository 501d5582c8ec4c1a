// Module loading: dlopen a file-system module, check its interface version and
// take its operations table; or wrap a table linked into the program.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "host/host.h"

#ifndef ISOFS_MODULE_DIR
#define ISOFS_MODULE_DIR "/usr/local/lib/isofs"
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

Module::~Module()
{
    if (handle)
        dlclose(handle);
}

std::shared_ptr<const Module> LoadModule(const std::string& path, std::string* error)
{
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

std::shared_ptr<const Module> LinkedModule(const kern::FsEntry* ops)
{
    auto module = std::make_shared<Module>();
    module->ops = ops;
    module->path = "(linked)";
    return module;
}

std::string DefaultModulePath()
{
    if (const char* env = std::getenv("ISOFS_MODULE"); env && *env)
        return env;
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) {
        std::string dir(exe, static_cast<size_t>(n));
        dir.erase(dir.rfind('/') + 1);
        std::string candidate = dir + "iso9660.so";
        if (access(candidate.c_str(), R_OK) == 0)
            return candidate;
    }
    return ISOFS_MODULE_DIR "/iso9660.so";
}

}  // namespace host
