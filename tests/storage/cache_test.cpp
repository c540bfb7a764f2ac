// Cache: the frame budget, pool creation, frame moves between pools and the
// walks over the registry (with sessions coming and going beside them: in
// cache_threads_test.cpp).
#include <memory>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/base/properties.h"
#include "core/storage/cache.h"
#include "core/storage/pool_persistent.h"
#include "core/storage/pool_temporary.h"
#include "storage/cache_env.h"

namespace kuvcore {
namespace {

// Pointer width stands in for the build kind, so one table of expectations can serve 32-bit and
// 64-bit builds.
const bool k32 = sizeof(void*) == 4;

// Each row feeds a physical memory size and a configuration to the budget computation. The
// expected frames are the free memory divided by the frame size at 64 KB per extent, rounded down:
// 524289 KB gives 8192. A nonzero cap limits that further at 16 extents per MB, so 100 MB gives
// 1600 frames.
TEST(CacheBudgetTest, TableOfMemories) {
  struct Case {
    uint64_t physicalKB;
    uint32_t frameSize;
    uint32_t capMB;
    uint64_t freeKB;
    uint32_t frames64;  // a 32-bit build gives at most 1 GiB: 16384 / frame size
  };
  const Case cases[] = {
      {4194304, 1, 0, 3670016, 57344},
      {4194304, 2, 0, 3670016, 28672},
      {4194304, 1, 100, 3670016, 1600},
      {1048576, 1, 0, 917504, 14336},   // 1 GiB exactly: the small reserve
      {1048577, 1, 0, 524289, 8192},    // just above: the large one
      {262144, 1, 0, 131072, 2048},
      {131072, 1, 0, 0, 0},             // small memories give nothing, never less
      {65536, 1, 0, 0, 0},
      {uint64_t{64} << 20, 1, 0, (uint64_t{64} << 20) - 524288, 1040384},
      {uint64_t{64} << 20, 4, 2048, (uint64_t{64} << 20) - 524288, 8192},
  };
  for (const Case& c : cases) {
    CacheConfig cfg;
    cfg.SetPoolFrameSize(c.frameSize);
    cfg.SetCacheMaxSize(c.capMB);
    // Starts nonzero so that the rows expecting 0 show that the call wrote the result.
    uint64_t freeKB = 1;
    uint32_t frames = Cache::ComputeMaxFrames(c.physicalKB, cfg, &freeKB);
    uint32_t want = c.frames64;
    if (k32) {
      uint32_t cap = 1024 * 16 / c.frameSize;
      // A cap of 1 to 1024 MB already keeps the row within the 32-bit limit, so its figure stands.
      // The last row asks for 2048 MB with frames of 4 extents, so its 8192 drops to 16384 / 4 =
      // 4096.
      if (c.capMB == 0 || c.capMB > 1024) want = want < cap ? want : cap;
    }
    EXPECT_EQ(freeKB, c.freeKB) << c.physicalKB;
    EXPECT_EQ(frames, want) << c.physicalKB << " frame size " << c.frameSize;
  }
}

// Pins the exact text of the defaults, then loads a partial set of properties over them. Keys that
// are absent keep their value, as the persistent minimum of 64 shows, and the switch is accepted
// in upper case.
TEST(CacheConfigTest, PrintAndLoad) {
  CacheConfig c;
  std::ostringstream out;
  c.Print(out);
  EXPECT_EQ(out.str(),
            "kuv.io.pool.frame.size=1extents kuv.io.pool.persistent.minsize=64frames "
            "kuv.io.pool.persistent.maxsize=0frames kuv.io.pool.temporal.minsize=16frames "
            "kuv.io.pool.temporal.maxsize=0frames kuv.io.cache.maxsize=0MB "
            "kuv.cache.statistics=0 kuv.cache.statisticsFile=statistics.log "
            "kuv.cache.statisticsSnapshotTime=1000msecs");
  Properties p;
  p.Set(L"kuv.io.pool.frame.size", L"2");
  p.Set(L"kuv.io.cache.maxsize", L"100");
  p.Set(L"kuv.cache.statistics", L"TRUE");
  p.Set(L"kuv.cache.statisticsFile", L"s.log");
  p.Set(L"kuv.io.pool.temporal.minsize", L"abc");  // bad: the current value stays
  c.Load(p);
  EXPECT_EQ(c.GetPoolFrameSize(), 2u);
  EXPECT_EQ(c.GetCacheMaxSize(), 100u);
  EXPECT_TRUE(c.GetStatisticsEnabled());
  EXPECT_TRUE(c.GetStatisticsFile() == L"s.log");
  EXPECT_EQ(c.GetPoolTemporalMinSize(), 16u);
  EXPECT_EQ(c.GetPoolPersistentMinSize(), 64u);
}


// Creation is limited by the sum of the minimums, not by frames in use: no pool is filled here,
// yet 8 + 4 + 4 reserves all 16 frames and a third session pool is refused with errno 36.
TEST_F(CacheTest, PoolCreationNeedsRoomForItsMinimum) {
  Make(1, 8, 4);  // 16 frames
  ASSERT_EQ(cache_->GetMaxFrames(), 16u);
  std::unique_ptr<PoolPersistent> p(cache_->CreatePersistentPool());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetMaxFrames(), 16u);  // no own limit: the budget
  std::unique_ptr<PoolTemporary> s1(cache_->CreateSessionPool());
  std::unique_ptr<PoolTemporary> s2(cache_->CreateSessionPool());
  ASSERT_NE(s1, nullptr);
  ASSERT_NE(s2, nullptr);
  EXPECT_EQ(cache_->GetReservedFrames(), 16u);
  errno = 0;
  EXPECT_EQ(cache_->CreateSessionPool(), nullptr);
  EXPECT_EQ(errno, 36);
  EXPECT_EQ(cache_->CountPools(), 3u);
  s2.reset();  // unregisters and gives its minimum back
  EXPECT_EQ(cache_->CountPools(), 2u);
  std::unique_ptr<PoolTemporary> s3(cache_->CreateSessionPool());
  EXPECT_NE(s3, nullptr);
}

// A pool at its minimum scores 0 even with faults. Above it, a pool without faults scores 17
// whether it had 10 requests or none, so zero counts must still give a finite figure.
TEST_F(CacheTest, PFFFigures) {
  Make(1, 1, 1);
  struct Case {
    uint32_t frames, minimum, requests, faults;
    double pff;
  };
  for (Case c : {Case{4, 4, 10, 5, 0}, Case{8, 4, 10, 4, 2}, Case{8, 4, 10, 0, 17},
                 Case{8, 4, 0, 0, 17}}) {
    Cache::PoolInfo info;
    info.frames = c.frames;
    info.minimum = c.minimum;
    info.requests = c.requests;
    info.faults = c.faults;
    cache_->CalculatePFF(&info);
    EXPECT_DOUBLE_EQ(info.pff, c.pff) << c.frames << "/" << c.faults;
  }
}

TEST_F(CacheTest, FramesMoveToTheNeedyPoolAndGrantsStayBounded) {
  Make(1, 1, 1);  // 16 frames
  std::unique_ptr<PoolPersistent> p(cache_->CreatePersistentPool());
  std::unique_ptr<PoolTemporary> s(cache_->CreateSessionPool());
  // Declared after the pools so that the segments, which point to them, are destroyed first; the
  // pools in turn go before the fixture's cache.
  HandleSegment ps(p.get(), kKindBitmap);
  HandleSegment ss(s.get(), kKindBitmap);
  // Fill unpins each extent, which leaves all 16 frames evictable when the pool has to pay later.
  Fill(&ps, 16);
  ASSERT_EQ(p->GetFramesHeld(), 16u);
  ASSERT_EQ(cache_->GetGrantedFrames(), 16u);
  // The budget is spent: the session pool's frames come from the persistent
  // pool, which owes at most what it holds above its minimum.
  int granted = 0;
  // Asks far more often than can succeed, to find the bound: 16 held less the minimum of 1 leaves
  // 15 grants, and the other 85 calls are refused.
  for (int i = 0; i < 100; ++i) granted += cache_->Alloc(s.get()) ? 1 : 0;
  EXPECT_EQ(granted, 15);
  EXPECT_EQ(p->GetFramesToRelease(), 15u);
  // The persistent pool pays at its next pin, evicting what it must.
  Extent* e = ps.NewHandle();
  ASSERT_NE(ps.PinHandle(e, false), nullptr);
  p->Unpin(e);
  EXPECT_EQ(p->GetFramesToRelease(), 0u);
  // 16 held less the 15 owed leaves exactly the minimum, even though this pin brought in a new
  // extent.
  EXPECT_EQ(p->GetFramesHeld(), 1u);
}

TEST_F(CacheTest, ReleasingTheVictimChoosesAnother) {
  Make(1, 1, 1);  // 16 frames
  std::unique_ptr<PoolPersistent> p(cache_->CreatePersistentPool());
  std::unique_ptr<PoolTemporary> pools[2] = {std::unique_ptr<PoolTemporary>(cache_->CreateSessionPool()),
                                             std::unique_ptr<PoolTemporary>(cache_->CreateSessionPool())};
  std::unique_ptr<HandleSegment> segs[2];
  for (int i = 0; i < 2; ++i) {
    segs[i] = std::make_unique<HandleSegment>(pools[i].get(), kKindBitmap);
    Fill(segs[i].get(), 8);
  }
  ASSERT_EQ(cache_->GetGrantedFrames(), 16u);
  ASSERT_TRUE(cache_->Alloc(p.get()));
  // Both session pools hold 8 frames with the same minimum, so the test accepts either as victim
  // and looks up which one was charged.
  int charged = pools[0]->GetFramesToRelease() != 0 ? 0 : 1;
  ASSERT_EQ(pools[charged]->GetFramesToRelease(), 1u);
  ASSERT_EQ(pools[1 - charged]->GetFramesToRelease(), 0u);
  // The remembered victim goes with its frames.
  segs[charged].reset();
  // The segment had to go before the pool it points to. Destroying the pool returns its 8 frames,
  // taking the granted count from 16 to 8.
  pools[charged].reset();
  EXPECT_EQ(cache_->GetGrantedFrames(), 8u);
  // These eight grants bring the count back to 16 without charging the surviving pool; otherwise
  // its debt checked at the end would exceed 1.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(cache_->Alloc(p.get()));  // fast path
  // Spent again: the pool left is charged.
  ASSERT_TRUE(cache_->Alloc(p.get()));
  EXPECT_EQ(pools[1 - charged]->GetFramesToRelease(), 1u);
}

TEST_F(CacheTest, PreLoadAndStatisticsLeaveSessionPoolsAlone) {
  // 64 MB gives 1024 frames, so the 8 extents filled below fit without eviction and the counts are
  // exact.
  Make(64, 1, 1);
  std::unique_ptr<PoolPersistent> p(cache_->CreatePersistentPool());
  std::unique_ptr<PoolTemporary> s(cache_->CreateSessionPool());
  HandleSegment ps(p.get(), kKindBitmap);
  HandleSegment ss(s.get(), kKindBitmap);
  Fill(&ps, 3);
  Fill(&ss, 5);
  EXPECT_EQ(cache_->PreLoad(), 3u);
  EXPECT_EQ(ps.preloads, 1);
  EXPECT_EQ(ss.preloads, 0);
  Cache::Statistics a, b;
  // Figures are in KB, 64 per extent: 3 persistent and 5 session extents make 192 + 320 = 512. The
  // second read must match the first, so taking statistics does not consume them.
  cache_->GetStatistics(a);
  cache_->GetStatistics(b);
  EXPECT_EQ(a.data, 3u * 64);
  EXPECT_EQ(a.temp, 5u * 64);
  EXPECT_EQ(a.cache, 8u * 64);
  EXPECT_EQ(a.physical, 4096u * 1024);
  EXPECT_EQ(b.data, a.data);
  EXPECT_EQ(b.temp, a.temp);
}

}  // namespace
}  // namespace kuvcore
