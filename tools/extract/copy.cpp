// The copy of `isofs extract`'s regular files (see copy.h).
//
// Files are taken in the order their data lies on the disc. On a device
// that pays for every seek (an optical or rotating drive, an image behind a
// FUSE or network mount) one thread reads them, file after file, and others
// write: the head then only moves forward however many files are written
// at once. A small file is read whole and handed over; a larger one is
// copied by the reader itself, so that its pieces stay in order, while the
// writers work through what they hold. From the page cache, reads cost the
// same in any order, and a few workers each read and write files of their
// own: one reader there would be the slowest part.
#include "tools/extract/copy.h"

#include "host/filesystems.h"
#include "host/placement.h"
#include "tools/extract/interrupt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "tools/common.h"

namespace isofs::extract {

using host::status_t;

namespace {

// Bytes per read request for one file: large enough that a read is one
// device transfer after another, small enough that a few workers stay well
// under the memory budget.
constexpr size_t kChunk = size_t{1} << 20;
// Files this large are read and written by two threads at once, through
// this many pieces of kChunk bytes.
constexpr uint64_t kOverlapFrom = uint64_t{16} << 20;
constexpr size_t kOverlapPieces = 3;
// Bytes of small files read and not yet written, at most (but always one
// file): enough that the writers never wait for the reader while it copies
// a larger file, little beside the memory budget.
constexpr size_t kHandoffBytes = size_t{4} << 20;

Buffer NewChunk() { return NewBuffer(kChunk); }

}  // namespace

// A small file as the reader leaves it for a writer: all its bytes.
struct Copier::Read {
    uint32_t index = kNoEntry;
    Buffer data;
    uint64_t done = 0;
};

// The reader's files on their way to the writers, within kHandoffBytes.
class Copier::Handoff {
public:
    void Put(Read read) {
        std::unique_lock<std::mutex> lock(mutex_);
        const size_t size = static_cast<size_t>(read.done);
        room_.wait(lock, [&] { return queue_.empty() || bytes_ + size <= kHandoffBytes; });
        bytes_ += size;
        queue_.push_back(std::move(read));
        ready_.notify_one();
    }
    // False once the reader is done and nothing is left.
    bool Take(Read* read) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty())
            return false;
        *read = std::move(queue_.front());
        queue_.pop_front();
        bytes_ -= static_cast<size_t>(read->done);
        room_.notify_one();
        return true;
    }
    void Close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<Read> queue_;
    size_t bytes_ = 0;
    bool closed_ = false;
};

void Copier::CopyFiles(unsigned jobs, const std::string& device) {
    seekBound_ = host::SeekBound(device);
    written_.assign(plan_.entries.size(), 0);
    std::vector<uint32_t> files;
    // Records of one file (hard links, under the links reading): the first
    // name in the plan's order is copied, the later ones are made links of
    // it once the copies are done, as bsdtar makes them.
    std::unordered_map<uint64_t, uint32_t> firstOfFile;
    std::vector<std::pair<uint32_t, uint32_t>> laterNames;   // (entry, its first name's entry)
    for (uint32_t i = 1; i < plan_.entries.size(); ++i) {
        const Entry& e = plan_.entries[i];
        if (e.kind != Kind::kFile)
            continue;
        if (e.ino != 0) {
            const auto [it, first] = firstOfFile.try_emplace(e.ino, i);
            if (!first) {
                laterNames.emplace_back(i, it->second);
                continue;
            }
        }
        files.push_back(i);
    }
    struct LinkLater {
        Copier& copier;
        const std::vector<std::pair<uint32_t, uint32_t>>& names;
        ~LinkLater() {
            DirCache cache;
            Buffer buffer;
            copier.LinkNames(names, cache, buffer);
        }
    } linkLater{*this, laterNames};
    std::sort(files.begin(), files.end(), [&](uint32_t a, uint32_t b) {
        return plan_.entries[a].id != plan_.entries[b].id ? plan_.entries[a].id < plan_.entries[b].id : a < b;
    });
    // Directory extents that overlap on a damaged disc list some records
    // twice: such a file is copied at its first place only.
    size_t kept = 0;
    for (const uint32_t index : files) {
        if (kept > 0 && plan_.entries[files[kept - 1]].id == plan_.entries[index].id) {
            report_.Fail(plan_.PathOf(index), "record listed twice on the disc, extracted once");
            continue;
        }
        files[kept++] = index;
    }
    files.resize(kept);
    // Then in the order of their data on the disc, where the records tell
    // it: a mastering tool need not lay data out in the order of records.
    std::vector<uint64_t> ids(files.size());
    for (size_t k = 0; k < files.size(); ++k)
        ids[k] = plan_.entries[files[k]].id;
    // Where a UDF file's data lies is its entry's to say, which only the
    // module reads: its entry's place (the id) stands for it.
    const std::vector<uint64_t> places =
        host::FileSystemOf(volume_) == host::FileSystem::kUdf ? ids : host::DataPlaces(device, ids);
    std::vector<size_t> order(files.size());
    for (size_t k = 0; k < order.size(); ++k)
        order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return places[a] < places[b]; });
    std::vector<uint32_t> sorted(files.size());
    for (size_t k = 0; k < order.size(); ++k)
        sorted[k] = files[order[k]];
    files = std::move(sorted);

    const unsigned writers = std::max(1u, std::min<unsigned>(jobs, static_cast<unsigned>(files.size())));
    if (writers == 1 || !seekBound_) {
        std::atomic<size_t> next{0};
        const auto work = [&] {
            DirCache cache;
            Buffer buffer;
            for (size_t k = next++; k < files.size() && !Interrupted(); k = next++)
                CopyFile(files[k], cache, buffer);
        };
        std::vector<std::thread> workers;
        for (unsigned j = 1; j < writers; ++j)
            workers.emplace_back(work);
        work();
        for (std::thread& t : workers)
            t.join();
        return;
    }
    DirCache cache;
    Buffer buffer;
    Handoff handoff;
    std::vector<std::thread> threads;
    for (unsigned j = 0; j < writers; ++j)
        threads.emplace_back([&] {
            DirCache own;
            Read read;
            while (handoff.Take(&read))
                WriteSmall(read, own);
        });
    for (const uint32_t index : files) {
        if (Interrupted())
            break;
        if (plan_.entries[index].size > kChunk) {
            CopyFile(index, cache, buffer);
            continue;
        }
        Read read;
        if (ReadSmall(index, &read))
            handoff.Put(std::move(read));
    }
    handoff.Close();
    for (std::thread& t : threads)
        t.join();
}

