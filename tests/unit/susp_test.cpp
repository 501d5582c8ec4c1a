// The System Use scan inside InitNode: what each Rock Ridge entry does, each
// way the scan ends, link texts from SL component records, NM continuation,
// relocation entries, and the CD-XA test for Mode 2 Form 2 files. Every
// record is decoded from a buffer that ends at an inaccessible page.
#include <cstring>
#include <optional>

#include "tests/unit/fixture.h"

namespace unit {
namespace {

using image::Concat;
using image::SlComponent;

// These are flags of a single component inside an SL entry. The first argument of image::SL is a
// separate flag byte for the whole entry, and NM entries have their own kNmContinue, so the three
// kinds of CONTINUE must not be mixed up in the tables.
constexpr uint8_t kRoot = image::kSlRoot;
constexpr uint8_t kParent = image::kSlParent;
constexpr uint8_t kCurrent = image::kSlCurrent;
constexpr uint8_t kContinue = image::kSlContinue;
constexpr uint8_t kVolRoot = image::kSlVolRoot;
constexpr uint8_t kHost = image::kSlHost;

// The result of one InitNode call. The node holds plain pointers to strings it owns, so a copy of
// a Decoded shares them and just one of the copies may go to Release.
struct Decoded {
    status_t status = 0;
    uint32_t length = 0;
    // Zeroed so that the string pointers are null before InitNode runs. Release can then follow a
    // decode that failed before it stored a name.
    IsoNode node{};
};

class SuspTest : public ModuleTest {
protected:
    // Decodes `r` from a buffer holding exactly its bytes. The caller frees
    // the node's strings (Release).
    Decoded Decode(const Record& r) {
        // The size passed to InitNode is that of the buffer, which need not be the length the
        // record states: `trailing` makes the buffer longer and `lengthOverride` makes the two
        // disagree. The length InitNode reports comes back in d.length.
        Bytes bytes = image::MakeRecord(r);
        // The guarded buffer is gone when Decode returns, so whatever the tests read from the node
        // afterwards must have been copied out of the record.
        Guarded g(bytes);
        Decoded d;
        d.status = InitNode(&d.node, g.data(), bytes.size(), &d.length);
        return d;
    }
    // Needed after a non-zero status too, since a record with RE reports an error and still leaves
    // decoded strings. A Decoded that is used for a second record must be released first, or the
    // first strings leak.
    static void Release(Decoded& d) { FreeNodeStrings(&d.node); }
};

// The base record of most tables: block 40, 1000 bytes, mode 0100444 when no PX is applied. Its
// identifier has 10 bytes, 33 + 10 = 43 is odd, and one padding byte puts the System Use area at
// byte 44.
Record File(Bytes su, uint32_t length = 1000) {
    return image::FileRecord("FILE.TXT;1", 40, length, std::move(su));
}

// ---- entries ----------------------------------------------------------------

struct EntryCase {
    // Shown by SCOPED_TRACE, so a failure inside the loops names its row.
    const char* name;
    Record record;
    status_t status;
    // The text up to the first zero byte. It can be shorter than nameLength says: "FILE.TXT" goes
    // with 10, the identifier's length including ";1", and an NM of "ab\0cd" reads as "ab" with
    // length 5.
    const char* nameOut;
    uint8_t nameLength;
    // Mode and the three fields after it are the values expected in rrAttr[0]. Without an applied
    // PX the mode is 0100444 for a file or 040555 for a directory, and the other three are 0.
    uint32_t mode;
    uint32_t nlink;
    uint32_t uid;
    uint32_t gid;
};

// Shared by the listing test and the full decoding test, so a row added here must hold for both
// decoders. Keep CD-XA data, trailing bytes and length overrides out of it: the loops expect a
// block size of 2048 and a length equal to the whole buffer.
std::vector<EntryCase> EntryCases() {
    using namespace image;
    // Rows about the end of the scan put a PX or NM behind the entry that ends it. If the scan
    // went on, 0100755 or "x" would replace the default, so the default values prove the stop. The
    // malformed sizes sit just below a limit: a PX of 35 bytes is 4 of header and 31 of data where
    // 36 are needed, and an NM of 4 has no room for its flag byte. Entries applied before the stop
    // keep their effect, as "kept" with mode 0100711 shows.
    return {
        {"dot-dot scanned from byte 34",
         DotDotRecord(18, 2048, PX(040750, 3, 10, 20)), 0, "..", 2, 040750, 3, 10, 20},
        {"dot scanned from byte 34", DotRecord(18, 2048, PX(040700, 4, 1, 2)), 0, ".", 1, 040700,
         4, 1, 2},
        {"SP first ends the scan", DotRecord(18, 2048, Concat({SP(), PX(040700, 4, 1, 2)})), 0,
         ".", 1, 040555, 0, 0, 0},
        {"RR NM PX TF", File(Concat({RR(0x89), NM(0, "long-name.txt"), PX(0100640, 1, 500, 100),
                                     TF(0x0E, {Date{}, Date{}, Date{}})})),
         0, "long-name.txt", 13, 0100640, 1, 500, 100},
        {"PX mode without type bits stands", File(PX(0640, 1, 0, 0)), 0, "FILE.TXT", 10, 0640, 1,
         0, 0},
        {"PX on a directory stands", DirRecord("D", 50, 2048, PX(0755, 2, 0, 0)), 0, "D", 1, 0755,
         2, 0, 0},
        {"later PX wins", File(Concat({PX(0100600, 1, 1, 1), PX(0100644, 2, 3, 4)})), 0,
         "FILE.TXT", 10, 0100644, 2, 3, 4},
        {"PX with serial number", File(PX(0100444, 1, 7, 8, 12345)), 0, "FILE.TXT", 10, 0100444,
         1, 7, 8},
        {"NM continued", File(Concat({NM(image::kNmContinue, "long"), NM(0, "name")})), 0,
         "longname", 8, 0100444, 0, 0, 0},
        {"NM continued in three", File(Concat({NM(1, "a"), NM(1, "bc"), NM(0, "def")})), 0,
         "abcdef", 6, 0100444, 0, 0, 0},
        {"only NM has CONTINUE", File(NM(image::kNmContinue, "lost")), 0, "FILE.TXT", 10,
         0100444, 0, 0, 0},
        {"NM of length 5", File(NM(0, "")), 0, "", 0, 0100444, 0, 0, 0},
        {"NM keeps semicolons", File(NM(0, "a;1")), 0, "a;1", 3, 0100444, 0, 0, 0},
        {"NM with a zero byte", File(NM(0, std::string_view("ab\0cd", 5))), 0, "ab", 5, 0100444,
         0, 0, 0},
        {"a second NM appends to the buffer", File(Concat({NM(0, "first"), NM(0, "second")})), 0,
         "firstsecond", 11, 0100444, 0, 0, 0},
        {"CE before NM hides it", File(Concat({CE(30, 0, 100), NM(0, "hidden")})), 0, "FILE.TXT",
         10, 0100444, 0, 0, 0},
        {"PL PN TF RR passed over",
         File(Concat({PL(3), PN(0, 1), TF(0x02, {Date{}}), RR(0x81), PX(0100755, 1, 2, 3)})), 0,
         "FILE.TXT", 10, 0100755, 1, 2, 3},
        {"unknown signature ends", File(Concat({Entry("ZZ", Bytes(4, 0)), PX(0100755, 1, 2, 3)})),
         0, "FILE.TXT", 10, 0100444, 0, 0, 0},
        {"ST ends", File(Concat({ST(), PX(0100755, 1, 2, 3)})), 0, "FILE.TXT", 10, 0100444, 0, 0,
         0},
        {"ER ends", File(Concat({ER("RRIP_1991A"), PX(0100755, 1, 2, 3)})), 0, "FILE.TXT", 10,
         0100444, 0, 0, 0},
        {"zero bytes end", File(Concat({Bytes(8, 0), PX(0100755, 1, 2, 3)})), 0, "FILE.TXT", 10,
         0100444, 0, 0, 0},
        {"length 0 ends", File(Concat({RawEntry("RR", 0, 1, {0x81}), PX(0100755, 1, 2, 3)})), 0,
         "FILE.TXT", 10, 0100444, 0, 0, 0},
        {"length 0 PX ends", File(Concat({RawEntry("PX", 0, 1, Bytes(32, 1)), NM(0, "x")})), 0,
         "FILE.TXT", 10, 0100444, 0, 0, 0},
        {"length 3 ends", File(Concat({RawEntry("TF", 3, 1, {0}), PX(0100755, 1, 2, 3)})), 0,
         "FILE.TXT", 10, 0100444, 0, 0, 0},
        {"PX shorter than 36 ends",
         File(Concat({RawEntry("PX", 35, 1, Bytes(31, 0x11)), NM(0, "x")})), 0, "FILE.TXT", 10,
         0100444, 0, 0, 0},
        {"NM shorter than 5 ends", File(Concat({RawEntry("NM", 4, 1, {}), PX(0100755, 1, 2, 3)})),
         0, "FILE.TXT", 10, 0100444, 0, 0, 0},
        {"entry runs past the area", File(Concat({PX(0100700, 1, 2, 3),
                                                  RawEntry("NM", 40, 1, Bytes{0, 'a', 'b'}),
                                                  })),
         0, "FILE.TXT", 10, 0100700, 1, 2, 3},
        {"earlier entries stand when one ends the scan",
         File(Concat({NM(0, "kept"), PX(0100711, 1, 1, 1), RawEntry("PX", 20, 1, Bytes(16, 0))})),
         0, "kept", 4, 0100711, 1, 1, 1},
        {"fewer than 4 bytes left", File(Concat({PX(0100701, 1, 1, 1), Bytes{'N', 'M', 5}})), 0,
         "FILE.TXT", 10, 0100701, 1, 1, 1},
        {"RE status with everything decoded",
         DirRecord("DEEP", 60, 2048, Concat({RE(), NM(0, "deep"), PX(040711, 2, 5, 6)})),
         kern::kBadValue, "deep", 4, 040711, 2, 5, 6},
        {"RE after other entries", File(Concat({PX(0100644, 1, 0, 0), RE()})), kern::kBadValue,
         "FILE.TXT", 10, 0100644, 1, 0, 0},
        {"PX TF SL before NM",
         File(Concat({PX(0100640, 1, 5, 6), TF(0x0E, {Date{}, Date{}, Date{}}), SL(0, {{0, "t"}}),
                      NM(0, "after")})),
         0, "after", 5, 0100640, 1, 5, 6},
    };
}

// A listing decodes a record only as far as its entry needs (the name, RE,
// CL): it steps over the same entries and ends where the full decoding
// ends, so it gives the same name, length and status for every case.
TEST_F(SuspTest, ListingDecodesTheNameAsTheNodeDoes) {
    for (const EntryCase& c : EntryCases()) {
        SCOPED_TRACE(c.name);
        Bytes bytes = image::MakeRecord(c.record);
        Guarded g(bytes);
        IsoNode node{};
        uint32_t length = 0;
        EXPECT_EQ(InitListedNode(nullptr, &node, g.data(), bytes.size(), &length), c.status);
        // Holds because these records fill their buffers exactly; the stated length and the buffer
        // size are the same number here.
        EXPECT_EQ(length, bytes.size());
        EXPECT_EQ(Str(node.name), c.nameOut);
        EXPECT_EQ(node.nameLength, c.nameLength);
        // The row with an SL entry gives this check its force, since a full decoding of that
        // record would set a link target.
        EXPECT_EQ(node.linkTarget, nullptr) << "a listing reads no link text";
        FreeNodeStrings(&node);
        // Checked inside the loop, after the strings are freed, so a leak is reported under the
        // row that caused it.
        EXPECT_EQ(K().Outstanding(), 0u);
    }
}

TEST_F(SuspTest, EntryActionsAndEndsOfTheScan) {
    for (const EntryCase& c : EntryCases()) {
        SCOPED_TRACE(c.name);
        Decoded d = Decode(c.record);
        EXPECT_EQ(d.status, c.status);
        // Decode does not hand back its buffer, so the record is built a second time to get its
        // size.
        EXPECT_EQ(d.length, image::MakeRecord(c.record).size());
        EXPECT_EQ(Str(d.node.name), c.nameOut);
        EXPECT_EQ(d.node.nameLength, c.nameLength);
        // Index 0 holds the values as numbers in host order. Index 1 holds the big-endian copies,
        // which PxKeepsTheBigEndianCopiesAsStored checks.
        EXPECT_EQ(d.node.rrAttr[0].st_mode, c.mode);
        EXPECT_EQ(d.node.rrAttr[0].st_nlink, c.nlink);
        EXPECT_EQ(d.node.rrAttr[0].st_uid, c.uid);
        EXPECT_EQ(d.node.rrAttr[0].st_gid, c.gid);
        EXPECT_EQ(d.node.blockSize, 2048u);
        Release(d);
    }
}

TEST_F(SuspTest, PxKeepsTheBigEndianCopiesAsStored) {
    // The last three values have four different bytes each, so a swapped byte order or two
    // exchanged fields cannot pass unnoticed.
    Bytes px = image::PX(0120777, 0x01020304, 0x0A0B0C0D, 0x11223344);
    Decoded d = Decode(File(px));
    ASSERT_EQ(d.status, 0);
    const kern::stat& be = d.node.rrAttr[1];
    // A PX entry has a 4-byte header, then 8 bytes for each field: the little-endian half first,
    // the big-endian half after it. The mode's big-endian half is therefore at 4 + 4 = 8, and the
    // next ones follow at 16, 24 and 32. The comparison is by bytes because the stored order is
    // not the host's on a little-endian machine.
    EXPECT_EQ(std::memcmp(&be.st_mode, &px[8], 4), 0);
    EXPECT_EQ(std::memcmp(&be.st_nlink, &px[16], 4), 0);
    EXPECT_EQ(std::memcmp(&be.st_uid, &px[24], 4), 0);
    EXPECT_EQ(std::memcmp(&be.st_gid, &px[32], 4), 0);
    EXPECT_EQ(d.node.rrAttr[0].st_nlink, 0x01020304u);
    Release(d);
}

TEST_F(SuspTest, VersionBytesOfTheLastEntries) {
    // Four different versions tell the entries apart. The second PX carries 6, so finding 3 in
    // pxVersion would mean that the first one was kept.
    Decoded d = Decode(File(Concat({image::PX(0100444, 1, 0, 0, std::nullopt, 3),
                                    image::NM(0, "n", 4), image::SL(0, {{0, "t"}}, 5),
                                    image::PX(0100444, 1, 0, 0, std::nullopt, 6)})));
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.node.pxVersion, 6);
    EXPECT_EQ(d.node.nmVersion, 4);
    EXPECT_EQ(d.node.slVersion, 5);
    Release(d);
}

TEST_F(SuspTest, NoDebugLineForRockRidgeData) {
    Decoded d = Decode(File(Concat({image::NM(0, "name"), image::PX(0100444, 1, 0, 0),
                                    image::SL(0, {{0, "x"}})})));
    ASSERT_EQ(d.status, 0);
    // The whole log is compared, so one extra line fails the test. The line shows the identifier
    // from the record with its ";1", although an NM entry renames the node to "name".
    EXPECT_EQ(K().lines, std::vector<std::string>{"File Name is FILE.TXT;1\n"});
    Release(d);
}

// ---- system use area bounds ------------------------------------------------------

TEST_F(SuspTest, AreaEndsWithTheRecordLength) {
    // The PX entry lies in the buffer but behind the length the record gives.
    Record r = File({});
    // The bytes are readable, so the guard page cannot catch a scan that goes too far. The mode
    // does: 0120777 would show that the buffer size was used as the limit in place of the record
    // length.
    r.trailing = image::PX(0120777, 9, 9, 9);
    Decoded d = Decode(r);
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.node.rrAttr[0].st_mode, 0100444u);
    Release(d);

