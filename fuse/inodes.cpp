// The kernel's lookup counts per inode, each entry pinning one host node.
#include "fuse/inodes.h"

#include <fuse_lowlevel.h>

#include <utility>
#include <vector>

namespace isofs::fuse {

InodeTable::InodeTable(host::Volume& volume) : volume_(volume) {
    auto root = std::make_shared<Inode>();
    root->node = volume_.Root();
    root->parent = FUSE_ROOT_ID;
    root->pinned = true;
    inodes_.emplace(FUSE_ROOT_ID, std::move(root));
}

void InodeTable::Add(host::Node node, uint64_t parent) {
    // A `node` that is not kept is given back after the lock is released:
    // parameters die after the function's locals.
    const uint64_t ino = node.id();
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = inodes_.find(ino);
    if (it != inodes_.end()) {
        ++it->second->lookups;
        return;
    }
    auto inode = std::make_shared<Inode>();
    inode->node = std::move(node);
    inode->parent = parent;
    inode->lookups = 1;
    inodes_.emplace(ino, std::move(inode));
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
    const host::status_t result = volume_.GetNode(ino, &inode->node);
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

void InodeTable::Clear() {
    std::unordered_map<uint64_t, std::shared_ptr<Inode>> gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gone.swap(inodes_);
    }
}

}  // namespace isofs::fuse
