// Buffers of large reads. Each starts on a page: one from malloc starts 16
// bytes into a cache line, and the kernel's copy from the page cache into
// it runs measurably slower (1 GiB through `isofs cat`: 47 ms into a
// malloc'ed buffer, 41 ms into one on a page), as do copies out of it.
// Left untouched until used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace isofs {

inline constexpr size_t kBufferAlign = 4096;

struct BufferFree {
    void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t{kBufferAlign}); }
};
using Buffer = std::unique_ptr<uint8_t[], BufferFree>;

inline Buffer NewBuffer(size_t size) {
    return Buffer(static_cast<uint8_t*>(::operator new[](size, std::align_val_t{kBufferAlign})));
}

}  // namespace isofs
