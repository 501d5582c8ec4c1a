// Lays out a UDF image from a tree (see udf_image.h). Offsets after
// ECMA-167 3rd edition, parts 3 and 4, and the UDF specification.
#include "tests/support/udf_image.h"

#include <cstring>
#include <functional>
#include <stdexcept>

namespace udfimg {

namespace {

// Most significant bit first with polynomial 0x1021, starting from 0 and with no final inversion,
// so a run of zero bytes gives 0. The single byte 0x01 starts as 0x0100, reaches 0x8000 after
// seven shifts, and the eighth gives 0x1021.
uint16_t Crc(const uint8_t* p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= static_cast<uint16_t>(p[i] << 8);
        for (int bit = 0; bit < 8; bit++) crc = (crc & 0x8000) ? static_cast<uint16_t>(crc << 1 ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

// The descriptor tag (3/7.2) at `at`, over `length` bytes of descriptor.
void Tag(Bytes& b, size_t at, uint16_t id, uint16_t version, uint32_t location, size_t length) {
    Put16(b, at, id);
    Put16(b, at + 2, version);
    Put16(b, at + 6, 1);   // serial number
    // The length counts the tag's own 16 bytes, which the CRC leaves out: a 512-byte descriptor
    // records 496.
    Put16(b, at + 10, static_cast<uint16_t>(length - 16));
    Put32(b, at + 12, location);
    // Must come last, and only after the descriptor's body is written: the CRC reads the body and
    // the checksum reads the tag fields set above.
    Retag(b, at, static_cast<uint16_t>(length - 16));
}

// Byte 0, the flags, is left as it is. `id` is copied without its terminator and may have at most
// 23 characters, which "*UDF Metadata Partition" fills exactly; a longer one would run into the
// suffix at +24.
void Regid(Bytes& b, size_t at, const char* id, const uint8_t* suffix = nullptr, size_t suffixLength = 0) {
    std::memcpy(&b[at + 1], id, std::strlen(id));
    if (suffix != nullptr) std::memcpy(&b[at + 24], suffix, suffixLength);
}

// Decodes UTF-8 by the lead byte alone: C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9. A byte below
// 0xC0 stands for itself.
std::vector<uint32_t> CodePoints(const std::string& s) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();) {
        const uint8_t c = static_cast<uint8_t>(s[i]);
        uint32_t cp = c;
        size_t n = 1;
        if (c >= 0xF0) { cp = c & 0x07; n = 4; }
        else if (c >= 0xE0) { cp = c & 0x0F; n = 3; }
        else if (c >= 0xC0) { cp = c & 0x1F; n = 2; }
        // The test against the size keeps a sequence cut off by the end of the string from reading
        // past it; the bits gathered so far are the result.
        for (size_t k = 1; k < n && i + k < s.size(); k++) cp = cp << 6 | (static_cast<uint8_t>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

// OSTA compressed Unicode: 8-bit when every character fits, else 16-bit.
Bytes Cs0(const std::string& name) {
    const std::vector<uint32_t> cps = CodePoints(name);
    bool narrow = true;
    for (uint32_t cp : cps) narrow = narrow && cp <= 0xFF;
    Bytes out;
    // The compression ID counts as part of the encoded length, so an empty name still yields one
    // byte, 8. One character above 0xFF makes the whole name 16-bit.
    out.push_back(narrow ? 8 : 16);
    for (uint32_t cp : cps) {
        if (narrow) {
            out.push_back(static_cast<uint8_t>(cp));
        } else if (cp >= 0x10000) {
            // A surrogate pair: U+1F600 leaves v = 0xF600, which splits into 0xD83D and 0xDE00.
            // The bytes go out high first, unlike the little-endian numbers of Put16.
            const uint32_t v = cp - 0x10000;
            const uint16_t hi = static_cast<uint16_t>(0xD800 + (v >> 10)), lo = static_cast<uint16_t>(0xDC00 + (v & 0x3FF));
            out.insert(out.end(), {static_cast<uint8_t>(hi >> 8), static_cast<uint8_t>(hi), static_cast<uint8_t>(lo >> 8), static_cast<uint8_t>(lo)});
        } else {
            out.push_back(static_cast<uint8_t>(cp >> 8));
            out.push_back(static_cast<uint8_t>(cp));
        }
    }
    return out;
}

// A fixed field whose last byte holds the encoded length, compression ID included; the bytes
// between keep the buffer's zeros. A 32-byte field thus takes 30 characters in 8-bit form or 15 in
// 16-bit form, and a longer string throws instead of being cut.
void Dstring(Bytes& b, size_t at, size_t size, const std::string& s) {
    const Bytes cs0 = Cs0(s);
    if (cs0.size() > size - 1) throw std::runtime_error("dstring too long");
    std::memcpy(&b[at], cs0.data(), cs0.size());
    b[at + size - 1] = static_cast<uint8_t>(cs0.size());
}

// The top four bits are type 1, local time, and the low twelve the zone in two's complement: 120
// minutes gives 0x1078, and -2047 gives 0x1801. The three bytes for fractions of a second are not
// written.
void Timestamp(Bytes& b, size_t at, const Time& t) {
    const uint16_t zone = static_cast<uint16_t>(t.zoneMinutes) & 0xFFF;
    Put16(b, at, static_cast<uint16_t>(1 << 12 | zone));
    Put16(b, at + 2, static_cast<uint16_t>(t.year));
    b[at + 4] = t.month;
    b[at + 5] = t.day;
    b[at + 6] = t.hour;
    b[at + 7] = t.minute;
    b[at + 8] = t.second;
}

// An entry of the tree with the blocks chosen for it. `entry` points into the caller's tree, which
// must outlive the list. Relatives are held as indices because the list moves its elements as it
// grows. `dataBlock` stays 0 for embedded data and for hard links.
struct Placed {
    const Entry* entry;
    std::string path;
    uint32_t icb = 0;
    uint32_t dataBlock = 0;
    Bytes data;                  // what the entry's data holds (a directory's identifiers)
    std::vector<size_t> children;   // indices into the placed list
    size_t parent = 0;
};

}  // namespace

void Retag(Bytes& b, size_t at, uint16_t crcLength) {
    if (crcLength == 0) crcLength = static_cast<uint16_t>(b[at + 10] | b[at + 11] << 8);
    Put16(b, at + 10, crcLength);
    // The CRC goes in before the sum is taken, since the checksum covers the CRC bytes too; only
    // the checksum's own byte 4 is left out.
    Put16(b, at + 8, Crc(&b[at + 16], crcLength));
    uint8_t sum = 0;
    for (int i = 0; i < 16; i++)
        if (i != 4) sum = static_cast<uint8_t>(sum + b[at + i]);
    b[at + 4] = sum;
}

Entry File(std::string name, const std::string& text) {
    Entry e;
    e.name = std::move(name);
    e.data.assign(text.begin(), text.end());
    return e;
}

// The order of `children` matters: a hard link's `linkOf` is an index into it.
Entry Dir(std::string name, std::vector<Entry> children) {
    Entry e;
    e.kind = Entry::kDir;
    e.name = std::move(name);
    e.children = std::move(children);
    return e;
}

// The encoded components become the entry's data, so Build() stores a link just as it stores a
// file and only the file type differs.
Entry Link(std::string name, const std::string& target) {
    Entry e;
    e.kind = Entry::kLink;
    e.name = std::move(name);
    e.data = LinkComponents(target);
    return e;
}

// Each component has a four-byte header: type, name length and a zero version. "/usr/lib" gives 2
// 0 0 0, then 5 4 0 0 8 'u' 's' 'r', then 5 4 0 0 8 'l' 'i' 'b'; the length 4 includes the
// compression ID. Empty parts are dropped, so "a//b" equals "a/b".
Bytes LinkComponents(const std::string& target) {
    Bytes out;
    size_t i = 0;
    if (!target.empty() && target[0] == '/') {
        out.insert(out.end(), {2, 0, 0, 0});
        i = 1;
    }
    while (i < target.size()) {
        size_t end = target.find('/', i);
        if (end == std::string::npos) end = target.size();
        const std::string part = target.substr(i, end - i);
        if (part == "..") {
            out.insert(out.end(), {3, 0, 0, 0});
        } else if (part == ".") {
            out.insert(out.end(), {4, 0, 0, 0});
        } else if (!part.empty()) {
            const Bytes cs0 = Cs0(part);
            // The length is one byte, so a part must encode to at most 255 bytes.
            out.insert(out.end(), {5, static_cast<uint8_t>(cs0.size()), 0, 0});
            out.insert(out.end(), cs0.begin(), cs0.end());
        }
        i = end + 1;
    }
    return out;
}

// Works in passes, each needing the one before: ICB blocks for all entries, then hard link
// targets, then directory identifiers and data blocks, which fix the partition's size. Only then
// is the buffer allocated and filled. Throws when a string or an entry does not fit its field or
// block.
Image Build(const Entry& root, const Options& options) {
    const uint32_t bs = options.blockSize;
    const uint16_t tagVersion = options.revision >= 0x0200 ? 3 : 2;
    Image image;
    image.blockSize = bs;
    // Byte 65536, clear of the recognition sequence at 32768: with 2048-byte blocks the sequences
    // start at 32 and 48. Both end before the anchor at 256, and the partition starts right after
    // it.
    image.mainVds = 0x10000 / bs;
    image.reserveVds = image.mainVds + 16;
    image.partitionStart = 257;
    image.fsd = 0;
    // The metadata file's own entry takes partition block 0, so everything addressed through At()
    // moves up by one block.
    image.metadataStart = options.metadata ? 1 : 0;
    // The partition map that block addresses refer to: 0 the plain one, 1 the metadata one.
    const uint16_t ref = options.metadata ? 1 : 0;

    // Every entry gets one block for its ICB, depth first.
    std::vector<Placed> placed;
    // Logical block 0 is the file set descriptor and block 1 stays zero.
    uint32_t next = 2;
    std::function<size_t(const Entry&, const std::string&, size_t)> place = [&](const Entry& e, const std::string& path, size_t parent) {
        // An index and not a reference, because the recursive calls below append to `placed` and
        // may move its elements.
        const size_t index = placed.size();
        placed.emplace_back();
        placed[index].entry = &e;
        placed[index].path = path;
        placed[index].parent = parent;
        if (e.kind != Entry::kHardLink) placed[index].icb = next++;
        for (const Entry& child : e.children) {
            const size_t c = place(child, (path == "/" ? "" : path) + "/" + child.name, index);
            placed[index].children.push_back(c);
        }
        return index;
    };
    place(root, "/", 0);
    // Needs every sibling placed. A link shares its target's ICB and gets no block of its own;
    // since the list is in tree order, a link to an earlier link finds that one already resolved.
    // An index out of range throws.
    for (Placed& p : placed) {
        if (p.entry->kind != Entry::kHardLink) continue;
        const Placed& dir = placed[p.parent];
        p.icb = placed[dir.children.at(p.entry->linkOf)].icb;
    }

    // Data: each directory's identifiers, each file's bytes, in blocks of
    // their own after the ICBs.
    auto fidBytes = [&](const Placed& dir, uint32_t firstBlock, bool embedded) {
        Bytes out;
        auto add = [&](uint8_t characteristics, uint32_t icb, const Bytes& name) {
            const size_t at = out.size();
            // 38 fixed bytes plus the name, rounded up to a multiple of 4: the name "a" encodes to
            // 2 bytes and gives 40.
            const size_t length = (38 + name.size() + 3) & ~size_t{3};
            out.resize(at + length);
            Put16(out, at + 16, 1);
            out[at + 18] = characteristics;
            out[at + 19] = static_cast<uint8_t>(name.size());
            Put32(out, at + 20, bs);
            Put32(out, at + 24, icb);
            Put16(out, at + 28, ref);
            if (!name.empty()) std::memcpy(&out[at + 38], name.data(), name.size());
            // The tag names the block in which the identifier begins, which for an embedded
            // directory is the block of its own entry. Identifiers are packed end to end and may
            // cross a block boundary.
            const uint32_t location = embedded ? dir.icb : firstBlock + static_cast<uint32_t>(at / bs);
            Tag(out, at, 257, tagVersion, location, length);
        };
        // 0x0A marks a directory and the parent; this nameless identifier comes first. The root is
        // its own parent.
        add(0x0A, placed[dir.parent].icb, {});
        for (size_t c : dir.children) {
            const Placed& child = placed[c];
            uint8_t flags = child.entry->fidFlags;
            // A hard link has no kind of its own to record, so the directory bit follows the
            // sibling it names.
            const Entry::Kind kind = child.entry->kind == Entry::kHardLink
                                         ? dir.entry->children.at(child.entry->linkOf).kind
                                         : child.entry->kind;
            if (kind == Entry::kDir) flags |= 0x02;
            add(flags, child.icb, Cs0(child.entry->name));
        }
        return out;
    };
    for (Placed& p : placed) {
        if (p.entry->kind == Entry::kHardLink) continue;
        if (p.entry->kind == Entry::kDir) {
            p.data = fidBytes(p, next, p.entry->adType == 3);
            if (p.entry->adType == 3) p.data = fidBytes(p, 0, true);
        } else {
            p.data = p.entry->data;
        }
        if (p.entry->adType != 3) {
            p.dataBlock = next;
            if (p.entry->kind == Entry::kDir) p.data = fidBytes(p, next, false);
            // Rounds up: 2049 bytes take two blocks of 2048. Empty data takes none, so its
            // `dataBlock` is also the next entry's.
            next += static_cast<uint32_t>((p.data.size() + bs - 1) / bs);
        }
    }
    // A size given in the options is used as it stands and must cover the blocks the tree takes.
    image.partitionBlocks = options.partitionBlocks != 0 ? options.partitionBlocks : next + 16 + image.metadataStart;
    // The first block past the partition, which holds the second anchor; hence the one extra block
    // below. The buffer starts as zeros, and every field not written later relies on that.
    const uint32_t lastBlock = image.partitionStart + image.partitionBlocks;
    image.bytes.assign(static_cast<size_t>(lastBlock + 1) * bs, 0);
    Bytes& b = image.bytes;

    // Volume recognition sequence (2/9.1), 2048-byte records.
    const char* vrs[3] = {"BEA01", options.revision >= 0x0200 ? "NSR03" : "NSR02", "TEA01"};
    for (int i = 0; i < 3; i++) {
        // Larger blocks space the records one to a block: with 4096 they lie at 32768, 36864 and
        // 40960.
        const size_t at = 32768 + static_cast<size_t>(i) * (bs > 2048 ? bs : 2048);
        std::memcpy(&b[at + 1], vrs[i], 5);
        b[at + 6] = 1;
    }

    const uint8_t revision[2] = {static_cast<uint8_t>(options.revision), static_cast<uint8_t>(options.revision >> 8)};
    // The two sequences differ only in their tags, which record each descriptor's own block. Four
    // of the sixteen blocks are used.
    for (uint32_t vds : {image.mainVds, image.reserveVds}) {
        size_t at = static_cast<size_t>(vds) * bs;
        // Primary volume descriptor (3/10.1).
        Put32(b, at + 16, 1);
        Dstring(b, at + 24, 32, options.volumeId);
        Put16(b, at + 56, 1);
        Put16(b, at + 58, 1);
        Put16(b, at + 60, 2);
        Put16(b, at + 62, 2);
        Put32(b, at + 64, 1);
        Put32(b, at + 68, 1);
        Dstring(b, at + 72, 128, "SET" + options.volumeId);
        Regid(b, at + 344, "*isofs tests");
        Timestamp(b, at + 376, Time{});
        Tag(b, at, 1, tagVersion, vds, 512);
        // Partition descriptor (3/10.5).
        at += bs;
        Put32(b, at + 16, 2);
        Put16(b, at + 20, 1);
        // Partition number 0, which the maps of the logical volume descriptor refer to.
        Put16(b, at + 22, 0);
        Regid(b, at + 24, options.revision >= 0x0200 ? "+NSR03" : "+NSR02");
        Put32(b, at + 184, 1);
        Put32(b, at + 188, image.partitionStart);
        Put32(b, at + 192, image.partitionBlocks);
        Tag(b, at, 5, tagVersion, vds + 1, 512);
        // Logical volume descriptor (3/10.6) with one type 1 map.
        at += bs;
        Put32(b, at + 16, 3);
        Dstring(b, at + 84, 128, options.volumeId);
        Put32(b, at + 212, bs);
        Regid(b, at + 216, "*OSTA UDF Compliant", revision, 2);
        // The address of the file set descriptor: length, logical block and partition map.
        Put32(b, at + 248, bs);
        Put32(b, at + 252, image.fsd);
        Put16(b, at + 256, ref);
        // The length of the map table: 6 bytes for the type 1 map, and 64 more for the metadata
        // map. The tag's lengths 446 and 510 below are these added to the fixed 440 bytes.
        Put32(b, at + 264, options.metadata ? 70 : 6);
        Put32(b, at + 268, options.metadata ? 2 : 1);
        b[at + 440] = 1;
        b[at + 441] = 6;
        Put16(b, at + 442, 1);
        Put16(b, at + 444, 0);
        if (options.metadata) {
            // Metadata partition map (UDF 2.2.10): the file at partition
            // block 0, its mirror the same file.
            const size_t m = at + 446;
            b[m] = 2;
            b[m + 1] = 64;
            Regid(b, m + 4, "*UDF Metadata Partition", revision, 2);
            Put16(b, m + 36, 1);
            Put16(b, m + 38, 0);
            Put32(b, m + 40, 0);
            Put32(b, m + 44, 0);
            // All ones says that there is no metadata bitmap file.
            Put32(b, m + 48, 0xFFFFFFFF);
            Put32(b, m + 52, 32);
            Put16(b, m + 56, 1);
        }
        Tag(b, at, 6, tagVersion, vds + 2, options.metadata ? 510 : 446);
        // Terminating descriptor (3/10.9).
        at += bs;
        Tag(b, at, 8, tagVersion, vds + 3, 512);
    }
    // Anchors (3/10.2) at 256 and at the last block.
    for (uint32_t anchor : {256u, lastBlock}) {
        const size_t at = static_cast<size_t>(anchor) * bs;
        Put32(b, at + 16, 16 * bs);
        Put32(b, at + 20, image.mainVds);
        Put32(b, at + 24, 16 * bs);
        Put32(b, at + 28, image.reserveVds);
        Tag(b, at, 2, tagVersion, anchor, 512);
    }
    // File set descriptor (4/14.1).
    {
        const size_t at = image.At(image.fsd);
        Timestamp(b, at + 16, Time{});
        Put16(b, at + 28, 3);
        Put16(b, at + 30, 3);
        Put32(b, at + 32, 1);
        Put32(b, at + 36, 1);
        Dstring(b, at + 112, 128, options.volumeId);
        Dstring(b, at + 304, 32, "FILESET");
        Put32(b, at + 400, bs);
        Put32(b, at + 404, placed[0].icb);
        Put16(b, at + 408, ref);
        Regid(b, at + 416, "*OSTA UDF Compliant", revision, 2);
        Tag(b, at, 256, tagVersion, image.fsd, 512);
    }
    // The entries and their data.
    for (const Placed& p : placed) {
        // A hard link's path gets no place in `icb` or `data`; look up its target's path instead.
        if (p.entry->kind == Entry::kHardLink) continue;
        const Entry& e = *p.entry;
        image.icb[p.path] = p.icb;
        if (e.adType != 3) image.data[p.path] = p.dataBlock;
        const size_t at = image.At(p.icb);
        // The size of the entry's fixed part. No extended attributes are written, so the
        // allocation descriptors or embedded data start right here.
        const size_t base = e.extended ? 216 : 176;
        Bytes ads;
        if (e.adType == 3) {
            ads = p.data;
        } else {
            auto add = [&](uint32_t length, uint8_t kind, uint32_t block) {
                const size_t o = ads.size();
                // The top two bits hold the extent type, 0 recorded and 2 neither allocated nor
                // recorded: a hole of 4096 bytes becomes 0x80001000.
                const uint32_t raw = length | static_cast<uint32_t>(kind) << 30;
                if (e.adType == 0) {
                    ads.resize(o + 8);
                    Put32(ads, o, raw);
                    Put32(ads, o + 4, block);
                } else if (e.adType == 1) {
                    ads.resize(o + 16);
                    Put32(ads, o, raw);
                    Put32(ads, o + 4, block);
                    Put16(ads, o + 8, ref);
                } else {
                    ads.resize(o + 20);
                    Put32(ads, o, raw);
                    // A hole has no recorded bytes, yet its information length on the next line
                    // still counts towards the file.
                    Put32(ads, o + 4, kind == 0 ? length : 0);
                    Put32(ads, o + 8, length);
                    Put32(ads, o + 12, block);
                    Put16(ads, o + 16, ref);
                }
            };
            // An extent holds less than 1 GiB: a larger hole takes several.
            const uint64_t maxHole = 0x3FFFFFFFu / bs * bs;
            // The limit is a whole number of blocks, so only the last piece can be partial: with
            // 2048-byte blocks a 1 GiB hole becomes 0x3FFFF800 and 0x800 bytes.
            for (uint64_t left = e.holeBefore; left > 0;) {
                const uint64_t n = left < maxHole ? left : maxHole;
                add(static_cast<uint32_t>(n), 2, 0);
                left -= n;
            }
            // The data stays contiguous and the pieces only describe it, so `extentBytes` must be
            // a multiple of the block size for `done / bs` to name the right block. With 2048,
            // 5000 bytes give 2048, 2048 and 904. Empty data makes the piece 0, but then the loop
            // does not run.
            const uint32_t piece = e.extentBytes != 0 ? e.extentBytes : static_cast<uint32_t>(p.data.size());
            for (size_t done = 0; done < p.data.size(); done += piece) {
                const uint32_t n = static_cast<uint32_t>(std::min<size_t>(piece, p.data.size() - done));
                add(n, 0, p.dataBlock + static_cast<uint32_t>(done / bs));
            }
            if (!p.data.empty()) std::memcpy(&b[image.At(p.dataBlock)], p.data.data(), p.data.size());
        }
        // With 2048-byte blocks a plain entry has 1872 bytes left, enough for 234 short
        // descriptors.
        if (base + ads.size() > bs) throw std::runtime_error("entry does not fit its block");
        // ICB tag (4/14.6).
        Put16(b, at + 20, 4);
        Put16(b, at + 24, 1);
        b[at + 27] = e.kind == Entry::kDir ? 4 : e.kind == Entry::kLink ? 12 : 5;
        // The low three bits are the descriptor type, so `icbFlags` must leave them clear.
        Put16(b, at + 34, static_cast<uint16_t>(e.adType | e.icbFlags));
        Put32(b, at + 36, e.uid);
        Put32(b, at + 40, e.gid);
        Put32(b, at + 44, e.permissions);
        Put16(b, at + 48, e.links);
        // The file's length includes the leading hole.
        Put64(b, at + 56, e.holeBefore + p.data.size());
        if (e.extended) {
            // The extended entry adds an object size here and a creation time below, which is why
            // its later fields lie further on.
            Put64(b, at + 64, e.holeBefore + p.data.size());
            Timestamp(b, at + 80, e.mtime);
            Timestamp(b, at + 92, e.mtime);
            Timestamp(b, at + 104, e.mtime);
            Timestamp(b, at + 116, e.mtime);
            Put32(b, at + 128, 1);
        } else {
            Timestamp(b, at + 72, e.mtime);
            Timestamp(b, at + 84, e.mtime);
            Timestamp(b, at + 96, e.mtime);
            Put32(b, at + 108, 1);
        }
        // The length of the allocation descriptors is the last field of the fixed part in both
        // forms, at 172 or 212.
        Put32(b, at + base - 4, static_cast<uint32_t>(ads.size()));
        if (!ads.empty()) std::memcpy(&b[at + base], ads.data(), ads.size());
        Tag(b, at, e.extended ? 266 : 261, tagVersion, p.icb, base + ads.size());
    }
    if (options.metadata) {
        // The metadata file (file type 250) at partition block 0: one
        // extent over the metadata partition's blocks.
        const size_t at = static_cast<size_t>(image.partitionStart) * bs;
        Put16(b, at + 20, 4);
        Put16(b, at + 24, 1);
        b[at + 27] = 250;
        Put64(b, at + 56, static_cast<uint64_t>(next) * bs);
        Put32(b, at + 172, 8);
        // `next` now counts all logical blocks in use, from the file set descriptor to the last
        // data block. The extent type in the top bits must stay 0, so the total has to be below 1
        // GiB.
        Put32(b, at + 176, next * bs);
        // The extent starts at partition block 1, which agrees with `metadataStart`.
        Put32(b, at + 180, 1);
        Tag(b, at, 261, tagVersion, 0, 184);
    }
    return image;
}

}  // namespace udfimg
