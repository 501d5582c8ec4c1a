// Read-ahead windows over a device, which serve its small reads as a
// kernel's block cache does.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "host/device.h"

namespace host {
namespace {

// Small reads (directory blocks, node records, the partial blocks at either
// end of a file read) are served from read-ahead windows over the device,
// as a kernel's block cache serves them: listing a directory then costs one
// device read per window instead of two per entry. Large reads go to the
// device directly, straight into the caller's buffer, but take first what a
// window already holds of their start, so the device reads on from the
// window's end instead of going back over it. The volume is read-only, so
// what a window holds never goes stale; a window the device could not fill
// serves only what it did read, and a request outside every window goes to
// the device as it would without them.
//
// The windows belong to the device and serve every thread, as a kernel's
// cache does: files read one after another by different threads (a copy
// that reads in disc order and writes in parallel) then still find the
// blocks the last read brought in. Every small read outside the windows
// fills one, but for the partial block that ends a file, read right after
// the file's whole blocks: that one is read alone, since reading ahead
// there would only bring in the next file's blocks, which come by a large
// read of their own, and throw out a directory's. The small reads that
// miss are directory blocks and node records, whose neighbours are the
// next directories (a walk, a lookup, `tar` through a mount, entering them
// one after another), and small files. A walk down a tree comes back to its
// parents' blocks, so the device keeps several windows; the one refilled is
// the one used longest ago among those that served a single small read (a
// small file's blocks, read once), and only when every window served more
// (directory blocks, read entry after entry) the one used longest ago.
// The lock covers finding and copying, never the device's I/O: a window is
// filled into a buffer of the reading thread's own and swapped in.
//
// A window starts at the read that fills it, never behind it: on a drive
// that reads forward and pays for every seek (an optical drive, an image
// behind a direct_io mount), a window reaching back from the read would
// send the head backwards and the next read forward again.
//
// On such a seek-bound device two more things hold. Windows are larger: a
// seek there costs as much as reading a few hundred KiB, and the blocks
// after a directory block are the next directories, which a walk that
// reads each directory's files in between (`tar` through a mount) would
// otherwise come back for, once per window. And reads that go forward are
// read ahead by threads of the device's own (the stream below): the drive
// serves one request at a time and does nothing between them, so while the
// reader works on what it got (writes a file, answers the kernel) the next
// blocks are already on their way, and the drive never waits for the
// reader.

// A buffer and its size: windows of devices of both kinds pass through one
// thread's fill buffer.
struct Bytes {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;

    uint8_t* get() const { return data.get(); }
    void Ensure(size_t n) {
        if (size < n) {
            data.reset(new uint8_t[n]);
            size = n;
        }
    }
};

// The read-ahead of a seek-bound device: from where it is started, ranges
// of a fixed size, read one after another by threads of its own, a few
// ranges past the last one a reader asked for. A reader takes bytes
// from the ranges read and waits for a range still on its way; asking for
// a range lets the next one be asked of the device, so the drive goes on
// reading while the reader works, and with two requests on their way the
// drive finds the next one waiting as it answers the last. A read
// elsewhere starts the stream again where it ends. The threads read only:
// a range that failed or came short ends the stream, and the reader's own
// request then meets what the device says. The stream outlives the device
// it serves until its threads are done with the reads in flight, so that
// closing a device never waits for read-ahead.
class Stream : public std::enable_shared_from_this<Stream> {
public:
    Stream(std::shared_ptr<Device> inner, size_t range, int64_t ahead)
        : range_(range), ahead_(ahead), slotCount_(static_cast<size_t>(ahead) + 1), inner_(std::move(inner)),
          slots_(slotCount_) {}

    bool Started() {
        std::lock_guard lock(mutex_);
        return started_;
    }

    void Stop() {
        std::lock_guard lock(mutex_);
        stop_ = true;
        changed_.notify_all();
    }

    // Reading ahead from `at` on, in place of what was read ahead before.
    // The threads start with the first stream.
    void Start(uint64_t at) {
        std::lock_guard lock(mutex_);
        if (!started_) {
            started_ = true;
            for (int64_t i = 0; i < ahead_; ++i)
                std::thread([stream = shared_from_this()] { stream->Run(); }).detach();
        }
        ++generation_;
        origin_ = at;
        claimed_ = 0;
        asked_ = -1;
        ended_ = false;
        active_ = true;
        changed_.notify_all();
    }

