// Node status: ConvertRecDate over dates of every kind (leap days, GMT
// offsets in and out of range, dates before 1970 and past 2038, fields out
// of range) and fs_rstat, field by field at its byte offset, with the bytes
// it must leave alone and its debug lines.
#include <cstring>

#include "tests/unit/fixture.h"

namespace unit {
namespace {

// The largest time a signed 32-bit seconds field can hold; later dates are clamped to it.
constexpr int32_t kInt32Max = 2147483647;

// `seconds` counts from 1970-01-01 00:00:00 UTC and may be negative when the offset moves a date
// before the epoch.
struct DateCase {
    const char* name;
    RecordingDate date;   // year since 1900, month, day, hour, minute, second, offset
    int32_t seconds;
};

// The offset is subtracted in units of 900 seconds. 1980-01-01 12:00 is 315576000, so offset 4
// gives 315576000 - 3600 = 315572400 and -20 adds 18000. Offsets outside -48 to 52 count as 0.
// Clamping comes after the offset: 04:14:07 at one hour east is exactly the largest value, not
// 3600 below it. Years under 70 give 0 before anything else is looked at, while 1970 with an
// eastern offset may go negative.
const DateCase kDates[] = {
    {"1970-01-01 00:00:00", {70, 1, 1, 0, 0, 0, 0}, 0},
    {"1970-01-01 00:00:01", {70, 1, 1, 0, 0, 1, 0}, 1},
    {"1980-01-01 00:00:00", {80, 1, 1, 0, 0, 0, 0}, 315532800},
    {"1972-02-29, the first leap day", {72, 2, 29, 0, 0, 0, 0}, 68169600},
    {"1972-03-01, after the leap day", {72, 3, 1, 0, 0, 0, 0}, 68256000},
    {"1973-01-01, after a leap year", {73, 1, 1, 0, 0, 0, 0}, 94694400},
    {"1999-12-31 23:59:59", {99, 12, 31, 23, 59, 59, 0}, 946684799},
    {"2000-02-29", {100, 2, 29, 0, 0, 0, 0}, 951782400},
    {"2000-03-01", {100, 3, 1, 0, 0, 0, 0}, 951868800},
    {"2024-02-29 12:00:00", {124, 2, 29, 12, 0, 0, 0}, 1709208000},
    {"2024-03-01", {124, 3, 1, 0, 0, 0, 0}, 1709251200},
    {"2037-12-31 23:59:59", {137, 12, 31, 23, 59, 59, 0}, 2145916799},
    {"2038-01-19 03:14:07, the largest", {138, 1, 19, 3, 14, 7, 0}, kInt32Max},
    // GMT offsets, in 15-minute steps.
    {"one hour east", {80, 1, 1, 12, 0, 0, 4}, 315572400},
    {"five hours west", {80, 1, 1, 12, 0, 0, -20}, 315594000},
    {"offset -48, the westmost", {96, 7, 4, 10, 30, 0, -48}, 836519400},
    {"offset +52, the eastmost", {96, 7, 4, 10, 30, 0, 52}, 836429400},
    {"offset 53 is ignored", {80, 1, 1, 12, 0, 0, 53}, 315576000},
    {"offset -49 is ignored", {80, 1, 1, 12, 0, 0, -49}, 315576000},
    {"offset 127 is ignored", {80, 1, 1, 12, 0, 0, 127}, 315576000},
    {"offset -128 is ignored", {80, 1, 1, 12, 0, 0, -128}, 315576000},
    {"the epoch one hour east is before it", {70, 1, 1, 0, 0, 0, 4}, -3600},
    {"the epoch at +52", {70, 1, 1, 0, 0, 0, 52}, -46800},
    // Before 1970: 0, whatever the other bytes, and no offset applied.
    {"1969-12-31 23:59:59", {69, 12, 31, 23, 59, 59, 0}, 0},
    {"1969 with an offset west", {69, 12, 31, 23, 0, 0, -48}, 0},
    {"all zero", {0, 0, 0, 0, 0, 0, 0}, 0},
    {"1900 with every field large", {0, 255, 255, 255, 255, 255, 52}, 0},
    // Fields used as stored.
    {"month 13 counts January to November", {70, 13, 1, 0, 0, 0, 0}, 28857600},
    {"month 255 as month 13", {70, 255, 1, 0, 0, 0, 0}, 28857600},
    {"month 0 as January", {70, 0, 1, 0, 0, 0, 0}, 0},
    {"day 0 is the day before the first", {70, 2, 0, 0, 0, 0, 0}, 2592000},
    {"hour 24 is the next midnight", {70, 1, 1, 24, 0, 0, 0}, 86400},
    {"minute and second 60", {70, 1, 1, 0, 60, 60, 0}, 3660},
    // Past 2038-01-19 03:14:07 UTC the seconds saturate.
    {"2038-01-19 03:14:08", {138, 1, 19, 3, 14, 8, 0}, kInt32Max},
    {"largest at one hour east", {138, 1, 19, 4, 14, 7, 4}, kInt32Max},
    {"one second past at one hour west", {138, 1, 19, 2, 14, 8, -4}, kInt32Max},
    {"2100-03-01", {200, 3, 1, 0, 0, 0, 0}, kInt32Max},
    {"2155-12-31 23:59:59", {255, 12, 31, 23, 59, 59, 0}, kInt32Max},
    {"2155 with every field at its largest", {255, 255, 255, 255, 255, 255, -48}, kInt32Max},
};

TEST(ConvertRecDateTest, Dates) {
    for (const DateCase& c : kDates) {
        SCOPED_TRACE(c.name);
        // The start value is neither 0 nor the maximum, so a result that was never stored cannot
        // pass.
        int32_t seconds = static_cast<int32_t>(0xA5A5A5A5u);
        EXPECT_EQ(ConvertRecDate(&c.date, &seconds), 0);
        EXPECT_EQ(seconds, c.seconds);
    }
}

TEST(ConvertRecDateTest, OffsetByteFromTheRecordIsSigned) {
    // The date goes through InitRecDate unchanged: the offset byte is signed.
    const uint8_t bytes[7] = {96, 7, 4, 10, 30, 0, 0xD0};   // -48
    RecordingDate date = {};
    ASSERT_EQ(InitRecDate(&date, bytes), 0);
    int32_t seconds = 0;
    ASSERT_EQ(ConvertRecDate(&date, &seconds), 0);
    // Read as unsigned, 0xD0 would be 208, out of range and ignored, giving 836476200. The signed
    // -48 adds 48 * 900 = 43200 to that.
    EXPECT_EQ(seconds, 836519400);
}

// ---- fs_rstat ------------------------------------------------------------------------

template <typename T>
T At(const uint8_t* bytes, size_t offset) {
    // Copying avoids a misaligned access: the 64-bit st_ino, for example, sits at offset 4.
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

// A successful call logs exactly these two lines in this order, so any extra message fails the
// comparison.
const std::vector<std::string> kStatLines = {"fs_rstat - ENTER\n",
                                             "fs_rstat - EXIT, result is No error\n"};

// One node as fs_rstat sees it. `seconds` is the expected conversion of `date`; apart from the
// name, the other fields are copied into the volume or node and must come back in the status
// record.
struct StatCase {
    const char* name;
    int32_t hostVolumeId;
    uint64_t id;
    uint32_t mode, nlink, uid, gid;
    uint32_t dataLength;
    RecordingDate date;
    int32_t seconds;
};

// The tests call fs_rstat through the fs_entry table and read the result as plain bytes. This
// checks the layout itself, independently of how the structure is declared on the test's side.
class StatTest : public ModuleTest {
protected:
    // Fills the status record, pre-set to sentinel bytes, and returns its bytes.
    std::vector<uint8_t> Stat(void* volume, IsoNode* node) {
        // The 16 extra bytes act as a guard area, so a write past the end of the record is
        // noticed.
        std::vector<uint8_t> bytes(sizeof(kern::stat) + 16, kSentinelByte);
        EXPECT_EQ(fs_entry.rstat(volume, node, reinterpret_cast<kern::stat*>(bytes.data())), 0);
        return bytes;
    }
    static void ExpectUntouched(const std::vector<uint8_t>& bytes) {
        // These four bytes lie between the size, which ends at 35, and the block size at 40.
        for (size_t i = 36; i < 40; ++i)
            EXPECT_EQ(bytes[i], kSentinelByte) << "byte " << i;
        // The last time ends at byte 55. Everything after it, including the guard area, must keep
        // the sentinel.
        for (size_t i = 56; i < bytes.size(); ++i)
            EXPECT_EQ(bytes[i], kSentinelByte) << "byte " << i;
    }
};

TEST_F(StatTest, EveryFieldAtItsOffset) {
    // The values are chosen to expose narrowing and sign errors: ids above 32 bits, a size of
    // 0xFFFFFFFF, user and group ids with the high bit set and a negative volume id.
    const StatCase cases[] = {
        {"Rock Ridge attributes", 7, (uint64_t{20} << 30) + 300, 0100640, 3, 1000, 100, 12345,
         {80, 1, 1, 12, 0, 0, 4}, 315572400},
        {"root directory", 9, 1, 040555, 0, 0, 0, 2048, {124, 3, 1, 0, 0, 0, 0}, 1709251200},
        {"size with its high bit set", 7, 0x123456789ull, 0100444, 1, 0, 0, 0xFFFFFFFFu,
         {100, 1, 1, 0, 0, 0, 0}, 946684800},
        {"before 1970", 7, 77, 0100444, 1, 0, 0, 1, {69, 6, 1, 0, 0, 0, 0}, 0},
        {"before the epoch by its offset", 7, 77, 0100444, 1, 0, 0, 1, {70, 1, 1, 0, 0, 0, 4},
         -3600},
        {"past 2038", 7, 77, 0120777, 1, 0xFFFFFFFFu, 0xFFFFFFFEu, 11, {200, 1, 1, 0, 0, 0, 0},
         kInt32Max},
        {"negative volume id", -5, 78, 0, 0, 0, 0, 0, {70, 1, 1, 0, 0, 0, 0}, 0},
    };
    for (const StatCase& c : cases) {
        SCOPED_TRACE(c.name);
        K().ClearLog();
        IsoVolume volume = {};
        volume.hostVolumeId = c.hostVolumeId;
        // The status comes from memory alone, so the volume needs no usable descriptor.
        volume.fd = -1;
        IsoNode node = {};
        node.id = c.id;
        node.rrAttr[0].st_mode = c.mode;
        node.rrAttr[0].st_nlink = c.nlink;
        node.rrAttr[0].st_uid = c.uid;
        node.rrAttr[0].st_gid = c.gid;
        // The big-endian copies are never reported.
        node.rrAttr[1].st_mode = 0x11111111;
        node.rrAttr[1].st_nlink = 0x22222222;
        node.rrAttr[1].st_uid = 0x33333333;
        node.rrAttr[1].st_gid = 0x44444444;
        node.dataLength = c.dataLength;
        // If this half were taken for the upper part of the size, the check at offset 32 would
        // find it.
        node.dataLengthBE = 0x55555555;
        node.recordingDate = c.date;
        node.blockSize = 2048;
        const IsoNode before = node;

        std::vector<uint8_t> st = Stat(&volume, &node);
        const uint8_t* b = st.data();
        EXPECT_EQ(At<int32_t>(b, 0), c.hostVolumeId) << "st_dev";
        EXPECT_EQ(At<uint64_t>(b, 4), c.id) << "st_ino";
        EXPECT_EQ(At<uint32_t>(b, 12), c.mode) << "st_mode";
        EXPECT_EQ(At<uint32_t>(b, 16), c.nlink) << "st_nlink";
        EXPECT_EQ(At<uint32_t>(b, 20), c.uid) << "st_uid";
        EXPECT_EQ(At<uint32_t>(b, 24), c.gid) << "st_gid";
        EXPECT_EQ(At<uint32_t>(b, 28), c.dataLength) << "st_size, low half";
        // The 32-bit length is widened without sign, so 0xFFFFFFFF stays a positive size of
        // 4294967295.
        EXPECT_EQ(At<uint32_t>(b, 32), 0u) << "st_size, high half";
        // A fixed value, independent of the node's own block size of 2048 set above.
        EXPECT_EQ(At<uint32_t>(b, 40), 65536u) << "st_blksize";
        // The node has a single recording date, so all three times carry the same value.
        EXPECT_EQ(At<int32_t>(b, 44), c.seconds) << "st_atime";
        EXPECT_EQ(At<int32_t>(b, 48), c.seconds) << "st_mtime";
        EXPECT_EQ(At<int32_t>(b, 52), c.seconds) << "st_ctime";
        ExpectUntouched(st);
        EXPECT_EQ(K().lines, kStatLines);
        EXPECT_EQ(std::memcmp(&node, &before, sizeof node), 0) << "the node is not changed";
    }
    EXPECT_TRUE(K().reads.empty());
}

TEST_F(StatTest, NodesOfAMountedVolume) {
    using namespace image;
    Record text = FileRecord("FILE.TXT;1", 25, 5000, PX(0100600, 2, 500, 50));
    // 08:30 less two hours is 06:30 UTC, which is the 1276583400 expected below.
    text.date = Date{110, 6, 15, 8, 30, 0, 8};   // 2010-06-15 08:30 two hours east
    ImageWriter w(30);
    w.PutDirectory(18, {DotRecord(18, 2048), DotDotRecord(18, 2048), text,
                        FileRecord("VIDEO.DAT;1", 26, 3 * 2048, XA(xa::kForm2 | xa::kReadAll))});
    Pvd pvd;
    // The root node takes its time from this record in the volume descriptor. A 1969 date converts
    // to 0, which is what the root case expects.
    pvd.root.date = Date{69, 12, 31, 0, 0, 0, 0};
    w.PutPvd(pvd);
    ASSERT_NE(Mount(w.Take()), nullptr);

    struct Case {
        const char* name;
        const char* component;   // null: the root
        uint32_t mode, nlink, uid, gid;
        uint32_t size;
        int32_t seconds;
    };
    // The CD-XA file is recorded with 3 * 2048 = 6144 bytes, but its size is reported in raw
    // sectors: 3 * 2352 = 7056. It has no Rock Ridge entries, so it shows the default mode and
    // zero links and owners.
    const Case cases[] = {
        {"root", nullptr, 040555, 0, 0, 0, 2048, 0},
        {"file with Rock Ridge attributes", "FILE.TXT", 0100600, 2, 500, 50, 5000, 1276583400},
        {"CD-XA file of three raw sectors", "VIDEO.DAT", 0100444, 0, 0, 0, 7056, 946684800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The root has id 1 and is reached through the volume. For the other cases walk overwrites
        // the id.
        uint64_t id = 1;
        IsoNode* node = &volume_->rootNode;
        if (c.component != nullptr) {
            ASSERT_EQ(fs_entry.walk(volume_, node, c.component, nullptr, &id), 0);
            // walk returns only an id; the node itself is looked up in the fake kernel's table
            // under volume and id.
            node = static_cast<IsoNode*>(K().nodes[{kVolumeId, id}].node);
        }
        // Mounting and walking log lines of their own, which would spoil the comparison with
        // kStatLines.
        K().ClearLog();
        // Taken after the walk, so that directory reads made on the way to the node are not blamed
        // on fs_rstat.
        size_t reads = K().reads.size();
        std::vector<uint8_t> st = Stat(volume_, node);
        const uint8_t* b = st.data();
        EXPECT_EQ(K().reads.size(), reads) << "the device is not read";
        EXPECT_EQ(At<int32_t>(b, 0), kVolumeId);
        EXPECT_EQ(At<uint64_t>(b, 4), id);
        EXPECT_EQ(At<uint32_t>(b, 12), c.mode);
        EXPECT_EQ(At<uint32_t>(b, 16), c.nlink);
        EXPECT_EQ(At<uint32_t>(b, 20), c.uid);
        EXPECT_EQ(At<uint32_t>(b, 24), c.gid);
        // One 64-bit read covers both halves of the size, offsets 28 to 35.
        EXPECT_EQ(At<int64_t>(b, 28), c.size);
        EXPECT_EQ(At<uint32_t>(b, 40), 65536u);
        for (size_t offset : {44, 48, 52})
            EXPECT_EQ(At<int32_t>(b, offset), c.seconds) << "time at " << offset;
        ExpectUntouched(st);
        EXPECT_EQ(K().lines, kStatLines);
        // Put balances the walk above; the root was not obtained by a walk and must not be
        // released here.
        if (c.component != nullptr)
            Put(id);
    }
}

}  // namespace
}  // namespace unit
