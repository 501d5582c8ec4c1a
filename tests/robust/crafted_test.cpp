// Crafted discs, one table: each disc lies in one way, and the module must
// answer it the way a sound reader does (a clear status, a tolerated entry,
// or an entry passed over), never crash or run without bound. Each disc is
// walked whole through the operations table over the test kernel, which
// also proves that nothing leaked and every node came back once.
//
//   crafted_test                        runs the table
//   crafted_test --write-images DIR     writes each disc as DIR/<case>.iso
//   crafted_test --write-seeds DIR      writes each disc in the fuzz target's
//                                       compact form as DIR/crafted-<case>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <zlib.h>

#include "tests/robust/module_walk.h"

namespace robust {
namespace {

using namespace image;

// The disc every case starts from:
//   /            block 18   ".", "..", HELLO.TXT;1, SUB
//   /SUB         block 19   ".", "..", INNER.TXT;1
//   HELLO.TXT    block 20   "hello world\n"
//   INNER.TXT    blocks 21-22   2100 bytes of Pattern
constexpr uint32_t kRoot = 18, kSub = 19, kHello = 20, kInner = 21, kExtra = 23;
const std::string kHelloText = "hello world\n";

struct Disc {
    Pvd pvd;
    std::vector<Record> root;
    std::vector<Record> sub;
    std::vector<Record> extra;           // a third directory at block 23, when given
    std::vector<DirSpec> more;           // further directories, from block 24 on
    Bytes hello = FromString(kHelloText);
    Bytes inner = Pattern(2100, 3);
    uint32_t minBlocks = 24;
    std::function<void(Bytes&)> patch;   // on the finished bytes
};

Disc BaseDisc() {
    Disc d;
    d.root = {DotRecord(kRoot, kBlockSize), DotDotRecord(kRoot, kBlockSize),
              FileRecord("HELLO.TXT;1", kHello, static_cast<uint32_t>(kHelloText.size())),
              DirRecord("SUB", kSub, kBlockSize)};
    d.sub = {DotRecord(kSub, kBlockSize), DotDotRecord(kRoot, kBlockSize), FileRecord("INNER.TXT;1", kInner, 2100)};
    return d;
}

Bytes Build(const Disc& d) {
    ImageSpec spec;
    spec.pvd = d.pvd;
    spec.dirs = {{kRoot, d.root}, {kSub, d.sub}};
    if (!d.extra.empty()) spec.dirs.push_back({kExtra, d.extra});
    spec.dirs.insert(spec.dirs.end(), d.more.begin(), d.more.end());
    spec.files = {{kHello, d.hello}, {kInner, d.inner}};
    spec.minBlocks = d.minBlocks;
    Bytes bytes = BuildImage(spec);
    if (d.patch) d.patch(bytes);
    return bytes;
}

// Rock Ridge for a record: its PX, then whatever else.
Bytes Rr(uint32_t mode, Bytes more = {}) { return Concat({PX(mode, 1, 0, 0), std::move(more)}); }

constexpr uint32_t kMore = 24;   // the first block of Disc::more

// Directories that share their subdirectories: / and each of the 32
// directories at blocks 24..55 hold two records, A and B, of the next one,
// and the last holds END.TXT: 2^32 paths lead to it through 33 directories.
constexpr uint32_t kSharedLevels = 32;
void SharedSubdirectories(Disc& d) {
    d.root.push_back(DirRecord("A", kMore, kBlockSize));
    d.root.push_back(DirRecord("B", kMore, kBlockSize));
    for (uint32_t i = 0; i < kSharedLevels; i++) {
        const uint32_t block = kMore + i;
        std::vector<Record> records = {DotRecord(block, kBlockSize),
                                       DotDotRecord(i == 0 ? kRoot : block - 1, kBlockSize)};
        if (i + 1 < kSharedLevels) {
            records.push_back(DirRecord("A", block + 1, kBlockSize));
            records.push_back(DirRecord("B", block + 1, kBlockSize));
        } else {
            records.push_back(FileRecord("END.TXT;1", kHello, static_cast<uint32_t>(kHelloText.size())));
        }
        d.more.push_back({block, std::move(records)});
    }
    d.minBlocks = kMore + kSharedLevels;
}

// A chain of relocated directories 10,000 deep, as a mastering tool
// relocates a deep tree: /D is a placeholder (CL) of the first, each holds
// the placeholder D of the next and the last holds END.TXT; their own
// records stand in /RR_MOVED with a relocation mark (RE), and the ".." of
// each names its parent (PL). /D/D/.../D/END.TXT is 20,007 bytes long.
constexpr uint32_t kChainDepth = 10000;
void RelocationChain(Disc& d) {
    std::vector<Record> moved = {DotRecord(kMore, 0), DotDotRecord(kRoot, kBlockSize)};
    for (uint32_t i = 0; i < kChainDepth; i++) moved.push_back(DirRecord("D" + std::to_string(i), 0, kBlockSize, RE()));
    const uint32_t movedLength = DirectoryLength(moved);
    const uint32_t chain = kMore + movedLength / kBlockSize;
    moved[0].dataLength = movedLength;
    for (uint32_t i = 0; i < kChainDepth; i++) moved[2 + i].extent = chain + i;
    d.more.push_back({kMore, moved});
    d.root.push_back(DirRecord("RR_MOVED", kMore, movedLength));
    d.root.push_back(FileRecord("D", 0, 0, Rr(040555, CL(chain))));
    for (uint32_t i = 0; i < kChainDepth; i++) {
        const uint32_t block = chain + i;
        std::vector<Record> records = {DotRecord(block, kBlockSize),
                                       DotDotRecord(kMore, movedLength, PL(i == 0 ? kRoot : block - 1))};
        if (i + 1 < kChainDepth)
            records.push_back(FileRecord("D", 0, 0, Rr(040555, CL(block + 1))));
        else
            records.push_back(FileRecord("END.TXT;1", kHello, static_cast<uint32_t>(kHelloText.size())));
        d.more.push_back({block, std::move(records)});
    }
    d.minBlocks = chain + kChainDepth;
}

// ---- what a walk saw ------------------------------------------------------

const OpResult& At(const WalkRun& run, OpKind kind, const std::string& path) {
    static const OpResult kMissing = [] {
        OpResult r;
        r.text = "<not walked>";
        r.status = 1;
        return r;
    }();
    const OpResult* r = run.Find(kind, path);
    return r != nullptr ? *r : kMissing;
}

std::vector<std::string> Names(const WalkRun& run, const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& [name, id] : At(run, OpKind::kList, dir).entries)
        if (name != "." && name != "..") names.push_back(name);
    return names;
}

// Lines of a listing's text: "name=id", "!status" or "end".
bool Listed(const WalkRun& run, const std::string& dir, const std::string& line) {
    const std::string& text = At(run, OpKind::kList, dir).text;
    return text.find(line) != std::string::npos;
}

using Names_ = std::vector<std::string>;

// A zisofs file in INNER.TXT's place (blocks of 32 KiB, three of them,
// named inner.txt by NM), sound or lying in one way.
constexpr uint32_t kZisofsContent = 70000;
std::string ZisofsContent() {
    std::string s(kZisofsContent, '\0');
    for (uint32_t i = 0; i < kZisofsContent; i++) s[i] = static_cast<char>("zisofs "[i % 7] + (i >> 13));
    return s;
}
enum class ZisofsLie { kNone, kSize, kBackwards, kPastTheFile, kIntoTheHeader, kBlockSize };
void Zisofs(Disc& d, ZisofsLie lie) {
    const std::string content = ZisofsContent();
    Bytes f = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07, 0, 0, 0, 0, 4, 15, 0, 0};
    uint32_t size = kZisofsContent;
    if (lie == ZisofsLie::kSize) size = 0xFFFFFFFFu;
    PutLE32(f, 8, size);
    f.resize(16 + 4 * 4);
    std::vector<uint32_t> pointers;
    for (uint32_t b = 0; b < 3; b++) {
        pointers.push_back(static_cast<uint32_t>(f.size()));
        const uint32_t n = std::min<uint32_t>(32768, kZisofsContent - b * 32768);
        uLongf packed = compressBound(n);
        Bytes stream(packed);
        compress2(stream.data(), &packed, reinterpret_cast<const Bytef*>(content.data()) + b * 32768, n, 9);
        f.insert(f.end(), stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(packed));
    }
    pointers.push_back(static_cast<uint32_t>(f.size()));
    if (lie == ZisofsLie::kBackwards) pointers[2] = pointers[1] - 1;
    if (lie == ZisofsLie::kPastTheFile) pointers[3] = static_cast<uint32_t>(f.size()) + 4096;
    if (lie == ZisofsLie::kIntoTheHeader) pointers[0] = 4;
    for (size_t i = 0; i < pointers.size(); i++) PutLE32(f, 16 + 4 * i, pointers[i]);
    const uint8_t blockLog = lie == ZisofsLie::kBlockSize ? 18 : 15;
    if (lie == ZisofsLie::kBlockSize) f[13] = 18;
    Bytes zf = {'p', 'z', 4, blockLog, 0, 0, 0, 0, 0, 0, 0, 0};
    PutBoth32(zf, 4, size);
    d.inner = f;
    d.sub[2].dataLength = static_cast<uint32_t>(f.size());
    d.sub[2].systemUse = Concat({PX(0100644, 1, 0, 0), Entry("ZF", zf), NM(0, "inner.txt")});
}
void ExpectTfPassed(const WalkRun& run) {
    ASSERT_EQ(run.mountStatus, kern::kOk);
    EXPECT_EQ(Names(run, "/"), (Names_{"hello", "SUB"}));
    EXPECT_EQ(At(run, OpKind::kRead, "/hello").data, kHelloText);
    EXPECT_EQ(Names(run, "/SUB"), (Names_{"INNER.TXT"}));
}