    // Copies what the stream holds of [start, start + count) from `start`
    // on into `buffer`, waiting for ranges on their way; the bytes copied.
    size_t Take(uint64_t start, uint8_t* buffer, size_t count) {
        std::unique_lock lock(mutex_);
        size_t done = 0;
        const uint64_t generation = generation_;
        while (done < count && active_ && !stop_ && generation == generation_) {
            const uint64_t pos = start + done;
            if (pos < origin_ || (pos - origin_) / range_ > kMaxRanges)
                break;
            const auto k = static_cast<int64_t>((pos - origin_) / range_);
            Slot& slot = slots_[static_cast<size_t>(k) % slotCount_];
            const bool mine = slot.range == k && slot.generation == generation;
            if (!mine && (k != claimed_ || ended_))
                break;   // not read ahead, or read and given up since
            if (k > asked_) {
                asked_ = k;
                changed_.notify_all();
            }
            if (!mine || slot.filling) {
                changed_.wait(lock);
                continue;
            }
            const uint64_t offset = pos - (origin_ + static_cast<uint64_t>(k) * range_);
            if (offset >= slot.length)
                break;
            const size_t n = std::min(count - done, slot.length - static_cast<size_t>(offset));
            std::memcpy(buffer + done, slot.data.get() + offset, n);
            done += n;
            if (slot.length < range_)
                break;
        }
        return done;
    }

private:
    // Ranges counted from the origin, far more than any device holds.
    static constexpr uint64_t kMaxRanges = uint64_t{1} << 40;
    const size_t range_;
    const int64_t ahead_;
    const size_t slotCount_;

    struct Slot {
        Bytes data;
        int64_t range = -1;
        uint64_t generation = 0;
        size_t length = 0;     // bytes the device delivered
        bool filling = false;
    };

    bool MayRead() const {
        return active_ && !ended_ && claimed_ <= asked_ + ahead_ &&
               !slots_[static_cast<size_t>(claimed_) % slotCount_].filling;
    }

    void Run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || MayRead(); });
            if (stop_)
                return;
            const int64_t k = claimed_++;
            const uint64_t at = origin_ + static_cast<uint64_t>(k) * range_;
            Slot& slot = slots_[static_cast<size_t>(k) % slotCount_];
            slot.data.Ensure(range_);
            slot.range = k;
            slot.generation = generation_;
            slot.length = 0;
            slot.filling = true;
            lock.unlock();
            const long got =
                at > static_cast<uint64_t>(INT64_MAX) ? -EINVAL : inner_->ReadPos(static_cast<int64_t>(at), slot.data.get(), range_);
            lock.lock();
            slot.filling = false;
            slot.length = got > 0 ? static_cast<size_t>(got) : 0;
            if (slot.generation == generation_ && got < static_cast<long>(range_))
                ended_ = true;
            changed_.notify_all();
        }
    }

    std::shared_ptr<Device> inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;
    uint64_t generation_ = 0;   // one per Start
    uint64_t origin_ = 0;
    int64_t claimed_ = 0;       // ranges asked of the device since the origin
    int64_t asked_ = -1;        // the furthest range a reader asked for
    bool ended_ = false;        // a range came short: nothing more is read ahead
    bool active_ = false;
    bool stop_ = false;
    bool started_ = false;      // the threads run
};

struct ReadWindow {
    uint64_t base = 0;
    size_t length = 0;             // bytes of the window the device delivered
    uint64_t used = 0;             // when it last served a read, for replacement
    uint32_t hits = 0;             // small reads it served
    bool following = false;        // the block after a large read: a file's data, refilled first
    Bytes data;

    bool Holds(uint64_t start, size_t count) const {
        return length > 0 && start >= base && start - base <= length && count <= length - (start - base);
    }
    // Bytes it holds from `start` on (0 when start lies outside).
    size_t HeldFrom(uint64_t start) const {
        return start >= base && start - base < length ? length - static_cast<size_t>(start - base) : 0;
    }
};

class WindowedDevice : public Device {
public:
    static constexpr size_t kWindowSize = 64 * 1024;
    static constexpr size_t kSeekBoundWindowSize = 256 * 1024;
    static constexpr size_t kWindows = 16;
    static constexpr size_t kLargestCachedRead = 4096;
    static constexpr size_t kFollowingBlock = 2048;
    static constexpr size_t kPieceOfLargeFile = 4 * kWindowSize;

    WindowedDevice(std::unique_ptr<Device> inner, const ReadAheadProfile& profile)
        : inner_(std::move(inner)), seekBound_(profile.forwardMisses), windowSize_(profile.windowSize),
          streamRange_(profile.streamRange), streamAhead_(profile.streamAhead) {
        if (streamRange_ > 0)
            Streaming();
    }
    ~WindowedDevice() override {
        if (stream_ && streamProcess_ == ::getpid())
            stream_->Stop();
        else if (stream_)
            Abandon();
    }

