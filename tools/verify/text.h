// Numbers and block ranges as isofs verify writes them for people.
#pragma once

#include <cstdint>
#include <string>

namespace isofs::verify {

// "1,200,113"
std::string Number(uint64_t n);
// "blocks 1,200,113–1,200,140", "block 7"
std::string BlockRange(uint64_t first, uint64_t count);
// "1 file", "3 files"
std::string Count(uint64_t n, const char* one, const char* many);

}  // namespace isofs::verify
