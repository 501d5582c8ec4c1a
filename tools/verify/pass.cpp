// The reading pass of isofs verify (see pass.h).
#include "tools/verify/pass.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "tools/verify/text.h"

namespace isofs::verify {

namespace {

// 2 MiB a read: large enough that a drive streams, small enough that the
// threads hashing it find it in the cache the reader left it in.
constexpr uint64_t kChunkBlocks = 1024;
// Chunks in the ring between the reader and the hashing threads. The reader can be at most this
// far ahead of the slowest one, which bounds the buffers at 8 * 2 MiB = 16 MiB.
constexpr size_t kSlots = 8;

// Why a raw sector failed, as one run of them shares it: what each sector's
// check found in its own bytes (the EDC stored and computed, the address
// its header gives) is left to the debug log.
std::string SectorReason(const std::string& why) {
    // AddBad joins neighbouring blocks only when their reasons are equal; text that differs from
    // sector to sector would split one damaged stretch into a run for each block.
    for (const char* common : {"its EDC does not match", "no sync pattern"})
        if (why.starts_with(common)) return std::string("raw sector: ") + common;
    if (why.starts_with("its header gives the address")) return "raw sector: its header gives another address";
    return "raw sector: " + why;
}

}  // namespace

// Consecutive blocks on their way through the ring. data keeps its full size when count is
// smaller, so a lane must go by count and not by data.size().
struct Pass::Chunk {
    uint64_t first = 0;
    uint64_t count = 0;
    std::vector<uint8_t> data;
};

// After sorting by start, a range either extends the last one kept or opens a new one. Touching
// ranges join too: [0,4), [4,6) and [5,9) become [0,9). Empty ones are dropped.
std::vector<std::pair<uint64_t, uint64_t>> MergeRanges(std::vector<std::pair<uint64_t, uint64_t>> ranges) {
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto& r : ranges) {
        if (r.first >= r.second) continue;
        if (!out.empty() && r.first <= out.back().second)
            out.back().second = std::max(out.back().second, r.second);
        else
            out.push_back(r);
    }
    return out;
}

Pass::Pass(host::DiscReader& reader, uint64_t deviceBlocks) : reader_(reader), deviceBlocks_(deviceBlocks) {}

void Pass::Want(uint64_t first, uint64_t count) {
    if (count == 0) return;
    // A sum that wraps past 64 bits is clamped; left as it is, the end would lie below first and
    // MergeRanges would drop the range.
    const uint64_t end = first + count < first ? UINT64_MAX : first + count;
    wanted_.emplace_back(first, end);
}

void Pass::Unreadable(uint64_t first, uint64_t count, const std::string& reason) {
    if (count != 0) known_.push_back({first, count, reason});
}

uint64_t Pass::wantedBlocks() const {
    uint64_t n = 0;
    for (const auto& r : MergeRanges(wanted_)) n += r.second - r.first;
    return n;
}

// Finds the first bad run that ends after `first` and asks whether it begins before the range's
// end. The binary search needs bad_ sorted and disjoint, which holds because Run adds runs in
// ascending order. With a bad run [10,12), block 11 touches it and block 12 does not.
bool Pass::Touches(uint64_t first, uint64_t count) const {
    const uint64_t end = first + count;
    auto it = std::upper_bound(bad_.begin(), bad_.end(), first,
                               [](uint64_t block, const BadRun& run) { return block < run.end(); });
    return it != bad_.end() && it->first < end;
}

void Pass::AddBad(uint64_t block, uint64_t count, const std::string& reason) {
    // Only the last run can grow, so calls must come in ascending block order.
    if (!bad_.empty() && bad_.back().end() == block && bad_.back().reason == reason) {
        bad_.back().count += count;
        return;
    }
    bad_.push_back({block, count, reason});
}

void Pass::AddRead(uint64_t block, uint64_t count) {
    if (!read_.empty() && read_.back().second == block)
        read_.back().second += count;
    else
        read_.emplace_back(block, block + count);
}

