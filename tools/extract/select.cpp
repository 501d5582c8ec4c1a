// The selection of `isofs extract` (see select.h).
#include "tools/extract/select.h"

#include <fnmatch.h>

namespace isofs::extract {

namespace {

// "a/b" from "/a/b/" and the like, as patterns and paths are compared.
std::string Relative(const std::string& path) {
    size_t start = 0, end = path.size();
    while (start < end && path[start] == '/')
        ++start;
    while (end > start && path[end - 1] == '/')
        --end;
    return path.substr(start, end - start);
}

bool Matches(const std::string& pattern, const std::string& path) {
    return ::fnmatch(pattern.c_str(), path.c_str(), 0) == 0;
}

// An exclude pattern may match the path from any component on.
bool MatchesAnywhere(const std::string& pattern, const std::string& path) {
    for (size_t at = 0;;) {
        if (Matches(pattern, path.substr(at)))
            return true;
        at = path.find('/', at);
        if (at == std::string::npos)
            return false;
        ++at;
    }
}

}  // namespace

bool IsPattern(const std::string& path) {
    return path.find_first_of("*?[") != std::string::npos;
}

void SelectEntries(Plan& plan, Report& report, const std::vector<std::string>& includes,
                   const std::vector<std::string>& excludes, unsigned strip) {
    const size_t n = plan.entries.size();
    std::vector<std::string> patterns;
    for (const std::string& p : includes)
        patterns.push_back(Relative(p));
    std::vector<size_t> hits(patterns.size(), 0);
    // In pre-order a parent comes before its entries: what it was given
    // passes down.
    std::vector<char> included(n, patterns.empty()), excluded(n, 0), needed(n, 0);
    std::vector<unsigned> depth(n, 0);
    for (uint32_t i = 1; i < n; ++i) {
        const Entry& e = plan.entries[i];
        if (e.kind == Kind::kDropped)
            continue;
        depth[i] = depth[e.parent] + 1;
        const std::string path = Relative(plan.PathOf(i));
        included[i] = included[e.parent];
        for (size_t k = 0; k < patterns.size() && !included[i]; ++k)
            if (Matches(patterns[k], path)) {
                included[i] = 1;
                ++hits[k];
            }
        excluded[i] = excluded[e.parent];
        for (size_t k = 0; k < excludes.size() && !excluded[i]; ++k)
            excluded[i] = MatchesAnywhere(Relative(excludes[k]), path);
    }
    // Directories on the way to what is taken are taken too.
    for (uint32_t i = static_cast<uint32_t>(n); i-- > 1;) {
        const Entry& e = plan.entries[i];
        if (e.kind == Kind::kDropped || excluded[i])
            continue;
        if (included[i] || needed[i])
            needed[i] = needed[e.parent] = 1;
    }
    plan.totalBytes = 0;
    plan.totalFiles = 0;
    for (uint32_t i = 1; i < n; ++i) {
        Entry& e = plan.entries[i];
        if (e.kind == Kind::kDropped)
            continue;
        if (!needed[i] || depth[i] <= strip) {
            // A directory left out by --strip-components still holds the
            // entries that move up; it is only not made.
            e.kind = Kind::kDropped;
            continue;
        }
        if (depth[i] == strip + 1)
            e.parent = 0;
        if (e.kind == Kind::kFile) {
            plan.totalBytes += e.size;
            ++plan.totalFiles;
        }
    }
    for (size_t k = 0; k < patterns.size(); ++k)
        if (hits[k] == 0)
            report.Fail(includes[k], "not found on the disc");
}

}  // namespace isofs::extract
