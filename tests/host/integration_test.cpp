// The real module mounted through the host: images that genisoimage makes at
// test time from a tree built here (files, directories, relative and
// absolute symbolic links, link loops), resolved, listed and read through the
// Volume API; the same image as raw 2352-byte sectors behind a .cue and a
// .bin; and, where the machine allows it, through a loop device.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "host/host.h"
#include "test_util.h"

using namespace hosttest;
namespace fs = std::filesystem;

namespace {

// Tests compare whole reads with this text, so the final newline counts: a correct read of the
// file yields exactly 13 bytes. The same text fills small files in several trees below.
constexpr const char* kFileText = "hello, world\n";
constexpr const char* kDeepText = "deep\n";

// Returns what system() returns: 0 when the command exits with status zero, otherwise an encoded
// wait status or -1. Callers therefore compare with 0 and do not read the value as an exit code.
int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Standard output of a command, without its last newline; empty on failure.
std::string Capture(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[256];
        for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
            out.append(buffer, n);
        // Output from a command that ends with a nonzero status is dropped, so callers need just
        // one test, for an empty string. A pipe that cannot be opened leads to the same result.
        if (pclose(pipe) != 0)
            out.clear();
    }
    // Strips all trailing newlines, not just one: "/dev/loop0\n" becomes "/dev/loop0", which can
    // then go into a path or another command.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The tree the image is made from; the links' targets are the oracle below.
void BuildTree(const std::string& root) {
    // The root itself is created here too, so it need not exist beforehand.
    fs::create_directories(root + "/dir/sub");
    WriteFile(root + "/dir/file.txt", kFileText);
    WriteFile(root + "/dir/sub/deep.txt", kDeepText);
    std::vector<uint8_t> big(300000);
    // The low byte of i * 13 repeats every 256 bytes, so on its own it would make all 2048-byte
    // sectors look alike. Adding i >> 11 shifts the pattern by one per sector: byte 0 is 0, byte
    // 2048 is 1. The shift stops at 146, so no two sectors start with the same byte and a read
    // from the wrong sector shows up.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 13 + (i >> 11));
    WriteFile(root + "/big.bin", big);
    // Link targets resolve from the link's own directory: from /dir this climbs to the root and
    // comes back down to /dir/sub.
    fs::create_symlink("../dir/sub", root + "/dir/up");
    fs::create_symlink("dir/file.txt", root + "/rel");
    fs::create_symlink("/dir/file.txt", root + "/abs");
    fs::create_symlink("dir", root + "/dirlink");
    fs::create_symlink("/dir/sub", root + "/absdir");
    // loop1 and loop2 point at each other and self at itself, so following any of them never ends
    // by itself. create_symlink does not look at the target, which is why these and the dangling
    // link can be made at all.
    fs::create_symlink("loop2", root + "/loop1");
    fs::create_symlink("loop1", root + "/loop2");
    fs::create_symlink("self", root + "/self");
    fs::create_symlink("nowhere", root + "/dangling");
    // The -h flag stamps the links themselves. Without it touch would follow them, fail on the
    // loops and create the file "nowhere" behind the dangling link, adding a name that the listing
    // test does not expect.
    Shell("find '" + root + "' -exec touch -h -d @1600000000 {} +");
}

// The image and the loaded module are built once per suite and shared through static pointers,
// while each test mounts a volume of its own. Tests must drop their nodes and readers before
// TearDown, which checks the reference count. A derived fixture chooses another image by
// overriding image().
class Mounted : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        BuildTree(*dir_ / "tree");
        // The / operator binds tighter than +, so the directory and the file name are joined
        // before the quotes are put around them. -R writes Rock Ridge records, which hold the long
        // lower-case names and the symbolic links; the tests depend on both.
        ASSERT_EQ(Shell("genisoimage -quiet -R -o '" + *dir_ / "disc.iso" + "' '" + *dir_ / "tree" + "'"), 0);
        std::string error;
        module_ = new std::shared_ptr<const host::Module>(host::LoadModule(ISOFS_TEST_MODULE, &error));
        ASSERT_TRUE(*module_) << error;
    }
    static void TearDownTestSuite() {
        // The pointers go back to null because a derived suite runs the same set-up again on the
        // same static members.
        delete module_;
        delete dir_;
        module_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override {
        std::string reason;
        // image() is virtual and may write its file when first called, so this call also makes
        // sure that the image exists before Mount opens it.
        ASSERT_TRUE(host::CheckDevicePath(image(), &reason)) << reason;
        kern::status_t status = -1;
        volume_ = host::Volume::Mount(*module_, image(), &status);
        ASSERT_TRUE(volume_) << host::StatusText(status);
    }
    void TearDown() override {
        // TearDown runs even when SetUp has failed, and then there is no volume to ask.
        if (volume_) {
            // By now the test body's local handles have been destroyed, so any count above 1 means
            // that something still holds a node. The check has to come before reset(), which
            // destroys the volume.
            EXPECT_EQ(volume_->ReferenceCount(), 1u) << "a reference was not given back";
        }
        volume_.reset();
    }
    virtual std::string image() const { return *dir_ / "disc.iso"; }

    // Reads a whole file in one call with room for 100 bytes more than Stat reports, then cuts the
    // string to what was delivered. For a 13-byte file it asks for 113 and must get 13; a read
    // running past the end of the file would show as a longer string. It uses EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    std::string ReadAll(const host::Node& node) {
        kern::stat st;
        EXPECT_EQ(volume_->Stat(node, &st), kern::kOk);
        std::string bytes(static_cast<size_t>(st.st_size) + 100, '\0');
        size_t done = 0;
        EXPECT_EQ(volume_->Read(node, 0, bytes.data(), bytes.size(), &done), kern::kOk);
        bytes.resize(done);
        return bytes;
    }
    // Returns just the id; the node goes away on return, so calling this leaves no reference
    // behind for TearDown to find.
    uint64_t IdOf(const std::string& path, bool followLast = false) {
        host::Node node;
        EXPECT_EQ(volume_->Resolve(path, {followLast}, &node), kern::kOk) << path;
        return node.id();
    }

    static TempDir* dir_;
    static std::shared_ptr<const host::Module>* module_;
    std::unique_ptr<host::Volume> volume_;
};
TempDir* Mounted::dir_ = nullptr;
std::shared_ptr<const host::Module>* Mounted::module_ = nullptr;

