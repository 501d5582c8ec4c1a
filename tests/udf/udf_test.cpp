// The UDF module over the test kernel, on images built in the disc's own
// bytes: mounting at each block size, listings with ".", "..", hidden and
// deleted identifiers, lookups, hard links, links, status records (modes,
// owners, link counts, times with their zone), reads through short, long
// and extended descriptors, data embedded in the entry, unrecorded extents,
// ICBs of strategy 4096, compressed Unicode names, the reserve sequence;
// and damaged discs (a tag that fails, an extent past the partition, an ICB
// loop, a directory that holds itself, a name past its field), each a clear
// status with nothing left behind.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "tests/support/fake_kernel.h"
#include "tests/support/udf_image.h"
#include "udf/udf.h"

namespace {

using udfimg::Bytes;
using udfimg::Dir;
using udfimg::Entry;
using udfimg::File;
using udfimg::Link;
using kern::status_t;

// TryMount registers the image under this path and enters the mounted cookie under kVolumeId;
// every later get_vnode and put_vnode names the volume by that number alone.
constexpr const char* kDevice = "/dev/udf";
constexpr int32_t kVolumeId = 9;
const kern::FsEntry& Ops() { return udf::kOperations; }

// A field of the packed status record, by value (no reference binds to it).
template <typename T>
T Value(T v) {
    return v;
}

// The term i >> 9 moves the pattern on by one every 512 bytes. Without it the bytes would repeat
// every 256, and a block read from the wrong place would look right. With seed 1, byte 0 is 7 and
// byte 512 is 8.
Bytes Pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>((i * 31 + seed * 7 + (i >> 9)) & 0xFF);
    return b;
}

// The tree most tests read.
Entry SampleTree() {
    Entry root = Dir("", {});
    root.links = 2;
    // The disc keeps five bits for each class, other lowest, then group, then owner, where a mode
    // keeps three. 0x14A5 is 5 in each class and so 0555; 0x0800 is the owner's write bit, which
    // makes the root 0755. /sub goes without it and is expected to stat as 0555.
    root.permissions = 0x14A5 | 0x0800;   // owner may write too: rwx r-x r-x
    Entry hello = File("hello.txt", "hello, world\n");
    hello.permissions = 0x1884;   // rw- r-- r--: owner read and write, group and other read
    hello.links = 2;
    hello.uid = 501;
    hello.gid = 20;
    // The last field is the zone in minutes from UTC: -300 is five hours behind, so the status
    // record has to show 10:06:07 UTC.
    hello.mtime = {2021, 3, 4, 5, 6, 7, -300};
    root.children.push_back(hello);
    Entry twin;
    twin.kind = Entry::kHardLink;
    twin.name = "twin.txt";
    // Index 0 is hello.txt, which therefore has to stay the first child pushed. Its link count of
    // 2 stands for these two names.
    twin.linkOf = 0;
    root.children.push_back(twin);
    Entry big;
    big.name = "big.bin";
    big.data = Pattern(50000, 1);
    // 12288 bytes is a whole number of blocks at 512, 2048 and 4096 alike, so the same tree can be
    // built at each tested block size, and 50000 bytes need more than one such extent.
    big.extentBytes = 4096 * 3;
    root.children.push_back(big);
    Entry sub = Dir("sub", {File("inner", "inner file\n")});
    sub.extended = true;
    root.children.push_back(sub);
    root.children.push_back(Link("link", "../sub/inner"));
    Entry hidden = File("hidden", "h");
    hidden.fidFlags = 0x01;
    root.children.push_back(hidden);
    Entry gone = File("gone", "deleted");
    // Bit 0x01 above marks an identifier hidden, 0x04 marks it deleted. The tests expect the
    // hidden one in listings, and the deleted one neither listed nor found by a lookup.
    gone.fidFlags = 0x04;
    root.children.push_back(gone);
    root.children.push_back(File("\xc3\xa9t\xc3\xa9", "latin"));
    // The accented letters of the name before fit in 8-bit units; the three-byte UTF-8 sequences
    // here stand for code points that need 16-bit units.
    root.children.push_back(File("\xe4\xb8\xad\xe6\x96\x87", "wide"));
    return root;
}

