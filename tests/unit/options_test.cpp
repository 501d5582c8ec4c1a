// Mount options: a Joliet tree (names, lookups, node ids, descriptors whose
// root is unsound, a disc with Rock Ridge), Rock Ridge continuation areas
// (names, links, loops, areas outside the volume or their block, each block
// read once) and files recorded in sections (one entry, one size, reads
// across sections, runs across a block boundary, runs that are not runs).
// Each reading comes only with its bit; without it the same disc reads as
// it always did.
#include <cstring>
#include <utility>

#include "tests/unit/options_fixture.h"

namespace unit {
namespace {

using namespace image;
using image::Ucs2;

// The UCS-2 of an ASCII name.
std::string Ucs2(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        // Joliet stores each character as two bytes, high byte first, so "ab" becomes 00 61 00 62.
        out += '\0';
        out += c;
    }
    return out;
}

// ---- Joliet -----------------------------------------------------------------

// A disc with both trees: the primary one with ISO names (with or without
// Rock Ridge), the Joliet one with `jolietNames` as identifiers.
Bytes JolietDisc(const std::vector<std::string>& jolietNames, bool rockRidge = false,
                 std::optional<Record> jolietRoot = std::nullopt) {
    ImageWriter w(kBlocks);
    w.PutPvd(PvdWithRoot(DotRecord(kPrimaryRoot, kBlockSize)));
    w.PutAt(17, 0, Svd(jolietRoot.value_or(DotRecord(kJolietRoot, kBlockSize))));
    w.PutAt(18, 0, MakeTerminator());
    // SP and RR in the "." record mark the tree as having Rock Ridge. No Joliet case uses the name
    // MIXED_CA.TXT, so one listing shows which tree is read.
    w.PutDirectory(kPrimaryRoot,
                   {DotRecord(kPrimaryRoot, kBlockSize, rockRidge ? Concat({SP(), RR(0x81)}) : Bytes{}),
                    DotDotRecord(kPrimaryRoot, kBlockSize), FileRecord("MIXED_CA.TXT;1", kData, 5)});
    std::vector<Record> joliet = {DotRecord(kJolietRoot, kBlockSize), DotDotRecord(kJolietRoot, kBlockSize)};
    for (const std::string& name : jolietNames) joliet.push_back(FileRecord(name, kData, 5));
    w.PutDirectory(kJolietRoot, joliet);
    w.PutFile(kData, FromString("hello"));
    return w.Take();
}

TEST_F(OptionsTest, JolietNamesAsUtf8WithTheOptionOnly) {
    const std::string kFffd = "\xEF\xBF\xBD";
    // D83D DE00 joins to 0x10000 + (0x3D << 10) + 0x200 = U+1F600, four bytes in UTF-8. After two
    // high surrogates the first is replaced and the second still joins with DE00. The five bytes
    // 00 61 00 62 63 give "ab" and one replacement for the byte left over. The rest of the name is
    // kept in each case.
    struct Case {
        const char* what;
        std::string identifier;
        std::string shown;
    } cases[] = {
        {"ASCII, version cut", Ucs2("Mixed Case Name.txt;1"), "Mixed Case Name.txt"},
        {"Latin letters", Ucs2({0x00FC, 'n', 0x00EF, '.', 't', 'x', 't', ';', '1'}), "\xC3\xBCn\xC3\xAF.txt"},
        {"three-byte UTF-8", Ucs2({0x65E5, 0x672C}), "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"surrogate pair joined", Ucs2({'a', 0xD83D, 0xDE00, 'b'}), "a\xF0\x9F\x98\x80" "b"},
        {"high surrogate alone", Ucs2({'a', 0xD83D, 'b'}), "a" + kFffd + "b"},
        {"low surrogate alone", Ucs2({0xDE00, 'b'}), kFffd + "b"},
        {"high surrogate last", Ucs2({'a', 0xD83D}), "a" + kFffd},
        {"two high surrogates", Ucs2({0xD83D, 0xD83D, 0xDE00}), kFffd + "\xF0\x9F\x98\x80"},
        {"odd last byte", Ucs2("ab") + "c", "ab" + kFffd},
        {"no extension", Ucs2("README;1"), "README"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(MountWith(JolietDisc({c.identifier}), kern::kMountJoliet), nullptr);
        EXPECT_TRUE(volume_->jolietTree);
        const auto listed = List(kRootNodeId);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].first, c.shown);
        // The node id names the Joliet record, and the lookup matches the
        // name as shown.
        EXPECT_EQ(listed[0].second, RecordId(kJolietRoot, 68));
        EXPECT_EQ(Walk(c.shown), listed[0].second);
        IsoNode* node = Get(listed[0].second);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(Str(node->name), c.shown);
        Put(listed[0].second);
        Unmount();

        ASSERT_NE(MountWith(JolietDisc({c.identifier}), 0), nullptr);
        EXPECT_EQ(Names(kRootNodeId), std::vector<std::string>{"MIXED_CA.TXT"});
        Unmount();
    }
}

TEST_F(OptionsTest, PrimaryTreeStandsWhenJolietCannotServe) {
    Record notDirectory = DotRecord(kJolietRoot, kBlockSize);
    notDirectory.flags = 0;
    Record pastTheEnd = DotRecord(kBlocks + 100, kBlockSize);
    Record inTheDescriptors = DotRecord(16, kBlockSize);
    Record empty = DotRecord(kJolietRoot, 0);
    Record noName = DotRecord(kJolietRoot, kBlockSize);
    noName.idLengthOverride = 0;
    struct Case {
        const char* what;
        Bytes disc;
    } cases[] = {
        {"root not a directory", JolietDisc({Ucs2("a")}, false, notDirectory)},
        {"root past the volume", JolietDisc({Ucs2("a")}, false, pastTheEnd)},
        {"root in the descriptors", JolietDisc({Ucs2("a")}, false, inTheDescriptors)},
        {"root at the supplementary descriptor's own block",
         JolietDisc({Ucs2("a")}, false, DotRecord(17, kBlockSize))},
        {"root at the terminator's block", JolietDisc({Ucs2("a")}, false, DotRecord(18, kBlockSize))},
        {"root of length 0", JolietDisc({Ucs2("a")}, false, empty)},
        {"root record without identifier", JolietDisc({Ucs2("a")}, false, noName)},
        {"Rock Ridge on the primary tree", JolietDisc({Ucs2("a")}, true)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(MountWith(std::move(c.disc), kern::kMountAllOptions), nullptr);
        EXPECT_FALSE(volume_->jolietTree);
        EXPECT_EQ(volume_->rootNode.startBlock, kPrimaryRoot);
        EXPECT_EQ(Names(kRootNodeId), std::vector<std::string>{"MIXED_CA.TXT"});
        Unmount();
    }
}

// A volume size recorded too small (pycdlib's case): the Joliet root past
// it is read when the device holds it, and passed over when it does not.
TEST_F(OptionsTest, AJolietRootPastATooSmallVolumeSize) {
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held);
        Bytes disc = JolietDisc({Ucs2("Long Name.txt")});
        // The descriptor says the volume ends at the Joliet root's block.
        PutBoth32(disc, 16 * kBlockSize + pvd::kVolSpaceSize, kJolietRoot);
        if (!held) disc.resize(size_t{kJolietRoot} * kBlockSize);
        ASSERT_NE(MountWith(disc, kern::kMountJoliet), nullptr);
        EXPECT_EQ(volume_->jolietTree, held);
        if (held) {
            EXPECT_EQ(Names(kRootNodeId), std::vector<std::string>{"Long Name.txt"});
        }
        Unmount();
    }
}

