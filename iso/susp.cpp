// The System Use area of a directory record: Rock Ridge entries (SUSP 4.1,
// RRIP 4.1) recognised record by record by their signatures, and the CD-XA
// system use information that marks a Mode 2 Form 2 file.
//
// The area lies inside the record, and the record inside the caller's
// buffer (InitNode checked both), so every read below is bounded by the
// bytes left in the area or in the current entry.
#include "iso/iso.h"
#include "iso/ondisc.h"
#include "iso/susp.h"

using namespace ondisc;

namespace {

// RRIP flag sets.
enum NMFLAGS : uint8_t { kNmContinue = 0x01 };
enum SLFLAGS : uint8_t { kSlContinue = 0x01 };
enum SLCPFLAGS : uint8_t {
    kSlcpContinue = 0x01,
    kSlcpCurrent = 0x02,
    kSlcpParent = 0x04,
    kSlcpRoot = 0x08,
    kSlcpVolRoot = 0x10,
    kSlcpHost = 0x20,
};

// A growable text with a NUL after it (the name and link buffers).
struct Text {
    char* bytes = nullptr;
    uint16_t length = 0;
};

// The working state of one scan.
struct ScanState {
    IsoNode* node;
    Text name;
    Text link;
    bool linkStarted = false;    // a component was appended to the link text
    bool separatorDue = false;
    bool pxSeen = false;
    status_t status = kern::kOk;
};

bool Append(Text* text, const void* bytes, size_t count) {
    const size_t length = text->length + count;
    char* grown = static_cast<char*>(kern::realloc(text->bytes, length + 1));
    if (grown == nullptr) return false;
    if (count > 0) kern::memcpy(grown + text->length, bytes, count);
    grown[length] = '\0';
    text->bytes = grown;
    text->length = static_cast<uint16_t>(length);
    return true;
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
    if (!Append(&s.name, e + kRrContentOffset, n - kRrContentOffset)) return kern::kNoMemory;
    if (e[kRrFlagsOffset] & kNmContinue) return kern::kOk;

    // The name so far becomes the node's; a NUL inside it ends the string
    // early while nameLength counts the whole content.
    char* name = static_cast<char*>(kern::malloc(s.name.length + 1u));
    if (name == nullptr) return kern::kNoMemory;
    kern::memcpy(name, s.name.bytes, s.name.length + 1u);
    if (s.node->name != nullptr) kern::free(s.node->name);
    s.node->name = name;
    s.node->nameLength = static_cast<uint8_t>(s.name.length);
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

struct EntryKind {
    char signature[2];
    uint8_t leastLength;   // bytes the action reads, header included
    status_t (*action)(ScanState&, const uint8_t* entry, uint32_t length);
};

constexpr EntryKind kEntryKinds[] = {
    {{'P', 'X'}, kPxLeastLength, OnPx},   {{'N', 'M'}, kNmSlLeastLength, OnNm},
    {{'S', 'L'}, kNmSlLeastLength, OnSl}, {{'C', 'L'}, kClLeastLength, OnCl},
    {{'R', 'E'}, kSuspHeaderSize, OnRe},  {{'P', 'L'}, kSuspHeaderSize, PassOver},
    {{'P', 'N'}, kSuspHeaderSize, PassOver}, {{'R', 'R'}, kSuspHeaderSize, PassOver},
    {{'T', 'F'}, kSuspHeaderSize, PassOver},
};

const EntryKind* FindKind(const uint8_t* entry) {
    for (const EntryKind& kind : kEntryKinds)
        if (entry[0] == kind.signature[0] && entry[1] == kind.signature[1]) return &kind;
    return nullptr;
}

}  // namespace

status_t DecodeSystemUse(IsoNode* node, const uint8_t* record, uint32_t L, uint32_t F,
                         bool* pxSeen) {
    const uint32_t areaStart = kDirRecFixedSize + F + (F % 2 == 0 ? 1 : 0);
    const uint8_t* at = record + areaStart;
    uint32_t left = L > areaStart ? L - areaStart : 0;

    ScanState s;
    s.node = node;
    status_t failure = kern::kOk;
    // Unknown signatures (SP, CE, ST, ER, a CD-XA record, zeros) and entries
    // whose length does not fit end the scan; what came before stands.
    while (left >= kSuspHeaderSize) {
        const EntryKind* kind = FindKind(at);
        const uint32_t n = at[kSuspLength];
        if (kind == nullptr || n < kSuspHeaderSize || n > left || n < kind->leastLength) break;
        failure = kind->action(s, at, n);
        if (failure != kern::kOk) break;
        at += n;
        left -= n;
    }

    kern::free(s.name.bytes);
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
    if (left > kXaRecordSize - 1 && at[kXaSignature] == 'X' && at[kXaSignature + 1] == 'A' &&
        (at[kXaAttributesHigh] & kXaMode2Form2)) {
        kern::dprintf("Node is video block\n");
        node->blockSize = kRawSectorSize;
        node->dataLength = ((node->dataLength + 2047u) >> 11) * kRawSectorSize;
    }
    return s.status;
}
