// Small helpers for the host tests: a temporary directory removed at the end
// of the test, files written whole, and raw CD sectors built in memory.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace hosttest {

class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/isofs-host-XXXXXX";
        path_ = mkdtemp(name) ? name : "";
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A byte of user data that tells sector and offset apart.
inline uint8_t UserByte(uint32_t sector, uint32_t offset) {
    return static_cast<uint8_t>(sector * 31 + offset * 7 + (offset >> 8));
}

constexpr uint32_t kRaw = 2352, kUser = 2048;

// The CD-ROM EDC, bit by bit: CRC-32 of polynomial 0x8001801B taken least
// significant bit first (0xD8018001 reflected), from 0, not inverted.
inline uint32_t BitwiseEdc(const uint8_t* data, size_t size) {
    uint32_t edc = 0;
    for (size_t i = 0; i < size; ++i) {
        edc ^= data[i];
        for (int k = 0; k < 8; ++k)
            edc = (edc >> 1) ^ ((edc & 1) ? 0xD8018001u : 0);
    }
    return edc;
}

// One raw sector: sync pattern, header (BCD address, mode), for Mode 2 the
// Form 1 subheader twice, `user` at its place, its EDC as a disc has it,
// and 0xEE where ECC goes (so a reader that shows them is caught).
inline std::vector<uint8_t> RawSector(uint32_t lba, int mode, const uint8_t* user) {
    std::vector<uint8_t> s(kRaw, 0xEE);
    s[0] = 0;
    for (int i = 1; i < 11; ++i)
        s[i] = 0xFF;
    s[11] = 0;
    const uint32_t frames = lba + 150;
    auto bcd = [](uint32_t v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); };
    s[12] = bcd(frames / 75 / 60);
    s[13] = bcd(frames / 75 % 60);
    s[14] = bcd(frames % 75);
    s[15] = static_cast<uint8_t>(mode);
    uint32_t at = 16;
    if (mode == 2) {
        const uint8_t sub[8] = {0, 0, 0x08, 0, 0, 0, 0x08, 0};
        std::copy(sub, sub + 8, s.begin() + 16);
        at = 24;
    }
    std::copy(user, user + kUser, s.begin() + at);
    // Mode 1: over sync, header and data; Mode 2 Form 1: subheader and data.
    const uint32_t edc = mode == 2 ? BitwiseEdc(s.data() + 16, 2056) : BitwiseEdc(s.data(), 2064);
    for (int i = 0; i < 4; ++i)
        s[(mode == 2 ? 2072 : 2064) + i] = static_cast<uint8_t>(edc >> (8 * i));
    return s;
}

// A raw image of `sectors` sectors whose user data is UserByte().
inline std::vector<uint8_t> RawImage(uint32_t sectors, int mode) {
    std::vector<uint8_t> image;
    std::vector<uint8_t> user(kUser);
    for (uint32_t lba = 0; lba < sectors; ++lba) {
        for (uint32_t i = 0; i < kUser; ++i)
            user[i] = UserByte(lba, i);
        auto s = RawSector(lba, mode, user.data());
        image.insert(image.end(), s.begin(), s.end());
    }
    return image;
}

// A raw image that carries a 2048-byte image's sectors as its user data.
inline std::vector<uint8_t> RawFromCooked(const std::vector<uint8_t>& cooked, int mode) {
    std::vector<uint8_t> image;
    for (uint32_t lba = 0; lba * kUser < cooked.size(); ++lba) {
        std::vector<uint8_t> user(kUser, 0);
        std::copy(cooked.begin() + lba * kUser,
                  cooked.begin() + std::min<size_t>(cooked.size(), (lba + 1) * size_t{kUser}), user.begin());
        auto s = RawSector(lba, mode, user.data());
        image.insert(image.end(), s.begin(), s.end());
    }
    return image;
}

}  // namespace hosttest