TEST_F(OptionsTest, JolietNeedsItsEscapeSequences) {
    Bytes disc = JolietDisc({Ucs2("a")});
    // Overwrites the escape field in block 17. "%/F" is not a Joliet sequence, so the descriptor
    // must be passed over though its root is sound.
    std::memcpy(disc.data() + 17 * kBlockSize + 88, "%/F", 3);
    ASSERT_NE(MountWith(std::move(disc), kern::kMountJoliet), nullptr);
    EXPECT_FALSE(volume_->jolietTree);
}

// ---- continuation areas -------------------------------------------------------

constexpr uint32_t kAreaBlock = 25;
constexpr uint32_t kOtherAreaBlock = 26;

// A disc whose root holds one record, LONG.TXT, with `su` as its System Use
// area, and the given areas in blocks 25 and 26.
Bytes CeDisc(const Bytes& su, const std::vector<std::pair<size_t, Bytes>>& areas) {
    ImageWriter w(kBlocks);
    w.PutPvd(PvdWithRoot(DotRecord(kPrimaryRoot, kBlockSize)));
    w.PutDirectory(kPrimaryRoot, {DotRecord(kPrimaryRoot, kBlockSize), DotDotRecord(kPrimaryRoot, kBlockSize),
                                  FileRecord("LONG.TXT;1", kData, 5, su)});
    for (const auto& [at, bytes] : areas) w.Put(at, bytes);
    return w.Take();
}

