// The System Use area of a directory record: Rock Ridge entries (SUSP 4.1,
// RRIP 4.1) recognised record by record by their signatures, and the CD-XA
// system use information that marks a Mode 2 Form 2 file.
//
// The area lies inside the record, and the record inside the caller's
// buffer (InitNode checked both), so every read below is bounded by the
// bytes left in the area or in the current entry.
//
// With the rrcontinue option a CE entry (SUSP 5.1) names a continuation
// area, which is scanned as the record's own once the area that named it
// ends. The chain is bounded: each area lies inside one block of the
// volume, at most kMaxContinuations areas and kMaxContinuationBytes bytes
// in all, an area met again ends it, and each block is read once per
// record decode.
#include "iso/iso.h"
#include "iso/ondisc.h"
#include "iso/susp.h"

using namespace ondisc;

namespace {

// RRIP flag sets.
enum NMFLAGS : uint8_t { kNmContinue = 0x01, kNmCurrent = 0x02, kNmParent = 0x04 };
enum SLFLAGS : uint8_t { kSlContinue = 0x01 };
enum SLCPFLAGS : uint8_t {
    kSlcpContinue = 0x01,
    kSlcpCurrent = 0x02,
    kSlcpParent = 0x04,
    kSlcpRoot = 0x08,
    kSlcpVolRoot = 0x10,
    kSlcpHost = 0x20,
};

// A growable text with a NUL after it (the name and link buffers). A name
// handed to the node stays readable here (`given`): the node owns the
// bytes, and an append makes a copy of its own first.
struct Text {
    char* bytes = nullptr;
    uint16_t length = 0;
    bool given = false;
};

// A continuation area as a CE entry names it.
struct Continuation {
    uint32_t block;
    uint32_t offset;
    uint32_t length;
};

constexpr uint32_t kMaxContinuations = 8;
constexpr uint32_t kMaxContinuationBytes = 8192;
constexpr size_t kCeLeastLength = 28;   // SUSP 5.1: block, offset, length, both-endian

// The working state of one scan.
struct ScanState {
    IsoNode* node;
    Text name;
    Text link;
    bool linkStarted = false;    // a component was appended to the link text
    bool separatorDue = false;
    bool pxSeen = false;
    status_t status = kern::kOk;
    uint32_t options = 0;   // the volume's option bits (0 without a volume)
    bool followCe = false;
    bool cePending = false;   // a CE entry named the next area
    Continuation next = {};
    bool listing = false;     // only what a listing entry needs (InitListedNode)
};

bool Append(Text* text, const void* bytes, size_t count) {
    const size_t length = text->length + count;
    char* grown = nullptr;
    if (text->given) {
        grown = static_cast<char*>(kern::malloc(length + 1));
        if (grown == nullptr) return false;
        kern::memcpy(grown, text->bytes, text->length);
        text->given = false;
    } else {
        grown = static_cast<char*>(kern::realloc(text->bytes, length + 1));
        if (grown == nullptr) return false;
    }
    if (count > 0) kern::memcpy(grown + text->length, bytes, count);
    grown[length] = '\0';
    text->bytes = grown;
    text->length = static_cast<uint16_t>(length);
    return true;
}

// The text's bytes, unless the node was given them.
void FreeText(Text* text) {
    if (!text->given) kern::free(text->bytes);
}

bool AppendText(Text* text, const char* s) { return Append(text, s, StringLength(s)); }

status_t OnPx(ScanState& s, const uint8_t* e, uint32_t) {
    IsoNode* node = s.node;
    node->pxVersion = e[kSuspVersion];
    node->rrAttr[0].st_mode = Le32(e + 4);
    node->rrAttr[1].st_mode = Stored32(e + 8);
    node->rrAttr[0].st_nlink = Le32(e + 12);
    node->rrAttr[1].st_nlink = Stored32(e + 16);
    node->rrAttr[0].st_uid = Le32(e + 20);
    node->rrAttr[1].st_uid = Stored32(e + 24);
    node->rrAttr[0].st_gid = Le32(e + 28);
    node->rrAttr[1].st_gid = Stored32(e + 32);
    s.pxSeen = true;
    return kern::kOk;
}

status_t OnNm(ScanState& s, const uint8_t* e, uint32_t n) {
    s.node->nmVersion = e[kSuspVersion];
    // An entry flagged CURRENT or PARENT with no name bytes says which
    // directory the record stands for: the record keeps its own name ("."
    // or ".."), not an empty one. One that carries bytes names the record
    // as any NM entry does.
    if ((e[kRrFlagsOffset] & (kNmCurrent | kNmParent)) != 0 && n == kRrContentOffset) return kern::kOk;
    if (!Append(&s.name, e + kRrContentOffset, n - kRrContentOffset)) return kern::kNoMemory;
    if (e[kRrFlagsOffset] & kNmContinue) return kern::kOk;

    // The name so far becomes the node's; a NUL inside it ends the string
    // early while nameLength counts the whole content. A later NM entry
    // goes on from it.
    if (s.node->name != nullptr) kern::free(s.node->name);
    s.node->name = s.name.bytes;
    s.node->nameLength = s.name.length;
    s.name.given = true;
    return kern::kOk;
}

status_t OnSl(ScanState& s, const uint8_t* e, uint32_t n) {
    s.node->slVersion = e[kSuspVersion];
    for (uint32_t at = kRrContentOffset; at + 2 <= n;) {
        const uint8_t flags = e[at];
        const uint32_t c = e[at + 1];
        if (at + 2 + c > n) break;   // the component overruns its entry
        const uint8_t* content = e + at + 2;
        bool ok = true;
        switch (flags) {
        case kSlcpCurrent:
        case kSlcpParent:
            ok = (!s.separatorDue || AppendText(&s.link, "/")) &&
                 AppendText(&s.link, flags == kSlcpCurrent ? "./" : "../");
            s.separatorDue = false;
            break;
        case kSlcpRoot:
            ok = AppendText(&s.link, "/");
            s.separatorDue = false;
            break;
        case kSlcpVolRoot:
        case kSlcpHost:
            // Nothing outside this volume can be named: the rest of this
            // entry's components are dropped.
            return kern::kOk;
        default:
            ok = (!s.separatorDue || AppendText(&s.link, "/")) && Append(&s.link, content, c);
            s.separatorDue = flags != kSlcpContinue;
            break;
        }
        if (!ok) return kern::kNoMemory;
        s.linkStarted = true;
        at += 2 + c;
    }
    return kern::kOk;
}

status_t OnCl(ScanState& s, const uint8_t* e, uint32_t) {
    s.node->fileFlags |= kFileFlagDirectory;
    s.node->startBlock = Le32(e + 4);
    s.node->startBlockBE = Stored32(e + 8);
    return kern::kOk;
}

status_t OnRe(ScanState& s, const uint8_t*, uint32_t) {
    s.status = kern::kBadValue;
    return kern::kOk;
}

status_t PassOver(ScanState&, const uint8_t*, uint32_t) { return kern::kOk; }

// TF: 4 flags, then one time per flag bit from bit 0 up (creation,
// modification, access, attribute change, backup, expiration, effective),
// each 7 bytes, or 17 with LONG_FORM. Only the times that lie whole inside
// the entry count, and only those that name a day.
status_t OnTf(ScanState& s, const uint8_t* e, uint32_t n) {
    IsoNode* node = s.node;
    const uint8_t flags = e[kRrFlagsOffset];
    const uint32_t width = (flags & kTfLongForm) ? kTfLongSize : kTfShortSize;
    uint32_t at = kRrContentOffset;
    for (uint8_t bit = kTfCreation; bit != kTfLongForm && at + width <= n; bit = static_cast<uint8_t>(bit << 1)) {
        if ((flags & bit) == 0) continue;
        int64_t seconds = 0;
        const bool named = width == kTfLongSize ? ConvertLongDate(e + at, &seconds)
                                                : ConvertShortDate(e + at, &seconds);
        at += width;
        if (!named) continue;
        if (bit == kTfModifyBit) {
            node->tfModify = seconds;
            node->tfMask |= kTfModify;
        } else if (bit == kTfAccessBit) {
            node->tfAccess = seconds;
            node->tfMask |= kTfAccess;
        } else if (bit == kTfAttributesBit) {
            node->tfChange = seconds;
            node->tfMask |= kTfChange;
        }
    }
    return kern::kOk;
}

// ZF (zisofs): 4-5 algorithm, 6 header size in 4-byte units, 7 log2 of the
// block size, 8-15 uncompressed size both-endian. Only "pz" with blocks of
// 2^15 to 2^17 bytes and a header of at least the 16 bytes its fields take
// can be read; any other ZF still marks the file as not its stored bytes.
status_t OnZf(ScanState& s, const uint8_t* e, uint32_t) {
    IsoNode* node = s.node;
    const bool readable = e[4] == 'p' && e[5] == 'z' && e[6] >= kZisofsLeastHeaderWords &&
                          e[7] >= kZisofsLeastBlockLog && e[7] <= kZisofsMostBlockLog;
    node->zfState = readable ? kZisofsReadable : kZisofsUnknown;
    node->zfHeaderWords = e[6];
    node->zfBlockLog = e[7];
    node->zfSize = Le32(e + 8);
    return kern::kOk;
}

struct EntryKind {
    char signature[2];
    uint8_t leastLength;   // bytes the action reads, header included
    status_t (*action)(ScanState&, const uint8_t* entry, uint32_t length);
    bool listed;           // a listing entry needs the action
};

constexpr EntryKind kEntryKinds[] = {
    {{'P', 'X'}, kPxLeastLength, OnPx, false},      {{'N', 'M'}, kNmSlLeastLength, OnNm, true},
    {{'S', 'L'}, kNmSlLeastLength, OnSl, false},    {{'C', 'L'}, kClLeastLength, OnCl, true},
    {{'R', 'E'}, kSuspHeaderSize, OnRe, true},      {{'P', 'L'}, kSuspHeaderSize, PassOver, false},
    {{'P', 'N'}, kSuspHeaderSize, PassOver, false}, {{'R', 'R'}, kSuspHeaderSize, PassOver, false},
    {{'T', 'F'}, kSuspHeaderSize, PassOver, false},
};

// Entries that only an option makes known; with the option they come
// before the base table (TF's action replaces its passing over).
struct OptionKind {
    uint32_t option;
    EntryKind kind;
};

constexpr OptionKind kOptionKinds[] = {
    {kern::kMountZisofs, {{'Z', 'F'}, kZfLeastLength, OnZf, false}},
    {kern::kMountRrTimes, {{'T', 'F'}, kTfLeastLength, OnTf, false}},
};

const EntryKind* FindKind(const ScanState& s, const uint8_t* entry) {
    for (const OptionKind& option : kOptionKinds)
        if ((s.options & option.option) != 0 && entry[0] == option.kind.signature[0] &&
            entry[1] == option.kind.signature[1])
            return &option.kind;
    for (const EntryKind& kind : kEntryKinds)
        if (entry[0] == kind.signature[0] && entry[1] == kind.signature[1]) return &kind;
    return nullptr;
}

bool IsCe(const uint8_t* entry) { return entry[0] == 'C' && entry[1] == 'E'; }

// A CD-XA record at `at`, with `left` bytes of the area from there.
bool IsXaRecord(const uint8_t* at, uint32_t left) {
    return left > kXaRecordSize - 1 && at[kXaSignature] == 'X' && at[kXaSignature + 1] == 'A';
}

// The SUSP indicator (SUSP 5.3): "SP", length 7, check bytes BE EF.
bool IsSp(const uint8_t* e, uint32_t left) {
    return left >= kSpLength && e[0] == 'S' && e[1] == 'P' && e[kSuspLength] >= kSpLength &&
           e[kSpCheck] == 0xBE && e[kSpCheck + 1] == 0xEF;
}

// Scans one area from `*at`, `*left` bytes long. Unknown signatures (SP,
// ST, ER, a CD-XA record, zeros; CE without rrcontinue) and entries whose
// length does not fit end the scan; what came before stands. On return the
// position is where the scan ended.
status_t ScanArea(ScanState& s, const uint8_t** at, uint32_t* left) {
    while (*left >= kSuspHeaderSize) {
        const uint8_t* e = *at;
        const uint32_t n = e[kSuspLength];
        if (n < kSuspHeaderSize || n > *left) break;
        if (s.followCe && IsCe(e)) {
            if (n < kCeLeastLength) break;
            // The last CE of an area names the next one.
            s.next = {Le32(e + 4), Le32(e + 12), Le32(e + 20)};
            s.cePending = true;
        } else {
            const EntryKind* kind = FindKind(s, e);
            if (kind == nullptr || n < kind->leastLength) break;
            if (kind->listed || !s.listing) {
                const status_t failure = kind->action(s, e, n);
                if (failure != kern::kOk) return failure;
            }
        }
        *at += n;
        *left -= n;
    }
    return kern::kOk;
}

// The blocks one record's chain has read, each read once.
struct BlockCache {
    uint32_t number[kMaxContinuations];
    uint8_t* bytes[kMaxContinuations];
    uint32_t count = 0;
};

// The bytes of `block` from the cache or the device: null with *failure
// set for want of memory, a device error, or an I/O error when the device
// ends before the block (the volume says it is there: what the area holds
// is missing, and the record cannot be read whole); null with *failure kOk
// when the chain has read as many blocks as it may.
const uint8_t* CachedBlock(const IsoVolume* volume, BlockCache& cache, uint32_t block,
                           status_t* failure) {
    *failure = kern::kOk;
    for (uint32_t i = 0; i < cache.count; i++)
        if (cache.number[i] == block) return cache.bytes[i];
    if (cache.count == kMaxContinuations) return nullptr;
    uint8_t* bytes = static_cast<uint8_t*>(kern::malloc(kDeviceBlockSize));
    if (bytes == nullptr) {
        *failure = kern::kNoMemory;
        return nullptr;
    }
    const int32_t got = ReadBlock(volume->fd, block, bytes, 1, kDeviceBlockSize);
    if (got < 1) {
        kern::free(bytes);
        *failure = got < 0 ? got : kern::kIoError;
        if (got == 0) kern::dprintf("Continuation area in block %u lies past the device's end\n", block);
        return nullptr;
    }
    cache.number[cache.count] = block;
    cache.bytes[cache.count] = bytes;
    cache.count++;
    return bytes;
}

// Follows the chain of continuation areas that the record's own area
// started.
status_t FollowContinuations(const IsoVolume* volume, ScanState& s) {
    BlockCache cache;
    Continuation seen[kMaxContinuations];
    uint32_t hops = 0;
    uint64_t bytes = 0;
    status_t failure = kern::kOk;
    while (s.cePending && hops < kMaxContinuations && failure == kern::kOk) {
        const Continuation c = s.next;
        s.cePending = false;
        // Malformed chains end here: an area outside one block of the
        // volume, too many bytes in all, or an area met before (a loop).
        if (c.offset >= kDeviceBlockSize ||
            static_cast<uint64_t>(c.offset) + c.length > kDeviceBlockSize ||
            c.block >= volume->volSpaceSize)
            break;
        bytes += c.length;
        if (bytes > kMaxContinuationBytes) break;
        bool loop = false;
        for (uint32_t i = 0; i < hops; i++)
            loop = loop || (seen[i].block == c.block && seen[i].offset == c.offset);
        if (loop) break;
        seen[hops++] = c;

        const uint8_t* block = CachedBlock(volume, cache, c.block, &failure);
        if (block == nullptr) break;
        const uint8_t* at = block + c.offset;
        uint32_t left = c.length;
        failure = ScanArea(s, &at, &left);
    }
    for (uint32_t i = 0; i < cache.count; i++) kern::free(cache.bytes[i]);
    return failure;
}

}  // namespace

