// Byte builders for ISO 9660 test images; see image_builder.h.
#include "tests/support/image_builder.h"

#include <algorithm>
#include <stdexcept>

namespace image {

// ---- numbers ----------------------------------------------------------------

namespace {
// Only ever lengthens, filling with zeros, so a write inside the existing bytes leaves the size
// alone. The Put functions call it before they index, which lets callers start from an empty
// vector.
void Grow(Bytes& b, size_t size) {
    if (b.size() < size)
        b.resize(size, 0);
}

// Fills exactly `width` bytes: longer text is cut and shorter text is followed by `pad`. It does
// not grow the vector, so b must already reach at + width.
void PutText(Bytes& b, size_t at, size_t width, const std::string& text, char pad) {
    for (size_t i = 0; i < width; ++i)
        b[at + i] = static_cast<uint8_t>(i < text.size() ? text[i] : pad);
}

// Like PutText it writes without growing; the caller provides the seven bytes. A negative
// gmtOffset is stored as its two's complement, so -4 (one hour west) becomes 0xFC.
void PutDate7(Bytes& b, size_t at, const Date& d) {
    b[at + 0] = d.year;
    b[at + 1] = d.month;
    b[at + 2] = d.day;
    b[at + 3] = d.hour;
    b[at + 4] = d.minute;
    b[at + 5] = d.second;
    b[at + 6] = static_cast<uint8_t>(d.gmtOffset);
}

// Tens go in the high nibble and units in the low one: 74 becomes 0x74. Only values up to 99 give
// two decimal digits.
uint8_t Bcd(uint32_t v) { return static_cast<uint8_t>(((v / 10) << 4) | (v % 10)); }
}  // namespace

void PutU8(Bytes& b, size_t at, uint8_t v) {
    Grow(b, at + 1);
    b[at] = v;
}
void PutLE16(Bytes& b, size_t at, uint16_t v) {
    Grow(b, at + 2);
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void PutBE16(Bytes& b, size_t at, uint16_t v) {
    Grow(b, at + 2);
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
void PutLE32(Bytes& b, size_t at, uint32_t v) {
    Grow(b, at + 4);
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutBE32(Bytes& b, size_t at, uint32_t v) {
    Grow(b, at + 4);
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}
void PutBoth16(Bytes& b, size_t at, uint16_t v) {
    PutLE16(b, at, v);
    PutBE16(b, at + 2, v);
}
// The value 0x12 comes out as 12 00 00 00 00 00 00 12. Since both halves grow the vector, the
// entry builders below can lay fields one after another at offsets 0, 8, 16 and so on.
void PutBoth32(Bytes& b, size_t at, uint32_t v) {
    PutLE32(b, at, v);
    PutBE32(b, at + 4, v);
}
uint32_t GetLE32(const Bytes& b, size_t at) {
    // at() throws std::out_of_range when fewer than four bytes remain. Each byte is widened to
    // uint32_t first, because shifting a promoted int left by 24 could run into its sign bit.
    return uint32_t{b.at(at)} | (uint32_t{b.at(at + 1)} << 8) | (uint32_t{b.at(at + 2)} << 16) |
           (uint32_t{b.at(at + 3)} << 24);
}

Bytes FromString(std::string_view s) { return Bytes(s.begin(), s.end()); }

// High byte first: the unit 0x0041 becomes 00 41. The zero bytes are part of the string, so its
// size is twice the number of units and c_str() would appear to end early.
std::string Ucs2(std::initializer_list<uint16_t> units) {
    std::string out;
    for (uint16_t u : units) {
        out += static_cast<char>(u >> 8);
        out += static_cast<char>(u & 0xFF);
    }
    return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The values repeat every 256 bytes, so whole blocks made with one seed are equal; give different
// seeds to contents that must be told apart.
Bytes Pattern(size_t size, uint8_t seed) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
}

// ---- directory records ------------------------------------------------------

size_t RecordSize(const Record& r) {
    size_t f = r.identifier.size();
    // The padding byte keeps the System Use area at an even offset. A 4-byte identifier gives 33 +
    // 4 + 1 = 38, while a 1-byte one gives 34 with no padding.
    size_t pad = (r.padding && f % 2 == 0) ? 1 : 0;
    return dr::kFixedSize + f + pad + r.systemUse.size();
}

Bytes MakeRecord(const Record& r) {
    size_t size = RecordSize(r);
    Bytes b(size, 0);
    // An override changes only this byte. The layout of everything after it still follows the true
    // size, so a record can misstate its length without moving its fields.
    b[dr::kLength] = r.lengthOverride ? *r.lengthOverride : static_cast<uint8_t>(size);
    b[dr::kExtAttrLength] = r.extAttrLength;
    PutBoth32(b, dr::kExtent, r.extent);
    PutBoth32(b, dr::kDataLength, r.dataLength);
    PutDate7(b, dr::kDate, r.date);
    b[dr::kFlags] = r.flags;
    b[dr::kUnitSize] = r.unitSize;
    b[dr::kGapSize] = r.gapSize;
    PutBoth16(b, dr::kVolSeqNum, r.volSeqNum);
    b[dr::kIdLength] = r.idLengthOverride ? *r.idLengthOverride
                                          : static_cast<uint8_t>(r.identifier.size());
    std::copy(r.identifier.begin(), r.identifier.end(), b.begin() + dr::kIdentifier);
    // Counting back from the end places System Use after the padding byte, if there is one, and
    // that byte keeps the zero it was created with.
    size_t su = size - r.systemUse.size();
    std::copy(r.systemUse.begin(), r.systemUse.end(), b.begin() + su);
    // Appended last, so the returned vector is longer than RecordSize() by this amount. Layout
    // places the next record after these bytes too.
    b.insert(b.end(), r.trailing.begin(), r.trailing.end());
    return b;
}

Record FileRecord(std::string identifier, uint32_t extent, uint32_t length, Bytes su) {
    Record r;
    r.identifier = std::move(identifier);
    r.extent = extent;
    r.dataLength = length;
    r.systemUse = std::move(su);
    return r;
}

Record DirRecord(std::string identifier, uint32_t extent, uint32_t length, Bytes su) {
    Record r = FileRecord(std::move(identifier), extent, length, std::move(su));
    r.flags = dr::kFlagDirectory;
    return r;
}

// The identifier is built with a count because a plain "\0" literal would convert to an empty
// string, giving identifier length 0 instead of 1.
Record DotRecord(uint32_t extent, uint32_t length, Bytes su) {
    return DirRecord(std::string(1, '\0'), extent, length, std::move(su));
}

Record DotDotRecord(uint32_t extent, uint32_t length, Bytes su) {
    return DirRecord(std::string(1, '\1'), extent, length, std::move(su));
}

// ---- SUSP / RRIP --------------------------------------------------------------

Bytes Entry(std::string_view signature, Bytes data, uint8_t version) {
    // The length is one byte, so data may hold at most 251 bytes before it wraps; 252 bytes would
    // be written as length 0.
    const auto length = static_cast<uint8_t>(4 + data.size());
    return RawEntry(signature, length, version, std::move(data));
}

Bytes RawEntry(std::string_view signature, uint8_t length, uint8_t version, Bytes data) {
    // Sized once and filled: growing a 4-byte vector by insert() trips a
    // false array-bounds warning in GCC 12 at -O3.
    Bytes b(4 + data.size(), 0);
    // A signature shorter than two characters is completed with zero bytes, and characters after
    // the second are ignored.
    b[susp::kSignature] = signature.size() > 0 ? static_cast<uint8_t>(signature[0]) : 0;
    b[susp::kSignature + 1] = signature.size() > 1 ? static_cast<uint8_t>(signature[1]) : 0;
    b[susp::kLength] = length;
    b[susp::kVersion] = version;
    std::copy(data.begin(), data.end(), b.begin() + 4);
    return b;
}

Bytes PX(uint32_t mode, uint32_t nlink, uint32_t uid, uint32_t gid,
         std::optional<uint32_t> serial, uint8_t version) {
    // Four 8-byte fields make 32 data bytes, and Entry adds the 4-byte header for a length of 36.
    // The optional serial adds 8 more, giving 44.
    Bytes d;
    PutBoth32(d, 0, mode);
    PutBoth32(d, 8, nlink);
    PutBoth32(d, 16, uid);
    PutBoth32(d, 24, gid);
    if (serial)
        PutBoth32(d, 32, *serial);
    return Entry("PX", d, version);
}

Bytes NM(uint8_t flags, std::string_view name, uint8_t version) {
    Bytes d{flags};
    d.insert(d.end(), name.begin(), name.end());
    return Entry("NM", d, version);
}

// The content "usr" with flags 0 becomes 00 03 75 73 72. An override changes only the stored
// length, and all content bytes are still written.
Bytes SlComponentBytes(const SlComponent& c) {
    Bytes b(2 + c.content.size(), 0);
    b[0] = c.flags;
    b[1] = c.lengthOverride ? *c.lengthOverride : static_cast<uint8_t>(c.content.size());
    std::copy(c.content.begin(), c.content.end(), b.begin() + 2);
    return b;
}

// Components are packed with no gaps after the flags byte: one holding "usr" gives an entry of 4 +
// 1 + 5 = 10 bytes. Long targets must be split by the caller over several entries, with the
// continue flag set as needed.
Bytes SL(uint8_t flags, const std::vector<SlComponent>& components, uint8_t version) {
    Bytes d{flags};
    for (const SlComponent& c : components) {
        Bytes cb = SlComponentBytes(c);
        d.insert(d.end(), cb.begin(), cb.end());
    }
    return Entry("SL", d, version);
}

Bytes CL(uint32_t block) {
    Bytes d;
    PutBoth32(d, 0, block);
    return Entry("CL", d);
}

Bytes PL(uint32_t block) {
    Bytes d;
    PutBoth32(d, 0, block);
    return Entry("PL", d);
}

Bytes RE() { return Entry("RE", {}); }

Bytes PN(uint32_t high, uint32_t low) {
    Bytes d;
    PutBoth32(d, 0, high);
    PutBoth32(d, 8, low);
    return Entry("PN", d);
}

// The times are written in the order given and their number is not compared with `flags`. For a
// consistent entry the caller passes one time per set bit, in bit order.
Bytes TF(uint8_t flags, const std::vector<Date>& times) {
    Bytes d{flags};
    for (const Date& t : times) {
        size_t at = d.size();
        // PutDate7 does not grow its vector, so the seven bytes must exist before it is called.
        d.resize(at + 7);
        PutDate7(d, at, t);
    }
    return Entry("TF", d);
}

Bytes RR(uint8_t flags) { return Entry("RR", Bytes{flags}); }

Bytes SP(uint8_t skip) { return Entry("SP", Bytes{0xBE, 0xEF, skip}); }

Bytes CE(uint32_t block, uint32_t offset, uint32_t length) {
    Bytes d;
    PutBoth32(d, 0, block);
    PutBoth32(d, 8, offset);
    PutBoth32(d, 16, length);
    return Entry("CE", d);
}

Bytes ST() { return Entry("ST", {}); }

Bytes ER(std::string_view id, std::string_view descriptor, std::string_view source) {
    // Three text lengths and the extension version 1 come before the texts, which have no
    // terminators. The entry takes 8 bytes plus the texts, and the total has to stay within 255.
    Bytes d{static_cast<uint8_t>(id.size()), static_cast<uint8_t>(descriptor.size()),
            static_cast<uint8_t>(source.size()), 1};
    d.insert(d.end(), id.begin(), id.end());
    d.insert(d.end(), descriptor.begin(), descriptor.end());
    d.insert(d.end(), source.begin(), source.end());
    return Entry("ER", d);
}

Bytes XA(uint16_t attributes, uint8_t fileNumber, uint16_t group, uint16_t user) {
    Bytes b(xa::kSize, 0);
    // These fields are big-endian only, unlike the both-endian numbers of the directory record
    // that carries them.
    PutBE16(b, 0, group);
    PutBE16(b, 2, user);
    PutBE16(b, xa::kAttributes, attributes);
    b[xa::kSignature] = 'X';
    b[xa::kSignature + 1] = 'A';
    b[xa::kFileNumber] = fileNumber;
    return b;
}

// ---- volume descriptors -----------------------------------------------------

Bytes MakePvd(const Pvd& p) {
    // The full block is allocated up front because PutText writes without growing; unused and
    // reserved bytes stay zero.
    Bytes b(kBlockSize, 0);
    b[pvd::kType] = p.type;
    // Padded with a space whatever padChar is, so a test that changes the padding of the text
    // fields leaves the standard identifier intact.
    PutText(b, pvd::kStdId, 5, p.stdId, ' ');
    b[pvd::kVersion] = p.version;
    PutText(b, pvd::kSystemId, 32, p.systemId, p.padChar);
    PutText(b, pvd::kVolumeId, 32, p.volumeId, p.padChar);
    PutBoth32(b, pvd::kVolSpaceSize, p.volSpaceSize);
    PutBoth16(b, pvd::kVolSetSize, p.volSetSize);
    PutBoth16(b, pvd::kVolSeqNum, p.volSeqNum);
    PutBoth16(b, pvd::kLogicalBlockSize, p.logicalBlockSize);
    PutBoth32(b, pvd::kPathTableSize, p.pathTableSize);
    PutLE32(b, pvd::kPathTableL, p.pathTableL);
    PutLE32(b, pvd::kPathTableOptL, p.pathTableOptL);
    PutBE32(b, pvd::kPathTableM, p.pathTableM);
    PutBE32(b, pvd::kPathTableOptM, p.pathTableOptM);
    Bytes root = p.rootBytes ? *p.rootBytes : MakeRecord(p.root);
    // The field is exactly 34 bytes, from 156 to 190. Cutting a longer root record, such as one
    // with System Use data, keeps the copy inside it.
    root.resize(34, 0);
    std::copy(root.begin(), root.end(), b.begin() + pvd::kRootRecord);
    PutText(b, pvd::kVolSetId, 128, p.volSetId, p.padChar);
    PutText(b, pvd::kPublisherId, 128, p.publisherId, p.padChar);
    PutText(b, pvd::kPreparerId, 128, p.preparerId, p.padChar);
    PutText(b, pvd::kAppId, 128, p.appId, p.padChar);
    PutText(b, pvd::kCopyrightFileId, 37, p.copyrightFileId, p.padChar);
    PutText(b, pvd::kAbstractFileId, 37, p.abstractFileId, p.padChar);
    PutText(b, pvd::kBiblioFileId, 37, p.biblioFileId, p.padChar);
    const std::string* dates[] = {&p.createDate, &p.modifyDate, &p.expireDate, &p.effectiveDate};
    size_t at = pvd::kCreateDate;
    // Four fields of 17 bytes follow each other from 813 and end at 881, where the structure
    // version sits. Short text is filled with '0' digits, so an empty string becomes the all-zero
    // "not specified" date.
    for (const std::string* d : dates) {
        PutText(b, at, 16, *d, '0');
        b[at + 16] = static_cast<uint8_t>(p.dateOffset);
        at += 17;
    }
    b[pvd::kFileStructVersion] = p.fileStructVersion;
    return b;
}

Bytes MakeTerminator() {
    Bytes b(kBlockSize, 0);
    b[pvd::kType] = 255;
    PutText(b, pvd::kStdId, 5, "CD001", ' ');
    b[pvd::kVersion] = 1;
    return b;
}

// ---- raw sectors ----------------------------------------------------------------

Bytes RawSector(uint32_t lba, uint8_t mode, bool form2, const Bytes& user) {
    Bytes b(kRawSectorSize, 0);
    b[0] = 0x00;
    for (int i = 1; i <= 10; ++i)
        b[i] = 0xFF;
    b[11] = 0x00;
    // The header counts minutes, seconds and frames at 75 frames a second. For lba 16 the address
    // is 166, which is 0 minutes, 2 seconds, 16 frames, stored as 00 02 16.
    uint32_t address = lba + 150;   // 2 seconds of lead-in
    b[12] = Bcd(address / (75 * 60));
    b[13] = Bcd((address / 75) % 60);
    b[14] = Bcd(address % 75);
    b[15] = mode;
    size_t data = 16;
    size_t room = kBlockSize;
    if (mode == 2) {
        uint8_t submode = form2 ? 0x20 : 0x08;   // form 2 / data
        uint8_t sub[4] = {1, 1, submode, 0};
        // The subheader is recorded twice, at bytes 16 and 20, which moves the user data to byte
        // 24.
        for (int copy = 0; copy < 2; ++copy)
            std::copy(sub, sub + 4, b.begin() + 16 + 4 * copy);
        data = 24;
        room = form2 ? 2324 : kBlockSize;
    }
    // Data longer than the sector's room is cut off, and shorter data leaves zeros behind it. This
    // must come before the EDC loop, which covers these bytes.
    std::copy(user.begin(), user.begin() + std::min(user.size(), room), b.begin() + data);
    // The EDC a disc carries (CRC-32 of polynomial 0x8001801B, least
    // significant bit first): Mode 1 over sync, header and data; Form 1
    // over subheader and data. A Form 2 sector's optional one stays 0.
    if (mode == 1 || (mode == 2 && !form2)) {
        // The end is also where the EDC is stored: 12 sync + 4 header + 2048 data = 2064 for Mode
        // 1, and 16 + 8 subheader + 2048 data = 2072 for Form 1.
        const size_t from = mode == 1 ? 0 : 16, to = mode == 1 ? 2064 : 2072;
        uint32_t edc = 0;
        for (size_t i = from; i < to; ++i) {
            edc ^= b[i];
            // 0xD8018001 is the polynomial above with its bits reversed, as shifting right
            // requires. The register starts at 0 and is not inverted at the end.
            for (int k = 0; k < 8; ++k)
                edc = (edc >> 1) ^ ((edc & 1) ? 0xD8018001u : 0);
        }
        for (int i = 0; i < 4; ++i)
            b[to + i] = static_cast<uint8_t>(edc >> (8 * i));
    }
    return b;
}

// ---- whole images -------------------------------------------------------------

namespace {
// Lays the records out and tells where each one went.
Bytes Layout(const std::vector<Record>& records, std::vector<size_t>* offsets) {
    Bytes out;
    size_t block = 0;
    size_t pos = 0;
    for (const Record& r : records) {
        Bytes rb = MakeRecord(r);
        // Such a record could not fit even in an empty block, so moving to the next one would not
        // help. The size tested includes `trailing`.
        if (rb.size() > kBlockSize)
            throw std::invalid_argument("directory record larger than a block");
        // With pos at 2000, a 60-byte record would end at 2060, so it goes to offset 2048 instead.
        // One that ends exactly at 2048 stays in the block.
        if (pos + rb.size() > kBlockSize) {
            ++block;
            pos = 0;
        }
        Grow(out, block * kBlockSize + pos + rb.size());
        std::copy(rb.begin(), rb.end(), out.begin() + block * kBlockSize + pos);
        if (offsets != nullptr)
            offsets->push_back(block * kBlockSize + pos);
        pos += rb.size();
    }
    // Fills up the last block. An empty list still yields one zeroed block, and a last block that
    // is exactly full adds no further one.
    Grow(out, (block + 1) * kBlockSize);
    return out;
}
}  // namespace

Bytes LayoutDirectory(const std::vector<Record>& records) { return Layout(records, nullptr); }

std::vector<size_t> LayoutOffsets(const std::vector<Record>& records) {
    std::vector<size_t> offsets;
    Layout(records, &offsets);
    return offsets;
}

uint64_t RecordId(uint32_t block, size_t offset) {
    // An offset of 2100 in a directory at block 20 lies in block 21 at byte 52, giving (21 << 30)
    // + 52. The sum is held in 64 bits so that the shift keeps the high bits.
    uint64_t b = block + offset / kBlockSize;
    return (b << 30) + offset % kBlockSize;
}

// The result depends on the record sizes, not on their extent or length values. A caller can
// therefore measure a list with provisional lengths and then fill the real one into its "."
// record.
uint32_t DirectoryLength(const std::vector<Record>& records) {
    return static_cast<uint32_t>(LayoutDirectory(records).size());
}

// Widening before the multiplication keeps the byte count from wrapping at 4 GiB in 32-bit
// arithmetic.
ImageWriter::ImageWriter(uint32_t blocks) : bytes_(size_t{blocks} * kBlockSize, 0) {}

// Overlap is not checked: a later write replaces the bytes of an earlier one.
void ImageWriter::Put(size_t at, const Bytes& data) {
    Grow(bytes_, at + data.size());
    std::copy(data.begin(), data.end(), bytes_.begin() + at);
}

void ImageWriter::PutAt(uint32_t block, uint32_t offset, const Bytes& data) {
    Put(size_t{block} * kBlockSize + offset, data);
}

uint32_t ImageWriter::PutDirectory(uint32_t block, const std::vector<Record>& records) {
    Bytes laid = LayoutDirectory(records);
    PutAt(block, 0, laid);
    return static_cast<uint32_t>(laid.size());
}

// The rounding applies to the end of the whole image. 3000 bytes at block 20 end at byte 43960,
// and if nothing lies beyond them the image grows to 45056, which is 22 blocks.
void ImageWriter::PutFile(uint32_t block, const Bytes& contents) {
    PutAt(block, 0, contents);
    // Whole blocks, as a mastering tool leaves them.
    Grow(bytes_, (bytes_.size() + kBlockSize - 1) / kBlockSize * kBlockSize);
}

// Takes blocks 16 and 17, so directories and files belong at 18 or later. The most recent call
// decides whether Take() fills in the space size.
void ImageWriter::PutPvd(const Pvd& p) {
    PutAt(kPvdBlock, 0, MakePvd(p));
    PutAt(kPvdBlock + 1, 0, MakeTerminator());
    autoSpaceSize_ = p.volSpaceSize == 0;
}

uint32_t ImageWriter::Blocks() const {
    return static_cast<uint32_t>((bytes_.size() + kBlockSize - 1) / kBlockSize);
}

Bytes ImageWriter::Take() {
    Grow(bytes_, size_t{Blocks()} * kBlockSize);
    // Filled in only now because the size is not known until all contents are placed. It
    // overwrites the zero that MakePvd wrote, in both byte orders.
    if (autoSpaceSize_)
        PutBoth32(bytes_, size_t{kPvdBlock} * kBlockSize + pvd::kVolSpaceSize, Blocks());
    // Moves the bytes out, so the writer should not be used after this call.
    return std::move(bytes_);
}

// The descriptor goes in last and so replaces anything a directory or file put in blocks 16 and
// 17. Files likewise win over directories where they overlap. minBlocks is only a lower bound on
// the size.
Bytes BuildImage(const ImageSpec& spec) {
    ImageWriter w(spec.minBlocks);
    for (const DirSpec& d : spec.dirs)
        w.PutDirectory(d.block, d.records);
    for (const FileSpec& f : spec.files)
        w.PutFile(f.block, f.contents);
    w.PutPvd(spec.pvd);
    return w.Take();
}

}  // namespace image