size_t At(uint32_t block, uint32_t offset) { return size_t{block} * kBlockSize + offset; }

TEST_F(OptionsTest, ContinuationAreasGiveNamesLinksAndModes) {
    const Bytes named = NM(0, "a name recorded in a continuation area");
    const Bytes link = Concat({NM(0, "link"), SL(0, {{kSlRoot, ""}, {0, "usr"}, {0, "lib"}})});
    // Lengths given to CE count the area's bytes: an NM is 5 bytes plus its text, a PX 36 and a CE
    // 28, so "ended!!" needs 12. Entries behind a CE are read before its area, which puts "x"
    // ahead of "-y". In the pair that name each other no NM ends the name, so the ISO name stands;
    // the area naming itself holds a complete name, which is kept. An area at 2040 with 20 bytes
    // would end at 2060, past 2048, and is not used.
    struct Case {
        const char* what;
        Bytes su;
        std::vector<std::pair<size_t, Bytes>> areas;
        std::string name;          // with the option
        std::string target;        // with the option, "" for none
        uint32_t mode;             // with the option
    } cases[] = {
        {"name in the area", Concat({PX(0100640, 1, 0, 0), CE(kAreaBlock, 100, named.size())}),
         {{At(kAreaBlock, 100), named}}, "a name recorded in a continuation area", "", 0100640},
        {"name begun before, ended in the area",
         Concat({NM(kNmContinue, "begun-"), CE(kAreaBlock, 0, 12)}), {{At(kAreaBlock, 0), NM(0, "ended!!")}},
         "begun-ended!!", "", 0100444},
        {"entries after the CE come first", Concat({CE(kAreaBlock, 0, 11), NM(kNmContinue, "x")}),
         {{At(kAreaBlock, 0), NM(0, "-y")}}, "x-y", "", 0100444},
        {"mode and link in the area", CE(kAreaBlock, 0, link.size() + 36),
         {{At(kAreaBlock, 0), Concat({PX(0120777, 1, 0, 0), link})}}, "link", "/usr/lib", 0120777},
        {"a chain of two areas in two blocks",
         CE(kAreaBlock, 0, 10 + 28),
         {{At(kAreaBlock, 0), Concat({NM(kNmContinue, "one-"), CE(kOtherAreaBlock, 8, 8)})},
          {At(kOtherAreaBlock, 8), NM(0, "two")}},
         "one-two", "", 0100444},
        {"an area that names itself", CE(kAreaBlock, 0, 12 + 28),
         {{At(kAreaBlock, 0), Concat({NM(0, "looped!"), CE(kAreaBlock, 0, 12 + 28)})}}, "looped!", "", 0100444},
        {"two areas that name each other", CE(kAreaBlock, 0, 10 + 28),
         {{At(kAreaBlock, 0), Concat({NM(kNmContinue, "ping"), CE(kAreaBlock, 600, 10 + 28)})},
          {At(kAreaBlock, 600), Concat({NM(kNmContinue, "pong"), CE(kAreaBlock, 0, 10 + 28)})}},
         "LONG.TXT", "", 0100444},
        {"area past the volume", CE(kBlocks + 5, 0, 20), {}, "LONG.TXT", "", 0100444},
        {"area past its block", CE(kAreaBlock, 2040, 20), {{At(kAreaBlock, 2040), NM(0, "no")}},
         "LONG.TXT", "", 0100444},
        {"area offset past its block", CE(kAreaBlock, 4096, 8), {}, "LONG.TXT", "", 0100444},
        {"CE too short to name an area", RawEntry("CE", 20, 1, Bytes(16, 0)), {}, "LONG.TXT", "", 0100444},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(MountWith(CeDisc(c.su, c.areas), kern::kMountRrContinue), nullptr);
        const auto listed = List(kRootNodeId);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].first, c.name);
        EXPECT_EQ(Walk(c.name), listed[0].second);
        IsoNode* node = Get(listed[0].second);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(Str(node->linkTarget), c.target.empty() ? "<null>" : c.target);
        EXPECT_EQ(node->rrAttr[0].st_mode, c.mode);
        Put(listed[0].second);
        Unmount();

        // Without the option a CE ends the scan, as ever.
        ASSERT_NE(MountWith(CeDisc(c.su, c.areas), 0), nullptr);
        // A name begun before the CE is not shown half done: "begun-" is marked as continuing, so
        // the ISO name stands in its place.
        const auto plain = Names(kRootNodeId);
        ASSERT_EQ(plain.size(), 1u);
        EXPECT_EQ(plain[0], "LONG.TXT");
        Unmount();
    }
}

