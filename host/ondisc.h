// The few ISO 9660 on-disc facts the host reads for itself (the volume
// descriptor set for info, the directory walk behind the option hints, where
// a file's data starts): block size, directory record offsets (ECMA-119
// 9.1) and the little-endian readers. The module keeps its own in iso/; the
// host never includes the module.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host::ondisc {

inline constexpr uint64_t kBlock = 2048;

// Directory record (ECMA-119 9.1): numbers both-endian, little-endian half first.
inline constexpr size_t kRecLength = 0;
inline constexpr size_t kRecExtent = 2;
inline constexpr size_t kRecDataLength = 10;
inline constexpr size_t kRecFlags = 25;
inline constexpr size_t kRecNameLength = 32;
inline constexpr size_t kRecName = 33;   // also the size of the fixed part
inline constexpr uint8_t kFlagDirectory = 0x02;
inline constexpr uint8_t kFlagNotFinal = 0x80;

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace host::ondisc
