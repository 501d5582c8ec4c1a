// The kernel's lookup counts per inode, each entry pinning one host node,
// and the thread that keeps their number within bounds.
#include "fuse/inodes.h"

#include <fuse_lowlevel.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

namespace isofs::fuse {

// What the dropping thread shares with the table. The thread holds it too,
// so that one left inside the kernel at the end touches nothing else when
// it comes out.
struct InodeTable::Dropper {
    std::mutex mutex;
    std::condition_variable changed;
    bool wake = false;       // the table is over its limit
    bool stop = false;
    bool finished = false;   // the thread has left for good
    fuse_session* session = nullptr;
};

InodeTable::InodeTable(host::Volume& volume, size_t limit) : volume_(volume), limit_(limit), grown_(limit) {
    auto root = std::make_shared<Inode>();
    root->node = volume_.Root();
    root->parent = FUSE_ROOT_ID;
    root->pinned = true;
    inodes_.emplace(FUSE_ROOT_ID, std::move(root));
}

InodeTable::~InodeTable() { StopDropping(); }

void InodeTable::Add(host::Node node, uint64_t parent, std::string_view name, uint64_t listed) {
    // A `node` that is not kept is given back after the lock is released:
    // parameters die after the function's locals.
    // Records of one file (hard links) share one inode.
    const uint64_t ino = volume_.InodeOfNodeId(node.id());
    std::lock_guard<std::mutex> lock(mutex_);
    if (listed + limit_ / 8 > grown_)
        grown_ = static_cast<size_t>(std::min<uint64_t>(listed + limit_ / 8, kListingGrowth * limit_));
    auto it = inodes_.find(ino);
    if (it != inodes_.end()) {
        Inode& inode = *it->second;
        ++inode.lookups;
        if (!inode.pinned) order_.splice(order_.end(), order_, inode.age);
        return;
    }
    auto inode = std::make_shared<Inode>();
    inode->node = std::move(node);
    inode->parent = parent;
    inode->lookups = 1;
    inode->name = name;
    inode->age = order_.insert(order_.end(), ino);
    inodes_.emplace(ino, std::move(inode));

    // Over the limit, the thread is woken once per eighth of it added, so
    // that entries the kernel cannot drop (files open, directories in use)
    // are not asked for again on every lookup.
    if (++addsSinceDrop_ >= grown_ / 8 + 1 && inodes_.size() > grown_ && dropper_) {
        addsSinceDrop_ = 0;
        std::lock_guard<std::mutex> wake(dropper_->mutex);
        dropper_->wake = true;
        dropper_->changed.notify_one();
    }
}

void InodeTable::Forget(uint64_t ino, uint64_t count) {
    std::shared_ptr<Inode> gone;   // its node reference is given back outside the lock
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = inodes_.find(ino);
        if (it == inodes_.end()) {
            fuse_log(FUSE_LOG_ERR, "isofs: forget of %llu lookups on unknown inode %llu\n",
                     static_cast<unsigned long long>(count), static_cast<unsigned long long>(ino));
            return;
        }
        Inode& inode = *it->second;
        if (inode.pinned) return;
        if (count > inode.lookups) {
            fuse_log(FUSE_LOG_ERR, "isofs: forget of %llu lookups on inode %llu, which holds %llu\n",
                     static_cast<unsigned long long>(count), static_cast<unsigned long long>(ino),
                     static_cast<unsigned long long>(inode.lookups));
            count = inode.lookups;
        }
        inode.lookups -= count;
        if (inode.lookups == 0) {
            order_.erase(inode.age);
            gone = std::move(it->second);
            inodes_.erase(it);
        }
    }
}

std::shared_ptr<const Inode> InodeTable::Get(uint64_t ino, host::status_t* status) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = inodes_.find(ino);
        if (it != inodes_.end()) return it->second;
    }
    auto inode = std::make_shared<Inode>();
    const host::status_t result = volume_.GetNode(volume_.NodeIdOfInode(ino), &inode->node);
    if (result != kern::kOk) {
        *status = result;
        return nullptr;
    }
    inode->parent = FUSE_ROOT_ID;
    return inode;
}

uint64_t InodeTable::ParentOf(uint64_t ino) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = inodes_.find(ino);
    return it != inodes_.end() ? it->second->parent : FUSE_ROOT_ID;
}

size_t InodeTable::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return inodes_.size();
}

size_t InodeTable::limit() {
    std::lock_guard<std::mutex> lock(mutex_);
    return grown_;
}

bool InodeTable::HasRoom() {
    std::lock_guard<std::mutex> lock(mutex_);
    return inodes_.size() < grown_;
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
        // The oldest entries down to seven eighths of the limit; those the
        // kernel keeps come round again after the others.
        std::vector<Old> old;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const size_t keep = grown_ - grown_ / 8;
            for (size_t n = inodes_.size(); n > keep && !order_.empty(); --n) {
                const uint64_t ino = order_.front();
                const Inode& inode = *inodes_.at(ino);
                old.push_back({inode.parent, inode.name});
                order_.splice(order_.end(), order_, order_.begin());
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
    std::unordered_map<uint64_t, std::shared_ptr<Inode>> gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gone.swap(inodes_);
        order_.clear();
    }
}

}  // namespace isofs::fuse
