// Libraries loaded when first needed rather than when the program starts.
// Each library linked into isofs costs every run its relocations and the
// pages they touch before main: libcrypto alone takes longer to relocate
// than listing a small disc. Those that only some commands or some discs
// need (libcurl for web servers, libcrypto for verify, liblzma and libFLAC
// for CHD hunks) are opened with dlopen on first use and stay loaded until
// the program ends.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>

namespace host {

// The first of `sonames` that loads, or null with *why saying what needs
// it and which Debian package brings it: "`purpose` need `library`
// (Debian's `package`): the loader's reason".
void* OpenSharedLibrary(std::initializer_list<const char*> sonames, const char* purpose, const char* library,
                        const char* package, std::string* why);

// The function `name` of `library` into *out; false if it lacks it.
void* FindSymbol(void* library, const char* name);
template <typename F>
bool TakeSymbol(void* library, const char* name, F* out) {
    void* symbol = FindSymbol(library, name);
    if (symbol == nullptr) return false;
    *out = reinterpret_cast<F>(symbol);
    return true;
}

// "libfoo.so.1 lacks a function isofs needs: ..." for a library that
// loaded but is not the version isofs was built against.
std::string MissingSymbol(const char* soname);

// A library's one load: the first caller runs `load` (bool(std::string*
// why)), which opens it and takes its functions or says why it cannot;
// every caller then gets the same answer.
class OnceLoaded {
public:
    template <typename Load>
    bool Get(Load load, std::string* why) {
        std::call_once(once_, [&] { loaded_ = load(&why_); });
        if (!loaded_ && why) *why = why_;
        return loaded_;
    }

private:
    std::once_flag once_;
    bool loaded_ = false;
    std::string why_;
};

}  // namespace host
