// Readings of Rock Ridge data the base reading passes over: entries behind
// a leading CD-XA record (the xarr option: the SUSP indicator's skip), TF
// times (rrtimes) and times outside the 32-bit range (widetimes: the low
// 32 bits in the time fields, the high ones as signed bytes of st_rdev).
// Each comes with its bit only; without it the same disc reads as ever.
#include "tests/unit/options_fixture.h"

namespace unit {
namespace {

constexpr uint32_t kSub = 22;
constexpr uint32_t kHello = 30;

// The record ids of the root's third and fourth records ("." and ".."
// records of 34 bytes plus one with `firstSu`), as PutDirectory lays them.
uint64_t IdAt(uint32_t block, size_t offset) { return RecordId(block, offset); }

// A disc mastered as genisoimage -R -xa lays it out: every record's System
// Use area opens with a 14-byte CD-XA record, and the root's "." record
// carries the SUSP indicator right after it, with a skip count of `skip`.
struct XaDisc {
    Bytes bytes;
    uint64_t fileId;
    uint64_t linkId;
    uint64_t dirId;
};

XaDisc MakeXaDisc(uint8_t skip = 14, uint8_t spAt = 14, bool form2File = false) {
    const Bytes xa = XA(xa::kReadAll | xa::kForm1);
    const Bytes xa2 = XA(xa::kReadAll | xa::kForm2);
    Bytes rootDot = spAt == 14 ? Concat({xa, SP(skip), RR(0x89), PX(040755, 3, 0, 0)})
                               : Concat({SP(skip), Bytes(skip > 7 ? skip - 7 : 0, 0), RR(0x89)});
    std::vector<Record> root = {
        DotRecord(kPrimaryRoot, kBlockSize, rootDot),
        DotDotRecord(kPrimaryRoot, kBlockSize, Concat({xa, PX(040755, 3, 0, 0)})),
        FileRecord("HELLO.TXT;1", kHello, form2File ? 4096 : 6,
                   Concat({form2File ? xa2 : xa, RR(0x89), PX(0100640, 1, 1000, 1000), NM(0, "hello.txt")})),
        FileRecord("LINK.;1", 0, 0,
                   Concat({xa, RR(0x8D), PX(0120777, 1, 0, 0), NM(0, "link"), SL(0, {{0, "hello.txt"}})})),
        DirRecord("SUB", kSub, kBlockSize, Concat({xa, RR(0x89), PX(040700, 2, 0, 0), NM(0, "Sub Dir")})),
    };
    const std::vector<size_t> offsets = LayoutOffsets(root);
    ImageWriter w(40);
    w.PutPvd(PvdWithRoot(DotRecord(kPrimaryRoot, kBlockSize)));
    w.PutDirectory(kPrimaryRoot, root);
    w.PutDirectory(kSub, {DotRecord(kSub, kBlockSize, xa), DotDotRecord(kPrimaryRoot, kBlockSize, xa)});
    w.PutFile(kHello, FromString("hello\n"));
    return {w.Take(), IdAt(kPrimaryRoot, offsets[2]), IdAt(kPrimaryRoot, offsets[3]),
            IdAt(kPrimaryRoot, offsets[4])};
}

class ReadingsTest : public OptionsTest {
protected:
    std::string Link(uint64_t id) {
        IsoNode* node = Get(id);
        if (node == nullptr) return "<none>";
        char buffer[256];
        size_t length = sizeof buffer;
        const status_t status = fs_entry.readlink(volume_, node, buffer, &length);
        Put(id);
        return status == 0 ? std::string(buffer, length) : "<not a link>";
    }
};

// ---- Rock Ridge behind CD-XA ----------------------------------------------------

TEST_F(ReadingsTest, RockRidgeBehindACdXaRecordWithTheOptionOnly) {
    const XaDisc disc = MakeXaDisc();
    ASSERT_NE(MountWith(disc.bytes, kern::kMountXaRockRidge), nullptr);
    EXPECT_TRUE(volume_->rockRidgeBehindXa);
    EXPECT_EQ(volume_->suspSkip, 14);
    EXPECT_EQ(Names(kRootNodeId), (std::vector<std::string>{"hello.txt", "link", "Sub Dir"}));
    EXPECT_EQ(Walk("hello.txt"), disc.fileId);
    const kern::stat st = Stat(disc.fileId);
    EXPECT_EQ(st.st_mode, 0100640u);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(int64_t{st.st_size}, 6);
    Bytes got;
    EXPECT_EQ(Read(disc.fileId, 0, 100, &got), 0);
    EXPECT_EQ(got, FromString("hello\n"));
    EXPECT_EQ(Link(disc.linkId), "hello.txt");
    EXPECT_EQ(Stat(disc.dirId).st_mode, 040700u);
    Unmount();

    // The base reading: the scan ends on the CD-XA record.
    ASSERT_NE(MountWith(disc.bytes, 0), nullptr);
    EXPECT_FALSE(volume_->rockRidgeBehindXa);
    EXPECT_EQ(Names(kRootNodeId), (std::vector<std::string>{"HELLO.TXT", "LINK.", "SUB"}));
    EXPECT_EQ(Stat(disc.fileId).st_mode, 0100444u);
    EXPECT_EQ(Link(disc.linkId), "<not a link>");
}

TEST_F(ReadingsTest, TheCdXaTestStillAppliesBehindTheSkip) {
    const XaDisc disc = MakeXaDisc(14, 14, true);
    for (uint32_t options : {0u, kern::kMountXaRockRidge}) {
        SCOPED_TRACE(options);
        ASSERT_NE(MountWith(disc.bytes, options), nullptr);
        IsoNode* node = Get(disc.fileId);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->blockSize, 2352u);
        EXPECT_EQ(node->dataLength, 2u * 2352u);
        EXPECT_EQ(Str(node->name), options != 0 ? "hello.txt" : "HELLO.TXT");
        Put(disc.fileId);
        Unmount();
    }
}

TEST_F(ReadingsTest, SkipCountsAsTheIndicatorGivesThem) {
    struct Case {
        const char* what;
        uint8_t skip;
        uint8_t spAt;
        bool behind;
        uint8_t used;
        std::vector<std::string> names;
    } cases[] = {
        // SP behind the CD-XA record that says to skip nothing: the entries
        // are behind the record all the same.
        {"behind CD-XA, skip 0", 0, 14, true, 14, {"hello.txt", "link", "Sub Dir"}},
        // A skip past every record's area: nothing to scan, nothing read
        // outside the record.
        {"behind CD-XA, skip 255", 255, 14, true, 255, {"HELLO.TXT", "LINK.", "SUB"}},
        // SP first with nothing to skip: the base reading's own layout.
        {"SP first, skip 0", 0, 0, false, 0, {"HELLO.TXT", "LINK.", "SUB"}},
        // SP first with a skip of 14: every record's entries start at 14,
        // where these records have them.
        {"SP first, skip 14", 14, 0, true, 14, {"hello.txt", "link", "Sub Dir"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(MountWith(MakeXaDisc(c.skip, c.spAt).bytes, kern::kMountXaRockRidge), nullptr);
        EXPECT_EQ(volume_->rockRidgeBehindXa, c.behind);
        EXPECT_EQ(volume_->suspSkip, c.used);
        EXPECT_EQ(Names(kRootNodeId), c.names);
        Unmount();
    }
}

TEST_F(ReadingsTest, AnXaDiscWithJolietKeepsItsRockRidgeTree) {
    Bytes disc = MakeXaDisc().bytes;
    Pvd svd;
    svd.type = 2;
    svd.root = DotRecord(kSub, kBlockSize);
    Bytes svdBytes = MakePvd(svd);
    std::memcpy(svdBytes.data() + 88, "%/E", 3);
    std::memcpy(disc.data() + 17 * kBlockSize, svdBytes.data(), kBlockSize);
    const Bytes terminator = MakeTerminator();
    std::memcpy(disc.data() + 18 * kBlockSize, terminator.data(), kBlockSize);
    ASSERT_NE(MountWith(disc, kern::kMountXaRockRidge | kern::kMountJoliet), nullptr);
    EXPECT_FALSE(volume_->jolietTree);
    EXPECT_EQ(Names(kRootNodeId), (std::vector<std::string>{"hello.txt", "link", "Sub Dir"}));
    Unmount();
    // Without xarr the primary tree shows no Rock Ridge, and Joliet serves.
    ASSERT_NE(MountWith(disc, kern::kMountJoliet), nullptr);
    EXPECT_TRUE(volume_->jolietTree);
}

TEST_F(ReadingsTest, ARootThatCannotBeReadLeavesTheBaseReading) {
    Bytes disc = MakeXaDisc().bytes;
    disc.resize(size_t{kPrimaryRoot} * kBlockSize);
    ASSERT_NE(MountWith(disc, kern::kMountXaRockRidge), nullptr);
    EXPECT_FALSE(volume_->rockRidgeBehindXa);
}

// ---- TF times ------------------------------------------------------------------

// RRIP TF in the long form: flags with 0x80, then 17 bytes per time: 16
// digits (year, month, day, hour, minute, second, hundredths) and the
// offset from GMT in 15-minute units.
Bytes TfLong(uint8_t flags, const std::vector<std::string>& digits, int8_t offset = 0) {
    Bytes d{static_cast<uint8_t>(flags | 0x80)};
    for (const std::string& t : digits) {
        for (char c : t) d.push_back(static_cast<uint8_t>(c));
        d.push_back(static_cast<uint8_t>(offset));
    }
    return Entry("TF", d);
}

constexpr uint8_t kCreation = 0x01, kModify = 0x02, kAccess = 0x04, kAttributes = 0x08;

Bytes OneFileDisc(const Bytes& su, Date recorded = {}) {
    Record file = FileRecord("F.;1", kHello, 6, su);
    file.date = recorded;
    ImageWriter w(40);
    w.PutPvd(PvdWithRoot(DotRecord(kPrimaryRoot, kBlockSize)));
    w.PutDirectory(kPrimaryRoot, {DotRecord(kPrimaryRoot, kBlockSize), DotDotRecord(kPrimaryRoot, kBlockSize), file});
    w.PutFile(kHello, FromString("hello\n"));
    return w.Take();
}

const uint64_t kOneFile = RecordId(kPrimaryRoot, 68);

// 2001-09-09 01:46:40 UTC, 2002-01-01 00:00:00 and 2003-03-03 03:03:03.
const Date kT0 = {101, 9, 9, 1, 46, 40, 0};
const Date kT1 = {102, 1, 1, 0, 0, 0, 0};
const Date kT2 = {103, 3, 3, 3, 3, 3, 0};
constexpr int32_t kS0 = 1000000000, kS1 = 1009843200, kS2 = 1046660583;
// The record's own date: 2000-01-01 00:00:00 UTC.
constexpr int32_t kRecorded = 946684800;

TEST_F(ReadingsTest, TfTimesWithTheOptionOnly) {
    struct Case {
        const char* what;
        Bytes su;
        int32_t atime, mtime, ctime;   // with rrtimes
    } cases[] = {
        {"modify, access, attributes", TF(kModify | kAccess | kAttributes, {kT0, kT1, kT2}), kS1, kS0, kS2},
        {"creation comes first and is not shown", TF(kCreation | kModify, {kT2, kT0}), kRecorded, kS0,
         kRecorded},
        {"access alone", TF(kAccess, {kT1}), kS1, kRecorded, kRecorded},
        {"long form", TfLong(kModify | kAccess, {"2001090901464000", "2002010100000099"}), kS1, kS0, kRecorded},
        {"long form, an hour east of Greenwich", TfLong(kModify, {"2001090902464000"}, 4), kRecorded, kS0,
         kRecorded},
        {"two TF entries", Concat({TF(kModify, {kT0}), TF(kAccess, {kT1})}), kS1, kS0, kRecorded},
        // Times that do not lie whole inside the entry, or name no day,
        // are not taken; the ones before them are.
        {"flags past the entry's length",
         RawEntry("TF", 4 + 1 + 7 + 3, 1, Bytes{kModify | kAccess, 101, 9, 9, 1, 46, 40, 0, 102, 1, 1}), kRecorded,
         kS0, kRecorded},
        {"no room for one time", RawEntry("TF", 5 + 6, 1, Bytes{kModify, 101, 9, 9, 1, 46, 40}), kRecorded,
         kRecorded, kRecorded},
        {"a time of zeros", TF(kModify | kAccess, {Date{0, 0, 0, 0, 0, 0, 0}, kT1}), kS1, kRecorded, kRecorded},
        {"long form of zeros", TfLong(kModify, {"0000000000000000"}), kRecorded, kRecorded, kRecorded},
        {"long form that is not digits", TfLong(kModify, {"2001-09-09 01:46"}), kRecorded, kRecorded, kRecorded},
        {"flags only", Entry("TF", Bytes{kModify}), kRecorded, kRecorded, kRecorded},
    };
    const Date recorded = {100, 1, 1, 0, 0, 0, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes disc = OneFileDisc(Concat({PX(0100644, 1, 0, 0), c.su, NM(0, "f")}), recorded);
        ASSERT_NE(MountWith(disc, kern::kMountRrTimes), nullptr);
        kern::stat st = Stat(kOneFile);
        EXPECT_EQ(st.st_atime32, c.atime);
        EXPECT_EQ(st.st_mtime32, c.mtime);
        EXPECT_EQ(st.st_ctime32, c.ctime);
        EXPECT_EQ(st.st_rdev, 0u);
        // The rest of the record reads as ever: TF is passed over in the base
        // reading too.
        EXPECT_EQ(Names(kRootNodeId), std::vector<std::string>{"f"});
        Unmount();

        ASSERT_NE(MountWith(disc, 0), nullptr);
        st = Stat(kOneFile);
        EXPECT_EQ(st.st_atime32, kRecorded);
        EXPECT_EQ(st.st_mtime32, kRecorded);
        EXPECT_EQ(st.st_ctime32, kRecorded);
        Unmount();
    }
}

// ---- times outside 1970-2038 ------------------------------------------------------

int64_t Wide(int32_t low, uint32_t rdev, int shift) {
    const int8_t high = static_cast<int8_t>((rdev >> shift) & 0xFF);
    return (static_cast<int64_t>(high) << 32) | static_cast<uint32_t>(low);
}

TEST_F(ReadingsTest, WideTimesCarryTheWholeDate) {
    struct Case {
        const char* what;
        Date recorded;
        Bytes tf;
        int64_t atime, mtime, ctime;   // with widetimes and rrtimes
        int32_t base;                  // st_mtime32 of the base reading
    } cases[] = {
        {"1965", Date{65, 6, 15, 12, 0, 0, 0}, {}, -143467200, -143467200, -143467200, 0},
        {"2040, a leap day", Date{140, 2, 29, 23, 59, 58, 0}, {}, 2214172798, 2214172798, 2214172798,
         2147483647},
        {"the last the byte can say", Date{255, 12, 31, 23, 59, 59, 0}, {}, 5869583999, 5869583999, 5869583999,
         2147483647},
        {"1900", Date{0, 1, 1, 0, 0, 0, 0}, {}, -2208988800, -2208988800, -2208988800, 0},
        {"2000, a leap day, an hour east", Date{100, 2, 29, 12, 0, 0, 4}, {}, 951822000, 951822000, 951822000,
         951822000},
        {"2100, no leap day: 1 March, 13 hours east", Date{200, 3, 1, 0, 0, 0, 52}, {}, 4107495600, 4107495600,
         4107495600, 2147483647},
        {"an hour before 1970 in Greenwich", Date{69, 12, 31, 23, 0, 0, 0}, {}, -3600, -3600, -3600, 0},
        {"2001, a time both readings hold", kT0, {}, kS0, kS0, kS0, kS0},
        {"zeros: what the base reading makes of them", Date{0, 0, 0, 0, 0, 0, 0}, {}, 0, 0, 0, 0},
        {"TF of 2040 and 1965, long form",
         kT0, TfLong(kModify | kAccess, {"2040022923595800", "1965061512000000"}), -143467200, 2214172798, kS0,
         kS0},
        {"TF of 2106, short form", kT0, TF(kAttributes, {Date{206, 2, 7, 6, 28, 16, 0}}), kS0, kS0, 4294967296,
         kS0},
        {"TF of the year 9999", kT0, TfLong(kModify, {"9999123123595900"}), kS0, 253402300799, kS0, kS0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes disc = OneFileDisc(Concat({PX(0100644, 1, 0, 0), c.tf}), c.recorded);
        ASSERT_NE(MountWith(disc, kern::kMountWideTimes | kern::kMountRrTimes), nullptr);
        kern::stat st = Stat(kOneFile);
        EXPECT_EQ(Wide(st.st_atime32, st.st_rdev, 0), c.atime);
        EXPECT_EQ(Wide(st.st_mtime32, st.st_rdev, 8), c.mtime);
        EXPECT_EQ(Wide(st.st_ctime32, st.st_rdev, 16), c.ctime);
        EXPECT_EQ(st.st_rdev >> 24, 0u);
        Unmount();

        // Without widetimes a record's date is what the base reading gives.
        ASSERT_NE(MountWith(disc, 0), nullptr);
        st = Stat(kOneFile);
        EXPECT_EQ(st.st_mtime32, c.base);
        EXPECT_EQ(st.st_rdev, 0u);
        Unmount();
    }
}

TEST_F(ReadingsTest, TfTimesOutsideTheRangeSaturateWithoutWideTimes) {
    const Bytes disc = OneFileDisc(
        Concat({PX(0100644, 1, 0, 0), TfLong(kModify | kAccess, {"2040022923595800", "1965061512000000"})}),
        kT0);
    ASSERT_NE(MountWith(disc, kern::kMountRrTimes), nullptr);
    const kern::stat st = Stat(kOneFile);
    EXPECT_EQ(st.st_mtime32, 2147483647);
    EXPECT_EQ(st.st_atime32, -143467200);
    EXPECT_EQ(st.st_ctime32, kS0);
}

}  // namespace
}  // namespace unit
