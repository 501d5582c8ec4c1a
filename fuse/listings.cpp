// Listings parked between the kernel's handle-less directory reads.
#include "fuse/listings.h"

#include <utility>

namespace isofs::fuse {

std::unique_ptr<DirHandle> ParkedListings::Take(uint64_t ino, uint64_t next) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = parked_.begin(); it != parked_.end(); ++it) {
        if ((*it)->ino == ino && (*it)->next == next) {
            std::unique_ptr<DirHandle> found = std::move(*it);
            parked_.erase(it);
            return found;
        }
    }
    return nullptr;
}

void ParkedListings::Park(std::unique_ptr<DirHandle> handle) {
    std::unique_ptr<DirHandle> oldest;   // closed outside the lock
    std::lock_guard<std::mutex> lock(mutex_);
    parked_.push_front(std::move(handle));
    if (parked_.size() > kMaxParked) {
        oldest = std::move(parked_.back());
        parked_.pop_back();
    }
}

void ParkedListings::Clear() {
    std::list<std::unique_ptr<DirHandle>> gone;
    std::lock_guard<std::mutex> lock(mutex_);
    gone.swap(parked_);
}

}  // namespace isofs::fuse
