// `isofs extract`: copies a disc's tree, or some of its paths, into a
// directory. Three passes:
//   1. Plan (tools/extract/plan.cpp): walk the listings and keep what is to
//      be made, refusing what cannot be.
//   2. Make the directories and links top-down, each relative to an open
//      descriptor of its parent; then copy the regular files in the order of
//      their directory records (which mastering tools lay out in the order
//      of the extents, so a drive reads forward), a few at a time
//      (tools/extract/copy.cpp).
//   3. Apply the directories' modes and times, deepest first, once nothing
//      more goes into them.
// This file keeps the options, the command and the order of the passes.
// Disc contents are outside input: no name is ever joined into a path, and
// no link that the extraction made, or that stood in the target before, is
// ever followed.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "tools/args.h"
#include "tools/commands.h"
#include "tools/common.h"
#include "tools/extract/boot.h"
#include "tools/extract/copy.h"
#include "tools/extract/interrupt.h"
#include "tools/extract/output.h"
#include "tools/extract/plan.h"
#include "tools/extract/report.h"
#include "tools/extract/select.h"
#include "tools/extract/target.h"

namespace isofs {

namespace {

using namespace extract;

struct Options {
    GlobalOptions global;
    std::string image;
    std::vector<std::string> paths;
    std::string directory = ".";
    bool progress = false;
    bool noProgress = false;
    bool sameOwner = false;
    bool noSameOwner = false;
    bool verbose = false;
    bool quiet = false;
    bool overwrite = false;   // files already in the target are replaced: the default, as in tar
    bool keep = false;   // -k: files already in the target are kept
    bool replaceDuplicates = false;   // a later record of a name replaces an earlier one
    unsigned jobs = kDefaultJobs;
    std::string bootDir;   // --boot: the boot images only
    std::vector<std::string> excludes;
    unsigned strip = 0;
    bool dryRun = false;
    bool toStdout = false;
};

// The file-mode creation mask, left as it was.
mode_t CurrentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

bool ProgressWanted(const Options& options) {
    if (options.noProgress)
        return false;
    return options.progress || ::isatty(2) == 1;
}

Target TargetFor(const Options& options, Fd dir) {
    Target target;
    target.dir = std::move(dir);
    target.policy = options.keep ? ExistingPolicy::kKeep : ExistingPolicy::kReplace;
    target.root = ::geteuid() == 0;
    // As tar: root restores owners unless told not to; a user never can.
    target.setOwner = target.root && !options.noSameOwner;
    target.umask = CurrentUmask();
    return target;
}

class Extractor {
public:
    Extractor(host::Volume& volume, const Options& options, Fd target)
        : volume_(volume),
          options_(options),
          report_(ProgressWanted(options)),
          target_(TargetFor(options, std::move(target))),
          plan_(volume, report_, options.replaceDuplicates),
          tree_(target_, plan_, report_),
          copier_(volume, plan_, report_, target_) {
        report_.quiet = options.quiet;
        report_.verbose = options.verbose;
    }

    int Run() {
        InstallInterruptHandlers();
        if (options_.sameOwner && !target_.root)
            report_.Note("--same-owner", "owners are restored only when run as root");
        report_.meter.Start();
        // Patterns are matched against the whole volume's plan.
        const bool patterns = std::any_of(options_.paths.begin(), options_.paths.end(), IsPattern);
        plan_.Gather(patterns ? std::vector<std::string>{} : options_.paths);
        if (patterns || !options_.excludes.empty() || options_.strip > 0)
            SelectEntries(plan_, report_, patterns ? options_.paths : std::vector<std::string>{},
                          options_.excludes, options_.strip);
        report_.meter.SetTotals(plan_.totalBytes, plan_.totalFiles);
        if (options_.dryRun || options_.toStdout) {
            if (options_.dryRun)
                ListPlan();
            else
                CopyToStdout();
            report_.meter.Stop();
            if (const int signal = InterruptSignal())
                return 128 + signal;
            return report_.counts.errors.load() > 0 ? kExitFailure : kExitOk;
        }
        if (!Interrupted()) {
            MakeTree();
            copier_.CopyFiles(options_.jobs, DevicePathOf(options_.image));
        }
        // Also after an interrupt: what was made gets its modes and times.
        FinishDirectories();
        report_.meter.Stop();
        if (const int signal = InterruptSignal()) {
            // Named but for the two that ask for it in so many words.
            const std::string what = signal == SIGINT || signal == SIGTERM
                                         ? "interrupted"
                                         : std::string("interrupted by SIG") + ::sigabbrev_np(signal);
            PrintError(what, std::to_string(report_.counts.files.load()) + " of " +
                                 std::to_string(plan_.totalFiles) + " files written");
            return 128 + signal;
        }
        // The summary is for people: on a terminal, or when asked with -v.
        if (!options_.quiet && (options_.verbose || ::isatty(2) == 1))
            report_.Summary();
        return report_.counts.errors.load() > 0 ? kExitFailure : kExitOk;
    }

private:
    // ---- -n and -O ---------------------------------------------------------