// A directory nested deeper than eight levels is relocated by the mastering
// tool: its own record, in rr_moved, carries the relocation mark and lists
// as hidden, the listing going on past it; the directory lists, with its
// contents, at its placeholder. A reader that is not open stops at once.
TEST(Listing, RelocatedRecordIsHiddenAndTheListingGoesOn) {
    TempDir dir;
    std::string deep = dir / "tree";
    // Adds /a to /i, nine levels below the tree, one beyond the eight. The std::string around "/"
    // is needed because adding a char to a literal would move a pointer and not append.
    for (char c = 'a'; c <= 'i'; ++c)
        deep += std::string("/") + c;
    fs::create_directories(deep);
    WriteFile(deep + "/end.txt", kFileText);
    ASSERT_EQ(Shell("genisoimage -quiet -R -o '" + dir / "disc.iso" + "' '" + dir / "tree" + "'"), 0);
    std::string error;
    auto module = host::LoadModule(ISOFS_TEST_MODULE, &error);
    ASSERT_TRUE(module) << error;
    kern::status_t status = 0;
    auto volume = host::Volume::Mount(module, dir / "disc.iso", &status);
    ASSERT_TRUE(volume) << host::StatusText(status);

    // Reads a directory to its end and groups the steps by outcome. Steps that are not entries are
    // stored under an empty name, so for those outcomes just the number of elements has meaning.
    auto list = [&](const std::string& path) {
        std::map<host::Listed, std::multiset<std::string>> seen;
        host::Node node;
        EXPECT_EQ(volume->Resolve(path, {}, &node), kern::kOk) << path;
        host::DirReader reader;
        EXPECT_EQ(volume->OpenDir(node, &reader), kern::kOk) << path;
        // The limit keeps a reader that never reports its end, or repeats an error forever, from
        // hanging the test. The directories listed here need far fewer steps.
        for (int steps = 0; steps < 100; ++steps) {
            host::DirEntry entry;
            const host::ListingStep step = reader.Next(&entry);
            if (step.outcome == host::Listed::kEnd)
                break;
            seen[step.outcome].insert(step.outcome == host::Listed::kEntry ? entry.name : "");
            // Ties the two results together: the status is kOk exactly when the step yields an
            // entry, so a hidden record arrives with another status. The end step has left the
            // loop before this check.
            EXPECT_EQ(step.status == kern::kOk, step.outcome == host::Listed::kEntry) << path;
        }
        return seen;
    };
    using Names = std::multiset<std::string>;
    auto moved = list("/rr_moved");
    EXPECT_EQ(moved[host::Listed::kEntry], (Names{".", ".."}));
    EXPECT_EQ(moved[host::Listed::kHidden].size(), 1u);
    // Indexing the map creates an empty set for an outcome that was never seen, so this passes
    // without a prior lookup.
    EXPECT_TRUE(moved[host::Listed::kUndecodable].empty());
    EXPECT_TRUE(moved[host::Listed::kDeviceError].empty());
    auto placeholder = list("/a/b/c/d/e/f/g/h");
    EXPECT_EQ(placeholder[host::Listed::kEntry], (Names{".", "..", "i"}));
    EXPECT_EQ(list("/a/b/c/d/e/f/g/h/i")[host::Listed::kEntry], (Names{".", "..", "end.txt"}));

    host::DirReader closed;
    host::DirEntry entry;
    EXPECT_EQ(closed.Next(&entry).outcome, host::Listed::kDeviceError);
}

