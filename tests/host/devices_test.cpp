// The host's devices through the kernel services the module calls: cue sheet
// reading, raw 2352-byte images under read_pos and READ CD, plain images and
// directories, memory devices, and the SG_IO translation of the raw command
// against a fake ioctl.
#include <gtest/gtest.h>
#include <scsi/sg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/device.h"
#include "host/cue_sheet.h"
#include "host/host.h"
#include "test_util.h"

using namespace hosttest;

namespace {

// ---- cue sheets ------------------------------------------------------------

struct CueCase {
    const char* name;
    const char* text;
    bool ok;
    int mode;             // of the first data track
    uint32_t startFrame;  // where in its file that track's INDEX 01 lies, in 2352-byte frames
    const char* file;     // its file, or, when refused, a piece of the reason
};

const CueCase kCueCases[] = {
    {"vcdimager", "FILE \"videocd.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                  "  TRACK 02 MODE2/2352\n    INDEX 00 00:06:59\n    INDEX 01 00:08:59\n",
     true, 2, 0, "videocd.bin"},
    {"mode1 with audio after", "REM a ripper\nFILE \"my disc.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n"
                               "TRACK 02 AUDIO\nPREGAP 00:02:00\nINDEX 01 10:00:00\n",
     true, 1, 0, "my disc.bin"},
    {"lower case, CRLF, unquoted", "file disc.bin binary\r\ntrack 1 mode1/2352\r\nindex 1 00:02:00\r\n", true, 1, 150,
     "disc.bin"},
    {"several FILEs", "FILE \"a.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\nFILE \"b.bin\" BINARY\n"
                      "TRACK 02 AUDIO\nINDEX 01 00:00:00\n",
     true, 1, 0, "a.bin"},
    {"audio only", "FILE \"cd.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 03:00:00\n",
     false, 0, 0, "audio tracks only"},
    {"audio first", "FILE \"cd.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 MODE1/2352\nINDEX 01 03:00:00\n",
     true, 1, 13500, "cd.bin"},
    {"cooked track", "FILE \"cd.iso\" BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\n", true, 1, 0, "cd.iso"},
    {"wave file", "FILE \"cd.wav\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", false, 0, 0, "audio tracks only"},
    {"data in a wave file", "FILE \"cd.wav\" WAVE\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n", false, 0, 0,
     "line 2: a data track in cd.wav, which is not a BINARY file"},
    {"no file", "TRACK 01 MODE1/2352\nINDEX 01 00:00:00\n", false, 0, 0, "line 1: a TRACK before any FILE"},
    {"empty", "", false, 0, 0, "names no FILE"},
    {"no index", "FILE \"a.bin\" BINARY\nTRACK 01 MODE1/2352\n", false, 0, 0, "track 1 ends without an INDEX 01"},
    {"bad time", "FILE \"a.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:61:00\n", false, 0, 0,
     "line 3: the time 00:61:00 is not mm:ss:ff"},
    {"frame 75", "FILE \"a.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:02:75\n", false, 0, 0,
     "line 3: the time 00:02:75 is not mm:ss:ff"},
    {"unknown type", "FILE \"a.bin\" BINARY\nTRACK 01 MODE3/2352\nINDEX 01 00:00:00\n", false, 0, 0,
     "line 2: the track type MODE3/2352 is none of"},
    {"tracks going backwards", "FILE \"a.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\nTRACK 03 AUDIO\n"
                               "INDEX 01 00:10:00\nTRACK 02 AUDIO\nINDEX 01 00:20:00\n",
     false, 0, 0, "line 6: track 2 comes after track 3: track numbers must go upwards"},
    {"tracks overlapping", "FILE \"a.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\nTRACK 02 AUDIO\n"
                           "INDEX 01 00:10:00\nTRACK 03 AUDIO\nINDEX 00 00:05:00\nINDEX 01 00:12:00\n",
     false, 0, 0, "line 7: track 3 starts at 00:05:00, not after track 2 in the same file"},
    {"index 00 after 01", "FILE \"a.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:02:00\nINDEX 00 00:00:00\n",
     false, 0, 0, "line 4: INDEX 00 must come first"},
    {"session skipped", "REM SESSION 01\nFILE \"a.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nREM SESSION 03\n"
                        "FILE \"b.bin\" BINARY\nTRACK 02 MODE1/2352\nINDEX 01 00:00:00\n",
     false, 0, 0, "line 5: session 03 after session 1: sessions must follow one another"},
};

TEST(CueSheet, Table) {
    for (const CueCase& c : kCueCases) {
        SCOPED_TRACE(c.name);
        host::CueSheet sheet;
        host::DiscLayout layout;
        std::string error;
        const std::vector<uint64_t> sizes(8, uint64_t{200000} * 2352);
        const bool ok = host::ParseCueSheet(c.text, &sheet, &error) &&
                        host::CueSheetLayout(sheet, sizes, &layout, &error);
        ASSERT_EQ(ok, c.ok) << error;
        if (c.ok) {
            const host::LayoutTrack* data = nullptr;
            for (const host::LayoutTrack& t : layout.tracks)
                if (!data && t.IsData()) data = &t;
            ASSERT_NE(data, nullptr);
            EXPECT_EQ(layout.files[data->file].name, c.file);
            EXPECT_EQ(data->mode, c.mode == 1 ? host::TrackMode::kMode1 : host::TrackMode::kMode2);
            EXPECT_EQ(data->offset / data->stride, c.startFrame);
        } else {
            EXPECT_NE(error.find(c.file), std::string::npos) << error;
        }
    }
}

TEST(CueSheet, CheckDevicePathReasons) {
    TempDir dir;
    WriteFile(dir / "missing.cue", "FILE \"gone.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n");
    WriteFile(dir / "two.cue", kCueCases[3].text);
    WriteFile(dir / "short.bin", std::string(1000, '\0'));
    WriteFile(dir / "short.cue", "FILE \"short.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n");
    std::string reason;
    EXPECT_FALSE(host::CheckDevicePath(dir / "missing.cue", &reason));
    EXPECT_EQ(reason, dir / "gone.bin" + ": No such file or directory (the FILE of line 1)");
    EXPECT_FALSE(host::CheckDevicePath(dir / "two.cue", &reason));
    EXPECT_EQ(reason, dir / "a.bin" + ": No such file or directory (the FILE of line 1)");
    EXPECT_FALSE(host::CheckDevicePath(dir / "short.cue", &reason));
    EXPECT_EQ(reason.rfind("unsupported cue sheet: ", 0), 0u) << reason;
    // A sheet of 64 KiB is read whole; a larger one is refused for its size,
    // not cut and refused for what the cut left.
    const std::string sheet = "FILE \"gone.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n";
    const auto padded = [&](size_t size) {
        std::string text = sheet;
        while (text.size() + 80 < size) text += "REM " + std::string(75, 'x') + "\n";
        return text + "REM " + std::string(size - text.size() - 5, 'x') + "\n";
    };
    WriteFile(dir / "whole.cue", padded(64 * 1024));
    WriteFile(dir / "large.cue", padded(64 * 1024 + 1));
    EXPECT_FALSE(host::CheckDevicePath(dir / "whole.cue", &reason));
    EXPECT_EQ(reason, dir / "gone.bin" + ": No such file or directory (the FILE of line 1)");
    EXPECT_FALSE(host::CheckDevicePath(dir / "large.cue", &reason));
    EXPECT_EQ(reason, "unsupported cue sheet: larger than 64 KiB");
    EXPECT_FALSE(host::CheckDevicePath(dir / "nothing.iso", &reason));
    EXPECT_EQ(reason, "No such file or directory");
    EXPECT_FALSE(host::CheckDevicePath(dir.path(), &reason));
    EXPECT_EQ(reason, "is a directory");

    // The module sees the refusal as a failed open.
    EXPECT_LT(kern::open((dir / "missing.cue").c_str(), 0), 0);
    EXPECT_EQ(*kern::_errnop(), -ENOENT);
}

// ---- raw images --------------------------------------------------------------

constexpr uint32_t kSectors = 20;

std::vector<uint8_t> ExpectedUser(uint32_t firstSector, int64_t pos, size_t count) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < count; ++i) {
        const uint64_t at = pos + i;
        out.push_back(UserByte(firstSector + static_cast<uint32_t>(at / kUser), at % kUser));
    }
    return out;
}

