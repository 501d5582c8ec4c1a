// The kernel's lookup counts per inode, and the thread that keeps their
// number within bounds.
#include "fuse/inodes.h"

#include <fuse_lowlevel.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

namespace isofs::fuse {

namespace {

// Steps up from a directory to an entry found by a lookup, at most: deeper
// than any path the kernel can hold.
constexpr int kMaxClimb = 4096;

}  // namespace

size_t ListedEntries::Home(uint64_t ino) const {
    // The finalizer of splitmix64: inode numbers are record positions,
    // multiples of a record's length apart, which it spreads over all bits.
    uint64_t h = ino;
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
    return static_cast<size_t>(h) & (slots_.size() - 1);
}

size_t ListedEntries::Position(uint64_t ino) const {
    const size_t mask = slots_.size() - 1;
    size_t i = Home(ino);
    while (slots_[i].ino != 0 && slots_[i].ino != ino)
        i = (i + 1) & mask;
    return i;
}

ListedEntries::Value* ListedEntries::Find(uint64_t ino) {
    if (count_ == 0 || ino == 0) return nullptr;
    Slot& slot = slots_[Position(ino)];
    return slot.ino == ino ? &slot.value : nullptr;
}

void ListedEntries::Grow() {
    std::vector<Slot> old(slots_.empty() ? 1024 : slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old)
        if (slot.ino != 0) slots_[Position(slot.ino)] = slot;
}

void ListedEntries::Insert(uint64_t ino, Value value) {
    if ((count_ + 1) * 4 > slots_.size() * 3) Grow();
    Slot& slot = slots_[Position(ino)];
    slot.ino = ino;
    slot.value = value;
    ++count_;
}

void ListedEntries::Erase(uint64_t ino) {
    // Backward shift: the entries after it in its run move up where their
    // probe passes the hole, so that every entry stays reachable from its
    // home slot without marks for erased ones.
    const size_t mask = slots_.size() - 1;
    size_t hole = Position(ino);
    if (slots_[hole].ino != ino) return;
    for (size_t j = (hole + 1) & mask; slots_[j].ino != 0; j = (j + 1) & mask) {
        const size_t home = Home(slots_[j].ino);
        // It stays when its home lies cyclically in (hole, j].
        const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (stays) continue;
        slots_[hole] = slots_[j];
        hole = j;
    }
    slots_[hole] = Slot{};
    --count_;
}

void ListedEntries::Clear() {
    std::vector<Slot>().swap(slots_);
    count_ = 0;
}

// What the dropping thread shares with the table. The thread holds it too,
// so that one left inside the kernel at the end touches nothing else when
// it comes out.
struct InodeTable::Dropper {
    std::mutex mutex;
    std::condition_variable changed;
    bool wake = false;       // the table is over a limit
    bool stop = false;
    bool finished = false;   // the thread has left for good
    fuse_session* session = nullptr;
};

InodeTable::InodeTable(host::Volume& volume, size_t limit)
    : volume_(volume), limit_(std::max<size_t>(limit, 1)), listedLimit_(kListedPerInode * std::max<size_t>(limit, 1)) {
    Named root;
    root.node = volume_.Root();
    root.parent = FUSE_ROOT_ID;
    root.pinned = true;
    named_.emplace(FUSE_ROOT_ID, std::move(root));
}

InodeTable::~InodeTable() { StopDropping(); }

void InodeTable::WakeLocked() {
    if (!dropper_) return;
    std::lock_guard<std::mutex> wake(dropper_->mutex);
    dropper_->wake = true;
    dropper_->changed.notify_one();
}

void InodeTable::Add(host::Node node, uint64_t parent, std::string_view name, bool keepNode) {
    // A `node` that is not kept is given back after the lock is released:
    // parameters die after the function's locals.
    // Records of one file (hard links) share one inode.
    const uint64_t ino = volume_.InodeOfNodeId(node.id());
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = named_.find(ino); it != named_.end()) {
        Named& named = it->second;
        ++named.lookups;
        if (!named.pinned) order_.splice(order_.end(), order_, named.age);
        if (keepNode && !named.node) named.node = std::move(node);
        return;
    }
    Named named;
    named.parent = parent;
    named.lookups = 1;
    named.name = name;
    // An entry a listing handed out and a lookup now finds becomes the
    // lookup's, with the listing's lookups.
    if (const ListedEntries::Value* listed = listed_.Find(ino)) {
        const uint64_t lookups = listed->lookups;
        named.lookups += lookups;
        ForgetListedLocked(ino, lookups);
    }
    if (keepNode) named.node = std::move(node);
    named.age = order_.insert(order_.end(), ino);
    named_.emplace(ino, std::move(named));

