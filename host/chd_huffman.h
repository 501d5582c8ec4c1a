// MAME's Huffman coding as CHDs use it: the compressed hunk map (16 codes
// of at most 8 bits, the tree written as run-length coded code lengths) and
// the "huff" codec (256 codes of at most 16 bits, the tree's code lengths
// themselves Huffman coded by a small tree of 24 codes). Codes are
// canonical, assigned from the longest length to the shortest, each
// length's codes in the order of their symbols; bits are read from the most
// significant bit of each byte on. Internal to the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace host {

// Reads bits, most significant first, from a buffer of `size` bytes. Bits
// past the end read as zeros and mark the reader as overrun, which its user
// checks once its reading is done (as MAME's format is read: a code may be
// peeked past the end as long as it is not taken).
class BitReader {
public:
    BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    // `count` bits (0 to 32), taken.
    uint32_t Read(int count) {
        const uint32_t value = Peek(count);
        Skip(count);
        return value;
    }
    // The next `count` bits (0 to 32), not taken.
    uint32_t Peek(int count) const;
    void Skip(int count) { position_ += static_cast<uint64_t>(count); }
    bool Overrun() const { return position_ > static_cast<uint64_t>(size_) * 8; }
    // Whole bytes taken, a partly taken byte counted as taken.
    size_t BytesTaken() const { return static_cast<size_t>((position_ + 7) / 8); }

private:
    const uint8_t* data_;
    size_t size_;
    uint64_t position_ = 0;   // in bits
};

class HuffmanDecoder {
public:
    HuffmanDecoder(int codes, int maxBits);
    // The tree as the map writes it. False when its code lengths make no
    // prefix code of at most maxBits bits.
    bool ImportRleTree(BitReader& bits);
    // The tree as the huff codec writes it.
    bool ImportHuffmanTree(BitReader& bits);
    // The next symbol; -1 for bits that begin no code of the tree.
    int Decode(BitReader& bits) const {
        const uint16_t entry = lookup_[bits.Peek(maxBits_)];
        const int length = entry & 0x1f;
        if (length == 0)
            return -1;
        bits.Skip(length);
        return entry >> 5;
    }

private:
    bool BuildTable();
    int codes_;
    int maxBits_;
    std::vector<uint8_t> lengths_;
    std::vector<uint16_t> lookup_;   // symbol << 5 | length; 0 where no code begins
};

}  // namespace host
