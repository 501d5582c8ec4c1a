// A node's extents and AAIP attributes from its directory record (see
// node_records.h).
#include "host/node_records.h"

#include <cerrno>
#include <cstring>

#include "host/ondisc.h"

namespace host {

namespace {

using namespace ondisc;

constexpr int kIdBlockShift = 30;
// An id for block 20, offset 68 is 20 << 30 | 68: shifting right by 30 gives back 20, this mask
// gives 68.
constexpr uint64_t kIdOffsetMask = (uint64_t{1} << kIdBlockShift) - 1;
// A file in more sections than this is no file any mastering tool wrote.
constexpr size_t kMostSections = 65536;
// Continuation areas followed for one record, and the System Use bytes
// gathered in all.
constexpr int kMostContinuations = 32;
// Checked before a continuation area is allocated, so a length field taken from the disc cannot
// size the buffer beyond this.
constexpr size_t kMostSystemUse = 256 * 1024;

// The record at `offset` of `block`, when it lies whole in it.
bool RecordAt(const uint8_t* block, uint32_t offset, const uint8_t** record, size_t* length) {
    // The fixed part must fit before its length fields are read: 2015 is the last offset accepted,
    // as 2015 + 33 = 2048.
    if (offset + kRecName > kBlock)
        return false;
    const size_t len = block[offset + kRecLength];
    // Also refuses the zero length byte of the padding after a block's last record.
    if (len < kRecName || offset + len > kBlock)
        return false;
    const size_t nameLength = block[offset + kRecNameLength];
    if (kRecName + nameLength > len)
        return false;
    *record = block + offset;
    *length = len;
    return true;
}

// AAIP name spaces: the first byte of a name.
const char* NameSpace(uint8_t code) {
    switch (code) {
    case 0x02: return "system.";
    case 0x03: return "user.";
    case 0x04: return "isofs.";
    case 0x05: return "trusted.";
    case 0x06: return "security.";
    // The caller drops the code byte either way, so a name with an unknown code comes out without
    // a prefix.
    default: return "";
    }
}

// The AL entries' component stream as attributes: fields of components,
// each component a flags byte (bit 0: the field goes on in the next one),
// a length byte and its bytes; fields alternate name and value.
void ParseComponents(const std::string& stream, std::vector<Attribute>* out) {
    size_t at = 0;
    bool wantName = true;
    std::string field;
    Attribute current;
    while (at + 2 <= stream.size()) {
        const uint8_t flags = static_cast<uint8_t>(stream[at]);
        const size_t len = static_cast<uint8_t>(stream[at + 1]);
        // A component cut short ends the parse. Pairs already complete stay in `out`; a name still
        // waiting for its value is dropped.
        if (at + 2 + len > stream.size())
            return;
        field.append(stream, at + 2, len);
        at += 2 + len;
        // A 300-byte value can come as 255 bytes with bit 0 set, then 45 with it clear; `field`
        // collects both before it is used.
        if (flags & 1)
            continue;
        if (wantName) {
            if (!field.empty()) {
                const uint8_t code = static_cast<uint8_t>(field[0]);
                // The bytes 03 'a' 'b' become "user.ab". Code 0x01 means no prefix and is handled
                // here, not in NameSpace.
                current.name = code == 0x01 ? field.substr(1) : NameSpace(code) + field.substr(1);
            } else {
                current.name.clear();
            }
        } else {
            // Stored even when the name was empty, so that names and values keep alternating in
            // step.
            current.value = field;
            out->push_back(current);
        }
        wantName = !wantName;
        field.clear();
    }
}

// Block `number` into `held` (read unless it holds it already).
status_t Hold(DiscReader& reader, uint64_t number, RecordBlock* held) {
    if (held->number == number)
        return kern::kOk;
    // Forget the old block before reading: a failed read may leave `data` partly overwritten, and
    // the old number would then vouch for it on the next call.
    held->number = UINT64_MAX;
    // Keeps the byte position `number * kBlock` within a signed 64-bit range.
    if (number > INT64_MAX / kBlock)
        return kern::kBadValue;
    if (const status_t status = reader.Read(number * kBlock, held->data, kBlock); status != kern::kOk)
        return status;
    held->number = number;
    return kern::kOk;
}

}  // namespace

status_t RecordExtents(DiscReader& reader, uint64_t block, uint32_t offset, std::vector<Extent>* out,
                       RecordBlock* held) {
    std::vector<Extent> extents;
    RecordBlock own;
    if (!held) held = &own;
    if (const status_t status = Hold(reader, block, held); status != kern::kOk)
        return status;
    const uint8_t* data = held->data;
    const uint8_t* record = nullptr;
    size_t length = 0;
    if (!RecordAt(data, offset, &record, &length))
        return kern::kBadValue;
    // A copy, because Hold may overwrite the block that `record` points into when the sections run
    // on into the next one.
    const std::string name(reinterpret_cast<const char*>(record + kRecName), record[kRecNameLength]);
    for (;;) {
        extents.push_back({Le32(record + kRecExtent), Le32(record + kRecDataLength)});
        if (!(record[kRecFlags] & kFlagNotFinal) || extents.size() >= kMostSections)
            break;
        // The next section is the next record of the directory: later in
        // this block, or first in the next when this one has no room left.
        offset += static_cast<uint32_t>(length);
        // The bound is tested first, so `data[offset]` is never read past the block. A 40-byte
        // record at 2000 leaves offset 2040, and 2040 + 33 > 2048 moves on to the next block.
        if (offset + kRecName > kBlock || data[offset] == 0) {
            ++block;
            offset = 0;
            if (Hold(reader, block, held) != kern::kOk)
                break;
        }
        if (!RecordAt(data, offset, &record, &length))
            break;
        // Sections of one file repeat its name; a different one belongs to another file, and its
        // extent must not be added.
        if (std::string(reinterpret_cast<const char*>(record + kRecName), record[kRecNameLength]) != name)
            break;
    }
    *out = std::move(extents);
    // Only a failure on the first record is an error. A later one ends the list, and the sections
    // found so far are returned with kOk.
    return kern::kOk;
}

status_t NodeExtents(DiscReader& reader, uint64_t id, std::vector<Extent>* out, RecordBlock* held) {
    return RecordExtents(reader, id >> kIdBlockShift, static_cast<uint32_t>(id & kIdOffsetMask), out, held);
}

status_t RecordAttributes(DiscReader& reader, uint64_t block, uint32_t offset, uint32_t skip,
                          std::vector<Attribute>* out, RecordBlock* held) {
    RecordBlock own;
    if (!held) held = &own;
    if (const status_t status = Hold(reader, block, held); status != kern::kOk)
        return status;
    const uint8_t* data = held->data;
    const uint8_t* record = nullptr;
    size_t length = 0;
    if (!RecordAt(data, offset, &record, &length))
        return kern::kBadValue;
    size_t nameLength = record[kRecNameLength];
    // A pad byte follows a name of even length, so the System Use area starts at an even offset:
    // 33 + 1 + 0 = 34 for a 1-byte name, 33 + 12 + 1 = 46 for 12 bytes. `skip` applies here only,
    // not to continuation areas.
    size_t start = kRecName + nameLength + ((nameLength + 1) % 2) + skip;
    std::string area;
    if (start < length)
        area.assign(reinterpret_cast<const char*>(record + start), length - start);

    std::string stream;   // the AL entries' components, joined
    std::vector<Attribute> attributes;
    int continuations = 0;
    size_t gathered = area.size();
    for (;;) {
        uint64_t ceBlock = 0, ceOffset = 0, ceLength = 0;
        bool continued = false;
        size_t at = 0;
        while (at + 4 <= area.size()) {
            const uint8_t* e = reinterpret_cast<const uint8_t*>(area.data()) + at;
            const size_t len = e[2];
            // A length below 4 cannot cover the entry's own header, and 0 would keep the loop at
            // the same place forever.
            if (len < 4 || at + len > area.size())
                break;
            // Ends this area only: a CE entry seen before it is still followed.
            if (e[0] == 'S' && e[1] == 'T')
                break;
            // The area is noted, not read yet, since entries after the CE still count. If there
            // are several, the last one wins.
            if (e[0] == 'C' && e[1] == 'E' && len >= 28) {
                ceBlock = Le32(e + 4);
                ceOffset = Le32(e + 12);
                ceLength = Le32(e + 20);
                continued = true;
            } else if (e[0] == 'A' && e[1] == 'L' && len >= 5) {
                stream.append(reinterpret_cast<const char*>(e + 5), len - 5);
                // With bit 0 set the next AL entry carries on the stream. `stream` outlives the
                // area, so an attribute may span a continuation.
                if (!(e[4] & 1)) {
                    ParseComponents(stream, &attributes);
                    stream.clear();
                }
            }
            at += len;
        }
        // The count also stops a CE chain that points back at itself.
        if (!continued || ++continuations > kMostContinuations || ceLength == 0 ||
            gathered + ceLength > kMostSystemUse || ceBlock > INT64_MAX / kBlock - 64)
            break;
        area.assign(ceLength, '\0');
        // Read directly, not through Hold, so `held` still has the record's block for the next
        // call. A failed read keeps the attributes gathered so far.
        if (reader.Read(ceBlock * kBlock + ceOffset, area.data(), ceLength) != kern::kOk)
            break;
        gathered += ceLength;
    }
    // The last AL entry promised more that never came; its complete pairs are still taken.
    if (!stream.empty())
        ParseComponents(stream, &attributes);
    *out = std::move(attributes);
    return kern::kOk;
}

status_t NodeAttributes(DiscReader& reader, uint64_t id, uint32_t skip, std::vector<Attribute>* out,
                        RecordBlock* held) {
    return RecordAttributes(reader, id >> kIdBlockShift, static_cast<uint32_t>(id & kIdOffsetMask), skip,
                            out, held);
}

uint32_t SuspSkip(DiscReader& reader, uint64_t rootBlock) {
    uint8_t data[kBlock];
    if (rootBlock > INT64_MAX / kBlock || reader.Read(rootBlock * kBlock, data, kBlock) != kern::kOk)
        return 0;
    const uint8_t* record = nullptr;
    size_t length = 0;
    if (!RecordAt(data, 0, &record, &length))
        return 0;
    const size_t nameLength = record[kRecNameLength];
    const size_t start = kRecName + nameLength + ((nameLength + 1) % 2);
    // SP counts only as the first entry of the area. For a 1-byte name it starts at 34, so the
    // skip count is byte 40.
    if (start + 7 <= length && record[start] == 'S' && record[start + 1] == 'P' && record[start + 4] == 0xBE &&
        record[start + 5] == 0xEF)
        return record[start + 6];
    return 0;
}

bool AttributeNumber(const std::string& value, uint64_t* out) {
    if (value.empty() || value.size() > 8)
        return false;
    uint64_t n = 0;
    // The bytes 01 02 give 1 << 8 | 2 = 258. The cast keeps bytes from 0x80 up from being
    // sign-extended.
    for (const char c : value)
        n = n << 8 | static_cast<uint8_t>(c);
    *out = n;
    return true;
}

}  // namespace host
