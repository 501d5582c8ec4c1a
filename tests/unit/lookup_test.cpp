// Name lookup and link targets: fs_walk over a crafted volume (exact,
// case-sensitive names as decoded, version suffixes, trailing dots, two
// records of one name, a refused node followed by a later match, "." and
// "..", links with and without a place for a new path, a link without a
// target, records that do not decode, device failures and short reads,
// directory lengths that lie) and fs_readlink into buffers of every size.
#include <cstring>

#include "tests/unit/fixture.h"

namespace unit {
namespace {

using image::Concat;

// Builds and mounts one small volume per test, then calls walk and readlink through fs_entry and
// checks the status, the out-parameters, the node references and the device reads. SetUp keeps the
// record lists with their byte offsets, from which the tests compute the NodeId a lookup must
// return. Enter finds a directory in the root for tests that search below it. A successful walk
// leaves a reference that the test must give back with Put, or TearDown fails, except when a link
// was followed.
constexpr uint32_t kLinkMode = 0120777;

// A record of exactly `size` bytes with an odd-length identifier (no
// padding byte) and zero System Use bytes.
Record Sized(std::string id, size_t size) {
    Record r = FileRecord(std::move(id), 60, 10);
    // A directory record has 33 fixed bytes before its identifier. For 255 bytes and a 9-character
    // name, 255 - 33 - 9 = 213 bytes of System Use fill the rest.
    r.systemUse.assign(size - 33 - r.identifier.size(), 0);
    return r;
}

// Indexes of the root's records.
enum RootIndex : size_t {
    // The order must match root_ in SetUp, because these values index both root_ and rootOffsets_.
    // A record added in one place alone shifts the expected NodeId of everything after it.
    kDot,
    kDotDot,
    kFile,
    kReadme,
    kTwoNewer,
    kTwoOlder,
    kMixed,
    kLink,
    kNoTarget,
    kSlFile,
    kDir,
    kOdd,
    kDups,
    kEmpty,
    kDeep,
    kAbsentDir,
    kVideo,
};

// Blocks of the volume. The deep directory lies at the end of the device,
// so a length that runs past it meets the device's end.
constexpr uint32_t kRootBlock = 18;
constexpr uint32_t kDirBlock = 19;
constexpr uint32_t kSubBlock = 20;
constexpr uint32_t kOddBlock = 21;
constexpr uint32_t kDupsBlock = 22;
constexpr uint32_t kDeepBlock = 30;   // 30, 31, 32
// Ends right after the deep directory's three blocks, 30 to 32, so a scan that goes on to block 33
// runs off the device.
constexpr uint32_t kDeviceBlocks = 33;
// Records of the deep directory: ".", "..", FILE0-6, LAST7, MIDDLE, FILL0-7, LAST.
constexpr size_t kLast7 = 9;
// Two dot records, FILE0 to FILE6 and LAST7 come first: 2 + 7 + 1 = 10. FILL7 is 8 further on, at
// index 18.
constexpr size_t kMiddle = 10;

class LookupTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        using namespace image;
        // Several records are traps. EMPTY points at DIR's block with length 0, so a scan that
        // ignored the length would find DIR's names. GONE starts at block 5000 of a 33-block
        // device. SLFILE has link text but a regular file's mode.
        root_ = {
            DotRecord(kRootBlock, 2048),
            DotDotRecord(kRootBlock, 2048),
            FileRecord("FILE.TXT;1", 25, 100),
            FileRecord("README.;1", 25, 10),
            FileRecord("TWO.TXT;2", 26, 20),
            FileRecord("TWO.TXT;1", 27, 30),
            FileRecord("MIXED.;1", 25, 5, Concat({NM(0, "Mixed.Case"), PX(0100644, 1, 0, 0)})),
            FileRecord("LINK.;1", 0, 0,
                       Concat({NM(0, "link"), PX(kLinkMode, 1, 0, 0),
                               SL(0, {{0, "target"}, {0, "path"}})})),
            FileRecord("NOTARGET.;1", 0, 0, Concat({NM(0, "notarget"), PX(kLinkMode, 1, 0, 0)})),
            FileRecord("SLFILE.;1", 25, 5, Concat({PX(0100444, 1, 0, 0), SL(0, {{0, "elsewhere"}})})),
            DirRecord("DIR", kDirBlock, 2048),
            DirRecord("ODD", kOddBlock, 2048),
            DirRecord("DUPS", kDupsBlock, 2048),
            DirRecord("EMPTY", kDirBlock, 0),
            DirRecord("DEEP", kDeepBlock, 3 * 2048),
            DirRecord("GONE", 5000, 2048),
            FileRecord("VIDEO.DAT;1", 23, 2 * 2048, XA(xa::kForm2 | xa::kReadAll)),
        };
        // The offsets come from the same lists that are written to the image, so expected NodeIds
        // follow when a record is added or changes size.
        rootOffsets_ = LayoutOffsets(root_);
        dir_ = {DotRecord(kDirBlock, 2048), DotDotRecord(kRootBlock, 2048),
                FileRecord("INNER.TXT;1", 25, 1), DirRecord("SUB", kSubBlock, 2048)};
        dirOffsets_ = LayoutOffsets(dir_);
        // A record with an empty identifier does not decode. It stands before AFTER.TXT so that a
        // lookup has to get past it.
        Record noName = FileRecord("", 25, 1);
        // RELOC carries the relocation mark, the second kind of record that is passed over. It
        // comes after the nameless one, so its status is the last one seen by a scan that finds
        // nothing.
        odd_ = {DotRecord(kOddBlock, 2048), DotDotRecord(kRootBlock, 2048), noName,
                DirRecord("RELOC", 24, 2048, RE()), FileRecord("AFTER.TXT;1", 25, 1)};
        oddOffsets_ = LayoutOffsets(odd_);
        // The two DUP. records differ in extent and length, and thus stand for different nodes
        // under one name.
        dups_ = {DotRecord(kDupsBlock, 2048), DotDotRecord(kRootBlock, 2048),
                 FileRecord("DUP.;1", 26, 20), FileRecord("DUP.;1", 27, 30),
                 FileRecord("ONCE.;1", 25, 1)};
        dupsOffsets_ = LayoutOffsets(dups_);
        // Block 30 filled to its last byte, then one record in each of the
        // next two blocks.
        deep_ = {DotRecord(kDeepBlock, 3 * 2048), DotDotRecord(kRootBlock, 2048)};
        for (int i = 0; i < 7; ++i)
            deep_.push_back(Sized("FILE" + std::to_string(i) + ".TXT", 255));
        // Fills block 30 exactly: two dot records of 34 bytes, seven of 255 and this one of 195
        // make 68 + 1785 + 195 = 2048.
        deep_.push_back(Sized("LAST7.TXT", 195));
        deep_.push_back(FileRecord("MIDDLE.TXT;1", 25, 1));   // 46 bytes at offset 0 of 31
        for (int i = 0; i < 7; ++i)
            deep_.push_back(Sized("FILL" + std::to_string(i) + ".TXT", 255));
        // 2048 - 46 - 1785 = 217 bytes, which ends block 31 on its last byte and pushes LAST.TXT
        // to the start of block 32.
        deep_.push_back(Sized("FILL7.TXT", 2048 - 46 - 7 * 255));
        deep_.push_back(FileRecord("LAST.TXT;1", 25, 1));
        deepOffsets_ = LayoutOffsets(deep_);

