// Decoders of CHD hunks: zlib and lzma through Debian's zlib and liblzma,
// FLAC through libFLAC, MAME's Huffman coding through chd_huffman, and the
// CD codecs built on them; and the CD sector's error-correction bytes,
// which the CD codecs leave out and which are made again here.
#include "host/chd_codecs.h"

#include <FLAC/stream_decoder.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/chd.h"
#include "host/chd_huffman.h"
#include "host/shared_library.h"

namespace host {

const uint8_t kCdSyncPattern[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};

// ---- the error-correction bytes of a CD sector (ECMA-130, annex A) --------

namespace {

// GF(2^8) with the field polynomial x^8 + x^4 + x^3 + x^2 + 1; alpha = 2.
struct GaloisField {
    uint8_t exp[512];
    uint8_t log[256];
    GaloisField() {
        unsigned value = 1;
        for (int i = 0; i < 255; ++i) {
            exp[i] = exp[i + 255] = static_cast<uint8_t>(value);
            log[value] = static_cast<uint8_t>(i);
            value <<= 1;
            if (value & 0x100)
                value ^= 0x11D;
        }
        exp[510] = exp[511] = exp[0];
        log[0] = 0;
    }
    uint8_t Multiply(uint8_t a, uint8_t b) const { return a && b ? exp[log[a] + log[b]] : 0; }
};
const GaloisField gField;

// The ECC covers the 2064 bytes from the header on (header, user data, EDC
// and the 8 bytes after it in Mode 1; subheader in Mode 2 Form 1) as two
// planes of 1032 symbols, the bytes at even and at odd offsets. In each
// plane the symbols S(0..1031) stand in 24 rows of 43; P parity is written
// as S(1032..1117), two rows more, Q parity as S(1118..1169).
constexpr size_t kEccFirstByte = 12;
constexpr size_t kPParityAt = 2076, kQParityAt = 2248;
constexpr int kPVectors = 43, kPSymbols = 24;   // columns of 24 data symbols
constexpr int kQVectors = 26, kQSymbols = 43;   // diagonals of 43 symbols
constexpr int kQSpan = 1118;                    // the symbols the Q diagonals wrap within

// Two parity symbols (x, y) after the `count` symbols v[0..count-1] such
// that, over all count + 2 symbols V(i), sum V(i) = 0 and
// sum alpha^(count + 1 - i) V(i) = 0: with A the sum of the given symbols
// and B their weighted sum, x = (A + B) / (alpha + 1) and y = A + x.
template <typename At>
void Parity(int count, At v, uint8_t* x, uint8_t* y) {
    uint8_t sum = 0, weighted = 0;
    for (int i = 0; i < count; ++i) {
        const uint8_t symbol = v(i);
        sum ^= symbol;
        weighted = gField.Multiply(weighted, 2) ^ symbol;   // sum alpha^(count - 1 - i) V(i)
    }
    weighted = gField.Multiply(weighted, 4);                // times alpha^2
    static const uint8_t kInverseOfAlphaPlusOne = gField.exp[255 - gField.log[3]];
    *x = gField.Multiply(sum ^ weighted, kInverseOfAlphaPlusOne);
    *y = sum ^ *x;
}

}  // namespace

void GenerateCdEcc(uint8_t* sector) {
    // A Mode 2 header takes no part in the ECC: its bytes count as zeros.
    uint8_t header[4] = {};
    const bool mode2 = sector[15] == 2;
    if (mode2) {
        std::memcpy(header, sector + 12, 4);
        std::memset(sector + 12, 0, 4);
    }
    for (int plane = 0; plane < 2; ++plane) {
        auto symbol = [&](int n) -> uint8_t& { return sector[kEccFirstByte + 2 * n + plane]; };
        for (int column = 0; column < kPVectors; ++column) {
            Parity(kPSymbols, [&](int row) { return symbol(kPVectors * row + column); },
                   &symbol(kPVectors * kPSymbols + column), &symbol(kPVectors * (kPSymbols + 1) + column));
        }
        for (int diagonal = 0; diagonal < kQVectors; ++diagonal) {
            Parity(kQSymbols, [&](int m) { return symbol((44 * m + 43 * diagonal) % kQSpan); },
                   &symbol(kQSpan + diagonal), &symbol(kQSpan + kQVectors + diagonal));
        }
    }
    static_assert(kEccFirstByte + 2 * (kPVectors * kPSymbols) == kPParityAt);
    static_assert(kEccFirstByte + 2 * kQSpan == kQParityAt);
    if (mode2)
        std::memcpy(sector + 12, header, 4);
}

// ---- the codecs ------------------------------------------------------------

namespace {

// liblzma and libFLAC are loaded by the first hunk decoder that needs one
// (see host/shared_library.h): most images are no CHD, and most CHDs of
// data use neither. zlib stays linked: the module needs it anyway.
struct Lzma {
    decltype(&lzma_raw_decoder) rawDecoder;
    decltype(&lzma_code) code;
    decltype(&lzma_end) end;
};
struct Flac {
    decltype(&FLAC__stream_decoder_new) newDecoder;
    decltype(&FLAC__stream_decoder_delete) deleteDecoder;
    decltype(&FLAC__stream_decoder_init_stream) initStream;
    decltype(&FLAC__stream_decoder_process_single) processSingle;
    decltype(&FLAC__stream_decoder_get_state) getState;
    decltype(&FLAC__stream_decoder_get_decode_position) getDecodePosition;
    decltype(&FLAC__stream_decoder_finish) finish;
};

Lzma gLzma;
Flac gFlac;

bool LoadLzma(std::string* why) {
    static OnceLoaded once;
    return once.Get(
        [](std::string* reason) {
            void* library =
                OpenSharedLibrary({"liblzma.so.5"}, "CHD hunks in LZMA", "liblzma", "liblzma5", reason);
            if (library == nullptr) return false;
            Lzma l{};
            if (!TakeSymbol(library, "lzma_raw_decoder", &l.rawDecoder) ||
                !TakeSymbol(library, "lzma_code", &l.code) || !TakeSymbol(library, "lzma_end", &l.end)) {
                *reason = MissingSymbol("liblzma.so.5");
                return false;
            }
            gLzma = l;
            return true;
        },
        why);
}

bool LoadFlac(std::string* why) {
    static OnceLoaded once;
    return once.Get(
        [](std::string* reason) {
            // libFLAC 1.3 to 1.5 (Debian's libflac8, libflac12 and libflac14)
            // share the stream decoder's interface.
            void* library = OpenSharedLibrary({"libFLAC.so.12", "libFLAC.so.14", "libFLAC.so.8"},
                                              "CHD hunks in FLAC", "libFLAC", "libflac12", reason);
            if (library == nullptr) return false;
            Flac f{};
            if (!TakeSymbol(library, "FLAC__stream_decoder_new", &f.newDecoder) ||
                !TakeSymbol(library, "FLAC__stream_decoder_delete", &f.deleteDecoder) ||
                !TakeSymbol(library, "FLAC__stream_decoder_init_stream", &f.initStream) ||
                !TakeSymbol(library, "FLAC__stream_decoder_process_single", &f.processSingle) ||
                !TakeSymbol(library, "FLAC__stream_decoder_get_state", &f.getState) ||
                !TakeSymbol(library, "FLAC__stream_decoder_get_decode_position", &f.getDecodePosition) ||
                !TakeSymbol(library, "FLAC__stream_decoder_finish", &f.finish)) {
                *reason = MissingSymbol("libFLAC.so.12");
                return false;
            }
            gFlac = f;
            return true;
        },
        why);
}

// Raw deflate (no zlib header), the whole output in one go.
class ZlibDecoder : public HunkDecoder {
public:
    ZlibDecoder() { ready_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK; }
    ~ZlibDecoder() override {
        if (ready_)
            inflateEnd(&stream_);
    }
    bool ready() const { return ready_; }
    bool Decode(const uint8_t* source, size_t length, uint8_t* hunk, size_t hunkBytes,
                std::string* why) override {
        if (!ready_ || inflateReset(&stream_) != Z_OK) {
            *why = "zlib cannot be set up";
            return false;
        }
        stream_.next_in = const_cast<Bytef*>(source);
        stream_.avail_in = static_cast<uInt>(length);
        stream_.next_out = hunk;
        stream_.avail_out = static_cast<uInt>(hunkBytes);
        const int result = inflate(&stream_, Z_FINISH);
        if ((result != Z_STREAM_END && result != Z_BUF_ERROR && result != Z_OK) ||
            stream_.total_out != hunkBytes) {
            *why = "the deflate data does not decompress" +
                   std::string(stream_.msg ? std::string(" (") + stream_.msg + ")" : "");
            return false;
        }
        return true;
    }

private:
    z_stream stream_{};
    bool ready_ = false;
};

// LZMA as MAME's encoder writes it: literal context bits 3, literal
// position bits 0, position bits 2, no end marker; the decoder is told the
// size instead. A dictionary as large as the output serves every match.
class LzmaDecoder : public HunkDecoder {
public:
    ~LzmaDecoder() override {
        if (started_)
            gLzma.end(&stream_);
    }
    bool Decode(const uint8_t* source, size_t length, uint8_t* hunk, size_t hunkBytes,
                std::string* why) override {
        lzma_options_lzma options{};
        options.dict_size = std::max<uint32_t>(LZMA_DICT_SIZE_MIN, static_cast<uint32_t>(hunkBytes));
        options.lc = 3;
        options.lp = 0;
        options.pb = 2;
        options.ext_flags = 0;
        options.ext_size_low = static_cast<uint32_t>(hunkBytes);
        options.ext_size_high = 0;
        const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
        started_ = true;   // LoadLzma has succeeded: this codec was made only then
        if (gLzma.rawDecoder(&stream_, filters) != LZMA_OK) {
            *why = "liblzma cannot be set up";
            return false;
        }
        stream_.next_in = source;
        stream_.avail_in = length;
        stream_.next_out = hunk;
        stream_.avail_out = hunkBytes;
        const lzma_ret result = gLzma.code(&stream_, LZMA_FINISH);
        if (result != LZMA_STREAM_END || stream_.avail_out != 0) {
            *why = "the LZMA data does not decompress";
            return false;
        }
        return true;
    }

private:
    lzma_stream stream_ = LZMA_STREAM_INIT;
    bool started_ = false;
};

class HuffDecoder : public HunkDecoder {
public:
    bool Decode(const uint8_t* source, size_t length, uint8_t* hunk, size_t hunkBytes,
                std::string* why) override {
        BitReader bits(source, length);
        HuffmanDecoder decoder(256, 16);
        if (!decoder.ImportHuffmanTree(bits)) {
            *why = "the Huffman tree does not decode";
            return false;
        }
        for (size_t i = 0; i < hunkBytes; ++i) {
            const int symbol = decoder.Decode(bits);
            if (symbol < 0 || bits.Overrun()) {
                *why = "the Huffman data does not decode";
                return false;
            }
            hunk[i] = static_cast<uint8_t>(symbol);
        }
        return true;
    }
};

// Raw FLAC frames of 16-bit stereo at 44.1 kHz, which chdman writes without
// the stream's header: libFLAC is given one made here (the "fLaC" marker
// and a STREAMINFO block of those values) before the frames.
class FlacFrames {
public:
    // The decoder is made by the first Decode, once LoadFlac has succeeded.
    FlacFrames() = default;
    ~FlacFrames() {
        if (decoder_)
            gFlac.deleteDecoder(decoder_);
    }
    // Decodes `samples` stereo samples into `out` (4 bytes each, big- or
    // little-endian as asked) from the frames at `source`; *used gets the
    // bytes the frames took.
    bool Decode(const uint8_t* source, size_t length, uint32_t blockSize, uint8_t* out, size_t samples,
                bool bigEndian, size_t* used, std::string* why) {
        if (!decoder_ && !(decoder_ = gFlac.newDecoder())) {
            *why = "libFLAC cannot be set up";
            return false;
        }
        MakeHeader(blockSize);
        source_ = source;
        length_ = length;
        delivered_ = 0;
        out_ = out;
        wanted_ = samples;
        produced_ = 0;
        bigEndian_ = bigEndian;
        failed_ = false;
        if (gFlac.initStream(decoder_, &ReadCallback, nullptr, &TellCallback, nullptr, nullptr, &WriteCallback, nullptr,
                             &ErrorCallback, this) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
            *why = "libFLAC cannot be set up";
            return false;
        }
        // One frame at least per step: the steps are bounded by the samples.
        bool ok = true;
        for (size_t steps = 0; ok && produced_ < wanted_; ++steps) {
            if (steps > wanted_ + 4 || !gFlac.processSingle(decoder_) || failed_ ||
                gFlac.getState(decoder_) == FLAC__STREAM_DECODER_END_OF_STREAM)
                ok = false;
        }
        FLAC__uint64 position = 0;
        if (ok && (!gFlac.getDecodePosition(decoder_, &position) ||
                   position < header_.size() || position - header_.size() > length))
            ok = false;
        gFlac.finish(decoder_);
        if (!ok || failed_) {
            *why = "the FLAC data does not decode";
            return false;
        }
        *used = static_cast<size_t>(position - header_.size());
        return true;
    }

private:
    void MakeHeader(uint32_t blockSize) {
        // STREAMINFO (34 bytes): least and most block size (16 bits each),
        // least and most frame size (24 each, 0: not known), sample rate
        // (20 bits), channels - 1 (3), bits per sample - 1 (5), samples in
        // all (36, 0: not known), MD5 (128, 0: none). The block size is the
        // one chdman encodes with: libFLAC places a frame of a stream of
        // fixed blocks by its number times that size, and fills a gap it
        // sees with silence.
        const uint32_t block = std::min<uint32_t>(blockSize, 65535);
        const uint32_t rate = 44100;
        header_ = {'f', 'L', 'a', 'C', 0x80 /* last block, STREAMINFO */, 0, 0, 34};
        const uint8_t info[18] = {
            uint8_t(block >> 8), uint8_t(block), uint8_t(block >> 8), uint8_t(block), 0, 0, 0, 0, 0, 0,
            uint8_t(rate >> 12), uint8_t(rate >> 4), uint8_t(((rate & 0xF) << 4) | (1 << 1) | (15 >> 4)),
            uint8_t((15 & 0xF) << 4), 0, 0, 0, 0};
        header_.insert(header_.end(), info, info + sizeof(info));
        header_.resize(header_.size() + 16, 0);   // MD5
    }