// Builds the lanes, starts a thread for each, then walks the merged ranges on the calling thread,
// putting each chunk read into a ring that every lane goes through in order. Lanes hold references
// into `ranges` and index `files`, so neither may change while this runs; results are complete
// only after the joins at the end.
void Pass::Run(const std::vector<Item>& items, PassProgress progress) {
    const auto wanted = MergeRanges(wanted_);
    // Sorted so that the walk below can pass through them with one index that only moves forward.
    std::sort(known_.begin(), known_.end(), [](const BadRun& a, const BadRun& b) { return a.first < b.first; });

    // ---- the lanes: one per range digest, one per kind of file digest ----
    using Lane = std::function<void(const Chunk&)>;
    std::vector<Lane> lanes;
    for (RangeDigest& r : ranges) {
        r.results.assign(r.ends.size(), std::string());
        if (r.ends.empty()) continue;
        // std::function needs a copyable callable, hence the shared pointers. They carry the state
        // from chunk to chunk, and need no lock because each lane runs in one thread.
        auto digest = std::make_shared<Digest>(r.kind);
        auto next = std::make_shared<size_t>(0);
        lanes.push_back([&r, digest, next](const Chunk& c) {
            const uint64_t c1 = c.first + c.count;
            uint64_t at = std::max(c.first, r.start);
            const uint64_t to = std::min(c1, r.ends.back());
            while (*next < r.ends.size() && r.ends[*next] <= at && at > r.start) ++*next;   // passed in a gap
            while (at < to && *next < r.ends.size()) {
                // A piece stops at the chunk's end or the next digest's end, whichever is nearer.
                // With start 0, ends 100 and 300 and a chunk of blocks 0 to 1023, blocks 0 to 99
                // are hashed and a result taken, then 100 to 299 and the second.
                const uint64_t stop = std::min(to, r.ends[*next]);
                const uint64_t pos = at * kBlockBytes, length = (stop - at) * kBlockBytes;
                const uint8_t* bytes = c.data.data() + (at - c.first) * kBlockBytes;
                const uint64_t patchEnd = r.patchPos + r.patchLength;
                if (r.patchLength != 0 && r.patchPos < pos + length && patchEnd > pos) {
                    // The patch is clamped to this piece, so one that crosses a boundary is
                    // continued in the next. For pos 4096, length 2048 and a patch of 100 bytes at
                    // 5000: 904 bytes as read, 100 of fill, 1044 as read.
                    const uint64_t p0 = std::max(r.patchPos, pos), p1 = std::min(patchEnd, pos + length);
                    digest->Update(bytes, p0 - pos);
                    const std::vector<uint8_t> fill(p1 - p0, r.fill);
                    digest->Update(fill.data(), fill.size());
                    digest->Update(bytes + (p1 - pos), pos + length - p1);
                } else {
                    digest->Update(bytes, length);
                }
                at = stop;
                // An end stepped over in a gap above keeps its empty result.
                if (stop == r.ends[*next]) r.results[(*next)++] = digest->Hex();
            }
        });
    }

    struct Piece {
        uint64_t first, end;   // blocks
        uint64_t bytes;        // bytes of the file in it, from its first block
        uint32_t digest;       // index in files
    };
    // The digest is made when the first bytes arrive and released after the last piece, so only
    // files in progress hold a libcrypto context.
    struct FileState {
        std::unique_ptr<Digest> digest;
        uint32_t piecesLeft = 0;
    };
    // Shared by all file lanes without a lock: a file has one kind, so just one lane touches its
    // entry.
    auto states = std::make_shared<std::vector<FileState>>(files.size());
    for (int k = 0; k < kDigestKinds; ++k) {
        auto pieces = std::make_shared<std::vector<Piece>>();
        for (uint32_t i = 0; i < files.size(); ++i) {
            FileDigest& f = files[i];
            if (static_cast<int>(f.kind) != k) continue;
            const Item& item = items[f.item];
            uint64_t left = f.bytes;
            uint32_t count = 0;
            for (const host::Extent& e : item.extents) {
                const uint64_t bytes = std::min(e.bytes, left);
                if (bytes == 0) continue;
                // The end is rounded up to whole blocks while bytes stays exact: 5000 bytes at
                // block 40 give [40, 43), with the padding of the last block left out of the hash.
                pieces->push_back({e.block, e.block + (bytes + kBlockBytes - 1) / kBlockBytes, bytes, i});
                left -= bytes;
                ++count;
            }
            (*states)[i].piecesLeft = count;
            // A file with no bytes has no piece to complete it, so it gets the digest of empty
            // input here.
            if (count == 0) f.result = Digest(f.kind).Hex();
        }
        if (pieces->empty()) continue;
        // Chunks arrive in disc order, so pieces are put in that order too. A file's digest
        // therefore comes out in file order only when its extents ascend on the disc; model.h has
        // throughModule for those that do not.
        std::stable_sort(pieces->begin(), pieces->end(),
                         [](const Piece& a, const Piece& b) { return a.first < b.first; });
        auto next = std::make_shared<size_t>(0);
        auto active = std::make_shared<std::vector<const Piece*>>();
        // `active` holds the pieces begun but not yet ended. Its pointers stay valid because
        // `pieces` no longer changes after the sort.
        lanes.push_back([this, pieces, next, active, states](const Chunk& c) {
            const uint64_t c1 = c.first + c.count;
            while (*next < pieces->size() && (*pieces)[*next].first < c1) active->push_back(&(*pieces)[(*next)++]);
            size_t kept = 0;
            for (const Piece* p : *active) {
                FileState& state = (*states)[p->digest];
                const uint64_t o0 = std::max(p->first, c.first), o1 = std::min(p->end, c1);
                if (o0 < o1) {
                    const uint64_t b0 = (o0 - p->first) * kBlockBytes;
                    const uint64_t b1 = std::min((o1 - p->first) * kBlockBytes, p->bytes);
                    if (!state.digest) state.digest = std::make_unique<Digest>(files[p->digest].kind);
                    if (b0 < b1) state.digest->Update(c.data.data() + (o0 - c.first) * kBlockBytes, b1 - b0);
                }
                // A piece ends with the chunk that reaches its end, and the file's last piece
                // takes the result. Unfinished pieces move to the front in their order, and the
                // resize drops the rest.
                if (p->end <= c1) {
                    if (--state.piecesLeft == 0) {
                        if (!state.digest) state.digest = std::make_unique<Digest>(files[p->digest].kind);
                        files[p->digest].result = state.digest->Hex();
                        state.digest.reset();
                    }
                } else {
                    (*active)[kept++] = p;
                }
            }
            active->resize(kept);
        });
    }

    // ---- progress of files: each counted once its last block is read ----
    std::vector<uint64_t> fileEnds;
    for (const Item& item : items) {
        if (item.directory || item.id == 0) continue;   // the files of the tree the module shows
        // A file without bytes keeps 0 and is counted at the first call of countFiles.
        uint64_t end = 0;
        for (const host::Extent& e : item.extents)
            if (e.bytes) end = std::max(end, e.block + (e.bytes + kBlockBytes - 1) / kBlockBytes);
        fileEnds.push_back(end);
    }
    std::sort(fileEnds.begin(), fileEnds.end());
    size_t filesCounted = 0;
    const auto countFiles = [&](uint64_t upTo) {
        const size_t before = filesCounted;
        while (filesCounted < fileEnds.size() && fileEnds[filesCounted] <= upTo) ++filesCounted;
        if (progress.files && filesCounted != before) progress.files->fetch_add(filesCounted - before);
    };

    // ---- the ring between the reader and the lanes ----
    std::vector<Chunk> slots(lanes.empty() ? 1 : kSlots);
    for (Chunk& s : slots) s.data.resize(kChunkBlocks * kBlockBytes);
    std::mutex mutex;
    std::condition_variable changed;
    // produced and consumed count chunks, not slots; chunk i lies in slot i % slots.size(). The
    // mutex guards the counters and `finished`, not the chunk data: a lane reads a slot only once
    // it is produced, and the reader refills it only once every lane has counted it.
    uint64_t produced = 0;
    bool finished = false;
    std::vector<uint64_t> consumed(lanes.size(), 0);
    std::vector<std::thread> threads;
    for (size_t l = 0; l < lanes.size(); ++l) {
        threads.emplace_back([&, l] {
            for (uint64_t i = 0;; ++i) {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    changed.wait(lock, [&] { return produced > i || finished; });
                    // `finished` alone does not end a lane; chunks already produced are hashed
                    // first.
                    if (produced <= i) return;
                }
                lanes[l](slots[i % slots.size()]);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    ++consumed[l];
                }
                changed.notify_all();
            }
        });
    }

    uint64_t index = 0;
    const auto readChunk = [&](uint64_t first, uint64_t count) {
        if (!lanes.empty()) {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] {
                // Waits until every lane is done with the slot's old chunk. Chunk 8 reuses slot 0,
                // so each lane must have consumed at least one: 1 + 8 > 8.
                return std::all_of(consumed.begin(), consumed.end(),
                                   [&](uint64_t done) { return done + slots.size() > index; });
            });
        }
        Chunk& c = slots[index % slots.size()];
        c.first = first;
        c.count = count;
        if (reader_.Read(first * kBlockBytes, c.data.data(), count * kBlockBytes) == kern::kOk) {
            AddRead(first, count);
        } else {
            // Block by block, so that what fails is pinned to its blocks.
            for (uint64_t b = 0; b < count; ++b) {
                uint8_t* at = c.data.data() + b * kBlockBytes;
                host::BadSector noted;
                host::TakeBadSector(&noted);   // a note left by the large read
                const host::status_t status = reader_.Read((first + b) * kBlockBytes, at, kBlockBytes);
                if (status == kern::kOk) {
                    AddRead(first + b, 1);
                } else {
                    // Zeroes replace whatever the failed read or an earlier chunk left, and keep
                    // the following blocks at their right offsets for the lanes.
                    std::memset(at, 0, kBlockBytes);
                    // The note explains the failure only if it names this very block; otherwise
                    // the status text does.
                    const bool sector = host::TakeBadSector(&noted) && noted.block == first + b;
                    AddBad(first + b, 1, sector ? SectorReason(noted.why) : host::StatusText(status));
                }
            }
        }
        if (progress.bytes) progress.bytes->fetch_add(count * kBlockBytes);
        countFiles(first + count);
        if (!lanes.empty()) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++produced;
            }
            changed.notify_all();
        }
        ++index;
    };

    size_t k = 0;   // the first known run that may still matter
    const std::string pastEnd = "the image ends at block " + Number(deviceBlocks_);
    for (const auto& [from, to] : wanted) {
        uint64_t at = from;
        while (at < to) {
            while (k < known_.size() && known_[k].end() <= at) ++k;
            if (k < known_.size() && known_[k].first <= at) {
                // Known runs and blocks past the device's end produce no chunk, so lanes see a
                // jump in block numbers and must go by c.first.
                const uint64_t stop = std::min(to, known_[k].end());
                AddBad(at, stop - at, known_[k].reason);
                countFiles(stop);
                at = stop;
                continue;
            }
            if (at >= deviceBlocks_) {
                const uint64_t stop = k < known_.size() ? std::min(to, std::max(at, known_[k].first)) : to;
                AddBad(at, stop - at, pastEnd);
                countFiles(stop);
                at = stop;
                continue;
            }
            // A read stops before anything that must not be read: at block 2000 with a known run
            // from 2500, it takes 500 blocks if nothing else ends sooner.
            uint64_t stop = std::min({to, at + kChunkBlocks, deviceBlocks_});
            if (k < known_.size()) stop = std::min(stop, known_[k].first);
            readChunk(at, stop - at);
            at = stop;
        }
    }
    {
        // Set under the mutex so that a lane between its test and its wait cannot miss the
        // wake-up. The joins must follow before returning, since the threads use this function's
        // locals.
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
    }
    changed.notify_all();
    for (std::thread& t : threads) t.join();
}

}  // namespace isofs::verify