TEST_F(Mounted, ResolvesPathsAndLinks) {
    const uint64_t file = IdOf("/dir/file.txt");
    const uint64_t deep = IdOf("/dir/sub/deep.txt");
    const uint64_t sub = IdOf("/dir/sub");
    // An id of 0 switches off the comparison in the table below, so a zero here would quietly turn
    // many of its checks off.
    ASSERT_NE(file, 0u);
    // Each row gives a path, whether its last link is followed, and the expected result.
    // followLast concerns the last component alone: "/loop1/x" fails with it off, because loop1
    // stands inside the path. Rows that spell one file differently must arrive at the same id, and
    // "/DIR/file.txt" shows that names are matched with their case.
    struct {
        const char* path;
        bool followLast;
        kern::status_t status;
        uint64_t id;   // 0: not compared
    } cases[] = {
        {"/", false, kern::kOk, volume_->rootId()},
        {"", false, kern::kOk, volume_->rootId()},
        {"dir/file.txt", false, kern::kOk, file},
        {"//dir///./file.txt", false, kern::kOk, file},
        {"/dir/sub/../file.txt", false, kern::kOk, file},
        {"/rel", true, kern::kOk, file},                 // relative target, from the link's directory
        {"/abs", true, kern::kOk, file},                 // absolute target, from the root
        {"/dirlink/file.txt", false, kern::kOk, file},   // links inside a path are always followed
        {"/dir/up/deep.txt", false, kern::kOk, deep},    // a target that climbs with ".."
        {"/absdir/deep.txt", false, kern::kOk, deep},
        {"/absdir", true, kern::kOk, sub},
        {"/loop1", true, host::kTooManyLinks, 0},
        {"/loop1/x", false, host::kTooManyLinks, 0},
        {"/self", true, host::kTooManyLinks, 0},
        {"/dangling", true, kern::kEntryNotFound, 0},
        {"/missing", false, kern::kEntryNotFound, 0},
        {"/DIR/file.txt", false, kern::kEntryNotFound, 0},
        {"/dir/file.txt/x", false, kern::kNotADirectory, 0},
    };
    // The second time round the host answers from the names it remembers,
    // links among them (each path is walked once more without following
    // its last link first, so that the links themselves are remembered).
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "first walks" : "names remembered");
        if (pass == 1) {
            for (auto& c : cases) {
                host::Node node;
                // The status is ignored because it may differ from the table's: "/self" resolves
                // well when not followed, though its row expects kTooManyLinks.
                volume_->Resolve(c.path, {false}, &node);
            }
        }
        for (auto& c : cases) {
            SCOPED_TRACE(c.path);
            host::Node node;
            kern::status_t status = volume_->Resolve(c.path, {c.followLast}, &node);
            EXPECT_EQ(status, c.status) << host::StatusText(status);
            // A failed walk must leave the node empty, so that callers can test the node as well
            // as the status.
            EXPECT_EQ(static_cast<bool>(node), c.status == kern::kOk);
            if (c.id) {
                EXPECT_EQ(node.id(), c.id);
            }
        }
    }
}

