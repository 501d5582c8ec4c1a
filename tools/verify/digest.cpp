// Digests through libcrypto's EVP interface (see digest.h).
#include "tools/verify/digest.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <new>

namespace isofs::verify {

namespace {

const EVP_MD* Algorithm(DigestKind kind) {
    switch (kind) {
    case DigestKind::kMd5: return EVP_md5();
    case DigestKind::kSha1: return EVP_sha1();
    case DigestKind::kSha256: return EVP_sha256();
    case DigestKind::kSha512: return EVP_sha512();
    }
    return EVP_md5();
}

EVP_MD_CTX* Context(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

const char* DigestName(DigestKind kind) {
    switch (kind) {
    case DigestKind::kMd5: return "MD5";
    case DigestKind::kSha1: return "SHA-1";
    case DigestKind::kSha256: return "SHA-256";
    case DigestKind::kSha512: return "SHA-512";
    }
    return "?";
}

size_t DigestHexLength(DigestKind kind) {
    switch (kind) {
    case DigestKind::kMd5: return 32;
    case DigestKind::kSha1: return 40;
    case DigestKind::kSha256: return 64;
    case DigestKind::kSha512: return 128;
    }
    return 0;
}

Digest::Digest(DigestKind kind) : kind_(kind), context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(Context(context_), Algorithm(kind), nullptr) != 1)
        throw std::bad_alloc();
}

Digest::Digest(const Digest& other) : kind_(other.kind_), context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_MD_CTX_copy_ex(Context(context_), Context(other.context_)) != 1)
        throw std::bad_alloc();
}

Digest::~Digest() { EVP_MD_CTX_free(Context(context_)); }

void Digest::Update(const void* data, size_t size) {
    if (size != 0)
        EVP_DigestUpdate(Context(context_), data, size);
}

std::string Digest::Hex() const {
    Digest copy(*this);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(Context(copy.context_), out, &length);
    return HexOf(out, length);
}

std::string HexOf(const uint8_t* bytes, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out(size * 2, '0');
    for (size_t i = 0; i < size; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return out;
}

}  // namespace isofs::verify