// Each test gets a fresh fake kernel and at most one mounted volume, whose cookie is held in
// volume_ from a successful TryMount until Unmount. The leak checks in TearDown run for every
// test, so a test of a refused mount also shows that the failed mount gave back its memory and its
// device.
class UdfTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::Reset();
        fake::SetOperations(&Ops());
    }
    void TearDown() override {
        // Unmounting comes first because a live volume still holds memory and the open device,
        // which the counts below would report as leaks.
        if (volume_ != nullptr) Unmount();
        EXPECT_EQ(fake::Kernel().Outstanding(), 0u) << "heap blocks left allocated";
        EXPECT_EQ(fake::Kernel().badFrees, 0);
        EXPECT_TRUE(fake::Kernel().openFds.empty()) << "device left open";
        fake::Reset();
    }

    // Returns the module's status unchecked, so that tests of damaged discs can expect a failure.
    // A failed mount leaves volume_ as it was and enters nothing in the kernel's table.
    status_t TryMount(Bytes bytes) {
        fake::Kernel().AddDevice(kDevice, std::move(bytes));
        void* cookie = nullptr;
        uint64_t root = 0;
        const status_t status = Ops().mount(kVolumeId, kDevice, 0, 0, 0, &cookie, &root);
        if (status == 0) {
            volume_ = cookie;
            // get_vnode is given only the volume number, so the kernel needs this entry to get
            // from the number to the module's cookie.
            fake::Kernel().volumes[kVolumeId] = cookie;
            EXPECT_EQ(root, udf::kRootId);
        }
        return status;
    }
    // ASSERT_EQ can only stand in a function that returns void, so the check is made here and not
    // in TryMount.
    void Mount(Bytes bytes) { ASSERT_EQ(TryMount(std::move(bytes)), 0); }
    void Unmount() {
        // The order matters: references are counted before ReleaseAll drops what is held, and the
        // nodes are released while the volume still exists, since the module's node calls take the
        // volume as well.
        EXPECT_EQ(fake::Kernel().ExtraReferences(), 0) << "node references not given back";
        fake::Kernel().ReleaseAll(kVolumeId);
        Ops().unmount(volume_);
        volume_ = nullptr;
        fake::Kernel().volumes.erase(kVolumeId);
    }

    // Takes a reference that the caller gives back with Put; one left over fails the count in
    // Unmount.
    void* Node(uint64_t id) {
        void* node = nullptr;
        EXPECT_EQ(kern::get_vnode(kVolumeId, id, &node), 0);
        return node;
    }
    void Put(uint64_t id) { kern::put_vnode(kVolumeId, id); }

    // A lookup from the root, one component after another; 0 when it fails
    // (with the status in *status).
    uint64_t Lookup(const std::string& path, status_t* status = nullptr) {
        // The id returned carries no reference, so callers such as Stat and ReadAll take their
        // own. Throughout the loop exactly one reference is held, on the directory being searched.
        uint64_t dir = udf::kRootId;
        void* node = Node(dir);
        // Skips the leading slash, which the path must have. "/sub/inner" gives "sub" from 1 to 4
        // and "inner" from 5 to 10; "/" gives one empty name, which is skipped, and so the root.
        size_t start = 1;
        status_t s = 0;
        while (start <= path.size()) {
            size_t end = path.find('/', start);
            if (end == std::string::npos) end = path.size();
            const std::string name = path.substr(start, end - start);
            start = end + 1;
            if (name.empty()) continue;
            uint64_t id = 0;
            // With no place given for a new path, a link is found as itself and not followed; the
            // tests that stat or read "/link" depend on this.
            s = Ops().walk(volume_, node, name.c_str(), nullptr, &id);
            // The directory is given back before the status is looked at, so a step that fails
            // leaves no reference behind.
            Put(dir);
            if (s != 0) {
                if (status) *status = s;
                return 0;
            }
            dir = id;
            // The walk gives only an id, with a reference on it. This second reference is taken to
            // get the node pointer for the next step, and one of the two is dropped at once.
            kern::get_vnode(kVolumeId, dir, &node);
            Put(dir);   // the walk's own reference stays until the next step
        }
        Put(dir);
        if (status) *status = 0;
        return dir;
    }

    // names and ids run in parallel, one pair for each entry handed out. errors stands apart and
    // does not tell where in the listing a failure came.
    struct Listed {
        std::vector<std::string> names;
        std::vector<uint64_t> ids;
        std::vector<status_t> errors;
    };
    Listed List(uint64_t id) {
        Listed out;
        void* node = Node(id);
        void* cookie = nullptr;
        EXPECT_EQ(Ops().opendir(volume_, node, &cookie), 0);
        std::vector<uint8_t> buffer(sizeof(kern::dirent) + 1024);
        auto* entry = reinterpret_cast<kern::dirent*>(buffer.data());
        // An error does not end the loop, so the bound is what stops it should a listing return
        // errors without ever reaching its end.
        for (int guard = 0; guard < 1000; guard++) {
            int32_t count = 0;
            const status_t status = Ops().readdir(volume_, node, cookie, &count, entry, buffer.size());
            if (status != 0) {
                out.errors.push_back(status);
                // Listing goes on after an error because a bad name may be followed by sound
                // entries. Where the damage ends the listing, the next call has to give a count of
                // 0, and the tests check this by expecting exactly one error.
                continue;
            }
            if (count == 0) break;
            out.names.emplace_back(entry->d_name);
            out.ids.push_back(entry->d_ino);
        }
        Ops().free_dircookie(volume_, node, cookie);
        Put(id);
        return out;
    }
    kern::stat Stat(uint64_t id) {
        kern::stat st = {};
        void* node = Node(id);
        EXPECT_EQ(Ops().rstat(volume_, node, &st), 0);
        Put(id);
        return st;
    }
    // The buffer is sized from the status record, so a wrong size on the disc becomes the length
    // asked for. A caller that passes status gets the read's result to judge; otherwise any
    // failure fails the test.
    Bytes ReadAll(uint64_t id, status_t* status = nullptr) {
        const kern::stat st = Stat(id);
        void* node = Node(id);
        Bytes out(static_cast<size_t>(st.st_size));
        // On the way in this is the room in the buffer, on the way out the bytes placed, to which
        // the result is then cut.
        uint32_t length = static_cast<uint32_t>(out.size());
        const status_t s = Ops().read(volume_, node, nullptr, 0, out.data(), &length);
        if (status) *status = s;
        else EXPECT_EQ(s, 0);
        out.resize(length);
        Put(id);
        return out;
    }

    void* volume_ = nullptr;
};