std::vector<uint8_t> ReadPos(int fd, int64_t pos, size_t count, long* result) {
    std::vector<uint8_t> buffer(count + 16, 0x5A);
    *result = kern::read_pos(fd, pos, buffer.data(), count);
    EXPECT_EQ(buffer[count], 0x5A) << "read_pos wrote past the count";
    buffer.resize(*result > 0 ? static_cast<size_t>(*result) : 0);
    return buffer;
}

class RawImage : public ::testing::TestWithParam<int> {};

TEST_P(RawImage, ReadPosPresentsUserData) {
    const int mode = GetParam();
    TempDir dir;
    WriteFile(dir / "disc.bin", hosttest::RawImage(kSectors, mode));
    int fd = kern::open((dir / "disc.bin").c_str(), 0);
    ASSERT_GE(fd, 0);

    struct {
        int64_t pos;
        size_t count;
        long expected;
    } reads[] = {
        {0, kUser, kUser},                               // one whole sector
        {16 * kUser, 882, 882},                          // the volume descriptor
        {3 * kUser + 100, 2 * kUser + 50, 2 * kUser + 50},   // unaligned, over three sectors
        {kUser - 1, 2, 2},                               // across one boundary
        {0, 40 * kUser, kSectors * kUser},               // more than the chunk, to the end
        {kSectors * kUser - 10, 100, 10},                // cut at the end
        {kSectors * kUser, 100, 0},                      // at the end
    };
    for (auto& r : reads) {
        SCOPED_TRACE(testing::Message() << "pos " << r.pos << " count " << r.count);
        long result = 0;
        auto got = ReadPos(fd, r.pos, r.count, &result);
        ASSERT_EQ(result, r.expected);
        EXPECT_EQ(got, ExpectedUser(0, r.pos, static_cast<size_t>(r.expected)));
    }

    kern::stat st;
    ASSERT_EQ(kern::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & kern::kTypeMask, kern::kTypeRegular);
    EXPECT_EQ(int64_t{st.st_size}, int64_t{kSectors} * kUser);
    kern::DeviceGeometry geometry{};
    ASSERT_EQ(kern::ioctl(fd, kern::kGetGeometry, &geometry), 0);
    EXPECT_EQ(geometry.bytesPerSector, kUser);
    EXPECT_EQ(kern::close(fd), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, RawImage, ::testing::Values(1, 2),
                         [](const auto& param_info) { return "Mode" + std::to_string(param_info.param); });

kern::ScsiPassThrough ReadCd(uint32_t lba, uint32_t count, void* buffer, uint32_t length) {
    kern::ScsiPassThrough r{};
    r.cdb[0] = 0xBE;
    r.cdb[2] = static_cast<uint8_t>(lba >> 24);
    r.cdb[3] = static_cast<uint8_t>(lba >> 16);
    r.cdb[4] = static_cast<uint8_t>(lba >> 8);
    r.cdb[5] = static_cast<uint8_t>(lba);
    r.cdb[8] = static_cast<uint8_t>(count);
    r.cdb[9] = 0xF8;
    r.cdbLength = 12;
    r.flags = kern::kScsiDataIn;
    r.buffer = buffer;
    r.bufferLength = length;
    r.timeout = 10'000'000;
    return r;
}

TEST(RawImageReadCd, WholeSectorsAndErrors) {
    TempDir dir;
    const auto image = hosttest::RawImage(kSectors, 2);
    WriteFile(dir / "VIDEO.BIN", image);
    int fd = kern::open((dir / "VIDEO.BIN").c_str(), 0);
    ASSERT_GE(fd, 0);

    std::vector<uint8_t> buffer(4 * kRaw, 0x5A);
    auto good = ReadCd(5, 3, buffer.data(), 3 * kRaw);
    ASSERT_EQ(kern::ioctl(fd, kern::kRawDeviceCommand, &good, sizeof(good)), 0);
    EXPECT_EQ(good.camStatus, kern::kCamRequestCompleted);
    EXPECT_EQ(good.scsiStatus, 0);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 3 * kRaw, image.begin() + 5 * kRaw));
    EXPECT_EQ(buffer[3 * kRaw], 0x5A);

    // A request that runs past the last sector is refused, and nothing is made up.
    std::fill(buffer.begin(), buffer.end(), 0x5A);
    uint8_t sense[32] = {};
    auto past = ReadCd(kSectors - 1, 2, buffer.data(), 2 * kRaw);
    past.senseBuffer = sense;
    past.senseLength = sizeof(sense);
    ASSERT_EQ(kern::ioctl(fd, kern::kRawDeviceCommand, &past, sizeof(past)), 0);
    EXPECT_EQ(past.camStatus, kern::kCamRequestCompleted);
    EXPECT_EQ(past.scsiStatus, host::kScsiCheckCondition);
    EXPECT_EQ(sense[2], 5);      // ILLEGAL REQUEST
    EXPECT_EQ(sense[12], 0x21);  // logical block address out of range
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0x5A; }));

    // Count 0 (a count of 256 cut to its low byte) is a good command that moves nothing.
    auto none = ReadCd(0, 0, buffer.data(), 0);
    ASSERT_EQ(kern::ioctl(fd, kern::kRawDeviceCommand, &none, sizeof(none)), 0);
    EXPECT_EQ(none.scsiStatus, 0);

    // What the image cannot answer truly: other fields of byte 9, a short buffer, other commands.
    auto noEcc = ReadCd(0, 1, buffer.data(), kRaw);
    noEcc.cdb[9] = 0x10;
    auto shortBuffer = ReadCd(0, 2, buffer.data(), kRaw);
    auto other = ReadCd(0, 1, buffer.data(), kRaw);
    other.cdb[0] = 0x28;
    for (auto* r : {&noEcc, &shortBuffer, &other}) {
        ASSERT_EQ(kern::ioctl(fd, kern::kRawDeviceCommand, r, sizeof(*r)), 0);
        EXPECT_EQ(r->scsiStatus, host::kScsiCheckCondition);
    }

    // The record's size must be what the module passes.
    EXPECT_EQ(kern::ioctl(fd, kern::kRawDeviceCommand, &good, 44), -1);
    EXPECT_EQ(*kern::_errnop(), -EINVAL);
    kern::close(fd);
}

