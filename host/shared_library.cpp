/*
 * Tries shared library names in order with dlopen, looks functions up in the handle with dlsym,
 * and turns the loader's own error into a message.
 */
#include "host/shared_library.h"

#include <dlfcn.h>

namespace host {

void* OpenSharedLibrary(std::initializer_list<const char*> sonames, const char* purpose, const char* library,
                        const char* package, std::string* why) {
    for (const char* name : sonames) {
        if (void* opened = dlopen(name, RTLD_NOW | RTLD_LOCAL)) return opened;
    }
    // With several sonames this is the last one's failure, the most recent error.
    const char* error = dlerror();
    *why = std::string(purpose) + " need " + library + " (Debian's " + package + "): " +
           (error ? error : std::string(*sonames.begin()) + " not found");
    return nullptr;
}

void* FindSymbol(void* library, const char* name) { return dlsym(library, name); }

std::string MissingSymbol(const char* soname) {
    // Call straight after the failed lookup, because dlerror reports the latest error once and
    // then clears it.
    const char* error = dlerror();
    return std::string(soname) + " lacks a function isofs needs" + (error ? std::string(": ") + error : "");
}

}  // namespace host
