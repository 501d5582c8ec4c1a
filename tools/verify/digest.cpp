// Digests through libcrypto's EVP interface (see digest.h).
#include "tools/verify/digest.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <new>

#include "host/shared_library.h"

namespace isofs::verify {

namespace {

// libcrypto is loaded by the first digest (see host/shared_library.h): the
// commands that never check a checksum do not pay for its relocations.
struct Crypto {
    decltype(&EVP_MD_CTX_new) ctxNew;
    decltype(&EVP_MD_CTX_free) ctxFree;
    decltype(&EVP_MD_CTX_copy_ex) ctxCopy;
    decltype(&EVP_DigestInit_ex) init;
    decltype(&EVP_DigestUpdate) update;
    decltype(&EVP_DigestFinal_ex) final;
    decltype(&EVP_md5) md5;
    decltype(&EVP_sha1) sha1;
    decltype(&EVP_sha256) sha256;
    decltype(&EVP_sha512) sha512;
};

// The pointers are null until Load succeeds, so a call through this table must come after a
// successful LoadDigests.
Crypto gCrypto;

bool Load(std::string* why) {
    void* library = host::OpenSharedLibrary({"libcrypto.so.3"}, "checksums", "libcrypto", "libssl3", why);
    if (library == nullptr) return false;
    // Symbols are gathered in a local and copied to gCrypto only when all are found, so a failed
    // load leaves no half-filled table.
    Crypto c{};
    using host::TakeSymbol;
    if (!TakeSymbol(library, "EVP_MD_CTX_new", &c.ctxNew) || !TakeSymbol(library, "EVP_MD_CTX_free", &c.ctxFree) ||
        !TakeSymbol(library, "EVP_MD_CTX_copy_ex", &c.ctxCopy) ||
        !TakeSymbol(library, "EVP_DigestInit_ex", &c.init) || !TakeSymbol(library, "EVP_DigestUpdate", &c.update) ||
        !TakeSymbol(library, "EVP_DigestFinal_ex", &c.final) || !TakeSymbol(library, "EVP_md5", &c.md5) ||
        !TakeSymbol(library, "EVP_sha1", &c.sha1) || !TakeSymbol(library, "EVP_sha256", &c.sha256) ||
        !TakeSymbol(library, "EVP_sha512", &c.sha512)) {
        *why = host::MissingSymbol("libcrypto.so.3");
        return false;
    }
    gCrypto = c;
    return true;
}

const EVP_MD* Algorithm(DigestKind kind) {
    switch (kind) {
    case DigestKind::kMd5: return gCrypto.md5();
    case DigestKind::kSha1: return gCrypto.sha1();
    case DigestKind::kSha256: return gCrypto.sha256();
    case DigestKind::kSha512: return gCrypto.sha512();
    }
    // Reached only by a value outside the enum.
    return gCrypto.md5();
}

EVP_MD_CTX* Context(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// A new context, or null when libcrypto cannot be loaded.
void* NewContext() { return LoadDigests(nullptr) ? gCrypto.ctxNew() : nullptr; }

}  // namespace

bool LoadDigests(std::string* why) {
    // A function-local static is initialised once even when several threads make their first
    // digest together.
    static host::OnceLoaded once;
    return once.Get(Load, why);
}

const char* DigestName(DigestKind kind) {
    switch (kind) {
    case DigestKind::kMd5: return "MD5";
    case DigestKind::kSha1: return "SHA-1";
    case DigestKind::kSha256: return "SHA-256";
    case DigestKind::kSha512: return "SHA-512";
    }
    return "?";
}

// Two hex digits for each byte: the 20 bytes of a SHA-1 give 40.
size_t DigestHexLength(DigestKind kind) {
    switch (kind) {
    case DigestKind::kMd5: return 32;
    case DigestKind::kSha1: return 40;
    case DigestKind::kSha256: return 64;
    case DigestKind::kSha512: return 128;
    }
    return 0;
}

Digest::Digest(DigestKind kind) : kind_(kind), context_(NewContext()) {
    // The test of context_ comes first because Algorithm and init call through gCrypto, which is
    // filled only if NewContext could load libcrypto.
    if (!context_ || gCrypto.init(Context(context_), Algorithm(kind), nullptr) != 1)
        throw std::bad_alloc();
}

// Copies the running state as well as the kind, so the copy goes on from the bytes hashed so far
// and the two are independent afterwards. Hex depends on this.
Digest::Digest(const Digest& other) : kind_(other.kind_), context_(NewContext()) {
    if (!context_ || gCrypto.ctxCopy(Context(context_), Context(other.context_)) != 1)
        throw std::bad_alloc();
}

Digest::~Digest() {
    if (context_) gCrypto.ctxFree(Context(context_));
}

void Digest::Update(const void* data, size_t size) {
    // Callers may pass empty slices, as the patched ranges in pass.cpp do when the patch begins or
    // ends on a piece's edge.
    if (size != 0)
        gCrypto.update(Context(context_), data, size);
}

std::string Digest::Hex() const {
    // EVP_DigestFinal_ex ends the context it is given, so a copy is finished instead. This lets
    // one running digest give a result at several ends.
    Digest copy(*this);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    gCrypto.final(Context(copy.context_), out, &length);
    return HexOf(out, length);
}

std::string HexOf(const uint8_t* bytes, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out(size * 2, '0');
    for (size_t i = 0; i < size; ++i) {
        // High half first: 0x3a gives 3, then 10, which is "3a".
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return out;
}

}  // namespace isofs::verify