    // Over the limit, the thread is woken once per eighth of it added, so
    // that entries the kernel cannot drop (files open, directories in use)
    // are not asked for again on every lookup.
    if (++addsSinceDrop_ >= limit_ / 8 + 1 && named_.size() > limit_) {
        addsSinceDrop_ = 0;
        WakeLocked();
    }
}

bool InodeTable::AddListed(uint64_t ino, uint64_t parent) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = named_.find(ino); it != named_.end()) {
        ++it->second.lookups;
        return true;
    }
    if (ListedEntries::Value* listed = listed_.Find(ino)) {
        ++listed->lookups;
        return true;
    }
    if (listed_.size() >= listedLimit_ || ino == 0) {
        WakeLocked();
        return false;
    }
    listed_.Insert(ino, ListedEntries::Value{parent, 1});
    Group& group = groups_[parent];
    ++group.count;
    group.used = ++clock_;
    return true;
}

void InodeTable::ForgetListedLocked(uint64_t ino, uint64_t count) {
    ListedEntries::Value* listed = listed_.Find(ino);
    if (listed == nullptr) return;
    listed->lookups -= std::min(count, listed->lookups);
    if (listed->lookups != 0) return;
    if (auto group = groups_.find(listed->parent); group != groups_.end()) {
        if (group->second.count > 0) --group->second.count;
        if (group->second.count == 0 && group->second.listings == 0) groups_.erase(group);
    }
    listed_.Erase(ino);
}

void InodeTable::Forget(uint64_t ino, uint64_t count) {
    Named gone;   // its node reference is given back outside the lock
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = named_.find(ino);
        if (it == named_.end()) {
            const ListedEntries::Value* listed = listed_.Find(ino);
            if (listed == nullptr) {
                fuse_log(FUSE_LOG_ERR, "isofs: forget of %llu lookups on unknown inode %llu\n",
                         static_cast<unsigned long long>(count), static_cast<unsigned long long>(ino));
                return;
            }
            if (count > listed->lookups)
                fuse_log(FUSE_LOG_ERR, "isofs: forget of %llu lookups on inode %llu, which holds %llu\n",
                         static_cast<unsigned long long>(count), static_cast<unsigned long long>(ino),
                         static_cast<unsigned long long>(listed->lookups));
            ForgetListedLocked(ino, count);
            return;
        }
        Named& named = it->second;
        if (named.pinned) return;
        if (count > named.lookups) {
            fuse_log(FUSE_LOG_ERR, "isofs: forget of %llu lookups on inode %llu, which holds %llu\n",
                     static_cast<unsigned long long>(count), static_cast<unsigned long long>(ino),
                     static_cast<unsigned long long>(named.lookups));
            count = named.lookups;
        }
        named.lookups -= count;
        if (named.lookups == 0) {
            order_.erase(named.age);
            gone = std::move(named);
            named_.erase(it);
        }
    }
}

std::shared_ptr<const Inode> InodeTable::Get(uint64_t ino, host::status_t* status) {
    auto inode = std::make_shared<Inode>();
    inode->parent = FUSE_ROOT_ID;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto it = named_.find(ino); it != named_.end()) {
            inode->parent = it->second.parent;
            if (it->second.node) inode->node = it->second.node.Clone();
        } else if (const ListedEntries::Value* listed = listed_.Find(ino)) {
            inode->parent = listed->parent;
        }
    }
    if (!inode->node) {
        // Records of one file (hard links) share one inode: it is loaded
        // by the record that gave the inode its number.
        const host::status_t result = volume_.GetNode(volume_.NodeIdOfInode(ino), &inode->node);
        if (result != kern::kOk) {
            *status = result;
            return nullptr;
        }
    }
    return inode;
}

uint64_t InodeTable::ParentOf(uint64_t ino) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = named_.find(ino); it != named_.end()) return it->second.parent;
    if (const ListedEntries::Value* listed = listed_.Find(ino)) return listed->parent;
    return FUSE_ROOT_ID;
}

void InodeTable::BeginListing(uint64_t dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    Group& group = groups_[dir];
    ++group.listings;
    group.used = ++clock_;
}

void InodeTable::EndListing(uint64_t dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto group = groups_.find(dir);
    if (group == groups_.end()) return;
    if (group->second.listings > 0) --group->second.listings;
    group->second.used = ++clock_;
    if (group->second.count == 0 && group->second.listings == 0) groups_.erase(group);
}