// The reader's part of a small file: its node opened and its bytes read.
// False when there is nothing to write (its directory was not placed, the
// file cannot be opened on the disc or is not read whole: reported).
bool Copier::ReadSmall(uint32_t index, Read* out) {
    const Entry& e = plan_.entries[index];
    if (!plan_.entries[e.parent].placed) {
        ++report_.counts.skipped;
        return false;
    }
    Read r;
    r.index = index;
    // The node is given back here, by the reader: the writers never touch
    // the host's registry.
    host::Node node;
    status_t status = volume_.GetNode(e.id, &node);
    if (status == kern::kOk)
        status = volume_.Open(node);
    if (status != kern::kOk) {
        report_.FailStatus(plan_.PathOf(index), "cannot open the file on the disc", status);
        return false;
    }
    const size_t size = static_cast<size_t>(e.size);
    if (size > 0) {
        r.data = NewBuffer(size);
        size_t done = 0;
        const status_t read = volume_.Read(node, 0, r.data.get(), size, &done);
        r.done = std::min(done, size);
        if (read != kern::kOk || r.done < size) {
            ReadEnded(plan_.PathOf(index), read);
            return false;
        }
    }
    *out = std::move(r);
    return true;
}

// Reports a read that ended the copy of `e` at byte `pos`.
void Copier::ReadEnded(const std::string& where, status_t status) {
    // A read that ends early without a failure is an I/O error all the same.
    report_.Fail(where, StatusReason(status != kern::kOk ? status : kern::kIoError, "file"));
}

// Copies the bytes of `e` from the disc into `out`, one piece after the
// other through `buffer`; *copied tells how many went in. A failed read
// is reported and ends the copy; false when writing failed (reported).
bool Copier::CopyData(const host::Node& node, int out, const Entry& e, const std::string& where,
                      Buffer& buffer, uint64_t* copied) {
    if (const int err = CopyLoop(node, out, true, e, where, buffer, copied)) {
        report_.FailErrno(where, "cannot write", err);
        return false;
    }
    return true;
}

int Copier::CopyLoop(const host::Node& node, int out, bool seek, const Entry& e, const std::string& where,
                     Buffer& buffer, uint64_t* copied) {
    if (!buffer && e.size > 0)
        buffer = NewChunk();
    uint64_t pos = 0;
    while (pos < e.size) {
        if (Interrupted())
            break;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, e.size - pos));
        size_t done = 0;
        const status_t status = volume_.Read(node, static_cast<int64_t>(pos), buffer.get(), want, &done);
        done = std::min(done, want);
        if (done > 0) {
            if (const int err = WriteHoles(out, buffer.get(), done, seek)) {
                *copied = pos;
                return err;
            }
            pos += done;
            report_.meter.bytesDone += done;
        }
        if (status != kern::kOk || done == 0) {
            ReadEnded(where, status);
            break;
        }
    }
    *copied = pos;
    return 0;
}

