// libcurl, loaded when the first image on a web server is opened rather than
// when the program starts: linked in, libcurl and the libraries it brings
// (TLS, Kerberos, LDAP, SSH, ...) cost every run of isofs about 4 ms before
// main, more than listing a disc of 20,000 files takes. The functions the
// HTTP device calls are defined here, hidden from every other object, and
// forward to the library's own.
#define CURL_DISABLE_TYPECHECK 1
#pragma GCC visibility push(hidden)
#include <curl/curl.h>
#pragma GCC visibility pop

#include <cstdarg>
#include <string>

#include "host/http.h"
#include "host/shared_library.h"

namespace {

struct Api {
    CURLcode (*globalInit)(long);
    CURL* (*easyInit)();
    CURLcode (*easySetopt)(CURL*, CURLoption, ...);
    CURLcode (*easyPerform)(CURL*);
    void (*easyCleanup)(CURL*);
    void (*easyReset)(CURL*);
    CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
    const char* (*easyStrerror)(CURLcode);
    curl_slist* (*slistAppend)(curl_slist*, const char*);
    void (*slistFreeAll)(curl_slist*);
};

Api gApi;
bool gLoaded = false;

bool Load(std::string* why) {
    // The soname of libcurl 7.16 and later (Debian's libcurl4, libcurl4t64,
    // and their GnuTLS flavour libcurl3-gnutls under its own name).
    void* library = host::OpenSharedLibrary({"libcurl.so.4", "libcurl-gnutls.so.4"}, "images on web servers",
                                            "libcurl", "libcurl4", why);
    if (library == nullptr) return false;
    Api api{};
    using host::TakeSymbol;
    if (!TakeSymbol(library, "curl_global_init", &api.globalInit) ||
        !TakeSymbol(library, "curl_easy_init", &api.easyInit) ||
        !TakeSymbol(library, "curl_easy_setopt", &api.easySetopt) ||
        !TakeSymbol(library, "curl_easy_perform", &api.easyPerform) ||
        !TakeSymbol(library, "curl_easy_cleanup", &api.easyCleanup) ||
        !TakeSymbol(library, "curl_easy_reset", &api.easyReset) ||
        !TakeSymbol(library, "curl_easy_getinfo", &api.easyGetinfo) ||
        !TakeSymbol(library, "curl_easy_strerror", &api.easyStrerror) ||
        !TakeSymbol(library, "curl_slist_append", &api.slistAppend) ||
        !TakeSymbol(library, "curl_slist_free_all", &api.slistFreeAll)) {
        *why = host::MissingSymbol("libcurl.so.4");
        return false;   // left loaded: closing a library is never needed to go on
    }
    gApi = api;
    gLoaded = true;   // the library stays loaded until the program ends
    return true;
}

}  // namespace

namespace host {

bool LoadCurl(std::string* why) {
    static OnceLoaded once;
    return once.Get(Load, why);
}

}  // namespace host

// Called only once LoadCurl has succeeded; before that they fail as libcurl
// does without its global initialisation.
CURLcode curl_global_init(long flags) { return gLoaded ? gApi.globalInit(flags) : CURLE_FAILED_INIT; }
CURL* curl_easy_init() { return gLoaded ? gApi.easyInit() : nullptr; }
CURLcode curl_easy_perform(CURL* curl) { return gLoaded ? gApi.easyPerform(curl) : CURLE_FAILED_INIT; }
void curl_easy_cleanup(CURL* curl) {
    if (gLoaded) gApi.easyCleanup(curl);
}
void curl_easy_reset(CURL* curl) {
    if (gLoaded) gApi.easyReset(curl);
}
const char* curl_easy_strerror(CURLcode code) { return gLoaded ? gApi.easyStrerror(code) : "libcurl not loaded"; }
curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    return gLoaded ? gApi.slistAppend(list, text) : nullptr;
}
void curl_slist_free_all(curl_slist* list) {
    if (gLoaded) gApi.slistFreeAll(list);
}

// curl.h declares both with an enum before the "...": clang takes an enum
// there for a type that may be promoted, but these enums are ints.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// The option's number says the type of its argument: a long below 10000,
// an object or function pointer below 30000, a curl_off_t below 40000, a
// blob's pointer above.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    if (!gLoaded) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode code;
    const int kind = static_cast<int>(option) / 10000;
    if (kind == 0) {
        code = gApi.easySetopt(curl, option, va_arg(args, long));
    } else if (kind == 3) {
        code = gApi.easySetopt(curl, option, va_arg(args, curl_off_t));
    } else {
        code = gApi.easySetopt(curl, option, va_arg(args, void*));
    }
    va_end(args);
    return code;
}

// Every CURLINFO_ value takes a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    if (!gLoaded) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    void* where = va_arg(args, void*);
    va_end(args);
    return gApi.easyGetinfo(curl, info, where);
}