    // A record length that cuts an entry in two: the entry runs past the area.
    Record cut = File(image::PX(0120777, 9, 9, 9));
    // Takes one byte from the stated length, leaving 35 bytes for a PX that claims 36. The last
    // byte is still in the buffer, so the entry must be refused by the record length and not by
    // the buffer's end.
    cut.lengthOverride = static_cast<uint8_t>(image::RecordSize(cut) - 1);
    d = Decode(cut);
    ASSERT_EQ(d.status, 0);
    // RecordSize gives the size without the override, which is why the 1 is subtracted again here.
    EXPECT_EQ(d.length, image::RecordSize(cut) - 1);
    EXPECT_EQ(d.node.rrAttr[0].st_mode, 0100444u);
    Release(d);
}

TEST_F(SuspTest, NoAreaWhenTheRecordEndsBeforeIt) {
    // F even and no padding byte: the area would start one byte past L.
    Record r = image::FileRecord("AB", 40, 10);
    // 33 + 2 identifier bytes make a record of 35, while the area after a padding byte would start
    // at 36. The room left is then 35 - 36, which would wrap to a huge size in unsigned arithmetic
    // if it were not checked first.
    r.padding = false;
    Decoded d = Decode(r);
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.length, 35u);
    EXPECT_STREQ(d.node.name, "AB");
    EXPECT_EQ(d.node.rrAttr[0].st_mode, 0100444u);
    Release(d);
}