bool InodeTable::ListedLocked(uint64_t dir) const {
    auto group = groups_.find(dir);
    return group != groups_.end() && group->second.listings > 0;
}

bool InodeTable::DropPointLocked(uint64_t dir, uint64_t* parent, std::string* name) {
    uint64_t at = dir;
    for (int step = 0; step < kMaxClimb && at != FUSE_ROOT_ID; ++step) {
        if (auto it = named_.find(at); it != named_.end()) {
            if (it->second.pinned) return false;
            *parent = it->second.parent;
            *name = it->second.name;
            return true;
        }
        const ListedEntries::Value* listed = listed_.Find(at);
        if (listed == nullptr) return false;
        at = listed->parent;
    }
    return false;
}

size_t InodeTable::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return named_.size() + listed_.size();
}

bool InodeTable::StartDropping(fuse_session* session) {
    auto dropper = std::make_shared<Dropper>();
    dropper->session = session;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropper_ = dropper;
    }
    try {
        thread_ = std::thread([this, dropper] { Drop(*dropper); });
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(mutex_);
        dropper_.reset();
        return false;
    }
    return true;
}

void InodeTable::Drop(Dropper& dropper) {
    struct Old {
        uint64_t parent;
        std::string name;
    };
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(dropper.mutex);
            dropper.changed.wait(lock, [&] { return dropper.wake || dropper.stop; });
            if (dropper.stop) break;
            dropper.wake = false;
        }
        std::vector<Old> old;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The oldest entries found by lookups down to seven eighths of
            // the limit; those the kernel keeps come round again after the
            // others, and so do those of a directory being listed.
            const size_t keep = limit_ - limit_ / 8;
            size_t passed = 0;
            for (size_t n = named_.size(); n > keep && passed < order_.size(); ++passed) {
                const uint64_t ino = order_.front();
                const Named& named = named_.at(ino);
                order_.splice(order_.end(), order_, order_.begin());
                if (ListedLocked(named.parent)) continue;
                old.push_back({named.parent, named.name});
                --n;
            }
            // The directories listed longest ago, down to three quarters of
            // what listings may hand out; not one being listed.
            if (listed_.size() >= listedLimit_ - listedLimit_ / 8) {
                std::vector<std::pair<uint64_t, uint64_t>> byAge;   // (used, directory)
                for (const auto& [dir, group] : groups_)
                    if (group.count > 0 && group.listings == 0) byAge.emplace_back(group.used, dir);
                std::sort(byAge.begin(), byAge.end());
                size_t left = listed_.size();
                for (const auto& [used, dir] : byAge) {
                    if (left <= listedLimit_ - listedLimit_ / 4) break;
                    Old o;
                    if (!DropPointLocked(dir, &o.parent, &o.name)) continue;
                    left -= std::min(left, groups_.at(dir).count);
                    old.push_back(std::move(o));
                }
            }
        }
        bool gone = false;
        for (const Old& o : old) {
            {
                std::lock_guard<std::mutex> lock(dropper.mutex);
                if (dropper.stop) break;
            }
            // An entry the kernel no longer has answers ENOENT: nothing to do.
            const int err = fuse_lowlevel_notify_inval_entry(dropper.session, o.parent, o.name.c_str(),
                                                             o.name.size());
            if (err == -ENOTCONN || err == -ENODEV || err == -ENOSYS || err == -EBADF) {
                gone = true;   // the kernel cannot take these: the mount is going
                break;
            }
        }
        if (gone) break;
    }
    std::lock_guard<std::mutex> lock(dropper.mutex);
    dropper.finished = true;
    dropper.changed.notify_all();
}

bool InodeTable::StopDropping() {
    std::shared_ptr<Dropper> dropper;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropper = std::move(dropper_);
    }
    if (!dropper) return true;
    bool finished;
    {
        std::unique_lock<std::mutex> lock(dropper->mutex);
        dropper->stop = true;
        dropper->changed.notify_all();
        // The thread comes back from the kernel at once unless the kernel
        // waits for a request of this mount, which nobody answers any more.
        finished = dropper->changed.wait_for(lock, std::chrono::seconds(2), [&] { return dropper->finished; });
    }
    if (finished)
        thread_.join();
    else
        thread_.detach();   // it holds only the Dropper and the session
    return finished;
}

void InodeTable::Clear() {
    std::unordered_map<uint64_t, Named> gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gone.swap(named_);
        listed_.Clear();
        groups_.clear();
        order_.clear();
    }
}

}  // namespace isofs::fuse