    // What would be written, in the plan's order, as -v would name it.
    void ListPlan() {
        const bool saved = report_.verbose;
        report_.verbose = true;
        for (uint32_t i = 1; i < plan_.entries.size(); ++i) {
            const Entry& e = plan_.entries[i];
            if (e.kind == Kind::kDirectory || e.kind == Kind::kFile || e.kind == Kind::kLink ||
                e.kind == Kind::kPathDir)
                report_.Written(plan_.PathOf(i), e.kind == Kind::kDirectory || e.kind == Kind::kPathDir);
        }
        report_.verbose = saved;
    }

    // The files' bytes one after the other on standard output, in the order
    // of their records, as tar -O writes them; nothing is made.
    void CopyToStdout() {
        std::vector<uint32_t> files;
        for (uint32_t i = 1; i < plan_.entries.size(); ++i)
            if (plan_.entries[i].kind == Kind::kFile)
                files.push_back(i);
        std::stable_sort(files.begin(), files.end(),
                         [&](uint32_t a, uint32_t b) { return plan_.entries[a].id < plan_.entries[b].id; });
        for (const uint32_t i : files) {
            if (Interrupted())
                return;
            const Entry& e = plan_.entries[i];
            const std::string where = plan_.PathOf(i);
            host::Node node;
            host::status_t status = volume_.GetNode(e.id, &node);
            if (status == kern::kOk)
                status = volume_.Open(node);
            if (status != kern::kOk) {
                report_.FailStatus(where, "cannot open the file on the disc", status);
                continue;
            }
            // Standard output is a stream: a file's holes go out as zeros.
            uint64_t copied = 0;
            if (const int err = copier_.CopyStream(node, 1, false, e, where, &copied)) {
                // A reader that went away ends the run quietly, as cat's does.
                if (err != EPIPE)
                    report_.FailErrno("standard output", "cannot write", err);
                else
                    ++report_.counts.errors;
                return;
            }
            ++report_.counts.files;
            ++report_.meter.filesDone;
            report_.Written(where, false);
        }
    }

    // ---- pass 2: make ----------------------------------------------------

    // Directories and links, top-down, each under an open descriptor of its
    // parent. A directory that cannot be placed takes its contents with it.
    void MakeTree() {
        struct Open {
            uint32_t index;
            Fd fd;
            bool usable;
        };
        std::vector<Open> stack;
        stack.push_back({0, Fd(), true});
        RemoveStale(target_.dir.get(), "");
        for (uint32_t i = 1; i < plan_.entries.size() && !Interrupted(); ++i) {
            Entry& e = plan_.entries[i];
            if (e.kind == Kind::kDropped || e.kind == Kind::kFile)
                continue;
            while (stack.back().index != e.parent)
                stack.pop_back();
            const bool parentUsable = stack.back().usable;
            const int dir = stack.back().index == 0 ? target_.dir.get() : stack.back().fd.get();
            const std::string where = plan_.PathOf(i);
            if (e.kind == Kind::kLink) {
                if (!parentUsable) {
                    ++report_.counts.skipped;
                    continue;
                }
                const MakeResult made = MakeLinkAt(dir, e.name, plan_.links[e.size], target_.policy);
                if (!report_.Placed(where, made))
                    continue;
                const char* step = nullptr;
                if (const int err =
                        ApplyLinkStatus(dir, e.name, target_.setOwner, e.uid, e.gid, e.mtime, &step))
                    report_.FailErrno(where, step, err);
                ++report_.counts.links;
                report_.Written(where, false);
                continue;
            }
            // A directory.
            Fd fd;
            bool usable = false;
            if (parentUsable) {
                const MakeResult made = MakeDirectoryAt(dir, e.name, target_.policy, &fd);
                if (made.err != 0)
                    report_.FailErrno(where, made.what, made.err);
                else
                    usable = true;
                if (usable && !made.made)
                    RemoveStale(fd.get(), where);
                // A directory on the way to a given path has no status on the
                // disc to take: made here, it gets the mode `mkdir -p` gives.
                if (made.made && e.kind == Kind::kPathDir)
                    e.mode = 0777 & ~target_.umask;
            } else {
                ++report_.counts.skipped;
            }
            e.placed = usable;
            if (usable && e.kind == Kind::kDirectory) {
                ++report_.counts.directories;
                report_.Written(where, true);
            }
            stack.push_back({i, std::move(fd), usable});
        }
    }

    // Files an earlier run was writing when it was killed, in a directory
    // that stood in the target before (under `where`): removed once their
    // run is gone, and said.
    void RemoveStale(int dir, const std::string& where) {
        RemoveStalePartFiles(dir, [&](const std::string& name, long pid) {
            const std::string path = where.empty() ? name : (where.starts_with("/") ? where.substr(1) : where) + "/" + name;
            report_.Note(path, "removed: an unfinished file of an earlier run (process " + std::to_string(pid) +
                                   ", which is gone)");
        });
    }

