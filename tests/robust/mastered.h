// Real images for the robustness tests: a tree written at test time and
// mastered by genisoimage or xorriso with Rock Ridge.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace robust {

// A temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Writes under `root` a tree that exercises the walk: files of sizes around
// block boundaries (0, 1, 2047, 2048, 2049 and 70001 bytes, each byte telling
// where it lies), a long name, links (relative, absolute, dangling, to a
// directory), and directories deep enough for Rock Ridge relocation.
void WriteTree(const std::string& root);

// The bytes a file of the tree holds at `offset`.
uint8_t TreeByte(const std::string& name, size_t offset);

// Masters `tree` with `tool` ("genisoimage" or "xorriso") into `image`, with
// Rock Ridge; false when the tool is missing or fails.
bool Master(const std::string& tool, const std::string& tree, const std::string& image);

std::vector<uint8_t> ReadBytes(const std::string& path);

}  // namespace robust