TEST_F(OptionsTest, EachContinuationBlockIsReadOncePerRecord) {
    // Three areas, the first and the third in one block.
    const Bytes su = CE(kAreaBlock, 0, 6 + 28);
    // The chain goes from block 25 to 26 and back to 25 at offset 300, collecting "a", "b" and
    // "c". Going back must reuse the block already held; one read per area would make four reads
    // of block 25 over two decodings, where two are expected.
    ASSERT_NE(MountWith(CeDisc(su, {{At(kAreaBlock, 0), Concat({NM(kNmContinue, "a"), CE(kOtherAreaBlock, 0, 34)})},
                                    {At(kOtherAreaBlock, 0), Concat({NM(kNmContinue, "b"), CE(kAreaBlock, 300, 6)})},
                                    {At(kAreaBlock, 300), NM(0, "c")}}),
                        kern::kMountRrContinue),
              nullptr);
    K().reads.clear();
    IsoNode* root = Get(kRootNodeId);
    uint64_t id = 0;
    ASSERT_EQ(fs_entry.walk(volume_, root, "abc", nullptr, &id), 0);
    Put(id);
    Put(kRootNodeId);
    // The lookup decodes the record once and the node load once more.
    EXPECT_EQ(ReadsOfBlock(kAreaBlock), 2);
    EXPECT_EQ(ReadsOfBlock(kOtherAreaBlock), 2);
}

// An image cut before a continuation area that the volume holds: the
// record is listed under its own record's name, and loading it or looking
// it up is an I/O error, never the record read as if the area said nothing.
TEST_F(OptionsTest, AContinuationAreaPastTheDeviceEndIsAnIoError) {
    const Bytes named = NM(0, "a name recorded in a continuation area");
    Bytes disc = CeDisc(Concat({PX(0100640, 1, 0, 0), CE(kAreaBlock, 100, named.size())}),
                        {{At(kAreaBlock, 100), named}});
    disc.resize(size_t{kAreaBlock} * kBlockSize);
    const uint64_t id = RecordId(kPrimaryRoot, 68);
    ASSERT_NE(MountWith(disc, kern::kMountRrContinue), nullptr);
    const auto listed = List(kRootNodeId);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].first, "LONG.TXT");
    EXPECT_EQ(listed[0].second, id);
    void* node = kSentinelPtr;
    EXPECT_EQ(fs_entry.read_vnode(volume_, id, 0, &node), kern::kIoError);
    EXPECT_EQ(node, kSentinelPtr);
    for (const char* name : {"LONG.TXT", "a name recorded in a continuation area"}) {
        SCOPED_TRACE(name);
        uint64_t found = kSentinelId;
        IsoNode* root = Get(kRootNodeId);
        EXPECT_EQ(fs_entry.walk(volume_, root, name, nullptr, &found), kern::kIoError);
        EXPECT_EQ(found, kSentinelId);
        Put(kRootNodeId);
    }
    Unmount();
    // Without the option the area is not read: the record's own reading.
    ASSERT_NE(MountWith(disc, 0), nullptr);
    EXPECT_EQ(Walk("LONG.TXT"), id);
}