// The same for a large file on a seek-bound device, with the next pieces
// read while the last one is written: a thread of its own writes, so the
// drive and the target are busy at once. From an image in the page cache
// (whose kernel reads ahead on its own) one thread copies faster: the
// pieces stay in its cache (1 GiB into tmpfs: 388 ms against 396 ms).
bool Copier::CopyOverlapped(const host::Node& node, int out, const Entry& e, const std::string& where,
                            uint64_t* copied) {
    struct Piece {
        Buffer data;
        size_t length = 0;
    };
    Piece pieces[kOverlapPieces];
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t read = 0;   // pieces read, under mutex
    uint64_t written = 0;   // pieces written
    uint64_t bytesWritten = 0;
    bool reading = true;
    int writeError = 0;
    std::thread writer([&] {
        for (uint64_t k = 0;; ++k) {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return read > k || !reading; });
            if (read <= k)
                return;
            lock.unlock();
            const Piece& piece = pieces[k % kOverlapPieces];
            const int err = WriteHoles(out, piece.data.get(), piece.length);
            report_.meter.bytesDone += err == 0 ? piece.length : 0;
            lock.lock();
            if (err != 0) {
                writeError = err;
                changed.notify_all();
                return;
            }
            written = k + 1;
            bytesWritten += piece.length;
            changed.notify_all();
        }
    });
    uint64_t pos = 0;
    status_t status = kern::kOk;
    size_t done = 1;
    for (uint64_t k = 0; pos < e.size && !Interrupted(); ++k) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return written + kOverlapPieces > k || writeError != 0; });
            if (writeError != 0)
                break;
        }
        Piece& piece = pieces[k % kOverlapPieces];
        if (!piece.data)
            piece.data = NewChunk();
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, e.size - pos));
        done = 0;
        status = volume_.Read(node, static_cast<int64_t>(pos), piece.data.get(), want, &done);
        done = std::min(done, want);
        if (done > 0) {
            std::lock_guard<std::mutex> lock(mutex);
            piece.length = done;
            read = k + 1;
            changed.notify_all();
            pos += done;
        }
        if (status != kern::kOk || done == 0)
            break;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        reading = false;
        changed.notify_all();
    }
    writer.join();
    if (writeError != 0) {
        report_.FailErrno(where, "cannot write", writeError);
        return false;
    }
    if (status != kern::kOk || done == 0)
        ReadEnded(where, status);
    *copied = bytesWritten;
    return true;
}

void Copier::CopyFile(uint32_t index, DirCache& cache, Buffer& buffer) {
    const Entry& e = plan_.entries[index];
    if (!plan_.entries[e.parent].placed) {
        ++report_.counts.skipped;
        return;
    }
    const std::string where = plan_.PathOf(index);
    const int dir = tree_.DirFd(e.parent, cache);
    if (dir < 0) {
        report_.FailErrno(where, "cannot open its directory", errno);
        return;
    }
    host::Node node;
    status_t status = volume_.GetNode(e.id, &node);
    if (status == kern::kOk)
        status = volume_.Open(node);
    if (status != kern::kOk) {
        report_.FailStatus(where, "cannot open the file on the disc", status);
        return;
    }
    PartFile out;
    if (!Begin(e, where, dir, &out))
        return;
    uint64_t pos = 0;
    const bool written = seekBound_ && e.size >= kOverlapFrom
                             ? CopyOverlapped(node, out.fd.get(), e, where, &pos)
                             : CopyData(node, out.fd.get(), e, where, buffer, &pos);
    Finish(index, where, dir, out, written, pos);
}

// The file that `e` is written into: a part file in its directory, unless
// under --keep an entry stands there already (kept before a byte is read).
// False when there is none (reported).
bool Copier::Begin(const Entry& e, const std::string& where, int dir, PartFile* out) {
    if (target_.policy == ExistingPolicy::kKeep && TypeAt(dir, e.name) != 0) {
        report_.Skip(where, "");
        return false;
    }
    const MakeResult made = CreatePartFileAt(dir, out);
    if (made.err != 0) {
        report_.FailErrno(where, made.what, made.err);
        return false;
    }
    return true;
}