TEST(RawImageReadCd, CueStartsAtTheFirstTracksIndex) {
    TempDir dir;
    // The two sectors of pregap before INDEX 01 carry the addresses before
    // block 0 in their headers, as on the disc.
    std::vector<uint8_t> image;
    std::vector<uint8_t> user(kUser);
    for (uint32_t i = 0; i < kSectors; ++i) {
        for (uint32_t k = 0; k < kUser; ++k) user[k] = UserByte(i, k);
        const auto sector = hosttest::RawSector(i - 2, 1, user.data());
        image.insert(image.end(), sector.begin(), sector.end());
    }
    WriteFile(dir / "disc.bin", image);
    WriteFile(dir / "disc.cue", "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 00 00:00:00\n"
                                "    INDEX 01 00:00:02\n  TRACK 02 AUDIO\n    INDEX 01 00:00:15\n");
    std::string reason;
    ASSERT_TRUE(host::CheckDevicePath(dir / "disc.cue", &reason)) << reason;
    int fd = kern::open((dir / "disc.cue").c_str(), 0);
    ASSERT_GE(fd, 0);
    long result = 0;
    EXPECT_EQ(ReadPos(fd, 0, kUser, &result), ExpectedUser(2, 0, kUser));
    std::vector<uint8_t> buffer(kRaw);
    auto r = ReadCd(0, 1, buffer.data(), kRaw);
    ASSERT_EQ(kern::ioctl(fd, kern::kRawDeviceCommand, &r, sizeof(r)), 0);
    EXPECT_EQ(r.scsiStatus, 0);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), image.begin() + 2 * kRaw));
    auto last = ReadCd(kSectors - 2, 1, buffer.data(), kRaw);
    ASSERT_EQ(kern::ioctl(fd, kern::kRawDeviceCommand, &last, sizeof(last)), 0);
    EXPECT_EQ(last.scsiStatus, host::kScsiCheckCondition);
    kern::close(fd);
}