TEST_F(Mounted, LinksThemselvesWhenNotFollowed) {
    // The targets are compared as the raw text stored in the link. Loops and dangling links are
    // fine here, since nothing is followed.
    struct {
        const char* path;
        const char* target;
    } links[] = {{"/rel", "dir/file.txt"}, {"/abs", "/dir/file.txt"}, {"/dir/up", "../dir/sub"},
                 {"/loop1", "loop2"},      {"/self", "self"},          {"/dangling", "nowhere"}};
    for (auto& l : links) {
        SCOPED_TRACE(l.path);
        host::Node node;
        ASSERT_EQ(volume_->Resolve(l.path, {false}, &node), kern::kOk);
        kern::stat st;
        ASSERT_EQ(volume_->Stat(node, &st), kern::kOk);
        EXPECT_EQ(st.st_mode & kern::kTypeMask, kern::kTypeLink);
        std::string target;
        ASSERT_EQ(volume_->ReadLink(node, &target), kern::kOk);
        EXPECT_EQ(target, l.target);
    }
    // Walk hands a followed link's target back instead of a node.
    host::Node root = volume_->Root(), node;
    std::string target;
    // The status is kOk although node stays empty, so a caller that asks for following has to
    // check which of the two outputs was filled.
    ASSERT_EQ(volume_->Walk(root, "abs", true, &node, &target), kern::kOk);
    EXPECT_FALSE(node);
    EXPECT_EQ(target, "/dir/file.txt");
}

TEST_F(Mounted, ReadsFilesAndRefusesDirectories) {
    host::Node file, big, dir;
    ASSERT_EQ(volume_->Resolve("/rel", {true}, &file), kern::kOk);
    EXPECT_EQ(volume_->Open(file), kern::kOk);
    EXPECT_EQ(ReadAll(file), kFileText);
    ASSERT_EQ(volume_->Resolve("/big.bin", {}, &big), kern::kOk);
    auto expected = ReadFile(*dir_ / "tree/big.bin");
    // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 bytes.
    EXPECT_TRUE(ReadAll(big) == std::string(expected.begin(), expected.end()));
    // An unaligned piece from the middle.
    std::vector<uint8_t> piece(5000);
    size_t done = 0;
    // Offset 100001 lies 1697 bytes into sector 48, counting 2048-byte sectors, and the piece ends
    // 553 bytes into sector 51. The read thus starts and ends inside a sector and crosses three
    // boundaries.
    ASSERT_EQ(volume_->Read(big, 100001, piece.data(), piece.size(), &done), kern::kOk);
    ASSERT_EQ(done, piece.size());
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), expected.begin() + 100001));

    ASSERT_EQ(volume_->Resolve("/dir", {}, &dir), kern::kOk);
    EXPECT_EQ(volume_->Open(dir), kern::kIsADirectory);
    kern::stat st;
    ASSERT_EQ(volume_->Stat(dir, &st), kern::kOk);
    EXPECT_EQ(volume_->Read(dir, 0, piece.data(), 10, &done), kern::kIsADirectory);

    kern::VolumeInfo info;
    ASSERT_EQ(volume_->FsStat(&info), kern::kOk);
    EXPECT_STREQ(info.fsName, "ISO9660");
}