// The written file `out` given its status and its name, and counted; `pos`
// bytes went in, and `written` is false when writing failed (reported).
void Copier::Finish(uint32_t index, const std::string& where, int dir, PartFile& out, bool written,
                    uint64_t pos) {
    const Entry& e = plan_.entries[index];
    // An interrupted copy leaves nothing behind; one whose write failed
    // neither, nor one the disc ends inside (both were reported): no file
    // stands under its name that was not read whole.
    if (!written || pos < e.size) {
        DiscardPartFileAt(dir, out);
        return;
    }
    // Zeros at the end were passed over as a hole: the size comes from here.
    if (::ftruncate(out.fd.get(), static_cast<off_t>(pos)) != 0) {
        report_.FailErrno(where, "cannot write", errno);
        DiscardPartFileAt(dir, out);
        return;
    }
    tree_.ApplyTo(out.fd.get(), e, where);
    const MakeResult made = PlacePartFileAt(dir, out, e.name, target_.policy);
    if (!report_.Placed(where, made))
        return;
    ++report_.counts.files;
    report_.Written(where, false);
    report_.counts.bytes += pos;
    ++report_.meter.filesDone;
    if (index < written_.size())
        written_[index] = 1;
}

// The later names of files written under their first: each made a hard
// link of the first (through a temporary name, then given its own as a
// written file is). A first name that was not written (it failed, or was
// kept under --keep-old-files) leaves its later names to be copied as
// files of their own; a file system that takes no hard link too.
void Copier::LinkNames(const std::vector<std::pair<uint32_t, uint32_t>>& names, DirCache& cache, Buffer& buffer) {
    for (const auto& [index, first] : names) {
        if (Interrupted())
            return;
        const Entry& e = plan_.entries[index];
        if (!plan_.entries[e.parent].placed) {
            ++report_.counts.skipped;
            continue;
        }
        if (!written_[first]) {
            CopyFile(index, cache, buffer);
            continue;
        }
        const std::string where = plan_.PathOf(index);
        DirCache firstCache;
        const int from = tree_.DirFd(plan_.entries[first].parent, firstCache);
        const int dir = tree_.DirFd(e.parent, cache);
        if (from < 0 || dir < 0) {
            report_.FailErrno(where, "cannot open its directory", errno);
            continue;
        }
        if (target_.policy == ExistingPolicy::kKeep && TypeAt(dir, e.name) != 0) {
            report_.Skip(where, "");
            continue;
        }
        // Under a part file's temporary name (kPartPrefix + "PID.N"), which
        // an interrupt or a later run removes as it removes a part file.
        PartFile part;
        int err = 0;
        for (unsigned attempt = 0; attempt < 100; ++attempt) {
            part.temp = std::string(kPartPrefix) + std::to_string(::getpid()) + "." +
                        std::to_string(900000000ULL + uint64_t{index} * 100 + attempt);
            err = ::linkat(from, plan_.entries[first].name.c_str(), dir, part.temp.c_str(), 0) == 0 ? 0 : errno;
            if (err != EEXIST)
                break;
        }
        if (err == EPERM || err == EMLINK || err == EXDEV || err == ENOTSUP) {
            CopyFile(index, cache, buffer);
            continue;
        }
        if (err == 0) {
            part.fd = Fd(::openat(dir, part.temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!part.fd)
                err = errno;
        }
        if (err != 0) {
            ::unlinkat(dir, part.temp.c_str(), 0);
            report_.FailErrno(where, "cannot make the hard link", err);
            continue;
        }
        const MakeResult made = PlacePartFileAt(dir, part, e.name, target_.policy);
        if (!report_.Placed(where, made))
            continue;
        ++report_.counts.files;
        report_.Written(where, false);
        ++report_.meter.filesDone;
    }
}

// A writer's part of a small file: written out as the reader left it.
void Copier::WriteSmall(Read& read, DirCache& cache) {
    const Entry& e = plan_.entries[read.index];
    const std::string where = plan_.PathOf(read.index);
    const int dir = tree_.DirFd(e.parent, cache);
    if (dir < 0) {
        report_.FailErrno(where, "cannot open its directory", errno);
        return;
    }
    PartFile out;
    if (!Begin(e, where, dir, &out))
        return;
    bool written = true;
    if (read.done > 0) {
        if (const int err = WriteAll(out.fd.get(), read.data.get(), static_cast<size_t>(read.done))) {
            report_.FailErrno(where, "cannot write", err);
            written = false;
        } else {
            report_.meter.bytesDone += read.done;
        }
    }
    Finish(read.index, where, dir, out, written, read.done);
}

}  // namespace isofs::extract
