// The codecs of CHD hunks, on Debian's libraries: zlib (raw deflate),
// lzma (LZMA without a stream header), huff (MAME's Huffman coding, our
// own), flac (raw FLAC frames of 16-bit stereo, given a stream header
// here), and the three CD codecs, which compress the sector part and the
// sub-channel part of a hunk's frames apart and leave out the sync pattern
// and the error-correction bytes of the sectors whose ECC was right, to be
// made again. Internal to the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace host {

class HunkDecoder {
public:
    virtual ~HunkDecoder() = default;
    // Decodes the `length` stored bytes at `source` into the `hunkBytes`
    // bytes at `hunk`, all of them. False with the reason in *why.
    virtual bool Decode(const uint8_t* source, size_t length, uint8_t* hunk, size_t hunkBytes,
                        std::string* why) = 0;
};

// A decoder for the codec `tag` and hunks of `hunkBytes`; null for a tag
// this reader does not know, or when a library could not set one up (*why
// says which).
std::unique_ptr<HunkDecoder> NewHunkDecoder(uint32_t tag, uint32_t hunkBytes, std::string* why);
// Whether `tag` names a codec NewHunkDecoder makes.
bool IsKnownCodec(uint32_t tag);
// A codec's tag as its four letters, or in hexadecimal where they are not
// printable.
std::string CodecName(uint32_t tag);

// ---- CD sectors ----------------------------------------------------------

// The 12-byte sync pattern that starts every data sector.
extern const uint8_t kCdSyncPattern[12];
// Writes the P and Q error-correction bytes (ECMA-130, annex A) of the
// 2352-byte sector at `sector` from its header, data and EDC; a Mode 2
// sector's header counts as zeros, as it does for Form 1.
void GenerateCdEcc(uint8_t* sector);

}  // namespace host