status_t DecodeSystemUse(const IsoVolume* volume, IsoNode* node, const uint8_t* record,
                         uint32_t L, uint32_t F, bool listing, bool* pxSeen) {
    const uint32_t areaStart = kDirRecFixedSize + F + (F % 2 == 0 ? 1 : 0);
    const uint8_t* at = record + areaStart;
    uint32_t left = L > areaStart ? L - areaStart : 0;

    ScanState s;
    s.node = node;
    s.listing = listing;
    s.options = volume != nullptr ? volume->options : 0;
    s.followCe = (s.options & kern::kMountRrContinue) != 0;
    // With the xarr option, the bytes the SUSP indicator said to skip (a
    // CD-XA record) come before the entries; the CD-XA test still looks
    // at the record's own CD-XA record there.
    const uint8_t* const areaAt = at;
    const uint32_t areaLeft = left;
    const uint32_t skip =
        (s.options & kern::kMountXaRockRidge) != 0 && volume->rockRidgeBehindXa ? volume->suspSkip : 0;
    if (skip > 0) {
        const uint32_t skipped = skip < left ? skip : left;
        at += skipped;
        left -= skipped;
    }
    status_t failure = ScanArea(s, &at, &left);
    // The CD-XA test below looks where the record's own area ended.
    if (failure == kern::kOk && s.cePending) failure = FollowContinuations(volume, s);

    FreeText(&s.name);
    if (failure != kern::kOk) {
        kern::free(s.link.bytes);
        return failure;
    }
    if (s.linkStarted) {
        node->linkTarget = s.link.bytes;
    } else {
        kern::free(s.link.bytes);
    }
    *pxSeen = s.pxSeen;

    // CD-XA: a Mode 2 Form 2 file is read in raw sectors, and its length
    // counts them.
    if (skip > 0 && !IsXaRecord(at, left)) {
        at = areaAt;
        left = areaLeft;
    }
    if (IsXaRecord(at, left) && (at[kXaAttributesHigh] & kXaMode2Form2)) {
        kern::dprintf("Node is video block\n");
        node->blockSize = kRawSectorSize;
        node->dataLength = ((node->dataLength + 2047u) >> 11) * kRawSectorSize;
    }
    return s.status;
}