        ImageWriter w(kDeviceBlocks);
        w.PutDirectory(kRootBlock, root_);
        w.PutDirectory(kDirBlock, dir_);
        w.PutDirectory(kSubBlock, {DotRecord(kSubBlock, 2048), DotDotRecord(kDirBlock, 2048)});
        w.PutDirectory(kOddBlock, odd_);
        w.PutDirectory(kDupsBlock, dups_);
        // The length laid out must equal the 3 * 2048 that DEEP's own record states, or the scans
        // would stop early or run past the end.
        ASSERT_EQ(w.PutDirectory(kDeepBlock, deep_), 3u * 2048);
        w.PutPvd(Pvd{});
        Bytes bytes = w.Take();
        ASSERT_EQ(bytes.size(), size_t{kDeviceBlocks} * 2048);
        ASSERT_NE(Mount(std::move(bytes)), nullptr);
        ASSERT_EQ(deepOffsets_[kMiddle], 2048u) << "MIDDLE starts block 31";
        ASSERT_EQ(deepOffsets_.back(), 2u * 2048) << "LAST starts block 32";
    }

    // A NodeId is made of the record's block and its byte offset there. Offsets past a block carry
    // over: block 30 with offset 2048 gives 31 << 30.
    uint64_t RootId(size_t index) const { return image::RecordId(kRootBlock, rootOffsets_[index]); }
    // The root is part of the volume record, so using it here takes no reference and needs no Put.
    IsoNode* Root() { return &volume_->rootNode; }

