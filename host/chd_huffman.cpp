// MAME's canonical Huffman codes: reading the two forms of a tree and the
// table that decodes a code in one look-up.
#include "host/chd_huffman.h"

#include <algorithm>

namespace host {

uint32_t BitReader::Peek(int count) const {
    if (count <= 0)
        return 0;
    // The 40 bits from the byte that holds the next bit on, zeros past the
    // end, then the `count` that start at the bit.
    const uint64_t byte = position_ / 8;
    uint64_t window = 0;
    for (uint64_t i = 0; i < 5; ++i)
        window = (window << 8) | (byte + i < size_ ? data_[byte + i] : 0);
    const int skip = static_cast<int>(position_ % 8);
    return static_cast<uint32_t>((window >> (40 - skip - count)) & ((uint64_t{1} << count) - 1));
}

HuffmanDecoder::HuffmanDecoder(int codes, int maxBits)
    : codes_(codes), maxBits_(maxBits), lengths_(static_cast<size_t>(codes), 0),
      lookup_(size_t{1} << maxBits, 0) {}

bool HuffmanDecoder::ImportRleTree(BitReader& bits) {
    // Each length in a field whose width follows from the longest code; 1
    // escapes: 1 again is a length of 1, any other length L is followed by
    // a count N, and L stands for N + 3 codes.
    const int width = maxBits_ >= 16 ? 5 : maxBits_ >= 8 ? 4 : 3;
    int code = 0;
    while (code < codes_) {
        const int length = static_cast<int>(bits.Read(width));
        if (length != 1) {
            lengths_[code++] = static_cast<uint8_t>(length);
            continue;
        }
        const int repeated = static_cast<int>(bits.Read(width));
        if (repeated == 1) {
            lengths_[code++] = 1;
            continue;
        }
        const int count = static_cast<int>(bits.Read(width)) + 3;
        if (count > codes_ - code)
            return false;
        std::fill_n(lengths_.begin() + code, count, static_cast<uint8_t>(repeated));
        code += count;
    }
    return !bits.Overrun() && BuildTable();
}

bool HuffmanDecoder::ImportHuffmanTree(BitReader& bits) {
    // The small tree: 24 codes of at most 6 bits. Symbol 0's length comes
    // first, then the first symbol after 0 that has a length; from there on
    // each symbol's length in 3 bits, where 7 stands for none and ends the
    // list (the rest have none).
    HuffmanDecoder small(24, 6);
    small.lengths_[0] = static_cast<uint8_t>(bits.Read(3));
    const int start = static_cast<int>(bits.Read(3)) + 1;
    bool ended = false;
    for (int i = 1; i < 24; ++i) {
        if (i < start || ended) {
            small.lengths_[i] = 0;
            continue;
        }
        const int length = static_cast<int>(bits.Read(3));
        ended = length == 7;
        small.lengths_[i] = static_cast<uint8_t>(ended ? 0 : length);
    }
    if (!small.BuildTable())
        return false;

    // The lengths of the large tree through the small one: symbol S > 0 is
    // the length S - 1; 0 repeats the last length 2 to 8 times, or 9 and
    // more with a count in as many bits as the number of codes less 9 needs.
    int countBits = 0;
    for (uint32_t n = static_cast<uint32_t>(codes_ - 9); n != 0; n >>= 1)
        ++countBits;
    int code = 0;
    int last = 0;
    while (code < codes_) {
        const int symbol = small.Decode(bits);
        if (symbol < 0 || bits.Overrun())
            return false;
        if (symbol != 0) {
            last = symbol - 1;
            lengths_[code++] = static_cast<uint8_t>(last);
            continue;
        }
        int count = static_cast<int>(bits.Read(3)) + 2;
        if (count == 9)
            count += static_cast<int>(bits.Read(countBits));
        // A run past the last code is cut at it, as the format's writer
        // reads it.
        for (; count > 0 && code < codes_; --count)
            lengths_[code++] = static_cast<uint8_t>(last);
    }
    return !bits.Overrun() && BuildTable();
}

bool HuffmanDecoder::BuildTable() {
    // How many codes of each length; the first code of each length, from
    // the longest on: the codes of one length take up an even number of
    // places in the length one shorter, or the lengths make no prefix code.
    uint32_t count[33] = {};
    for (uint8_t length : lengths_) {
        if (length > maxBits_)
            return false;
        ++count[length];
    }
    uint32_t first[33] = {};
    uint32_t next = 0;
    for (int length = 32; length > 0; --length) {
        const uint32_t places = next + count[length];
        if (length != 1 && places % 2 != 0)
            return false;
        first[length] = next;
        next = places / 2;
    }
    std::fill(lookup_.begin(), lookup_.end(), 0);
    for (int symbol = 0; symbol < codes_; ++symbol) {
        const int length = lengths_[symbol];
        if (length == 0)
            continue;
        const uint32_t code = first[length]++;
        const int shift = maxBits_ - length;
        const uint64_t from = uint64_t{code} << shift;
        const uint64_t to = uint64_t{code + 1} << shift;
        if (to > lookup_.size())
            return false;
        std::fill(lookup_.begin() + static_cast<ptrdiff_t>(from), lookup_.begin() + static_cast<ptrdiff_t>(to),
                  static_cast<uint16_t>((symbol << 5) | length));
    }
    return true;
}

}  // namespace host
