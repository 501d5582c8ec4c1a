// A tree read from its records by the host (see record_tree.h). Disc contents are
// outside input: a directory is read up to a bound, each record must lie
// inside its block, each directory extent is entered once and the walk goes
// no deeper than the primary tree's.
#include "tools/verify/record_tree.h"

#include <set>

#include "host/ondisc.h"
#include "tools/paths.h"

namespace isofs::verify {

namespace {

using namespace host::ondisc;

constexpr int kMaxDepth = 256;
// A directory larger than this is no directory a mastering tool wrote.
constexpr uint64_t kLargestDirectory = 64ull << 20;

}  // namespace

RecordTree::RecordTree(host::DiscReader& reader, std::string name, bool joliet, uint64_t rootBlock,
                       uint64_t rootBytes, const std::unordered_set<uint64_t>& knownFiles,
                       const std::unordered_set<uint64_t>& knownDirectories)
    : reader_(reader),
      name_(std::move(name)),
      joliet_(joliet),
      rootBlock_(rootBlock),
      rootBytes_(rootBytes),
      known_(knownFiles),
      knownDirectories_(knownDirectories) {}

void RecordTree::Gather(const std::vector<std::string>&, std::vector<Item>* items, std::vector<Fault>* faults) {
    if (rootBytes_ == 0) return;
    struct Pending {
        uint64_t block, bytes;
        std::string path;
        int depth;
    };
    std::vector<Pending> stack{{rootBlock_, rootBytes_, "/", 0}};
    std::set<uint64_t> entered;
    const auto where = [this](const std::string& path) { return path + " (" + name_ + ")"; };
    while (!stack.empty()) {
        const Pending dir = stack.back();
        stack.pop_back();
        if (knownDirectories_.count(dir.block)) continue;   // walked, with all below it
        Item item;
        item.path = dir.path;
        item.tree = Name();
        item.directory = true;
        item.size = dir.bytes;
        item.extents.push_back({dir.block, dir.bytes});
        items->push_back(item);
        if (!entered.insert(dir.block).second) {
            faults->push_back({where(dir.path), "a directory met twice, not listed again"});
            continue;
        }
        if (dir.depth > kMaxDepth) {
            faults->push_back({where(dir.path), "directories nested deeper than 256 levels, not entered"});
            continue;
        }
        if (dir.bytes > kLargestDirectory) {
            faults->push_back({where(dir.path), "a directory of more than 64 MiB, not listed"});
            continue;
        }
        std::string data(dir.bytes, '\0');
        if (reader_.Read(dir.block * kBlock, data.data(), data.size()) != kern::kOk)
            continue;   // the pass reads its blocks again and pins what fails
        const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
        std::vector<Pending> below;
        std::string sectionName;
        for (uint64_t blockStart = 0; blockStart < data.size(); blockStart += kBlock) {
            const uint64_t blockEnd = std::min<uint64_t>(blockStart + kBlock, data.size());
            uint64_t at = blockStart;
            while (at + kRecName <= blockEnd) {
                const uint8_t* r = bytes + at;
                const size_t len = r[kRecLength];
                if (len == 0) break;   // the rest of the block is padding
                const size_t nameLength = r[kRecNameLength];
                if (len < kRecName || at + len > blockEnd || kRecName + nameLength > len) {
                    faults->push_back({where(dir.path), "a record that does not decode at byte " +
                                                            std::to_string(at) + " of the directory"});
                    break;
                }
                at += len;
                if (nameLength == 1 && (r[kRecName] == 0 || r[kRecName] == 1)) continue;   // "." and ".."
                std::string name = joliet_ ? host::JolietText(r + kRecName, nameLength)
                                           : std::string(reinterpret_cast<const char*>(r + kRecName), nameLength);
                if (const size_t semicolon = name.rfind(';'); semicolon != std::string::npos) name.erase(semicolon);
                const host::Extent extent{Le32(r + kRecExtent), Le32(r + kRecDataLength)};
                const std::string path = JoinPath(dir.path, name);
                if (r[kRecFlags] & kFlagDirectory) {
                    below.push_back({extent.block, extent.bytes, path, dir.depth + 1});
                    continue;
                }
                // A section of a file in sections follows the one before it
                // under the same name.
                const bool section = !items->empty() && items->back().tree == Name() && !items->back().directory &&
                                     items->back().path == path && sectionName == path;
                sectionName = (r[kRecFlags] & kFlagNotFinal) ? path : std::string();
                if (section) {
                    items->back().extents.push_back(extent);
                    items->back().size += extent.bytes;
                    continue;
                }
                if (extent.bytes == 0 || known_.count(extent.block))
                    continue;   // the primary tree's file, named there
                Item file;
                file.path = path;
                file.tree = Name();
                file.size = extent.bytes;
                file.extents.push_back(extent);
                items->push_back(file);
            }
        }
        for (auto it = below.rbegin(); it != below.rend(); ++it) stack.push_back(*it);
    }
}

}  // namespace isofs::verify