// ---- reading a sound disc ------------------------------------------------------

class UdfBlockSizeTest : public UdfTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(UdfBlockSizeTest, ListsLooksUpAndReadsTheTree) {
    udfimg::Options options;
    options.blockSize = GetParam();
    const udfimg::Image image = udfimg::Build(SampleTree(), options);
    Mount(image.bytes);
    const Listed root = List(udf::kRootId);
    EXPECT_TRUE(root.errors.empty());
    // "." and ".." first, then the identifiers in disc order; the deleted
    // one passed over, the hidden one shown.
    const std::vector<std::string> expected = {".", "..", "hello.txt", "twin.txt", "big.bin", "sub", "link",
                                               "hidden", "\xc3\xa9t\xc3\xa9", "\xe4\xb8\xad\xe6\x96\x87"};
    EXPECT_EQ(root.names, expected);
    ASSERT_EQ(root.ids.size(), expected.size());
    EXPECT_EQ(root.ids[0], udf::kRootId);
    // The root is its own parent, so its ".." gives the root's id again.
    EXPECT_EQ(root.ids[1], udf::kRootId);
    // Hard links: one entry, two identifiers, one id.
    EXPECT_EQ(root.ids[2], root.ids[3]);
    // An id is formed from a partition number and the block of the ICB in that partition, so the
    // builder's block map tells it in advance.
    EXPECT_EQ(root.ids[2], udf::FormId(0, image.icb.at("/hello.txt")));

    EXPECT_EQ(ReadAll(Lookup("/big.bin")), Pattern(50000, 1));
    const Bytes inner = ReadAll(Lookup("/sub/inner"));
    EXPECT_EQ(std::string(inner.begin(), inner.end()), "inner file\n");
    const Listed sub = List(Lookup("/sub"));
    EXPECT_EQ(sub.names, (std::vector<std::string>{".", "..", "inner"}));
    EXPECT_EQ(sub.ids[1], udf::kRootId);
    status_t status = 0;
    EXPECT_EQ(Lookup("/gone", &status), 0u);
    EXPECT_EQ(status, kern::kEntryNotFound);
    EXPECT_EQ(Lookup("/sub/.."), udf::kRootId);
    EXPECT_EQ(Lookup("/HELLO.TXT", &status), 0u) << "names are case-sensitive";

    kern::VolumeInfo info = {};
    Ops().rfsstat(volume_, &info);
    EXPECT_STREQ(info.volumeName, "UDFTEST");
    EXPECT_STREQ(info.fsName, "UDF");
    EXPECT_EQ(info.fsBlockSize, GetParam());
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, UdfBlockSizeTest, ::testing::Values(512u, 2048u, 4096u));

TEST_F(UdfTest, AMetadataPartitionServesDescriptorsAndData) {
    udfimg::Options options;
    options.metadata = true;
    // Metadata partitions came into the format with UDF 2.50, written here as 0x0250.
    options.revision = 0x0250;
    const udfimg::Image image = udfimg::Build(SampleTree(), options);
    Mount(image.bytes);
    // SampleTree has nine children; without the deleted one and with "." and ".." that makes ten.
    EXPECT_EQ(List(udf::kRootId).names.size(), 10u);
    EXPECT_EQ(ReadAll(Lookup("/big.bin")), Pattern(50000, 1));
    // The entries now lie in partition 1, the metadata partition, where the plain image has them
    // in partition 0. Block numbers count from the start of that partition.
    EXPECT_EQ(Lookup("/hello.txt"), udf::FormId(1, image.icb.at("/hello.txt")));
    const Bytes inner = ReadAll(Lookup("/sub/inner"));
    EXPECT_EQ(std::string(inner.begin(), inner.end()), "inner file\n");
}

