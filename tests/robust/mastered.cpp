/*
 * Makes the input of the walk on disk: one part lays out a tree whose file bytes follow from file
 * name and offset, another has an external tool pack the tree into an image, and a last one loads
 * that image into memory. The byte formula is shared by the writer and the tests that check what
 * was read, so a change to it reaches both. The temporary directory has to outlive the use of the
 * paths under it.
 */
#include "tests/robust/mastered.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace robust {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "isofs-robust-XXXXXX").string();
    // mkdtemp fills in the X's in place; on failure path_ stays empty and the destructor removes
    // nothing.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
}

uint8_t TreeByte(const std::string& name, size_t offset) {
    // The shift adds the block number. Without it every 2048-byte block would repeat, as 7 * 2048
    // is a multiple of 256. For "one", offsets 0 and 2048 give 93 and 94.
    return static_cast<uint8_t>(offset * 7 + name.size() * 31 + (offset >> 11));
}

namespace {

void WriteFile(const fs::path& path, size_t size) {
    const std::string name = path.filename().string();
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>(TreeByte(name, i));
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

void WriteTree(const std::string& root) {
    const fs::path r = root;
    fs::create_directories(r / "dir" / "sub");
    WriteFile(r / "empty", 0);
    WriteFile(r / "one", 1);
    WriteFile(r / "dir" / "block-minus-one", 2047);
    WriteFile(r / "dir" / "block", 2048);
    WriteFile(r / "dir" / "sub" / "block-plus-one", 2049);
    WriteFile(r / "seventy-thousand-and-one", 70001);
    WriteFile(r / std::string(90, 'n'), 5);
    fs::create_symlink("../one", r / "dir" / "up");
    fs::create_symlink("/etc/hostname", r / "absolute");
    fs::create_symlink("nowhere/at/all", r / "dangling");
    fs::create_symlink("dir/sub", r / "to-sub");
    fs::path deep = r / "deep";
    // With "deep" and the root this makes eleven levels, past the eight of plain ISO 9660.
    for (int i = 1; i <= 9; i++) deep /= std::to_string(i);
    fs::create_directories(deep);
    WriteFile(deep / "leaf", 3);
}

bool Master(const std::string& tool, const std::string& tree, const std::string& image) {
    std::string command;
    if (tool == "genisoimage")
        command = "genisoimage -quiet -R -o '" + image + "' '" + tree + "' 2>/dev/null";
    else
        command = "xorriso -as mkisofs -quiet -R -o '" + image + "' '" + tree + "' 2>/dev/null";
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0 &&
           std::system(command.c_str()) == 0;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace robust