// ---- plain images, directories, memory devices ----------------------------------

TEST(PlainDevices, ImageFileHasNoGeometryAndRefusesRawCommands) {
    TempDir dir;
    std::string bytes(3 * kUser, 'x');
    bytes[kUser] = 'y';
    // A .bin that is not raw (no sync pattern at sector 16) is a plain image too.
    std::string notRaw(17 * kRaw, '\0');
    WriteFile(dir / "plain.iso", bytes);
    WriteFile(dir / "cooked.bin", notRaw);
    for (const char* name : {"plain.iso", "cooked.bin"}) {
        SCOPED_TRACE(name);
        int fd = kern::open((dir / name).c_str(), 0);
        ASSERT_GE(fd, 0);
        kern::DeviceGeometry geometry{};
        EXPECT_EQ(kern::ioctl(fd, kern::kGetGeometry, &geometry), -1);
        EXPECT_EQ(*kern::_errnop(), -ENOTTY);
        std::vector<uint8_t> buffer(kRaw);
        auto r = ReadCd(0, 1, buffer.data(), kRaw);
        EXPECT_EQ(kern::ioctl(fd, kern::kRawDeviceCommand, &r, sizeof(r)), -1);
        EXPECT_EQ(*kern::_errnop(), -ENOTTY);
        EXPECT_STREQ(kern::strerror(*kern::_errnop()), "Inappropriate ioctl for device");
        kern::stat st;
        ASSERT_EQ(kern::fstat(fd, &st), 0);
        EXPECT_EQ(st.st_mode & kern::kTypeMask, kern::kTypeRegular);
        kern::close(fd);
    }
    int fd = kern::open((dir / "plain.iso").c_str(), 0);
    char c = 0;
    EXPECT_EQ(kern::read_pos(fd, kUser, &c, 1), 1);
    EXPECT_EQ(c, 'y');
    EXPECT_EQ(kern::read_pos(fd, -1, &c, 1), -1);
    EXPECT_EQ(*kern::_errnop(), -EINVAL);
    kern::close(fd);
    EXPECT_EQ(kern::read_pos(fd, 0, &c, 1), -1);
    EXPECT_EQ(*kern::_errnop(), -EBADF);
    EXPECT_EQ(kern::close(fd), -1);
}

