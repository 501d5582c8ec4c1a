// The bounded whole-volume walk and the promises it checks on the way.
#include "tests/support/walker.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <tuple>

namespace robust {

namespace {

// "." and ".." lead back to directories the walk reaches by other ways, so the steps that list,
// look up or report names use this test to leave them out.
bool IsDotName(const std::string& name) { return name == "." || name == ".."; }

uint32_t TypeOf(const kern::stat& st) { return st.st_mode & kern::kTypeMask; }

// The root's path already ends in a slash, so "A" below "/" gives "/A" and "B" below "/A" gives
// "/A/B".
std::string Join(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// The cast shows a negative status as its bit pattern, so -1 prints as 0xffffffff. Ten characters
// and the terminator fit in the buffer.
std::string Hex(status_t status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<uint32_t>(status));
    return text;
}

// What one listing step handed out, for comparing a listing with itself
// after a rewind.
using Step = std::tuple<status_t, bool, std::string, uint64_t>;

// Steps compared after a rewind: enough to see the cursor go back to the
// start, few enough to stay cheap on huge directories.
constexpr size_t kRewindSteps = 4;

class Walker {
public:
    // The volume, the limits and the report are held by reference, so all three must outlive the
    // walker.
    Walker(host::Volume& volume, const Limits& limits, Report* report)
        : volume_(volume), limits_(limits), report_(*report) {}

    void Run() {
        // If this call fails, blockSize stays 0, and the checks that ask for a block size of at
        // least 2048 are then left out for the whole walk.
        kern::VolumeInfo info{};
        if (Spend() && Note(volume_.FsStat(&info), "fs_rfsstat") == kern::kOk)
            report_.blockSize = info.fsBlockSize;

        // No listing hands out the root, so its entry is made by hand. It goes in before the node
        // is loaded, which keeps it at index 0 even when loading fails.
        Seen root;
        root.path = "/";
        root.name = "/";
        root.id = volume_.rootId();
        report_.seen.push_back(root);
        if (!Spend()) return;
        host::Node node;
        report_.seen[0].getStatus = Note(volume_.GetNode(root.id, &node), "get_vnode of the root");
        if (report_.seen[0].getStatus == kern::kOk) Visit(0, node);
    }

    // Joins the lookups made from each directory with the nodes seen.
    void AttachLookups() {
        for (Seen& seen : report_.seen) {
            // Lookups are kept by node id and not by path, so each listed name with the same id
            // gets the same lookup result.
            auto it = pending_.find(seen.id);
            if (it == pending_.end() || IsDotName(seen.name)) continue;
            seen.looked = true;
            seen.lookupStatus = it->second.status;
            seen.lookupGaveLink = it->second.gaveLink;
            seen.lookupTarget = it->second.target;
            // The two link targets can be compared only now: the lookup came from the parent
            // directory, while linkStatus and linkTarget were filled when the link itself was
            // visited.
            if (it->second.findable && seen.lookupGaveLink && seen.linkStatus == kern::kOk &&
                seen.lookupTarget != seen.linkTarget)
                Violation("the lookup of " + seen.path + " followed a link to \"" + seen.lookupTarget +
                          "\" but fs_readlink gives \"" + seen.linkTarget + "\"");
        }
    }

private:
    // One host call; false once the budget is spent.
    bool Spend() {
        // With maxOperations at 3, three calls go through and the fourth request is refused. The
        // count no longer rises after that, so each later request is refused too and the whole
        // recursion unwinds.
        if (report_.operations >= limits_.maxOperations) {
            report_.truncated = true;
            return false;
        }
        report_.operations++;
        return true;
    }

    // Handing the status back lets a host call be wrapped in place. Only nonzero statuses are
    // counted, and an unknown one is counted as well as reported.
    status_t Note(status_t status, const std::string& what) {
        if (!IsKnownStatus(status)) Violation(what + " returned the unknown status " + Hex(status));
        if (status != kern::kOk) report_.statuses[status]++;
        return status;
    }

    void Violation(const std::string& text) { report_.violations.push_back(text); }

    // Entries are reached by index each time because List appends to the same vector, which may
    // move its elements. A Seen reference kept across a Visit or a push_back could dangle.
    Seen& At(size_t index) { return report_.seen[index]; }

