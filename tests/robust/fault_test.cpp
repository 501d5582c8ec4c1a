// Fault injection over a full walk of a mastered Rock Ridge image: the k-th
// heap allocation fails, for every k the walk makes; then the k-th device
// read fails; then the k-th read comes back short; then every get_vnode in
// turn is refused. Each run must end with a clear status from the operation
// that met the fault (or with the very result of the clean run, where the
// module could do without what failed), every other operation must see what
// the clean run saw, and nothing may be left behind: every reference given
// back, every loaded node released once, no heap block or descriptor open.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "tests/robust/mastered.h"
#include "tests/robust/module_walk.h"

namespace robust {
namespace {

enum class Counter { kAllocation, kRead, kGetVnode };

// A faulty run's op against the clean one. `shortened`: the fault may also
// cut the op's result short with status 0 (a short read is the end of the
// device).
std::string Compare(const Op& op, const OpResult& run, const OpResult& clean, bool met, bool shortened) {
    if (run.text == clean.text) return {};
    if (!met) return Describe(op) + " differs though it met no fault:\n" + run.text + "\nclean:\n" + clean.text;
    if (run.status != kern::kOk && !IsModuleStatus(run.status))
        return Describe(op) + " met the fault with the unknown status " + Hex(run.status);
    if (run.status == kern::kOk && !shortened)
        return Describe(op) + " met the fault, returned 0 and saw otherwise:\n" + run.text + "\nclean:\n" +
               clean.text;
    // What it did see is true: a listing's entries among the clean ones in
    // their order, a read's bytes those at the start of the file.
    size_t at = 0;
    for (const auto& entry : run.entries) {
        while (at < clean.entries.size() && clean.entries[at] != entry) at++;
        if (at == clean.entries.size()) return Describe(op) + " listed " + entry.first + " that is not there";
        at++;
    }
    if (clean.data.compare(0, run.data.size(), run.data) != 0 || run.data.size() > clean.data.size())
        return Describe(op) + " read bytes the file does not hold";
    // A short read is the end of the device: a relocated directory whose
    // extent lies past it keeps its placeholder's length of 0.
    if (op.kind == OpKind::kStat && run.status == kern::kOk && !(shortened && run.size == 0))
        return Describe(op) + " gave another status record: " + run.text + " / " + clean.text;
    return {};
}

class FaultSweep : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const std::string tree = dir_->path() + "/tree";
        WriteTree(tree);
        const std::string iso = dir_->path() + "/rr.iso";
        if (!Master("genisoimage", tree, iso)) return;
        image_ = ReadBytes(iso);
        // The padding genisoimage adds after the last file is not read.
        clean_ = new WalkRun(RunModule(image_, nullptr));
    }
    static void TearDownTestSuite() {
        delete clean_;
        delete dir_;
    }

    void SetUp() override {
        if (clean_ == nullptr) GTEST_SKIP() << "genisoimage is not available";
        ASSERT_EQ(clean_->mountStatus, kern::kOk);
        ASSERT_TRUE(clean_->problems.empty()) << clean_->Problems();
    }

    // One faulty run per fault point 1..points; `arm` scripts the fault at k.
    // Returns how many runs met the fault with a nonzero status.
    int Sweep(const char* what, int points, Counter counter, bool shortened,
              const std::function<void(fake::FakeKernel&, int)>& arm) {
        int failed = 0;
        std::map<status_t, int> statuses;   // of the ops that met the fault and failed
        for (int k = 1; k <= points; k++) {
            const WalkRun run = RunModule(image_, &clean_->plan, [&](fake::FakeKernel& kernel) { arm(kernel, k); });
            SCOPED_TRACE(std::string(what) + " " + std::to_string(k));
            EXPECT_TRUE(run.problems.empty()) << run.Problems();
            const int mountEnd = counter == Counter::kAllocation ? run.mountAllocations
                                 : counter == Counter::kRead     ? run.mountReads
                                                                 : 0;
            if (run.mountStatus != kern::kOk) {
                EXPECT_LE(k, mountEnd) << "the mount failed without meeting the fault";
                EXPECT_TRUE(IsModuleStatus(run.mountStatus)) << Hex(run.mountStatus);
                failed++;
                statuses[run.mountStatus]++;
                continue;
            }
            bool anyFailed = false;
            std::string errors;
            for (size_t i = 0; i < run.results.size(); i++) {
                const OpResult& r = run.results[i];
                bool met;
                if (counter == Counter::kAllocation)
                    met = k > r.allocationsBefore && k <= r.allocationsAfter;
                else if (counter == Counter::kRead)
                    met = k > r.readsBefore && k <= r.readsAfter;
                else
                    met = k > r.getsBefore && k <= r.getsAfter;
                errors += Compare(run.plan[i], r, clean_->results[i], met, shortened);
                if (met && r.status != kern::kOk) statuses[r.status]++;
                anyFailed |= met && r.status != kern::kOk;
            }
            EXPECT_EQ(errors, "");
            failed += anyFailed;
            if (HasFailure()) break;   // one broken run tells the story
        }
        std::string seen;
        for (const auto& [status, count] : statuses) seen += " " + Hex(status) + " x" + std::to_string(count);
        std::printf("%s: %d fault points swept, %d met with a nonzero status (%s), the rest done without\n", what,
                    points, failed, seen.c_str());
        return failed;
    }