status_t FindRockRidgeSkip(IsoVolume* volume) {
    volume->rockRidgeBehindXa = false;
    volume->suspSkip = 0;
    uint8_t block[kDeviceBlockSize];
    const int32_t got = ReadBlock(volume->fd, volume->rootNode.startBlock, block, 1, kDeviceBlockSize);
    if (got < 0) return got;
    // A root that cannot be read leaves the base reading; its listing says why.
    if (got == 0) return kern::kOk;
    const uint32_t L = block[kDirRecLength];
    const uint32_t F = block[kDirRecNameLength];
    const uint32_t areaStart = kDirRecFixedSize + F + (F % 2 == 0 ? 1 : 0);
    if (L < kDirRecFixedSize || F == 0 || L <= areaStart) return kern::kOk;
    const uint8_t* area = block + areaStart;
    const uint32_t left = L - areaStart;
    if (IsSp(area, left)) {
        volume->suspSkip = area[kSpSkip];
        volume->rockRidgeBehindXa = volume->suspSkip > 0;
    } else if (IsXaRecord(area, left) && IsSp(area + kXaRecordSize, left - kXaRecordSize)) {
        // Found behind the CD-XA record, the entries of every record are:
        // never fewer bytes skipped than that record takes.
        const uint8_t recorded = area[kXaRecordSize + kSpSkip];
        volume->suspSkip = recorded > kXaRecordSize ? recorded : static_cast<uint8_t>(kXaRecordSize);
        volume->rockRidgeBehindXa = true;
    }
    return kern::kOk;
}