    // The node the registry holds for `id`.
    IsoNode* Live(uint64_t id) {
        // Uses find because operator[] would add an empty entry to the registry for an unknown
        // identifier.
        auto it = K().nodes.find({kVolumeId, id});
        return it == K().nodes.end() ? nullptr : static_cast<IsoNode*>(it->second.node);
    }

    // Device reads of a lookup's own scan since a mark: every read minus the
    // one that loading each new node costs.
    struct Mark {
        size_t reads;
        int loads;
    };
    Mark Now() { return {K().reads.size(), K().readVnodeCalls}; }
    size_t ScanReads(Mark m) {
        // Finding MIDDLE.TXT costs three reads, two for the scan and one for loading its node, and
        // this gives 2. If the node is already loaded, neither count rises for it.
        return K().reads.size() - m.reads - static_cast<size_t>(K().readVnodeCalls - m.loads);
    }

    // With the default null for newPath a link is returned as itself; a non-null one asks for the
    // link to be followed.
    status_t Walk(IsoNode* dir, const char* name, uint64_t* id, char** newPath = nullptr) {
        return fs_entry.walk(volume_, dir, name, newPath, id);
    }

    // A directory reached by a lookup in the root; the caller puts it back.
    IsoNode* Enter(size_t index) {
        uint64_t id = kSentinelId;
        // Works for records whose identifier is also the decoded name, such as the directories
        // here. A file's version suffix would make the lookup fail.
        std::string name = root_[index].identifier;
        EXPECT_EQ(Walk(Root(), name.c_str(), &id), 0) << name;
        EXPECT_EQ(id, RootId(index));
        // Null if the lookup failed, which is why callers assert on the result before they use it.
        return Live(id);
    }

    std::vector<Record> root_, dir_, odd_, dups_, deep_;
    std::vector<size_t> rootOffsets_, dirOffsets_, oddOffsets_, dupsOffsets_, deepOffsets_;
};

// ---- names ---------------------------------------------------------------------------

struct NameCase {
    const char* name;
    const char* component;
    status_t status;
    size_t index;   // the root record found, when the status is 0
};

TEST_F(LookupTest, NamesAreComparedExactlyAsDecoded) {
    // With two versions, disc order decides: TWO.TXT;2 stands first and is found, and the version
    // numbers are not compared. A Rock Ridge name replaces the ISO name, so MIXED. is not found
    // any more.
    const NameCase cases[] = {
        {"ISO name without its version", "FILE.TXT", 0, kFile},
        {"version suffix is not part of the name", "FILE.TXT;1", kern::kEntryNotFound, 0},
        {"lower case", "file.txt", kern::kEntryNotFound, 0},
        {"mixed case", "File.Txt", kern::kEntryNotFound, 0},
        {"prefix of a name", "FILE", kern::kEntryNotFound, 0},
        {"name with a byte more", "FILE.TXTX", kern::kEntryNotFound, 0},
        {"trailing dot kept", "README.", 0, kReadme},
        {"without the trailing dot", "README", kern::kEntryNotFound, 0},
        {"two versions: the first on disc", "TWO.TXT", 0, kTwoNewer},
        {"Rock Ridge name", "Mixed.Case", 0, kMixed},
        {"Rock Ridge name in other case", "mixed.case", kern::kEntryNotFound, 0},
        {"ISO name behind a Rock Ridge name", "MIXED.", kern::kEntryNotFound, 0},
        {"a directory", "DIR", 0, kDir},
        {"directory name in lower case", "dir", kern::kEntryNotFound, 0},
        {"empty component", "", kern::kEntryNotFound, 0},
        {"last record of the block", "VIDEO.DAT", 0, kVideo},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        Mark mark = Now();
        uint64_t id = kSentinelId;
        EXPECT_EQ(Walk(Root(), c.component, &id), c.status);
        // The whole root fits in one block, so the scan costs one read whether the name is first,
        // last or absent. Loading the node is not included.
        EXPECT_EQ(ScanReads(mark), 1u) << "one block of the root read";
        if (c.status != 0) {
            EXPECT_EQ(id, kSentinelId) << "out id written only on success";
            EXPECT_EQ(K().ExtraReferences(), 0);
            continue;
        }
        EXPECT_EQ(id, RootId(c.index));
        EXPECT_EQ(K().References(kVolumeId, id), 1) << "one reference for the kernel";
        IsoNode* found = Live(id);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->id, id);
        EXPECT_EQ(found->parentId, 1u) << "found in the root";
        // Tells apart records with equal names: the TWO.TXT found must start at block 26, not at
        // the older version's 27.
        EXPECT_EQ(found->startBlock, root_[c.index].extent);
        Put(id);
    }
}