    static TempDir* dir_;
    static image::Bytes image_;
    static WalkRun* clean_;
};

TempDir* FaultSweep::dir_ = nullptr;
image::Bytes FaultSweep::image_;
WalkRun* FaultSweep::clean_ = nullptr;

TEST_F(FaultSweep, CleanWalkSeesTheTree) {
    // The walk reaches every kind of node, relocated directories included.
    const WalkRun& run = *clean_;
    EXPECT_GT(run.plan.size(), 60u);
    const OpResult* big = run.Find(OpKind::kRead, "/seventy-thousand-and-one");
    ASSERT_NE(big, nullptr);
    ASSERT_EQ(big->data.size(), 70001u);
    for (size_t i = 0; i < big->data.size(); i++)
        ASSERT_EQ(static_cast<uint8_t>(big->data[i]), TreeByte("seventy-thousand-and-one", i)) << i;
    const OpResult* link = run.Find(OpKind::kReadLink, "/dir/up");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->text, "0x00000000 ../one");
    const OpResult* leaf = run.Find(OpKind::kRead, "/deep/1/2/3/4/5/6/7/8/9/leaf");
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->data.size(), 3u);
    for (size_t i = 0; i < run.results.size(); i++) {
        // A clean walk fails nowhere, but at ".." of directories no lookup
        // has reached since they were loaded, and at the relocated
        // directory's original record (RE), which its listing passes over.
        if (run.plan[i].kind == OpKind::kLookup && run.plan[i].name == "..") continue;
        if (run.plan[i].path == "/rr_moved" && run.plan[i].kind == OpKind::kList &&
            run.results[i].status == kern::kBadValue)
            continue;
        EXPECT_EQ(run.results[i].status, kern::kOk) << Describe(run.plan[i]) << "\n" << run.results[i].text;
    }
    std::printf("clean walk: %zu operations, %d allocations, %d device reads\n", run.plan.size(), run.allocations,
                run.reads);
}

TEST_F(FaultSweep, EveryAllocationFails) {
    const int met = Sweep("allocation", clean_->allocations, Counter::kAllocation, false,
                          [](fake::FakeKernel& kernel, int k) { kernel.FailAllocation(k); });
    EXPECT_GT(met, 0);
}

TEST_F(FaultSweep, EveryDeviceReadFails) {
    const int met = Sweep("device read", clean_->reads, Counter::kRead, false,
                          [](fake::FakeKernel& kernel, int k) { kernel.FailRead(k, fake::kEIO); });
    EXPECT_GT(met, 0);
}

TEST_F(FaultSweep, EveryDeviceReadComesBackShort) {
    for (const size_t deliver : {size_t{0}, size_t{881}, size_t{2047}}) {
        Sweep(("short read of " + std::to_string(deliver) + " bytes").c_str(), clean_->reads, Counter::kRead,
              true, [deliver](fake::FakeKernel& kernel, int k) { kernel.ShortRead(k, deliver); });
        if (HasFailure()) return;
    }
}

TEST_F(FaultSweep, EveryReadShortFromTheStart) {
    // A device that never delivers a whole block: what is listed and read is
    // cut short, never made up.
    for (const size_t limit : {size_t{0}, size_t{1000}, size_t{2047}, size_t{4095}}) {
        const WalkRun run = RunModule(image_, &clean_->plan, [limit](fake::FakeKernel& k) { k.readLimit = limit; });
        SCOPED_TRACE("reads limited to " + std::to_string(limit));
        EXPECT_TRUE(run.problems.empty()) << run.Problems();
        if (run.mountStatus != kern::kOk) continue;
        std::string errors;
        for (size_t i = 0; i < run.results.size(); i++)
            errors += Compare(run.plan[i], run.results[i], clean_->results[i], true, true);
        EXPECT_EQ(errors, "");
    }
}

TEST_F(FaultSweep, EveryGetVnodeRefused) {
    Sweep("get_vnode refusal", clean_->gets, Counter::kGetVnode, false,
          [](fake::FakeKernel& kernel, int k) { kernel.RefuseGetVnodeCall(k); });
}

}  // namespace
}  // namespace robust
