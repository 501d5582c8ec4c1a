// The plan-driven walk over the test kernel, and the bookkeeping of node
// loads and releases it checks.
#include "tests/robust/module_walk.h"

#include <cstdio>
#include <map>
#include <set>

namespace robust {

namespace {

constexpr const char* kDevice = "/dev/robust";
constexpr int32_t kVolumeId = 11;

// Nodes the module handed out through fs_read_vnode (and the root) that the
// kernel has not handed back through fs_write_vnode yet.
std::set<void*> gLive;
// Points into the WalkRun being filled and is null outside RunModule, so the two wrappers below
// test it before they report.
std::vector<std::string>* gProblems = nullptr;

// Stands in for the module's own read_vnode and notes each node it hands out. The node is looked
// at only after success; a pointer already in gLive means the same node was loaded twice without a
// release between.
status_t TrackedReadVnode(void* volume, uint64_t id, int32_t reenter, void** node) {
    const status_t status = fs_entry.read_vnode(volume, id, reenter, node);
    if (status == kern::kOk && !gLive.insert(*node).second && gProblems != nullptr)
        gProblems->push_back("fs_read_vnode of " + std::to_string(id) + " handed out a node that is live");
    return status;
}

// The node is struck off before the module's call, so the check does not depend on what the module
// does with the memory. A node missing from gLive is reported, but the call still goes through.
status_t TrackedWriteVnode(void* volume, void* node, int32_t reenter) {
    if (gLive.erase(node) == 0 && gProblems != nullptr)
        gProblems->push_back("fs_write_vnode of a node that is not live (released twice?)");
    return fs_entry.write_vnode(volume, node, reenter);
}

// A copy of the module's table with two entries replaced. It is static because the kernel is given
// its address and uses it throughout a run. The Executor calls the rest through fs_entry directly.
const kern::FsEntry& TrackedOps() {
    static const kern::FsEntry ops = [] {
        kern::FsEntry copy = fs_entry;
        copy.read_vnode = TrackedReadVnode;
        copy.write_vnode = TrackedWriteVnode;
        return copy;
    }();
    return ops;
}

bool IsDot(const std::string& name) { return name == "." || name == ".."; }

// The root needs its own case, or its children would begin with two slashes. The path is a label
// for messages and Find and is never resolved: "/dir" and ".." give "/dir/..", while the
// operations go by node id.
std::string Join(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// Runs one operation at a time and writes all it saw into OpResult::text, which is what a faulty
// run is compared by. Discovery and replay go through the same code, so equal behaviour gives
// equal text. In discovery List and Stat also append the operations that follow from what they
// found.
class Executor {
public:
    Executor(void* volume, const Limits& limits, WalkRun* run) : volume_(volume), limits_(limits), run_(*run) {}

    // Runs op i of the plan; when discovering, appends what it reveals.
    OpResult Execute(const Op& op, bool discover) {
        // The counters taken before and after the operation bound the faults it met: with 4
        // allocations before and 7 after, the faults at allocations 5, 6 and 7 are its own. Each
        // kernel call of the operation must therefore happen inside the switch.
        OpResult r;
        fake::FakeKernel& k = fake::Kernel();
        r.allocationsBefore = k.allocations;
        r.readsBefore = static_cast<int>(k.reads.size());
        r.getsBefore = k.getVnodeCalls;
        switch (op.kind) {
        case OpKind::kList: List(op, r, discover); break;
        case OpKind::kStat: Stat(op, r, discover); break;
        case OpKind::kLookup: Lookup(op, r); break;
        case OpKind::kReadLink: ReadLink(op, r); break;
        case OpKind::kRead: Read(op, r); break;
        }
        r.allocationsAfter = k.allocations;
        r.readsAfter = static_cast<int>(k.reads.size());
        r.getsAfter = k.getVnodeCalls;
        return r;
    }

private:
    // Keeps the first failure only. Later steps still run and add to the text, but cannot replace
    // the status.
    static void Met(OpResult& r, status_t status) {
        if (status != kern::kOk && r.status == kern::kOk) r.status = status;
    }

    // Takes a reference that the caller must give back with Put on every path after success. On
    // failure there is nothing to give back, and the callers return at once.
    bool Get(uint64_t id, void** node, OpResult& r) {
        const status_t status = kern::get_vnode(kVolumeId, id, node);
        Met(r, status);
        if (status != kern::kOk) r.text += "get_vnode " + Hex(status) + ";";
        return status == kern::kOk;
    }
    void Put(uint64_t id) {
        if (kern::put_vnode(kVolumeId, id) != kern::kOk)
            run_.problems.push_back("put_vnode of " + std::to_string(id) + " refused");
    }

    // Lists a directory to its end, rewinds, and reads the first entries again. When discovering,
    // it then plans a lookup of "." and "..", and a stat and a lookup for each other entry.
    void List(const Op& op, OpResult& r, bool discover) {
        void* dir = nullptr;
        if (!Get(op.id, &dir, r)) return;
        const kern::FsEntry& ops = fs_entry;
        void* cookie = nullptr;
        status_t status = ops.opendir(volume_, dir, &cookie);
        Met(r, status);
        if (status != kern::kOk) {
            r.text += "opendir " + Hex(status);
            Put(op.id);
            return;
        }
        alignas(8) char buffer[sizeof(kern::dirent) + 512];
        // Reads one entry and describes it in a line: "!" and the status for a failure, "end" for
        // a count of 0, else name and inode number. Only the last case adds to r.entries.
        auto step = [&](std::string* line) {
            int32_t count = -1;
            // Refilled before each call, so that a zero left by an earlier entry cannot hide a
            // name the module failed to terminate.
            std::fill(std::begin(buffer), std::end(buffer), '\x5a');
            auto* entry = reinterpret_cast<kern::dirent*>(buffer);
            const status_t s = ops.readdir(volume_, dir, cookie, &count, entry, sizeof buffer);
            if (s != kern::kOk) {
                *line = "!" + Hex(s);
                return s;
            }
            if (count == 0) {
                *line = "end";
                return s;
            }
            // The name may use the buffer from d_name's offset to the end; the scan stops there
            // even when no terminator is found.
            const size_t max = sizeof buffer - kern::kDirentNameOffset;
            size_t n = 0;
            while (n < max && entry->d_name[n] != '\0') n++;
            if (n == max) run_.problems.push_back("readdir of " + op.path + " left d_name unterminated");
            *line = std::string(entry->d_name, n) + "=" + std::to_string(entry->d_ino);
            r.entries.emplace_back(std::string(entry->d_name, n), entry->d_ino);
            return s;
        };
        std::vector<std::string> lines;
        // The cap also ends a listing that would never report its end.
        for (size_t i = 0; i < limits_.maxEntries; i++) {
            std::string line;
            const status_t s = step(&line);
            Met(r, s);
            lines.push_back(line);
            if (line == "end") break;
            // A device error (an errno a service handed on) ends the
            // listing; an entry that does not decode, whose status is one of
            // the module's own, is lost to it and the listing goes on.
            if (s != kern::kOk && s < 0 && s > -4096) break;
        }
        for (const std::string& line : lines) r.text += line + "\n";
        // Put aside because the repeated reads below append to r.entries too; without the copy the
        // first entries would be listed, and planned, twice.
        const std::vector<std::pair<std::string, uint64_t>> listed = r.entries;
        status = ops.rewinddir(volume_, dir, cookie);
        Met(r, status);
        r.text += "rewind " + Hex(status) + "\n";
        // The repeated lines join the text, so a rewind that restarts elsewhere than in the clean
        // run shows as a difference.
        for (size_t i = 0; i < 3 && i < lines.size(); i++) {
            std::string line;
            Met(r, step(&line));
            r.text += "again " + line + "\n";
        }
        r.entries = listed;
        // The directory is closed before its cookie is freed, and both come before the node's
        // reference is given back.
        ops.closedir(volume_, dir, cookie);
        ops.free_dircookie(volume_, dir, cookie);
        Put(op.id);

        // A directory met again (a relocation that points back, records
        // that share an extent) is walked once: its "." record names it.
        const uint64_t self = r.entries.empty() ? op.id : r.entries.front().second;
        // The order of the tests matters: a replay returns before it touches visitedDirs_, and
        // insert reports false for a directory already walked.
        if (!discover || !visitedDirs_.insert(self).second) return;
        // The root has no entry in depth_, so the lookup creates it with 0 and the root's children
        // get 1.
        const size_t depth = depth_[op.id];
        Plan({OpKind::kLookup, Join(op.path, "."), op.id, "."});
        Plan({OpKind::kLookup, Join(op.path, ".."), op.id, ".."});
        for (const auto& [name, id] : r.entries) {
            if (IsDot(name)) continue;
            const std::string path = Join(op.path, name);
            depth_[id] = depth + 1;
            Plan({OpKind::kStat, path, id, {}});
            Plan({OpKind::kLookup, path, op.id, name});
        }
    }

    // Reads the status record and, when discovering, picks the next operations by file type. The
    // node's reference is given back before the result is looked at, so no later return can leak
    // it.
    void Stat(const Op& op, OpResult& r, bool discover) {
        void* node = nullptr;
        if (!Get(op.id, &node, r)) return;
        kern::stat st{};
        const status_t status = fs_entry.rstat(volume_, node, &st);
        Met(r, status);
        Put(op.id);
        if (status != kern::kOk) {
            r.text = "rstat " + Hex(status);
            return;
        }
        char text[200];
        std::snprintf(text, sizeof text, "ino %llu mode %o nlink %u uid %u gid %u size %lld mtime %d",
                      static_cast<unsigned long long>(st.st_ino), st.st_mode, st.st_nlink, st.st_uid,
                      st.st_gid, static_cast<long long>(st.st_size), st.st_mtime32);
        r.text = text;
        r.mode = st.st_mode;
        r.size = st.st_size;
        // The id that the node was fetched by must come back as its inode number; List relies on
        // the same match when it uses d_ino as the id to plan with.
        if (st.st_ino != op.id) run_.problems.push_back("rstat of " + op.path + " gave another st_ino");
        if (!discover) return;
        const uint32_t type = st.st_mode & kern::kTypeMask;
        if (type == kern::kTypeLink) Plan({OpKind::kReadLink, op.path, op.id, {}});
        // Everything but a directory is read, symbolic links included, so the module's answer to
        // reading a link is recorded as well.
        if (type != kern::kTypeDir) Plan({OpKind::kRead, op.path, op.id, {}});
        // The depth was set by the listing that found this node. Directories deeper than maxDepth
        // are still stat'ed and looked up, but not listed.
        if (type == kern::kTypeDir && depth_[op.id] <= limits_.maxDepth)
            Plan({OpKind::kList, op.path, op.id, {}});
    }

    // Looks the name up twice, first with a place for a link's target and then without one, which
    // asks for the node itself. Each successful lookup that yields a node also yields a reference
    // to give back.
    void Lookup(const Op& op, OpResult& r) {
        void* dir = nullptr;
        if (!Get(op.id, &dir, r)) return;
        for (const bool follow : {true, false}) {
            char* newPath = nullptr;
            uint64_t id = 0x5a5a5a5a;
            const status_t status = fs_entry.walk(volume_, dir, op.name.c_str(), follow ? &newPath : nullptr, &id);
            Met(r, status);
            r.text += (follow ? "follow " : "node ") + Hex(status);
            if (status != kern::kOk) {
                r.text += ";";
                continue;
            }
            // A followed link gives a path instead of a node, so there is no reference to put.
            if (newPath != nullptr) {
                r.text += " link " + std::string(newPath) + ";";
                continue;   // the kernel's copy, freed with the kernel
            }
            r.text += " id " + std::to_string(id);
            // The found directory leads back here through "..", and to
            // itself through ".".
            void* found = fake::Kernel().nodes.count({kVolumeId, id}) ? fake::Kernel().nodes[{kVolumeId, id}].node
                                                                      : nullptr;
            kern::stat st{};
            // Done in the first pass only, and not for "." or "..". The found node comes straight
            // from the registry, which adds neither a get_vnode call nor a reference; it stays
            // loaded because the reference from walk is held until the Put below.
            if (follow && !IsDot(op.name) && found != nullptr &&
                fs_entry.rstat(volume_, found, &st) == kern::kOk && (st.st_mode & kern::kTypeMask) == kern::kTypeDir) {
                for (const char* dot : {".", ".."}) {
                    uint64_t back = 0;
                    const status_t s = fs_entry.walk(volume_, found, dot, nullptr, &back);
                    Met(r, s);
                    r.text += std::string(" ") + dot + " " + Hex(s);
                    if (s == kern::kOk) {
                        r.text += " " + std::to_string(back);
                        // The inner walk took a reference of its own on the node it found.
                        Put(back);
                    }
                }
            }
            r.text += ";";
            Put(id);
        }
        Put(op.id);
    }

    void ReadLink(const Op& op, OpResult& r) {
        void* node = nullptr;
        if (!Get(op.id, &node, r)) return;
        char buffer[4096];
        // Goes in as the buffer's size and comes back as the length of the target, which is not
        // taken to be terminated.
        size_t length = sizeof buffer;
        const status_t status = fs_entry.readlink(volume_, node, buffer, &length);
        Met(r, status);
        r.text = Hex(status) + " " + (status == kern::kOk ? std::string(buffer, length) : std::string());
        if (status == kern::kOk && length > sizeof buffer)
            run_.problems.push_back("readlink of " + op.path + " reported more bytes than the buffer holds");
        Put(op.id);
    }

    // Reads the file front to back in pieces, then at two fixed offsets, and checks the pieces
    // against the whole.
    void Read(const Op& op, OpResult& r) {
        void* node = nullptr;
        if (!Get(op.id, &node, r)) return;
        void* cookie = nullptr;
        status_t status = fs_entry.open(volume_, node, 0, &cookie);
        Met(r, status);
        r.text = "open " + Hex(status);
        if (status == kern::kOk) {
            // Uneven pieces: first and last blocks partial, middles whole.
            static constexpr uint32_t kPieces[] = {1000, 5000, 2048, 70000};
            // The 16 spare bytes keep buffer[want] inside the vector even for the largest piece.
            std::vector<char> buffer(70000 + 16);
            // The bytes gathered so far are the next offset. A file of 70001 bytes comes as 1000,
            // 5000, 2048 and then 61953 of the 70000 asked for. The limit is tested before a
            // piece, so the last piece may pass it.
            for (size_t i = 0; r.data.size() < limits_.maxFileBytes; i++) {
                const uint32_t want = kPieces[i % 4];
                uint32_t length = want;
                std::fill(buffer.begin(), buffer.end(), '\x5a');
                status = fs_entry.read(volume_, node, cookie, static_cast<int64_t>(r.data.size()), buffer.data(),
                                       &length);
                Met(r, status);
                // Cut back after the report, so that the append takes no more than was asked for.
                if (length > want) {
                    run_.problems.push_back("read of " + op.path + " placed more bytes than asked for");
                    length = want;
                }
                if (buffer[want] != '\x5a')
                    run_.problems.push_back("read of " + op.path + " wrote past the bytes asked for");
                // Bytes reported along with a failure are kept too; the comparison then holds them
                // against the start of the clean file.
                r.data.append(buffer.data(), length);
                if (status != kern::kOk || length == 0) break;
            }
            r.text += " read " + Hex(status) + " bytes " + std::to_string(r.data.size());
            // Reads that start inside the file, each on its own: they give
            // the bytes the whole read gave there, or nothing.
            for (const int64_t at : {int64_t{2048}, int64_t{70000}}) {
                char piece[16];
                uint32_t length = sizeof piece;
                const status_t s = fs_entry.read(volume_, node, cookie, at, piece, &length);
                Met(r, s);
                r.text += " at " + std::to_string(at) + " " + Hex(s) + " " + std::to_string(length);
                // Compared where the whole read reached (a fault may have
                // cut it short).
                if (s == kern::kOk && static_cast<size_t>(at) + length <= r.data.size() &&
                    r.data.compare(static_cast<size_t>(at), length, piece, length) != 0)
                    run_.problems.push_back("read of " + op.path + " at " + std::to_string(at) +
                                            " gave other bytes than the whole read");
            }
            // Close comes before free_cookie, as the cookie is still an argument of both. A failed
            // open skips both.
            fs_entry.close(volume_, node, cookie);
            fs_entry.free_cookie(volume_, node, cookie);
        }
        Put(op.id);
    }

    // Past maxOps further operations are dropped without a report, which bounds the walk on an
    // image that keeps revealing more.
    void Plan(Op op) {
        if (run_.plan.size() < limits_.maxOps) run_.plan.push_back(std::move(op));
    }

    void* volume_;
    // Held by reference, like run_: both must outlive the Executor.
    const Limits& limits_;
    WalkRun& run_;
    // Ids of the directories whose entries were planned, filled in discovery only. It is what ends
    // the walk when directories form a loop.
    std::set<uint64_t> visitedDirs_;
    // Depth below the root by node id, written when a listing names the node and read when its
    // stat runs. An id listed again takes the later depth.
    std::map<uint64_t, size_t> depth_;
};

}  // namespace

// The cast prints a negative status as its 32-bit pattern: -5 gives 0xfffffffb. Ten characters and
// the terminator fit the buffer.
std::string Hex(status_t status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<uint32_t>(status));
    return text;
}

// The names are indexed by the enumerator's value, so their order must follow OpKind.
std::string Describe(const Op& op) {
    static const char* const kNames[] = {"list", "stat", "lookup", "readlink", "read"};
    return std::string(kNames[static_cast<int>(op.kind)]) + " " + op.path;
}

// Gives the first match, or null. The pointer leads into results and lasts only as long as the run
// and that vector stay unchanged. The double bound keeps to operations that have a result.
const OpResult* WalkRun::Find(OpKind kind, const std::string& path) const {
    for (size_t i = 0; i < results.size() && i < plan.size(); i++)
        if (plan[i].kind == kind && plan[i].path == path) return &results[i];
    return nullptr;
}

std::string WalkRun::Problems() const {
    std::string text;
    for (const std::string& p : problems) text += p + "\n";
    return text;
}

// One whole life of the module on a fresh kernel: mount, walk, release of all nodes, unmount, then
// the count of what is left. Without a plan the walk discovers its own, which the caller can pass
// to later runs so that operation i is the same in each.
WalkRun RunModule(const image::Bytes& image, const std::vector<Op>* plan,
              const std::function<void(fake::FakeKernel&)>& arm, const Limits& limits, uint32_t options) {
    WalkRun run;
    fake::Reset();
    fake::SetOperations(&TrackedOps());
    gLive.clear();
    gProblems = &run.problems;
    fake::FakeKernel& k = fake::Kernel();
    k.AddDevice(kDevice, image);
    // Armed before the mount, so fault numbers count from the mount's first call.
    if (arm) arm(k);

    void* volume = nullptr;
    uint64_t rootId = 0;
    run.mountStatus = fs_entry.mount(kVolumeId, kDevice, options, 0, 0, &volume, &rootId);
    // Fault points up to these two counts fall in the mount, before any operation of the plan.
    run.mountAllocations = k.allocations;
    run.mountReads = static_cast<int>(k.reads.size());
    if (run.mountStatus == kern::kOk) {
        k.volumes[kVolumeId] = volume;
        // The root is published by the mount and does not pass through TrackedReadVnode. It is
        // entered by hand, or its release would be reported as that of a node that is not live.
        auto root = k.nodes.find({kVolumeId, rootId});
        if (root == k.nodes.end())
            run.problems.push_back("mount published no root node");
        else
            gLive.insert(root->second.node);

        Executor executor(volume, limits, &run);
        if (plan != nullptr) {
            run.plan = *plan;
            for (const Op& op : run.plan) run.results.push_back(executor.Execute(op, false));
        } else {
            // Discovery starts from the root's stat alone: that plans its listing, which plans
            // lookups and stats of the entries, and so on until nothing new is appended.
            run.plan.push_back({OpKind::kStat, "/", rootId, {}});
            for (size_t i = 0; i < run.plan.size(); i++) {
                // A copy, because Execute may append to run.plan and so move its elements.
                const Op op = run.plan[i];
                run.results.push_back(executor.Execute(op, true));
            }
        }
        // Checked before ReleaseAll, which hands the nodes back.
        if (k.ExtraReferences() != 0)
            run.problems.push_back("references left after the walk: " + std::to_string(k.ExtraReferences()));
        // As a kernel does before unmount: every node goes back.
        k.ReleaseAll(kVolumeId);
        run.unmountStatus = fs_entry.unmount(volume);
        k.volumes.erase(kVolumeId);
        if (!gLive.empty())
            run.problems.push_back(std::to_string(gLive.size()) + " loaded nodes never released");
    } else if (!k.nodes.empty()) {
        // After a failed mount there is no volume to unmount, so the registry must already be
        // empty.
        run.problems.push_back("a failed mount left nodes in the registry");
    }
    if (k.badPuts != 0) run.problems.push_back("put_vnode without a reference: " + std::to_string(k.badPuts));
    if (k.badFrees != 0) run.problems.push_back("free of a block the heap never gave: " + std::to_string(k.badFrees));
    if (k.Outstanding() != 0) {
        run.problems.push_back(std::to_string(k.Outstanding()) + " heap blocks left after unmount");
        // Given back here, so that the sanitizer's leak check reports only
        // what the tests themselves lose.
        for (auto it = k.heap.begin(); it != k.heap.end(); it = k.heap.erase(it)) std::free(it->first);
    }
    if (!k.openFds.empty()) run.problems.push_back("device left open");
    // The totals are the upper ends of the fault sweeps. They have to be read before the Reset
    // below.
    run.allocations = k.allocations;
    run.reads = static_cast<int>(k.reads.size());
    run.gets = k.getVnodeCalls;
    // Cleared before run is returned, so that no wrapper can write through a pointer to a local
    // that is gone.
    gProblems = nullptr;
    fake::Reset();
    return run;
}

}  // namespace robust