TEST_F(Mounted, ListsTheTreeInFull) {
    host::Node root = volume_->Root();
    host::DirReader reader;
    ASSERT_EQ(volume_->OpenDir(root, &reader), kern::kOk);
    std::multiset<std::string> names;
    host::DirEntry entry;
    std::string first;
    while (true) {
        const host::ListingStep step = reader.Next(&entry);
        // In this tree each step has to succeed, and any outcome other than an entry or the end
        // stops the test.
        ASSERT_EQ(step.status, kern::kOk);
        if (step.outcome == host::Listed::kEnd)
            break;
        ASSERT_EQ(step.outcome, host::Listed::kEntry);
        // The first name is kept so that the reader can be shown to start over after Rewind.
        if (first.empty())
            first = entry.name;
        names.insert(entry.name);
        host::Node node;
        // The id in an entry must be usable by itself to get a node, for "." and ".." as well.
        EXPECT_EQ(volume_->GetNode(entry.id, &node), kern::kOk) << entry.name;
    }
    // A multiset, so a name listed twice also fails. "up" is absent because it lies inside /dir.
    const std::multiset<std::string> expected = {".",    "..",     "dir",   "big.bin", "rel",  "abs",
                                                 "dirlink", "absdir", "loop1", "loop2",  "self", "dangling"};
    EXPECT_EQ(names, expected);   // nothing missing, nothing extra
    ASSERT_EQ(reader.Rewind(), kern::kOk);
    ASSERT_EQ(reader.Next(&entry).outcome, host::Listed::kEntry);
    EXPECT_EQ(entry.name, first);

    host::Node file;
    ASSERT_EQ(volume_->Resolve("/dir/file.txt", {}, &file), kern::kOk);
    host::DirReader notDir;
    EXPECT_EQ(volume_->OpenDir(file, &notDir), kern::kNotADirectory);
}

TEST_F(Mounted, ManyThreadsResolveAndRead) {
    std::vector<std::thread> threads;
    // Threads count their failures here and the main thread checks the sum once, after the joins.
    // The lambdas capture by reference, so the joins must also come before these locals go out of
    // scope.
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                host::Node node;
                char buffer[16] = {};
                size_t done = 0;
                // The two paths reach one file through a relative and an absolute link, so the
                // threads walk different links at the same time. The || chain reads only after a
                // successful walk. The 16-byte buffer exceeds the 5-byte file, so done must come
                // back as 5.
                if (volume_->Resolve(i % 2 ? "/dirlink/sub/deep.txt" : "/absdir/deep.txt", {}, &node) != kern::kOk ||
                    volume_->Read(node, 0, buffer, sizeof(buffer), &done) != kern::kOk ||
                    std::string(buffer, done) != kDeepText)
                    ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
}

TEST_F(Mounted, DebugLinesThroughTheHost) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Nothing drains the pipe while the calls run, so what they log has to fit into the pipe's
    // buffer. Adding many more calls here could block on a write.
    host::SetDebugLog(true, fds[1]);
    host::Node file;
    ASSERT_EQ(volume_->Resolve("/dir/file.txt", {}, &file), kern::kOk);
    char buffer[4];
    size_t done = 0;
    EXPECT_EQ(volume_->Read(file, 0, buffer, sizeof(buffer), &done), kern::kOk);
    host::SetDebugLog(false);
    // The write end must be closed before the loop below: read() returns 0 only when no writer is
    // left, and would otherwise wait forever. Logging is turned off first so that nothing is
    // written to a closed descriptor.
    close(fds[1]);
    std::string log;
    char chunk[4096];
    for (ssize_t n; (n = read(fds[0], chunk, sizeof(chunk))) > 0;)
        log.append(chunk, static_cast<size_t>(n));
    close(fds[0]);
    EXPECT_NE(log.find("fs_read - EXIT, result is No error\n"), std::string::npos) << log;
}