// The base reading: the scan ends at ZF, before NM, and the file is its
// stored bytes.
void ExpectZisofsStored(const WalkRun& run) {
    ASSERT_EQ(run.mountStatus, kern::kOk);
    EXPECT_EQ(Names(run, "/SUB"), (Names_{"INNER.TXT"}));
    EXPECT_EQ(At(run, OpKind::kRead, "/SUB/INNER.TXT").data.substr(0, 8), "\x37\xE4\x53\x96\xC9\xDB\xD6\x07");
}
void ExpectZisofsFails(const WalkRun& run, uint32_t size) {
    ASSERT_EQ(run.mountStatus, kern::kOk);
    EXPECT_EQ(At(run, OpKind::kStat, "/SUB/inner.txt").size, int64_t{size});
    const OpResult& read = At(run, OpKind::kRead, "/SUB/inner.txt");
    EXPECT_EQ(read.status, kern::kIoError);
    // Whatever came before the failure is the file's own.
    EXPECT_EQ(read.data, ZisofsContent().substr(0, read.data.size()));
}

struct Case {
    const char* name;
    std::function<void(Disc&)> make;
    std::function<void(const WalkRun&)> expect;
    std::function<void(fake::FakeKernel&)> arm = {};
    // What the disc shows with every mount option on; every case is walked
    // that way too and must keep its promises, whether or not it says.
    std::function<void(const WalkRun&)> expectWithOptions = {};
};


// A Joliet descriptor at block 17, in the terminator's place (the set then
// ends at the root directory's block, which holds no descriptor), whose root
// is `root`, and a Joliet root directory at block 23 with `names`.
void AddJoliet(Disc& d, const Record& root, const std::vector<std::string>& names) {
    d.extra = {DotRecord(kExtra, kBlockSize), DotDotRecord(kExtra, kBlockSize)};
    for (const std::string& name : names) d.extra.push_back(FileRecord(name, kHello, 12));
    d.patch = [root](Bytes& bytes) {
        Pvd p;
        p.type = 2;
        p.root = root;
        Bytes svd = MakePvd(p);
        std::copy(std::begin("%/E"), std::end("%/E") - 1, svd.begin() + 88);
        std::copy(svd.begin(), svd.end(), bytes.begin() + 17 * kBlockSize);
    };
}