    long ReadPos(int64_t pos, void* buffer, size_t count) override {
        if (pos < 0 || count == 0)
            return inner_->ReadPos(pos, buffer, count);
        const uint64_t start = static_cast<uint64_t>(pos);
        return count > kLargestCachedRead ? ReadLarge(start, static_cast<uint8_t*>(buffer), count)
                                          : ReadSmall(start, static_cast<uint8_t*>(buffer), count);
    }
    int Stat(kern::stat* st) override { return inner_->Stat(st); }
    int Geometry(kern::DeviceGeometry* g) override { return inner_->Geometry(g); }
    int RawCommand(kern::ScsiPassThrough* record) override { return inner_->RawCommand(record); }

private:
    // The device's own read, noting where it ended and whether it was a
    // large read (a file's data).
    long Inner(uint64_t start, void* buffer, size_t count, bool large = false) {
        const long got = inner_->ReadPos(static_cast<int64_t>(start), buffer, count);
        if (got > 0) {
            std::lock_guard lock(mutex_);
            lastEnd_ = start + static_cast<uint64_t>(got);
            lastLarge_ = large;
        }
        return got;
    }

    // Copies what the windows hold of the read from its start on; the
    // bytes copied. Called with the lock held.
    size_t FromWindows(uint64_t start, uint8_t* buffer, size_t count, bool small) {
        // Small reads come in runs within one window (the records of a
        // directory block, entry after entry): the window that served the
        // last one is asked first.
        if (small && hot_ != nullptr && hot_->Holds(start, count)) {
            std::memcpy(buffer, hot_->data.get() + (start - hot_->base), count);
            hot_->used = ++clock_;
            hot_->hits += hot_->following ? 0 : 1;
            return count;
        }
        size_t held = 0;
        for (ReadWindow& w : windows_) {
            const size_t n = std::min(w.HeldFrom(start), count);
            if (n > held) {
                held = n;
                std::memcpy(buffer, w.data.get() + (start - w.base), n);
                w.used = ++clock_;
                if (small && n == count) {
                    w.hits += w.following ? 0 : 1;
                    hot_ = &w;
                }
                if (n == count)
                    break;
            }
        }
        return held;
    }

    long ReadSmall(uint64_t start, uint8_t* buffer, size_t count) {
        bool tail = false;
        size_t held = 0;
        uint64_t lastEnd = UINT64_MAX;
        {
            std::lock_guard lock(mutex_);
            held = FromWindows(start, buffer, count, true);
            if (held == count)
                return static_cast<long>(count);
            tail = held == 0 && lastLarge_ && start == lastEnd_;
            lastEnd = lastEnd_;
        }
        const std::shared_ptr<Stream> stream = Streaming();
        if (stream)
            held += stream->Take(start + held, buffer + held, count - held);
        if (held == count)
            return static_cast<long>(count);
        if (tail)
            return Inner(start, buffer, count);
        // What no window holds is read from where the held part ends: the
        // head goes on from there. On a seek-bound device a miss that a
        // window from where the last read ended would hold is read from
        // there: the blocks in between cost less than a seek, and lie among
        // the ones asked for (directories next to directories).
        const uint64_t from = start + held;
        const size_t rest = count - held;
        const uint64_t base =
            seekBound_ && lastEnd != UINT64_MAX && from > lastEnd && from - lastEnd <= windowSize_ - rest ? lastEnd : from;
        const size_t skip = static_cast<size_t>(from - base);
        Bytes& fill = FillBuffer(windowSize_);
        const long got = Inner(base, fill.get(), windowSize_);
        const size_t length = got > 0 ? static_cast<size_t>(got) : 0;
        if (length < skip + rest) {
            const long again = Inner(from, buffer + held, rest);
            return again < 0 ? (held > 0 ? static_cast<long>(held) : again) : static_cast<long>(held) + again;
        }
        std::memcpy(buffer + held, fill.get() + skip, rest);
        std::lock_guard lock(mutex_);
        // A window that goes on where the last one filled by a small read
        // ends is a scan going forward through a directory, whose blocks
        // are read once each: it takes that window's place, so that a large
        // directory passes through one window instead of pushing out all
        // the others (and a short-lived listing touches one window's memory,
        // not every window's). On a seek-bound device the windows ahead are
        // the next directories, kept as before.
        ReadWindow* after = nullptr;
        if (!seekBound_ && scanned_ != nullptr && !scanned_->following && scanned_->length > 0 &&
            base == scanned_->base + scanned_->length)
            after = scanned_;
        hot_ = scanned_ = Install(base, length, fill, false, after);
        return static_cast<long>(count);
    }

