// InitNode on the fixed part of a directory record: the lengths it accepts
// and refuses (never reading past the bytes that are there), the fields it
// copies, the names it makes from identifiers, the default attributes, and
// what it does when the heap runs out.
#include <cstring>

#include "tests/unit/fixture.h"

namespace unit {
namespace {

using image::MakeRecord;

// The largest size_t stands for "no limit given", which keeps 0 free as a real byte count: the
// length cases offer InitNode zero bytes.
constexpr size_t kAll = static_cast<size_t>(-1);

// Each test builds a record with MakeRecord, passes it through Decode and then inspects the node,
// the length and the log. Because the copy ends at the guarded page, a read beyond the offered
// bytes faults at once instead of quietly picking up neighbouring memory. After a successful
// decode the test must call FreeNodeStrings, since the node then holds heap strings.
class InitNodeTest : public ModuleTest {
protected:
    // Decodes the first `available` bytes of `bytes` (all when kAll), placed
    // flush against an inaccessible page.
    status_t Decode(const Bytes& bytes, IsoNode* node, uint32_t* length,
                    size_t available = kAll) {
        size_t n = available == kAll ? bytes.size() : available;
        // The copy is clamped to the vector so that an oversized `available` cannot run the
        // iterator past its end. InitNode is still told the unclamped n.
        Guarded g(Bytes(bytes.begin(), bytes.begin() + std::min(n, bytes.size())));
        return InitNode(node, g.data(), n, length);
    }
};

// Extent 30 and data length 1234 are fixed here, and IdentifierLengthZeroKeepsTheFixedFields
// relies on both values.
Record Named(std::string id) { return FileRecord(std::move(id), 30, 1234); }

// One row of the length table. `status` and `length` are what InitNode must return and store. The
// length is reported even for most refusals, because it comes from the record's first byte and
// does not depend on the later checks.
struct LengthCase {
    const char* name;
    Bytes bytes;
    size_t available;
    status_t status;
    uint32_t length;
    bool untouched;   // the node must not be written at all
};

// The bounds follow from the layout: 33 fixed bytes, then the identifier, then a pad byte when the
// identifier length is even. FILE.TXT;1 has 10 characters, so 33 + 10 + 1 = 44. A record length of
// 42 is refused because it is below 43, while a record of 35 bytes with a two-character identifier
// and no pad is accepted.
std::vector<LengthCase> LengthCases() {
    auto withLength = [](Record r, uint8_t length) {
        r.lengthOverride = length;
        return MakeRecord(r);
    };
    Record noId = Named("");
    Record idTooLong = Named("FILE.TXT;1");
    // Only the stored identifier length changes, not the bytes: 33 + 200 = 233 lies far beyond the
    // 44-byte record.
    idTooLong.idLengthOverride = 200;
    Record noPad = Named("AB");
    noPad.padding = false;   // L = 33 + F exactly
    Record trailing = Named("FILE.TXT;1");
    // The extra bytes follow the record, so more is available than its length byte says. That must
    // be accepted, with 44 reported.
    trailing.trailing = image::NM(0, "HIDDEN");
    Bytes file = MakeRecord(Named("FILE.TXT;1"));   // 44 bytes
    return {
        {"length byte zero", withLength(Named("FILE.TXT;1"), 0), kAll, kern::kEntryNotFound, 0,
         true},
        {"nothing available", file, 0, kern::kEntryNotFound, 0, true},
        {"one byte available", file, 1, kern::kEntryNotFound, 44, true},
        {"fewer than the fixed part available", file, 32, kern::kEntryNotFound, 44, false},
        {"length beyond available", file, 43, kern::kEntryNotFound, 44, false},
        {"length 32", withLength(Named("A"), 32), kAll, kern::kEntryNotFound, 32, false},
        {"length below fixed part plus identifier", withLength(Named("FILE.TXT;1"), 42), kAll,
         kern::kEntryNotFound, 42, false},
        {"identifier length zero", MakeRecord(noId), kAll, kern::kEntryNotFound, 34, false},
        {"identifier length beyond the record", MakeRecord(idTooLong), kAll,
         kern::kEntryNotFound, 44, false},
        {"length exactly fixed part plus identifier", MakeRecord(noPad), kAll, 0, 35, false},
        {"length equal to available", file, 44, 0, 44, false},
        {"length below available", MakeRecord(trailing), kAll, 0, 44, false},
    };
}

TEST_F(InitNodeTest, RecordLengthsAreCheckedAgainstTheBytesThatAreThere) {
    for (const LengthCase& c : LengthCases()) {
        SCOPED_TRACE(c.name);
        IsoNode node;
        std::memset(&node, 0, sizeof(node));
        // The sentinel fill makes any write visible in the cases where the node must stay as it
        // was. The other cases keep the zero fill, so that a null name after a refusal is
        // meaningful.
        if (c.untouched)
            std::memset(&node, kSentinelByte, sizeof(node));
        IsoNode before = node;
        // A non-zero start value proves that the length is really stored, even where the expected
        // value is 0.
        uint32_t length = 0xA5A5A5A5;
        status_t status = Decode(c.bytes, &node, &length, c.available);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(length, c.length);
        if (c.untouched) {
            EXPECT_EQ(std::memcmp(&node, &before, sizeof(node)), 0) << "node written";
        } else if (status != 0) {
            // From 32 available bytes up, a refusal may already have filled in fixed fields, but
            // it must not leave a string behind that the caller would have to free.
            EXPECT_EQ(node.name, nullptr) << "a refused record got a name";
            EXPECT_EQ(node.linkTarget, nullptr);
        } else {
            FreeNodeStrings(&node);
        }
    }
}

TEST_F(InitNodeTest, IdentifierLengthZeroKeepsTheFixedFields) {
    // A root record without an identifier is still the root's extent.
    Record noId = Named("");
    // In ISO 9660 flag bit 0x02 marks a directory, as on a real root record.
    noId.flags = 0x02;
    IsoNode node{};
    uint32_t length = 0;
    // The call reports failure, yet the fields checked below are filled in. They must therefore be
    // copied before the identifier length is examined. The length of 34 is 33 fixed bytes, no
    // identifier and one pad byte.
    EXPECT_EQ(Decode(MakeRecord(noId), &node, &length), kern::kEntryNotFound);
    EXPECT_EQ(length, 34u);
    EXPECT_EQ(node.startBlock, 30u);
    EXPECT_EQ(node.dataLength, 1234u);
    EXPECT_EQ(node.fileFlags, 0x02);
    EXPECT_EQ(node.blockSize, 2048u);
    EXPECT_EQ(node.nameLength, 0);
    EXPECT_EQ(node.name, nullptr);
}

TEST_F(InitNodeTest, LengthOutIsOptional) {
    IsoNode node{};
    Bytes bytes = MakeRecord(Named("FILE.TXT;1"));
    EXPECT_EQ(Decode(bytes, &node, nullptr), 0);
    EXPECT_STREQ(node.name, "FILE.TXT");
    FreeNodeStrings(&node);
    // Byte 0 is the record length. Zeroing it takes the early refusal, so a null length pointer is
    // tried on both the success path and that one.
    bytes[0] = 0;
    EXPECT_EQ(Decode(bytes, &node, nullptr), kern::kEntryNotFound);
}

TEST_F(InitNodeTest, BytesPastTheRecordLengthAreNotUsed) {
    // An NM entry right behind a plain record: a scan not bounded by the
    // record length would take the name from it.
    Record r = Named("FILE.TXT;1");
    // If these entries were scanned, the name would become "hidden" and the mode 0120777, a
    // symbolic link. The checks below expect the identifier's name and the default file mode
    // instead.
    r.trailing = image::Concat({image::NM(0, "hidden"), image::PX(0120777, 9, 9, 9)});
    IsoNode node{};
    uint32_t length = 0;
    ASSERT_EQ(Decode(MakeRecord(r), &node, &length), 0);
    EXPECT_EQ(length, 44u);
    EXPECT_STREQ(node.name, "FILE.TXT");
    // This is the length of the whole identifier, FILE.TXT;1, not of the eight characters left
    // after the cut.
    EXPECT_EQ(node.nameLength, 10);
    EXPECT_EQ(node.rrAttr[0].st_mode, 0100444u);
    FreeNodeStrings(&node);
}

TEST_F(InitNodeTest, CopiesTheFixedFields) {
    // Every byte of the two numbers differs, so a swapped byte order or a shifted offset shows up.
    Record r = FileRecord("FILE.TXT;1", 0x01020304, 0x0A0B0C0D);
    r.extAttrLength = 3;
    r.date = {99, 12, 31, 23, 59, 58, -8};
    r.flags = 0x05;
    r.unitSize = 6;
    r.gapSize = 7;
    r.volSeqNum = 0x1234;
    Bytes bytes = MakeRecord(r);
    IsoNode node{};
    // The ids belong to the caller, so they are preset to a value that would reveal a write.
    node.id = kSentinelId;
    node.parentId = kSentinelId;
    ASSERT_EQ(Decode(bytes, &node, nullptr), 0);
    EXPECT_EQ(node.id, kSentinelId) << "InitNode sets no id";
    EXPECT_EQ(node.parentId, kSentinelId) << "InitNode sets no parent";
    EXPECT_EQ(node.extAttrLength, 3);
    EXPECT_EQ(node.startBlock, 0x01020304u);
    // The offsets are those of the record: the extent is at 2 in little-endian and at 6 in
    // big-endian order, the data length at 10 and 14, the date at 18 and the volume sequence
    // number at 28. The big-endian halves are compared as raw bytes because they are kept
    // unconverted.
    EXPECT_EQ(std::memcmp(&node.startBlockBE, &bytes[6], 4), 0) << "big-endian half as stored";
    EXPECT_EQ(node.dataLength, 0x0A0B0C0Du);
    EXPECT_EQ(std::memcmp(&node.dataLengthBE, &bytes[14], 4), 0);
    EXPECT_EQ(std::memcmp(&node.recordingDate, &bytes[18], 7), 0);
    EXPECT_EQ(node.recordingDate.year, 99);
    EXPECT_EQ(node.recordingDate.gmtOffset, -8);
    EXPECT_EQ(node.fileFlags, 0x05);
    EXPECT_EQ(node.unitSize, 6);
    EXPECT_EQ(node.gapSize, 7);
    EXPECT_EQ(std::memcmp(&node.volSeqNum, &bytes[28], 4), 0) << "both halves as stored";
    // The record has no such field; InitNode sets this value itself.
    EXPECT_EQ(node.blockSize, 2048u);
    EXPECT_EQ(node.linkTarget, nullptr);
    FreeNodeStrings(&node);
}

// `expected` is the finished name, while `nameLength` goes with the identifier. The two differ
// once a suffix is cut: "A;1;2" becomes "A" but keeps length 5.
struct NameCase {
    const char* name;
    std::string identifier;
    const char* expected;
    uint8_t nameLength;
    const char* line;   // the debug line, or null for none
};

TEST_F(InitNodeTest, NamesFromIdentifiers) {
    // A first byte of 0 or 1 decides the name alone, whatever follows, giving "." with length 1 or
    // ".." with length 2 and no debug line. Otherwise the line shows the identifier before the
    // version is cut, up to a zero byte if there is one. Identifiers with zero bytes need
    // std::string with an explicit length, or the literal would end early.
    const NameCase cases[] = {
        {"version suffix cut", "FILE.TXT;1", "FILE.TXT", 10, "File Name is FILE.TXT;1\n"},
        {"trailing dot kept", "README.;1", "README.", 9, "File Name is README.;1\n"},
        {"only a suffix", ";1", "", 2, "File Name is ;1\n"},
        {"cut at the first semicolon", "A;1;2", "A", 5, "File Name is A;1;2\n"},
        {"no suffix", "DIR", "DIR", 3, "File Name is DIR\n"},
        {"byte 0 is dot", std::string(1, '\0'), ".", 1, nullptr},
        {"byte 1 is dot-dot", std::string(1, '\1'), "..", 2, nullptr},
        {"longer identifier starting with 0", std::string("\0ABC", 4), ".", 1, nullptr},
        {"longer identifier starting with 1", std::string("\1AB", 3), "..", 2, nullptr},
        {"zero byte inside", std::string("AB\0CD", 5), "AB", 5, "File Name is AB\n"},
        {"lower case kept", "read me.txt;1", "read me.txt", 13, "File Name is read me.txt;1\n"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        K().ClearLog();
        IsoNode node{};
        uint32_t length = 0;
        Bytes bytes = MakeRecord(Named(c.identifier));
        // A fatal assertion is needed here, because the checks after it use node.name.
        ASSERT_EQ(Decode(bytes, &node, &length), 0);
        EXPECT_EQ(length, bytes.size());
        EXPECT_EQ(Str(node.name), c.expected);
        EXPECT_EQ(node.nameLength, c.nameLength);
        if (c.line != nullptr)
            EXPECT_EQ(K().lines, std::vector<std::string>{c.line});
        else
            EXPECT_TRUE(K().lines.empty());
        FreeNodeStrings(&node);
    }
}

TEST_F(InitNodeTest, RootRecordOfTheDescriptor) {
    Bytes bytes = MakeRecord(image::DotRecord(18, 2048));
    // 33 fixed bytes plus a one-byte identifier; the odd identifier length needs no pad byte.
    ASSERT_EQ(bytes.size(), 34u);
    IsoNode node{};
    ASSERT_EQ(Decode(bytes, &node, nullptr), 0);
    EXPECT_STREQ(node.name, ".");
    EXPECT_EQ(node.nameLength, 1);
    EXPECT_EQ(node.fileFlags, 0x02);
    // Without Rock Ridge entries the directory flag alone selects 040555 rather than 0100444.
    EXPECT_EQ(node.rrAttr[0].st_mode, 040555u);
    EXPECT_EQ(node.blockSize, 2048u);
    EXPECT_EQ(node.linkTarget, nullptr);
    EXPECT_TRUE(K().lines.empty());
    FreeNodeStrings(&node);
}

TEST_F(InitNodeTest, DefaultAttributesWithoutRockRidge) {
    struct Case {
        const char* name;
        Record record;
        uint32_t mode;
    };
    // Only the directory flag changes the default mode. The hidden file, with flag 0x01, gets the
    // same 0100444 as an ordinary one.
    const Case cases[] = {
        {"file", FileRecord("FILE.TXT;1", 30, 777), 0100444},
        {"directory", image::DirRecord("DIR", 31, 2048), 040555},
        {"hidden file", [] { Record r = FileRecord("H.;1", 1, 1); r.flags = 0x01; return r; }(),
         0100444},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IsoNode node{};
        // Whatever the record held before, the attributes are reset.
        std::memset(&node.rrAttr, kSentinelByte, sizeof(node.rrAttr));
        ASSERT_EQ(Decode(MakeRecord(c.record), &node, nullptr), 0);
        EXPECT_EQ(node.rrAttr[0].st_mode, c.mode);
        EXPECT_EQ(node.rrAttr[0].st_nlink, 0u);
        EXPECT_EQ(node.rrAttr[0].st_uid, 0u);
        EXPECT_EQ(node.rrAttr[0].st_gid, 0u);
        kern::stat zero{};
        kern::stat attr0 = node.rrAttr[0];
        // Clearing the mode in a copy lets one comparison prove that the rest of the structure is
        // zero.
        attr0.st_mode = 0;
        EXPECT_EQ(std::memcmp(&attr0, &zero, sizeof(zero)), 0) << "other fields of rrAttr[0]";
        EXPECT_EQ(std::memcmp(&node.rrAttr[1], &zero, sizeof(zero)), 0) << "rrAttr[1]";
        EXPECT_EQ(node.blockSize, 2048u);
        EXPECT_EQ(node.dataLength, c.record.dataLength);
        EXPECT_EQ(node.linkTarget, nullptr);
        FreeNodeStrings(&node);
    }
}

TEST_F(InitNodeTest, NameAllocationFails) {
    // The three identifiers take the three ways a name is made: a copy of the identifier, "." and
    // "..". Each one has to report the failed allocation.
    for (std::string id : {std::string("FILE.TXT;1"), std::string(1, '\0'), std::string(1, '\1')}) {
        SCOPED_TRACE(id);
        K().FailAllocation(1);
        IsoNode node{};
        uint32_t length = 0;
        Bytes bytes = MakeRecord(Named(id));
        EXPECT_EQ(Decode(bytes, &node, &length), kern::kNoMemory);
        // The length is stored before the name is allocated, so it is valid even when memory runs
        // out.
        EXPECT_EQ(length, bytes.size());
        EXPECT_EQ(node.name, nullptr);
        EXPECT_EQ(K().Outstanding(), 0u);
        EXPECT_TRUE(K().lines.empty()) << "no name, no line";
    }
}

TEST_F(InitNodeTest, InitRecDateCopiesSevenBytes) {
    // The eighth byte lies outside the date, and the comparison covers the first seven. 0xF0 read
    // as a signed byte is 240 - 256 = -16, or four hours west in 15-minute steps.
    const uint8_t bytes[8] = {120, 2, 29, 13, 14, 15, 0xF0, 0x77};
    RecordingDate date;
    std::memset(&date, kSentinelByte, sizeof(date));
    EXPECT_EQ(InitRecDate(&date, bytes), 0);
    EXPECT_EQ(std::memcmp(&date, bytes, 7), 0);
    EXPECT_EQ(date.gmtOffset, -16);
}

}  // namespace
}  // namespace unit