TEST_F(SuspTest, NothingIsReadPastTheBuffer) {
    // Each record ends at the last byte of the buffer with an entry or a
    // component that claims more; a decoder that trusts the lengths faults.
    const Record records[] = {
        File(image::RawEntry("NM", 255, 1, Bytes{0, 'a', 'b', 'c'})),
        File(image::RawEntry("SL", 200, 1, Bytes{0, 0, 1, 'a'})),
        File(image::SL(0, {{0, "ab", 250}})),
        File(image::RawEntry("PX", 36, 1, Bytes(20, 0))),
        File(image::RawEntry("CL", 12, 1, Bytes(4, 0))),
        File(Bytes{'P', 'X'}),
        File(Bytes{'N'}),
        File(image::RawEntry("NM", 6, 1, Bytes{0})),
        [] {
            Record r = File(image::NM(0, "abcdef"));
            // The one row where the record length itself is too large; in the others an entry or a
            // component claims too much or is cut short.
            r.lengthOverride = 200;   // beyond the buffer
            return r;
        }(),
    };
    for (const Record& r : records) {
        // No status is expected, because a read past the end shows as a fault on the guard page.
        // Release works for refused and decoded records alike.
        Decoded d = Decode(r);
        Release(d);
    }
    SUCCEED();
}