// Small reads come from read-ahead windows, large ones from the file after
// what a window holds of their start, with what follows them in the same
// request: any request, in a window, across windows, starting in one and
// ending past it, right after a large one, or past the end, must read as the
// file's own bytes, and the same again once the windows hold them.
TEST(PlainDevices, SmallAndLargeReadsMatchTheFile) {
    TempDir dir;
    constexpr size_t kSize = 100000;   // not a whole number of windows
    std::vector<uint8_t> bytes(kSize);
    for (size_t i = 0; i < kSize; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    WriteFile(dir / "image.iso", bytes);
    int fd = kern::open((dir / "image.iso").c_str(), 0);
    ASSERT_GE(fd, 0);
    struct Case {
        int64_t pos;
        size_t count;
    };
    const Case cases[] = {{0, 1},          {0, 2048},      {2048, 2048},  {32767, 2},
                          {32768 - 100, 200}, {65536, 4096}, {4097, 4097},  {10, 70000},
                          {98304, 2048},   {99999, 1},     {99000, 2048}, {kSize, 1},
                          {200000, 10},    {kSize - 4096, 8192},
                          {40960, 2048},   {41000, 8000},  {60000, 20000}, {90000, 2048},
                          {91000, 30000},  {8192, 8192},   {16384, 2048},  {18432, 6000},
                          {24432, 40000},  {64432, 100}};
    for (int pass = 0; pass < 2; ++pass) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "pass " << pass << " pos " << c.pos << " count " << c.count);
            std::vector<uint8_t> got(c.count + 1, 0x5A);
            const long n = kern::read_pos(fd, c.pos, got.data(), c.count);
            const size_t expected =
                static_cast<size_t>(c.pos) >= kSize ? 0 : std::min(c.count, kSize - static_cast<size_t>(c.pos));
            ASSERT_EQ(n, static_cast<long>(expected));
            EXPECT_EQ(got[c.count], 0x5A) << "read_pos wrote past the count";
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, bytes.begin() + c.pos));
        }
    }
    kern::close(fd);
}

// A device over bytes in memory that fails every read reaching past
// `failFrom` with EIO (after delivering nothing), and notes which thread
// asked for what.
class LoggingDevice : public host::Device {
public:
    LoggingDevice(std::vector<uint8_t> bytes, uint64_t failFrom) : bytes_(std::move(bytes)), failFrom_(failFrom) {}
    long ReadPos(int64_t pos, void* buffer, size_t count) override {
        {
            std::lock_guard lock(mutex_);
            requests_.push_back({std::this_thread::get_id(), pos, count});
        }
        if (pos < 0)
            return -EINVAL;
        const uint64_t start = static_cast<uint64_t>(pos);
        if (start + count > failFrom_ && start < bytes_.size())
            return -EIO;
        if (start >= bytes_.size())
            return 0;
        const size_t n = std::min<size_t>(count, bytes_.size() - start);
        std::memcpy(buffer, bytes_.data() + start, n);
        return static_cast<long>(n);
    }
    int Stat(kern::stat* st) override {
        *st = {};
        st->st_size = static_cast<int64_t>(bytes_.size());
        return 0;
    }
    // Requests made by `thread`, and by every other thread.
    std::pair<size_t, size_t> RequestsBy(std::thread::id thread) {
        std::lock_guard lock(mutex_);
        const auto mine = static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                            [&](const Request& r) { return r.thread == thread; }));
        return {mine, requests_.size() - mine};
    }

private:
    struct Request {
        std::thread::id thread;
        int64_t pos;
        size_t count;
    };
    std::vector<uint8_t> bytes_;
    uint64_t failFrom_;
    std::mutex mutex_;
    std::vector<Request> requests_;
};

std::vector<uint8_t> Pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 13 + i / 509);
    return bytes;
}

struct Read {
    int64_t pos;
    size_t count;
};