TEST_F(LookupTest, LookupLeavesNothingAllocated) {
    // The mounted volume already holds heap blocks, so the comparison is with this count and not
    // with zero.
    size_t outstanding = K().Outstanding();
    uint64_t id = kSentinelId;
    EXPECT_EQ(Walk(Root(), "ABSENT", &id), kern::kEntryNotFound);
    EXPECT_EQ(K().Outstanding(), outstanding) << "scratch names freed";
    // Nothing resets this counter in the test, so zero also means that mounting asked for no node.
    EXPECT_EQ(K().getVnodeCalls, 0);
}

// ---- "." and ".." --------------------------------------------------------------------

TEST_F(LookupTest, DotAndDotDot) {
    IsoNode* dir = Enter(kDir);
    ASSERT_NE(dir, nullptr);
    uint64_t subId = image::RecordId(kDirBlock, dirOffsets_[3]);
    uint64_t walked = kSentinelId;
    // This lookup is what records DIR as SUB's parent, which the later \"..\" case relies on.
    ASSERT_EQ(Walk(dir, "SUB", &walked), 0);
    ASSERT_EQ(walked, subId);
    IsoNode* sub = Live(subId);
    ASSERT_NE(sub, nullptr);

    struct Case {
        const char* name;
        IsoNode* dir;
        const char* component;
        uint64_t id;
    };
    const Case cases[] = {
        {". of the root", Root(), ".", 1},
        {".. of the root is the root", Root(), "..", 1},
        {". of a directory", dir, ".", dir->id},
        {".. of a directory found in the root", dir, "..", 1},
        {".. of a directory found below", sub, "..", dir->id},
        {". of the directory below", sub, ".", subId},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t reads = K().reads.size();
        // Cleared so that the comparison below sees this walk's request alone, not those of Enter
        // or of earlier cases.
        K().gets.clear();
        uint64_t id = kSentinelId;
        EXPECT_EQ(Walk(c.dir, c.component, &id), 0);
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(K().gets, std::vector<uint64_t>{c.id}) << "one get_vnode, no scan";
        EXPECT_EQ(K().reads.size(), reads) << "nothing read";
        // \".\" and \"..\" take a reference like any other name, the root included, so it has to
        // go back here too.
        Put(id);
    }
    Put(subId);
    Put(dir->id);
}

TEST_F(LookupTest, DotDotOfADirectoryNoLookupReached) {
    // Loaded by identifier: no parent is known, and NodeId 0 names no record.
    IsoNode* dir = Get(RootId(kDir));
    ASSERT_NE(dir, nullptr);
    ASSERT_EQ(dir->parentId, 0u);
    size_t reads = K().reads.size();
    // The Get above was logged as well, and the test wants to see that the walk itself asks for
    // nothing.
    K().gets.clear();
    uint64_t id = kSentinelId;
    EXPECT_EQ(Walk(dir, "..", &id), kern::kEntryNotFound);
    EXPECT_EQ(id, kSentinelId);
    EXPECT_TRUE(K().gets.empty()) << "no node asked for";
    EXPECT_EQ(K().reads.size(), reads) << "block 0 not loaded";
    // Once a lookup has reached it, ".." works.
    uint64_t again = kSentinelId;
    // The node is already loaded, so this lookup fills in its parent and adds a second reference
    // to it.
    ASSERT_EQ(Walk(Root(), "DIR", &again), 0);
    ASSERT_EQ(again, dir->id);
    EXPECT_EQ(Walk(dir, "..", &id), 0);
    EXPECT_EQ(id, 1u);
    Put(1);
    // again and dir->id are the same node, which holds one reference from Get and one from the
    // walk, so two puts are needed besides the root's.
    Put(again);
    Put(dir->id);
}

TEST_F(LookupTest, DotAndDotDotRefusedByTheKernel) {
    IsoNode* dir = Enter(kDir);
    ASSERT_NE(dir, nullptr);
    for (const char* component : {".", ".."}) {
        for (IsoNode* node : {Root(), dir}) {
            SCOPED_TRACE(std::string(component) + " of " + Str(node->name));
            // Refuses the next get_vnode call. With no node provided there is no reference to give
            // back, so the loop has no Put.
            K().RefuseGetVnodeCall(1);
            uint64_t id = kSentinelId;
            EXPECT_EQ(Walk(node, component, &id), kern::kBadValue);
            EXPECT_EQ(id, kSentinelId);
        }
    }
    Put(dir->id);
}