// ---- symbolic links -------------------------------------------------------------------

struct LinkCase {
    const char* name;
    // Joined without gaps to form the System Use area, so the order here is the order of the scan.
    std::vector<Bytes> entries;        // SL entries (and others) in order
    // An empty string is a different result from nullopt: one empty component gives a link target
    // of "", while an entry without components leaves the pointer null.
    std::optional<std::string> target;  // nullopt: no linkTarget
};

// Leaves the entry's own flag byte at 0. The row that sets it calls image::SL directly and gets
// the same "a/b", so the text depends on the component flags alone.
Bytes Sl(std::vector<SlComponent> c) { return image::SL(0, c); }

TEST_F(SuspTest, LinkTextsFromComponents) {
    // The rows fix where a slash goes. Plain "usr" then "lib" gets one between them, also across
    // two SL entries, unless the first has CONTINUE: "ab" then "cd" is "abcd". Root and parent
    // bring their own slash, so root, "usr", "lib" gives "/usr/lib" and "a", parent, "b" gives
    // "a/../b" without a double slash. A volume root, a host or a component that overruns its
    // entry drops the rest of that entry, but the next SL is still read: "ab", an overrun, then
    // "d" gives "ab/d".
    const LinkCase cases[] = {
        {"root usr lib", {Sl({{kRoot, ""}, {0, "usr"}, {0, "lib"}})}, "/usr/lib"},
        {"parent lib", {Sl({{kParent, ""}, {0, "lib"}})}, "../lib"},
        {"lone parent", {Sl({{kParent, ""}})}, "../"},
        {"lone current", {Sl({{kCurrent, ""}})}, "./"},
        {"lone root", {Sl({{kRoot, ""}})}, "/"},
        {"a parent b", {Sl({{0, "a"}, {kParent, ""}, {0, "b"}})}, "a/../b"},
        {"a current b", {Sl({{0, "a"}, {kCurrent, ""}, {0, "b"}})}, "a/./b"},
        {"a root b", {Sl({{0, "a"}, {kRoot, ""}, {0, "b"}})}, "a/b"},
        {"continue within an entry", {Sl({{kContinue, "ab"}, {0, "cd"}})}, "abcd"},
        {"continue then a separator", {Sl({{kContinue, "ab"}, {0, "cd"}, {0, "e"}})}, "abcd/e"},
        {"separator carried to the next entry", {Sl({{0, "a"}}), Sl({{0, "b"}})}, "a/b"},
        {"continue carried to the next entry", {Sl({{kContinue, "ab"}}), Sl({{0, "cd"}})}, "abcd"},
        {"volroot alone", {Sl({{kVolRoot, ""}})}, std::nullopt},
        {"host alone", {Sl({{kHost, ""}})}, std::nullopt},
        {"volroot skips the rest of its entry", {Sl({{kVolRoot, ""}, {0, "x"}})}, std::nullopt},
        {"volroot then a later entry", {Sl({{kVolRoot, ""}, {0, "x"}}), Sl({{0, "y"}})}, "y"},
        {"other flag combinations are content", {Sl({{0x06, "zz"}, {0, "y"}})}, "zz/y"},
        {"empty component", {Sl({{0, ""}})}, ""},
        {"empty component then one", {Sl({{0, ""}, {0, "x"}})}, "/x"},
        {"component past its entry ends the entry",
         {Sl({{0, "ab"}, {0, "c", 50}}), Sl({{0, "d"}})}, "ab/d"},
        {"entry without components", {image::SL(0, {})}, std::nullopt},
        {"entry flag CONTINUE not examined", {image::SL(1, {{0, "a"}}), Sl({{0, "b"}})}, "a/b"},
        {"SL after PX", {image::PX(0120777, 1, 0, 0), Sl({{0, "target"}})}, "target"},
        {"scan ends before a later SL", {Sl({{0, "a"}}), image::ST(), Sl({{0, "b"}})}, "a"},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes su;
        for (const Bytes& e : c.entries)
            su.insert(su.end(), e.begin(), e.end());
        Decoded d = Decode(File(su));
        EXPECT_EQ(d.status, 0);
        // Tests whether a target is expected, not whether it has text, so the row expecting ""
        // also takes this branch.
        if (c.target) {
            // An ASSERT, since the next line builds a std::string from the pointer and must not do
            // so from null.
            ASSERT_NE(d.node.linkTarget, nullptr);
            EXPECT_EQ(std::string(d.node.linkTarget), *c.target);
        } else {
            EXPECT_EQ(d.node.linkTarget, nullptr);
        }
        Release(d);
    }
}