// The same disc as raw 2352-byte sectors, behind a cue sheet and as a bare .bin.
class RawMounted : public Mounted, public ::testing::WithParamInterface<const char*> {
protected:
    // The parameter is the name of the file to mount. Raw images are made from the cooked one when
    // first asked for and stay in the suite's directory, so later calls find them and just return
    // the path.
    std::string image() const override {
        const std::string name = GetParam();
        const std::string path = *dir_ / name;
        if (!fs::exists(path)) {
            // "mode2.cue" gives mode 2: disc-2.bin is written, then a sheet whose track reads
            // MODE2/2352. The mode comes from the text "mode2" in the name; a name without it
            // gives mode 1.
            const int mode = name.find("mode2") != std::string::npos ? 2 : 1;
            const std::string bin = *dir_ / ("disc-" + std::to_string(mode) + ".bin");
            WriteFile(bin, RawFromCooked(ReadFile(*dir_ / "disc.iso"), mode));
            // The length test comes first because size() - 4 would wrap around on a shorter name
            // and make substr throw. The sheet names the .bin without a directory, as both lie
            // side by side.
            if (name.size() > 4 && name.substr(name.size() - 4) == ".cue")
                WriteFile(path, "FILE \"" + fs::path(bin).filename().string() + "\" BINARY\n  TRACK 01 MODE" +
                                    std::to_string(mode) + "/2352\n    INDEX 01 00:00:00\n");
        }
        return path;
    }
};

TEST_P(RawMounted, ReadsLikeTheCookedImage) {
    host::Node file, deep;
    ASSERT_EQ(volume_->Resolve("/abs", {true}, &file), kern::kOk);
    EXPECT_EQ(ReadAll(file), kFileText);
    ASSERT_EQ(volume_->Resolve("/dirlink/sub/deep.txt", {}, &deep), kern::kOk);
    EXPECT_EQ(ReadAll(deep), kDeepText);
}

// The order of the values matters: disc-2.bin is written while mode2.cue is being prepared, so the
// sheets have to come before the bare .bin names.
INSTANTIATE_TEST_SUITE_P(Images, RawMounted, ::testing::Values("mode1.cue", "mode2.cue", "disc-1.bin", "disc-2.bin"),
                         [](const auto& param_info) {
                             std::string name = param_info.param;
                             // Test names may not hold dots or dashes, so "disc-1.bin" becomes
                             // "disc_1_bin". The results must stay distinct, as duplicate names
                             // are not accepted.
                             std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                             return name;
                         });

// A Video CD from vcdimager: its MPEG track is recorded in Mode 2 Form 2, so
// the module reads it through READ CD, which the host answers from the .bin.
TEST(VideoCd, Form2FileReadsAsItsRawSectors) {
    TempDir dir;
    // The cd puts the clip, the sheet and the .bin into the temporary directory. The steps are
    // chained with &&, so a failure in any of them fails the assertion.
    ASSERT_EQ(Shell("cd '" + dir.path() + "' && ffmpeg -nostdin -f lavfi -i testsrc=duration=1:size=352x288:rate=25 "
                    "-f lavfi -i sine=duration=1 -target pal-vcd clip.mpg && "
                    "vcdimager -t vcd2 --cue-file=vcd.cue --bin-file=vcd.bin clip.mpg"),
              0);
    const auto bin = ReadFile(dir / "vcd.bin");
    std::string error;
    auto module = host::LoadModule(ISOFS_TEST_MODULE, &error);
    ASSERT_TRUE(module) << error;
    for (const char* image : {"vcd.cue", "vcd.bin"}) {
        SCOPED_TRACE(image);
        kern::status_t status = 0;
        auto volume = host::Volume::Mount(module, dir / image, &status);
        ASSERT_TRUE(volume) << host::StatusText(status);
        host::Node node;
        ASSERT_EQ(volume->Resolve("/MPEGAV/AVSEQ01.DAT", {}, &node), kern::kOk);
        kern::stat st;
        ASSERT_EQ(volume->Stat(node, &st), kern::kOk);
        const int64_t size = st.st_size;
        ASSERT_GT(size, 0);
        // The reported size counts raw sectors, so it must divide evenly by kRaw.
        ASSERT_EQ(size % kRaw, 0);
        std::vector<uint8_t> data(static_cast<size_t>(size));
        size_t done = 0;
        ASSERT_EQ(volume->Read(node, 0, data.data(), data.size(), &done), kern::kOk);
        ASSERT_EQ(done, data.size());
        // The file is a run of whole sectors of the .bin, headers and all.
        auto at = std::search(bin.begin(), bin.end(), data.begin(), data.begin() + kRaw);
        ASSERT_NE(at, bin.end());
        EXPECT_EQ((at - bin.begin()) % kRaw, 0);
        ASSERT_LE(static_cast<size_t>(bin.end() - at), bin.size());
        // std::equal takes no end for its second range, so the .bin must be known to hold
        // data.size() bytes from here on before the comparison runs.
        ASSERT_GE(static_cast<size_t>(bin.end() - at), data.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), at));
    }
}

