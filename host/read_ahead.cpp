// Read-ahead windows over a device, which serve its small reads as a
// kernel's block cache does.
#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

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

struct ReadWindow {
    uint64_t base = 0;
    size_t length = 0;             // bytes of the window the device delivered
    uint64_t used = 0;             // when it last served a read, for replacement
    uint32_t hits = 0;             // small reads it served
    bool following = false;        // the block after a large read: a file's data, refilled first
    std::unique_ptr<uint8_t[]> data;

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
    static constexpr size_t kWindows = 16;
    static constexpr size_t kLargestCachedRead = 4096;
    static constexpr size_t kFollowingBlock = 2048;

    explicit WindowedDevice(std::unique_ptr<Device> inner) : inner_(std::move(inner)) {}

    long ReadPos(int64_t pos, void* buffer, size_t count) override {
        if (pos < 0 || count == 0)
            return inner_->ReadPos(pos, buffer, count);
        const uint64_t start = static_cast<uint64_t>(pos);
        return count > kLargestCachedRead ? ReadLarge(start, buffer, count) : ReadSmall(start, buffer, count);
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

    long ReadSmall(uint64_t start, void* buffer, size_t count) {
        bool tail = false;
        {
            std::lock_guard lock(mutex_);
            for (ReadWindow& w : windows_) {
                if (w.Holds(start, count)) {
                    w.used = ++clock_;
                    w.hits += w.following ? 0 : 1;
                    std::memcpy(buffer, w.data.get() + (start - w.base), count);
                    return static_cast<long>(count);
                }
            }
            tail = lastLarge_ && start == lastEnd_;
        }
        if (tail)
            return Inner(start, buffer, count);
        std::unique_ptr<uint8_t[]>& fill = FillBuffer();
        const long got = Inner(start, fill.get(), kWindowSize);
        const size_t length = got > 0 ? static_cast<size_t>(got) : 0;
        if (length < count)
            return Inner(start, buffer, count);
        std::memcpy(buffer, fill.get(), count);
        std::lock_guard lock(mutex_);
        Install(start, length, fill);
        return static_cast<long>(count);
    }

    long ReadLarge(uint64_t start, void* buffer, size_t count) {
        size_t held = 0;
        bool sequential = false;
        {
            std::lock_guard lock(mutex_);
            sequential = lastEnd_ != UINT64_MAX && start <= lastEnd_ + kWindowSize && start + count > lastEnd_;
            for (ReadWindow& w : windows_) {
                const size_t n = std::min(w.HeldFrom(start), count);
                if (n > held) {
                    held = n;
                    std::memcpy(buffer, w.data.get() + (start - w.base), n);
                    w.used = ++clock_;
                }
            }
        }
        if (held == count)
            return static_cast<long>(count);
        // The block after the read comes in the same request and is kept:
        // a file read as its whole blocks is read next as the partial
        // block that ends it, and a file read in pieces as the next piece.
        // When the reads go forward through the device (files in disc
        // order, a file from start to end), a window's worth comes: the
        // next small files then need no request of their own.
        const size_t rest = count - held;
        std::unique_ptr<uint8_t[]>& fill = FillBuffer();
        const long got = inner_->ReadPosThenMore(static_cast<int64_t>(start + held),
                                                 static_cast<uint8_t*>(buffer) + held, rest, fill.get(),
                                                 sequential ? kWindowSize : kFollowingBlock);
        if (got < 0)
            return held > 0 ? static_cast<long>(held) : got;
        const size_t n = static_cast<size_t>(got);
        std::lock_guard lock(mutex_);
        lastEnd_ = start + held + n;
        lastLarge_ = true;
        if (n > rest)
            Install(start + count, n - rest, fill, true);
        return static_cast<long>(held + std::min(n, rest));
    }

    // The reading thread's buffer for filling a window.
    static std::unique_ptr<uint8_t[]>& FillBuffer() {
        thread_local std::unique_ptr<uint8_t[]> tFill;
        if (!tFill)
            tFill.reset(new uint8_t[kWindowSize]);
        return tFill;
    }

    // Swaps `fill` in as the window at `base`, in place of the one to go
    // first. Called with the lock held.
    void Install(uint64_t base, size_t length, std::unique_ptr<uint8_t[]>& fill, bool following = false) {
        ReadWindow* oldest = nullptr;
        for (int pass = 0; pass < 2 && !oldest; ++pass)
            for (ReadWindow& w : windows_)
                if ((pass == 1 || w.hits < 2) && (!oldest || w.used < oldest->used))
                    oldest = &w;
        std::swap(oldest->data, fill);
        if (!fill)
            fill.reset(new uint8_t[kWindowSize]);
        oldest->base = base;
        oldest->length = length;
        oldest->used = ++clock_;
        oldest->hits = 1;
        oldest->following = following;
    }

    std::unique_ptr<Device> inner_;
    std::mutex mutex_;
    ReadWindow windows_[kWindows];
    uint64_t clock_ = 0;
    uint64_t lastEnd_ = UINT64_MAX;   // where the device's last read ended
    bool lastLarge_ = false;
};

}  // namespace

std::unique_ptr<Device> WithReadAhead(std::unique_ptr<Device> inner) {
    return std::make_unique<WindowedDevice>(std::move(inner));
}

}  // namespace host
