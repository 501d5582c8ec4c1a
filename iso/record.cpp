// Directory records (ECMA-119 9.1) into node records: InitNode, the one
// decoder, and the recording date it copies. A volume read with options
// decodes through the same steps: Joliet identifiers turn into UTF-8 at the
// name step, and the System Use scan follows continuation areas.
#include "iso/iso.h"
#include "iso/ondisc.h"
#include "iso/susp.h"

using namespace ondisc;

namespace {

// A new heap string of `width` bytes: the bytes up to the first NUL, then
// zeros, then a terminating NUL.
char* NewIdentifierString(const uint8_t* bytes, size_t width) {
    char* s = static_cast<char*>(kern::malloc(width + 1));
    if (s == nullptr) return nullptr;
    size_t i = 0;
    for (; i < width && bytes[i] != 0; i++) s[i] = static_cast<char>(bytes[i]);
    for (; i <= width; i++) s[i] = '\0';
    return s;
}

constexpr uint32_t kDefaultPermissions = 0444;
constexpr uint32_t kDirectoryDefaults = kern::kTypeDir | 0111;   // 040555 with the above

// The UTF-8 form of a Joliet identifier, as a new heap string.
char* NewJolietString(const uint8_t* identifier, size_t length) {
    char utf8[kJolietNameMax + 1];
    const size_t n = JolietToUtf8(identifier, length, utf8);
    char* s = static_cast<char*>(kern::malloc(n + 1));
    if (s == nullptr) return nullptr;
    kern::memcpy(s, utf8, n + 1);
    return s;
}

}  // namespace

status_t InitRecDate(RecordingDate* date, const uint8_t* bytes) {
    date->year = bytes[0];
    date->month = bytes[1];
    date->day = bytes[2];
    date->hour = bytes[3];
    date->minute = bytes[4];
    date->second = bytes[5];
    date->gmtOffset = static_cast<int8_t>(bytes[6]);
    return kern::kOk;
}

void FreeNodeStrings(IsoNode* node) {
    if (node->name != nullptr) kern::free(node->name);
    if (node->linkTarget != nullptr) kern::free(node->linkTarget);
    if (node->sections != nullptr) kern::free(node->sections);
    node->name = nullptr;
    node->linkTarget = nullptr;
    node->sections = nullptr;
    node->sectionCount = 0;
    node->sectionsLength = 0;
    node->sectionsDamaged = false;
}

status_t InitNode(IsoNode* node, const uint8_t* record, size_t available,
                  uint32_t* recordLength) {
    return InitNode(nullptr, node, record, available, recordLength);
}

namespace {

status_t Decode(const IsoVolume* volume, IsoNode* node, const uint8_t* record, size_t available,
                uint32_t* recordLength, bool listing) {
    const uint32_t L = available > 0 ? record[kDirRecLength] : 0;
    if (recordLength != nullptr) *recordLength = L;
    if (L == 0) return kern::kEntryNotFound;

    // A record that claims less than its fixed part and identifier, or more
    // than the bytes that are really there, cannot be decoded: the callers
    // step over it by its length.
    if (available < kDirRecFixedSize || L > available || L < kDirRecFixedSize)
        return kern::kEntryNotFound;
    const uint32_t F = record[kDirRecNameLength];

    node->blockSize = kDeviceBlockSize;
    node->extAttrLength = record[kDirRecExtAttrLength];
    node->startBlock = Le32(record + kDirRecExtent);
    node->startBlockBE = Stored32(record + kDirRecExtent + 4);
    node->dataLength = Le32(record + kDirRecDataLength);
    node->dataLengthBE = Stored32(record + kDirRecDataLength + 4);
    InitRecDate(&node->recordingDate, record + kDirRecDate);
    node->fileFlags = record[kDirRecFlags];
    node->unitSize = record[kDirRecUnitSize];
    node->gapSize = record[kDirRecGapSize];
    node->volSeqNum = Le32(record + kDirRecVolSeq);
    node->nameLength = static_cast<uint16_t>(F);
    // The fixed fields stand even without a name: the volume's root record
    // is used for its extent whatever its identifier says.
    if (F == 0 || L < kDirRecFixedSize + F) return kern::kEntryNotFound;

    const uint8_t* identifier = record + kDirRecFixedSize;
    const bool joliet = volume != nullptr && volume->jolietTree;
    char* name;
    if (joliet && !(F == 1 && identifier[0] <= 0x01)) {
        // UCS-2 names begin with a zero byte as often as not: in a Joliet
        // tree only a one-byte identifier is "." or "..".
        name = NewJolietString(identifier, F);
        if (name != nullptr) {
            node->nameLength = static_cast<uint16_t>(StringLength(name));
            kern::dprintf("File Name is %s\n", name);
        }
    } else if (identifier[0] == 0x00) {
        name = NewIdentifierString(reinterpret_cast<const uint8_t*>("."), 1);
        node->nameLength = 1;
    } else if (identifier[0] == 0x01) {
        name = NewIdentifierString(reinterpret_cast<const uint8_t*>(".."), 2);
        node->nameLength = 2;
    } else {
        name = NewIdentifierString(identifier, F);
        if (name != nullptr) kern::dprintf("File Name is %s\n", name);
    }
    if (name == nullptr) return kern::kNoMemory;
    // The version suffix goes; nameLength keeps the stored length.
    char* semicolon = kern::strchr(name, ';');
    if (semicolon != nullptr) *semicolon = '\0';
    node->name = name;

    node->zfState = kZisofsNone;
    node->tfMask = 0;
    for (kern::stat& attr : node->rrAttr) attr = kern::stat{};
    node->rrAttr[0].st_mode = kDefaultPermissions;
    bool pxSeen = false;

    const status_t status = DecodeSystemUse(volume, node, record, L, F, listing, &pxSeen);
    if (status == kern::kNoMemory) return status;

    if (!pxSeen) {
        node->rrAttr[0].st_mode |=
            (node->fileFlags & kFileFlagDirectory) ? kDirectoryDefaults : kern::kTypeRegular;
    }
    return status;
}

}  // namespace

status_t InitNode(const IsoVolume* volume, IsoNode* node, const uint8_t* record, size_t available,
                  uint32_t* recordLength) {
    return Decode(volume, node, record, available, recordLength, false);
}

status_t InitListedNode(const IsoVolume* volume, IsoNode* node, const uint8_t* record, size_t available,
                        uint32_t* recordLength) {
    return Decode(volume, node, record, available, recordLength, true);
}