TEST_F(OptionsTest, ContinuationFailuresAreStatuses) {
    const Bytes su = CE(kAreaBlock, 0, 8);
    ASSERT_NE(MountWith(CeDisc(su, {{At(kAreaBlock, 0), NM(0, "far")}}), kern::kMountRrContinue), nullptr);
    const uint64_t id = RecordId(kPrimaryRoot, 68);
    // The area's block cannot be read: the node does not load.
    K().FailRead(2);
    // Read 1 is the directory block and read 2 the area's, so the fault strikes once the record
    // has been found. An unreadable area is an error, not a shorter name.
    void* node = kSentinelPtr;
    EXPECT_EQ(fs_entry.read_vnode(volume_, id, 0, &node), fake::kEIO);
    EXPECT_EQ(node, kSentinelPtr);
    // Every allocation on the way may fail, the area's block among them.
    for (int k = 1;; k++) {
        SCOPED_TRACE(k);
        // failAllocations holds absolute ordinals, so the count so far is added to fail the k-th
        // allocation from here. The loop raises k until it lies past the last allocation of the
        // load, and the first success ends it.
        K().failAllocations = {K().allocations + k};
        const status_t status = fs_entry.read_vnode(volume_, id, 0, &node);
        // Cleared before the result is looked at, since after a success the unused ordinal would
        // strike a later allocation.
        K().failAllocations.clear();
        if (status == 0) {
            EXPECT_STREQ(static_cast<IsoNode*>(node)->name, "far");
            fs_entry.write_vnode(volume_, node, 0);
            EXPECT_GE(k, 4) << "the node, its name, the area's block and the NM buffer";
            break;
        }
        EXPECT_EQ(status, kern::kNoMemory);
        EXPECT_EQ(node, kSentinelPtr);
    }
}

// ---- files in sections -----------------------------------------------------------

constexpr uint32_t kSectionA = 30;   // 2 blocks
// Blocks 32 and 33 lie between the sections, so code that took the file for one contiguous run
// would return the wrong bytes for the second.
constexpr uint32_t kSectionB = 34;   // 1 block and a bit
// A section that is not the last fills whole blocks, 4096 bytes here; the last is 2148 and stops
// within a block. The file they make is 6244 bytes.
constexpr uint32_t kSectionALength = 2 * kBlockSize;
constexpr uint32_t kSectionBLength = kBlockSize + 100;

Record Section(std::string id, uint32_t extent, uint32_t length, bool final) {
    Record r = FileRecord(std::move(id), extent, length);
    if (!final) r.flags |= dr::kFlagMultiExtent;
    return r;
}

// The root: ".", "..", then `records`. Sections A and B hold patterns.
Bytes SectionDisc(std::vector<Record> records) {
    ImageWriter w(kBlocks);
    w.PutPvd(PvdWithRoot(DotRecord(kPrimaryRoot, 2 * kBlockSize)));
    // The vector is the function's own copy, so the caller's list keeps its indexes, which match a
    // listing that leaves out "." and "..".
    records.insert(records.begin(), {DotRecord(kPrimaryRoot, 2 * kBlockSize), DotDotRecord(kPrimaryRoot, 2 * kBlockSize)});
    w.PutDirectory(kPrimaryRoot, records);
    w.PutFile(kSectionA, Pattern(kSectionALength, 1));
    w.PutFile(kSectionB, Pattern(kSectionBLength, 2));
    return w.Take();
}

// Records of about 240 bytes that leave `left` bytes of the root's first
// block after "." and ".." (68 bytes).
std::vector<Record> Filler(size_t left) {
    std::vector<Record> out;
    // For Filler(50) the room is 2048 - 68 - 50 = 1930: seven records of 240 and a last one of
    // 250, so what comes next starts at byte 1998. The last size has to stay within 255, since a
    // record's length is one byte.
    size_t room = kBlockSize - 68 - left;
    for (int i = 0; room > 0; i++) {
        const size_t size = room > 255 + 33 ? 240 : room;
        Record r = FileRecord("F" + std::to_string(i) + ".;1", kData, 1);
        // The System Use area makes up the size: 33 fixed bytes, the identifier, and a pad byte
        // when the identifier's length is even. "F0.;1" has 5 characters, so a record of 240 gets
        // 240 - 33 - 5 = 202 zero bytes.
        r.systemUse.assign(size - 33 - r.identifier.size() - (r.identifier.size() % 2 == 0 ? 1 : 0), 0);
        out.push_back(r);
        room -= size;
    }
    return out;
}