TEST_F(SuspTest, LinkModeAndTargetAreIndependent) {
    Decoded link = Decode(File(Concat({image::PX(0120777, 1, 0, 0), Sl({{0, "x"}})})));
    EXPECT_EQ(link.node.rrAttr[0].st_mode, 0120777u);
    EXPECT_STREQ(link.node.linkTarget, "x");
    Release(link);

    // A link mode alone invents no target, so code that uses the node must allow for a link whose
    // linkTarget is null.
    Decoded noTarget = Decode(File(image::PX(0120777, 1, 0, 0)));
    EXPECT_EQ(noTarget.node.rrAttr[0].st_mode, 0120777u);
    EXPECT_EQ(noTarget.node.linkTarget, nullptr);
    Release(noTarget);

    // The reverse case: an SL entry sets the target but leaves the mode a regular file's, 0100444.
    Decoded targetOnly = Decode(File(Sl({{0, "x"}})));
    EXPECT_EQ(targetOnly.node.rrAttr[0].st_mode, 0100444u);
    EXPECT_STREQ(targetOnly.node.linkTarget, "x");
    Release(targetOnly);
}

// ---- NM naming the directory itself ----------------------------------------------------

// An NM flagged CURRENT or PARENT with no name bytes names no entry: it
// adds nothing to the name, the record keeps its own, and the scan goes on;
// a plain NM after it names the record as any NM does. One so flagged that
// carries name bytes names the record with them, as any NM does.
struct NmFlagCase {
    const char* name;
    Record record;
    const char* nameOut;
    // Stays the identifier's length when no NM bytes are taken: 1 for ".", 2 for ".." and 10 for
    // "FILE.TXT;1".
    uint8_t nameLength;
    uint32_t mode;
};

