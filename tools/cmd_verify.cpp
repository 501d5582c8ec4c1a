// isofs verify: is this disc whole? Every block a record of the disc refers
// to is read once, in disc order; what cannot be read is pinned to its
// blocks and named by the files and directories it lies in; faults of the
// structure met on the way are named once each; every checksum record the
// disc carries (xorriso's MD5s, an implanted MD5, checksum lists) is
// checked. The last line says in words whether the disc is whole.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "host/filesystems.h"
#include "host/image_layout.h"
#include "host/node_records.h"
#include "host/volume_descriptors.h"
#include "tools/args.h"
#include "tools/buffer.h"
#include "tools/commands.h"
#include "tools/common.h"
#include "tools/entries.h"
#include "tools/extract/plan.h"
#include "tools/extract/progress.h"
#include "tools/format.h"
#include "tools/paths.h"
#include "tools/verify/container.h"
#include "tools/verify/record_tree.h"
#include "tools/verify/pass.h"
#include "tools/verify/records.h"
#include "tools/verify/rescue_map.h"
#include "tools/verify/text.h"
#include "tools/verify/tree.h"
#include "tools/verify/udf_extents.h"

namespace isofs {

namespace {

using namespace verify;
using Json = nlohmann::ordered_json;

// A checksum list larger than this is no list a disc carries for itself.
constexpr uint64_t kLargestList = 256ull << 20;
// xorriso's checksum array holds one MD5 per file and one for the session:
// more than this is no array a disc holds.
constexpr uint64_t kMostArrayChecksums = uint64_t{1} << 24;
// The map file and a checksum list are read whole: bounded.
constexpr uint64_t kLargestMapFile = 256ull << 20;

// The command line as parsed. An empty map or writeMap means the option was not given, and empty
// paths mean the whole disc, which also decides whether the checksums over block ranges are taken.
struct Options {
    bool json = false;
    bool quiet = false;
    bool allBlocks = false;
    std::string map;
    std::string writeMap;
    std::string image;
    std::vector<std::string> paths;
};

// One checksum compared.
struct Check {
    // Machine name of the kind of check. GroupOf sorts checks by it for the last line, and Report
    // and the per-file totals compare it literally, so a new value has to be fitted in there too.
    std::string record;     // "session-md5", "isomd5sum", "file-md5", "list", ...
    std::string name;       // for people: "session MD5 (xorriso, blocks 32–216)", "/md5sum.txt"
    DigestKind kind = DigestKind::kMd5;
    std::string path;       // the file checked, if one
    std::string list;       // the list that names it, if one
    size_t line = 0;
    // Half-open in spirit: first 32 and count 185 mean blocks 32 to 216. A count of 0 means that
    // the check covers no block range, and Report then leaves the blocks out of the JSON.
    uint64_t first = 0, count = 0;   // the blocks a range checksum covers
    std::string expected, got;
    // Empty until the check is decided. Anything other than "match" makes the disc count as not
    // whole.
    std::string result;     // "match", "mismatch", "unreadable", "missing"
};

// A file's digest to take: in the pass or, for a file read through the
// module, after it.
struct DigestKey {
    uint32_t item;
    DigestKind kind;
    // Of the bytes as stored in the file's extents, not as the file reads:
    // xorriso's MD5 of a file it stored compressed (zisofs) is of what it
    // stored.
    bool stored = false;
    // The item is compared first so that the keys of one file stand next to each other in a sorted
    // set. Run relies on this when it reads a file through the module once for several digests.
    bool operator<(const DigestKey& o) const {
        if (item != o.item) return item < o.item;
        if (kind != o.kind) return kind < o.kind;
        return stored < o.stored;
    }
};

// Reads in pieces and gives up once the text exceeds the limit, so no more than the limit plus one
// buffer is held. *out is written only on success; on failure *why holds the reason.
bool ReadWholeFile(const std::string& path, uint64_t limit, std::string* out, std::string* why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = std::strerror(errno);
        return false;
    }
    std::string text;
    char buffer[65536];
    // The last, partial piece makes read() fail although bytes arrived; gcount() keeps the loop
    // going for it. The read after that delivers nothing and ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<size_t>(in.gcount()));
        if (text.size() > limit) {
            *why = "larger than " + extract::HumanBytes(static_cast<double>(limit));
            return false;
        }
    }
    *out = std::move(text);
    return true;
}

// Bytes of a file through the module into digests.
host::status_t DigestThroughModule(host::Volume& volume, uint64_t id, std::vector<Digest*>& digests) {
    host::Node node;
    host::status_t status = volume.GetNode(id, &node);
    if (status != kern::kOk) return status;
    constexpr size_t kPiece = 4 << 20;
    const Buffer buffer = NewBuffer(kPiece);
    // Feeds one pass over the file to several digests at once, 4 MiB at a time. A piece shorter
    // than asked marks the end, so a file of exactly 8 MiB takes a third read that returns 0
    // bytes.
    for (int64_t pos = 0;;) {
        size_t done = 0;
        status = volume.Read(node, pos, buffer.get(), kPiece, &done);
        // The bytes go in before the status is looked at, so after an error the digests hold part
        // of the file. The caller must discard them then, as Run does.
        for (Digest* d : digests) d->Update(buffer.get(), done);
        if (status != kern::kOk) return status;
        if (done < kPiece) return kern::kOk;
        pos += static_cast<int64_t>(done);
    }
}

// State of one verification. Run fills items_ from the trees, collects the checksums to compare,
// lets a Pass read the blocks and then turns the results into findings and counts. The counts only
// grow, so an object serves for a single Run.
class Verifier {
public:
    explicit Verifier(const Options& options) : options_(options) {}
    int Run(const GlobalOptions& global);

private:
    // The one way out for findings: a JSON line or a line of text, depending on the options. The
    // caller builds both forms each time.
    void Finding(const Json& json, const std::string& text) {
        if (options_.json) {
            Write(DumpJson(json) + "\n");
        } else {
            // Flushed at once, so that the line on standard output appears in step with the
            // progress line on standard error.
            const auto print = [&] {
                Write(text + "\n");
                std::fflush(stdout);
            };
            // Before Run creates the meter there is nothing to print above, and the line is
            // written directly.
            if (meter_) meter_->Above(print);
            else print();
        }
    }
    // Reports a fault once for each pair of path and problem; a repeat is neither printed nor
    // counted. The NUL between the two keeps different pairs from joining to the same key.
    void Fault(const std::string& path, const std::string& problem) {
        if (!faultsSeen_.insert(path + '\0' + problem).second) return;
        ++faults_;
        Finding(Json{{"kind", "fault"}, {"path", path}, {"problem", problem}},
                ShowName(path) + ": " + problem);
    }
    void Report(const Check& c);
    void FindLists();
    void CheckStructure();
    void ReportUnreadable(const Pass& pass);
    // A volume udf.so reads: its files' extents from their entries, and
    // what is left to be named by block only said once.
    void PlaceUdfFiles();
    std::string LastLine() const;