TEST_F(OptionsTest, SectionsOfOneNameAreOneFile) {
    const Bytes a = Pattern(kSectionALength, 1);
    const Bytes b = Pattern(kSectionBLength, 2);
    const Bytes whole = Concat({a, b});
    std::vector<Record> acrossBlocks = Filler(50);   // "BIG.DAT;1" takes 42 bytes: the next one goes on
    // Starts at 1998 and ends at 2040, leaving 8 bytes. The second section does not fit there and
    // opens the next block, so the run has to be followed over the gap.
    acrossBlocks.push_back(Section("BIG.DAT;1", kSectionA, kSectionALength, false));
    acrossBlocks.push_back(Section("BIG.DAT;1", kSectionB, kSectionBLength, true));
    acrossBlocks.push_back(FileRecord("AFTER.;1", kData, 1));
    struct Case {
        const char* what;
        std::vector<Record> records;
        size_t bigIndex;   // of the first section among the listed entries
    } cases[] = {
        {"two sections",
         {Section("BIG.DAT;1", kSectionA, kSectionALength, false),
          Section("BIG.DAT;1", kSectionB, kSectionBLength, true), FileRecord("AFTER.;1", kData, 1)},
         0},
        {"a run across a block boundary", acrossBlocks, acrossBlocks.size() - 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(MountWith(SectionDisc(c.records), kern::kMountMultiExtent), nullptr);
        const auto listed = List(kRootNodeId);
        // Two records become one entry. "AFTER." then comes directly behind it, which shows that
        // the second section was skipped and not listed.
        ASSERT_EQ(listed.size(), c.records.size() - 1);
        EXPECT_EQ(listed[c.bigIndex].first, "BIG.DAT");
        EXPECT_EQ(listed[c.bigIndex + 1].first, "AFTER.");
        const uint64_t id = listed[c.bigIndex].second;
        EXPECT_EQ(Walk("BIG.DAT"), id);
        EXPECT_EQ(Walk("AFTER."), listed[c.bigIndex + 1].second);

        IsoNode* node = Get(id);
        ASSERT_NE(node, nullptr);
        kern::stat st{};
        EXPECT_EQ(fs_entry.rstat(volume_, node, &st), 0);
        EXPECT_EQ(int64_t{st.st_size}, static_cast<int64_t>(whole.size()));
        // Reads of every shape: inside one section, across the boundary,
        // from the middle to past the end, and the whole.
        struct Range {
            int64_t pos;
            uint32_t length;
        };
        // The read at 4091 takes five bytes from each section. The one at 3000 asks for 10000 and
        // gets the 3244 up to the end, and the last gets 6244 of 8192.
        const Range reads[] = {
            {10, 100}, {kSectionALength - 5, 10}, {kSectionALength - 2048, 4096}, {3000, 10000}, {0, 8192}};
        for (const Range r : reads) {
            const int64_t pos = r.pos;
            const uint32_t length = r.length;
            SCOPED_TRACE(pos);
            Bytes got(length, 0);
            uint32_t n = length;
            EXPECT_EQ(fs_entry.read(volume_, node, nullptr, pos, got.data(), &n), 0);
            // The subtraction is unsigned, so each position in the table has to lie within the
            // file.
            const size_t want = std::min<size_t>(length, whole.size() - pos);
            ASSERT_EQ(n, want);
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, whole.begin() + pos));
        }
        Put(id);
        Unmount();

        // Without the option each record is a file of its own.
        ASSERT_NE(MountWith(SectionDisc(c.records), 0), nullptr);
        EXPECT_EQ(List(kRootNodeId).size(), c.records.size());
        Unmount();
    }
}