std::vector<NmFlagCase> NmFlagCases() {
    using namespace image;
    const uint8_t current = kNmCurrent, parent = kNmParent;
    // The flag matters when there are no name bytes. An unflagged NM without bytes empties the
    // name (see EntryCases), while a flagged one leaves it alone. It does not break a continued
    // name either: "ab", an empty CURRENT, then "cd" gives "abcd". With bytes the flag changes
    // nothing, so "abc" followed by a plain "x" gives "abcx".
    return {
        {". with CURRENT", DotRecord(18, 2048, NM(current, "")), ".", 1, 040555},
        {".. with PARENT", DotDotRecord(18, 2048, NM(parent, "")), "..", 2, 040555},
        {"PARENT, then PX", DotDotRecord(18, 2048, Concat({NM(parent, ""), PX(040750, 3, 1, 2)})),
         "..", 2, 040750},
        {"CURRENT, then a plain NM", DotRecord(18, 2048, Concat({NM(current, ""), NM(0, "x")})),
         "x", 1, 040555},
        {"CURRENT and CONTINUE", File(NM(current | kNmContinue, "")), "FILE.TXT", 10, 0100444},
        {"CURRENT and CONTINUE, then a plain NM",
         File(Concat({NM(current | kNmContinue, ""), NM(0, "name")})), "name", 4, 0100444},
        {"content and CURRENT", File(NM(current, "abc")), "abc", 3, 0100444},
        {"content and CURRENT, then a plain NM", File(Concat({NM(current, "abc"), NM(0, "x")})),
         "abcx", 4, 0100444},
        {"content and PARENT, then PX", File(Concat({NM(parent, "up"), PX(0100600, 1, 0, 0)})),
         "up", 2, 0100600},
        {"content and CURRENT on a \".\" record", DotRecord(18, 2048, NM(current, "self")), "self", 4,
         040555},
        {"between the parts of a continued name",
         File(Concat({NM(kNmContinue, "ab"), NM(current, ""), NM(0, "cd")})), "abcd", 4, 0100444},
    };
}

TEST_F(SuspTest, NmNamingTheDirectoryItself) {
    for (const NmFlagCase& c : NmFlagCases()) {
        SCOPED_TRACE(c.name);
        Decoded d = Decode(c.record);
        EXPECT_EQ(d.status, 0);
        EXPECT_EQ(Str(d.node.name), c.nameOut);
        EXPECT_EQ(d.node.nameLength, c.nameLength);
        EXPECT_EQ(d.node.rrAttr[0].st_mode, c.mode);
        Release(d);
    }
}

// ---- relocation -------------------------------------------------------------------------

// CL makes the record a directory at the child's block, both halves of the
// block number kept as stored; the length stays the placeholder's (the node
// layer takes the child's) and a PX mode stands wherever it comes.
struct ChildLinkCase {
    const char* name;
    Record record;
    // The block from the last CL that was applied, or the record's own block when none was.
    uint32_t startBlock;
    uint32_t dataLength;
    uint8_t fileFlags;
    uint32_t mode;
};