void ExpectHealthy(const WalkRun& run) {
    ASSERT_EQ(run.mountStatus, kern::kOk);
    EXPECT_EQ(Names(run, "/"), (Names_{"HELLO.TXT", "SUB"}));
    EXPECT_EQ(At(run, OpKind::kRead, "/HELLO.TXT").data, kHelloText);
    EXPECT_EQ(At(run, OpKind::kRead, "/SUB/INNER.TXT").data.size(), 2100u);
}

int32_t MTime(const WalkRun& run, const std::string& path) {
    const std::string& text = At(run, OpKind::kStat, path).text;
    const size_t at = text.find("mtime ");
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + 6));
}

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        // ---- the device and the descriptor ----------------------------------
        {"baseline", [](Disc&) {}, ExpectHealthy},
        {"image-shorter-than-its-volume-space", [](Disc& d) { d.pvd.volSpaceSize = 100000; }, ExpectHealthy},
        {"file-data-past-the-device-end",
         [](Disc& d) {
             d.minBlocks = 22;
             d.inner = Pattern(600, 3);   // 2100 bytes claimed, the device ends after block 21
         },
         [](const WalkRun& run) {
             ASSERT_EQ(run.mountStatus, kern::kOk);
             const OpResult& read = At(run, OpKind::kRead, "/SUB/INNER.TXT");
             EXPECT_EQ(read.status, kern::kOk);
             EXPECT_EQ(read.data.size(), 2048u);   // block 21 is there, block 22 is not
             const Bytes recorded = Pattern(600, 3);
             EXPECT_EQ(read.data.substr(0, 600), std::string(recorded.begin(), recorded.end()));
         }},
        {"image-ends-inside-the-descriptor",
         [](Disc& d) { d.patch = [](Bytes& b) { b.resize(16 * kBlockSize + 500); }; },
         [](const WalkRun& run) { EXPECT_EQ(run.mountStatus, kern::kBadValue); }},
        {"supplementary-descriptor-at-sector-16",
         [](Disc& d) { d.pvd.type = 2; }, ExpectHealthy},
        {"terminator-with-cd001-at-sector-16",
         [](Disc& d) {
             d.patch = [](Bytes& b) {
                 const Bytes t = MakeTerminator();
                 std::copy(t.begin(), t.end(), b.begin() + 16 * kBlockSize);
             };
         },
         [](const WalkRun& run) {
             // It mounts (the type is not checked), with a root that has no
             // record: an empty listing, no made-up entries.
             ASSERT_EQ(run.mountStatus, kern::kOk);
             EXPECT_EQ(Names(run, "/"), Names_{});
         }},
        {"wrong-standard-identifier", [](Disc& d) { d.pvd.stdId = "CD002"; },
         [](const WalkRun& run) { EXPECT_EQ(run.mountStatus, kern::kBadValue); }},
        {"logical-block-size-0", [](Disc& d) { d.pvd.logicalBlockSize = 0; },
         [](const WalkRun& run) {
             // Listings still read 2048-byte blocks; no record can be loaded
             // at an offset the block size does not hold.
             ASSERT_EQ(run.mountStatus, kern::kOk);
             EXPECT_EQ(Names(run, "/"), (Names_{"HELLO.TXT", "SUB"}));
             EXPECT_EQ(At(run, OpKind::kStat, "/HELLO.TXT").status, kern::kBadValue);
         }},
        {"logical-block-size-1", [](Disc& d) { d.pvd.logicalBlockSize = 1; },
         [](const WalkRun& run) {
             ASSERT_EQ(run.mountStatus, kern::kOk);
             EXPECT_EQ(At(run, OpKind::kStat, "/SUB").status, kern::kBadValue);
         }},
        {"logical-block-size-512", [](Disc& d) { d.pvd.logicalBlockSize = 512; },
         [](const WalkRun& run) {
             ASSERT_EQ(run.mountStatus, kern::kOk);
             // The records lie in the first 512 bytes of their blocks.
             EXPECT_EQ(At(run, OpKind::kRead, "/HELLO.TXT").data, kHelloText);
         }},
        // ---- directory extents and records ----------------------------------
        {"directory-extent-past-the-device-end", [](Disc& d) { d.root[3].extent = 5000; },
         [](const WalkRun& run) {
             ASSERT_EQ(run.mountStatus, kern::kOk);
             // What the device does not hold is missing, not empty.
             EXPECT_EQ(At(run, OpKind::kList, "/SUB").text.substr(0, 11), "!0x80000001");
             EXPECT_EQ(At(run, OpKind::kRead, "/HELLO.TXT").data, kHelloText);
         }},
        {"directory-data-length-ffffffff", [](Disc& d) { d.sub[0].dataLength = d.root[3].dataLength = 0xFFFFFFFF; },
         [](const WalkRun& run) {
             // The listing runs on through the blocks that follow, decoding
             // what it can, and ends where the device ends.
             ASSERT_EQ(run.mountStatus, kern::kOk);
             EXPECT_TRUE(Listed(run, "/SUB", "INNER.TXT="));
             EXPECT_EQ(At(run, OpKind::kRead, "/SUB/INNER.TXT").data.size(), 2100u);
         }},
        {"root-data-length-0", [](Disc& d) { d.pvd.root.dataLength = 0; },
         [](const WalkRun& run) {
             ASSERT_EQ(run.mountStatus, kern::kOk);
             EXPECT_EQ(Names(run, "/"), Names_{});
         }},
        {"record-crossing-its-block",
         [](Disc& d) {
             d.patch = [](Bytes& b) {
                 // A last record of the root that starts 20 bytes before the
                 // block's end and claims 60 bytes.
                 Record r = FileRecord("CROSS.TXT;1", kHello, 12);
                 Bytes rec = MakeRecord(r);
                 rec[0] = 60;
                 std::copy(rec.begin(), rec.begin() + 20, b.begin() + kRoot * kBlockSize + 2028);
                 std::copy(rec.begin() + 20, rec.end(), b.begin() + kSub * kBlockSize + 1500);
             };
         },
         [](const WalkRun& run) {
             ExpectHealthy(run);
             EXPECT_FALSE(Listed(run, "/", "CROSS"));
         }},
        {"identifier-longer-than-its-record",
         [](Disc& d) {
             Record r = FileRecord("LONGNAME.TXT;1", kHello, 12);
             r.idLengthOverride = 200;
             d.root.push_back(r);
         },
         [](const WalkRun& run) {
             ExpectHealthy(run);
             EXPECT_EQ(At(run, OpKind::kLookup, "/HELLO.TXT").status, kern::kOk);
         }},
        {"record-length-below-33",
         [](Disc& d) {
             Record r = FileRecord("SHORT.TXT;1", kHello, 12);
             r.lengthOverride = 20;
             d.root.push_back(r);
         },
         ExpectHealthy},
        {"record-length-0-then-records", [](Disc& d) {
             // A zero length byte ends the block's records: what follows in
             // the same block is not read.
             d.patch = [](Bytes& b) { b[kRoot * kBlockSize + 1000] = 0; };
         }, ExpectHealthy},
        {"name-length-0",
         [](Disc& d) {
             Record r = FileRecord("", kHello, 12);
             d.root.insert(d.root.begin() + 2, r);
         },
         [](const WalkRun& run) {
             // Passed over by lookups; it ends the listing (no such entry).
             ASSERT_EQ(run.mountStatus, kern::kOk);
             EXPECT_EQ(Names(run, "/"), Names_{});
             EXPECT_EQ(At(run, OpKind::kLookup, "/.").status, kern::kOk);
         }},
        // ---- System Use entries ----------------------------------------------
        {"susp-entry-of-length-0",
         [](Disc& d) { d.root[2].systemUse = Concat({RawEntry("NM", 0, 1, {0, 'x', 'y'}), PX(0100644, 1, 0, 0)}); },
         [](const WalkRun& run) {
             // The scan stops at it: the ISO name stands, the PX after it is
             // not seen.
             ExpectHealthy(run);
             EXPECT_NE(At(run, OpKind::kStat, "/HELLO.TXT").text.find("mode 100444"), std::string::npos);
         }},
        {"susp-entry-beyond-its-area",
         [](Disc& d) { d.root[2].systemUse = RawEntry("NM", 200, 1, {0, 'l', 'o', 'n', 'g'}); },
         ExpectHealthy},
        {"px-shorter-than-36",
         [](Disc& d) { d.root[2].systemUse = RawEntry("PX", 20, 1, Bytes(16, 0xFF)); },
         [](const WalkRun& run) {
             ExpectHealthy(run);
             EXPECT_NE(At(run, OpKind::kStat, "/HELLO.TXT").text.find("mode 100444"), std::string::npos);
         }},
        {"nm-of-4-bytes", [](Disc& d) { d.root[2].systemUse = RawEntry("NM", 4, 1, {}); }, ExpectHealthy},
        {"sl-of-4-bytes",
         [](Disc& d) { d.root[2].systemUse = Rr(0120777, RawEntry("SL", 4, 1, {})); },
         [](const WalkRun& run) {
             // A link without a target: it reads as empty, and a lookup
             // that would follow it finds nothing.
             ASSERT_EQ(run.mountStatus, kern::kOk);
             EXPECT_EQ(At(run, OpKind::kReadLink, "/HELLO.TXT").text, "0x00000000 ");
             EXPECT_EQ(At(run, OpKind::kLookup, "/HELLO.TXT").status, kern::kEntryNotFound);
         }},
        {"sl-component-overrunning",
         [](Disc& d) {
             d.root[2].systemUse =
                 Rr(0120777, SL(0, {SlComponent(0, "ok"), SlComponent(0, "runs-over", uint8_t{200})}));
         },
         [](const WalkRun& run) {
             ASSERT_EQ(run.mountStatus, kern::kOk);
             EXPECT_EQ(At(run, OpKind::kReadLink, "/HELLO.TXT").text, "0x00000000 ok");
         }},
        {"sl-component-one-byte-longer-than-its-entry",
         [](Disc& d) {
             // The byte after the entry is the next entry's 'Z': read as the
             // component's fourth, it would show.
             d.root[2].systemUse = Rr(0120777, Concat({SL(0, {SlComponent(0, "ok"), SlComponent(0, "abc", uint8_t{4})}),
                                                       RawEntry("ZZ", 8, 1, FromString("ZZZZ"))}));
         },
         [](const WalkRun& run) {
             ASSERT_EQ(run.mountStatus, kern::kOk);
             EXPECT_EQ(At(run, OpKind::kReadLink, "/HELLO.TXT").text, "0x00000000 ok");
         }},
        {"sl-of-many-entries",
         [](Disc& d) {
             Bytes su = PX(0120777, 1, 0, 0);
             for (int i = 0; i < 10; i++) su = Concat({su, SL(kSlContinue, {SlComponent(0, "abcd")})});
             d.root[2].systemUse = su;
         },
         [](const WalkRun& run) {
             ASSERT_EQ(run.mountStatus, kern::kOk);
             // The components of all ten entries, one path.
             EXPECT_EQ(At(run, OpKind::kReadLink, "/HELLO.TXT").text.size(), 11u + 10 * 5 - 1);
         }},
        {"ce-continuation-not-followed",
         [](Disc& d) { d.root[2].systemUse = Concat({CE(kInner, 0, 100), NM(0, "unseen")}); }, ExpectHealthy},
        // ---- mount options: continuation areas, sections, Joliet ------------------
        {"ce-loop",
         [](Disc& d) {
             // HELLO's area names an area in block 23 that names itself.
             d.root[2].systemUse = CE(kExtra, 0, 40);
             d.patch = [](Bytes& bytes) {
                 const Bytes area = Concat({NM(0, "looped!"), CE(kExtra, 0, 40)});
                 std::copy(area.begin(), area.end(), bytes.begin() + kExtra * kBlockSize);
             };
             d.minBlocks = 25;
         },
         ExpectHealthy,
         {},
         [](const WalkRun& run) {
             ASSERT_EQ(run.mountStatus, kern::kOk);
             EXPECT_EQ(Names(run, "/"), (Names_{"looped!", "SUB"}));
             EXPECT_EQ(At(run, OpKind::kRead, "/looped!").data, kHelloText);
         }},
        {"ce-past-the-volume-end",
         [](Disc& d) { d.root[2].systemUse = Concat({CE(0xFFFFFF00, 0, 100), NM(0, "seen")}); },
         ExpectHealthy,
         {},
         [](const WalkRun& run) {
             ASSERT_EQ(run.mountStatus, kern::kOk);
             EXPECT_EQ(Names(run, "/"), (Names_{"seen", "SUB"}));
         }},
        {"ce-shorter-than-its-fixed-fields",
         [](Disc& d) {
             // A CE of 20 bytes: block and offset, no length. The 8 bytes
             // after it, read as its length, would say 40 and lead to an
             // area that names HELLO.TXT; as an entry they end the area.
             Bytes ce = {'C', 'E', 20, 1};
             ce.resize(20);
             PutBoth32(ce, 4, kExtra);
             PutBoth32(ce, 12, 0);
             Bytes after(8);
             PutBoth32(after, 0, 40);
             d.root[2].systemUse = Concat({ce, after});
             d.patch = [](Bytes& bytes) {
                 const Bytes area = NM(0, "over-read");
                 std::copy(area.begin(), area.end(), bytes.begin() + kExtra * kBlockSize);
             };
             d.minBlocks = 25;
         },
         ExpectHealthy,
         {},
         [](const WalkRun& run) {
             ASSERT_EQ(run.mountStatus, kern::kOk);
             EXPECT_EQ(Names(run, "/"), (Names_{"HELLO.TXT", "SUB"}));
         }},
        {"ce-at-the-block-just-past-the-volume-space",
         [](Disc& d) {
             // The device holds the block, an area there names HELLO.TXT;
             // the volume ends before it.
             d.pvd.volSpaceSize = 24;
             d.root[2].systemUse = CE(24, 0, 40);
             d.patch = [](Bytes& bytes) {
                 const Bytes area = NM(0, "past-the-volume");
                 std::copy(area.begin(), area.end(), bytes.begin() + 24 * kBlockSize);
             };
             d.minBlocks = 26;
         },
         ExpectHealthy,
         {},
         [](const WalkRun& run) {
             ASSERT_EQ(run.mountStatus, kern::kOk);
             EXPECT_EQ(Names(run, "/"), (Names_{"HELLO.TXT", "SUB"}));
         }},
        {"sections-whose-names-differ",
         [](Disc& d) {
             d.sub[2].flags |= 0x80;
             d.sub.push_back(FileRecord("INNER.TXX;1", kHello, 12));
         },
         [](const WalkRun& run) {
             ASSERT_EQ(run.mountStatus, kern::kOk);
             EXPECT_EQ(Names(run, "/SUB"), (Names_{"INNER.TXT", "INNER.TXX"}));
         },
         {},
         [](const WalkRun& run) {
             // Not one file: a run with no final section, which is damaged:
             // listed, but its status and reads are I/O errors.
             ASSERT_EQ(run.mountStatus, kern::kOk);
             EXPECT_EQ(Names(run, "/SUB"), (Names_{"INNER.TXT", "INNER.TXX"}));
             EXPECT_EQ(At(run, OpKind::kStat, "/SUB/INNER.TXT").status, kern::kIoError);
             EXPECT_TRUE(At(run, OpKind::kRead, "/SUB/INNER.TXT").data.empty());
         }},
        {"sections-of-one-file",
         [](Disc& d) {
             d.sub[2].flags |= 0x80;
             d.sub[2].dataLength = 2048;
             d.sub.push_back(FileRecord("INNER.TXT;1", kHello, 12));
         },
         [](const WalkRun& run) {
             ASSERT_EQ(run.mountStatus, kern::kOk);
             EXPECT_EQ(Names(run, "/SUB"), (Names_{"INNER.TXT", "INNER.TXT"}));
         },
         {},
         [](const WalkRun& run) {
             ASSERT_EQ(run.mountStatus, kern::kOk);
             EXPECT_EQ(Names(run, "/SUB"), (Names_{"INNER.TXT"}));
             const std::string data = At(run, OpKind::kRead, "/SUB/INNER.TXT").data;
             ASSERT_EQ(data.size(), 2048u + 12);
             EXPECT_EQ(data.substr(2048), kHelloText);
         }},
        // ---- zisofs, Rock Ridge behind CD-XA, TF times -------------------------------
        {"zisofs-sound",
         [](Disc& d) { Zisofs(d, ZisofsLie::kNone); }, ExpectZisofsStored, {},
         [](const WalkRun& run) {
             ASSERT_EQ(run.mountStatus, kern::kOk);
             EXPECT_EQ(At(run, OpKind::kStat, "/SUB/inner.txt").size, int64_t{kZisofsContent});
             EXPECT_EQ(At(run, OpKind::kRead, "/SUB/inner.txt").data, ZisofsContent());
         }},
        {"zisofs-size-lies",
         [](Disc& d) { Zisofs(d, ZisofsLie::kSize); }, ExpectZisofsStored, {},
         [](const WalkRun& run) { ExpectZisofsFails(run, 0xFFFFFFFFu); }},
        {"zisofs-pointer-backwards",
         [](Disc& d) { Zisofs(d, ZisofsLie::kBackwards); }, ExpectZisofsStored, {},
         [](const WalkRun& run) { ExpectZisofsFails(run, kZisofsContent); }},
        {"zisofs-pointer-past-the-file",
         [](Disc& d) { Zisofs(d, ZisofsLie::kPastTheFile); }, ExpectZisofsStored, {},
         [](const WalkRun& run) { ExpectZisofsFails(run, kZisofsContent); }},
        {"zisofs-pointer-into-the-header",
         [](Disc& d) { Zisofs(d, ZisofsLie::kIntoTheHeader); }, ExpectZisofsStored, {},
         [](const WalkRun& run) { ExpectZisofsFails(run, kZisofsContent); }},
        {"zisofs-block-size-unknown",
         [](Disc& d) { Zisofs(d, ZisofsLie::kBlockSize); }, ExpectZisofsStored, {},
         [](const WalkRun& run) { ExpectZisofsFails(run, kZisofsContent); }},
        {"xa-skip-past-the-area",
         [](Disc& d) {
             // The root's "." says to skip 250 bytes of every area: more than
             // any record holds, so nothing is scanned.
             d.root[0].systemUse = Concat({XA(xa::kReadAll), SP(250), RR(0x81)});
             d.root[2].systemUse = Concat({XA(xa::kReadAll), Rr(0100644, NM(0, "hello"))});
         },
         ExpectHealthy, {},
         [](const WalkRun& run) {
             ASSERT_EQ(run.mountStatus, kern::kOk);
             EXPECT_EQ(Names(run, "/"), (Names_{"HELLO.TXT", "SUB"}));
         }},
        {"xa-then-rock-ridge",
         [](Disc& d) {
             d.root[0].systemUse = Concat({XA(xa::kReadAll), SP(14), RR(0x81)});
             d.root[2].systemUse = Concat({XA(xa::kReadAll), Rr(0100644, NM(0, "hello"))});
             // An entry whose length runs past the area after the skip.
             d.root[3].systemUse = Concat({XA(xa::kReadAll), RawEntry("NM", 200, 1, FromString("\x00sub"))});
         },
         ExpectHealthy, {},
         [](const WalkRun& run) {
             ASSERT_EQ(run.mountStatus, kern::kOk);
             EXPECT_EQ(Names(run, "/"), (Names_{"hello", "SUB"}));
             EXPECT_EQ(At(run, OpKind::kRead, "/hello").data, kHelloText);
         }},
        {"tf-lengths-past-the-entry",
         [](Disc& d) {
             // Seven times announced, room for one; then a TF whose length
             // runs past the area; then one of the long form cut short.
             d.root[2].systemUse = Rr(0100644, Concat({RawEntry("TF", 12, 1, Bytes{0x7F, 101, 9, 9, 1, 46, 40, 0}),
                                                       NM(0, "hello")}));
             d.sub[2].systemUse = Rr(0100644, RawEntry("TF", 250, 1, Bytes{0x0E, 1, 2, 3}));
             d.root[3].systemUse = Rr(040755, RawEntry("TF", 4 + 1 + 16, 1, Concat({Bytes{0x82},
                                                                                  FromString("2040022923595800")})));
         },
         // TF is passed over in the base reading and read with the options:
         // the scan goes on past it either way.
         ExpectTfPassed, {}, ExpectTfPassed},
        {"joliet-descriptor-with-a-bad-root",
         [](Disc& d) { AddJoliet(d, DotRecord(0xFFFFFF00, kBlockSize), {Ucs2({'j'})}); },
         ExpectHealthy, {}, ExpectHealthy},
        {"joliet-names-with-unpaired-surrogates",
         [](Disc& d) {
             AddJoliet(d, DotRecord(kExtra, kBlockSize),
                       {Ucs2({'a', 0xD800}), Ucs2({0xDC00, 'b'}), Ucs2({0xD83D, 0xDE00}), Ucs2({'o', 'd'}) + "d"});
         },
         ExpectHealthy,
         {},
         [](const WalkRun& run) {
             ASSERT_EQ(run.mountStatus, kern::kOk);
             EXPECT_EQ(Names(run, "/"), (Names_{"a\xEF\xBF\xBD", "\xEF\xBF\xBD" "b", "\xF0\x9F\x98\x80",
                                               "od\xEF\xBF\xBD"}));
             EXPECT_EQ(At(run, OpKind::kRead, "/\xF0\x9F\x98\x80").data, kHelloText);
         }},
        {"joliet-name-of-an-odd-byte-count-ending-in-a-high-surrogate",
         [](Disc& d) {
             // 'a', a high surrogate and one byte more; the next byte is the
             // next record's length, which with that byte would make a low
             // surrogate and pair with the high one.
             AddJoliet(d, DotRecord(kExtra, kBlockSize), {Ucs2({'a', 0xD83D}) + "\xDE", Ucs2({'z'})});
         },
         ExpectHealthy,
         {},
         [](const WalkRun& run) {
             ASSERT_EQ(run.mountStatus, kern::kOk);
             EXPECT_EQ(Names(run, "/"), (Names_{"a\xEF\xBF\xBD\xEF\xBF\xBD", "z"}));
         }},
        // ---- lengths that lie -------------------------------------------------
        {"file-claiming-4-gib", [](Disc& d) { d.root[2].dataLength = 0xFFFFFFFF; },
         [](const WalkRun& run) {
             ASSERT_EQ(run.mountStatus, kern::kOk);
             const OpResult& read = At(run, OpKind::kRead, "/HELLO.TXT");
             EXPECT_EQ(read.status, kern::kOk);
             // Whatever lies from block 20 to the device's end, no more.
             EXPECT_EQ(read.data.size(), 4u * kBlockSize);
             EXPECT_EQ(read.data.substr(0, kHelloText.size()), kHelloText);
             EXPECT_NE(At(run, OpKind::kStat, "/HELLO.TXT").text.find("size 4294967295"), std::string::npos);
         }},
        {"file-extent-past-the-device-end", [](Disc& d) { d.root[2].extent = 0xFFFFFF00; },
         [](const WalkRun& run) {
             ASSERT_EQ(run.mountStatus, kern::kOk);
             const OpResult& read = At(run, OpKind::kRead, "/HELLO.TXT");
             EXPECT_EQ(read.status, kern::kOk);
             EXPECT_EQ(read.data, "");
         }},
        {"file-extent-at-the-last-block-number",
         [](Disc& d) {
             d.root[2].extent = 0xFFFFFFFF;
             d.root[2].dataLength = 5000;
         },
         [](const WalkRun& run) {
             // Block numbers end at 2^32 - 1; no read wraps around to the
             // start of the device.
             ASSERT_EQ(run.mountStatus, kern::kOk);
             const OpResult& read = At(run, OpKind::kRead, "/HELLO.TXT");
             EXPECT_EQ(read.data, "");
             EXPECT_NE(read.text.find("at 2048 0x00000000 0"), std::string::npos) << read.text;
         }},
        // ---- relocation -------------------------------------------------------
        {"cl-pointing-at-its-own-directory",
         [](Disc& d) { d.sub.push_back(FileRecord("LOOP;1", 0, 0, Rr(040555, CL(kSub)))); },
         [](const WalkRun& run) {
             ExpectHealthy(run);
             EXPECT_TRUE(Listed(run, "/SUB/LOOP", "INNER.TXT="));
         }},
        {"cl-pointing-at-the-root",
         [](Disc& d) { d.sub.push_back(FileRecord("UP;1", 0, 0, Rr(040555, CL(kRoot)))); },
         [](const WalkRun& run) {
             ExpectHealthy(run);
             EXPECT_TRUE(Listed(run, "/SUB/UP", "HELLO.TXT="));
         }},
        {"cl-past-the-device-end",
         [](Disc& d) { d.sub.push_back(FileRecord("FAR;1", 0, 0, Rr(040555, CL(90000)))); },
         [](const WalkRun& run) {
             // The relocated directory is missing: its record cannot load.
             ExpectHealthy(run);
             EXPECT_EQ(At(run, OpKind::kStat, "/SUB/FAR").status, kern::kIoError);
         }},
        {"relocation-mark-first-then-loops",
         [](Disc& d) {
             // The first record of /SUB/LOOP carries a relocation mark; the
             // records after it lead back into the same extent two ways.
             d.sub.push_back(DirRecord("LOOP", kExtra, kBlockSize));
             d.extra = {DirRecord("MOVED", kExtra, kBlockSize, RE()), DotDotRecord(kSub, kBlockSize),
                        DirRecord("A", kExtra, kBlockSize), DirRecord("B", kExtra, kBlockSize)};
         },
         [](const WalkRun& run) {
             ExpectHealthy(run);
             EXPECT_TRUE(Listed(run, "/SUB/LOOP", "!0x80000005"));
             EXPECT_EQ(Names(run, "/SUB/LOOP"), (Names_{"A", "B"}));
         }},
        {"shared-subdirectories", SharedSubdirectories,
         [](const WalkRun& run) {
             ASSERT_EQ(run.mountStatus, kern::kOk);
             EXPECT_EQ(Names(run, "/"), (Names_{"HELLO.TXT", "SUB", "A", "B"}));
             EXPECT_EQ(Names(run, "/A/A/A"), (Names_{"A", "B"}));
         }},
        {"relocation-chain-10000-deep", RelocationChain,
         [](const WalkRun& run) {
             ASSERT_EQ(run.mountStatus, kern::kOk);
             EXPECT_EQ(Names(run, "/"), (Names_{"HELLO.TXT", "SUB", "RR_MOVED", "D"}));
             EXPECT_EQ(Names(run, "/RR_MOVED"), Names_{});
             EXPECT_EQ(Names(run, "/D/D/D"), Names_{"D"});
         }},
        {"re-marked-record",
         [](Disc& d) { d.sub.push_back(DirRecord("MOVED", kRoot, kBlockSize, Rr(040555, RE()))); },
         [](const WalkRun& run) {
             // Passed over with its status; the rest of the listing stands.
             ExpectHealthy(run);
             EXPECT_TRUE(Listed(run, "/SUB", "!0x80000005"));
             EXPECT_EQ(Names(run, "/SUB"), Names_{"INNER.TXT"});
         }},
        // ---- CD-XA --------------------------------------------------------------
        {"cd-xa-form-2-on-a-plain-image",
         [](Disc& d) { d.root[2].systemUse = XA(xa::kForm2 | xa::kReadAll); },
         [](const WalkRun& run) {
             // Read as raw sectors, which an image file cannot give.
             ASSERT_EQ(run.mountStatus, kern::kOk);
             EXPECT_EQ(At(run, OpKind::kRead, "/HELLO.TXT").status, kern::kRawReadFailed);
             EXPECT_NE(At(run, OpKind::kStat, "/HELLO.TXT").text.find("size 2352"), std::string::npos);
         },
         [](fake::FakeKernel& k) { k.rawAnswer.result = -1; }},
        {"cd-xa-form-1-on-a-plain-image",
         [](Disc& d) { d.root[2].systemUse = XA(xa::kForm1 | xa::kReadAll); }, ExpectHealthy},
        // ---- dates ---------------------------------------------------------------
        {"dates-before-1970-and-after-2038",
         [](Disc& d) {
             d.root[2].date = Date{60, 6, 1, 12, 0, 0, 0};
             d.root[3].date = Date{250, 1, 1, 0, 0, 0, 0};
             d.sub[2].date = Date{138, 1, 19, 3, 14, 8, 0};   // one second past the end of int32
         },
         [](const WalkRun& run) {
             ExpectHealthy(run);
             EXPECT_EQ(MTime(run, "/HELLO.TXT"), 0);
             EXPECT_EQ(MTime(run, "/SUB"), 2147483647);
             EXPECT_EQ(MTime(run, "/SUB/INNER.TXT"), 2147483647);
         }},
        {"dates-with-out-of-range-fields",
         [](Disc& d) {
             d.root[2].date = Date{100, 1, 1, 0, 0, 0, 100};     // offset past +13:00: ignored
             d.root[3].date = Date{100, 1, 1, 0, 0, 0, -100};    // past -12:00
             d.sub[2].date = Date{100, 255, 255, 255, 255, 255, 0};
         },
         [](const WalkRun& run) {
             ExpectHealthy(run);
             EXPECT_EQ(MTime(run, "/HELLO.TXT"), 946684800);
             EXPECT_EQ(MTime(run, "/SUB"), 946684800);
             EXPECT_GE(MTime(run, "/SUB/INNER.TXT"), 946684800);
         }},
        // ---- names ------------------------------------------------------------------
        {"names-with-control-characters-slash-and-dots",
         [](Disc& d) {
             d.sub.push_back(FileRecord("C1;1", kHello, 12, NM(0, "bell\a-newline\n-esc\x1b")));
             d.sub.push_back(FileRecord("C2;1", kHello, 12, NM(0, "../../escape")));
             d.sub.push_back(FileRecord("C3;1", kHello, 12, NM(0, "/etc/passwd")));
             d.sub.push_back(FileRecord("C4;1", kHello, 12, NM(0, ".")));
             d.sub.push_back(FileRecord("C5;1", kHello, 12, NM(0, "..")));
             d.sub.push_back(FileRecord("C6;1", kHello, 12, NM(kNmParent, "")));
             d.sub.push_back(FileRecord("A/B;1", kHello, 12));
         },
         [](const WalkRun& run) {
             // Handed out as they are recorded (the clients escape or refuse
             // them); "." and ".." stay the directory's own; an NM flagged
             // PARENT names nothing, so its record keeps its own name.
             ASSERT_EQ(run.mountStatus, kern::kOk);
             EXPECT_EQ(Names(run, "/SUB"), (Names_{"INNER.TXT", "bell\a-newline\n-esc\x1b", "../../escape",
                                                   "/etc/passwd", "C6", "A/B"}));
             EXPECT_EQ(At(run, OpKind::kLookup, "/SUB/bell\a-newline\n-esc\x1b").status, kern::kOk);
             EXPECT_NE(At(run, OpKind::kLookup, "/SUB").text.find(".. 0x00000000 1;"), std::string::npos);
         }},
        {"link-then-directory-of-the-same-name",
         [](Disc& d) {
             // A link that climbs out, then a directory that takes its name:
             // an extraction must not write through the link.
             d.sub.push_back(FileRecord("EVIL;1", kHello, 0,
                                        Rr(0120777, SL(0, {SlComponent(kSlParent, ""), SlComponent(kSlParent, ""),
                                                           SlComponent(kSlParent, ""), SlComponent(kSlParent, ""),
                                                           SlComponent(0, "outside")}))));
             d.sub.push_back(DirRecord("EVIL", kExtra, kBlockSize));
             d.extra = {DotRecord(kExtra, kBlockSize), DotDotRecord(kSub, kBlockSize),
                        FileRecord("PAYLOAD.TXT;1", kHello, 12)};
         },
         [](const WalkRun& run) {
             ExpectHealthy(run);
             EXPECT_EQ(At(run, OpKind::kReadLink, "/SUB/EVIL").text, "0x00000000 ../../../../outside");
             EXPECT_EQ(Names(run, "/SUB"), (Names_{"INNER.TXT", "EVIL", "EVIL"}));
         }},
    };
    return cases;
}