TEST_F(UdfTest, AMetadataFileWhoseExtentRunsPastItsPartitionIsRefused) {
    udfimg::Options options;
    options.metadata = true;
    udfimg::Image image = udfimg::Build(SampleTree(), options);
    const size_t at = static_cast<size_t>(image.partitionStart) * image.blockSize;
    // The metadata file's entry is in the partition's first block. Its descriptors begin at byte
    // 176 with a length, and the position follows at 180. Starting at the last block, any extent
    // longer than one block runs out of the partition.
    udfimg::Put32(image.bytes, at + 180, image.partitionBlocks - 1);
    // The tag is made valid again after the edit; otherwise the mount would fail on the tag and
    // never reach the bounds check this test is about.
    udfimg::Retag(image.bytes, at);
    EXPECT_EQ(TryMount(image.bytes), kern::kBadData);
}

TEST_F(UdfTest, StatusRecordsCarryModesOwnersLinksAndZonedTimes) {
    Mount(udfimg::Build(SampleTree()).bytes);
    const kern::stat hello = Stat(Lookup("/hello.txt"));
    EXPECT_EQ(Value(hello.st_mode), 0100644u);
    EXPECT_EQ(Value(hello.st_uid), 501u);
    EXPECT_EQ(Value(hello.st_gid), 20u);
    EXPECT_EQ(Value(hello.st_nlink), 2u);
    EXPECT_EQ(Value(hello.st_size), 13);
    // 2021-03-04 05:06:07 at UTC-05:00 is 10:06:07 UTC.
    EXPECT_EQ(Value(hello.st_mtime32), 1614852367);
    const kern::stat root = Stat(udf::kRootId);
    EXPECT_EQ(Value(root.st_mode), 040755u);
    EXPECT_EQ(Value(root.st_ino), udf::kRootId);
    // The default time of the builder: 2024-05-06 07:08:09 at UTC+02:00.
    EXPECT_EQ(Value(root.st_mtime32), 1714972089);
    const kern::stat sub = Stat(Lookup("/sub"));
    EXPECT_EQ(Value(sub.st_mode), 040555u);
    const kern::stat link = Stat(Lookup("/link"));
    EXPECT_EQ(link.st_mode & kern::kTypeMask, kern::kTypeLink);
    EXPECT_EQ(Value(link.st_size), 12) << "the size of \"../sub/inner\", not of its components";
}

TEST_F(UdfTest, LinksReadAsTheirPathAndLookupsFollowThem) {
    Entry root = Dir("", {File("target", "t")});
    const std::pair<const char*, const char*> cases[] = {
        {"rel", "../sub/inner"}, {"abs", "/usr/lib/x"}, {"dot", "./target"}, {"plain", "target"}};
    for (const auto& [name, target] : cases) {
        Entry link;
        link.kind = Entry::kLink;
        link.name = name;
        link.data = udfimg::LinkComponents(target);
        root.children.push_back(link);
    }
    Mount(udfimg::Build(root).bytes);
    for (const auto& [name, target] : cases) {
        const uint64_t id = Lookup(std::string("/") + name);
        void* node = Node(id);
        char buffer[256];
        // The length goes in as the size of the buffer and comes back as the length of the target,
        // which is why the text is compared by length and not as a terminated string.
        size_t length = sizeof buffer;
        ASSERT_EQ(Ops().readlink(volume_, node, buffer, &length), 0);
        EXPECT_EQ(std::string(buffer, length), target);
        Put(id);
    }
    void* rootNode = Node(udf::kRootId);
    char* newPath = nullptr;
    uint64_t id = 0;
    // With a place for a new path, the walk hands back the link's target as text. No reference on
    // id is given back here, so one taken by the module would fail the count in Unmount.
    EXPECT_EQ(Ops().walk(volume_, rootNode, "plain", &newPath, &id), 0);
    ASSERT_NE(newPath, nullptr);
    EXPECT_STREQ(newPath, "target");
    Put(udf::kRootId);
}