    // Held by reference: the Options object must outlive the Verifier.
    const Options& options_;
    std::unique_ptr<extract::ProgressMeter> meter_;
    std::unique_ptr<host::Volume> volume_;
    std::unique_ptr<host::DiscReader> reader_;
    host::VolumeDescriptors descriptors_;
    // Files, directories and boot or path table records to be read. Other structures refer to an
    // item by its index here, so once indexes are handed out entries may be appended but not
    // removed or reordered.
    std::vector<Item> items_;
    // Path to index, filled before the items of the other trees and the descriptors are appended.
    // A checksum list's lines are therefore looked up among the files the module shows. The first
    // item with a path wins.
    std::unordered_map<std::string, uint32_t> byPath_;
    // Node id to index, for paths that reach a file by another name. Items with id 0 have no node
    // in the module and are left out.
    std::unordered_map<uint64_t, uint32_t> byId_;
    std::vector<Check> checks_;
    std::set<std::string> faultsSeen_;
    uint64_t faults_ = 0;
    uint64_t missingPaths_ = 0;
    uint64_t unreadableBlocks_ = 0;
    // Tree and path of each damaged item, so that an item hit by several unreadable runs is
    // counted once.
    std::set<std::string> damagedPaths_;
    uint64_t damagedFiles_ = 0, damagedDirectories_ = 0, damagedRecords_ = 0;
    // The volume's size according to its primary descriptor. It stays 0 when there is none, and
    // the test for extents past the end is then skipped.
    uint64_t volumeBlocks_ = 0;

    struct List {
        std::string path;
        DigestKind kind;
        std::vector<ListLine> lines;
        // Lines from which no file name and digest could be taken; a number above 0 becomes a
        // fault in Run.
        size_t bad = 0;
        bool readable = true;
    };
    std::vector<List> lists_;
    uint64_t files_ = 0, directories_ = 0;
};

// Prints one compared checksum. JSON output gets every check. Text output gets every failure, but
// a match only if it belongs to no single file and quiet is off: matches of files are summed up in
// one line per list by Run.
void Verifier::Report(const Check& c) {
    Json json{{"kind", "checksum"}, {"record", c.record}, {"checksum", DigestName(c.kind)}};
    if (!c.path.empty()) json["path"] = c.path;
    if (!c.list.empty()) json["list"] = c.list;
    if (c.line) json["line"] = c.line;
    // The JSON range names its last block inclusively, hence the minus one: first 32 and count 185
    // give [32, 216].
    if (c.count) json["blocks"] = Json::array({c.first, c.first + c.count - 1});
    json["expected"] = c.expected;
    // An empty digest means none could be taken, which JSON shows as null rather than as an empty
    // string.
    json["got"] = c.got.empty() ? Json(nullptr) : Json(c.got);
    json["result"] = c.result;
    std::string text = c.path.empty() ? c.name : ShowName(c.path) + ": " + DigestName(c.kind);
    if (!c.list.empty()) text += " (" + ShowName(c.list) + " line " + std::to_string(c.line) + ")";
    if (c.record == "file-md5" && !c.path.empty()) text += " (xorriso's checksum array)";
    if (c.result == "match") text += ": match";
    else if (c.result == "missing") text += ": listed, not on the disc";
    else if (c.result == "unreadable") text += ": not checked, blocks unreadable";
    else text += ": MISMATCH (expected " + c.expected + ", got " + c.got + ")";
    if (options_.json) {
        Finding(json, text);
    } else if (c.result != "match" || (!options_.quiet && c.path.empty())) {
        Finding(json, text);
    }
}

// Reads the checksum lists into lists_. It goes by the names in items_, so the trees must be
// gathered first.
void Verifier::FindLists() {
    // Node ids already handled: a list met in the walk and again by its fixed name in the root, or
    // under a second hard link, is read once.
    std::set<uint64_t> seen;
    const auto add = [&](const std::string& path, uint64_t id, DigestKind kind) {
        if (!seen.insert(id).second) return;
        List list{path, kind, {}, 0, true};
        host::Node node;
        kern::stat st{};
        host::status_t status = volume_->GetNode(id, &node);
        if (status == kern::kOk) status = volume_->Stat(node, &st);
        // Tested before the buffer is allocated, because the size comes from the disc and could
        // ask for far more memory than a real list needs.
        if (status == kern::kOk && static_cast<uint64_t>(st.st_size) > kLargestList) {
            Fault(path, "checksum list larger than " + extract::HumanBytes(kLargestList) + ", not read");
            return;
        }
        std::string text(status == kern::kOk ? static_cast<size_t>(st.st_size) : 0, '\0');
        size_t done = 0;
        if (status == kern::kOk) status = volume_->Read(node, 0, text.data(), text.size(), &done);
        if (status != kern::kOk) {
            list.readable = false;
            Fault(path, "checksum list cannot be read: " + StatusReason(status, "file"));
        } else {
            // Fewer bytes than the recorded size may have arrived; without the cut the parser
            // would see the zero bytes left at the end.
            text.resize(done);
            list.lines = ParseList(text, kind, &list.bad);
        }
        lists_.push_back(std::move(list));
    };
    for (const Item& item : items_) {
        if (item.directory) continue;
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken as
        // the name.
        const std::string name = item.path.substr(item.path.rfind('/') + 1);
        if (const auto kind = ListKind(name)) add(item.path, item.id, *kind);
    }
    // With paths given the walk may not pass the root, where discs keep
    // their lists.
    if (!options_.paths.empty()) {
        // ListKind must recognise each name given here, since its result is dereferenced below
        // without a test.
        for (const char* name : {"md5sum.txt", "MD5SUMS", "sha1sum.txt", "SHA1SUMS", "sha256sum.txt", "SHA256SUMS",
                                 "sha512sum.txt", "SHA512SUMS"}) {
            host::Node node;
            kern::stat st{};
            // A link to a list counts as the list. The node reached must still be a regular file,
            // which the Stat below checks.
            if (volume_->Resolve(std::string("/") + name, host::LinkPolicy{.followLast = true}, &node) != kern::kOk)
                continue;
            if (volume_->Stat(node, &st) != kern::kOk || (st.st_mode & kern::kTypeMask) != kern::kTypeRegular)
                continue;
            add(std::string("/") + name, node.id(), *ListKind(name));
        }
    }
}

// Tells whether a path is one of the given roots or lies below one. No roots means no restriction,
// so everything is under them.
bool Under(const std::string& path, const std::vector<std::string>& roots) {
    if (roots.empty()) return true;
    for (const std::string& given : roots) {
        const std::string root = NormalizePath(given);
        // The character after the root must be a slash: with root "/doc", "/doc/a" is inside but
        // "/docs" is not. Equality is tested first, so the index stays within the path.
        if (root == "/" || path == root || (path.starts_with(root) && path[root.size()] == '/')) return true;
    }
    return false;
}

// Looks for extents past the end of the volume and for files that share blocks without being the
// same file. It needs the complete items_, so Run calls it after the last items are appended.
void Verifier::CheckStructure() {
    struct Span {
        uint64_t first, end;
        uint32_t item;
    };
    std::vector<Span> spans;
    for (uint32_t i = 0; i < items_.size(); ++i) {
        const Item& item = items_[i];
        for (const host::Extent& e : item.extents) {
            // Bytes rounded up to whole blocks: with 2048-byte blocks, 2049 bytes occupy two. An
            // empty extent occupies none and is skipped, as its block number says nothing.
            const uint64_t blocks = (e.bytes + kBlockBytes - 1) / kBlockBytes;
            if (blocks == 0) continue;
            if (volumeBlocks_ != 0 && e.block + blocks > volumeBlocks_)
                Fault(item.path, "extent past the end of the volume (" + BlockRange(e.block, blocks) +
                                     "; the volume ends at block " + Number(volumeBlocks_) + ")");
            // Files of the trees; what a descriptor names (a boot image the
            // tree also holds as a file, at its own length) is no overlap.
            if (!item.directory && item.tree != "descriptor" && item.tree != "El Torito")
                spans.push_back({e.block, e.block + blocks, i});
        }
    }
    // Files whose blocks overlap: the same extent is a hard link (or the
    // same file in two trees); any other overlap is a fault.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        // At the same start the longer span comes first, so a shorter one beginning there is
        // compared with it and reported.
        return a.first != b.first ? a.first < b.first : a.end > b.end;
    });
    // Of the spans seen so far, the one reaching furthest. Comparing neighbours alone would miss
    // overlaps: with blocks 100–109, 105 and 108–111, the third does not touch the second but
    // shares two blocks with the first. The pointer stays valid because spans is not changed after
    // the sort.
    const Span* widest = nullptr;
    for (const Span& s : spans) {
        // Ends are exclusive, so a file that starts where the widest one ends is no overlap.
        // Identical spans are let through as one extent with two names.
        if (widest && s.first < widest->end && !(s.first == widest->first && s.end == widest->end)) {
            const Item& a = items_[widest->item];
            const Item& b = items_[s.item];
            Fault(b.path, "overlaps " + a.path + " (" + BlockRange(s.first, std::min(s.end, widest->end) - s.first) +
                              ")");
        }
        // Moved only by a span that ends later; with an equal end the earlier one stays.
        if (!widest || s.end > widest->end) widest = &s;
    }
}