std::vector<ChildLinkCase> ChildLinkCases() {
    using namespace image;
    // The first row starts as a plain file and must end as a directory with mode 040555, so CL
    // changes the default mode as well as the flag. PX stands before CL in one row and after it in
    // another, and 040700 must survive both orders. In the last row a CL of 11 bytes, 4 + 7, ends
    // the scan: block 40, length 1000 and mode 0100444 stay, and the PX behind it is not applied.
    return {
        {"without PX", FileRecord("DEEP", 70, 0, CL(0x00012345)), 0x12345, 0, dr::kFlagDirectory,
         040555},
        {"with PX", FileRecord("DEEP", 70, 2048, Concat({PX(040700, 2, 0, 0), CL(99)})), 99, 2048,
         dr::kFlagDirectory, 040700},
        {"PX after it", FileRecord("DEEP", 70, 2048, Concat({CL(99), PX(040700, 2, 0, 0)})), 99,
         2048, dr::kFlagDirectory, 040700},
        {"on a directory record", DirRecord("DEEP", 70, 2048, CL(99)), 99, 2048,
         dr::kFlagDirectory, 040555},
        {"the later of two", FileRecord("DEEP", 70, 0, Concat({CL(5), CL(99)})), 99, 0,
         dr::kFlagDirectory, 040555},
        {"shorter than 12 ends the scan",
         File(Concat({RawEntry("CL", 11, 1, Bytes(7, 0)), PX(0100755, 1, 2, 3)})), 40, 1000, 0,
         0100444},
    };
}

TEST_F(SuspTest, ChildLinks) {
    for (const ChildLinkCase& c : ChildLinkCases()) {
        SCOPED_TRACE(c.name);
        Decoded d = Decode(c.record);
        ASSERT_EQ(d.status, 0);
        // Masked so that just the directory bit is compared; other flag bits do not affect the
        // result.
        EXPECT_EQ(d.node.fileFlags & image::dr::kFlagDirectory, c.fileFlags);
        EXPECT_EQ(d.node.startBlock, c.startBlock);
        Bytes bigEndian(4);
        // Builds the expected bytes from the same block number, which checks that both halves
        // changed together. For the refused CL this is the big-endian half of the record's own
        // block.
        image::PutBE32(bigEndian, 0, c.startBlock);
        EXPECT_EQ(std::memcmp(&d.node.startBlockBE, bigEndian.data(), 4), 0);
        EXPECT_EQ(d.node.dataLength, c.dataLength);
        EXPECT_EQ(d.node.rrAttr[0].st_mode, c.mode);
        Release(d);
    }
}

// ---- CD-XA ------------------------------------------------------------------------------

struct XaCase {
    const char* name;
    Record record;
    uint32_t blockSize;
    uint32_t dataLength;
    // Whether the debug line for video blocks is expected. It appears for a Form 2 file of length
    // 0 too, so it follows the form and not the size.
    bool videoLine;
};

std::vector<XaCase> XaCases() {
    using namespace image;
    Bytes form2 = XA(xa::kForm2 | xa::kReadAll);
    Bytes form1 = XA(xa::kForm1 | xa::kReadAll);
    // One byte short of the 14 that the test for CD-XA needs; the 14-byte row below covers the
    // other side of the limit.
    Bytes short13(form2.begin(), form2.begin() + 13);
    // Form 2 lengths are recomputed as ((length + 2047) >> 11) * 2352 in 32 bits. 4096 gives 2
    // blocks and 4704, and 2049 also rounds up to 2 blocks. 0xFFFFFFFF + 2047 wraps to 2046, which
    // is 0 blocks and length 0. For 0xFFFFF800 the sum still fits, but the product of 2097151 and
    // 2352 wraps to 637531856. The "ZZ" row shows that the CD-XA data is not searched for behind
    // an entry that ended the scan.
    return {
        {"form 2 length 4096", File(form2, 4096), 2352, 4704, true},
        {"form 2 length 1", File(form2, 1), 2352, 2352, true},
        {"form 2 length 0", File(form2, 0), 2352, 0, true},
        {"form 2 length 2049", File(form2, 2049), 2352, 4704, true},
        {"form 2 length wraps in 32 bits", File(form2, 0xFFFFFFFFu), 2352, 0, true},
        {"form 2 large length", File(form2, 0xFFFFF800u), 2352,
         static_cast<uint32_t>(((0xFFFFF800u + 2047u) >> 11) * 2352u), true},
        {"form 1", File(form1, 4096), 2048, 4096, false},
        {"13-byte area", File(short13, 4096), 2048, 4096, false},
        {"14-byte area", File(Bytes(form2.begin(), form2.begin() + 14), 4096), 2352, 4704, true},
        {"after Rock Ridge entries",
         File(Concat({PX(0100444, 1, 0, 0), NM(0, "video.dat"), form2}), 6144), 2352, 7056, true},
        {"on a directory record", DirRecord("MPEGAV", 30, 2048, form2), 2352, 2352, true},
        {"after an entry that ends the scan", File(Concat({Entry("ZZ", {}), form2}), 4096), 2048,
         4096, false},
        {"wrong letters", File([&] { Bytes b = form2; b[7] = 'B'; return b; }(), 4096), 2048, 4096,
         false},
        {"form 2 bit in the other byte", File([&] { Bytes b = form2; b[4] = 0; b[5] = 0x10;
                                                     return b; }(), 4096),
         2048, 4096, false},
    };
}

