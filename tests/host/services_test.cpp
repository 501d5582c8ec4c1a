// The small kernel services: status texts, errno mapping, the per-thread
// error number, new_path, the byte swap and the debug log's escaping; and
// the loading of a library when first needed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "host/host.h"
#include "host/shared_library.h"

namespace {

// Checks the kernel-style helpers by what a caller can observe: returned statuses and texts, state
// kept per thread, bytes written to a descriptor, and how often a loader runs. The status tests
// walk tables in which one row holds a status and every answer expected for it. The debug log
// tests share a fixture that turns the log into a pipe, so a message is written by dprintf, read
// back by Drain and compared byte for byte. The log setting outlasts a single call, so the fixture
// switches it off again before it closes the pipe.
TEST(Services, StatusTexts) {
    struct {
        kern::status_t status;
        // An unknown status shows its 32 bits as eight hex digits: 7 is padded with zeros, and the
        // negative 0x80001234 carries no sign.
        const char* text;
        // A negated errno comes back positive, and a status with no counterpart becomes EIO.
        // kBadValue also gives EIO, although its text is the one for EINVAL.
        int err;
    } cases[] = {
        {0, "No error", 0},
        {kern::kNoMemory, "Out of memory", ENOMEM},
        {kern::kBadValue, "Invalid argument", EIO},
        {kern::kEntryNotFound, "No such file or directory", ENOENT},
        {kern::kIsADirectory, "Is a directory", EISDIR},
        {kern::kNotADirectory, "Not a directory", ENOTDIR},
        {kern::kBadBlockSize, "Invalid block size", EIO},
        {kern::kRawReadFailed, "Raw device read failed", EIO},
        {-EIO, "Input/output error", EIO},
        {-ENOTTY, "Inappropriate ioctl for device", ENOTTY},
        {host::kTooManyLinks, "Too many levels of symbolic links", ELOOP},
        {7, "Unknown status 0x00000007", EIO},
        {static_cast<kern::status_t>(0x80001234u), "Unknown status 0x80001234", EIO},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_STREQ(kern::strerror(c.status), c.text);
        EXPECT_EQ(host::StatusText(c.status), c.text);
        EXPECT_EQ(host::ErrnoFromStatus(c.status), c.err);
    }
    // The way back yields a negated errno, not a kernel status, so kEntryNotFound does not survive
    // a round trip: it becomes ENOENT, then -ENOENT.
    EXPECT_EQ(host::StatusFromErrno(ENOENT), -ENOENT);
}

// What the programs above the host learn from a status.
TEST(Services, StatusMeanings) {
    struct {
        kern::status_t status;
        // Negated errnos count as host errors down to -4095; the -4096 row is the first value
        // outside that range.
        bool hostError, hidden, noEntry, notAVolume;
        // In a lookup, kBadValue (a hidden record) turns into kEntryNotFound; the other rows pass
        // through unchanged.
        kern::status_t lookup;
    } cases[] = {
        {kern::kBadValue, false, true, false, true, kern::kEntryNotFound},
        {kern::kEntryNotFound, false, false, true, false, kern::kEntryNotFound},
        {kern::kNoMemory, false, false, false, false, kern::kNoMemory},
        {kern::kNotADirectory, false, false, false, false, kern::kNotADirectory},
        {kern::kRawReadFailed, true, false, false, false, kern::kRawReadFailed},
        {-EIO, true, false, false, false, -EIO},
        {-4095, true, false, false, false, -4095},
        {-4096, false, false, false, false, -4096},
        {host::kTooManyLinks, true, false, false, false, host::kTooManyLinks},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(host::StatusText(c.status));
        EXPECT_EQ(host::IsHostError(c.status), c.hostError);
        EXPECT_EQ(host::IsHiddenRecord(c.status), c.hidden);
        EXPECT_EQ(host::IsNoEntry(c.status), c.noEntry);
        EXPECT_EQ(host::IsNotAVolume(c.status), c.notAVolume);
        EXPECT_EQ(host::LookupStatus(c.status), c.lookup);
    }
    EXPECT_FALSE(host::IsHostError(0));
}

TEST(Services, TextsAndErrorNumbersBelongToTheirThread) {
    // Held across the other thread's calls: a text buffer shared between threads would have been
    // overwritten by the time it is compared.
    const char* mine = kern::strerror(7);
    *kern::_errnop() = -EIO;
    std::thread other([] {
        // A new thread starts from 0, even though its creator has already stored -EIO.
        EXPECT_EQ(*kern::_errnop(), 0);
        *kern::_errnop() = -ENOENT;
        // Statuses 0x100 to 0x163 are all unknown and all different, so each call has to format a
        // new text.
        for (int i = 0; i < 100; ++i)
            kern::strerror(0x100 + i);
    });
    other.join();
    EXPECT_STREQ(mine, "Unknown status 0x00000007");
    EXPECT_EQ(*kern::_errnop(), -EIO);
}

TEST(Services, NewPathSwapAndHeap) {
    char* copy = nullptr;
    const char target[] = "../a/b";
    ASSERT_EQ(kern::new_path(target, &copy), kern::kOk);
    EXPECT_STREQ(copy, target);
    // The result must be a separate allocation, which the caller releases.
    EXPECT_NE(copy, target);
    std::free(copy);
    EXPECT_EQ(kern::new_path(nullptr, &copy), kern::kBadValue);
    EXPECT_EQ(kern::__swap_int32(0x11223344u), 0x44332211u);
    void* p = kern::calloc(4, 8);
    ASSERT_NE(p, nullptr);
    // 4 * 8 is 32 bytes, so index 31 is the last one: the size must be the product, zeroed to its
    // end.
    EXPECT_EQ(static_cast<char*>(p)[31], 0);
    kern::free(p);
}

class DebugLog : public ::testing::Test {
protected:
    void SetUp() override {
        // The write end stays open in this process, so a blocking read on the drained pipe would
        // hang; with O_NONBLOCK it returns -1 and ends Drain's loop.
        ASSERT_EQ(pipe2(fds_, O_NONBLOCK), 0);
        host::SetDebugLog(true, fds_[1]);
    }
    void TearDown() override {
        // The log goes off first, so that nothing is written to a descriptor number that is closed
        // or already reused.
        host::SetDebugLog(false);
        close(fds_[0]);
        close(fds_[1]);
    }
    std::string Drain() {
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = read(fds_[0], buffer, sizeof(buffer))) > 0)
            out.append(buffer, static_cast<size_t>(n));
        return out;
    }
    // TearDown runs even when SetUp fails; close(-1) then just fails and touches no other
    // descriptor.
    int fds_[2] = {-1, -1};
};

