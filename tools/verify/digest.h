// Message digests for isofs verify, through OpenSSL's libcrypto: the MD5,
// SHA-1, SHA-256 and SHA-512 that checksum records on discs use, at the
// speed of the machine's own assembly code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace isofs::verify {

enum class DigestKind : uint8_t { kMd5, kSha1, kSha256, kSha512 };
inline constexpr int kDigestKinds = 4;

// Loads libcrypto, once; false, with the reason, if it cannot be. A Digest
// made without it throws std::bad_alloc.
bool LoadDigests(std::string* why);

// "MD5", "SHA-1", "SHA-256", "SHA-512".
const char* DigestName(DigestKind kind);
// Hex digits of a digest of this kind: 32, 40, 64, 128.
size_t DigestHexLength(DigestKind kind);

class Digest {
public:
    explicit Digest(DigestKind kind);
    ~Digest();
    Digest(const Digest& other);
    Digest& operator=(const Digest&) = delete;

    void Update(const void* data, size_t size);
    // The digest of what was given so far, in lower-case hex; the digest
    // itself can go on.
    std::string Hex() const;
    DigestKind kind() const { return kind_; }

private:
    DigestKind kind_;
    void* context_;   // EVP_MD_CTX
};

// Lower-case hex of bytes.
std::string HexOf(const uint8_t* bytes, size_t size);

}  // namespace isofs::verify