    long ReadLarge(uint64_t start, uint8_t* buffer, size_t count) {
        size_t held = 0;
        bool sequential = false;
        {
            std::lock_guard lock(mutex_);
            sequential = lastEnd_ != UINT64_MAX && start <= lastEnd_ + kWindowSize && start + count > lastEnd_;
            held = FromWindows(start, buffer, count, false);
        }
        const std::shared_ptr<Stream> stream = Streaming();
        if (stream && held < count) {
            const size_t streamed = stream->Take(start + held, buffer + held, count - held);
            held += streamed;
            sequential = sequential || streamed > 0;
        }
        if (held == count)
            return static_cast<long>(count);
        // The block after the read comes in the same request and is kept:
        // a file read as its whole blocks is read next as the partial
        // block that ends it, and a file read in pieces as the next piece.
        // When the reads go forward through the device (files in disc
        // order, a file from start to end), a window's worth comes: the
        // next small files then need no request of their own, and on a
        // seek-bound device the stream reads on from there.
        // A read as large as several windows is a piece of a large file,
        // read on by the next piece: on a device without seeks to save, the
        // window after it would only be copied into that piece, not read
        // into it, so only the block after it comes.
        const size_t rest = count - held;
        const bool window = sequential && (seekBound_ || rest < kPieceOfLargeFile);
        Bytes& fill = FillBuffer(kWindowSize);
        const long got = inner_->ReadPosThenMore(static_cast<int64_t>(start + held), buffer + held, rest,
                                                 fill.get(), window ? kWindowSize : kFollowingBlock);
        if (got < 0)
            return held > 0 ? static_cast<long>(held) : got;
        const size_t n = static_cast<size_t>(got);
        if (stream && sequential && n > rest)
            stream->Start(start + held + n);
        std::lock_guard lock(mutex_);
        lastEnd_ = start + held + n;
        lastLarge_ = true;
        if (n > rest)
            Install(start + count, n - rest, fill, true);
        return static_cast<long>(held + std::min(n, rest));
    }

    // The stream of this process; none when the device is not seek-bound.
    // A process forked from the one that made the stream (a mount's server
    // going into the background) has none of its threads, and a condition
    // variable they waited on counts waiters that are not there, so that it
    // can neither be used nor destroyed: it is left alone (kept from being
    // destroyed), and the process makes a stream of its own.
    std::shared_ptr<Stream> Streaming() {
        if (streamRange_ == 0)
            return nullptr;
        std::lock_guard lock(mutex_);
        if (streamProcess_ != ::getpid()) {
            if (stream_)
                Abandon();
            stream_ = std::make_shared<Stream>(inner_, streamRange_, streamAhead_);
            streamProcess_ = ::getpid();
        }
        return stream_;
    }
    void Abandon() {
        if (stream_->Started())
            new std::shared_ptr<Stream>(std::move(stream_));
        stream_.reset();
    }

    // The reading thread's buffer for filling a window, of at least `size`
    // bytes.
    static Bytes& FillBuffer(size_t size) {
        thread_local Bytes tFill;
        tFill.Ensure(size);
        return tFill;
    }

    // Swaps `fill` in as the window at `base`, in place of the one to go
    // first. Called with the lock held.
    ReadWindow* Install(uint64_t base, size_t length, Bytes& fill, bool following = false,
                        ReadWindow* replaced = nullptr) {
        ReadWindow* oldest = replaced;
        for (int pass = 0; pass < 2 && !oldest; ++pass)
            for (ReadWindow& w : windows_)
                if ((pass == 1 || w.hits < 2) && (!oldest || w.used < oldest->used))
                    oldest = &w;
        std::swap(oldest->data, fill);
        oldest->base = base;
        oldest->length = length;
        oldest->used = ++clock_;
        oldest->hits = 1;
        oldest->following = following;
        return oldest;
    }

    std::shared_ptr<Device> inner_;
    const bool seekBound_;
    const size_t windowSize_;
    const size_t streamRange_;
    const int64_t streamAhead_;
    std::shared_ptr<Stream> stream_;   // on a seek-bound device, under mutex_
    pid_t streamProcess_ = 0;          // the process that made it
    std::mutex mutex_;
    ReadWindow windows_[kWindows];
    ReadWindow* hot_ = nullptr;       // the window that served the last small read
    ReadWindow* scanned_ = nullptr;   // the window the last small read that missed filled
    uint64_t clock_ = 0;
    uint64_t lastEnd_ = UINT64_MAX;   // where the device's last read ended
    bool lastLarge_ = false;
};

}  // namespace

std::unique_ptr<Device> WithReadAhead(std::unique_ptr<Device> inner, bool seekBound) {
    return WithReadAhead(std::move(inner), seekBound ? ReadAheadProfile{WindowedDevice::kSeekBoundWindowSize, true,
                                                                        256 * 1024, 2}
                                                     : ReadAheadProfile{WindowedDevice::kWindowSize, false, 0, 0});
}

std::unique_ptr<Device> WithReadAhead(std::unique_ptr<Device> inner, const ReadAheadProfile& profile) {
    return std::make_unique<WindowedDevice>(std::move(inner), profile);
}

}  // namespace host
