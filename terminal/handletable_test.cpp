// The handle table under reports from another thread while the objects
// they are for go: a removed handle finds nothing, removing one object's
// handles leaves the others', and no report reaches an object once its
// handles are gone (a deleted object would be reached under ASan).
#include "terminal/handletable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

struct Target {
    std::atomic<int> reports{0};
};

TEST(HandleTable, ReportsStopReachingAnObjectOnceItsHandlesAreRemoved) {
    kr::HandleTable<Target> table;
    constexpr int kTargets = 8;
    std::vector<std::unique_ptr<Target>> targets;
    std::vector<std::vector<uintptr_t>> handles(kTargets);
    std::set<uintptr_t> distinct;
    for (int i = 0; i < kTargets; ++i) {
        targets.push_back(std::make_unique<Target>());
        for (int n = 0; n < 2; ++n) {
            handles[i].push_back(table.Add(targets.back().get()));
            distinct.insert(handles[i].back());
        }
    }
    EXPECT_EQ(distinct.size(), 2u * kTargets);
    EXPECT_EQ(distinct.count(0), 0u);

    std::atomic<bool> done{false};
    std::thread reporter([&] {
        for (int round = 0; round < 2000; ++round)
            for (const auto& own : handles)
                for (uintptr_t handle : own) table.With(handle, [](Target* t) { ++t->reports; });
        done = true;
    });
    for (int i = 0; i < kTargets; ++i) {
        SCOPED_TRACE(i);
        for (int spin = 0; spin < 1000000 && targets[i]->reports == 0 && !done; ++spin) std::this_thread::yield();
        // One by one, or all of the object's at once.
        if (i % 2 == 0)
            for (uintptr_t handle : handles[i]) table.Remove(handle);
        else
            table.RemoveAll(targets[i].get());
        for (uintptr_t handle : handles[i]) {
            EXPECT_EQ(table.Find(handle), nullptr);
            EXPECT_FALSE(table.With(handle, [](Target*) { ADD_FAILURE() << "reached a removed object"; }));
        }
        if (i + 1 < kTargets) {
            EXPECT_EQ(table.Find(handles[i + 1][1]), targets[i + 1].get());
        }
        targets[i].reset();
    }
    reporter.join();
    // A handle made after the others went is a new one.
    Target late;
    EXPECT_EQ(distinct.count(table.Add(&late)), 0u);
}

}  // namespace
