// Numbers and block ranges for people (see text.h).
#include "tools/verify/text.h"

namespace isofs::verify {

// Formats numbers, block ranges and counted nouns for messages; the other two functions group
// their digits through Number.
std::string Number(uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    const size_t lead = digits.size() % 3;
    for (size_t i = 0; i < digits.size(); ++i) {
        // For 12345 lead is 2, so the comma goes in before index 2, giving 12,345.
        if (i != 0 && (i + 3 - lead) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string BlockRange(uint64_t first, uint64_t count) {
    if (count == 1) return "block " + Number(first);
    return "blocks " + Number(first) + "\u2013" + Number(first + count - 1);
}

std::string Count(uint64_t n, const char* one, const char* many) {
    return Number(n) + " " + (n == 1 ? one : many);
}

}  // namespace isofs::verify