TEST_F(UdfTest, DataThroughEveryKindOfDescriptorAndEmbedded) {
    Entry root = Dir("", {});
    const char* names[] = {"short", "long", "extended", "embedded"};
    for (int type = 0; type < 4; type++) {
        Entry e;
        e.name = names[type];
        // The index serves as the descriptor type in the order of the names above; 3 is data
        // embedded in the entry itself, which is why that file has 300 bytes and no extents.
        e.adType = type;
        e.data = Pattern(type == 3 ? 300 : 9000, static_cast<uint32_t>(type));
        e.extentBytes = type == 3 ? 0 : 4096;
        root.children.push_back(e);
    }
    Entry sparse;
    sparse.name = "sparse";
    // The hole is part of the file: 8192 bytes of zeros and then 3000 of data make 11192.
    sparse.holeBefore = 8192;
    sparse.data = Pattern(3000, 9);
    root.children.push_back(sparse);
    Entry inlineDir = Dir("inline", {File("x", "embedded directory")});
    // Here the directory's own identifiers lie in its entry, so lookups have to read directories
    // through the embedded form too.
    inlineDir.adType = 3;
    root.children.push_back(inlineDir);
    Mount(udfimg::Build(root).bytes);
    for (int type = 0; type < 4; type++)
        EXPECT_EQ(ReadAll(Lookup(std::string("/") + names[type])), Pattern(type == 3 ? 300 : 9000, static_cast<uint32_t>(type)))
            << names[type];
    // An unrecorded extent reads as zeros.
    Bytes expected(8192, 0);
    const Bytes tail = Pattern(3000, 9);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(ReadAll(Lookup("/sparse")), expected);
    const Bytes x = ReadAll(Lookup("/inline/x"));
    EXPECT_EQ(std::string(x.begin(), x.end()), "embedded directory");

    // Reads from the middle, across extents, and past the end.
    const uint64_t id = Lookup("/long");
    void* node = Node(id);
    Bytes part(5000);
    uint32_t length = 5000;
    // Bytes 3000 to 7999 cross the end of the first 4096-byte extent, so a single call has to join
    // two extents.
    ASSERT_EQ(Ops().read(volume_, node, nullptr, 3000, part.data(), &length), 0);
    EXPECT_EQ(length, 5000u);
    const Bytes whole = Pattern(9000, 1);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + 3000));
    // The file ends at 9000: from 8950 only 50 of the 100 bytes are left, and a read at 9000
    // itself succeeds with none.
    length = 100;
    ASSERT_EQ(Ops().read(volume_, node, nullptr, 8950, part.data(), &length), 0);
    EXPECT_EQ(length, 50u);
    length = 100;
    ASSERT_EQ(Ops().read(volume_, node, nullptr, 9000, part.data(), &length), 0);
    EXPECT_EQ(length, 0u);
    Put(id);
}

TEST_F(UdfTest, StrategyFourThousandNinetySixReadsTheNewestEntry) {
    Entry root = Dir("", {File("a", "old"), File("pad", "p")});
    udfimg::Image image = udfimg::Build(root);
    // The ICB of "a" becomes a strategy 4096 ICB of two entries: the next
    // block (the one "pad" had) holds a newer entry recording "new".
    const uint32_t icb = image.icb.at("/a");
    // The entries of one ICB lie in consecutive blocks, so the test only works if the builder put
    // the two files' entries side by side.
    ASSERT_EQ(image.icb.at("/pad"), icb + 1);
    Bytes& b = image.bytes;
    for (uint32_t block : {icb, icb + 1}) {
        const size_t at = image.At(block);
        // The ICB tag starts at byte 16 of an entry: the strategy is at 20 and the largest number
        // of entries at 24.
        udfimg::Put16(b, at + 20, 4096);
        udfimg::Put16(b, at + 24, 2);
        udfimg::Retag(b, at);
    }
    Mount(b);
    const Bytes data = ReadAll(Lookup("/a"));
    // The second block still holds the entry of "pad", so "/a" now reads as that file's "p".
    // Getting "old" would mean that the first entry of the ICB was used.
    EXPECT_EQ(std::string(data.begin(), data.end()), "p");
}

TEST_F(UdfTest, TheReserveSequenceServesWhenTheMainOneFails) {
    udfimg::Image image = udfimg::Build(SampleTree());
    // The main sequence's partition descriptor fails its checksum.
    image.bytes[static_cast<size_t>(image.mainVds + 1) * image.blockSize + 4] ^= 0x55;
    Mount(image.bytes);
    EXPECT_EQ(List(udf::kRootId).names.size(), 10u);
}

TEST_F(UdfTest, TheAnchorAtTheLastBlockServesWhenTheFirstFails) {
    udfimg::Image image = udfimg::Build(SampleTree());
    // The builder's default block is 2048 bytes, and the first anchor lies in block 256. Byte 4 of
    // a tag is its checksum, so changing it alone spoils the tag.
    image.bytes[256 * 2048 + 4] ^= 0x55;
    Mount(image.bytes);
    EXPECT_EQ(Value(Stat(Lookup("/hello.txt")).st_size), 13);
}

TEST_F(UdfTest, ANodeReloadsFromItsIdAlone) {
    const udfimg::Image image = udfimg::Build(SampleTree());
    Mount(image.bytes);
    const uint64_t id = udf::FormId(0, image.icb.at("/sub/inner"));
    void* node = nullptr;
    // The module is called directly, past the kernel's node table, so this node is known only to
    // the test and has to be handed back through write_vnode below.
    ASSERT_EQ(Ops().read_vnode(volume_, id, 0, &node), 0);
    kern::stat st = {};
    Ops().rstat(volume_, node, &st);
    EXPECT_EQ(Value(st.st_size), 11);
    EXPECT_EQ(Value(st.st_ino), id);
    Ops().write_vnode(volume_, node, 0);
    // An id whose partition the volume has not is refused.
    EXPECT_EQ(Ops().read_vnode(volume_, udf::FormId(5, 3), 0, &node), kern::kBadValue);
    // Id 0 is no node, which lets Lookup use 0 as its sign of failure.
    EXPECT_EQ(Ops().read_vnode(volume_, 0, 0, &node), kern::kBadValue);
}

