// Laying out a tree as a whole image: lengths first (a record's size does
// not depend on where anything lies), then blocks, then bytes.
#include "tests/support/image_tree.h"

#include <ctime>
#include <deque>
#include <set>

namespace image {

namespace {

// Turns a Tree into image bytes through LayOutTree, which first runs Check so that the later code
// can use the tree's indices without testing them. It measures each directory with Laid::Records
// unplaced, hands out sectors from one running counter, then calls Records again, placed, to get
// the records it writes. Laid carries the sector and block tables between those passes, so they
// must be filled in that order. A plain image is the 2048-byte blocks themselves; a raw one wraps
// each block, or a Form 2 file's own data, in a sector.
constexpr uint32_t kPathTableL = 18;
constexpr uint32_t kPathTableM = 19;
constexpr uint32_t kFirstFree = 20;
// Ten bytes: eight fixed, the one-byte identifier and its padding, which matches the default
// Pvd::pathTableSize that LayOutTree leaves alone.
constexpr size_t kPathTableRecord = 10;   // 9.4: the root's record, identifier length 1

// A set `clDir` wins over `bytes`. With null `dirBlocks` the CL names block 0, which keeps the
// entry's size and so lets records be measured before placement. With directory 2 at block 23 and
// `clPlus` 1, the entry names block 24.
Bytes SuBytes(const std::vector<TreeSu>& parts, const std::vector<uint32_t>* dirBlocks) {
    Bytes out;
    for (const TreeSu& part : parts) {
        const Bytes bytes =
            part.clDir ? CL(dirBlocks != nullptr ? (*dirBlocks)[*part.clDir] + part.clPlus : 0)
                       : part.bytes;
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

struct Laid {
    const Tree& tree;
    std::vector<uint32_t> dirSectors, dirBlocks, fileBlocks;
    std::vector<std::vector<Record>> dirRecords;

    // Rounds up: 2325 Form 2 bytes give (2325 + 2323) / 2324 = 2 sectors. Empty data gives 0.
    uint32_t FileSectors(const TreeFile& f) const {
        const size_t room = f.form2 ? kForm2UserSize : kBlockSize;
        return static_cast<uint32_t>((f.data.size() + room - 1) / room);
    }
    // A Form 2 file of 3000 bytes takes 2 sectors and so records 4096; other files record their
    // exact byte count.
    uint32_t FileLength(size_t i) const {
        const TreeFile& f = tree.files[i];
        return f.form2 ? FileSectors(f) * kBlockSize : static_cast<uint32_t>(f.data.size());
    }
    // The records of directory d: with blocks when they are known.
    std::vector<Record> Records(size_t d, bool placed) const {
        const TreeDir& dir = tree.dirs[d];
        const std::vector<uint32_t>* blocks = placed ? &dirBlocks : nullptr;
        // Unplaced, extents and lengths read as 0, since a record may name a directory that is not
        // measured yet.
        auto extentOf = [&](size_t i) { return placed ? dirBlocks[i] : 0; };
        auto lengthOf = [&](size_t i) { return placed ? dirSectors[i] * kBlockSize : 0; };
        std::vector<Record> out;
        Record dot = DotRecord(extentOf(d), lengthOf(d), SuBytes(dir.selfSu, blocks));
        dot.date = RecordingDate(dir.mtime);
        out.push_back(dot);
        Record dotdot =
            DotDotRecord(extentOf(dir.parent), lengthOf(dir.parent), SuBytes(dir.parentSu, blocks));
        dotdot.date = RecordingDate(tree.dirs[dir.parent].mtime);
        out.push_back(dotdot);
        for (const TreeRecord& r : dir.records) {
            Record rec;
            rec.identifier = r.identifier;
            // Flags are taken as given: setting `dir` does not add the directory flag.
            rec.flags = r.flags;
            rec.date = RecordingDate(r.mtime);
            if (r.dir) {
                rec.extent = extentOf(*r.dir);
                rec.dataLength = lengthOf(*r.dir);
            } else if (r.file) {
                rec.extent = placed ? fileBlocks[*r.file] : 0;
                rec.dataLength = FileLength(*r.file);
            } else {
                // The length stays 0 here unless `size` is set.
                rec.extent = r.block;
            }
            // Comes last so that it replaces whatever length was chosen above. Only this record
            // changes; the target's own "." record and its sectors keep the real length.
            if (r.size) rec.dataLength = *r.size;
            rec.systemUse = SuBytes(r.su, blocks);
            out.push_back(std::move(rec));
        }
        return out;
    }
};

// Tests index ranges only, so cycles, repeated names and odd identifiers pass. `error` is written
// on failure and must not be null.
bool Check(const Tree& tree, std::string* error) {
    if (tree.dirs.empty()) {
        *error = "the tree has no root";
        return false;
    }
    auto bad = [&](const char* what) {
        *error = what;
        return false;
    };
    auto checkSu = [&](const std::vector<TreeSu>& parts) {
        for (const TreeSu& part : parts)
            if (part.clDir && *part.clDir >= tree.dirs.size()) return false;
        return true;
    };
    for (const TreeDir& d : tree.dirs) {
        if (d.parent >= tree.dirs.size()) return bad("a parent the tree does not hold");
        if (!checkSu(d.selfSu) || !checkSu(d.parentSu)) return bad("a CL to a directory the tree does not hold");
        for (const TreeRecord& r : d.records) {
            if (r.dir && *r.dir >= tree.dirs.size())
                return bad("a directory the tree does not hold");
            if (r.file && *r.file >= tree.files.size()) return bad("a file the tree does not hold");
            if (!checkSu(r.su)) return bad("a CL to a directory the tree does not hold");
        }
    }
    return true;
}

}  // namespace

// tm_year already counts from 1900 as the record does, while tm_mon counts from 0 and needs the 1.
// Time 0 gives 70, 1, 1, 0, 0, 0. The GMT offset keeps its default 0 because gmtime_r yields UTC.
Date RecordingDate(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    Date d;
    d.year = static_cast<uint8_t>(tm.tm_year);
    d.month = static_cast<uint8_t>(tm.tm_mon + 1);
    d.day = static_cast<uint8_t>(tm.tm_mday);
    d.hour = static_cast<uint8_t>(tm.tm_hour);
    d.minute = static_cast<uint8_t>(tm.tm_min);
    d.second = static_cast<uint8_t>(tm.tm_sec);
    return d;
}

// "/usr/../lib" becomes ROOT, "usr", PARENT, "lib". The whole target goes into a single entry with
// flags 0; nothing is continued in a second one.
Bytes SlFromPath(std::string_view target) {
    std::vector<SlComponent> components;
    if (!target.empty() && target.front() == '/') {
        components.emplace_back(kSlRoot, "");
        target.remove_prefix(1);
    }
    while (true) {
        const size_t slash = target.find('/');
        const std::string_view part = target.substr(0, slash);
        if (part == ".")
            components.emplace_back(kSlCurrent, "");
        else if (part == "..")
            components.emplace_back(kSlParent, "");
        else if (!part.empty())
            components.emplace_back(0, std::string(part));
        // The last part has no slash after it, so the test follows the part's handling. For "a/"
        // the final part is empty and is dropped.
        if (slash == std::string_view::npos) break;
        target.remove_prefix(slash + 1);
    }
    return SL(0, components);
}

// `*image` is assigned only on success.
bool LayOutTree(const Tree& tree, bool raw, Bytes* image, std::string* error) {
    if (!Check(tree, error)) return false;
    Laid laid{tree, {}, {}, {}, {}};
    laid.dirSectors.resize(tree.dirs.size(), 0);
    laid.dirBlocks.resize(tree.dirs.size(), 0);
    laid.fileBlocks.resize(tree.files.size(), 0);
    for (size_t d = 0; d < tree.dirs.size(); ++d) {
        for (const Record& r : laid.Records(d, false)) {
            // Byte 0 of a record holds its size, and MakeRecord would write a larger one modulo
            // 256. Directories the walk below never reaches are tested too.
            if (RecordSize(r) > 255) {
                *error = "a record longer than 255 bytes";
                return false;
            }
        }
        laid.dirSectors[d] = DirectoryLength(laid.Records(d, false)) / kBlockSize;
    }

    // Breadth first from the root: each directory and file once, where
    // the walk first meets it.
    std::vector<size_t> dirOrder, fileOrder;
    // The root is seeded as seen, so a record leading back to it is not queued again and cycles
    // end.
    std::set<size_t> seenDirs{0}, seenFiles;
    std::deque<size_t> queue{0};
    while (!queue.empty()) {
        const size_t d = queue.front();
        queue.pop_front();
        dirOrder.push_back(d);
        for (const TreeRecord& r : tree.dirs[d].records) {
            // Only `dir` links are followed. A directory named just by a `clDir` or as a parent
            // keeps block 0 and is not written.
            if (r.dir && seenDirs.insert(*r.dir).second) queue.push_back(*r.dir);
            if (r.file && seenFiles.insert(*r.file).second) fileOrder.push_back(*r.file);
        }
    }
    // With two directories of 1 and 2 sectors, they start at 20 and 21 and the first file at 23.
    uint32_t block = kFirstFree;
    for (size_t d : dirOrder) {
        laid.dirBlocks[d] = block;
        block += laid.dirSectors[d];
    }
    std::set<uint32_t> form2Sectors;
    for (size_t f : fileOrder) {
        // An empty file takes no sectors, so it shares its block number with whatever follows.
        laid.fileBlocks[f] = block;
        const uint32_t sectors = laid.FileSectors(tree.files[f]);
        if (tree.files[f].form2) {
            if (!raw) {
                *error = "a Form 2 file needs a raw image";
                return false;
            }
            for (uint32_t s = 0; s < sectors; ++s) form2Sectors.insert(block + s);
        }
        block += sectors;
    }

    ImageWriter w(block);
    Pvd pvd;
    pvd.systemId = "";
    pvd.volumeId = tree.volumeId;
    // `block` is now one past the last sector used, hence the image's size.
    pvd.volSpaceSize = block;
    pvd.pathTableL = kPathTableL;
    pvd.pathTableM = kPathTableM;
    // Must agree with the root's "." record in extent and length; without System Use it stays at
    // 34 bytes.
    pvd.root = DotRecord(laid.dirBlocks[0], laid.dirSectors[0] * kBlockSize);
    pvd.root.date = RecordingDate(tree.dirs[0].mtime);
    char created[32];
    const Date c = RecordingDate(tree.mtime);
    // Sixteen digits, the last two being hundredths: time 0 gives "1970010100000000".
    std::snprintf(created, sizeof created, "%04d%02d%02d%02d%02d%02d00", 1900 + c.year, c.month,
                  c.day, c.hour, c.minute, c.second);
    pvd.createDate = created;
    pvd.modifyDate = "0000000000000000";
    w.PutPvd(pvd);
    Bytes pathL(kPathTableRecord, 0), pathM(kPathTableRecord, 0);
    // Identifier length 1; the identifier itself is the zero byte already there. The 1 stored at
    // offset 6 is the parent's number, the root being its own parent.
    pathL[0] = pathM[0] = 1;
    PutLE32(pathL, 2, laid.dirBlocks[0]);
    PutLE16(pathL, 6, 1);
    PutBE32(pathM, 2, laid.dirBlocks[0]);
    PutBE16(pathM, 6, 1);
    w.PutAt(kPathTableL, 0, pathL);
    w.PutAt(kPathTableM, 0, pathM);
    // Placed records have the sizes measured earlier, so each directory fits the sectors set aside
    // for it.
    for (size_t d : dirOrder) w.PutDirectory(laid.dirBlocks[d], laid.Records(d, true));
    // Form 2 data is left out because it would not fit the 2048-byte blocks; the raw loop below
    // reads it from the tree.
    for (size_t f : fileOrder)
        if (!tree.files[f].form2) w.PutFile(laid.fileBlocks[f], tree.files[f].data);
    Bytes cooked = w.Take();
    if (!raw) {
        *image = std::move(cooked);
        return true;
    }

    // Form 1 sectors carry the 2048-byte blocks; a Form 2 file's sectors
    // carry 2324 bytes of its data each.
    std::vector<std::pair<uint32_t, size_t>> form2Pieces(block, {0, 0});
    for (size_t f : fileOrder) {
        if (!tree.files[f].form2) continue;
        const uint32_t sectors = laid.FileSectors(tree.files[f]);
        // Maps a sector to its piece number and file. Entries for other sectors keep {0, 0} and
        // are not read.
        for (uint32_t s = 0; s < sectors; ++s) form2Pieces[laid.fileBlocks[f] + s] = {s, f};
    }
    Bytes out;
    // Widened first, so the product is not computed in 32 bits.
    out.reserve(size_t{block} * kRawSectorSize);
    for (uint32_t n = 0; n < block; ++n) {
        Bytes user;
        const bool form2 = form2Sectors.count(n) != 0;
        if (form2) {
            const auto [piece, f] = form2Pieces[n];
            const Bytes& data = tree.files[f].data;
            // For 3000 bytes, piece 1 starts at 2324 and copies the remaining 676; RawSector
            // zero-fills the rest.
            const size_t from = size_t{piece} * kForm2UserSize;
            user.assign(data.begin() + from,
                        data.begin() + std::min(data.size(), from + kForm2UserSize));
        } else {
            user.assign(cooked.begin() + size_t{n} * kBlockSize,
                        cooked.begin() + size_t{n + 1} * kBlockSize);
        }
        // Each sector is mode 2, and its index serves as the address from which the header is
        // made.
        const Bytes sector = RawSector(n, 2, form2, user);
        out.insert(out.end(), sector.begin(), sector.end());
    }
    *image = std::move(out);
    return true;
}

}  // namespace image