// ---- refused nodes ---------------------------------------------------------------------

TEST_F(LookupTest, RefusedNodeThenALaterRecordOfTheName) {
    IsoNode* dups = Enter(kDups);
    ASSERT_NE(dups, nullptr);
    // Indexes 2 to 4 are the named records; 0 and 1 are \".\" and \"..\".
    const uint64_t first = image::RecordId(kDupsBlock, dupsOffsets_[2]);
    const uint64_t second = image::RecordId(kDupsBlock, dupsOffsets_[3]);
    const uint64_t once = image::RecordId(kDupsBlock, dupsOffsets_[4]);
    struct Case {
        const char* name;
        const char* component;
        std::set<uint64_t> refused;
        status_t status;
        uint64_t id;
        std::vector<uint64_t> gets;
    };
    // A refusal does not end the scan. Its status is kept while later records are tried: a later
    // match returns 0, and without one the walk returns kBadValue instead of kEntryNotFound. A
    // refused record of another name is never asked for.
    const Case cases[] = {
        {"first record of the name wins", "DUP.", {}, 0, first, {first}},
        {"first refused, second found", "DUP.", {first}, 0, second, {first, second}},
        {"both refused", "DUP.", {first, second}, kern::kBadValue, kSentinelId, {first, second}},
        {"single record refused", "ONCE.", {once}, kern::kBadValue, kSentinelId, {once}},
        {"refusal of another name does not matter", "ONCE.", {first}, 0, once, {once}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        K().refuseGetVnode = c.refused;
        K().gets.clear();
        uint64_t id = kSentinelId;
        EXPECT_EQ(Walk(dups, c.component, &id), c.status);
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(K().gets, c.gets);
        // Lifted once the case is checked, so that the refusal cannot reach later node requests.
        K().refuseGetVnode.clear();
        if (c.status == 0) {
            EXPECT_EQ(Live(id)->parentId, dups->id);
            Put(id);
        }
    }
    Put(dups->id);
}

TEST_F(LookupTest, NodeThatFailsToLoad) {
    // The record decodes in the scan, but loading the node fails (its block
    // cannot be read the second time): the kernel provides no node.
    K().FailRead(2, fake::kEIO);
    uint64_t id = kSentinelId;
    // Read 1 is the scan and read 2 the node's own load. The device's EIO does not come through;
    // the walk reports what it reports for any refused node.
    EXPECT_EQ(Walk(Root(), "FILE.TXT", &id), kern::kBadValue);
    EXPECT_EQ(id, kSentinelId);
    EXPECT_EQ(K().readVnodeCalls, 1);
}

// ---- records that do not decode ---------------------------------------------------------

TEST_F(LookupTest, RecordsThatDoNotDecodeArePassedOver) {
    IsoNode* odd = Enter(kOdd);
    ASSERT_NE(odd, nullptr);
    uint64_t id = kSentinelId;
    EXPECT_EQ(Walk(odd, "AFTER.TXT", &id), 0);
    EXPECT_EQ(id, image::RecordId(kOddBlock, oddOffsets_[4]));
    Put(id);
    id = kSentinelId;
    // AFTER.TXT decodes well after RELOC, yet that does not clear the remembered status, so an
    // absent name here gives kBadValue and not kEntryNotFound.
    EXPECT_EQ(Walk(odd, "ABSENT", &id), kern::kBadValue) << "the relocation mark seen last";
    EXPECT_EQ(id, kSentinelId);
    EXPECT_EQ(Walk(odd, "RELOC", &id), kern::kBadValue) << "a relocated record is not found";
    EXPECT_EQ(id, kSentinelId);
    // The log was not cleared in this test, so two entries account for all its node requests:
    // RELOC was never asked for, even when named.
    EXPECT_EQ(K().gets.size(), 2u) << "the root's ODD and AFTER.TXT only";
    Put(odd->id);
}

TEST_F(LookupTest, NoMemoryForNames) {
    size_t outstanding = K().Outstanding();
    // Allocations fail from the next one on and keep failing until the reset below.
    K().FailAllocationsFrom(1);
    uint64_t id = kSentinelId;
    EXPECT_EQ(Walk(Root(), "FILE.TXT", &id), kern::kNoMemory);
    EXPECT_EQ(id, kSentinelId);
    K().failAllocationsFrom.reset();
    EXPECT_EQ(K().Outstanding(), outstanding);
    // The walk gives up over its scratch memory before it asks for any node.
    EXPECT_EQ(K().getVnodeCalls, 0);
}

// ---- links -----------------------------------------------------------------------------

struct LinkCase {
    const char* name;
    const char* component;
    bool placeForPath;
    // What the fake kernel's new_path returns, to show that its failure becomes the status of the
    // walk.
    status_t newPathResult;
    status_t status;
    std::vector<std::string> newPaths;   // texts handed to new_path
    // Whether the walk leaves its reference with the caller. When a link is followed it must be
    // given back, whether new_path succeeds or not.
    bool referenceHeld;
};

TEST_F(LookupTest, LinksWithAndWithoutAPlaceForANewPath) {
    // The mode decides whether a record is a link, not the presence of link text: SLFILE. is
    // handed out as a file. A link without a target can be looked up as itself but not followed.
    const LinkCase cases[] = {
        {"link followed", "link", true, 0, 0, {"target/path"}, false},
        {"link itself", "link", false, 0, 0, {}, true},
        {"new_path fails", "link", true, kern::kNoMemory, kern::kNoMemory, {"target/path"}, false},
        {"link without a target followed", "notarget", true, 0, kern::kEntryNotFound, {}, false},
        {"link without a target itself", "notarget", false, 0, 0, {}, true},
        {"file with a place for a path", "FILE.TXT", true, 0, 0, {}, true},
        {"file with link text but a file's mode", "SLFILE.", true, 0, 0, {}, true},
        {"directory with a place for a path", "DIR", true, 0, 0, {}, true},
    };
    const std::map<std::string, size_t> index = {{"link", kLink},
                                                 {"notarget", kNoTarget},
                                                 {"FILE.TXT", kFile},
                                                 {"SLFILE.", kSlFile},
                                                 {"DIR", kDir}};
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        K().newPaths.clear();
        K().newPathResult = c.newPathResult;
        K().puts.clear();
        const uint64_t expectedId = RootId(index.at(c.component));
        char* path = static_cast<char*>(kSentinelPtr);
        uint64_t id = kSentinelId;
        EXPECT_EQ(Walk(Root(), c.component, &id, c.placeForPath ? &path : nullptr), c.status);
        EXPECT_EQ(K().newPaths, c.newPaths);
        // The identifier is written even when the link was followed and its reference given back,
        // so here it does not mean that the caller holds the node.
        if (c.status == 0)
            EXPECT_EQ(id, expectedId) << "the link's own NodeId";
        else
            EXPECT_EQ(id, kSentinelId);
        if (c.status == 0 && !c.newPaths.empty())
            EXPECT_STREQ(path, "target/path");
        else
            EXPECT_EQ(path, kSentinelPtr) << "new path untouched";
        EXPECT_EQ(K().References(kVolumeId, expectedId), c.referenceHeld ? 1 : 0);
        // The puts log has to hold exactly this one identifier, so returning the reference twice
        // would fail as well.
        if (!c.referenceHeld)
            EXPECT_EQ(K().puts, std::vector<uint64_t>{expectedId}) << "the link given back";
        else
            EXPECT_TRUE(K().puts.empty());
        if (c.referenceHeld)
            Put(expectedId);
        K().newPathResult = 0;
    }
}