// For a volume that was not read from ISO 9660 records, replaces the items' extents with those
// found in the UDF structures. Run calls it before anything uses the extents. Failure is not
// fatal: unreadable blocks are then reported by number without a file.
void Verifier::PlaceUdfFiles() {
    std::string left;   // why what cannot be read is named by block only
    if (host::FileSystemOf(*volume_) != host::FileSystem::kUdf) {
        left = "the extents of its files are not known";
    } else {
        UdfExtents udf(*reader_);
        std::string why;
        if (!udf.Open(&why)) {
            left = why;
        } else {
            uint64_t unplaced = 0;
            std::string first;
            for (Item& item : items_) {
                // Items without a node id cannot be looked up in the UDF structures.
                if (item.id == 0) continue;
                std::vector<host::Extent> extents;
                // The extents are taken over only when the lookup succeeds; otherwise the item
                // keeps what it had.
                if (udf.Extents(item.id, &extents, &why)) {
                    item.extents = std::move(extents);
                } else if (unplaced++ == 0) {
                    // Only the first failure is spelled out; the others appear as a count, so a
                    // disc with thousands of them still gives one line.
                    first = item.path + ": " + why;
                }
            }
            if (unplaced)
                left = "in " + Count(unplaced, "entry", "entries") + " whose extents are not known: " + first +
                       (unplaced > 1 ? ", and others" : "");
        }
    }
    // Printed whether or not the files were placed. It is a notice and adds no fault, so it does
    // not change the exit status.
    PrintError(options_.image, "not read as ISO 9660: every block of the image is read and each file through the "
                               "module" +
                                   (left.empty() ? std::string()
                                                 : "; what cannot be read is named by block only (" +
                                                       left + ")"));
}

// Matches each unreadable run with the items whose extents it touches, prints one finding per run
// and adds up the damage counts. LastLine and the summary use those counts, so it has to run
// before them.
void Verifier::ReportUnreadable(const Pass& pass) {
    const std::vector<BadRun>& bad = pass.bad();
    if (bad.empty()) return;
    struct Hit {
        uint32_t item;
        uint64_t first, count;
    };
    // One list of hits per unreadable run, at the same index as the run in bad.
    std::vector<std::vector<Hit>> hits(bad.size());
    for (uint32_t i = 0; i < items_.size(); ++i) {
        for (const host::Extent& e : items_[i].extents) {
            const uint64_t blocks = (e.bytes + kBlockBytes - 1) / kBlockBytes;
            if (blocks == 0) continue;
            const uint64_t end = e.block + blocks;
            // Finds the first run that ends after the extent begins, which needs the runs sorted
            // and disjoint. With runs 10–12 and 20, an extent starting at 13 skips the first,
            // whose exclusive end is 13, and starts at the second.
            auto it = std::upper_bound(bad.begin(), bad.end(), e.block,
                                       [](uint64_t b, const BadRun& r) { return b < r.end(); });
            for (; it != bad.end() && it->first < end; ++it) {
                // The part of the run that lies inside the extent: run 10–19 and an extent of
                // blocks 15–29 give 15 up to, not including, 20.
                const uint64_t from = std::max(it->first, e.block), to = std::min(it->end(), end);
                std::vector<Hit>& h = hits[static_cast<size_t>(it - bad.begin())];
                // Large files come in several extents that follow each other on the disc. Parts
                // that join are merged so that the file is named once for the run.
                if (!h.empty() && h.back().item == i && h.back().first + h.back().count == from)
                    h.back().count += to - from;
                else
                    h.push_back({i, from, to - from});
            }
        }
    }
    for (size_t r = 0; r < bad.size(); ++r) {
        const BadRun& run = bad[r];
        // Counted per run, not per hit, so a block shared by two files is counted once.
        unreadableBlocks_ += run.count;
        // Hits were collected in item order; sorted, the lines follow the disc.
        std::sort(hits[r].begin(), hits[r].end(), [](const Hit& a, const Hit& b) { return a.first < b.first; });
        Json paths = Json::array();
        std::string text;
        for (const Hit& h : hits[r]) {
            const Item& item = items_[h.item];
            const bool primary = item.id != 0;   // the tree the module shows: no label
            const bool record = item.tree == "descriptor" || item.tree == "El Torito";
            // insert() reports whether the item is new. The tree is part of the key because the
            // same path can exist in two trees as two different items.
            if (damagedPaths_.insert(item.tree + '\0' + item.path).second)
                (item.directory ? damagedDirectories_ : record ? damagedRecords_ : damagedFiles_)++;
            paths.push_back(Json{{"path", item.path},
                                 {"tree", item.tree},
                                 {"type", item.directory ? "directory" : item.tree == "descriptor" ? "path table"
                                                                       : item.tree == "El Torito" ? "boot record" : "file"},
                                 {"blocks", Json::array({h.first, h.first + h.count - 1})},
                                 {"count", h.count},
                                 {"of", item.Blocks()}});
            text += (text.empty() ? "" : "\n") + ShowName(item.path) +
                    (item.directory ? primary ? " (directory)" : " (" + item.tree + " directory)"
                                    : primary || record ? "" : " (" + item.tree + ")") +
                    ": " + BlockRange(h.first, h.count) + " unreadable (" + Number(h.count) + " of " +
                    Number(item.Blocks()) + "): " + run.reason;
        }
        // Blocks that belong to no known item still get a finding, since they make the disc not
        // whole.
        if (hits[r].empty())
            text = BlockRange(run.first, run.count) + " unreadable: " + run.reason + " (in no file or directory)";
        Finding(Json{{"kind", "unreadable"},
                     {"blocks", Json::array({run.first, run.end() - 1})},
                     {"count", run.count},
                     {"reason", run.reason},
                     {"paths", paths}},
                text);
    }
}

// The name a check goes by in the last line: xorriso's tags and the
// array's first entry are one session MD5, each list one list.
std::string GroupOf(const Check& c) {
    // The list's path is kept in the group name so that each list can succeed or fail separately;
    // LastLine strips the prefix again.
    if (c.record == "list") return "list:" + c.list;
    // This must be tested before the suffix below, as "file-md5" ends in "md5" too and would be
    // taken for the session's.
    if (c.record == "file-md5") return "the file MD5s";
    if (c.record == "isomd5sum") return "the implanted MD5";
    if (c.record == "chd-sha1") return "the CHD's SHA-1";
    if (c.record.ends_with("md5")) return "the session MD5";
    return c.name;
}

