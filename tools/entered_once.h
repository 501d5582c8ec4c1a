// Each directory is entered once: the rule every walk of the command keeps
// (ls, find, stat, extract), and the words it reports a refusal in.
//
// A directory is known by an identity its listing gives (the first record
// its extent hands out). Met again on the way down it is a loop, which only
// a relocation pointing back up can bring about; met again elsewhere it is
// the same directory by a second way, which is not gone into again, so that
// records that share their extents cost one pass each and not one for
// every path through them (2^n for n levels of directories that each lead
// on twice).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace isofs {

// "the same directory as /a/x, not listed again" ("extracted", ...).
inline std::string SameDirectoryAs(const std::string& first, const char* verb) {
    return "the same directory as " + first + ", not " + verb + " again";
}

// "directory loop back to /a, not followed".
inline std::string LoopBackTo(const std::string& ancestor) {
    return "directory loop back to " + ancestor + ", not followed";
}

// The directories one walk has entered, by identity, each with the Mark its
// walker keeps to name it by (a path, or what builds one), and those on the
// current path. Identity 0 stands for a directory that cannot be told from
// others: it goes on the path and is never refused.
template <class Mark>
class EnteredOnce {
public:
    enum class Met { kNew, kOnPath, kBefore };
    struct Verdict {
        Met met = Met::kNew;
        const Mark* mark = nullptr;   // the directory met again (kOnPath, kBefore)
    };

    // Whether `identity` may be entered; nothing is recorded.
    Verdict Check(uint64_t identity) const {
        if (identity == 0)
            return {};
        const auto on = std::find_if(path_.begin(), path_.end(),
                                     [identity](const auto& step) { return step.first == identity; });
        if (on != path_.end())
            return {Met::kOnPath, &on->second};
        if (const auto it = entered_.find(identity); it != entered_.end())
            return {Met::kBefore, &it->second};
        return {};
    }
    // Goes into a directory Check() let in.
    void Enter(uint64_t identity, Mark mark) {
        if (identity != 0)
            entered_.insert_or_assign(identity, mark);
        path_.emplace_back(identity, std::move(mark));
    }
    void Leave() {
        if (!path_.empty())
            path_.pop_back();
    }
    // A new walk: nothing entered.
    void Clear() {
        path_.clear();
        entered_.clear();
    }

    bool PathEmpty() const { return path_.empty(); }
    size_t Depth() const { return path_.size(); }
    // The innermost directory on the path (PathEmpty() false).
    uint64_t InnermostIdentity() const { return path_.back().first; }
    const Mark& InnermostMark() const { return path_.back().second; }
    // A directory entered, or nullptr.
    const Mark* Find(uint64_t identity) const {
        const auto it = entered_.find(identity);
        return it != entered_.end() ? &it->second : nullptr;
    }

private:
    std::vector<std::pair<uint64_t, Mark>> path_;
    std::unordered_map<uint64_t, Mark> entered_;
};

}  // namespace isofs
