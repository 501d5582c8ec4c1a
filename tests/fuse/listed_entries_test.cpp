// The table of entries that listings hand out: inserts, finds and erases
// in any order keep every entry reachable, whatever runs of slots its
// neighbours form (the backward shift on erase), and a missing inode is
// never found.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>

#include "fuse/inodes.h"

namespace {

using isofs::fuse::ListedEntries;

TEST(ListedEntries, MatchesAMapThroughInsertsAndErases) {
    ListedEntries table;
    std::unordered_map<uint64_t, uint64_t> want;   // ino -> parent
    EXPECT_EQ(table.Find(5), nullptr);
    std::mt19937_64 random(20270102);
    // Inode numbers as the disc makes them: record positions, close
    // together, so that runs of neighbouring slots form.
    const auto ino = [&] { return (random() % 200000 + 1) * 2048 + random() % 3 * 34; };
    for (int step = 0; step < 400000; ++step) {
        const uint64_t n = ino();
        const bool present = want.count(n) != 0;
        if (!present && random() % 3 != 0) {
            table.Insert(n, ListedEntries::Value{n / 3, 1});
            want.emplace(n, n / 3);
        } else if (present) {
            table.Erase(n);
            want.erase(n);
        }
        ASSERT_EQ(table.size(), want.size());
    }
    for (const auto& [n, parent] : want) {
        const ListedEntries::Value* v = table.Find(n);
        ASSERT_NE(v, nullptr) << n;
        EXPECT_EQ(v->parent, parent);
    }
    for (int i = 0; i < 100000; ++i) {
        const uint64_t n = ino();
        EXPECT_EQ(table.Find(n) != nullptr, want.count(n) != 0) << n;
    }
    EXPECT_EQ(table.Find(0), nullptr);
    table.Clear();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.Find(want.begin()->first), nullptr);
}

}  // namespace