// Puts the verdict into one sentence from the counts and from checks_. It must run after the
// checks have their results and ReportUnreadable has counted.
std::string Verifier::LastLine() const {
    uint64_t failed = 0, matched = 0, mismatched = 0;
    std::vector<std::string> failedNames, matchedNames;
    // A sorted map, so the names come in the same order on each run.
    std::map<std::string, std::pair<uint64_t, uint64_t>> perGroup;   // matched, failed
    for (const Check& c : checks_) {
        auto& counts = perGroup[GroupOf(c)];
        (c.result == "match" ? counts.first : counts.second)++;
        (c.result == "match" ? matched : failed)++;
        // The other failures, "unreadable" and "missing", are not evidence of wrong data; the text
        // below counts them as not checked.
        if (c.result == "mismatch") ++mismatched;
    }
    uint64_t listsMatched = 0;
    // A group with a single failure is named among the failed ones and not among the matches, so
    // no name appears on both sides.
    for (const auto& [name, counts] : perGroup) {
        if (name.starts_with("list:")) {
            // Cuts off "list:", five characters, leaving the path.
            if (counts.second) failedNames.push_back(name.substr(5));
            else ++listsMatched;
        } else {
            (counts.second ? failedNames : matchedNames).push_back(name);
        }
    }
    // Matching lists are given as a number, since a disc may hold many, and come before the named
    // checksums.
    if (listsMatched) matchedNames.insert(matchedNames.begin(), Count(listsMatched, "checksum list", "checksum lists"));
    const auto join = [](const std::vector<std::string>& names) {
        std::string out;
        for (size_t i = 0; i < names.size(); ++i) {
            // Joins in prose: "a", "a and b", "a, b and c".
            if (i) out += i + 1 == names.size() ? " and " : ", ";
            out += names[i];
        }
        return out;
    };
    // "1 checksum list matches", "the session MD5 matches", "the file MD5s match".
    const bool one = matchedNames.size() == 1 &&
                     (listsMatched == 1 || (listsMatched == 0 && !matchedNames[0].ends_with("s")));
    // The same condition as intact in Run, where failed == 0 corresponds to every check having
    // matched. Change both together, or the sentence and the exit status will disagree.
    if (unreadableBlocks_ == 0 && failed == 0 && faults_ == 0 && missingPaths_ == 0) {
        std::string line = "all " + Count(files_, "file", "files") + " and " +
                           Count(directories_, "directory", "directories") + " read";
        if (matched == 0) return line + "; the disc carries no checksum to check";
        return line + "; " + join(matchedNames) + (one ? " matches" : " match");
    }
    std::vector<std::string> parts;
    if (unreadableBlocks_) {
        std::string where;
        if (damagedFiles_) where = Count(damagedFiles_, "file", "files");
        if (damagedDirectories_)
            where += (where.empty() ? "" : " and ") + Count(damagedDirectories_, "directory", "directories");
        if (damagedRecords_)
            where += (where.empty() ? "" : " and ") +
                     Count(damagedRecords_, "path table or boot record", "path tables and boot records");
        parts.push_back(Count(unreadableBlocks_, "block", "blocks") + " unreadable" +
                        (where.empty() ? std::string() : " in " + where));
    }
    if (missingPaths_) parts.push_back(Count(missingPaths_, "path", "paths") + " given not on the disc");
    if (faults_) parts.push_back(Count(faults_, "fault", "faults") + " in the structure");
    if (failed) {
        // Those that do not match, and those whose blocks could not be read
        // (or that name no file on the disc): "3 checksums not matched",
        // "2 checksums not checked", "3 checksums: 2 not matched, 1 not checked".
        const uint64_t unchecked = failed - mismatched;
        std::string text = Count(failed, "checksum", "checksums");
        if (mismatched && unchecked)
            text += ": " + Number(mismatched) + " not matched, " + Number(unchecked) + " not checked";
        else
            text += mismatched ? " not matched" : " not checked";
        parts.push_back(text + " (" + join(failedNames) + ")");
    }
    // Parts appear in a fixed order: blocks, paths, faults, checksums. What did match is still
    // named at the end.
    std::string line = "NOT WHOLE: ";
    for (size_t i = 0; i < parts.size(); ++i) line += (i ? "; " : "") + parts[i];
    if (!matchedNames.empty()) line += "; " + join(matchedNames) + (one ? " matches" : " match");
    return line;
}