    static FLAC__StreamDecoderReadStatus ReadCallback(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                                      size_t* bytes, void* data) {
        auto* self = static_cast<FlacFrames*>(data);
        const size_t total = self->header_.size() + self->length_;
        const size_t n = std::min(*bytes, total - self->delivered_);
        for (size_t i = 0; i < n;) {
            const size_t at = self->delivered_ + i;
            if (at < self->header_.size()) {
                const size_t part = std::min(n - i, self->header_.size() - at);
                std::memcpy(buffer + i, self->header_.data() + at, part);
                i += part;
            } else {
                std::memcpy(buffer + i, self->source_ + (at - self->header_.size()), n - i);
                i = n;
            }
        }
        self->delivered_ += n;
        *bytes = n;
        return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }

    static FLAC__StreamDecoderTellStatus TellCallback(const FLAC__StreamDecoder*, FLAC__uint64* offset,
                                                      void* data) {
        *offset = static_cast<FlacFrames*>(data)->delivered_;
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }

    static FLAC__StreamDecoderWriteStatus WriteCallback(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                        const FLAC__int32* const channels[], void* data) {
        auto* self = static_cast<FlacFrames*>(data);
        const uint32_t count = frame->header.blocksize;
        if (frame->header.channels != 2 || frame->header.bits_per_sample != 16 ||
            count > self->wanted_ - self->produced_) {
            self->failed_ = true;
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        uint8_t* out = self->out_ + self->produced_ * 4;
        for (uint32_t i = 0; i < count; ++i) {
            for (int c = 0; c < 2; ++c) {
                const auto v = static_cast<uint16_t>(channels[c][i]);
                out[0] = static_cast<uint8_t>(self->bigEndian_ ? v >> 8 : v);
                out[1] = static_cast<uint8_t>(self->bigEndian_ ? v : v >> 8);
                out += 2;
            }
        }
        self->produced_ += count;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    static void ErrorCallback(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) {
        static_cast<FlacFrames*>(data)->failed_ = true;
    }

    FLAC__StreamDecoder* decoder_ = nullptr;
    std::vector<uint8_t> header_;
    const uint8_t* source_ = nullptr;
    size_t length_ = 0, delivered_ = 0;
    uint8_t* out_ = nullptr;
    size_t wanted_ = 0, produced_ = 0;
    bool bigEndian_ = false, failed_ = false;
};

// chdman's block sizes: a quarter of the bytes (one stereo sample is 4),
// halved until at most `largest`.
uint32_t FlacBlockSize(size_t bytes, uint32_t largest) {
    uint32_t size = static_cast<uint32_t>(bytes / 4);
    while (size > largest)
        size /= 2;
    return size;
}

// The flac codec of a plain CHD: a byte saying in which order the samples'
// bytes stand ('L' little-endian, 'B' big-endian), then the frames.
class FlacDecoder : public HunkDecoder {
public:
    bool Decode(const uint8_t* source, size_t length, uint8_t* hunk, size_t hunkBytes,
                std::string* why) override {
        if (hunkBytes % 4 != 0 || length < 1 || (source[0] != 'L' && source[0] != 'B')) {
            *why = "the FLAC data does not decode";
            return false;
        }
        size_t used = 0;
        return flac_.Decode(source + 1, length - 1, FlacBlockSize(hunkBytes, 2048), hunk, hunkBytes / 4,
                            source[0] == 'B', &used, why);
    }

private:
    FlacFrames flac_;
};

// The CD codecs: a hunk of F frames is stored as the sector parts (F times
// 2352 bytes, one run) compressed by the base codec and the sub-channel
// parts (F times 96) compressed by zlib. Before them cdzl and cdlz write a
// bitmap of F bits, set for each sector whose sync pattern and ECC were
// left out, and the base part's length in 2 bytes (3 for hunks of 64 KiB and
// more); cdfl writes the FLAC frames of the sector parts (big-endian
// samples, as chdman stores audio) and the zlib data after them.
class CdDecoder : public HunkDecoder {
public:
    enum class Base { kZlib, kLzma, kFlac };
    explicit CdDecoder(Base base) : base_(base) {}
    bool ready() const { return subcode_.ready() && (base_ != Base::kZlib || zlib_.ready()); }

    bool Decode(const uint8_t* source, size_t length, uint8_t* hunk, size_t hunkBytes,
                std::string* why) override {
        const size_t frames = hunkBytes / kCdFrameBytes;
        const size_t sectorBytes = frames * kCdFrameSectorBytes;
        const size_t subcodeBytes = frames * kCdFrameSubcodeBytes;
        sectors_.resize(sectorBytes);
        subcodes_.resize(subcodeBytes);
        size_t bitmapBytes = 0;
        size_t subcodeAt = 0;
        if (base_ == Base::kFlac) {
            size_t used = 0;
            if (!flac_.Decode(source, length, FlacBlockSize(sectorBytes, kCdFrameSectorBytes), sectors_.data(),
                              sectorBytes / 4, true, &used, why))
                return false;
            subcodeAt = used;
        } else {
            bitmapBytes = (frames + 7) / 8;
            const size_t lengthBytes = hunkBytes < 65536 ? 2 : 3;
            if (length < bitmapBytes + lengthBytes) {
                *why = "the CD hunk is shorter than its header";
                return false;
            }
            size_t baseLength = 0;
            for (size_t i = 0; i < lengthBytes; ++i)
                baseLength = (baseLength << 8) | source[bitmapBytes + i];
            const size_t baseAt = bitmapBytes + lengthBytes;
            if (baseLength > length - baseAt) {
                *why = "the CD hunk's sector data runs past its stored bytes";
                return false;
            }
            HunkDecoder& base = base_ == Base::kZlib ? static_cast<HunkDecoder&>(zlib_) : lzma_;
            if (!base.Decode(source + baseAt, baseLength, sectors_.data(), sectorBytes, why))
                return false;
            subcodeAt = baseAt + baseLength;
        }
        if (!subcode_.Decode(source + subcodeAt, length - subcodeAt, subcodes_.data(), subcodeBytes, why)) {
            *why = "sub-channel data: " + *why;
            return false;
        }
        for (size_t f = 0; f < frames; ++f) {
            uint8_t* frame = hunk + f * kCdFrameBytes;
            std::memcpy(frame, sectors_.data() + f * kCdFrameSectorBytes, kCdFrameSectorBytes);
            std::memcpy(frame + kCdFrameSectorBytes, subcodes_.data() + f * kCdFrameSubcodeBytes,
                        kCdFrameSubcodeBytes);
            if (bitmapBytes && (source[f / 8] & (1u << (f % 8)))) {
                std::memcpy(frame, kCdSyncPattern, sizeof(kCdSyncPattern));
                GenerateCdEcc(frame);
            }
        }
        return true;
    }

private:
    Base base_;
    ZlibDecoder zlib_;
    LzmaDecoder lzma_;
    FlacFrames flac_;
    ZlibDecoder subcode_;
    std::vector<uint8_t> sectors_, subcodes_;
};

}  // namespace

bool IsKnownCodec(uint32_t tag) {
    switch (tag) {
        case kCodecZlib:
        case kCodecLzma:
        case kCodecHuffman:
        case kCodecFlac:
        case kCodecCdZlib:
        case kCodecCdLzma:
        case kCodecCdFlac:
            return true;
        default:
            return false;
    }
}

std::string CodecName(uint32_t tag) {
    std::string name;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>(tag >> shift);
        if (c < 0x21 || c > 0x7e) {
            char hex[16];
            std::snprintf(hex, sizeof(hex), "0x%08x", tag);
            return hex;
        }
        name += c;
    }
    return name;
}

std::unique_ptr<HunkDecoder> NewHunkDecoder(uint32_t tag, uint32_t hunkBytes, std::string* why) {
    const bool cd = tag == kCodecCdZlib || tag == kCodecCdLzma || tag == kCodecCdFlac;
    if (cd && (hunkBytes == 0 || hunkBytes % kCdFrameBytes != 0)) {
        *why = "codec " + CodecName(tag) + " needs hunks of whole 2448-byte frames, not " +
               std::to_string(hunkBytes) + " bytes";
        return nullptr;
    }
    if ((tag == kCodecLzma || tag == kCodecCdLzma) && !LoadLzma(why))
        return nullptr;
    if ((tag == kCodecFlac || tag == kCodecCdFlac) && !LoadFlac(why))
        return nullptr;
    switch (tag) {
        case kCodecZlib: {
            auto decoder = std::make_unique<ZlibDecoder>();
            if (decoder->ready())
                return decoder;
            break;
        }
        case kCodecLzma:
            return std::make_unique<LzmaDecoder>();
        case kCodecHuffman:
            return std::make_unique<HuffDecoder>();
        case kCodecFlac:
            return std::make_unique<FlacDecoder>();
        case kCodecCdZlib:
        case kCodecCdLzma:
        case kCodecCdFlac: {
            auto decoder = std::make_unique<CdDecoder>(tag == kCodecCdZlib   ? CdDecoder::Base::kZlib
                                                       : tag == kCodecCdLzma ? CdDecoder::Base::kLzma
                                                                             : CdDecoder::Base::kFlac);
            if (decoder->ready())
                return decoder;
            break;
        }
        default:
            *why = "codec " + CodecName(tag) + " is not one this reader knows";
            return nullptr;
    }
    *why = "zlib cannot be set up";
    return nullptr;
}

}  // namespace host