// What a program reading a disc in order asks for: directory blocks, then
// files one after another as their whole blocks and the partial block that
// ends them, a large file in pieces, a jump back to a directory and one
// forward, reads across the end of the device and past it.
std::vector<Read> DiscOrderReads(size_t size) {
    std::vector<Read> reads = {{32768, 2048}, {34816, 2048}, {36864, 2048}, {40960, 2048}};
    int64_t at = 65536;
    for (size_t k = 0; k < 60; ++k) {
        const size_t length = 2048 + (k * 7919) % 60000;
        const size_t whole = length / 2048 * 2048;
        if (whole > 0)
            reads.push_back({at, whole});
        if (length > whole)
            reads.push_back({at + static_cast<int64_t>(whole), length - whole});
        at += static_cast<int64_t>((length + 2047) / 2048 * 2048);
    }
    for (int piece = 0; piece < 6; ++piece, at += 512 * 1024)
        reads.push_back({at, 512 * 1024});
    reads.push_back({36864, 2048});
    reads.push_back({at + 300000, 100000});
    reads.push_back({at + 400000, 100000});
    reads.push_back({static_cast<int64_t>(size) - 70000, 200000});
    reads.push_back({static_cast<int64_t>(size) - 2048, 2048});
    reads.push_back({static_cast<int64_t>(size), 8192});
    return reads;
}

// On a seek-bound device the windows are larger and reads going forward are
// read ahead by threads of the device's own. With and without that, every
// read gives what the device holds: all of it when the read ends before the
// failing part, else a run of the true bytes from the read's start (how
// long depends on what the windows held) or the failure, never a byte past
// the count. Once the reads go forward the reader's thread asks the
// device for nothing itself.
TEST(SeekBoundReadAhead, ReadsAsWithoutIt) {
    constexpr size_t kSize = 6 * 1024 * 1024 + 1000;
    const std::vector<uint8_t> truth = Pattern(kSize);
    for (const uint64_t failFrom : {uint64_t{UINT64_MAX}, uint64_t{3 * 1024 * 1024 + 5000}}) {
        SCOPED_TRACE(testing::Message() << "failing from " << failFrom);
        auto plainInner = std::make_unique<LoggingDevice>(truth, failFrom);
        auto boundInner = std::make_unique<LoggingDevice>(truth, failFrom);
        LoggingDevice* bound = boundInner.get();
        auto plain = host::WithReadAhead(std::move(plainInner), false);
        auto seekBound = host::WithReadAhead(std::move(boundInner), true);
        for (const Read& r : DiscOrderReads(kSize)) {
            SCOPED_TRACE(testing::Message() << "pos " << r.pos << " count " << r.count);
            const uint64_t start = static_cast<uint64_t>(r.pos);
            const size_t held = start < kSize ? std::min<size_t>(r.count, kSize - start) : 0;
            const bool failing = start < kSize && start + r.count > failFrom;
            for (host::Device* device : {plain.get(), seekBound.get()}) {
                std::vector<uint8_t> got(r.count + 1, 0x5A);
                const long n = device->ReadPos(r.pos, got.data(), r.count);
                EXPECT_EQ(got[r.count], 0x5A) << "read past the count";
                if (!failing) {
                    ASSERT_EQ(n, static_cast<long>(held));
                } else if (n >= 0) {
                    ASSERT_LE(start + static_cast<uint64_t>(n), failFrom) << "a byte of the failing part";
                } else {
                    EXPECT_EQ(n, -EIO);
                }
                if (n > 0) {
                    EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, truth.begin() + r.pos));
                }
            }
        }
        if (failFrom == UINT64_MAX) {
            const auto [mine, others] = bound->RequestsBy(std::this_thread::get_id());
            EXPECT_GT(others, 10u) << "nothing was read ahead";
            EXPECT_LT(mine, 15u) << "the reader kept asking the device itself";
        }
    }
}