class Crafted : public ::testing::TestWithParam<size_t> {};

TEST_P(Crafted, AnsweredSoundly) {
    const Case& c = Cases()[GetParam()];
    Disc disc = BaseDisc();
    c.make(disc);
    const Bytes bytes = Build(disc);
    for (const uint32_t options : {0u, kern::kMountAllOptions}) {
        SCOPED_TRACE(options == 0 ? "no options" : "every option");
        const WalkRun run = RunModule(bytes, nullptr, c.arm, {}, options);
        EXPECT_TRUE(run.problems.empty()) << run.Problems();
        for (size_t i = 0; i < run.results.size(); i++)
            EXPECT_TRUE(IsModuleStatus(run.results[i].status))
                << Describe(run.plan[i]) << " " << Hex(run.results[i].status);
        if (options == 0)
            c.expect(run);
        else if (c.expectWithOptions)
            c.expectWithOptions(run);
        if (HasFailure()) {
            for (size_t i = 0; i < run.results.size(); i++)
                std::printf("%s:\n%s\n", Describe(run.plan[i]).c_str(), run.results[i].text.c_str());
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Discs, Crafted, ::testing::Range(size_t{0}, Cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& param_info) {
                             std::string name = Cases()[param_info.param].name;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

constexpr size_t kMaxSeedBlocks = 64;

int WriteDiscs(const std::string& dir, bool seeds) {
    std::filesystem::create_directories(dir);
    for (const Case& c : Cases()) {
        Disc disc = BaseDisc();
        c.make(disc);
        Bytes bytes = Build(disc);
        std::string path = dir + "/" + (seeds ? "crafted-" : "") + c.name + (seeds ? "" : ".iso");
        if (seeds) {
            // The fuzz target's compact form: from sector 16 on.
            const size_t from = std::min<size_t>(bytes.size(), 16 * kBlockSize);
            bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(from));
            while (bytes.size() >= kBlockSize &&
                   std::all_of(bytes.end() - kBlockSize, bytes.end(), [](uint8_t b) { return b == 0; }))
                bytes.resize(bytes.size() - kBlockSize);
            // Seeds stay as small as the fuzzer's inputs may grow: a disc
            // that needs megabytes to tell its story is the table's alone.
            if (bytes.size() > kMaxSeedBlocks * kBlockSize) continue;
        }
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }
    return 0;
}

}  // namespace
}  // namespace robust

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--write-images") return robust::WriteDiscs(argv[2], false);
    if (argc == 3 && std::string(argv[1]) == "--write-seeds") return robust::WriteDiscs(argv[2], true);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
