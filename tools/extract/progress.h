// Progress of `isofs extract` on standard error: one line, rewritten in
// place with a carriage return a few times a second, with the bytes and
// files done out of the totals, the rate and the time left. The workers only
// bump two atomic counters; a thread of its own draws the line, so a slow
// terminal never holds up a read.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace isofs::extract {

// "1.5 MiB", "312 B": sizes for people.
std::string HumanBytes(double bytes);

// "1:05:09", "3:07": a duration for people.
std::string HumanDuration(double seconds);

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
    void Start();

    void SetTotals(uint64_t bytes, uint64_t files);

    // Runs `print` (which writes a message to standard error) with the
    // progress line out of the way; the next tick draws it again.
    template <class Print> void Above(Print&& print) {
        std::lock_guard<std::mutex> lock(outMutex_);
        Clear();
        print();
    }

    // Draws the last state and clears the line, so that the summary that
    // follows starts on a clean line.
    void Stop();

private:
    void Run();

    // Called with mutex_ held.
    std::string Line() const;

    // Rewrites the line (outMutex_ held), padding over what a longer earlier line left.
    void Draw(const std::string& line);

    void Clear();

    static void Emit(const std::string& out);

    const bool enabled_;
    std::thread thread_;
    std::mutex mutex_;   // totals and stopping_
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