// ---- damaged discs ---------------------------------------------------------------

TEST_F(UdfTest, NoAnchorIsNoVolume) {
    udfimg::Image image = udfimg::Build(SampleTree());
    image.bytes[256 * 2048 + 4] ^= 0x55;
    // The copy of the anchor in the last block, which the test before relied on, is spoiled too.
    // The blank device that follows is long enough to have a block 256, but finds no tag there.
    image.bytes[image.bytes.size() - 2048 + 4] ^= 0x55;
    EXPECT_EQ(TryMount(image.bytes), kern::kBadValue);
    EXPECT_EQ(TryMount(Bytes(600 * 2048, 0)), kern::kBadValue);
}

struct Damage {
    const char* what;
    // Edits the finished image before it is mounted. Where the damage is not in the tag itself,
    // the edit ends with Retag, so that the check meant for it is the one that fails.
    std::function<void(udfimg::Image&)> apply;
    const char* path;          // the lookup that meets the damage
    bool atRead;               // met when the file is read, not at the lookup
};

class UdfDamageTest : public UdfTest, public ::testing::WithParamInterface<int> {};

// Called once for the number of cases and again in each test for its own row, so a row added here
// becomes a test without further change.
std::vector<Damage> Damages() {
    return {
        {"a file entry whose tag checksum fails",
         [](udfimg::Image& im) { im.bytes[im.At(im.icb.at("/hello.txt")) + 4] ^= 1; }, "/hello.txt", false},
        {"a file entry whose CRC fails",
         [](udfimg::Image& im) { im.bytes[im.At(im.icb.at("/hello.txt")) + 44] ^= 1; }, "/hello.txt", false},
        {"a file entry that says it lies elsewhere",
         [](udfimg::Image& im) {
             const size_t at = im.At(im.icb.at("/hello.txt"));
             // Bytes 12 to 15 of a tag tell the block it was written to.
             udfimg::Put32(im.bytes, at + 12, 77);
             udfimg::Retag(im.bytes, at);
         },
         "/hello.txt", false},
        {"an allocation descriptor past the partition",
         [](udfimg::Image& im) {
             const size_t at = im.At(im.icb.at("/big.bin"));
             // Skips the four bytes of the first descriptor's length to set its position. The
             // extent is 12288 bytes, six blocks of 2048; starting two blocks before the end, four
             // of them lie outside.
             udfimg::Put32(im.bytes, at + 176 + 4, im.partitionBlocks - 2);
             udfimg::Retag(im.bytes, at);
         },
         "/big.bin", false},
        {"an extent length that runs past the partition",
         [](udfimg::Image& im) {
             const size_t at = im.At(im.icb.at("/hello.txt"));
             // The length has the low 30 bits and the extent's type the top two. This is the
             // largest length there is, with the type left at 0, recorded.
             udfimg::Put32(im.bytes, at + 176, 0x3FFFFFFF);
             udfimg::Retag(im.bytes, at);
         },
         "/hello.txt", false},
        {"an entry whose descriptors run past its block",
         [](udfimg::Image& im) {
             const size_t at = im.At(im.icb.at("/hello.txt"));
             // Byte 172 holds the total length of the descriptors: 176 + 4000 is 4176, well past a
             // block of 2048.
             udfimg::Put32(im.bytes, at + 172, 4000);
             udfimg::Retag(im.bytes, at);
         },
         "/hello.txt", false},
        {"an information length past what the descriptors record",
         [](udfimg::Image& im) {
             const size_t at = im.At(im.icb.at("/hello.txt"));
             // The information length at byte 56 becomes 1048576 while the descriptors record 13
             // bytes. The entry still loads, so the lookup succeeds and only the read meets the
             // damage.
             udfimg::Put64(im.bytes, at + 56, 1u << 20);
             udfimg::Retag(im.bytes, at);
         },
         "/hello.txt", true},
        {"an ICB whose indirect entry leads back to itself",
         [](udfimg::Image& im) {
             // Strategy 4096 with two entries: the file entry, then an
             // indirect entry naming the same ICB again.
             const uint32_t icb = im.icb.at("/hello.txt");
             const size_t at = im.At(icb);
             udfimg::Put16(im.bytes, at + 20, 4096);
             udfimg::Put16(im.bytes, at + 24, 2);
             udfimg::Retag(im.bytes, at);
             const size_t ie = im.At(icb + 1);
             // The whole block is cleared, losing whatever it held, so that fields not set below,
             // such as the partition of the ICB address, are 0.
             std::fill(im.bytes.begin() + ie, im.bytes.begin() + ie + im.blockSize, 0);
             udfimg::Put16(im.bytes, ie, 259);
             udfimg::Put16(im.bytes, ie + 2, 2);
             udfimg::Put32(im.bytes, ie + 12, icb + 1);
             udfimg::Put16(im.bytes, ie + 20, 4096);
             udfimg::Put16(im.bytes, ie + 24, 2);
             // The address of the next ICB starts here with its length; the block at 40 is the one
             // the search came from, so following it would never end.
             udfimg::Put32(im.bytes, ie + 36, im.blockSize);
             udfimg::Put32(im.bytes, ie + 40, icb);
             // An indirect entry is 52 bytes long and its tag covers what comes after the 16 bytes
             // of the tag itself, which is 36.
             udfimg::Retag(im.bytes, ie, 52 - 16);
         },
         "/hello.txt", false},
        {"a symbolic link whose component runs past its data",
         [](udfimg::Image& im) {
             const size_t at = im.At(im.data.at("/link"));
             // Byte 1 of a path component is the length of its name, and 200 is far more than the
             // whole target has. A link's target is plain file data with no tag, so nothing is
             // retagged.
             im.bytes[at + 1] = 200;
         },
         "/link", false},
    };
}