// Does the work in phases whose order matters: open, collect the checksum records, gather the
// trees, decide what to hash, read once, compare, report. The reading comes late so that each
// wanted block and digest is known before it starts.
int Verifier::Run(const GlobalOptions& global) {
    volume_ = OpenImage(options_.image, global);
    if (!volume_) return kExitFailure;
    volume_->SetUnusedNodesKept(kOneShotNodesKept);
    const std::string device = DevicePathOf(options_.image);
    // A second way to the same image, beside the module's volume: it reads raw blocks and
    // descriptors and does not go through files.
    if (host::status_t status = host::DiscReader::Open(device, &reader_); status != kern::kOk) {
        PrintStatusError(options_.image, status);
        return kExitFailure;
    }
    // The extents come from ISO 9660 records; a volume another module reads
    // (UDF) has its files read through the module and every block of the
    // image read.
    kern::VolumeInfo info{};
    // The name field may be full without a terminating NUL, so its length is bounded by the array.
    const bool isoRecords = volume_->FsStat(&info) == kern::kOk &&
                            std::string(info.fsName, strnlen(info.fsName, sizeof info.fsName)) == "ISO9660";
    // For an ISO 9660 volume the descriptors are essential. For another file system their absence
    // is normal, and an empty set stands in, which leaves volumeBlocks_ at 0.
    if (const host::status_t status = reader_->Describe(&descriptors_); status != kern::kOk) {
        if (isoRecords) {
            PrintStatusError(options_.image, status);
            return kExitFailure;
        }
        descriptors_ = host::VolumeDescriptors{};   // a UDF disc with no ISO 9660 descriptors
    }
    uint64_t deviceBytes = 0;
    // An unknown size becomes the largest number, so limits taken from it exclude nothing. The
    // block count UINT64_MAX / kBlockBytes is then recognised below as "size unknown".
    if (reader_->Size(&deviceBytes) != kern::kOk) deviceBytes = UINT64_MAX;
    const uint64_t deviceBlocks = deviceBytes / kBlockBytes;
    const host::PrimaryDescriptor& primary = descriptors_.primary;
    volumeBlocks_ = primary.volumeSpaceSize;

    host::ImageLayout layout;
    std::vector<MapArea> mapAreas;
    // Map problems are found here, before the long read. The layout is filled in only when a map
    // is read or written.
    if (!options_.map.empty() || !options_.writeMap.empty()) {
        std::string why;
        if (!host::DescribeImageLayout(device, &layout, &why)) {
            PrintError(options_.image, why);
            return kExitFailure;
        }
        // A map gives positions in a file, so without positions for the blocks neither reading nor
        // writing one makes sense.
        if (!layout.positions) {
            PrintError(options_.image, "its blocks lie in no file of their own (a CHD's compressed hunks): a "
                                       "ddrescue map has no positions in it");
            return kExitUsage;
        }
    }
    if (!options_.map.empty()) {
        std::string text, why;
        if (!ReadWholeFile(options_.map, kLargestMapFile, &text, &why) || !ParseRescueMap(text, &mapAreas, &why)) {
            PrintError(options_.map, why);
            return kExitFailure;
        }
    }

    // The progress line goes to standard error, hence the test of descriptor 2. It is off for
    // quiet and JSON output.
    meter_ = std::make_unique<extract::ProgressMeter>(!options_.quiet && !options_.json && ::isatty(2) == 1);
    meter_->Start();

    // ---- the checksum records the disc carries ----
    const uint32_t skip = isoRecords ? host::SuspSkip(*reader_, primary.rootExtent) : 0;
    std::optional<ChecksumArray> array;
    if (isoRecords) {
        std::vector<host::Attribute> attributes;
        if (host::RecordAttributes(*reader_, primary.rootExtent, 0, skip, &attributes) == kern::kOk)
            for (const host::Attribute& a : attributes) {
                ChecksumArray parsed;
                // A value that does not parse is passed over, as if the attribute were absent.
                if (a.name == "isofs.ca" && ParseArrayAttribute(a.value, &parsed)) array = parsed;
            }
    }
    if (array) {
        const uint64_t bytes = array->count * 16;
        const uint64_t blocks = (bytes + kBlockBytes - 1) / kBlockBytes;
        // The count is limited before blocks is used, so a product that wrapped around cannot slip
        // through. Subtracting the start avoids an overflowing sum. With 2048-byte blocks, 3000
        // checksums need 24 blocks; starting at block 990 of 1000 only 10 are left, and the array
        // is refused.
        if (array->count == 0 || array->count > kMostArrayChecksums || array->arrayStart >= volumeBlocks_ ||
            blocks > volumeBlocks_ - array->arrayStart) {
            Fault("/", "xorriso's checksum array (" + Number(array->count) + " checksums at block " +
                           Number(array->arrayStart) + ") does not fit the volume");
            // From here on the disc is treated as carrying no array; the fault above already
            // records the problem.
            array.reset();
        } else {
            std::string raw(bytes, '\0');
            if (reader_->Read(array->arrayStart * kBlockBytes, raw.data(), raw.size()) != kern::kOk) {
                // The array object stays, without digests: its blocks are still wanted in the
                // pass, which pins the read error to them, while the comparisons that need digests
                // are skipped.
                array->md5s.clear();
                // One check stands for all the file MD5s that cannot be compared. Its path is
                // empty, which keeps it out of the per-file totals.
                Check c{"file-md5", "", DigestKind::kMd5, "", "", 0, 0, 0, "", "", "unreadable"};
                c.name = "file MD5s (xorriso, the checksum array at " +
                         BlockRange(array->arrayStart, blocks) + ")";
                checks_.push_back(c);
            } else {
                // Each digest is 16 raw bytes. Entry 0 is the session's, the following ones belong
                // to files by their index.
                for (uint64_t i = 0; i < array->count; ++i)
                    array->md5s.push_back(HexOf(reinterpret_cast<const uint8_t*>(raw.data()) + i * 16, 16));
            }
        }
    }
    // The range checks below keep pointers into this vector, so it must not change until they are
    // evaluated.
    const std::vector<ChecksumTag> tags = FindTags(*reader_, descriptors_, deviceBlocks);
    std::optional<ImplantedMd5> implanted;
    // Records of the descriptors that name blocks outside the trees: the
    // path tables, and El Torito's boot catalog and boot images.
    std::vector<Item> described;
    const auto describe = [&](const std::string& name, const char* tree, uint64_t block, uint64_t bytes) {
        // A zero block or size means the record is absent, as with the optional copies of the path
        // tables.
        if (bytes == 0 || block == 0) return;
        // The id stays 0: such an item has no node in the module, and reports label it by its
        // tree.
        Item item;
        item.path = name;
        item.tree = tree;
        item.size = bytes;
        item.extents.push_back({block, bytes});
        described.push_back(std::move(item));
    };
    {
        std::vector<uint8_t> block(kBlockBytes);
        // The primary descriptor is at block 16, after the system area. It is read raw because the
        // implanted MD5 and the path table locations are taken from its bytes.
        if (descriptors_.hasPrimary && reader_->Read(16 * kBlockBytes, block.data(), block.size()) == kern::kOk) {
            implanted = ParseImplanted(block.data());
            // Widened to 64 bits before shifting, so that a high top byte does not reach a sign
            // bit.
            const auto le32 = [&](size_t at) {
                return uint64_t{block[at]} | uint64_t{block[at + 1]} << 8 | uint64_t{block[at + 2]} << 16 |
                       uint64_t{block[at + 3]} << 24;
            };
            const auto be32 = [&](size_t at) {
                return uint64_t{block[at + 3]} | uint64_t{block[at + 2]} << 8 | uint64_t{block[at + 1]} << 16 |
                       uint64_t{block[at]} << 24;
            };
            // ECMA-119 8.4.14-8.4.18: the size, then the L and M tables and
            // their optional copies.
            const uint64_t size = primary.pathTableSize;
            // The offsets count from 0, where the standard counts byte positions from 1. The first
            // two locations are stored little-endian, the last two big-endian.
            describe("path table (little-endian)", "descriptor", le32(140), size);
            describe("path table (little-endian, copy)", "descriptor", le32(144), size);
            describe("path table (big-endian)", "descriptor", be32(148), size);
            describe("path table (big-endian, copy)", "descriptor", be32(152), size);
        }
    }
    if (descriptors_.elTorito) {
        // The catalog is taken as one block long. Boot images are measured in 512-byte sectors, so
        // a count of 4 makes 2048 bytes.
        describe("boot catalog", "El Torito", descriptors_.catalogBlock, kBlockBytes);
        for (const host::BootEntry& e : descriptors_.bootEntries)
            describe("boot image " + std::to_string(e.number), "El Torito", e.loadBlock,
                     uint64_t{e.sectorCount} * 512);
    }

    // ---- the trees ----
    {
        ModuleTree tree(*volume_, *reader_, primary, array.has_value(), skip, &meter_->entriesSeen, isoRecords);
        // A path given that the disc does not hold is the user's miss, not
        // a fault of the disc: said as an error, and the check fails.
        std::vector<std::string> found;
        for (const std::string& path : options_.paths) {
            host::Node node;
            const host::status_t status =
                volume_->Resolve(NormalizePath(path), host::LinkPolicy{.followLast = true}, &node);
            if (status == kern::kOk) {
                found.push_back(path);
            } else {
                PrintError(path, StatusReason(host::LookupStatus(status), "directory"));
                ++missingPaths_;
            }
        }
        std::vector<verify::Fault> faults;
        // An empty list of paths means the whole disc to Gather. When paths were given and none
        // was found, it must therefore not be called at all.
        if (options_.paths.empty() || !found.empty()) tree.Gather(found, &items_, &faults);
        for (const verify::Fault& f : faults) Fault(f.path, f.problem);
    }
    // Must come before the structure check and the pass, which both work from the extents it sets.
    if (!isoRecords) PlaceUdfFiles();
    // Done before other trees are appended, so the file and directory counts and both indexes
    // cover just what the module shows.
    for (uint32_t i = 0; i < items_.size(); ++i) {
        byPath_.emplace(items_[i].path, i);
        if (items_[i].id) byId_.emplace(items_[i].id, i);
        (items_[i].directory ? directories_ : files_)++;
    }
    // The trees' own blocks as their records name them: the Joliet tree's
    // directories and the files only it names, and the primary tree's when
    // the module showed another; a block two trees hold is read once.
    if (options_.paths.empty() && isoRecords) {
        // Starting blocks already covered, with files and directories apart. They let the record
        // trees leave out what the module's tree has.
        std::unordered_set<uint64_t> files, directories;
        for (const Item& item : items_)
            for (const host::Extent& e : item.extents) (item.directory ? directories : files).insert(e.block);
        struct Root {
            const char* name;
            bool joliet;
            uint64_t block, bytes;
        };
        const Root roots[] = {{"ISO 9660", false, primary.rootExtent, primary.rootSize},
                              {"Joliet", true, descriptors_.jolietRootExtent,
                               descriptors_.joliet ? descriptors_.jolietRootSize : 0}};
        for (const Root& root : roots) {
            RecordTree tree(*reader_, root.name, root.joliet, root.block, root.bytes, files, directories);
            std::vector<verify::Fault> faults;
            // Gather appends, so the items from this index on are the new ones.
            const size_t before = items_.size();
            tree.Gather({}, &items_, &faults);
            for (const verify::Fault& f : faults) Fault(f.path, f.problem);
            // What this tree added is marked as covered before the next one is walked, so that the
            // Joliet tree does not repeat the primary one.
            for (size_t i = before; i < items_.size(); ++i)
                for (const host::Extent& e : items_[i].extents)
                    (items_[i].directory ? directories : files).insert(e.block);
        }
    }
    // Appended last, which leaves the indexes stored in byPath_ and byId_ valid.
    for (Item& item : described) items_.push_back(std::move(item));
    CheckStructure();
    FindLists();

    // ---- what to hash ----
    std::set<DigestKey> digests;
    struct Pending {
        Check check;
        uint32_t item;
        bool stored = false;
        bool missing = false;   // the line names no file on the disc
    };
    // Comparisons waiting for a digest. The digests set beside it holds each digest once, so two
    // lists naming the same file with the same kind cost one computation.
    std::vector<Pending> fileChecks;
    for (const List& list : lists_) {
        // Names in a list are relative to the directory that holds it: "b/x" in /a/md5sum.txt
        // becomes /a/b/x. For a list in the root, dir is empty.
        const std::string dir = list.path.substr(0, list.path.rfind('/'));
        for (const ListLine& line : list.lines) {
            std::string path;
            for (const std::string& part : extract::PathComponents(dir + "/" + line.path)) path += "/" + part;
            if (path.empty()) path = "/";
            if (path == list.path) continue;   // a list cannot hold its own digest
            Check c{"list", list.path, list.kind, path, list.path, line.line, 0, 0, line.digest, "", ""};
            auto it = byPath_.find(path);
            if (it == byPath_.end()) {
                host::Node node;
                // The path was not met in the walk but may lead through a link to a file that was.
                // Its node id then finds the item under the path it was gathered by.
                if (volume_->Resolve(path, host::LinkPolicy{.followLast = true}, &node) == kern::kOk) {
                    auto byId = byId_.find(node.id());
                    if (byId != byId_.end()) it = byPath_.find(items_[byId->second].path);
                    else if (!Under(path, options_.paths)) continue;
                } else if (!Under(path, options_.paths)) {
                    continue;
                }
            }
            // With paths given, lines about files outside them are dropped without a finding.
            if (!Under(path, options_.paths)) continue;
            // A name that leads to a directory counts as missing too, since a digest can belong
            // only to a file.
            if (it == byPath_.end() || items_[it->second].directory) {
                c.result = "missing";
                // The item index 0 is a filler; the missing flag makes the later loop pass this
                // entry on without looking at the item.
                fileChecks.push_back({c, 0, false, true});
                continue;
            }
            digests.insert({it->second, list.kind, false});
            fileChecks.push_back({c, it->second, false});
        }
    }
    // An array whose blocks could not be read has no digests here and already has its one check.
    if (array && !array->md5s.empty()) {
        for (uint32_t i = 0; i < items_.size(); ++i) {
            const Item& item = items_[i];
            if (!item.hasMd5Index) continue;
            Check c{"file-md5", item.path, DigestKind::kMd5, item.path, "", 0, 0, 0, "", "", ""};
            // Index 0 is the session's digest, so a file's index must lie between 1 and the last
            // entry. With 10 entries, 1 to 9 are accepted.
            if (item.md5Index == 0 || item.md5Index >= array->md5s.size()) {
                Fault(item.path, "its isofs.cx index " + std::to_string(item.md5Index) +
                                     " lies outside xorriso's checksum array");
                continue;
            }
            c.expected = array->md5s[item.md5Index];
            // A file stored as it reads shares its digest with the lists'.
            const bool stored = item.throughModule;
            // For a file that reads as it is stored, the flag is false and the key equals that of
            // an MD5 list, so the digest is computed once for both.
            digests.insert({i, DigestKind::kMd5, stored});
            fileChecks.push_back({c, i, stored});
        }
    }

    // ---- the pass ----
    Pass pass(*reader_, deviceBlocks);
    // The 16 blocks of the system area and one block per descriptor: three descriptors give an end
    // of 19, that is blocks 0–18.
    const uint64_t descriptorEnd = 16 + descriptors_.types.size();
    pass.Want(0, descriptorEnd);
    // Skipped when the size is unknown, because the placeholder count would ask for an absurd
    // number of blocks.
    if (!isoRecords && deviceBlocks != UINT64_MAX / kBlockBytes) pass.Want(0, deviceBlocks);
    if (options_.allBlocks) pass.Want(0, volumeBlocks_);
    for (const Item& item : items_)
        for (const host::Extent& e : item.extents) pass.Want(e.block, (e.bytes + kBlockBytes - 1) / kBlockBytes);
    // Refers to its range by index, as pass.ranges grows while checks are added and pointers into
    // it would dangle. The end is kept as a value and looked up again after the ends are sorted.
    struct RangeCheck {
        Check check;
        size_t range, end;
        const ChecksumTag* tag;
    };
    std::vector<RangeCheck> rangeChecks;
    const bool whole = options_.paths.empty();
    // Registers a checksum over a run of blocks. Checks with the same start and patch share one
    // running digest and add only an end: ranges 32–39 and 32–216 are hashed together, with a
    // result taken at each end.
    const auto addRange = [&](Check c, uint64_t start, uint64_t end, uint64_t patchPos, uint64_t patchLength,
                              const ChecksumTag* tag) {
        // An empty or reversed range gives no check at all.
        if (end <= start) return;
        size_t r = 0;
        for (; r < pass.ranges.size(); ++r)
            if (pass.ranges[r].start == start && pass.ranges[r].patchLength == patchLength &&
                pass.ranges[r].patchPos == patchPos)
                break;
        if (r == pass.ranges.size()) {
            RangeDigest d;
            d.start = start;
            d.patchPos = patchPos;
            d.patchLength = patchLength;
            pass.ranges.push_back(d);
        }
        pass.ranges[r].ends.push_back(end);
        // Replaces the zeros set by the callers, so that Report can show the blocks and Touches
        // can test them.
        c.first = start;
        c.count = end - start;
        rangeChecks.push_back({c, r, end, tag});
        pass.Want(start, end - start);
    };
    if (whole) {
        for (const ChecksumTag& tag : tags) {
            Check c{"", TagName(tag.type), DigestKind::kMd5, "", "", 0, 0, 0, tag.md5, "", ""};
            // The tag's name in machine form: "session MD5" would become "session-md5". The md5
            // ending is what puts it into the session group in GroupOf.
            c.record = TagName(tag.type);
            std::replace(c.record.begin(), c.record.end(), ' ', '-');
            std::transform(c.record.begin(), c.record.end(), c.record.begin(),
                           [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
            if (!tag.readable) {
                c.name = TagName(tag.type) + " (xorriso, its tag at block " + Number(tag.block) + ")";
                c.result = "unreadable";
                // The tag's block is wanted although the check is already decided, so that the
                // pass reports the block itself.
                pass.Want(tag.block, 1);
                checks_.push_back(c);
                continue;
            }
            c.name = TagName(tag.type) + " (xorriso, " + BlockRange(tag.rangeStart, tag.rangeSize) + ")";
            pass.Want(tag.block, 1);
            addRange(c, tag.rangeStart, tag.rangeStart + tag.rangeSize, 0, 0, &tag);
        }
        // The array's first digest covers the session from its start up to the array, so there
        // must be blocks between the two.
        if (array && !array->md5s.empty() && array->arrayStart > array->sessionStart) {
            Check c{"array-session-md5", "", DigestKind::kMd5, "", "", 0, 0, 0, array->md5s[0], "", ""};
            c.name = "session MD5 of the checksum array (xorriso, " +
                     BlockRange(array->sessionStart, array->arrayStart - array->sessionStart) + ")";
            addRange(c, array->sessionStart, array->arrayStart, 0, 0, nullptr);
        }
        if (array) pass.Want(array->arrayStart, (array->count * 16 + kBlockBytes - 1) / kBlockBytes);
        if (implanted) {
            Check c{"isomd5sum", "", DigestKind::kMd5, "", "", 0, 0, 0, implanted->md5, "", ""};
            // The sectors left out at the end are not part of the digest: 1000 blocks with 15
            // skipped give blocks 0–984. The comparison keeps the unsigned subtraction from
            // wrapping.
            const uint64_t end = volumeBlocks_ > implanted->skipSectors ? volumeBlocks_ - implanted->skipSectors : 0;
            c.name = "implanted MD5 (isomd5sum, " + BlockRange(0, end) + ")";
            // The field with the digest lies inside the range it covers, so its position and
            // length go along. They also keep this range apart from a plain one with the same
            // start.
            addRange(c, 0, end, implanted->fieldPos, implanted->fieldLength, nullptr);
        }
    }
    if (!whole) {
        // Said once: what covers the whole disc is left out of a check of
        // some of its paths.
        std::vector<std::string> left;
        if (!tags.empty()) left.push_back("xorriso's session MD5");
        if (implanted) left.push_back("the implanted MD5");
        if (host::OpenContainerData(device)) left.push_back("the CHD's SHA-1");
        if (!left.empty()) {
            std::string names;
            for (size_t i = 0; i < left.size(); ++i)
                names += (i ? i + 1 == left.size() ? " and " : ", " : "") + left[i];
            PrintError(options_.image, names + (left.size() == 1 ? " covers" : " cover") +
                                           " the whole disc: not checked for the paths given");
        }
    }
    for (RangeDigest& r : pass.ranges) {
        // The results are matched to the ends by position, and the evaluation uses a binary
        // search, so the ends must be sorted and free of duplicates before the pass runs.
        std::sort(r.ends.begin(), r.ends.end());
        r.ends.erase(std::unique(r.ends.begin(), r.ends.end()), r.ends.end());
    }
    std::vector<DigestKey> throughModule;
    std::map<DigestKey, size_t> digestIndex;
    for (const DigestKey& k : digests) {
        // A file whose stored bytes differ from what it reads as needs the module, unless the
        // digest is of the stored bytes; those come from the blocks in the pass.
        if (items_[k.item].throughModule && !k.stored) {
            throughModule.push_back(k);
            continue;
        }
        // Remembers the position in pass.files under the key, because several pending checks may
        // ask for the same digest.
        digestIndex[k] = pass.files.size();
        uint64_t bytes = items_[k.item].size;
        if (k.stored) {
            // The stored length is the sum of the extents, as the item's size is the length the
            // file reads as.
            bytes = 0;
            for (const host::Extent& e : items_[k.item].extents) bytes += e.bytes;
        }
        pass.files.push_back({k.item, k.kind, "", bytes});
    }
    if (!mapAreas.empty() || !options_.map.empty()) {
        const uint64_t blocks = std::max({volumeBlocks_, deviceBlocks == UINT64_MAX / kBlockBytes ? 0 : deviceBlocks});
        // Marked before the pass runs, so that areas the map calls unfinished are not tried again
        // on a failing drive.
        for (const BlockHole& h : MapHoles(mapAreas, layout, blocks)) pass.Unreadable(h.first, h.end - h.first, h.reason);
    }

    ContainerChecks container(whole ? device : std::string());
    // Set after the last Want, as the total counts the blocks wanted by then.
    meter_->SetTotals(pass.wantedBlocks() * kBlockBytes + container.Bytes(), files_);
    pass.Run(items_, PassProgress{&meter_->bytesDone, &meter_->filesDone});

    // Files whose bytes come through the module.
    std::map<DigestKey, std::string> moduleResults;
    // Takes the keys of one file together, which works because they are adjacent in the sorted
    // order, and reads the file once for its digests. An MD5 and a SHA-256 of the same file make
    // one read.
    for (size_t i = 0; i < throughModule.size();) {
        const uint32_t item = throughModule[i].item;
        std::vector<std::unique_ptr<Digest>> owned;
        // Plain pointers for the reading function; owned keeps the digests alive until their
        // results are taken.
        std::vector<Digest*> ds;
        size_t j = i;
        for (; j < throughModule.size() && throughModule[j].item == item; ++j) {
            owned.push_back(std::make_unique<Digest>(throughModule[j].kind));
            ds.push_back(owned.back().get());
        }
        const host::status_t status = DigestThroughModule(*volume_, items_[item].id, ds);
        if (status != kern::kOk) {
            // One fault per file, however many digests were wanted. Their results are stored as
            // empty strings, which the comparison takes for unreadable.
            Fault(items_[item].path, "cannot be read: " + StatusReason(status, "file"));
        }
        for (size_t k = i; k < j; ++k)
            moduleResults[throughModule[k]] = status == kern::kOk ? owned[k - i]->Hex() : std::string();
        i = j;
    }

    // The container's own check of its data (a CHD's SHA-1), read after the
    // disc's blocks.
    if (whole) {
        for (const ContainerCheck& cc : container.Run(&meter_->bytesDone)) {
            Check c{cc.record, cc.name, cc.kind, "", "", 0, 0, 0, cc.expected, cc.got, ""};
            c.result = !cc.readable ? "unreadable" : cc.got == cc.expected ? "match" : "mismatch";
            // A check that could not be taken is a fault of its own, so the reason is printed and
            // not just the word "unreadable".
            if (!cc.readable) Fault(options_.image, cc.name + " not taken: " + cc.why);
            checks_.push_back(c);
        }
    }
    meter_->Stop();

    // ---- findings ----
    ReportUnreadable(pass);
    for (const RangeCheck& rc : rangeChecks) {
        Check c = rc.check;
        const RangeDigest& r = pass.ranges[rc.range];
        // Finds the position of this check's end in the sorted ends; the result stands at the same
        // position.
        const size_t at = static_cast<size_t>(std::lower_bound(r.ends.begin(), r.ends.end(), rc.end) - r.ends.begin());
        c.got = at < r.results.size() ? r.results[at] : "";
        // Unreadable blocks come before the comparison: a digest over a range with holes would
        // differ for that reason and must not be called a mismatch.
        if (pass.Touches(c.first, c.count) || c.got.empty()) c.result = "unreadable";
        else c.result = c.got == c.expected ? "match" : "mismatch";
        // A matching digest is not enough when the tag itself is damaged or names another block
        // than the one it is at. The result is turned into a mismatch and the reason given as a
        // fault.
        if (rc.tag && c.result == "match" && (!rc.tag->selfMatches || !rc.tag->posMatches)) {
            c.result = "mismatch";
            Fault("/", TagName(rc.tag->type) + " tag at block " + Number(rc.tag->block) +
                           (rc.tag->posMatches ? " does not match its own self= checksum"
                                               : " names another block (pos=" + Number(rc.tag->pos) + ")"));
        }
        checks_.push_back(c);
    }
    std::map<std::string, std::pair<uint64_t, uint64_t>> listCounts;
    uint64_t fileMd5Matched = 0, fileMd5Failed = 0;
    for (Pending& p : fileChecks) {
        Check& c = p.check;
        if (p.missing) {
            checks_.push_back(c);
            continue;
        }
        // Must be built from the same three values as the key inserted above, or the lookups would
        // create empty entries.
        const DigestKey key{p.item, c.kind, p.stored};
        const Item& item = items_[p.item];
        bool unreadable = false;
        if (item.throughModule && !p.stored) {
            c.got = moduleResults[key];
            unreadable = c.got.empty();
        } else {
            c.got = pass.files[digestIndex[key]].result;
            // The blocks are tested even when a digest came out, so damage within the file's
            // extents is reported as unreadable and not as a mismatch.
            for (const host::Extent& e : item.extents)
                if (pass.Touches(e.block, (e.bytes + kBlockBytes - 1) / kBlockBytes)) unreadable = true;
            if (c.got.empty()) unreadable = true;
        }
        c.result = unreadable ? "unreadable" : c.got == c.expected ? "match" : "mismatch";
        checks_.push_back(c);
    }
    // Reported from checks_ in one place, after the last check is decided, and counted for the
    // summary lines at the same time.
    for (const Check& c : checks_) {
        if (c.record == "list") {
            // First counts the matches, second everything else, missing files included.
            auto& counts = listCounts[c.list];
            (c.result == "match" ? counts.first : counts.second)++;
        } else if (c.record == "file-md5" && !c.path.empty()) {
            (c.result == "match" ? fileMd5Matched : fileMd5Failed)++;
        }
        Report(c);
    }
    for (const List& list : lists_) {
        const auto counts = listCounts[list.path];
        if (list.bad) Fault(list.path, Count(list.bad, "line", "lines") + " that name no file and digest");
        Json json{{"kind", "checksum"},   {"record", "list"},          {"checksum", DigestName(list.kind)},
                  {"path", list.path},    {"files", counts.first + counts.second},
                  {"matched", counts.first}, {"result", counts.second ? "mismatch" : "match"}};
        const std::string text = ShowName(list.path) + ": " + Count(counts.first, "file", "files") + " of " +
                                 Number(counts.first + counts.second) + " match";
        if (options_.json || !options_.quiet) Finding(json, text);
    }
    // No line when no single file had an MD5 to compare, as when the array itself could not be
    // read.
    if (fileMd5Matched + fileMd5Failed) {
        Json json{{"kind", "checksum"}, {"record", "file-md5"}, {"checksum", "MD5"},
                  {"files", fileMd5Matched + fileMd5Failed}, {"matched", fileMd5Matched},
                  {"result", fileMd5Failed ? "mismatch" : "match"}};
        const std::string text = "file MD5s (xorriso): " + Count(fileMd5Matched, "file", "files") + " of " +
                                 Number(fileMd5Matched + fileMd5Failed) + " match";
        if (options_.json || !options_.quiet) Finding(json, text);
    }

    if (!options_.writeMap.empty()) {
        std::vector<std::pair<uint64_t, uint64_t>> failed;
        // Runs known only from the map that was read in are left out, since mapAreas already
        // carries them. They are told apart by the start of their reason, so that wording must
        // stay as it is.
        for (const BadRun& run : pass.bad())
            if (run.first < deviceBlocks && !run.reason.starts_with("ddrescue map:"))
                failed.emplace_back(run.first, std::min(run.end(), deviceBlocks));
        const uint64_t domainBlocks = std::max(volumeBlocks_, deviceBlocks == UINT64_MAX / kBlockBytes ? 0 : deviceBlocks);
        // The end of the mapped area in bytes of the file. With a first byte of 0 and 2352-byte
        // sectors, 1000 blocks end at 2352000.
        const uint64_t domain = layout.firstByte + domainBlocks * layout.sectorBytes;
        const std::string text = WriteRescueMap(mapAreas, layout, domain, pass.read(), failed);
        std::ofstream out(options_.writeMap, std::ios::binary | std::ios::trunc);
        out << text;
        // Closed before the test, because a full disk may show only when the buffer is written
        // out.
        out.close();
        if (!out) {
            PrintError(options_.writeMap, std::strerror(errno));
            return kExitFailure;
        }
    }

    // Decides the exit status and must agree with the condition in LastLine. A disc without
    // checksums passes this test if its blocks were read and no fault was found, since all_of is
    // true for no checks.
    const bool intact = unreadableBlocks_ == 0 && faults_ == 0 && missingPaths_ == 0 &&
                        std::all_of(checks_.begin(), checks_.end(), [](const Check& c) { return c.result == "match"; });
    const std::string last = LastLine();
    uint64_t matched = 0;
    for (const Check& c : checks_) matched += c.result == "match";
    if (options_.json) {
        Write(DumpJson(Json{{"kind", "summary"},
                            {"whole", intact},
                            {"files", files_},
                            {"directories", directories_},
                            {"blocks_read", pass.wantedBlocks() - std::min(pass.wantedBlocks(), unreadableBlocks_)},
                            {"blocks_unreadable", unreadableBlocks_},
                            {"faults", faults_},
                            {"checksums", checks_.size()},
                            {"checksums_matched", matched},
                            {"text", last}}) +
              "\n");
    } else {
        Write(last + "\n");
    }
    // The status is success only for a whole disc, so scripts need not parse the last line.
    return FinishOutput(intact ? kExitOk : kExitFailure);
}

}  // namespace

// Binds the options, loads the digest functions and hands over to Verifier. The options live in
// this function and are referred to by the verifier, so they must be declared before it.
int CmdVerify(int argc, char** argv) {
    CLI::App app{"", "isofs verify"};
    SetUpParser(app,
                "Read every block the disc's records refer to, once and in disc order, and check "
                "every checksum the disc carries: xorriso's session and file MD5s, an MD5 "
                "implanted by implantisomd5, and checksum lists (md5sum.txt, SHA256SUMS, ...). "
                "Blocks that cannot be read are reported in runs with the files they lie in. "
                "Exit status 0 only when everything was read and every checksum matched.");
    GlobalOptions global;
    AddGlobalOptions(app, global);
    Options options;
    app.add_flag("--json", options.json, "One JSON object per finding, then a summary object");
    app.add_flag("-q,--quiet", options.quiet, "No progress line and no line for what matched");
    app.add_flag("--all-blocks", options.allBlocks, "Read every block of the volume as well");
    app.add_option("--map", options.map,
                   "A GNU ddrescue map of the image: areas not finished are unreadable, not read")
        ->type_name("MAPFILE");
    app.add_option("--write-map", options.writeMap,
                   "Write what could not be read as a ddrescue map, for ddrescue to retry")
        ->type_name("FILE");
    app.add_option("IMAGE", options.image, "Image file, .cue sheet or block device")->required();
    app.add_option("PATH", options.paths, "Verify just these files or trees (and their checksum lines)");
    // A result of 0 or more ends the command with that status; a negative one means to go on.
    if (const int rc = ParseArgs(app, argc, argv); rc >= 0) return rc;
    // Done before the image is opened, so a failure here costs no reading.
    if (std::string why; !LoadDigests(&why)) {
        PrintError("verify", why);
        return kExitFailure;
    }
    Verifier verifier(options);
    return verifier.Run(global);
}

}  // namespace isofs