// Many different names looked up in one large directory: once walks have
// scanned it twice the host indexes its names (compactly, whatever the
// directory's size), and every lookup must still find what the module's
// walk finds, a link, a directory and its ".." included, and nothing for a
// name the directory lacks.
struct LargeDirectoryCase {
    const char* what;
    int files;
    const char* format;   // of each file's name
};

class LargeDirectory : public ::testing::TestWithParam<LargeDirectoryCase> {};

TEST_P(LargeDirectory, LookupsFindWhatTheListingHolds) {
    const LargeDirectoryCase& param = GetParam();
    TempDir dir;
    const std::string root = dir / "tree";
    fs::create_directories(root + "/many/sub");
    for (int i = 0; i < param.files; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, param.format, i);
        WriteFile(root + "/many/" + name, std::string(name));
    }
    WriteFile(root + "/many/sub/file.txt", kFileText);
    fs::create_symlink("sub", root + "/many/ln");
    ASSERT_EQ(Shell("genisoimage -quiet -R -o '" + dir / "disc.iso" + "' '" + root + "'"), 0);
    std::string error;
    auto module = host::LoadModule(ISOFS_TEST_MODULE, &error);
    ASSERT_TRUE(module) << error;
    kern::status_t status = -1;
    auto volume = host::Volume::Mount(module, dir / "disc.iso", &status);
    ASSERT_TRUE(volume) << host::StatusText(status);

    // The listing serves as the reference: each lookup by name must give the id that the reader
    // reported for that name.
    std::vector<std::pair<std::string, uint64_t>> listed;
    {
        host::Node many;
        ASSERT_EQ(volume->Resolve("/many", {false}, &many), kern::kOk);
        host::DirReader reader;
        ASSERT_EQ(volume->OpenDir(many, &reader), kern::kOk);
        for (;;) {
            host::DirEntry entry;
            const host::Listed outcome = reader.Next(&entry).outcome;
            if (outcome == host::Listed::kEnd)
                break;
            ASSERT_EQ(outcome, host::Listed::kEntry);
            if (entry.name != "." && entry.name != "..")
                listed.emplace_back(entry.name, entry.id);
        }
    }
    // The two extra names are "sub" and "ln", so 800 files give 802 entries. The dot entries were
    // left out above.
    ASSERT_EQ(listed.size(), static_cast<size_t>(param.files) + 2);
    // The first pass runs across the switch from scanning to the index; the second repeats each
    // lookup after it.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& [name, id] : listed) {
            SCOPED_TRACE(name);
            host::Node node;
            ASSERT_EQ(volume->Resolve("/many/" + name, {false}, &node), kern::kOk);
            EXPECT_EQ(node.id(), id);
        }
    }
    host::Node a, b, c;
    char first[64];
    std::snprintf(first, sizeof first, param.format, 1);
    // Goes down into sub and back up through "..", and must arrive at the same file as the direct
    // path that follows.
    ASSERT_EQ(volume->Resolve(std::string("/many/sub/../") + first, {false}, &a), kern::kOk);
    ASSERT_EQ(volume->Resolve(std::string("/many/") + first, {false}, &b), kern::kOk);
    EXPECT_EQ(a.id(), b.id());
    ASSERT_EQ(volume->Resolve("/many/ln/file.txt", {false}, &c), kern::kOk);
    host::Node viaLink, direct;
    ASSERT_EQ(volume->Resolve("/many/ln", {true}, &viaLink), kern::kOk);
    ASSERT_EQ(volume->Resolve("/many/sub", {false}, &direct), kern::kOk);
    EXPECT_EQ(viaLink.id(), direct.id());
    host::Node missing;
    char absent[64];
    // Files are numbered from 0 to files - 1, so this is the first unused number: "f-800" in the
    // smaller case, a name just like the ones that exist.
    std::snprintf(absent, sizeof absent, param.format, param.files);
    EXPECT_EQ(volume->Resolve(std::string("/many/") + absent, {false}, &missing), kern::kEntryNotFound);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeDirectory,
                         ::testing::Values(LargeDirectoryCase{"tens_of_kilobytes", 800, "f-%03d"},
                                           LargeDirectoryCase{"over_a_megabyte", 9000,
                                                              "f-%05d-a-name-long-enough-for-a-megabyte"}),
                         [](const auto& sized) { return std::string(sized.param.what); });