    // Status, link, contents and, for a directory, its listing.
    void Visit(size_t index, const host::Node& node) {
        if (!Spend()) return;
        kern::stat st{};
        const std::string path = At(index).path;
        const status_t statStatus = Note(volume_.Stat(node, &st), "fs_rstat of " + path);
        At(index).statStatus = statStatus;
        At(index).st = st;
        // Under the links reading a file's names share one number, which
        // stands for a record of that file: the one the number loads.
        const bool shared = host::IsSharedInode(st.st_ino) && volume_.NodeIdOfInode(st.st_ino) != st.st_ino &&
                            volume_.InodeOfNodeId(node.id()) == st.st_ino;
        if (statStatus == kern::kOk && st.st_ino != node.id() && !shared)
            Violation("fs_rstat of " + path + " gave st_ino " + std::to_string(st.st_ino) +
                      " for node " + std::to_string(node.id()));

        if (statStatus == kern::kOk && TypeOf(st) == kern::kTypeLink && Spend()) {
            std::string target;
            At(index).linkStatus = Note(volume_.ReadLink(node, &target), "fs_readlink of " + path);
            At(index).linkTarget = target;
        }

        if (!Spend()) return;
        At(index).openStatus = Note(volume_.Open(node), "fs_open of " + path);
        if (At(index).openStatus == kern::kOk) ReadFile(index, node, statStatus == kern::kOk);

        if (!Spend()) return;
        host::DirReader reader;
        At(index).opendirStatus = Note(volume_.OpenDir(node, &reader), "fs_opendir of " + path);
        if (At(index).opendirStatus != kern::kOk || IsDotName(At(index).name)) return;
        List(index, node, std::move(reader), statStatus == kern::kOk && TypeOf(st) == kern::kTypeDir);
    }

    void ReadFile(size_t index, const host::Node& node, bool sized) {
        const std::string path = At(index).path;
        // Without a good stat the size is unknown; -1 switches off both checks that compare the
        // bytes read with st_size.
        const int64_t size = sized ? At(index).st.st_size : -1;
        // The subtraction cannot wrap: data never grows past this budget, so totalBytes_ never
        // passes maxTotalBytes. With 250 MiB of 256 MiB used and a file limit of 16 MiB, 6 MiB are
        // left for this file.
        const size_t budget = std::min(limits_.maxFileBytes, limits_.maxTotalBytes - totalBytes_);
        constexpr size_t kChunk = 64 * 1024;
        std::string data;
        status_t status = kern::kOk;
        while (data.size() < budget) {
            if (!Spend()) break;
            const size_t want = std::min(kChunk, budget - data.size());
            const size_t at = data.size();
            // The string is grown first so that the read has room to write, then cut back below to
            // what really arrived.
            data.resize(at + want);
            size_t done = 0;
            status = Note(volume_.Read(node, static_cast<int64_t>(at), data.data() + at, want, &done),
                          "fs_read of " + path);
            if (done > want) {
                Violation("fs_read of " + path + " placed " + std::to_string(done) + " bytes of " +
                          std::to_string(want) + " asked for");
                // The clamp keeps the resize below from adding bytes that were never read and from
                // passing the budget.
                done = want;
            }
            data.resize(at + done);
            // A short read with status 0 is taken as the end of the file. After a failure, the
            // bytes gathered so far are kept.
            if (status != kern::kOk || done < want) break;
        }
        // A file exactly as long as the budget counts as truncated too, because the loop stops
        // before it has seen the end.
        if (data.size() >= budget) report_.truncated = true;
        totalBytes_ += data.size();
        if (size >= 0 && data.size() > static_cast<uint64_t>(size))
            Violation("fs_read of " + path + " gave " + std::to_string(data.size()) +
                      " bytes of a file of " + std::to_string(size));

        // The same bytes again from inside the file: no read depends on the
        // one before it.
        if (status == kern::kOk && data.size() >= 150 && Spend()) {
            char again[50];
            size_t done = 0;
            const status_t s = Note(volume_.Read(node, 100, again, sizeof again, &done), "fs_read of " + path);
            if (s != kern::kOk || done != sizeof again || data.compare(100, sizeof again, again, sizeof again) != 0)
                Violation("fs_read of " + path + " at 100 differs from the bytes read from 0");
        }
        // A request across the end is cut at the end.
        if (size > 0 && Spend()) {
            char tail[100];
            size_t done = 0;
            // For a size of 300 the read starts at 290 and asks for 100 bytes, of which at most 10
            // may come. A file of 10 bytes or less is read from 0.
            const int64_t from = size > 10 ? size - 10 : 0;
            const status_t s = Note(volume_.Read(node, from, tail, sizeof tail, &done), "fs_read of " + path);
            if (static_cast<int64_t>(done) > size - from)
                Violation("fs_read of " + path + " at " + std::to_string(from) + " read past the end");
            // Where the whole read found the device's end, nothing lies
            // further on.
            const bool endMet = status == kern::kOk && data.size() < budget;
            // If st_size is 5000 but the whole read ended at 3000, a read at 4990 has to give
            // nothing. A loop stopped by the operation budget cannot be mistaken for that end,
            // since Spend would then have refused this block as well.
            if (endMet && s == kern::kOk && done > 0 && static_cast<uint64_t>(from) >= data.size())
                Violation("fs_read of " + path + " at " + std::to_string(from) +
                          " gave bytes past where the whole read ended");
        }
        At(index).readStatus = status;
        // The length has to be taken before data is moved away on the next line.
        At(index).bytesRead = data.size();
        if (limits_.keepData) At(index).data = std::move(data);
    }