    // ---- pass 3: directories' own status ------------------------------------

    // Deepest first (the plan backwards), so that no directory is made
    // read-only, or its time disturbed, before its contents are in.
    void FinishDirectories() {
        DirCache cache;
        for (uint32_t i = static_cast<uint32_t>(plan_.entries.size()); i-- > 1;) {
            const Entry& e = plan_.entries[i];
            const bool pathDir = e.kind == Kind::kPathDir && e.mode != 0;
            if ((e.kind != Kind::kDirectory && !pathDir) || !e.placed)
                continue;
            const std::string where = plan_.PathOf(i);
            const int parent = tree_.DirFd(e.parent, cache);
            Fd fd = parent < 0 ? Fd() : OpenDirectoryAt(parent, e.name);
            if (!fd) {
                report_.FailErrno(where, "cannot open the directory", errno);
                continue;
            }
            if (!pathDir)
                tree_.ApplyTo(fd.get(), e, where);
            else if (::fchmod(fd.get(), e.mode) != 0)
                report_.FailErrno(where, "cannot set the mode", errno);
        }
    }

    host::Volume& volume_;
    const Options& options_;
    Report report_;
    const Target target_;
    Plan plan_;
    TargetTree tree_;
    Copier copier_;
};

}  // namespace

int CmdExtract(int argc, char** argv) {
    CLI::App app{"", "isofs extract"};
    SetUpParser(app, "Copy the tree of a disc image, or some of its paths, into a directory");
    Options options;
    AddGlobalOptions(app, options.global);
    app.add_option("-C,--directory", options.directory, "Directory to extract into (default: .)");
    auto* progress = app.add_flag("--progress", options.progress,
                                  "Show progress on standard error even when it is not a terminal");
    auto* noProgress = app.add_flag("--no-progress", options.noProgress, "Show no progress");
    progress->excludes(noProgress);
    auto* sameOwner = app.add_flag("--same-owner", options.sameOwner,
                                   "Restore owners and groups (the default as root)");
    app.add_flag("--no-same-owner", options.noSameOwner,
                 "Do not restore owners and groups (a user's extraction never does)")
        ->excludes(sameOwner);
    auto* verbose = app.add_flag("-v,--verbose", options.verbose,
                                 "Print each path as it is written, and the summary at the end");
    app.add_flag("-q,--quiet", options.quiet, "Print only failures: no warnings, no summary")->excludes(verbose);
    // As in tar, these two are about what stands in the target already;
    // the disc's own records of one name have an option of their own.
    auto* overwrite = app.add_flag("--overwrite", options.overwrite,
                                   "Replace files and links that exist in the target (the default)");
    auto* keep = app.add_flag("-k,--keep-old-files,--keep", options.keep,
                              "Keep files and links that exist in the target");
    overwrite->excludes(keep);
    app.add_flag("--replace-duplicates", options.replaceDuplicates,
                 "A later record of the same name in a directory of the disc replaces an earlier "
                 "file or link (else it is refused)");
    app.add_option("--exclude", options.excludes,
                   "Leave out what matches PATTERN (a shell pattern, matched from any component of "
                   "the path on; a directory takes all below it); may be repeated")
        ->type_name("PATTERN")
        ->allow_extra_args(false);
    app.add_option("--strip-components", options.strip,
                   "Drop the first N components of every path (entries no deeper are left out)")
        ->type_name("N");
    app.add_flag("-n,--dry-run", options.dryRun, "Name what would be written, and write nothing");
    app.add_flag("-O,--to-stdout", options.toStdout,
                 "Write the files' bytes to standard output, one after the other; make nothing");
    app.add_option("--jobs", options.jobs, "Files copied at once")->check(CLI::Range(1u, 64u))->group("");
    app.add_option("--boot", options.bootDir,
                   "Write the El Torito boot catalog and boot images into DIR, as osirrox "
                   "-extract_boot_images names them, and nothing else")
        ->type_name("DIR");
    app.add_option("IMAGE", options.image, "Disc image or device")->required();
    app.add_option("PATH", options.paths,
                   "Paths on the disc to extract, or shell patterns for them ('/docs/*.txt', as "
                   "bsdtar takes them) (default: all)");
    if (const int exit = ParseArgs(app, argc, argv); exit >= 0)
        return exit;

    if (!options.bootDir.empty()) {
        if (!options.paths.empty()) {
            PrintError("--boot", "writes the boot images only: no PATH goes with it");
            return kExitUsage;
        }
        return ExtractBootImages(options.image, options.bootDir);
    }
    Fd target(::open(options.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!target) {
        PrintError(options.directory, std::strerror(errno));
        return kExitFailure;
    }
    std::unique_ptr<host::Volume> volume = OpenImage(options.image, options.global);
    if (!volume)
        return kExitFailure;
    HintJoliet(options.image, options.global, *volume);
    Extractor extractor(*volume, options, std::move(target));
    return extractor.Run();
}

}  // namespace isofs