// A run that ends before a record without the "not final" flag is one
// damaged file: listed once, found by its name, its status and its reads
// I/O errors, never its first section served as the whole; the records
// after the run list as ever. Without the option each record is a file.
TEST_F(OptionsTest, RunsWithNoFinalSectionAreDamaged) {
    struct Case {
        const char* what;
        std::vector<Record> records;
        std::vector<std::string> listed;
    } cases[] = {
        {"names differ",
         {Section("BIG.DAT;1", kSectionA, kSectionALength, false), Section("BIG.DAX;1", kSectionB, kSectionBLength, true)},
         {"BIG.DAT", "BIG.DAX"}},
        {"no final section", {Section("BIG.DAT;1", kSectionA, kSectionALength, false)}, {"BIG.DAT"}},
        {"two sections, no final one",
         {Section("BIG.DAT;1", kSectionA, kSectionALength, false), Section("BIG.DAT;1", kSectionB, kSectionBLength, false),
          FileRecord("AFTER.;1", kData, 1)},
         {"BIG.DAT", "AFTER."}},
        {"a directory among them",
         {Section("BIG.DAT;1", kSectionA, kSectionALength, false), DirRecord("BIG.DAT;1", kSectionB, kBlockSize)},
         {"BIG.DAT", "BIG.DAT"}},
        {"another record between",
         {Section("BIG.DAT;1", kSectionA, kSectionALength, false), FileRecord("X;1", kData, 1),
          Section("BIG.DAT;1", kSectionB, kSectionBLength, true)},
         {"BIG.DAT", "X", "BIG.DAT"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(MountWith(SectionDisc(c.records), kern::kMountMultiExtent), nullptr);
        const auto listed = List(kRootNodeId);
        std::vector<std::string> names;
        for (const auto& entry : listed) names.push_back(entry.first);
        EXPECT_EQ(names, c.listed);
        ASSERT_FALSE(listed.empty());
        EXPECT_EQ(Walk("BIG.DAT"), listed[0].second);
        IsoNode* node = Get(listed[0].second);
        ASSERT_NE(node, nullptr);
        EXPECT_TRUE(node->sectionsDamaged);
        EXPECT_EQ(node->sections, nullptr);
        kern::stat st{};
        st.st_size = 12345;
        EXPECT_EQ(fs_entry.rstat(volume_, node, &st), kern::kIoError);
        uint8_t got[100];
        uint32_t n = sizeof got;
        EXPECT_EQ(fs_entry.read(volume_, node, nullptr, 0, got, &n), kern::kIoError);
        EXPECT_EQ(n, 0u);
        Put(listed[0].second);
        Unmount();

        ASSERT_NE(MountWith(SectionDisc(c.records), 0), nullptr);
        EXPECT_EQ(List(kRootNodeId).size(), c.records.size());
        node = Get(List(kRootNodeId)[0].second);
        ASSERT_NE(node, nullptr);
        EXPECT_FALSE(node->sectionsDamaged);
        EXPECT_EQ(fs_entry.rstat(volume_, node, &st), 0);
        EXPECT_EQ(int64_t{st.st_size}, int64_t{kSectionALength});
        Put(List(kRootNodeId)[0].second);
        Unmount();
    }
}

// A run ends where its directory does: a listing and a lookup never take
// records past the directory's length into it.
TEST_F(OptionsTest, ARunEndsWithItsDirectory) {
    std::vector<Record> records = {DotRecord(kPrimaryRoot, kBlockSize), DotDotRecord(kPrimaryRoot, kBlockSize)};
    for (Record& r : Filler(50)) records.push_back(r);
    records.push_back(Section("BIG.DAT;1", kSectionA, kSectionALength, false));
    records.push_back(Section("BIG.DAT;1", kSectionB, kSectionBLength, true));   // in the next block
    ImageWriter w(kBlocks);
    w.PutPvd(PvdWithRoot(DotRecord(kPrimaryRoot, kBlockSize)));
    w.PutDirectory(kPrimaryRoot, records);
    w.PutFile(kSectionA, Pattern(kSectionALength, 1));
    w.PutFile(kSectionB, Pattern(kSectionBLength, 2));
    ASSERT_NE(MountWith(w.Take(), kern::kMountMultiExtent), nullptr);
    const auto listed = List(kRootNodeId);
    ASSERT_EQ(listed.size(), records.size() - 3);
    EXPECT_EQ(listed.back().first, "BIG.DAT");
    EXPECT_EQ(Walk("BIG.DAT"), listed.back().second);
}

// More sections than any cap: 300 records of one name over six blocks of
// the directory, one file of their whole length, read at any position.
TEST_F(OptionsTest, RunsOfAnyLengthAreOneFile) {
    constexpr uint32_t kCount = 300;
    constexpr uint32_t kFirstData = 30;
    std::vector<Record> records = {DotRecord(kPrimaryRoot, 0), DotDotRecord(kPrimaryRoot, 0)};
    Bytes whole;
    std::vector<Bytes> blocks;
    for (uint32_t i = 0; i < 8; i++) blocks.push_back(Pattern(kBlockSize, static_cast<uint8_t>(10 + i)));
    for (uint32_t i = 0; i < kCount; i++) {
        // Sections of 2048 bytes but the last, of 100, over eight blocks.
        const uint32_t length = i + 1 < kCount ? kBlockSize : 100;
        records.push_back(Section("MANY.BIN;1", kFirstData + i % 8, length, i + 1 == kCount));
        whole.insert(whole.end(), blocks[i % 8].begin(), blocks[i % 8].begin() + length);
    }
    records.push_back(FileRecord("AFTER.;1", kFirstData, 1));
    const uint32_t dirLength = DirectoryLength(records);
    records[0].dataLength = dirLength;
    records[1].dataLength = dirLength;
    ASSERT_GT(dirLength, 5 * kBlockSize);
    ImageWriter w(kFirstData + 8 + dirLength / kBlockSize);
    w.PutPvd(PvdWithRoot(DotRecord(kPrimaryRoot, dirLength)));
    // The directory's blocks lie below the data.
    ASSERT_LT(kPrimaryRoot + dirLength / kBlockSize, kFirstData);
    w.PutDirectory(kPrimaryRoot, records);
    for (uint32_t i = 0; i < 8; i++) w.PutFile(kFirstData + i, blocks[i]);
    ASSERT_NE(MountWith(w.Take(), kern::kMountMultiExtent), nullptr);

    const auto listed = List(kRootNodeId);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].first, "MANY.BIN");
    EXPECT_EQ(listed[1].first, "AFTER.");
    EXPECT_EQ(Walk("MANY.BIN"), listed[0].second);
    EXPECT_EQ(Walk("AFTER."), listed[1].second);
    const kern::stat st = Stat(listed[0].second);
    EXPECT_EQ(int64_t{st.st_size}, static_cast<int64_t>(whole.size()));
    const std::pair<size_t, uint32_t> reads[] = {
        {0, 10}, {2047, 2}, {257 * 2048 - 5, 4096}, {299 * 2048, 200}, {whole.size() - 1, 1}, {0, 700000}};
    for (const auto& [pos, length] : reads) {
        SCOPED_TRACE(pos);
        Bytes got;
        EXPECT_EQ(Read(listed[0].second, static_cast<int64_t>(pos), length, &got), 0);
        const size_t end = std::min(whole.size(), pos + length);
        EXPECT_EQ(got, Bytes(whole.begin() + pos, whole.begin() + end));
    }
    IsoNode* node = Get(listed[0].second);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->sectionCount, kCount);
    Put(listed[0].second);
}