    void List(size_t index, const host::Node& dir, host::DirReader reader, bool isDirectory) {
        const std::string path = At(index).path;
        At(index).listed = true;
        std::vector<host::DirEntry> entries;
        std::vector<Step> firstSteps;
        size_t calls = 0;
        for (;;) {
            if (calls >= limits_.maxEntriesPerDir) {
                report_.truncated = true;
                break;
            }
            if (!Spend()) break;
            calls++;
            host::DirEntry entry;
            const host::ListingStep step = reader.Next(&entry);
            const status_t status = Note(step.status, "fs_readdir of " + path);
            const bool done = step.outcome == host::Listed::kEnd;
            if (firstSteps.size() < kRewindSteps) firstSteps.emplace_back(status, done, entry.name, entry.id);
            if (done) break;
            if (step.outcome != host::Listed::kEntry) {
                At(index).entryFailures.push_back(status);
                if (step.outcome == host::Listed::kDeviceError) {
                    At(index).listStatus = status;
                    break;
                }
                continue;   // the entry is lost to this listing; the next one follows
            }
            entries.push_back(entry);
        }
        At(index).entries = entries.size();

        // Listing again from the start hands out the same entries.
        if (Spend() && Note(reader.Rewind(), "fs_rewinddir of " + path) == kern::kOk) {
            for (size_t i = 0; i < firstSteps.size() && Spend(); i++) {
                host::DirEntry entry;
                const host::ListingStep step = reader.Next(&entry);
                const status_t status = Note(step.status, "fs_readdir of " + path);
                if (Step(status, step.outcome == host::Listed::kEnd, entry.name, entry.id) != firstSteps[i]) {
                    Violation("the listing of " + path + " differs after a rewind at step " + std::to_string(i));
                    break;
                }
            }
        }
        reader = host::DirReader();

        // A directory met again (a relocation that points back, records
        // that share an extent) is not walked twice: this alone keeps the
        // walk, which has no depth bound, to the directories on the disc.
        if (!entries.empty() && !visited_.insert(entries.front().id).second) return;

        Lookups(index, dir, entries, isDirectory);

        for (const host::DirEntry& entry : entries) {
            Seen child;
            child.path = Join(path, entry.name);
            child.name = entry.name;
            child.id = entry.id;
            const size_t childIndex = report_.seen.size();
            report_.seen.push_back(child);
            if (!Spend()) return;
            host::Node node;
            At(childIndex).getStatus = Note(volume_.GetNode(entry.id, &node), "get_vnode of " + child.path);
            if (At(childIndex).getStatus != kern::kOk) {
                // A record may point past the device's end; it is missing.
                // A UDF identifier is listed without its entry, which may
                // fail its own checks.
                if (report_.blockSize >= 2048 && At(childIndex).getStatus != kern::kIoError &&
                    At(childIndex).getStatus != kern::kBadData)
                    Violation("get_vnode of the listed " + child.path + " failed: " + Hex(At(childIndex).getStatus));
                continue;
            }
            Visit(childIndex, node);
        }
    }