TEST_F(LookupTest, ReadlinkBufferSizes) {
    IsoNode* link = Get(RootId(kLink));
    ASSERT_NE(link, nullptr);
    ASSERT_STREQ(link->linkTarget, "target/path");
    struct Case {
        size_t capacity;
        std::string stored;
    };
    // The target has 11 characters. A smaller capacity cuts the text and still returns 0, and 11
    // holds all of it because no terminating NUL is counted or stored.
    const Case cases[] = {
        {0, ""}, {1, "t"}, {4, "targ"}, {10, "target/pat"}, {11, "target/path"},
        {12, "target/path"}, {256, "target/path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        // Larger than the largest capacity tried, so the byte after the stored text can be checked
        // in every case.
        std::vector<char> buffer(300, static_cast<char>(kSentinelByte));
        size_t length = c.capacity;
        EXPECT_EQ(fs_entry.readlink(volume_, link, buffer.data(), &length), 0);
        EXPECT_EQ(length, c.stored.size());
        EXPECT_EQ(std::string(buffer.data(), length), c.stored);
        EXPECT_EQ(buffer[length], static_cast<char>(kSentinelByte)) << "no NUL stored";
    }
    Put(link->id);
}

TEST_F(LookupTest, ReadlinkOfNodesWithoutText) {
    struct Case {
        const char* name;
        IsoNode* node;
        status_t status;
    };
    IsoNode* noTarget = Get(RootId(kNoTarget));
    IsoNode* slFile = Get(RootId(kSlFile));
    IsoNode* file = Get(RootId(kFile));
    ASSERT_TRUE(noTarget != nullptr && slFile != nullptr && file != nullptr);
    // These two assertions fix what makes the cases differ: a link node without text, and a file
    // node with text that must still be refused.
    ASSERT_EQ(noTarget->linkTarget, nullptr);
    ASSERT_NE(slFile->linkTarget, nullptr);
    const Case cases[] = {
        {"link without a target reads empty", noTarget, 0},
        {"file with link text", slFile, kern::kBadValue},
        {"plain file", file, kern::kBadValue},
        {"root directory", Root(), kern::kBadValue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> buffer(64, static_cast<char>(kSentinelByte));
        size_t length = buffer.size();
        EXPECT_EQ(fs_entry.readlink(volume_, c.node, buffer.data(), &length), c.status);
        // The length becomes 0 on refusal too, so a caller that looks at the length alone sees no
        // text.
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(buffer[0], static_cast<char>(kSentinelByte));
    }
    Put(noTarget->id);
    Put(slFile->id);
    Put(file->id);
}

// ---- blocks of a directory ------------------------------------------------------------------

TEST_F(LookupTest, DirectoryOfSeveralBlocks) {
    IsoNode* deep = Enter(kDeep);
    ASSERT_NE(deep, nullptr);
    struct Case {
        const char* component;
        status_t status;
        uint64_t id;
        size_t reads;
    };
    // FILL7.TXT ends on the last byte of block 31 and must be found without touching block 32. An
    // absent name costs all three blocks.
    const Case cases[] = {
        {"FILE0.TXT", 0, image::RecordId(kDeepBlock, deepOffsets_[2]), 1},
        {"LAST7.TXT", 0, image::RecordId(kDeepBlock, deepOffsets_[kLast7]), 1},
        {"MIDDLE.TXT", 0, image::RecordId(kDeepBlock, deepOffsets_[kMiddle]), 2},
        {"FILL7.TXT", 0, image::RecordId(kDeepBlock, deepOffsets_[kMiddle + 8]), 2},
        {"LAST.TXT", 0, image::RecordId(kDeepBlock, deepOffsets_.back()), 3},
        {"ABSENT", kern::kEntryNotFound, kSentinelId, 3},
    };
    ASSERT_EQ(cases[2].id, uint64_t{kDeepBlock + 1} << 30) << "offset 0 of the second block";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.component);
        Mark mark = Now();
        size_t before = K().reads.size();
        uint64_t id = kSentinelId;
        EXPECT_EQ(Walk(deep, c.component, &id), c.status);
        EXPECT_EQ(id, c.id);
        // Fatal on mismatch, because the loop below indexes the read log by this count. The scan's
        // reads stand first there, before the one that loads the node.
        ASSERT_EQ(ScanReads(mark), c.reads) << "one read per block up to the name";
        for (size_t i = 0; i < c.reads; ++i)
            EXPECT_EQ(K().reads[before + i].pos, static_cast<int64_t>(kDeepBlock + i) * 2048);
        if (c.status == 0)
            Put(id);
    }
    Put(deep->id);
}

