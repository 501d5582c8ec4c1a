// Mounting: ISOMount's checks of the device and the descriptor with each
// failure and its clean-up, the volume record that InitVolDesc fills, and
// fs_mount, fs_unmount and fs_rfsstat as the kernel calls them.
#include <cstring>

#include "tests/unit/fixture.h"

namespace unit {
namespace {

using image::Pvd;

// Builds a small image whose root directory sits in block 18, its "." and ".." both pointing back
// to that block. The descriptor comes from the caller, so a test can change one field and keep
// everything else mountable.
Bytes Image(const Pvd& pvd) {
    image::ImageWriter w(20);
    w.PutDirectory(18, {image::DotRecord(18, 2048), image::DotDotRecord(18, 2048)});
    w.PutPvd(pvd);
    return w.Take();
}

// The undamaged image. The failure cases start from it, so a refusal comes from the one thing that
// the case spoils.
Bytes Image() { return Image(Pvd{}); }

// Tests that call ISOMount directly leave volume_ null, so TearDown does not unmount for them.
// They must close the descriptor and free the root's strings and the record themselves, or the
// leak check fails.
class MountTest : public ModuleTest {};

// ---- ISOMount failures -------------------------------------------------------

struct FailureCase {
    // Goes into SCOPED_TRACE, since one test body runs through the whole table and a bare line
    // number would not tell which case failed.
    const char* name;
    // Runs after the device has been added and before the mount, so it can damage the device or
    // arm a failure. It is a plain function pointer, so a lambda used here must not capture
    // anything.
    void (*arrange)(fake::FakeKernel& k);
    // Expected both from ISOMount and from fs_entry.mount, as the two failure tests share this
    // table.
    status_t status;
    bool opened;      // the device was opened (and must be closed again)
    // Also true when the read fails or comes back short, because the test kernel logs the attempt.
    // False means that the mount gave up before asking for the descriptor.
    bool readDone;    // the descriptor was read
};

// A device that answers the geometry call but reports sectors of 0 bytes. That answer is refused
// outright, without falling back to fstat.
void Geometry0(fake::FakeKernel& k) {
    fake::Device& d = k.devices[kDevice];
    d.geometry = fake::Geometry::kAnswers;
    d.sectorSize = 0;
}

// The cases follow the order of the mount: allocate the record, open, ask for the geometry, fall
// back to fstat, read the descriptor, check the identifier. The two flags record how far each one
// gets. The descriptor starts at 16 * 2048 = 32768 and 882 bytes of it are needed, so 881 bytes,
// or a file of 32768 + 881 = 33649 bytes, is one too few. The identifier "CD001" occupies bytes 1
// to 5 of the descriptor, so offset 5 is its last digit and offset 1 its "C".
const FailureCase kFailures[] = {
    {"record allocation", [](fake::FakeKernel& k) { k.FailAllocation(1); }, kern::kNoMemory,
     false, false},
    {"open", [](fake::FakeKernel& k) { k.devices[kDevice].openFails = true; }, kern::kBadValue,
     false, false},
    {"missing path", [](fake::FakeKernel& k) { k.devices.erase(kDevice); }, kern::kBadValue, false,
     false},
    {"geometry fails and fstat fails",
     [](fake::FakeKernel& k) { k.devices[kDevice].fileType = fake::FileType::kFails; },
     kern::kBadValue, true, false},
    {"geometry fails and a directory",
     [](fake::FakeKernel& k) { k.devices[kDevice].fileType = fake::FileType::kDirectory; },
     kern::kBadValue, true, false},
    {"geometry sector size 0", Geometry0, kern::kBadValue, true, false},
    {"descriptor read fails", [](fake::FakeKernel& k) { k.FailRead(1, fake::kEIO); },
     kern::kBadValue, true, true},
    {"descriptor read of 881 bytes", [](fake::FakeKernel& k) { k.ShortRead(1, 881); },
     kern::kBadValue, true, true},
    {"descriptor read of 0 bytes", [](fake::FakeKernel& k) { k.ShortRead(1, 0); },
     kern::kBadValue, true, true},
    {"file of 33649 bytes",
     [](fake::FakeKernel& k) { k.devices[kDevice].data.resize(32768 + 881); }, kern::kBadValue,
     true, true},
    {"empty file", [](fake::FakeKernel& k) { k.devices[kDevice].data.clear(); }, kern::kBadValue,
     true, true},
    {"identifier CD002", [](fake::FakeKernel& k) { k.devices[kDevice].data[32768 + 5] = '2'; },
     kern::kBadValue, true, true},
    {"identifier in lower case",
     [](fake::FakeKernel& k) { k.devices[kDevice].data[32768 + 1] = 'c'; }, kern::kBadValue, true,
     true},
    {"no descriptor at sector 16",
     [](fake::FakeKernel& k) {
         auto& d = k.devices[kDevice].data;
         // Clears exactly block 16, from 16 * 2048 = 32768 up to 17 * 2048 = 34816. The file keeps
         // its length, so the read succeeds and the identifier check has to refuse it.
         std::fill(d.begin() + 32768, d.begin() + 34816, 0);
     },
     kern::kBadValue, true, true},
};

TEST_F(MountTest, IsoMountFailuresCleanUp) {
    for (const FailureCase& c : kFailures) {
        SCOPED_TRACE(c.name);
        // SetUp and TearDown run once for the whole loop, so each case needs its own reset.
        // Otherwise call logs and armed failures would carry over into the next case.
        fake::Reset();
        K().AddDevice(kDevice, Image());
        c.arrange(K());
        // Starts as a non-null pattern so that the null expected below must have been written by
        // ISOMount. This differs from fs_entry.mount, which leaves its out-parameters alone on
        // failure.
        IsoVolume* volume = static_cast<IsoVolume*>(kSentinelPtr);
        EXPECT_EQ(ISOMount(kDevice, &volume), c.status);
        EXPECT_EQ(volume, nullptr);
        EXPECT_EQ(K().Outstanding(), 0u) << "record freed";
        EXPECT_TRUE(K().openFds.empty()) << "device closed";
        // An exact count, so that closing the same descriptor twice on an error path fails as well
        // as not closing it.
        EXPECT_EQ(K().closedFds.size(), c.opened ? 1u : 0u);
        EXPECT_EQ(!K().reads.empty(), c.readDone);
        // The block cache is set up after the descriptor has been accepted. If it were set up
        // earlier, each later failure would also have to take it down.
        EXPECT_TRUE(K().cacheInits.empty()) << "no block cache for a refused device";
        EXPECT_TRUE(K().lines.empty()) << "mounting prints nothing";
    }
}

// The same failures seen through the kernel's entry point: the status passes through unchanged,
// and no root node is offered to the kernel for a volume that does not exist.
TEST_F(MountTest, FsMountFailuresWriteNoOutParameters) {
    for (const FailureCase& c : kFailures) {
        SCOPED_TRACE(c.name);
        fake::Reset();
        K().AddDevice(kDevice, Image());
        c.arrange(K());
        void* volume = kSentinelPtr;
        uint64_t root = kSentinelId;
        EXPECT_EQ(fs_entry.mount(kVolumeId, kDevice, 0, 0, 0, &volume, &root), c.status);
        EXPECT_EQ(volume, kSentinelPtr);
        EXPECT_EQ(root, kSentinelId);
        EXPECT_EQ(K().newVnodeCalls, 0);
        EXPECT_EQ(K().Outstanding(), 0u);
        EXPECT_TRUE(K().openFds.empty());
    }
}

// ---- ISOMount successes --------------------------------------------------------

TEST_F(MountTest, ImageFileMountsThroughFstat) {
    K().AddDevice(kDevice, Image());
    IsoVolume* volume = nullptr;
    ASSERT_EQ(ISOMount(kDevice, &volume), 0);
    ASSERT_NE(volume, nullptr);
    // The open mode 0 is read-only.
    EXPECT_EQ(K().opens, (std::vector<std::pair<std::string, int>>{{kDevice, 0}}));
    EXPECT_EQ(K().geometryCalls, 1);
    // The device added by default does not answer the geometry call, so fstat has to decide
    // whether this is a plain file that can be mounted.
    EXPECT_EQ(K().fstatCalls, 1);
    ASSERT_EQ(K().reads.size(), 1u);
    EXPECT_EQ(K().reads[0].pos, 32768);
    // The effective date takes bytes 864 to 880 and the file structure version is byte 881, so 882
    // bytes reach just past the last field that is decoded. A single read fetches them.
    EXPECT_EQ(K().reads[0].count, 882u);
    EXPECT_EQ(K().openFds.count(volume->fd), 1u);
    ASSERT_EQ(K().cacheInits.size(), 1u);
    EXPECT_EQ(K().cacheInits[0], (std::pair<int, int64_t>{volume->fd, 20}));
    EXPECT_EQ(volume->rootNode.id, 1u);
    EXPECT_EQ(volume->rootNode.parentId, 0u);
    EXPECT_STREQ(volume->rootNode.name, ".");
    EXPECT_EQ(volume->rootNode.startBlock, 18u);
    EXPECT_EQ(volume->rootNode.dataLength, 2048u);
    // A directory that everyone may read and search and nobody may write.
    EXPECT_EQ(volume->rootNode.rrAttr[0].st_mode, 040555u);
    EXPECT_TRUE(K().lines.empty());
    // Handed over as fs_unmount would: close, strings, record.
    kern::close(volume->fd);
    // The record must go last: the descriptor number and the root node, with its strings, are
    // stored inside it.
    FreeNodeStrings(&volume->rootNode);
    kern::free(volume);
}

TEST_F(MountTest, DeviceWithGeometryMountsWithoutFstat) {
    // The reported sector size must be non-zero but is not used to place the descriptor read. Even
    // with 512 or 1 the descriptor is found at byte 32768 of the same image.
    for (uint32_t sectorSize : {2048u, 512u, 2352u, 1u}) {
        SCOPED_TRACE(sectorSize);
        fake::Reset();
        fake::Device& dev = K().AddDevice(kDevice, Image());
        dev.geometry = fake::Geometry::kAnswers;
        dev.sectorSize = sectorSize;
        // Had fstat been called, this setting would make the mount fail, as the failure table
        // shows.
        dev.fileType = fake::FileType::kFails;   // never asked
        IsoVolume* volume = nullptr;
        ASSERT_EQ(ISOMount(kDevice, &volume), 0);
        EXPECT_EQ(K().fstatCalls, 0);
        kern::close(volume->fd);
        FreeNodeStrings(&volume->rootNode);
        kern::free(volume);
    }
}

TEST_F(MountTest, ShortestImageMounts) {
    Bytes bytes = Image();
    // 33650 bytes, one more than the file that the failure table refuses. This cuts off the root
    // directory in block 18 as well, so the mount must succeed without reading that directory.
    bytes.resize(32768 + 882);
    K().AddDevice(kDevice, bytes);
    IsoVolume* volume = nullptr;
    ASSERT_EQ(ISOMount(kDevice, &volume), 0);
    kern::close(volume->fd);
    FreeNodeStrings(&volume->rootNode);
    kern::free(volume);
}

TEST_F(MountTest, AnyDescriptorTypeWithTheIdentifier) {
    // The identifier alone decides whether a descriptor is accepted. Type and version are stored
    // as found, even type 255, which ISO 9660 gives to the descriptor that ends the set.
    for (uint8_t type : {uint8_t{0}, uint8_t{2}, uint8_t{3}, uint8_t{255}}) {
        SCOPED_TRACE(int{type});
        fake::Reset();
        Pvd p;
        p.type = type;
        p.version = 9;
        p.volumeId = "TYPED";
        K().AddDevice(kDevice, Image(p));
        IsoVolume* volume = nullptr;
        ASSERT_EQ(ISOMount(kDevice, &volume), 0);
        EXPECT_EQ(volume->descType, type);
        EXPECT_EQ(volume->descVersion, 9);
        EXPECT_EQ(std::string(volume->volumeId, 5), "TYPED");
        kern::close(volume->fd);
        FreeNodeStrings(&volume->rootNode);
        kern::free(volume);
    }
}

// A later session's volume: its descriptor is read 16 blocks after the
// session's first block, and nothing before it is read; 0 keeps block 16.
TEST_F(MountTest, SessionStartMovesTheDescriptorRead) {
    struct Case {
        uint32_t sessionStart;
        int64_t position;
    };
    // The position is (start + 16) * 2048: start 1 gives 17 * 2048 = 34816, and start 300 gives
    // 316 * 2048 = 647168.
    for (const Case c : {Case{0, 32768}, Case{1, 34816}, Case{300, (300 + 16) * 2048}}) {
        SCOPED_TRACE(c.sessionStart);
        fake::Reset();
        Pvd p;
        p.volumeId = "LATER";
        const Bytes session = Image(p);
        // The space before the session is zeros, so with start 300 a read at the usual block 16
        // would find no identifier and the mount would fail.
        Bytes disc(size_t{c.sessionStart} * 2048, 0);
        disc.insert(disc.end(), session.begin(), session.end());
        K().AddDevice(kDevice, disc);
        IsoVolume* volume = nullptr;
        ASSERT_EQ(ISOMount(kDevice, &volume, c.sessionStart), 0);
        ASSERT_EQ(K().reads.size(), 1u);
        EXPECT_EQ(K().reads[0].pos, c.position);
        EXPECT_EQ(std::string(volume->volumeId, 5), "LATER");
        EXPECT_EQ(volume->sessionStart, c.sessionStart);
        kern::close(volume->fd);
        FreeNodeStrings(&volume->rootNode);
        kern::free(volume);
    }
    // Through fs_mount: the second further argument; a session start past
    // the device's end is no volume.
    fake::Reset();
    // With start 5 the descriptor would lie at block 21, position 43008, beyond this image. With
    // 0xFFFFFFFF the sum with 16 no longer fits in 32 bits and would wrap to block 15. Both mounts
    // fail, so there is no volume to unmount, and TearDown checks that nothing was kept.
    K().AddDevice(kDevice, Image());
    void* cookie = nullptr;
    uint64_t root = 0;
    EXPECT_EQ(fs_entry.mount(kVolumeId, kDevice, 0, 5, 0, &cookie, &root), kern::kBadValue);
    EXPECT_EQ(fs_entry.mount(kVolumeId, kDevice, 0, 0xFFFFFFFF, 0, &cookie, &root), kern::kBadValue);
}

// ---- the volume record -----------------------------------------------------------

TEST_F(MountTest, InitVolDescFillsEveryField) {
    Pvd p;
    p.systemId = "SYSTEM";
    p.volumeId = "VOLUME";
    // The numbers below have differing bytes, so a swapped byte order, a mixed-up pair of fields
    // or a wrong offset changes the result.
    p.volSpaceSize = 0x00012345;
    p.volSetSize = 0x0102;
    p.volSeqNum = 0x0304;
    p.logicalBlockSize = 2048;
    p.pathTableSize = 0x0A0B0C0D;
    p.pathTableL = 0x11121314;
    p.pathTableOptL = 0x21222324;
    p.pathTableM = 0x31323334;
    p.pathTableOptM = 0x41424344;
    p.volSetId = "SET";
    p.publisherId = "PUBLISHER";
    p.preparerId = "PREPARER";
    p.appId = "APP";
    p.copyrightFileId = "COPYING";
    p.abstractFileId = "ABSTRACT";
    p.biblioFileId = "BIBLIO";
    p.createDate = "2001020304050607";
    p.modifyDate = "2011121314151617";
    p.expireDate = "2021222324252627";
    p.effectiveDate = "2031323334353637";
    p.dateOffset = -20;
    p.fileStructVersion = 1;
    Bytes d = image::MakePvd(p);

    IsoVolume* volume = static_cast<IsoVolume*>(kern::calloc(1, sizeof(IsoVolume)));
    ASSERT_NE(volume, nullptr);
    // Set beforehand to show that InitVolDesc leaves these two members alone. They belong to the
    // mount, not to the descriptor.
    volume->hostVolumeId = 77;
    volume->fd = 99;
    EXPECT_EQ(InitVolDesc(volume, d.data()), 0);
    auto text = [](const char* field, size_t width) { return std::string(field, width); };
    // Identifiers keep the spaces that fill their field on the disc. The record adds one byte for
    // a NUL, hence widths such as 33 for a field of 32.
    auto padded = [](std::string s, size_t width) { s.resize(width, ' '); return s; };
    EXPECT_EQ(volume->hostVolumeId, 77) << "not InitVolDesc's";
    EXPECT_EQ(volume->fd, 99);
    EXPECT_EQ(volume->descType, 1);
    EXPECT_STREQ(volume->stdId, "CD001");
    EXPECT_EQ(volume->descVersion, 1);
    EXPECT_EQ(text(volume->systemId, 33), padded("SYSTEM", 32) + '\0');
    EXPECT_EQ(text(volume->volumeId, 33), padded("VOLUME", 32) + '\0');
    EXPECT_EQ(volume->volSpaceSize, 0x12345u);
    // The descriptor stores this number twice, little-endian and then big-endian. The first copy
    // is decoded, while the second is kept as raw disc bytes and so is compared with memcmp
    // instead of as a number. The other doubled fields below follow the same rule.
    EXPECT_EQ(std::memcmp(&volume->volSpaceSizeBE, &d[84], 4), 0);
    EXPECT_EQ(volume->volSetSize[0], 0x0102);
    EXPECT_EQ(std::memcmp(&volume->volSetSize[1], &d[122], 2), 0);
    EXPECT_EQ(volume->volSeqNum[0], 0x0304);
    EXPECT_EQ(std::memcmp(&volume->volSeqNum[1], &d[126], 2), 0);
    EXPECT_EQ(volume->logicalBlockSize, 2048);
    EXPECT_EQ(std::memcmp(&volume->logicalBlockSizeBE, &d[130], 2), 0);
    EXPECT_EQ(volume->pathTableSize[0], 0x0A0B0C0Du);
    EXPECT_EQ(std::memcmp(&volume->pathTableSize[1], &d[136], 4), 0);
    // Four locations of four bytes each, kept in disc order. The L pair is little-endian and the M
    // pair big-endian, so code that uses them must convert them itself.
    EXPECT_EQ(std::memcmp(volume->pathTableLocs, &d[140], 16), 0);
    EXPECT_EQ(text(volume->volSetId, 129), padded("SET", 128) + '\0');
    EXPECT_EQ(text(volume->publisherId, 129), padded("PUBLISHER", 128) + '\0');
    EXPECT_EQ(text(volume->preparerId, 129), padded("PREPARER", 128) + '\0');
    EXPECT_EQ(text(volume->appId, 129), padded("APP", 128) + '\0');
    EXPECT_EQ(text(volume->copyrightFileId, 38), padded("COPYING", 37) + '\0');
    EXPECT_EQ(text(volume->abstractFileId, 38), padded("ABSTRACT", 37) + '\0');
    EXPECT_EQ(text(volume->biblioFileId, 38), padded("BIBLIO", 37) + '\0');
    EXPECT_EQ(std::memcmp(&volume->createDate, &d[813], 17), 0);
    EXPECT_EQ(std::memcmp(&volume->modifyDate, &d[830], 17), 0);
    EXPECT_EQ(std::memcmp(&volume->expireDate, &d[847], 17), 0);
    EXPECT_EQ(std::memcmp(&volume->effectiveDate, &d[864], 17), 0);
    // The 17th byte of a date is signed. Read as unsigned, -20 would come out as 236.
    EXPECT_EQ(volume->effectiveDate.gmtOffset, -20);
    EXPECT_EQ(volume->fileStructVersion, 1);
    EXPECT_EQ(volume->rootNode.id, 1u);
    EXPECT_EQ(volume->rootNode.parentId, 0u);
    EXPECT_STREQ(volume->rootNode.name, ".");
    // InitVolDesc also fills the root node, whose name is a heap block of its own, so freeing the
    // record alone would leak it.
    FreeNodeStrings(&volume->rootNode);
    kern::free(volume);
}

TEST_F(MountTest, InitVolDateCopies17Bytes) {
    // Sixteen digit characters and then the offset byte, 0xD0, which is -48 when read as signed.
    // The date is copied byte for byte, with no digits converted.
    const uint8_t bytes[18] = {'1', '9', '9', '9', '1', '2', '3', '1', '2', '3',
                               '5', '9', '5', '8', '9', '9', 0xD0, 0x77};
    VolumeDate date;
    std::memset(&date, kSentinelByte, sizeof(date));
    EXPECT_EQ(InitVolDate(&date, bytes), 0);
    EXPECT_EQ(std::memcmp(&date, bytes, 17), 0);
}

struct TextCase {
    const char* name;
    std::string volumeId;   // as written, padded with spaces to 32
    // Fills the rest of the 32-byte field. With a NUL here the text ends where volumeId ends; with
    // a space the padding becomes part of the text.
    char pad;
    std::string expected;   // volumeId up to its NUL
};

TEST_F(MountTest, VolumeIdentifierTexts) {
    // The case with a NUL inside passes its length explicitly, because a string built from the
    // bare literal would stop at "AB". Its "CD" remains in the field but is out of reach for
    // anything that reads the name as a C string.
    const TextCase cases[] = {
        {"padded with spaces", "ABCD", ' ', "ABCD" + std::string(28, ' ')},
        {"all 32 bytes", std::string(32, 'X'), ' ', std::string(32, 'X')},
        {"NUL inside", std::string("AB\0CD", 5), ' ', "AB"},
        {"zero filled", "ZERO", '\0', "ZERO"},
        {"empty", "", '\0', ""},
        {"control and high bytes kept", "a\x01\xff", ' ', "a\x01\xff" + std::string(29, ' ')},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake::Reset();
        // Repeats what SetUp does, so that each round starts like a fresh test. The unmount at the
        // end of the round goes through the test kernel.
        fake::SetOperations(&fs_entry);
        Pvd p;
        p.volumeId = c.volumeId;
        p.padChar = c.pad;
        IsoVolume* volume = Mount(Image(p));
        ASSERT_NE(volume, nullptr);
        EXPECT_EQ(std::string(volume->volumeId), c.expected);
        // Matters most for the name of 32 X's, where the field itself has no terminator and this
        // extra byte is what ends the string.
        EXPECT_EQ(volume->volumeId[32], '\0');
        kern::VolumeInfo info{};
        ASSERT_EQ(fs_entry.rfsstat(volume, &info), 0);
        EXPECT_EQ(std::string(info.volumeName), c.expected);
        // Must come before the next round's reset. It also clears volume_, so TearDown does not
        // unmount the same volume again.
        EXPECT_EQ(Unmount(), 0);
        EXPECT_EQ(K().Outstanding(), 0u);
    }
}

TEST_F(MountTest, DevicePathIsCutTo127Bytes) {
    // The stored path has 128 bytes, the last of them reserved for the NUL: 127 is the longest
    // path kept whole and 128 the shortest that is cut.
    for (size_t length : {size_t{1}, size_t{126}, size_t{127}, size_t{128}, size_t{200}}) {
        SCOPED_TRACE(length);
        fake::Reset();
        fake::SetOperations(&fs_entry);
        std::string path = "/";
        while (path.size() < length)
            path += static_cast<char>('a' + path.size() % 26);
        // The device is registered under its full path, so the 200-byte case mounts only if the
        // open uses the caller's path and not the shortened copy.
        K().AddDevice(path, Image());
        IsoVolume* volume = MountDevice(path.c_str());
        ASSERT_NE(volume, nullptr);
        std::string kept = path.substr(0, 127);
        EXPECT_EQ(std::string(volume->devicePath), kept);
        // The whole tail must be zero, not just the terminator. For the one-byte path that means
        // bytes 1 to 127.
        for (size_t i = kept.size(); i < 128; ++i)
            EXPECT_EQ(volume->devicePath[i], '\0') << "byte " << i;
        kern::VolumeInfo info;
        // The pattern shows that fs_rfsstat writes the zeros after the name itself and does not
        // rely on a cleared buffer.
        std::memset(&info, kSentinelByte, sizeof(info));
        ASSERT_EQ(fs_entry.rfsstat(volume, &info), 0);
        EXPECT_EQ(std::string(info.deviceName), kept);
        for (size_t i = kept.size(); i < 128; ++i)
            EXPECT_EQ(info.deviceName[i], '\0') << "byte " << i;
        EXPECT_EQ(Unmount(), 0);
    }
}

TEST_F(MountTest, DamagedRootRecordStillMounts) {
    Pvd p;
    // 34 bytes is the size of the root record's slot in the descriptor. A record that cannot be
    // decoded does not stop the mount: the root keeps id 1 but gets no name, and TearDown then
    // unmounts a volume whose root name is null.
    p.rootBytes = Bytes(34, 0);   // length byte 0
    IsoVolume* volume = Mount(Image(p));
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->rootNode.id, 1u);
    EXPECT_EQ(volume->rootNode.name, nullptr);
}

TEST_F(MountTest, RootStringsAreFreedWithTheVolume) {
    // A root record with a name of its own: the string belongs to the
    // volume and goes at unmount (the leak check after the test).
    Pvd p;
    // 33 fixed bytes and a one-byte name make 34, so this record exactly fills the root's slot.
    Bytes root = image::MakeRecord(image::DirRecord("R", 18, 2048));
    p.rootBytes = root;
    IsoVolume* volume = Mount(Image(p));
    ASSERT_NE(volume, nullptr);
    EXPECT_STREQ(volume->rootNode.name, "R");
    EXPECT_EQ(volume->rootNode.id, 1u);
    // An ordinary name is printed when its record is decoded. The usual root, named ".", prints
    // nothing, which is why other tests can expect no lines.
    EXPECT_EQ(K().lines, std::vector<std::string>{"File Name is R\n"});
}

// ---- fs_mount / fs_unmount ---------------------------------------------------------

TEST_F(MountTest, FsMountPublishesTheEmbeddedRoot) {
    K().AddDevice(kDevice, Image());
    // Both start as patterns, so the values checked below must come from a successful mount.
    void* cookie = kSentinelPtr;
    uint64_t root = kSentinelId;
    // The third further argument means nothing to the module; the second
    // names a session's start (0: none).
    ASSERT_EQ(fs_entry.mount(kVolumeId, kDevice, 0x55, 0, 0x77, &cookie, &root), 0);
    // The mount was called directly, so the test does the bookkeeping of MountDevice by hand.
    // Without it TearDown would not unmount the volume and would report leaks.
    volume_ = static_cast<IsoVolume*>(cookie);
    K().volumes[kVolumeId] = cookie;
    EXPECT_EQ(root, 1u);
    EXPECT_EQ(volume_->hostVolumeId, kVolumeId);
    ASSERT_EQ(K().newVnodes.size(), 1u);
    EXPECT_EQ(K().newVnodes[0].first, 1u);
    EXPECT_EQ(K().newVnodes[0].second, &volume_->rootNode) << "the embedded node, not a copy";
    EXPECT_TRUE(K().IsLive(kVolumeId, 1));
    EXPECT_TRUE(K().cacheRemovals.empty());
    EXPECT_TRUE(K().lines.empty());
}

TEST_F(MountTest, RefusedRootGivesTheVolumeUp) {
    // Whatever code the kernel refuses the root with, the caller sees kBadValue.
    for (status_t refusal : {kern::kBadValue, kern::kNoMemory, status_t{-1}}) {
        SCOPED_TRACE(refusal);
        fake::Reset();
        K().AddDevice(kDevice, Image());
        K().newVnodeResult = refusal;
        void* cookie = nullptr;
        uint64_t root = 0;
        EXPECT_EQ(fs_entry.mount(kVolumeId, kDevice, 0, 0, 0, &cookie, &root), kern::kBadValue);
        EXPECT_EQ(K().newVnodeCalls, 1);
        // By this point the volume is complete, so giving it up also means removing the block
        // cache, and for the same descriptor that is closed. The earlier failures have no cache to
        // undo.
        ASSERT_EQ(K().cacheRemovals.size(), 1u);
        EXPECT_EQ(K().cacheRemovals[0].second, 0);
        ASSERT_EQ(K().closedFds.size(), 1u);
        EXPECT_EQ(K().cacheRemovals[0].first, K().closedFds[0]);
        EXPECT_TRUE(K().openFds.empty());
        EXPECT_EQ(K().Outstanding(), 0u) << "record and root name freed";
    }
}

TEST_F(MountTest, UnmountReturnsWhatCloseReturned) {
    for (int result : {0, -5, -9}) {
        SCOPED_TRACE(result);
        fake::Reset();
        fake::SetOperations(&fs_entry);
        ASSERT_NE(Mount(Image()), nullptr);
        // Copied now because the unmount frees the volume and clears volume_.
        int fd = volume_->fd;
        // A failing close is reported to the caller but is neither retried nor allowed to stop the
        // clean-up, so the volume is gone whatever the status.
        K().closeResult = result;
        EXPECT_EQ(Unmount(), result);
        EXPECT_EQ(K().closedFds, std::vector<int>{fd});
        EXPECT_EQ(K().Outstanding(), 0u) << "freed whatever the close returned";
    }
}

// ---- fs_rfsstat ---------------------------------------------------------------------

TEST_F(MountTest, VolumeInfoFieldsAndUntouchedBytes) {
    Pvd p;
    p.volumeId = "MYVOL";
    p.logicalBlockSize = 512;
    // The top bit is set, so widening it as a signed number would give 0xFFFFFFFFFEDCBA98 blocks.
    p.volSpaceSize = 0xFEDCBA98;
    ASSERT_NE(Mount(Image(p)), nullptr);
    EXPECT_EQ(volume_->logicalBlockSize, 512) << "stored unchanged";

    kern::VolumeInfo info;
    // Bytes that still hold the pattern after the call are the ones that the module left for the
    // kernel to fill.
    std::memset(&info, kSentinelByte, sizeof(info));
    size_t readsBefore = K().reads.size();
    ASSERT_EQ(fs_entry.rfsstat(volume_, &info), 0);
    EXPECT_EQ(K().reads.size(), readsBefore) << "no device access";
    // The raw view checks gaps by offset. Counting back from 456, the file system name takes 8
    // bytes, the volume name 256 and the device name 128, so the names start at 64, right after
    // the untouched bytes 48 to 63. A change to the layout of VolumeInfo breaks these offsets.
    const auto* raw = reinterpret_cast<const uint8_t*>(&info);
    for (size_t i = 0; i < 12; ++i)
        EXPECT_EQ(raw[i], kSentinelByte) << "byte " << i;
    EXPECT_EQ(info.fsFlags, 5u);
    EXPECT_EQ(info.fsBlockSize, 512u);
    EXPECT_EQ(info.ioSize, 65536u);
    EXPECT_EQ(info.totalBlocks, 0xFEDCBA98u) << "zero-extended";
    EXPECT_EQ(info.freeBlocks, 0u);
    for (size_t i = 48; i < 64; ++i)
        EXPECT_EQ(raw[i], kSentinelByte) << "byte " << i;
    EXPECT_EQ(std::string(info.deviceName), kDevice);
    for (size_t i = std::strlen(kDevice); i < 128; ++i)
        EXPECT_EQ(info.deviceName[i], '\0') << "device name byte " << i;
    // The padding is reported too: 5 letters and 27 spaces fill the 32 bytes, and the remaining
    // 224 bytes of the field are zero.
    EXPECT_EQ(std::string(info.volumeName), "MYVOL" + std::string(27, ' '));
    for (size_t i = 32; i < 256; ++i)
        EXPECT_EQ(info.volumeName[i], '\0') << "volume name byte " << i;
    // Seven characters and their NUL. The explicit length of 8 makes the comparison include the
    // terminator.
    EXPECT_EQ(std::string(info.fsName, 8), std::string("ISO9660\0", 8));
    for (size_t i = 456; i < sizeof(info); ++i)
        EXPECT_EQ(raw[i], kSentinelByte) << "byte " << i;
    EXPECT_TRUE(K().lines.empty());
}

}  // namespace
}  // namespace unit