TEST_F(DebugLog, EscapesControlCharactersAndKeepsOneLine) {
    kern::dprintf("File Name is %s\n", "a\x1b[31mb\tc");
    EXPECT_EQ(Drain(), "File Name is a\\x1b[31mb\\x09c\n");
    // Only the final newline ends the line; an earlier one is escaped, so one call cannot pass for
    // two log lines.
    kern::dprintf("two\nlines\n");
    EXPECT_EQ(Drain(), "two\\x0alines\n");
    kern::dprintf("no newline %d", 5);
    EXPECT_EQ(Drain(), "no newline 5\n");
    kern::dprintf("%s", "\x7f\x01");
    EXPECT_EQ(Drain(), "\\x7f\\x01\n");
    // Long enough to show that a message is not cut at a small fixed size.
    const std::string longName(3000, 'n');
    kern::dprintf("fs_read - EXIT, result is %s\n", longName.c_str());
    EXPECT_EQ(Drain(), "fs_read - EXIT, result is " + longName + "\n");
    const std::string bytes = "caf\xc3\xa9";   // bytes above 0x7f pass as they are
    kern::dprintf("%s\n", bytes.c_str());
    EXPECT_EQ(Drain(), bytes + "\n");
}

TEST_F(DebugLog, SilentWhenDisabled) {
    // The descriptor is still a working pipe, so the silence comes from the flag alone.
    host::SetDebugLog(false, fds_[1]);
    kern::dprintf("fs_rstat - ENTER\n");
    EXPECT_EQ(Drain(), "");
    host::SetDebugLog(true, fds_[1]);
    kern::dprintf("fs_rstat - ENTER\n");
    EXPECT_EQ(Drain(), "fs_rstat - ENTER\n");
}

// A library that cannot be loaded says what needs it and which package
// brings it, once for every caller; one that loads gives its functions.
TEST(SharedLibrary, LoadsOnceAndSaysWhyNot) {
    int loads = 0;
    host::OnceLoaded missing;
    const auto load = [&](std::string* why) {
        ++loads;
        return host::OpenSharedLibrary({"libisofs-test-none.so.9", "libisofs-test-none.so.8"}, "tests",
                                       "libnone", "libnone9", why) != nullptr;
    };
    for (int i = 0; i < 2; ++i) {
        // Empty on each pass: the second Get must fill in the remembered reason without running
        // load again, which is why loads stays at 1.
        std::string why;
        EXPECT_FALSE(missing.Get(load, &why));
        // rfind with position 0 matches only at the start, so this tests for a prefix.
        EXPECT_EQ(why.rfind("tests need libnone (Debian's libnone9): ", 0), 0u) << why;
        EXPECT_NE(why.find("libisofs-test-none.so.8"), std::string::npos) << "the loader's reason: " << why;
    }
    EXPECT_EQ(loads, 1);

    std::string why;
    // Needs a real zlib on the machine running the tests.
    void* zlib = host::OpenSharedLibrary({"libz.so.1"}, "tests", "zlib", "zlib1g", &why);
    ASSERT_NE(zlib, nullptr) << why;
    const char* (*version)() = nullptr;
    EXPECT_TRUE(host::TakeSymbol(zlib, "zlibVersion", &version));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version()[0], '1');
    EXPECT_FALSE(host::TakeSymbol(zlib, "no_such_function_here", &version));
}

}  // namespace