TEST(Refused, NotAVolume) {
    TempDir dir;
    // Volume descriptors begin at sector 16, byte 32768. With 40000 bytes the file reaches beyond
    // that, so it is turned down for its contents and not for being too short.
    WriteFile(dir / "text.iso", std::string(40000, 'x'));
    std::string error;
    auto module = host::LoadModule(ISOFS_TEST_MODULE, &error);
    ASSERT_TRUE(module) << error;
    // A file with the wrong contents, a directory and a missing path must all give the same
    // status. It is set to 0 before each mount, so the value checked has to come from Mount.
    for (std::string path : {dir / "text.iso", dir.path(), dir / "absent.iso"}) {
        SCOPED_TRACE(path);
        kern::status_t status = 0;
        EXPECT_FALSE(host::Volume::Mount(module, path, &status));
        EXPECT_EQ(status, kern::kBadValue);
    }
    EXPECT_FALSE(host::LoadModule(dir / "absent.so", &error));
    EXPECT_FALSE(error.empty());
}

// A loop device over the image: a block device with a geometry and no SCSI.
TEST(LoopDevice, MountsAndRefusesRawCommands) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for losetup";
    TempDir dir;
    BuildTree(dir / "tree");
    ASSERT_EQ(Shell("genisoimage -quiet -R -o '" + dir / "disc.iso" + "' '" + dir / "tree" + "'"), 0);
    const std::string device = Capture("losetup -f --show -r '" + dir / "disc.iso" + "'");
    if (device.empty())
        GTEST_SKIP() << "no loop device available";
    // Detaches the device on every way out of the test, a failed assertion included. Locals are
    // destroyed in reverse order, so this runs after the volume and node declared later are gone,
    // and before the temporary directory with the image is removed.
    struct Detach {
        std::string device;
        ~Detach() { Shell("losetup -d '" + device + "'"); }
    } detach{device};

    int fd = kern::open(device.c_str(), 0);
    ASSERT_GE(fd, 0) << device << ": " << kern::strerror(*kern::_errnop());
    kern::DeviceGeometry geometry{};
    ASSERT_EQ(kern::ioctl(fd, kern::kGetGeometry, &geometry), 0);
    // The device counts in 512-byte sectors, so one 2048-byte sector of the disc spans four of
    // them.
    EXPECT_EQ(geometry.bytesPerSector, 512u);
    kern::ScsiPassThrough record{};
    record.cdbLength = 12;
    EXPECT_EQ(kern::ioctl(fd, kern::kRawDeviceCommand, &record, sizeof(record)), -1);
    // The error is stored as the negative of the host's ENOTTY. It has to be read before another
    // call can overwrite it.
    EXPECT_EQ(*kern::_errnop(), -ENOTTY);
    kern::close(fd);

    std::string error;
    auto module = host::LoadModule(ISOFS_TEST_MODULE, &error);
    ASSERT_TRUE(module) << error;
    kern::status_t status = 0;
    auto volume = host::Volume::Mount(module, device, &status);
    ASSERT_TRUE(volume) << host::StatusText(status);
    host::Node node;
    ASSERT_EQ(volume->Resolve("/rel", {true}, &node), kern::kOk);
    // The buffer is larger than the 13-byte file, so done gives the length and the rest of the
    // buffer is left out of the comparison.
    char buffer[64] = {};
    size_t done = 0;
    ASSERT_EQ(volume->Read(node, 0, buffer, sizeof(buffer), &done), kern::kOk);
    EXPECT_EQ(std::string(buffer, done), kFileText);
}

}  // namespace
