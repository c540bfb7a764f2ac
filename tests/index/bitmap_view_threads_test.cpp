// Views of one store attached and released from several threads at once (as
// sessions do under the shared lock), and released while the store goes.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "index/bitmap_test_env.h"

namespace kuvtest {
namespace {

using View = Bitmap::ViewHandle;

// Each of the six threads finishes holding exactly one view on each of the four ids, so after the
// joins each bitmap must count 6 and the store 24, whatever the random phase did.
TEST(BitmapViewThreadsTest, ConcurrentAttachAndReleaseKeepExactCounts) {
  BitmapEnv t;
  std::vector<uint64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(t.bm->Create());
  const int kThreads = 6, kRounds = 2000;
  // Each thread keeps views[thread][k] attached to ids[k] at the end.
  std::vector<std::thread> threads;
  // Sized before any thread starts, so a thread appends only to its own kept[n] and needs no lock.
  // Declared after t, the views are destroyed while the store still exists.
  std::vector<std::vector<std::unique_ptr<View>>> kept(kThreads);
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&, n] {
      std::mt19937 rng(n);
      std::vector<std::unique_ptr<View>> mine;
      for (int r = 0; r < kRounds; ++r) {
        // Below eight views a thread must attach, so the erase branch never meets an empty list
        // and its modulus is never zero.
        if (mine.size() < 8 || rng() % 2) {
          mine.emplace_back(new View);
          if (!mine.back()->Attach(t.bm.get(), ids[rng() % ids.size()])) ADD_FAILURE();
        } else {
          mine.erase(mine.begin() + rng() % mine.size());
        }
        (void)t.bm->ViewCount(ids[0]);
      }
      // The random views have to go before the final ones are attached, or they would add to the
      // counts compared after the joins.
      mine.clear();
      for (uint64_t id : ids) {
        kept[n].emplace_back(new View);
        kept[n].back()->Attach(t.bm.get(), id);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (uint64_t id : ids) EXPECT_EQ(t.bm->ViewCount(id), uint64_t{kThreads});
  EXPECT_EQ(t.bm->ViewCount(), uint64_t{kThreads} * ids.size());
}

TEST(BitmapViewThreadsTest, ReleasesRacingTheStoresDestructionAreSafe) {
  for (int round = 0; round < 20; ++round) {
    BitmapEnv t;
    uint64_t id = t.bm->Create();
    const int kThreads = 4;
    std::vector<std::vector<std::unique_ptr<View>>> views(kThreads);
    for (auto& v : views) {
      for (int i = 0; i < 50; ++i) {
        v.emplace_back(new View);
        ASSERT_TRUE(v.back()->Attach(t.bm.get(), id));
      }
    }
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int n = 0; n < kThreads; ++n) {
      // The threads spin on go, so that their releases overlap the store's destruction instead of
      // finishing while threads are still being created.
      threads.emplace_back([&, n] {
        while (!go.load()) std::this_thread::yield();
        for (auto& v : views[n]) v->Release();
      });
    }
    go.store(true);
    t.bm.reset();
    for (auto& th : threads) th.join();
    // A view may have been released by its thread or detached by the store first; in both cases it
    // must not be live. The check waits for the joins, as the threads modify these handles.
    for (auto& v : views) {
      for (auto& h : v) EXPECT_FALSE(h->Live());
    }
  }
}

}  // namespace
}  // namespace kuvtest