TEST_F(OptionsTest, ManySectionsOfAFileLargerThanFourGiB) {
    // Sixteen sections of 0xFFFFF800 bytes and a last one of 5: the size is
    // their sum, but the device ends inside the first, and reading ends
    // there as it does for a file of one extent: a later section is never
    // read past the gap.
    std::vector<Record> records;
    // 0xFFFFF800 is the largest multiple of 2048 that a 32-bit length holds. The sum of all
    // sections is 68719443973, so it has to be kept in 64 bits.
    for (int i = 0; i < 16; i++) records.push_back(Section("HUGE.;1", kSectionA, 0xFFFFF800u, false));
    records.push_back(Section("HUGE.;1", kSectionB, 5, true));
    ASSERT_NE(MountWith(SectionDisc(records), kern::kMountMultiExtent), nullptr);
    const auto listed = List(kRootNodeId);
    ASSERT_EQ(listed.size(), 1u);
    IsoNode* node = Get(listed[0].second);
    ASSERT_NE(node, nullptr);
    kern::stat st{};
    fs_entry.rstat(volume_, node, &st);
    EXPECT_EQ(int64_t{st.st_size}, 16 * int64_t{0xFFFFF800} + 5);
    uint8_t got[5] = {};
    uint32_t n = sizeof got;
    // Asks for the last section's five bytes. Block 34 is on the disc, yet the read succeeds with
    // nothing, because the first section already ran off the device.
    EXPECT_EQ(fs_entry.read(volume_, node, nullptr, int64_t{st.st_size} - 5, got, &n), 0);
    EXPECT_EQ(n, 0u);
    Bytes head(4096);
    n = 4096;
    EXPECT_EQ(fs_entry.read(volume_, node, nullptr, 0, head.data(), &n), 0);
    EXPECT_EQ(n, 4096u) << "the first section's blocks that the device holds";
    Put(listed[0].second);
}

}  // namespace
}  // namespace unit