    // Every listed name looked up in the directory, before its children are
    // entered, so that ".." below finds its way back.
    void Lookups(size_t index, const host::Node& dir, const std::vector<host::DirEntry>& entries,
                 bool isDirectory) {
        const std::string path = At(index).path;
        std::map<std::string, size_t> names;
        for (const host::DirEntry& entry : entries) names[entry.name]++;

        for (const char* dot : {".", ".."}) {
            if (!Spend()) return;
            host::Node found;
            std::string target;
            const status_t status = Note(volume_.Walk(dir, dot, true, &found, &target),
                                         std::string("fs_walk of ") + dot + " in " + path);
            if (isDirectory && dot[1] == '\0' && (status != kern::kOk || found.id() != dir.id()))
                Violation("fs_walk of . in " + path + " did not give the directory back");
        }

        size_t lookups = 0;
        for (const host::DirEntry& entry : entries) {
            if (IsDotName(entry.name)) continue;
            if (lookups++ >= limits_.maxLookupsPerDir) {
                report_.truncated = true;
                return;
            }
            if (!Spend()) return;
            host::Node found;
            std::string target;
            const status_t status = Note(volume_.Walk(dir, entry.name, true, &found, &target),
                                         "fs_walk of " + Join(path, entry.name));
            // The records of the listed entry are there to be found again,
            // unless the name is one a path cannot carry or another record
            // shares it, or the node loader refuses records at its offset.
            const bool findable = isDirectory && report_.blockSize >= 2048 && names[entry.name] == 1 &&
                                  !entry.name.empty() && entry.name.find('/') == std::string::npos;
            if (findable && status == kern::kOk && found && found.id() != entry.id)
                Violation("fs_walk of " + Join(path, entry.name) + " found node " +
                          std::to_string(found.id()) + " instead of " + std::to_string(entry.id));
            // A UDF identifier is listed without its entry; an entry that
            // fails its checks fails its lookup just as its load.
            if (findable && status != kern::kOk && status != kern::kEntryNotFound && !Missing(entry.id) &&
                status != kern::kBadData)
                Violation("fs_walk of the listed " + Join(path, entry.name) + " failed: " + Hex(status));
            pending_[entry.id] = {status, !found && status == kern::kOk, findable, target};
        }
    }

    // A node whose record points at blocks the device does not hold.
    bool Missing(uint64_t id) {
        // The status does not pass through Note, so this probe leaves the report's counts alone.
        host::Node node;
        return volume_.GetNode(id, &node) == kern::kIoError;
    }

    host::Volume& volume_;
    const Limits& limits_;
    Report& report_;
    // Only the whole reads count towards this total, not the two short probes after them.
    size_t totalBytes_ = 0;
    // Holds the first id handed out by each directory whose children were entered.
    std::set<uint64_t> visited_;
    struct Lookup {
        status_t status;
        bool gaveLink;
        bool findable;   // the lookup can only have found this entry's record
        std::string target;
    };
    // Filled by Lookups while the walk runs and read by AttachLookups once it is over.
    std::map<uint64_t, Lookup> pending_;

};

}  // namespace

bool IsKnownStatus(status_t status) { return status == host::kTooManyLinks || IsModuleStatus(status); }

// The first match in walk order wins. The pointer leads into seen, so it holds only as long as
// that vector is neither changed nor destroyed.
const Seen* Report::Find(const std::string& path) const {
    for (const Seen& s : seen)
        if (s.path == path && !IsDotName(s.name)) return &s;
    return nullptr;
}

std::vector<std::string> Report::Paths() const {
    std::vector<std::string> paths;
    for (const Seen& s : seen)
        if (s.path != "/" && !IsDotName(s.name)) paths.push_back(s.path);
    return paths;
}

std::string Report::Violations() const {
    std::string text;
    for (const std::string& v : violations) text += v + "\n";
    return text;
}

Report WalkVolume(host::Volume& volume, const Limits& limits) {
    Report report;
    Walker walker(volume, limits, &report);
    walker.Run();
    walker.AttachLookups();
    return report;
}

Report MountAndWalk(std::shared_ptr<const host::Module> module, const std::string& device,
                    const Limits& limits, uint32_t options) {
    return MountAndWalk(std::move(module), device, limits, host::Reading{options, 0});
}

Report MountAndWalk(std::shared_ptr<const host::Module> module, const std::string& device,
                    const Limits& limits, const host::Reading& reading) {
    status_t status = kern::kOk;
    std::unique_ptr<host::Volume> volume = host::Volume::Mount(std::move(module), device, &status, reading);
    if (!volume) {
        Report report;
        report.mountStatus = status;
        if (status == kern::kOk) report.violations.push_back("mount failed with status 0");
        if (!IsKnownStatus(status)) report.violations.push_back("mount returned the unknown status " + Hex(status));
        return report;
    }
    Report report = WalkVolume(*volume, limits);
    // Every handle of the walk is gone: only the mount's own reference on
    // the root may be left.
    if (volume->ReferenceCount() != 1)
        report.violations.push_back("references left after the walk: " + std::to_string(volume->ReferenceCount()) +
                                    " (the root's one expected)");
    volume.reset();
    return report;
}

}  // namespace robust