TEST_F(LookupTest, DeviceFailuresAndShortReads) {
    IsoNode* deep = Enter(kDeep);
    ASSERT_NE(deep, nullptr);
    struct Case {
        const char* name;
        void (*arrange)(fake::FakeKernel& k);
        const char* component;
        status_t status;
        size_t reads;
    };
    // A device error is passed on as it is, while a short read becomes kIoError even if one byte
    // is missing. FILE0.TXT occupies bytes 68 to 322, inside the 1000 that arrive, and is still
    // not returned: a block counts whole or not at all.
    const Case cases[] = {
        {"first block fails", [](fake::FakeKernel& k) { k.FailRead(1, fake::kEIO); }, "FILE0.TXT",
         fake::kEIO, 1},
        {"second block fails", [](fake::FakeKernel& k) { k.FailRead(2, fake::kENODEV); },
         "LAST.TXT", fake::kENODEV, 2},
        {"first block short", [](fake::FakeKernel& k) { k.ShortRead(1, 1000); }, "FILE0.TXT",
         kern::kIoError, 1},
        {"second block empty", [](fake::FakeKernel& k) { k.ShortRead(2, 0); }, "MIDDLE.TXT",
         kern::kIoError, 2},
        {"third block short", [](fake::FakeKernel& k) { k.ShortRead(3, 2047); }, "LAST.TXT",
         kern::kIoError, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = K().reads.size();
        c.arrange(K());
        uint64_t id = kSentinelId;
        EXPECT_EQ(Walk(deep, c.component, &id), c.status);
        EXPECT_EQ(id, kSentinelId);
        // No name is matched in these cases, so no node load adds to the count and the raw number
        // of reads can be compared.
        EXPECT_EQ(K().reads.size(), before + c.reads) << "the scan stops there";
    }
    Put(deep->id);
}

TEST_F(LookupTest, EmptyExtentIsNotRead) {
    IsoNode* empty = Enter(kEmpty);
    ASSERT_NE(empty, nullptr);
    ASSERT_EQ(empty->dataLength, 0u);
    size_t reads = K().reads.size();
    uint64_t id = kSentinelId;
    // INNER.TXT does exist in the block this directory points at, so the result shows that a
    // length of 0 is obeyed.
    EXPECT_EQ(Walk(empty, "INNER.TXT", &id), kern::kEntryNotFound);
    EXPECT_EQ(K().reads.size(), reads);
    Put(empty->id);
}

TEST_F(LookupTest, DirectoryBeyondTheDevice) {
    IsoNode* gone = Enter(kAbsentDir);
    ASSERT_NE(gone, nullptr);
    size_t reads = K().reads.size();
    uint64_t id = kSentinelId;
    EXPECT_EQ(Walk(gone, "X", &id), kern::kIoError) << "the name may lie in what is missing";
    // One attempt is made at block 5000, and its failure ends the scan.
    EXPECT_EQ(K().reads.size(), reads + 1);
    Put(gone->id);
}

TEST_F(LookupTest, LengthsThatLieStayBounded) {
    // Each block read counts as 2048 scanned bytes whatever the descriptor's
    // logical block size says, and the device's end stops the scan.
    IsoNode* deep = Enter(kDeep);
    ASSERT_NE(deep, nullptr);
    // Works on a copy so that the changed lengths never reach the node the kernel holds; the copy
    // keeps the identifier and the start block.
    IsoNode copy = *deep;
    struct Case {
        const char* name;
        uint16_t logicalBlockSize;
        uint32_t dataLength;
        const char* component;
        status_t status;
        size_t reads;
    };
    // With length 0xFFFFFFFF, blocks 30 to 32 are read and the attempt at 33 fails: 33 - 30 + 1 =
    // 4 reads. A length of 2048 + 10 still reads the second block whole, so MIDDLE.TXT is found
    // although its 46 bytes run past the stated end.
    const Case cases[] = {
        {"logical block size 0, absent", 0, 3 * 2048, "ABSENT", kern::kEntryNotFound, 3},
        {"logical block size 1", 1, 3 * 2048, "ABSENT", kern::kEntryNotFound, 3},
        {"logical block size 1, last", 1, 3 * 2048, "LAST.TXT", 0, 3},
        {"logical block size 512", 512, 3 * 2048, "ABSENT", kern::kEntryNotFound, 3},
        {"length 0xFFFFFFFF fails at the device's end", 2048, 0xFFFFFFFFu, "ABSENT",
         kern::kIoError, kDeviceBlocks - kDeepBlock + 1},
        {"length 0xFFFFFFFF, logical block size 0", 0, 0xFFFFFFFFu, "ABSENT",
         kern::kIoError, kDeviceBlocks - kDeepBlock + 1},
        {"length that ends inside a record", 2048, 2048 + 10, "MIDDLE.TXT", 0, 2},
        {"length that ends before a record", 2048, 2048, "MIDDLE.TXT", kern::kEntryNotFound, 1},
    };
    const uint16_t saved = volume_->logicalBlockSize;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        volume_->logicalBlockSize = c.logicalBlockSize;
        copy.dataLength = c.dataLength;
        Mark mark = Now();
        uint64_t id = kSentinelId;
        EXPECT_EQ(Walk(&copy, c.component, &id), c.status);
        EXPECT_EQ(ScanReads(mark), c.reads);
        if (c.status == 0)
            Put(id);
    }
    // The volume outlives the loop and is unmounted in TearDown, so it gets its own block size
    // back first.
    volume_->logicalBlockSize = saved;
    Put(deep->id);
}

}  // namespace
}  // namespace unit
