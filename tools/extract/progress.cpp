// The progress line of `isofs extract` (see progress.h).
#include "tools/extract/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "tools/extract/interrupt.h"

namespace isofs::extract {

std::string HumanBytes(double bytes) {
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

std::string HumanDuration(double seconds) {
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

namespace {

// Columns the line may take: one less than the terminal's width, so that
// the cursor never reaches the last column and wraps; $COLUMNS, else 80,
// when standard error is no terminal.
size_t LineWidth() {
    struct winsize size {};
    if (::ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col - 1u;
    if (const char* columns = std::getenv("COLUMNS")) {
        const long n = std::strtol(columns, nullptr, 10);
        if (n > 1 && n < 10000)
            return static_cast<size_t>(n - 1);
    }
    return 79;
}

// The longest of `forms` that fits in `width` columns (they are ASCII),
// else the last cut to the width.
std::string Fit(std::initializer_list<std::string> forms, size_t width) {
    for (const std::string& form : forms)
        if (form.size() <= width)
            return form;
    return std::data(forms)[forms.size() - 1].substr(0, width);
}

}  // namespace

void ProgressMeter::Start() {
    if (!enabled_ || thread_.joinable())
        return;
    start_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this] { Run(); });
}

void ProgressMeter::SetTotals(uint64_t bytes, uint64_t files) {
    std::lock_guard<std::mutex> lock(mutex_);
    totalBytes_ = bytes;
    totalFiles_ = files;
    haveTotals_ = true;
    transferStart_ = std::chrono::steady_clock::now();
}

void ProgressMeter::Stop() {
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

void ProgressMeter::Run() {
    // Drawn a few times a second, and at once when the terminal is resized.
    constexpr auto kStep = std::chrono::milliseconds(50);
    constexpr int kStepsPerDraw = 4;
    std::unique_lock<std::mutex> lock(mutex_);
    int steps = 0;
    while (!stopping_) {
        wake_.wait_for(lock, kStep);
        if (stopping_)
            break;
        if (++steps < kStepsPerDraw && !TakeResize())
            continue;
        steps = 0;
        const std::string line = Line();
        lock.unlock();
        {
            std::lock_guard<std::mutex> out(outMutex_);
            Draw(line);
        }
        lock.lock();
    }
}

std::string ProgressMeter::Line() const {
    const size_t width = LineWidth();
    const auto format = [](const char* f, auto... args) {
        char text[256];
        std::snprintf(text, sizeof text, f, args...);
        return std::string(text);
    };
    if (!haveTotals_) {
        const auto seen = static_cast<unsigned long long>(entriesSeen.load());
        return Fit({format("scanning: %llu entries", seen), format("scanning: %llu", seen)}, width);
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
    const std::string done = HumanBytes(static_cast<double>(bytes));
    const std::string total = HumanBytes(static_cast<double>(totalBytes_));
    const std::string speed = HumanBytes(rate);
    const std::string eta = HumanDuration(left);
    const auto f = static_cast<unsigned long long>(files);
    const auto tf = static_cast<unsigned long long>(totalFiles_);
    // As much as the width holds: the files and the rate go first, then
    // the totals; the percentage stays.
    return Fit({format("%3d%%  %s of %s  %llu of %llu files  %s/s  %s left", percent, done.c_str(),
                       total.c_str(), f, tf, speed.c_str(), eta.c_str()),
                format("%3d%%  %s of %s  %llu/%llu files  %s left", percent, done.c_str(), total.c_str(), f,
                       tf, eta.c_str()),
                format("%3d%%  %s of %s  %s left", percent, done.c_str(), total.c_str(), eta.c_str()),
                format("%3d%%  %s left", percent, eta.c_str()), format("%3d%%", percent)},
               width);
}

void ProgressMeter::Draw(const std::string& line) {
    // On a terminal the rest of the row is erased, so a shorter line (or a
    // narrower terminal) leaves nothing of the last one; elsewhere spaces
    // cover it.
    static const bool terminal = ::isatty(2) == 1;
    std::string out = "\r" + line;
    if (terminal)
        out += "\033[K";
    else if (line.size() < drawn_)
        out.append(drawn_ - line.size(), ' ');
    drawn_ = std::max<size_t>(line.size(), 1);
    Emit(out);
}

void ProgressMeter::Clear() {
    if (drawn_ == 0)
        return;
    static const bool terminal = ::isatty(2) == 1;
    std::string out = "\r";
    if (terminal)
        out += "\033[K";
    else
        out.append(drawn_, ' ') += '\r';
    drawn_ = 0;
    Emit(out);
}

void ProgressMeter::Emit(const std::string& out) {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::write(2, out.data() + done, out.size() - done);
        if (n <= 0)
            return;   // progress is best effort
        done += static_cast<size_t>(n);
    }
}

}  // namespace isofs::extract
