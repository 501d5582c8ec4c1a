// Several threads share one mounted volume through the host and look up,
// list, stat, read and read links at once, each in its own order; every
// answer must match the tree the image was mastered from. Built with
// ThreadSanitizer by scripts/test-tsan, where any race fails the run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/device.h"
#include "host/host.h"
#include "tests/robust/mastered.h"

namespace robust {
namespace {

namespace fs = std::filesystem;
using kern::status_t;

// One node of the tree as the local file system shows it: ReadTree fills these from the source
// directory, and Check holds the mounted volume against them. Besides kind and name, only the
// field that belongs to the kind is filled: size for a file, target for a link, children for a
// directory.
struct Expected {
    enum Kind { kFile, kDir, kLink } kind;
    std::string name;               // the file's own name, for its bytes
    size_t size = 0;
    std::string target;             // of a link
    std::set<std::string> children; // of a directory
};

// Walks the source directory and keys each node by its path inside the volume, so root/a/b becomes
// "/a/b". The map is finished before the threads start and is only read afterwards.
std::map<std::string, Expected> ReadTree(const std::string& root) {
    std::map<std::string, Expected> tree;
    // The iterator never yields the root itself, so it is entered by hand, ready to collect the
    // top-level names.
    tree["/"] = {Expected::kDir, "", 0, "", {}};
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string path = "/" + it->path().lexically_relative(root).string();
        const std::string parent = fs::path(path).parent_path().string();
        tree[parent].children.insert(it->path().filename().string());
        Expected e;
        e.name = it->path().filename().string();
        // The link test has to come first, because is_directory and file_size follow links: a link
        // to a directory would otherwise be expected to be a directory.
        if (it->is_symlink()) {
            e.kind = Expected::kLink;
            e.target = fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            e.kind = Expected::kDir;
        } else {
            e.kind = Expected::kFile;
            e.size = fs::file_size(it->path());
        }
        // This overwrites the whole entry. It loses no children because the iterator yields a
        // directory before its contents, so names are added to a parent that is already in place.
        tree[path] = e;
    }
    return tree;
}

// Compares one node with its expectation and returns an empty string on a match, or else a message
// that starts with the path. Apart from the volume it works on locals and constant input, so
// threads can run it side by side.
std::string Check(host::Volume& volume, const std::string& path, const Expected& e) {
    host::Node node;
    // For a link the path must resolve to the link itself and not to its target, since the kLink
    // case below asks for the link type.
    status_t status = volume.Resolve(path, host::LinkPolicy{}, &node);
    if (status != kern::kOk) return path + ": resolve " + host::StatusText(status);
    kern::stat st{};
    status = volume.Stat(node, &st);
    if (status != kern::kOk) return path + ": stat " + host::StatusText(status);
    const uint32_t type = st.st_mode & kern::kTypeMask;
    switch (e.kind) {
    case Expected::kFile: {
        if (type != kern::kTypeRegular || static_cast<size_t>(st.st_size) != e.size) return path + ": not the file";
        // The buffer is 100 bytes longer than the file so that a read running past the end shows
        // up: a 10-byte file is read with room for 110, and done must still be 10.
        std::string data(e.size + 100, '\0');
        size_t done = 0;
        status = volume.Open(node);
        if (status == kern::kOk) status = volume.Read(node, 0, data.data(), data.size(), &done);
        if (status != kern::kOk || done != e.size) return path + ": read " + host::StatusText(status);
        for (size_t i = 0; i < done; i++)
            if (static_cast<uint8_t>(data[i]) != TreeByte(e.name, i)) return path + ": wrong byte at " + std::to_string(i);
        return {};
    }
    case Expected::kLink: {
        std::string target;
        status = volume.ReadLink(node, &target);
        if (type != kern::kTypeLink || status != kern::kOk || target != e.target) return path + ": not the link";
        return {};
    }
    case Expected::kDir: {
        if (type != kern::kTypeDir) return path + ": not a directory";
        host::DirReader reader;
        status = volume.OpenDir(node, &reader);
        if (status != kern::kOk) return path + ": opendir " + host::StatusText(status);
        std::set<std::string> names;
        for (;;) {
            host::DirEntry entry;
            const host::ListingStep step = reader.Next(&entry);
            if (step.outcome == host::Listed::kEnd) break;
            if (step.outcome == host::Listed::kDeviceError) return path + ": readdir " + host::StatusText(step.status);
            if (step.outcome != host::Listed::kEntry) continue;   // the relocated directory's original record
            // The local iterator gives no dot entries, and rr_moved is a directory that
            // genisoimage adds for relocated deep directories, so none of the three is in the
            // expected children. Comparing sets makes the listing order irrelevant.
            if (entry.name != "." && entry.name != ".." && entry.name != "rr_moved") names.insert(entry.name);
        }
        if (names != e.children) return path + ": other entries";
        return {};
    }
    }
    return {};
}

TEST(Threads, ShareOneVolume) {
    TempDir dir;
    const std::string tree = dir.path() + "/tree";
    WriteTree(tree);
    const std::string iso = dir.path() + "/rr.iso";
    if (!Master("genisoimage", tree, iso)) GTEST_SKIP() << "genisoimage is not available";
    const std::map<std::string, Expected> expected = ReadTree(tree);
    // A flat copy lets each thread pick items by number.
    std::vector<std::pair<std::string, Expected>> items(expected.begin(), expected.end());

    status_t status = kern::kOk;
    auto volume = host::Volume::Mount(host::LinkedModule(&fs_entry), iso, &status);
    ASSERT_TRUE(volume) << host::StatusText(status);

    constexpr int kThreads = 6;
    constexpr int kRounds = 20;
    std::atomic<int> checks{0};
    // One slot for each thread, sized before any thread starts, so the slots never move and need
    // no lock. The main thread reads them after the joins.
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            // Each thread its own order: the same nodes are loaded, shared
            // and released under the others' feet.
            std::vector<size_t> order(items.size());
            // Thread 0 goes straight through and the others take strides of 3, 5 and so on, each
            // from its own start. With 10 items thread 1 visits 1, 4, 7, 0, 3, 6, 9, 2, 5, 8. An
            // order covers every item when 2t+1 has no common factor with the item count.
            for (size_t i = 0; i < order.size(); i++) order[i] = (i * (2 * t + 1) + t) % order.size();
            for (int round = 0; round < kRounds && errors[t].empty(); round++) {
                for (size_t i : order) {
                    const std::string error = Check(*volume, items[i].first, items[i].second);
                    checks++;
                    if (!error.empty()) {
                        errors[t] = error;
                        break;
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(errors[t], "") << "thread " << t;
    // This total is reached only when no thread stopped early: 10 items would need 6 * 20 * 10 =
    // 1200 checks.
    EXPECT_EQ(checks.load(), kThreads * kRounds * static_cast<int>(items.size()));
    // Only the mount's own reference on the root is left.
    EXPECT_EQ(volume->ReferenceCount(), 1u);
    volume.reset();
}

// Threads reading one seek-bound device at once, each forward through it in
// pieces of its own size, one at random places: the read-ahead threads and
// the windows they share must give every reader the device's own bytes.
TEST(Threads, ShareOneSeekBoundDevice) {
    TempDir dir;
    const std::string image = dir.path() + "/bytes.img";
    // The size is odd and every piece size below is even, so a forward reader's last piece is a
    // short one.
    constexpr size_t kSize = 3 * 1024 * 1024 + 777;
    std::string bytes(kSize, '\0');
    // The i / 1021 term keeps the pattern from repeating every 256 bytes, so data from a wrong
    // block is noticed: byte 0 is 0, while byte 2048 is 2.
    for (size_t i = 0; i < kSize; i++) bytes[i] = static_cast<char>(i * 11 + i / 1021);
    {
        // The inner scope closes the stream, which flushes the bytes before the file is opened for
        // reading.
        std::ofstream out(image, std::ios::binary);
        out << bytes;
    }
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto device = host::WithReadAhead(std::make_unique<host::FdDevice>(fd), true);
    constexpr int kThreads = 4;
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            std::vector<char> got(300000);
            // The pieces are 4096, 22048, 42048 and 62048 bytes, all within the 300000-byte
            // buffer.
            const size_t piece = t == 0 ? 4096 : 20000 * static_cast<size_t>(t) + 2048;
            for (size_t k = 0, pos = 0; pos < kSize && errors[t].empty(); k++) {
                // Thread 0 jumps about: its first reads are at 0, 485587 and 971174.
                const size_t at = t == 0 ? (k * 7919 * 2048) % kSize : pos;
                const long n = device->ReadPos(static_cast<int64_t>(at), got.data(), piece);
                const size_t want = std::min(piece, kSize - at);
                if (n != static_cast<long>(want) || bytes.compare(at, want, got.data(), want) != 0)
                    errors[t] = "read at " + std::to_string(at) + " gave " + std::to_string(n);
                // For thread 0 pos is only a counter that ends the loop, after 193 reads; for the
                // others it is the next offset.
                pos = t == 0 ? pos + piece * 4 : pos + want;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(errors[t], "") << "thread " << t;
}

}  // namespace
}  // namespace robust
