// The progress line of `isofs extract` (see progress.h).
#include "tools/extract/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace isofs::extract {

std::string HumanBytes(double bytes)
{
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

std::string HumanDuration(double seconds)
{
    if (!(seconds >= 0) || seconds > 359999)
        return "--:--";
    const auto total = static_cast<long>(seconds + 0.5);
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

void ProgressMeter::Start()
{
    if (!enabled_ || thread_.joinable())
        return;
    start_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this] { Run(); });
}

void ProgressMeter::SetTotals(uint64_t bytes, uint64_t files)
{
    std::lock_guard<std::mutex> lock(mutex_);
    totalBytes_ = bytes;
    totalFiles_ = files;
    haveTotals_ = true;
    transferStart_ = std::chrono::steady_clock::now();
}

void ProgressMeter::Stop()
{
    if (!thread_.joinable())
        return;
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

void ProgressMeter::Run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, std::chrono::milliseconds(200));
        if (stopping_)
            break;
        const std::string line = Line();
        lock.unlock();
        {
            std::lock_guard<std::mutex> out(outMutex_);
            Draw(line);
        }
        lock.lock();
    }
}

std::string ProgressMeter::Line() const
{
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
    const int percent = totalBytes_
        ? static_cast<int>(100.0 * static_cast<double>(bytes) / static_cast<double>(totalBytes_))
        : 100;
    std::snprintf(text, sizeof text, "%3d%%  %s of %s  %llu of %llu files  %s/s  %s left", percent,
                  HumanBytes(static_cast<double>(bytes)).c_str(),
                  HumanBytes(static_cast<double>(totalBytes_)).c_str(),
                  static_cast<unsigned long long>(files), static_cast<unsigned long long>(totalFiles_),
                  HumanBytes(rate).c_str(), HumanDuration(left).c_str());
    return text;
}

void ProgressMeter::Draw(const std::string& line)
{
    std::string out = "\r" + line;
    if (line.size() < drawn_)
        out.append(drawn_ - line.size(), ' ');
    drawn_ = line.size();
    Emit(out);
}

void ProgressMeter::Clear()
{
    if (drawn_ == 0)
        return;
    std::string out = "\r";
    out.append(drawn_, ' ');
    out += '\r';
    drawn_ = 0;
    Emit(out);
}

void ProgressMeter::Emit(const std::string& out)
{
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::write(2, out.data() + done, out.size() - done);
        if (n <= 0)
            return;   // progress is best effort
        done += static_cast<size_t>(n);
    }
}

}  // namespace isofs::extract
