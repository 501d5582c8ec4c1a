// The messages of `isofs extract`: one line each on standard error, with the
// progress line moved out of their way, and the summary that ends a run.
#include "tools/extract/report.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tools/common.h"
#include "tools/format.h"
#include "tools/extract/progress.h"

namespace isofs::extract {

void Report::Note(const std::string& what, const std::string& why) {
    if (!quiet)
        meter.Above([&] { PrintError(what, why); });
}

void Report::Fail(const std::string& what, const std::string& why) {
    ++counts.errors;
    meter.Above([&] { PrintError(what, why); });
}

void Report::Written(const std::string& path, bool directory) {
    if (!verbose)
        return;
    // As tar -v names them: relative to the target.
    std::string line = path.starts_with("/") ? path.substr(1) : path;
    if (directory)
        line += '/';
    line = (::isatty(1) == 1 ? EscapeForTerminal(line) : line) + "\n";
    meter.Above([&] {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    });
}

void Report::FailErrno(const std::string& what, const char* step, int err) {
    Fail(what, std::string(step) + ": " + std::strerror(err));
}

void Report::FailStatus(const std::string& what, const char* step, host::status_t status) {
    // Data the image does not hold is told the one way every command tells
    // it; records lie in directories.
    if (host::IsMissingData(status))
        Fail(what, StatusReason(status, "directory"));
    else
        Fail(what, std::string(step) + ": " + host::StatusText(status));
}

void Report::Skip(const std::string& what, const std::string& why) {
    ++counts.skipped;
    if (!why.empty())
        Note(what, why);
}

bool Report::Placed(const std::string& what, const MakeResult& made) {
    if (made.kept) {
        Skip(what, "");
        return false;
    }
    if (made.err != 0) {
        FailErrno(what, made.what, made.err);
        return false;
    }
    return true;
}

void Report::Summary() const {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "isofs extract: %llu files, %llu directories, %llu links, %llu bytes (%s); "
                 "%llu skipped, %llu errors\n",
                 static_cast<unsigned long long>(counts.files.load()),
                 static_cast<unsigned long long>(counts.directories.load()),
                 static_cast<unsigned long long>(counts.links.load()),
                 static_cast<unsigned long long>(counts.bytes.load()),
                 HumanBytes(static_cast<double>(counts.bytes.load())).c_str(),
                 static_cast<unsigned long long>(counts.skipped.load()),
                 static_cast<unsigned long long>(counts.errors.load()));
}

}  // namespace isofs::extract