TEST_F(SuspTest, CdXaModeTwoFormTwo) {
    for (const XaCase& c : XaCases()) {
        SCOPED_TRACE(c.name);
        // The log would otherwise grow over the rows, and the count below would include video
        // lines from earlier ones.
        K().ClearLog();
        Decoded d = Decode(c.record);
        EXPECT_EQ(d.status, 0);
        EXPECT_EQ(d.node.blockSize, c.blockSize);
        EXPECT_EQ(d.node.dataLength, c.dataLength);
        EXPECT_EQ(K().CountLines("Node is video block\n"), c.videoLine ? 1 : 0);
        Release(d);
    }
}

TEST_F(SuspTest, CdXaFirstHidesRockRidgeBehindIt) {
    // CD-XA data is not a Rock Ridge entry, so the scan ends on it and the NM and PX behind it are
    // not applied. The form is still recognised: 2048 bytes are one block, which becomes 2352.
    Decoded d = Decode(File(Concat({image::XA(image::xa::kForm2), image::NM(0, "name"),
                                    image::PX(0100755, 1, 0, 0)}),
                            2048));
    ASSERT_EQ(d.status, 0);
    EXPECT_STREQ(d.node.name, "FILE.TXT");
    EXPECT_EQ(d.node.rrAttr[0].st_mode, 0100444u);
    EXPECT_EQ(d.node.blockSize, 2352u);
    EXPECT_EQ(d.node.dataLength, 2352u);
    Release(d);
}

TEST_F(SuspTest, CdXaAfterRockRidgeKeepsTheRockRidgeName) {
    // The opposite order to the test above: the scan applies NM and PX, then stops at the CD-XA
    // data, so the node gets both the long name and the 2352-byte blocks. 4096 bytes are 2 blocks,
    // hence 4704.
    Decoded d = Decode(File(Concat({image::NM(0, "avseq01.dat"), image::PX(0100444, 1, 0, 0),
                                    image::XA(image::xa::kForm2)}),
                            4096));
    ASSERT_EQ(d.status, 0);
    EXPECT_STREQ(d.node.name, "avseq01.dat");
    EXPECT_EQ(d.node.blockSize, 2352u);
    EXPECT_EQ(d.node.dataLength, 4704u);
    // The order counts as well as the text: the name line comes before the video line, and it
    // shows the identifier and not the NM name.
    EXPECT_EQ(K().lines, (std::vector<std::string>{"File Name is FILE.TXT;1\n",
                                                   "Node is video block\n"}));
    Release(d);
}

// ---- heap -----------------------------------------------------------------------------------

TEST_F(SuspTest, EveryAllocationMayFail) {
    // Name, NM buffer and its growth, link text and its growth: whichever
    // allocation fails, the result is "no memory" or a decoded node, the
    // node's strings stay valid, and nothing else stays allocated.
    Record r = File(Concat({image::NM(1, "long"), image::NM(0, "name"),
                            Sl({{kRoot, ""}, {0, "usr"}}), Sl({{0, "lib"}})}));
    // Found by a first run without failures, so the loop adapts when the decoder's number of
    // allocations changes.
    int total = 0;
    {
        Decoded d = Decode(r);
        ASSERT_EQ(d.status, 0);
        ASSERT_STREQ(d.node.name, "longname");
        ASSERT_STREQ(d.node.linkTarget, "/usr/lib");
        Release(d);
        // The counter covers the test so far, so a decode added above this line would raise the
        // total and make the loop ask for failures that do not occur.
        total = K().allocations;
    }
    // Guards against a loop that proves nothing: with a total of 0 the body would not run at all.
    ASSERT_GT(total, 1);
    for (int k = 1; k <= total; ++k) {
        SCOPED_TRACE("failing allocation " + std::to_string(k));
        K().FailAllocation(k);
        size_t before = K().Outstanding();
        Decoded d = Decode(r);
        // The status must be kNoMemory for each k, so failing to grow a buffer counts as much as
        // failing to get the first one.
        EXPECT_EQ(d.status, kern::kNoMemory);
        // The name may be null if the failure came before it was stored. Otherwise it must be the
        // record's own or the complete NM name; a half-joined "long" is an error.
        if (d.node.name != nullptr) {
            std::string name = d.node.name;
            EXPECT_TRUE(name == "FILE.TXT" || name == "longname") << name;
        }
        // The node still owns its strings after a failure. The count must return to `before` once
        // they are freed, and badFrees shows whether something was freed wrongly on the way.
        Release(d);
        EXPECT_EQ(K().Outstanding(), before);
        EXPECT_EQ(K().badFrees, 0);
        // Removes the planned failure so that it cannot carry over into the next pass.
        K().failAllocations.clear();
    }
}

}  // namespace
}  // namespace unit
