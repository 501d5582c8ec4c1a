// Nodes: the newest entry of an ICB (strategy 4, or 4096 as packet writers
// record it), a file entry or extended file entry decoded into a node, its
// allocation descriptors (short, long, extended, continued in allocation
// extent descriptors) turned into extents checked against their partitions,
// and reading a node's data through them.
#include "udf/udf.h"

namespace udf {

namespace {

// ICB tag (ECMA-167 4/14.6), at byte 16 of an entry.
constexpr size_t kIcbTag = 16;
constexpr size_t kIcbStrategy = 4;
constexpr size_t kIcbMaxEntries = 8;
constexpr size_t kIcbFileType = 11;
constexpr size_t kIcbFlags = 18;
// Bounds the walk through one ICB whatever its entries claim; kMaxIcbSteps bounds the whole chain.
constexpr uint32_t kMaxEntriesPerIcb = 64;

// File entry (4/14.9) and extended file entry (4/14.17).
constexpr size_t kEntryUid = 36;
constexpr size_t kEntryGid = 40;
constexpr size_t kEntryPermissions = 44;
constexpr size_t kEntryLinks = 48;
constexpr size_t kEntryInfoLength = 56;
// The fixed part ends with two 32-bit lengths, of the extended attributes and of the allocation
// descriptors, which LoadNode reads at kFeFixed - 8 and kFeFixed - 4.
constexpr size_t kFeAccess = 72, kFeModification = 84, kFeAttribute = 96, kFeFixed = 176;
// The same two lengths end this longer form, at bytes 208 and 212.
constexpr size_t kEfeAccess = 80, kEfeModification = 92, kEfeAttribute = 116, kEfeFixed = 216;

// Indirect entry (4/14.7): the next ICB.
constexpr size_t kIndirectIcb = 36;

// Allocation extent descriptor (4/14.5).
constexpr size_t kAedLength = 20;
constexpr size_t kAedFixed = 24;

// File types (4/14.6.6).
constexpr uint8_t kFileTypeUnspecified = 0;
constexpr uint8_t kFileTypeDirectory = 4;
constexpr uint8_t kFileTypeRegular = 5;
constexpr uint8_t kFileTypeBlockDevice = 6;
constexpr uint8_t kFileTypeCharDevice = 7;
constexpr uint8_t kFileTypeFifo = 9;
constexpr uint8_t kFileTypeSocket = 10;
constexpr uint8_t kFileTypeSymlink = 12;
constexpr uint8_t kFileTypeVat = 248;
constexpr uint8_t kFileTypeRealTime = 249;
constexpr uint8_t kFileTypeMetadata = 250;
constexpr uint8_t kFileTypeMetadataMirror = 251;

constexpr uint16_t kIcbSetuid = 0x40, kIcbSetgid = 0x80, kIcbSticky = 0x100;

// Returns the mode's type bits, or 0 for a file type the module does not handle, which LoadNode
// turns into an error. The metadata and VAT files count as regular files so that they can be
// loaded as nodes too.
uint32_t TypeBits(uint8_t fileType) {
    switch (fileType) {
        case kFileTypeDirectory: return kern::kTypeDir;
        case kFileTypeUnspecified:
        case kFileTypeRegular:
        case kFileTypeRealTime:
        case kFileTypeVat:
        case kFileTypeMetadata:
        case kFileTypeMetadataMirror: return kern::kTypeRegular;
        case kFileTypeBlockDevice: return kern::kTypeBlockDevice;
        case kFileTypeCharDevice: return kern::kTypeCharDevice;
        case kFileTypeFifo: return kern::kTypeFifo;
        case kFileTypeSocket: return kern::kTypeSocket;
        case kFileTypeSymlink: return kern::kTypeLink;
        default: return 0;
    }
}

bool IsEntry(uint16_t tag) { return tag == kTagFileEntry || tag == kTagExtendedFileEntry; }

// The newest direct entry of the ICB at `block` of `partRef`, into `entry`
// (one block); *entryRef/*entryBlock say where it lies.
status_t FindEntry(const Volume* volume, uint16_t partRef, uint32_t block, uint8_t* entry,
                   uint8_t* scratch, uint16_t* entryRef, uint32_t* entryBlock) {
    const uint32_t bs = volume->blockSize;
    // Once an entry has been found, a later read failure, bad tag or end of the chain still
    // returns success with that entry.
    bool found = false;
    // Counts blocks over the whole chain, so indirect entries that point back at one another end
    // in an error instead of a loop.
    uint32_t steps = 0;
    uint16_t icbRef = partRef;
    uint32_t icbStart = block;
    for (;;) {
        bool followed = false;
        for (uint32_t k = 0; k < kMaxEntriesPerIcb; k++) {
            if (++steps > kMaxIcbSteps) {
                kern::dprintf("udf: the ICB at block %u leads on without end\n", block);
                return kern::kBadData;
            }
            // Added in 64 bits, so an ICB near the top of the block range ends there instead of
            // wrapping to block 0.
            const uint64_t at = static_cast<uint64_t>(icbStart) + k;
            if (at > 0xFFFFFFFFu) return found ? kern::kOk : kern::kBadData;
            // Blocks are read into `scratch` so that `entry` keeps the last good one while the
            // search goes on.
            status_t status = ReadLogical(volume, icbRef, static_cast<uint32_t>(at), scratch);
            if (status != kern::kOk) return found ? kern::kOk : status;
            const uint16_t tag = TagId(scratch);
            // The block's own tag id is passed back in, so the id test cannot fail here; the
            // checksum, version, CRC and location are what count. The id is sorted out below.
            status = CheckTag(scratch, bs, tag, static_cast<uint32_t>(at));
            // Later entries of a packet-written ICB may be unrecorded or
            // stale: the newest good entry stands.
            if (status != kern::kOk) {
                if (found) return kern::kOk;
                // A blank first block is damage to the caller, since something pointed here.
                return status == kern::kEntryNotFound ? kern::kBadData : status;
            }
            if (IsEntry(tag)) {
                kern::memcpy(entry, scratch, bs);
                found = true;
                *entryRef = icbRef;
                *entryBlock = static_cast<uint32_t>(at);
                const uint8_t* icb = scratch + kIcbTag;
                const uint16_t strategy = U16(icb + kIcbStrategy);
                const uint16_t maxEntries = U16(icb + kIcbMaxEntries);
                // With any strategy other than 4096 the first entry is the answer. With 4096 the
                // next block may hold a newer one, up to the recorded maximum: with 2 entries, k =
                // 0 goes on and k = 1 returns.
                if (strategy != 4096 || k + 1 >= maxEntries) return kern::kOk;
                continue;
            }
            if (tag == kTagIndirectEntry) {
                // The search starts over at the ICB named here, which may lie in another
                // partition. A good entry found there replaces the one held so far.
                icbStart = U32(scratch + kIndirectIcb + 4);
                icbRef = U16(scratch + kIndirectIcb + 8);
                followed = true;
                break;
            }
            return found ? kern::kOk : kern::kBadData;   // a terminal entry, or none
        }
        if (!followed) return found ? kern::kOk : kern::kBadData;
    }
}

// Appends one extent at the node's current end. As `start` is taken from `covered`, extents stay
// sorted and without gaps, which the binary searches in ReadNodeData and BlockOf depend on.
// `capacity` belongs to the caller and counts the slots allocated.
status_t AddExtent(const Volume* volume, Node* node, uint32_t* capacity, uint32_t length, uint8_t kind,
                   uint32_t block, uint16_t ref) {
    const uint32_t bs = volume->blockSize;
    // An unallocated extent has no blocks to check; it still takes up its length in the file and
    // reads as zeros.
    if (kind != kExtentUnallocated) {
        if (ref >= volume->mapCount) return kern::kBadData;
        // Rounds up to whole blocks: 5000 bytes in blocks of 2048 take (5000 + 2047) / 2048 = 3.
        const uint64_t blocks = (static_cast<uint64_t>(length) + bs - 1) / bs;
        if (static_cast<uint64_t>(block) + blocks > volume->maps[ref].length) {
            kern::dprintf("udf: an extent of %u blocks at %u runs past partition %u\n",
                          static_cast<uint32_t>(blocks), block, ref);
            return kern::kBadData;
        }
    }
    if (node->extentCount >= kMaxExtents) return kern::kBadData;
    if (node->extentCount == *capacity) {
        // Doubling from 8 keeps reallocations few. If realloc fails, the node still owns the old
        // array and FreeNode releases it.
        const uint32_t grown = *capacity == 0 ? 8 : *capacity * 2;
        Extent* more = static_cast<Extent*>(kern::realloc(node->extents, static_cast<size_t>(grown) * sizeof(Extent)));
        if (more == nullptr) return kern::kNoMemory;
        node->extents = more;
        *capacity = grown;
    }
    // `start` takes the old `covered`, so the addition has to come after this line.
    node->extents[node->extentCount++] = {node->covered, length, block, ref, kind};
    node->covered += length;
    return kern::kOk;
}

// A symbolic link's path components (4/14.16) as a path of text.
status_t DecodeLink(const uint8_t* data, uint32_t size, char** out) {
    // One byte more than the longest text, for the terminator. The buffer goes to the caller on
    // success and is freed here on failure.
    char* text = static_cast<char*>(kern::malloc(kMaxLinkText + 1));
    if (text == nullptr) return kern::kNoMemory;
    char name[kNameMax];
    uint32_t n = 0, at = 0;
    status_t status = kern::kOk;
    while (at < size && status == kern::kOk) {
        // A component is a 4-byte header, with its type first and its name's length second,
        // followed by the name.
        if (at + 4 > size) {
            status = kern::kBadData;
            break;
        }
        const uint8_t type = data[at];
        const uint32_t length = data[at + 1];
        if (at + 4 + length > size) {
            status = kern::kBadData;
            break;
        }
        const char* piece = nullptr;
        uint32_t pieceLength = 0;
        bool root = false;
        switch (type) {
            case 1:   // a root of the implementation's own when named; else the root
                // This break leaves the switch alone; the status test after the switch is what
                // ends the loop.
                if (length > 0) { status = kern::kBadData; break; }
                root = true;
                break;
            case 2: root = true; break;
            case 3: piece = ".."; pieceLength = 2; break;
            case 4: piece = "."; pieceLength = 1; break;
            case 5: {
                const int32_t got = Cs0ToUtf8(data + at + 4, length, name);
                // An empty name is refused along with an undecodable one, as it would leave two
                // slashes in a row.
                if (got <= 0) { status = kern::kBadData; break; }
                // A slash inside a name would split it into two components, and a zero byte would
                // end the path early.
                for (int32_t i = 0; i < got; i++)
                    if (name[i] == '/' || name[i] == '\0') status = kern::kBadData;
                piece = name;
                pieceLength = static_cast<uint32_t>(got);
                break;
            }
            default: status = kern::kBadData; break;
        }
        if (status != kern::kOk) break;
        if (root) {
            // A root discards whatever came before it. The components root, "usr", "..", "lib"
            // give "/usr/../lib"; the ".." is kept as text, not resolved.
            n = 0;
            text[n++] = '/';
        } else {
            // No separator at the start of the text or right after the root's slash.
            if (n > 0 && text[n - 1] != '/') {
                if (n + 1 > kMaxLinkText) { status = kern::kBadData; break; }
                text[n++] = '/';
            }
            if (n + pieceLength > kMaxLinkText) { status = kern::kBadData; break; }
            kern::memcpy(text + n, piece, pieceLength);
            n += pieceLength;
        }
        at += 4 + length;
    }
    if (status != kern::kOk) {
        kern::free(text);
        return status;
    }
    text[n] = '\0';
    *out = text;
    return kern::kOk;
}

}  // namespace

// Walks allocation descriptors from `ads`, and from continuation blocks they lead to, and appends
// their extents to `node`. `partRef` is the partition that short descriptors refer to. After an
// error the node may hold part of the extents; the caller frees it.
status_t CollectExtents(const Volume* volume, uint16_t partRef, uint8_t adType, const uint8_t* ads,
                        uint32_t length, Node* node) {
    const uint32_t bs = volume->blockSize;
    // Types 0, 1 and 2 are short, long and extended descriptors. Type 3, embedded data, has no
    // descriptors, and LoadNode deals with it before calling here.
    const uint32_t adSize = adType == 0 ? 8 : adType == 1 ? 16 : adType == 2 ? 20 : 0;
    if (adSize == 0) return kern::kBadData;
    // For a new node this is 0, so the first AddExtent allocates the array.
    uint32_t capacity = node->extentCount;
    uint8_t* area = nullptr;   // the allocation extent descriptor being read
    uint32_t areas = 0;
    const uint8_t* p = ads;
    uint32_t remaining = length;
    status_t status = kern::kOk;
    // Trailing bytes too few for a whole descriptor are left unread.
    while (status == kern::kOk && remaining >= adSize) {
        const uint32_t raw = U32(p);
        // The low 30 bits are the length in bytes and the top two the kind: 0x40000800 is kind 1
        // with 2048 bytes.
        const uint32_t extentLength = raw & 0x3FFFFFFF;
        const uint8_t kind = static_cast<uint8_t>(raw >> 30);
        if (extentLength == 0) break;   // an extent of length 0 ends the descriptors
        uint32_t block = U32(p + 4);
        uint16_t ref = partRef;
        // A short descriptor has no partition field and stays in `partRef`; the other two name
        // their own.
        if (adType == 1) {
            ref = U16(p + 8);
        } else if (adType == 2) {
            block = U32(p + 12);
            ref = U16(p + 16);
        }
        if (kind == kExtentNext) {
            // Limits the number of continuation blocks, so a chain that loops back ends in an
            // error.
            if (++areas > kMaxAdAreas) {
                kern::dprintf("udf: allocation descriptors continue without end\n");
                status = kern::kBadData;
                break;
            }
            // One buffer serves the whole chain. Reading over the block that held this descriptor
            // does no harm, as its fields were copied into locals above.
            if (area == nullptr) {
                area = static_cast<uint8_t*>(kern::malloc(bs));
                if (area == nullptr) {
                    status = kern::kNoMemory;
                    break;
                }
            }
            status = ReadLogical(volume, ref, block, area);
            if (status == kern::kOk) status = CheckTag(area, bs, kTagAllocationExtent, block);
            // Blank here means that a block the chain counts on was not recorded, which is damage
            // rather than an end.
            if (status == kern::kEntryNotFound) status = kern::kBadData;
            if (status != kern::kOk) break;
            const uint32_t inArea = U32(area + kAedLength);
            const uint32_t limit = extentLength < bs ? extentLength : bs;
            // The descriptors must fit in both the block and the length the pointing descriptor
            // gave, or the loop would read past the buffer.
            if (static_cast<uint64_t>(kAedFixed) + inArea > limit) {
                status = kern::kBadData;
                break;
            }
            p = area + kAedFixed;
            // Whatever followed the pointing descriptor in its own area is dropped; reading goes
            // on in the new area alone.
            remaining = inArea;
            continue;
        }
        status = AddExtent(volume, node, &capacity, extentLength, kind, block, ref);
        p += adSize;
        remaining -= adSize;
    }
    // `p` may point into this buffer, so it can go only after the loop.
    if (area != nullptr) kern::free(area);
    return status;
}

// The root is known to the kernel under one fixed id. Sending its address through here keeps
// identifiers that point back to it from giving it a second id.
NodeId IdOf(const Volume* volume, uint16_t partRef, uint32_t block) {
    if (partRef == volume->rootPartRef && block == volume->rootBlock) return kRootId;
    return FormId(partRef, block);
}

// Accepts null and half-built nodes: LoadNode zeroes the record, so what was not reached is null
// and passed over.
void FreeNode(Node* node) {
    if (node == nullptr) return;
    if (node->embedded != nullptr) kern::free(node->embedded);
    if (node->extents != nullptr) kern::free(node->extents);
    if (node->linkTarget != nullptr) kern::free(node->linkTarget);
    kern::free(node);
}

// Builds a node from the ICB at `block`: finds the entry, decodes its fields, then collects
// extents or copies embedded data, and for a link decodes the target. `*out` is set on success and
// belongs to the caller; on failure whatever was built is freed.
status_t LoadNode(const Volume* volume, uint16_t partRef, uint32_t block, NodeId id, Node** out) {
    const uint32_t bs = volume->blockSize;
    Node* node = static_cast<Node*>(kern::calloc(1, sizeof(Node)));
    // Two blocks in one allocation: the first keeps the entry found, the second is FindEntry's
    // scratch.
    uint8_t* entry = static_cast<uint8_t*>(kern::malloc(static_cast<size_t>(bs) * 2));
    if (node == nullptr || entry == nullptr) {
        if (node != nullptr) kern::free(node);
        if (entry != nullptr) kern::free(entry);
        return kern::kNoMemory;
    }
    // The entry may lie elsewhere than the ICB's start. Short descriptors are read against the
    // entry's partition, while the node keeps the address it was asked for.
    uint16_t entryRef = partRef;
    uint32_t entryBlock = block;
    status_t status = FindEntry(volume, partRef, block, entry, entry + bs, &entryRef, &entryBlock);
    node->id = id;
    node->partRef = partRef;
    node->block = block;
    if (status == kern::kOk) {
        const bool extended = TagId(entry) == kTagExtendedFileEntry;
        const size_t fixed = extended ? kEfeFixed : kFeFixed;
        const uint8_t* icb = entry + kIcbTag;
        const uint16_t flags = U16(icb + kIcbFlags);
        // Taken back from the end of the fixed part, so the same two lines serve both forms of
        // entry.
        const uint32_t eaLength = U32(entry + fixed - 8);
        const uint32_t adLength = U32(entry + fixed - 4);
        node->fileType = icb[kIcbFileType];
        node->size = U64(entry + kEntryInfoLength);
        node->uid = U32(entry + kEntryUid);
        node->gid = U32(entry + kEntryGid);
        // -1 records no owner (UDF 3.3.3.1, 3.3.3.2): root's, as nothing else is known.
        if (node->uid == 0xFFFFFFFFu) node->uid = 0;
        if (node->gid == 0xFFFFFFFFu) node->gid = 0;
        // The groups are five bits wide, so they are moved together to three: 0x14A5 holds 5 in
        // each group and gives mode 0555.
        const uint32_t p = U32(entry + kEntryPermissions);
        // Other, group and owner each hold execute, write, read in their low
        // three bits, as POSIX does.
        node->mode = TypeBits(node->fileType) | (p & 7) | ((p >> 5) & 7) << 3 | ((p >> 10) & 7) << 6;
        if (flags & kIcbSetuid) node->mode |= 04000;
        if (flags & kIcbSetgid) node->mode |= 02000;
        if (flags & kIcbSticky) node->mode |= 01000;
        node->nlink = U16(entry + kEntryLinks);
        // A count of 0 is raised to 1, so a node that was reached does not look unlinked.
        if (node->nlink == 0) node->nlink = 1;
        node->atime = DecodeTimestamp(entry + (extended ? kEfeAccess : kFeAccess));
        node->mtime = DecodeTimestamp(entry + (extended ? kEfeModification : kFeModification));
        node->ctime = DecodeTimestamp(entry + (extended ? kEfeAttribute : kFeAttribute));
        if (TypeBits(node->fileType) == 0) {
            kern::dprintf("udf: the entry at block %u is of file type %u\n", entryBlock, node->fileType);
            status = kern::kBadData;
        } else if (static_cast<uint64_t>(fixed) + eaLength + adLength > bs) {
            kern::dprintf("udf: the entry at block %u runs past its block\n", entryBlock);
            status = kern::kBadData;
        } else if ((flags & 7) == 3) {
            // The data is embedded in the entry, after its extended attributes.
            if (node->size > adLength) {
                status = kern::kBadData;
            } else {
                // Even empty data gets a buffer, because a non-null `embedded` is what tells
                // ReadNodeData and BlockOf that the node has no extents.
                node->embedded = static_cast<uint8_t*>(kern::malloc(adLength > 0 ? adLength : 1));
                if (node->embedded == nullptr) {
                    status = kern::kNoMemory;
                } else {
                    kern::memcpy(node->embedded, entry + fixed + eaLength, adLength);
                    node->embeddedLength = adLength;
                    node->covered = adLength;
                }
            }
        } else {
            // Extended attributes and named streams are passed over: the
            // descriptors start after the attribute area.
            status = CollectExtents(volume, entryRef, static_cast<uint8_t>(flags & 7), entry + fixed + eaLength,
                                    adLength, node);
        }
    }
    // What the node needs has been copied out of the entry by now, so the buffer can go before the
    // link is read.
    kern::free(entry);
    // A link's target is decoded once, here, so that Walk, Readlink, Read and Rstat can use the
    // text without touching the disc.
    if (status == kern::kOk && (node->mode & kern::kTypeMask) == kern::kTypeLink) {
        // The limit keeps a damaged size from asking for a huge buffer, and the test against
        // `covered` makes sure that the descriptors record that many bytes.
        if (node->size > kMaxLinkBytes || node->size > node->covered) {
            status = kern::kBadData;
        } else {
            const uint32_t size = static_cast<uint32_t>(node->size);
            uint8_t* data = static_cast<uint8_t*>(kern::malloc(size > 0 ? size : 1));
            if (data == nullptr) {
                status = kern::kNoMemory;
            } else {
                status = ReadNodeData(volume, node, 0, data, size);
                if (status == kern::kOk) status = DecodeLink(data, size, &node->linkTarget);
                kern::free(data);
            }
        }
    }
    if (status != kern::kOk) {
        FreeNode(node);
        return status;
    }
    *out = node;
    return kern::kOk;
}

// Reads exactly `length` bytes from `pos` or fails; a range that passes the node's size is
// refused, not shortened. After a failure part of `out` may already be written.
status_t ReadNodeData(const Volume* volume, const Node* node, uint64_t pos, uint8_t* out, uint32_t length) {
    // Written as a subtraction so that pos + length cannot overflow.
    if (pos > node->size || length > node->size - pos) return kern::kBadValue;
    if (length == 0) return kern::kOk;
    if (node->embedded != nullptr) {
        // LoadNode refuses embedded data shorter than the node's size, so the size test above is
        // enough to bound this copy.
        kern::memcpy(out, node->embedded + pos, length);
        return kern::kOk;
    }
    const uint32_t bs = volume->blockSize;
    // The extent that holds `pos`: the last one that starts at or before it.
    uint32_t lo = 0, hi = node->extentCount;
    // Ends with the last extent that starts at or before `pos`. With no extents lo stays 0 and the
    // test below reports the error.
    while (hi - lo > 1) {
        const uint32_t mid = (lo + hi) / 2;
        if (node->extents[mid].start <= pos) lo = mid; else hi = mid;
    }
    uint32_t index = lo;
    while (length > 0) {
        // The size may be larger than what the descriptors cover; reading there is an error, not
        // zeros.
        if (index >= node->extentCount || pos >= node->covered) {
            kern::dprintf("udf: data past what the allocation descriptors record\n");
            return kern::kBadData;
        }
        const Extent& e = node->extents[index];
        if (pos >= e.start + e.length) {
            index++;
            continue;
        }
        const uint64_t inExtent = pos - e.start;
        // What is left of this extent or what is still wanted, whichever is less.
        uint32_t n = static_cast<uint32_t>(e.start + e.length - pos < length ? e.start + e.length - pos : length);
        if (e.kind != kExtentRecorded) {
            // Space without recorded data reads as zeros; whatever lies in its blocks on the disc
            // is not returned.
            for (uint32_t i = 0; i < n; i++) out[i] = 0;
        } else {
            uint32_t done = 0;
            while (done < n) {
                // Blocks next to each other in a partition may lie apart on the device, so the
                // extent is read in runs as MapBlock gives them.
                const uint64_t at = inExtent + done;
                uint64_t device = 0;
                uint32_t run = 0;
                const status_t status = MapBlock(volume, e.partRef, static_cast<uint32_t>(e.block + at / bs), &device, &run);
                if (status != kern::kOk) return status;
                const uint32_t offset = static_cast<uint32_t>(at % bs);
                // With blocks of 2048 bytes, byte 5000 lies in the third block at offset 904, so a
                // run of 4 blocks yields up to 8192 - 904 = 7288 bytes.
                const uint64_t inRun = static_cast<uint64_t>(run) * bs - offset;
                const uint32_t piece = n - done < inRun ? n - done : static_cast<uint32_t>(inRun);
                const status_t read = ReadDevice(volume, device, offset, out + done, piece);
                if (read != kern::kOk) return read;
                done += piece;
            }
        }
        out += n;
        pos += n;
        length -= n;
        index++;
    }
    return kern::kOk;
}

}  // namespace udf
