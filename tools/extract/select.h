// What of the plan `isofs extract` writes, as tar chooses it: shell patterns
// for the paths to extract and --exclude patterns, matched against each
// entry's path on the disc as bsdtar matches them, and --strip-components,
// which drops the first components of every path. Entries left out become
// Kind::kDropped; the plan's totals are counted again.
#pragma once

#include <string>
#include <vector>

#include "tools/extract/plan.h"
#include "tools/extract/report.h"

namespace isofs::extract {

// True when a PATH of the command line is a pattern rather than a path.
bool IsPattern(const std::string& path);

// `includes` (empty: everything) are anchored at the start of the path
// ("many/f1*"); `excludes` match at any component ("*.log", "f2.log"); a
// pattern that matches a directory takes in (or leaves out) all below it.
// An include that matches nothing is reported as a failure, as tar does.
void SelectEntries(Plan& plan, Report& report, const std::vector<std::string>& includes,
                   const std::vector<std::string>& excludes, unsigned strip);

}  // namespace isofs::extract
