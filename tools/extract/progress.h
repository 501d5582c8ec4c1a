// Progress of `isofs extract` on standard error: one line, rewritten in
// place with a carriage return a few times a second, with the bytes and
// files done out of the totals, the rate and the time left. The workers only
// bump two atomic counters; a thread of its own draws the line, so a slow
// terminal never holds up a read.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace isofs::extract {

// "1.5 MiB", "312 B": sizes for people.
inline std::string HumanBytes(double bytes) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024.0 && unit < 4) {
        bytes /= 1024.0;
        ++unit;
    }
    char text[32];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%.0f %s", bytes, kUnits[unit]);
    else
        std::snprintf(text, sizeof text, "%.1f %s", bytes, kUnits[unit]);
    return text;
}

// "1:05:09", "3:07": a duration for people.
inline std::string HumanDuration(double seconds) {
    if (!(seconds >= 0) || seconds > 359999) return "--:--";
    const auto total = static_cast<long>(seconds + 0.5);
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

class ProgressMeter {
public:
    std::atomic<uint64_t> bytesDone{0};
    std::atomic<uint64_t> filesDone{0};
    std::atomic<uint64_t> entriesSeen{0};   // while the tree is being gathered

    explicit ProgressMeter(bool enabled) : enabled_(enabled) {}
    ~ProgressMeter() { Stop(); }
    ProgressMeter(const ProgressMeter&) = delete;
    ProgressMeter& operator=(const ProgressMeter&) = delete;

    bool enabled() const { return enabled_; }

    // Starts drawing: "scanning" lines until SetTotals, then the transfer.
    void Start() {
        if (!enabled_ || thread_.joinable()) return;
        start_ = std::chrono::steady_clock::now();
        thread_ = std::thread([this] { Run(); });
    }

    void SetTotals(uint64_t bytes, uint64_t files) {
        std::lock_guard<std::mutex> lock(mutex_);
        totalBytes_ = bytes;
        totalFiles_ = files;
        haveTotals_ = true;
        transferStart_ = std::chrono::steady_clock::now();
    }

    // Runs `print` (which writes a message to standard error) with the
    // progress line out of the way; the next tick draws it again.
    template <class Print>
    void Above(Print&& print) {
        std::lock_guard<std::mutex> lock(outMutex_);
        Clear();
        print();
    }

    // Draws the last state and clears the line, so that the summary that
    // follows starts on a clean line.
    void Stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
        std::string line;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            line = Line();
        }
        std::lock_guard<std::mutex> out(outMutex_);
        Draw(line);
        Clear();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            wake_.wait_for(lock, std::chrono::milliseconds(200));
            if (stopping_) break;
            const std::string line = Line();
            lock.unlock();
            {
                std::lock_guard<std::mutex> out(outMutex_);
                Draw(line);
            }
            lock.lock();
        }
    }

    // Called with mutex_ held.
    std::string Line() const {
        char text[256];
        if (!haveTotals_) {
            std::snprintf(text, sizeof text, "scanning: %llu entries",
                          static_cast<unsigned long long>(entriesSeen.load()));
            return text;
        }
        const uint64_t bytes = bytesDone.load();
        const uint64_t files = filesDone.load();
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - transferStart_).count();
        const double rate = elapsed > 0 ? static_cast<double>(bytes) / elapsed : 0;
        const uint64_t remaining = totalBytes_ - std::min(bytes, totalBytes_);
        const double left = remaining == 0 ? 0 : rate > 0 ? static_cast<double>(remaining) / rate : -1;
        const int percent = totalBytes_ ? static_cast<int>(100.0 * static_cast<double>(bytes) /
                                                           static_cast<double>(totalBytes_))
                                        : 100;
        std::snprintf(text, sizeof text, "%3d%%  %s of %s  %llu of %llu files  %s/s  %s left",
                      percent, HumanBytes(static_cast<double>(bytes)).c_str(),
                      HumanBytes(static_cast<double>(totalBytes_)).c_str(),
                      static_cast<unsigned long long>(files),
                      static_cast<unsigned long long>(totalFiles_), HumanBytes(rate).c_str(),
                      HumanDuration(left).c_str());
        return text;
    }

    // Rewrites the line (outMutex_ held), padding over what a longer earlier line left.
    void Draw(const std::string& line) {
        std::string out = "\r" + line;
        if (line.size() < drawn_) out.append(drawn_ - line.size(), ' ');
        drawn_ = line.size();
        Emit(out);
    }

    void Clear() {
        if (drawn_ == 0) return;
        std::string out = "\r";
        out.append(drawn_, ' ');
        out += '\r';
        drawn_ = 0;
        Emit(out);
    }

    static void Emit(const std::string& out) {
        size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::write(2, out.data() + done, out.size() - done);
            if (n <= 0) return;   // progress is best effort
            done += static_cast<size_t>(n);
        }
    }

    const bool enabled_;
    std::thread thread_;
    std::mutex mutex_;      // totals and stopping_
    std::mutex outMutex_;   // the line on standard error and drawn_
    std::condition_variable wake_;
    bool stopping_ = false;
    bool haveTotals_ = false;
    uint64_t totalBytes_ = 0;
    uint64_t totalFiles_ = 0;
    size_t drawn_ = 0;   // length of the line on screen
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point transferStart_;
};

}  // namespace isofs::extract