// A server that forks into the background after opening its image (a
// mount) reads ahead in the child: the read-ahead threads of the parent
// are not there, and reading must neither wait for them nor go wrong.
TEST(SeekBoundReadAhead, ReadsInAForkedChild) {
    constexpr size_t kSize = 2 * 1024 * 1024;
    const std::vector<uint8_t> bytes = Pattern(kSize);
    auto device = host::WithReadAhead(std::make_unique<LoggingDevice>(bytes, UINT64_MAX), true);
    std::vector<uint8_t> got(100000);
    const auto readForward = [&](int64_t from) {
        for (int64_t pos = from; pos < static_cast<int64_t>(kSize); pos += 100000) {
            const long n = device->ReadPos(pos, got.data(), got.size());
            const size_t want = std::min<size_t>(got.size(), kSize - static_cast<size_t>(pos));
            if (n != static_cast<long>(want) || !std::equal(got.begin(), got.begin() + n, bytes.begin() + pos))
                return false;
        }
        return true;
    };
    ASSERT_TRUE(readForward(0));   // the parent's threads have read to the end and wait
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(60);   // a child waiting for threads that are not there dies here
        ::_exit(readForward(3000) && readForward(0) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// Descriptors of one image share its device while one of them is open; a
// file put in its place is read as itself, and a descriptor closed leaves
// the other reading.
TEST(PlainDevices, OpensOfOneFileShareItsDevice) {
    TempDir dir;
    const std::vector<uint8_t> first = Pattern(200000);
    std::vector<uint8_t> changed = first;
    for (uint8_t& byte : changed)
        byte = static_cast<uint8_t>(~byte);
    const std::vector<uint8_t>& second = changed;
    WriteFile(dir / "image.iso", first);
    const int a = kern::open((dir / "image.iso").c_str(), 0);
    ASSERT_GE(a, 0);
    uint8_t block[2048];
    ASSERT_EQ(kern::read_pos(a, 4096, block, sizeof(block)), 2048);
    const int b = kern::open((dir / "image.iso").c_str(), 0);
    ASSERT_GE(b, 0);
    EXPECT_NE(a, b);
    WriteFile(dir / "new.iso", second);
    ASSERT_EQ(::rename((dir / "new.iso").c_str(), (dir / "image.iso").c_str()), 0);
    const int c = kern::open((dir / "image.iso").c_str(), 0);
    ASSERT_GE(c, 0);
    for (const auto& [fd, bytes] : {std::pair{a, &first}, std::pair{b, &first}, std::pair{c, &second}}) {
        ASSERT_EQ(kern::read_pos(fd, 100000, block, sizeof(block)), 2048);
        EXPECT_TRUE(std::equal(block, block + 2048, bytes->begin() + 100000)) << "descriptor " << fd;
    }
    kern::close(a);
    ASSERT_EQ(kern::read_pos(b, 150000, block, sizeof(block)), 2048);
    EXPECT_TRUE(std::equal(block, block + 2048, first.begin() + 150000));
    kern::close(b);
    kern::close(c);
}

TEST(PlainDevices, DirectoryOpensAndShowsItsType) {
    TempDir dir;
    int fd = kern::open(dir.path().c_str(), 0);
    ASSERT_GE(fd, 0);
    kern::DeviceGeometry geometry{};
    EXPECT_LT(kern::ioctl(fd, kern::kGetGeometry, &geometry), 0);
    kern::stat st;
    ASSERT_EQ(kern::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & kern::kTypeMask, kern::kTypeDir);
    EXPECT_EQ(kern::close(fd), 0);
}

TEST(PlainDevices, MemoryDevice) {
    static const uint8_t bytes[] = {1, 2, 3, 4, 5};
    host::RegisterMemoryDevice("mem:test", bytes, sizeof(bytes));
    std::string reason;
    EXPECT_TRUE(host::CheckDevicePath("mem:test", &reason));
    int fd = kern::open("mem:test", 0);
    ASSERT_GE(fd, 0);
    uint8_t buffer[8] = {};
    EXPECT_EQ(kern::read_pos(fd, 3, buffer, sizeof(buffer)), 2);
    EXPECT_EQ(buffer[0], 4);
    EXPECT_EQ(buffer[1], 5);
    EXPECT_EQ(kern::read_pos(fd, 5, buffer, 1), 0);
    kern::stat st;
    ASSERT_EQ(kern::fstat(fd, &st), 0);
    EXPECT_EQ(int64_t{st.st_size}, 5);
    EXPECT_EQ(st.st_mode & kern::kTypeMask, kern::kTypeRegular);
    kern::close(fd);
    host::UnregisterMemoryDevice("mem:test");
    EXPECT_LT(kern::open("mem:test", 0), 0);
}

// ---- SG_IO translation -------------------------------------------------------------

struct FakeDrive {
    int calls = 0;
    int fd = -1;
    unsigned long request = 0;
    sg_io_hdr_t seen{};
    uint8_t cdb[16] = {};
    // What the drive answers.
    int failWith = 0;
    uint8_t status = 0;
    uint16_t hostStatus = 0;
    uint16_t driverStatus = 0;
};
FakeDrive gDrive;

int FakeIoctl(int fd, unsigned long request, void* arg) {
    ++gDrive.calls;
    gDrive.fd = fd;
    gDrive.request = request;
    auto* io = static_cast<sg_io_hdr_t*>(arg);
    gDrive.seen = *io;
    std::memcpy(gDrive.cdb, io->cmdp, io->cmd_len);
    if (gDrive.failWith) {
        errno = gDrive.failWith;
        return -1;
    }
    io->status = gDrive.status;
    io->host_status = gDrive.hostStatus;
    io->driver_status = gDrive.driverStatus;
    return 0;
}

TEST(ScsiTranslation, CommandReachesSgIoAsGiven) {
    gDrive = {};
    std::vector<uint8_t> buffer(2 * kRaw);
    uint8_t sense[20];
    auto r = ReadCd(0x01020304, 2, buffer.data(), 2 * kRaw);
    r.senseBuffer = sense;
    r.senseLength = sizeof(sense);
    ASSERT_EQ(host::SendScsiCommand(7, &r, FakeIoctl), 0);
    EXPECT_EQ(gDrive.calls, 1);
    EXPECT_EQ(gDrive.fd, 7);
    EXPECT_EQ(gDrive.request, static_cast<unsigned long>(SG_IO));
    EXPECT_EQ(gDrive.seen.interface_id, 'S');
    EXPECT_EQ(gDrive.seen.cmd_len, 12);
    const uint8_t expected[12] = {0xBE, 0, 1, 2, 3, 4, 0, 0, 2, 0xF8, 0, 0};
    EXPECT_EQ(std::memcmp(gDrive.cdb, expected, 12), 0);
    EXPECT_EQ(gDrive.seen.dxfer_direction, SG_DXFER_FROM_DEV);
    EXPECT_EQ(gDrive.seen.dxferp, buffer.data());
    EXPECT_EQ(gDrive.seen.dxfer_len, 2 * kRaw);
    EXPECT_EQ(gDrive.seen.sbp, sense);
    EXPECT_EQ(gDrive.seen.mx_sb_len, sizeof(sense));
    EXPECT_EQ(gDrive.seen.timeout, 10000u);   // ten seconds in milliseconds

    // Direction and timeout edge cases.
    auto out = ReadCd(0, 1, buffer.data(), kRaw);
    out.flags = 0;
    out.timeout = 1500;   // 1.5 ms: rounded up, not cut to "none"
    ASSERT_EQ(host::SendScsiCommand(7, &out, FakeIoctl), 0);
    EXPECT_EQ(gDrive.seen.dxfer_direction, SG_DXFER_TO_DEV);
    EXPECT_EQ(gDrive.seen.timeout, 2u);
    auto noData = ReadCd(0, 0, nullptr, 0);
    ASSERT_EQ(host::SendScsiCommand(7, &noData, FakeIoctl), 0);
    EXPECT_EQ(gDrive.seen.dxfer_direction, SG_DXFER_NONE);

    // A command block that does not fit is refused before the drive sees it.
    const int callsBefore = gDrive.calls;
    for (uint8_t length : {0, 17}) {
        auto bad = ReadCd(0, 1, buffer.data(), kRaw);
        bad.cdbLength = length;
        EXPECT_EQ(host::SendScsiCommand(7, &bad, FakeIoctl), -EINVAL);
    }
    EXPECT_EQ(gDrive.calls, callsBefore);
}

TEST(ScsiTranslation, StatusMapping) {
    struct {
        const char* name;
        int failWith;
        uint8_t status;
        uint16_t hostStatus, driverStatus;
        int result;
        uint8_t scsiStatus, camStatus;
    } cases[] = {
        {"good", 0, 0, 0, 0, 0, 0, kern::kCamRequestCompleted},
        {"check condition with sense", 0, 2, 0, 0x08, 0, 2, kern::kCamRequestCompleted},
        {"host adapter error", 0, 0, 0x01, 0, 0, 0, host::kCamRequestError},
        {"host timeout", 0, 0, 0x03, 0, 0, 0, host::kCamTimeout},
        {"driver error", 0, 0, 0, 0x04, 0, 0, host::kCamRequestError},
        {"ioctl fails", EIO, 0, 0, 0, -EIO, 0xAA, 0xBB},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        gDrive = {};
        gDrive.failWith = c.failWith;
        gDrive.status = c.status;
        gDrive.hostStatus = c.hostStatus;
        gDrive.driverStatus = c.driverStatus;
        uint8_t buffer[kRaw];
        auto r = ReadCd(16, 1, buffer, kRaw);
        r.scsiStatus = 0xAA;   // left alone when the ioctl fails
        r.camStatus = 0xBB;
        EXPECT_EQ(host::SendScsiCommand(3, &r, FakeIoctl), c.result);
        EXPECT_EQ(r.scsiStatus, c.scsiStatus);
        EXPECT_EQ(r.camStatus, c.camStatus);
    }
}

}  // namespace
