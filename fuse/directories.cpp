// The record that is each directory extent on the mount, and the links that
// stand for the other ways in (see directories.h).
#include "fuse/directories.h"

#include <fuse_lowlevel.h>

#include <utility>
#include <vector>

namespace isofs::fuse {

Directories::Directories(host::Volume& volume) : volume_(volume) {
    // A root that cannot be listed now claims nothing: below it every
    // directory is shown as one, as none can be told apart.
    uint64_t identity = 0;
    if (Identify(volume_, volume_.Root(), &identity) != kern::kOk || identity == 0)
        return;
    Claim root;
    root.record = FUSE_ROOT_ID;
    claims_.emplace(identity, std::move(root));
    records_.emplace(FUSE_ROOT_ID, Met{identity, 0});
}

host::status_t Directories::Identify(host::Volume& volume, const host::Node& dir, uint64_t* identity) {
    host::DirReader reader;
    const host::status_t status = volume.OpenDir(dir, &reader);
    if (status != kern::kOk)
        return status;
    // Bounded by the directory's records: each step moves past one.
    for (;;) {
        host::DirEntry entry;
        const host::ListingStep step = reader.Next(&entry);
        switch (step.outcome) {
        case host::Listed::kEntry:
            *identity = entry.id;
            return kern::kOk;
        case host::Listed::kEnd:
            *identity = 0;
            return kern::kOk;
        case host::Listed::kDeviceError:
            return step.status;
        case host::Listed::kHidden:
        case host::Listed::kUndecodable:
            break;
        }
    }
}

host::status_t Directories::Meet(const host::Node& dir, uint64_t parent, std::string_view name,
                                 std::string* target) {
    target->clear();
    const uint64_t record = dir.id();
    uint64_t within = 0;   // the extent the record lies in
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto met = records_.find(record); met != records_.end()) {
            TargetLocked(record, met->second, target);
            return kern::kOk;
        }
        // A directory the kernel was never given by a lookup (it does not
        // send those) has no known place: what is in it is shown as found.
        auto holder = records_.find(parent);
        if (holder == records_.end() || holder->second.identity == 0 || TargetLocked(parent, holder->second, nullptr))
            return kern::kOk;
        within = holder->second.identity;
    }
    // One listing step, outside the lock: other requests go on meanwhile,
    // and whichever request records first decides for both.
    uint64_t identity = 0;
    const host::status_t status = Identify(volume_, dir, &identity);
    if (status != kern::kOk)
        return status;

    std::lock_guard<std::mutex> lock(mutex_);
    auto [met, added] = records_.try_emplace(record, Met{identity, within});
    if (added && identity != 0) {
        const Claim& holder = claims_.at(within);
        Claim claim;
        claim.record = record;
        claim.parent = within;
        claim.depth = holder.depth + 1;
        claim.name = name;
        claims_.try_emplace(identity, std::move(claim));
    }
    TargetLocked(record, met->second, target);
    return kern::kOk;
}

bool Directories::LinkTarget(uint64_t record, std::string* target) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto met = records_.find(record);
    return met != records_.end() && TargetLocked(record, met->second, target);
}

bool Directories::IsLink(uint64_t record) { return LinkTarget(record, nullptr); }

bool Directories::TargetLocked(uint64_t record, const Met& met, std::string* target) const {
    if (met.identity == 0)
        return false;
    auto claim = claims_.find(met.identity);
    if (claim == claims_.end() || claim->second.record == record)
        return false;
    if (target == nullptr)
        return true;

    // From the link's directory up to the directory both paths pass
    // through, then down to the first way in. Every claim was made in a
    // directory claimed before it, so each chain ends at the root.
    const Claim* from = &claims_.at(met.parent);
    uint64_t fromId = met.parent;
    const Claim* to = &claim->second;
    uint64_t toId = met.identity;
    size_t ups = 0;
    std::vector<const std::string*> down;
    while (from->depth > to->depth) {
        fromId = from->parent;
        from = &claims_.at(fromId);
        ++ups;
    }
    while (to->depth > from->depth) {
        down.push_back(&to->name);
        toId = to->parent;
        to = &claims_.at(toId);
    }
    while (fromId != toId) {
        fromId = from->parent;
        from = &claims_.at(fromId);
        ++ups;
        down.push_back(&to->name);
        toId = to->parent;
        to = &claims_.at(toId);
    }
    target->clear();
    for (size_t i = 0; i < ups; ++i)
        target->append(i == 0 ? ".." : "/..");
    for (auto name = down.rbegin(); name != down.rend(); ++name) {
        if (!target->empty())
            target->push_back('/');
        target->append(**name);
    }
    if (target->empty())
        target->push_back('.');   // the link's own directory
    return true;
}

}  // namespace isofs::fuse