TEST_P(UdfDamageTest, IsAClearStatusAndLeavesNothingBehind) {
    const Damage damage = Damages()[GetParam()];
    SCOPED_TRACE(damage.what);
    udfimg::Image image = udfimg::Build(SampleTree());
    damage.apply(image);
    // The mount has to succeed: each of these kinds of damage lies below the root and may only be
    // met on the way to its own file.
    Mount(image.bytes);
    status_t status = 0;
    const uint64_t id = Lookup(damage.path, &status);
    if (damage.atRead) {
        ASSERT_NE(id, 0u);
        // Replaces the 0 left by the successful lookup with the status of the read.
        ReadAll(id, &status);
    }
    EXPECT_EQ(status, kern::kBadData);
    // The rest of the disc still reads.
    EXPECT_EQ(ReadAll(Lookup("/sub/inner")).size(), 11u);
}

INSTANTIATE_TEST_SUITE_P(Cases, UdfDamageTest, ::testing::Range(0, static_cast<int>(Damages().size())));

TEST_F(UdfTest, ADirectoryThatHoldsItselfIsReportedNotWalked) {
    udfimg::Image image = udfimg::Build(SampleTree());
    // The identifier "inner" of /sub names /sub's own ICB.
    const uint32_t dataBlock = image.data.at("/sub");
    const size_t fid = image.At(dataBlock) + 40;   // after the parent identifier
    // The identifier's ICB address starts at byte 20 with a length, and its block is at 24.
    udfimg::Put32(image.bytes, fid + 24, image.icb.at("/sub"));
    udfimg::Retag(image.bytes, fid);
    Mount(image.bytes);
    const Listed sub = List(Lookup("/sub"));
    EXPECT_EQ(sub.names, (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(sub.errors, (std::vector<status_t>{kern::kBadData}));
    status_t status = 0;
    EXPECT_EQ(Lookup("/sub/inner", &status), 0u);
    // The lookup tells of the damage rather than claiming that there is no such name.
    EXPECT_EQ(status, kern::kBadData);
}

TEST_F(UdfTest, ANamePastItsFieldOrNoCompressedUnicodeIsReported) {
    // A length past the directory leaves nothing after it to be found; a
    // name that is no compressed Unicode is reported and passed over.
    const struct {
        const char* what;
        // The edits touch the length of the name at byte 19, the length of the implementation use
        // at 36, or the compression id at 38. The directory has 40 + 44 + 44 = 128 bytes, so a
        // name of 250 runs out of it. Three bytes follow the compression id of "abc", which is one
        // and a half 16-bit units.
        std::function<void(Bytes&, size_t)> apply;
        bool readsOn;
    } cases[] = {
        {"name length past the directory", [](Bytes& b, size_t fid) { b[fid + 19] = 250; }, false},
        {"implementation use past the directory", [](Bytes& b, size_t fid) { udfimg::Put16(b, fid + 36, 60000); }, false},
        {"an unknown compression id", [](Bytes& b, size_t fid) { b[fid + 38] = 9; }, true},
        {"16-bit units cut in half", [](Bytes& b, size_t fid) { b[fid + 38] = 16; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty kernel. The heap is checked at the foot of the loop
        // because the next reset would wipe the count.
        fake::Reset();
        fake::SetOperations(&Ops());
        udfimg::Image image = udfimg::Build(Dir("", {File("abc", "1"), File("next", "2")}));
        const size_t fid = image.At(image.data.at("/")) + 40;   // "abc": 38 + 4 bytes, padded to 44
        c.apply(image.bytes, fid);
        udfimg::Retag(image.bytes, fid);
        Mount(image.bytes);
        const Listed root = List(udf::kRootId);
        EXPECT_EQ(root.errors, (std::vector<status_t>{kern::kBadData}));
        EXPECT_EQ(root.names.size(), c.readsOn ? 3u : 2u);
        status_t status = 0;
        Lookup("/next", &status);
        // When a length is spoiled the start of "next" cannot be found, so its lookup reports bad
        // data and not a missing name.
        EXPECT_EQ(status, c.readsOn ? 0 : kern::kBadData);
        Unmount();
        EXPECT_EQ(fake::Kernel().Outstanding(), 0u);
    }
}

TEST_F(UdfTest, ADirectoryIdentifierWhoseTagFailsEndsTheListingWithAnError) {
    udfimg::Image image = udfimg::Build(SampleTree());
    // Skips the parent's 40 bytes and spoils the checksum of the first child's tag. Nothing after
    // it is listed, although the identifiers behind it are sound.
    image.bytes[image.At(image.data.at("/")) + 40 + 4] ^= 0x10;   // the first child's checksum
    Mount(image.bytes);
    const Listed root = List(udf::kRootId);
    EXPECT_EQ(root.names, (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(root.errors, (std::vector<status_t>{kern::kBadData}));
}

// One walk from the root, and a read of what it finds, each call's status
// checked before the next: what the failure sweeps below run.
status_t ReadNode(void* volume, void* node);

status_t WalkAndRead(void* volume, const char* name) {
    void* root = nullptr;
    status_t status = kern::get_vnode(kVolumeId, udf::kRootId, &root);
    if (status != 0) return status;
    uint64_t id = 0;
    status = Ops().walk(volume, root, name, nullptr, &id);
    kern::put_vnode(kVolumeId, udf::kRootId);
    if (status != 0) return status;
    void* node = nullptr;
    status = kern::get_vnode(kVolumeId, id, &node);
    // After a success two references are held, the walk's and this one, and one remains to keep
    // the node during the read. After a failure this gives back the walk's own, so both ways end
    // even.
    kern::put_vnode(kVolumeId, id);
    if (status == 0) {
        status = ReadNode(volume, node);
        kern::put_vnode(kVolumeId, id);   // the walk's reference
    }
    return status;
}

status_t ReadNode(void* volume, void* node) {
    status_t status = 0;
    kern::stat st = {};
    Ops().rstat(volume, node, &st);
    if ((st.st_mode & kern::kTypeMask) == kern::kTypeDir) {
        void* cookie = nullptr;
        status = Ops().opendir(volume, node, &cookie);
        if (status != 0) return status;
        std::vector<uint8_t> buffer(sizeof(kern::dirent) + 1024);
        // Twenty calls are enough for the small directory the sweep reads. The first error ends
        // the loop, and the cookie is freed before the status is returned.
        for (int i = 0; i < 20; i++) {
            int32_t count = 0;
            status = Ops().readdir(volume, node, cookie, &count, reinterpret_cast<kern::dirent*>(buffer.data()), buffer.size());
            if (status != 0 || count == 0) break;
        }
        Ops().free_dircookie(volume, node, cookie);
        return status;
    }
    std::vector<uint8_t> data(static_cast<size_t>(st.st_size));
    uint32_t length = static_cast<uint32_t>(data.size());
    return Ops().read(volume, node, nullptr, 0, data.data(), &length);
}

TEST_F(UdfTest, FailedAllocationsAndReadsLeaveNothingBehind) {
    const Bytes bytes = udfimg::Build(SampleTree()).bytes;
    const char* names[] = {"sub", "link", "big.bin", "hello.txt"};
    // Every allocation, then every device read, of a mount and a few
    // lookups fails in turn; each one fails cleanly.
    for (int read = 0; read < 2; read++) {
        // k counts calls from 1. Once k is past the number of calls made, nothing fails and the
        // round is an ordinary successful run.
        for (int k = 1; k < 60; k++) {
            fake::Reset();
            fake::SetOperations(&Ops());
            if (read) fake::Kernel().FailRead(k);
            else fake::Kernel().FailAllocation(k);
            if (TryMount(bytes) == 0) {
                // The statuses are not looked at, since which call fails depends on k; what counts
                // is that nothing is left over, whichever it was.
                for (const char* name : names) WalkAndRead(volume_, name);
                Unmount();
            }
            // Checked in every round, whether or not the mount succeeded, because the next reset
            // would hide a leak from TearDown.
            EXPECT_EQ(fake::Kernel().Outstanding(), 0u) << (read ? "read " : "allocation ") << k;
            EXPECT_EQ(fake::Kernel().ExtraReferences(), 0);
        }
    }
}

}  // namespace
