// Extent pools over an in-memory storage, with pools of one to a few
// frames so that every test exercises eviction.
#include <algorithm>
#include <cerrno>
#include <list>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/base/record.h"
#include "core/base/string.h"
#include "core/storage/cache.h"
#include "core/storage/pool_persistent.h"
#include "core/storage/pool_temporary.h"
#include "storage/pool_env.h"

namespace kuvcore {
namespace {

TEST_F(PoolTest, OneFrameEvictsDirtyWithNewStampAndReadsBack) {
  Make(1);
  Extent* a = seg_->NewHandle();
  Extent* b = seg_->NewHandle();
  Write(a, 0xA1);
  EXPECT_EQ(data_.writes, 0);
  // Pinning b needs a's buffer: a is dirty and is written first.
  Write(b, 0xB2);
  EXPECT_FALSE(a->InMemory());
  EXPECT_FALSE(a->IsDirty());
  std::vector<uint8_t> stored = data_.Stored(static_cast<uint32_t>(a->GetNumber()));
  ASSERT_EQ(stored.size(), kExtentBytes);
  ExtentHeader h = ExtentHeader::Load(stored.data());
  EXPECT_EQ(h.Type(), MakeExtentType(kKind));
  EXPECT_GT(h.time, 0u);
  EXPECT_EQ(stored[kExtentHeaderBytes], 0xA1);
  // Re-pinning a reads it back and evicts b (dirty) in turn.
  int reads = data_.reads;
  EXPECT_EQ(ReadBack(a), 0xA1);
  EXPECT_EQ(data_.reads, reads + 1);
  EXPECT_EQ(data_.WritesOf(static_cast<uint32_t>(b->GetNumber())), 1);
  // a is clean now: evicting it again writes nothing.
  int writes = data_.writes;
  EXPECT_EQ(ReadBack(b), 0xB2);
  EXPECT_EQ(data_.writes, writes);
  EXPECT_EQ(pool_->GetFramesHeld(), 1u);
}

TEST_F(PoolTest, TwoPinsNeedTwoUnpinsAndHitsDoNotLoad) {
  Make(1);
  Extent* a = seg_->NewHandle();
  Extent* b = seg_->NewHandle();
  Write(a, 1);
  Write(b, 2);  // a out
  ASSERT_NE(seg_->PinHandle(a, false), nullptr);
  int reads = data_.reads;
  ASSERT_NE(seg_->PinHandle(a, false), nullptr);
  EXPECT_EQ(data_.reads, reads);
  EXPECT_EQ(a->GetPinCount(), 2u);
  pool_->Unpin(a);
  EXPECT_EQ(pool_->CountUnpinned(), 0u);
  pool_->Unpin(a);
  EXPECT_EQ(pool_->CountUnpinned(), 1u);
  EXPECT_EQ(ReadBack(b), 2);
  EXPECT_FALSE(a->InMemory());
}

// Eviction order checked against a model of least recently unpinned first.
TEST_F(PoolTest, EvictsLeastRecentlyUnpinnedLikeTheModel) {
  const uint32_t kFrames = 3;
  Make(kFrames);
  std::vector<Extent*> h;
  for (int i = 0; i < 8; ++i) h.push_back(seg_->NewHandle());
  LruModel model(kFrames);
  std::mt19937 rng(7);
  for (int step = 0; step < 2000; ++step) {
    int i = static_cast<int>(rng() % h.size());
    ASSERT_NE(seg_->PinHandle(h[i], rng() % 2 == 0), nullptr);
    pool_->Unpin(h[i]);
    model.PinnedAndUnpinned(i);
    for (int j = 0; j < static_cast<int>(h.size()); ++j) {
      ASSERT_EQ(h[j]->InMemory(), model.Holds(j)) << "step " << step << " handle " << j;
    }
  }
  EXPECT_EQ(pool_->GetFramesHeld(), kFrames);
}

// As above, with extents held pinned across other pins: a held extent is
// never evicted, and the others still go least recently unpinned first.
TEST_F(PoolTest, HeldPinsAreSkippedByEvictionLikeTheModel) {
  const size_t kFrames = 4;
  Make(kFrames);
  std::vector<Extent*> h;
  for (int i = 0; i < 10; ++i) h.push_back(seg_->NewHandle());
  std::list<int> lru;         // unpinned in memory, least recently unpinned first
  std::vector<int> pins(h.size(), 0);
  std::vector<int> held;      // pinned, in pin order; fewer than kFrames
  std::mt19937 rng(11);
  auto inMemory = [&](int j) {
    return pins[j] > 0 || std::find(lru.begin(), lru.end(), j) != lru.end();
  };
  for (int step = 0; step < 3000; ++step) {
    int i = static_cast<int>(rng() % h.size());
    const bool release = !held.empty() && (held.size() + 1 >= kFrames || rng() % 2 == 0);
    if (release) {
      // Unpin one of the held extents.
      size_t k = rng() % held.size();
      int j = held[k];
      held.erase(held.begin() + static_cast<long>(k));
      pool_->Unpin(h[j]);
      if (--pins[j] == 0) lru.push_back(j);
    } else {
      ASSERT_NE(seg_->PinHandle(h[i], rng() % 2 == 0), nullptr) << "step " << step;
      if (pins[i] == 0) {
        auto it = std::find(lru.begin(), lru.end(), i);
        if (it != lru.end()) {
          lru.erase(it);
        } else {
          size_t used = lru.size();
          for (int p : pins) used += p > 0;
          if (used == kFrames) lru.pop_front();
        }
      }
      ++pins[i];
      held.push_back(i);
      // Pinned and unpinned at once as well, now and then.
      if (rng() % 3 == 0) {
        int j = static_cast<int>(rng() % h.size());
        ASSERT_NE(seg_->PinHandle(h[j], false), nullptr);
        pool_->Unpin(h[j]);
        auto it = std::find(lru.begin(), lru.end(), j);
        if (pins[j] == 0) {
          if (it != lru.end()) {
            lru.erase(it);
          } else {
            size_t used = lru.size();
            for (int p : pins) used += p > 0;
            if (used == kFrames) lru.pop_front();
          }
          lru.push_back(j);
        }
      }
    }
    ASSERT_EQ(pool_->CountUnpinned(), lru.size()) << "step " << step;
    for (int j = 0; j < static_cast<int>(h.size()); ++j)
      ASSERT_EQ(h[j]->InMemory(), inMemory(j)) << "step " << step << " handle " << j;
  }
  for (int j : held) pool_->Unpin(h[j]);
  EXPECT_EQ(pool_->GetFramesHeld(), kFrames);
  EXPECT_EQ(pool_->GetOverdraft(), 0u);
}

// A frame owed to the cache is paid at the next pin; a hit on the oldest
// unpinned extent pays with the next one, never with its own.
TEST_F(PoolTest, PinThatPaysAFrameKeepsItsOwnExtent) {
  Make(2);
  Extent* a = seg_->NewHandle();
  Extent* b = seg_->NewHandle();
  Write(a, 0xA);
  Write(b, 0xB);  // unpinned: a, then b
  pool_->RequestRelease(1);
  uint8_t* f = seg_->PinHandle(a, false);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(a->InMemory());
  EXPECT_EQ(a->GetFrame(), f);
  EXPECT_FALSE(b->InMemory());
  EXPECT_EQ(pool_->GetFramesHeld(), 1u);
  EXPECT_EQ(pool_->GetFramesToRelease(), 0u);
  EXPECT_EQ(f[kExtentHeaderBytes], 0xA);
  pool_->Unpin(a);
  EXPECT_EQ(pool_->CountUnpinned(), 1u);
  EXPECT_EQ(ReadBack(b), 0xB);
}

TEST_F(PoolTest, FailedPinLeavesNothingHalfCached) {
  Make(2);
  Extent* a = seg_->NewHandle();
  Write(a, 9);
  seg_.reset();  // clears a (written back)
  seg_ = std::make_unique<HandleSegment>(pool_.get(), kKind);
  uint32_t stored = 0;  // extent of a, in the fake file now
  struct Case {
    const char* name;
    uint64_t type;
    bool failRead;
    int code;
  };
  for (Case c : {Case{"other kind", MakeExtentType(kKindBTree), false, 4},
                 Case{"wrong marker", kKind, false, 4}, Case{"read fails", 0, true, 21}}) {
    Extent e(seg_.get());
    pool_->Init(&e);
    e.SetNumber(stored);
    uint32_t used = pool_->GetUsedBuffers();
    data_.fail_reads = c.failRead;
    errno = 0;
    EXPECT_EQ(pool_->Pin(&e, false, c.type), nullptr) << c.name;
    EXPECT_EQ(errno, c.code) << c.name;
    data_.fail_reads = false;
    EXPECT_FALSE(e.InMemory()) << c.name;
    EXPECT_EQ(e.GetPinCount(), 0u) << c.name;
    EXPECT_EQ(pool_->GetUsedBuffers(), used) << c.name;
    // The right type still pins.
    ASSERT_NE(pool_->Pin(&e, false, MakeExtentType(kKind)), nullptr) << c.name;
    EXPECT_EQ(e.GetFrame()[kExtentHeaderBytes], 9) << c.name;
    pool_->Unpin(&e);
    pool_->Clear(&e, false);
  }
}

TEST_F(PoolTest, AllWritesFailingKeepsExtentsDirty) {
  Make(1);
  Extent* a = seg_->NewHandle();
  Extent* b = seg_->NewHandle();
  Write(a, 1);
  data_.fail_writes = true;
  errno = 0;
  EXPECT_EQ(seg_->PinHandle(b, true), nullptr);
  EXPECT_EQ(errno, 21);
  EXPECT_TRUE(a->InMemory());
  EXPECT_TRUE(a->IsDirty());
  EXPECT_FALSE(b->InMemory());
  // A failed flush keeps it dirty too.
  EXPECT_EQ(pool_->Flush(), 1u);
  EXPECT_TRUE(a->IsDirty());
  data_.fail_writes = false;
  Write(b, 2);
  EXPECT_EQ(data_.Stored(static_cast<uint32_t>(a->GetNumber()))[kExtentHeaderBytes], 1);
}

TEST_F(PoolTest, FlushWhilePinnedLosesNothing) {
  Make(2);
  Extent* a = seg_->NewHandle();
  uint8_t* f = seg_->PinHandle(a, true);
  ASSERT_NE(f, nullptr);
  f[kExtentHeaderBytes] = 1;
  EXPECT_EQ(pool_->Flush(), 1u);
  EXPECT_TRUE(a->IsDirty());  // its pinner may still change it
  f[kExtentHeaderBytes] = 2;  // ...and does, without marking it again
  pool_->Unpin(a);
  EXPECT_EQ(pool_->Flush(), 1u);
  EXPECT_FALSE(a->IsDirty());
  EXPECT_EQ(pool_->Flush(), 0u);
  std::vector<uint8_t> s = data_.Stored(static_cast<uint32_t>(a->GetNumber()));
  EXPECT_EQ(s[kExtentHeaderBytes], 2);
  ExtentHeader h = ExtentHeader::Load(s.data());
  EXPECT_EQ(h.kind, kKind);
  EXPECT_EQ(h.marker, kExtentMarker);
  EXPECT_GT(h.time, 0u);
}

TEST_F(PoolTest, ClearGivesBackOnlyNumberedExtents) {
  Make(2);
  Extent* a = seg_->NewHandle();
  Extent* b = seg_->NewHandle();
  Extent* never = seg_->NewHandle();
  Write(a, 1);
  Write(b, 2);
  Write(seg_->NewHandle(), 3);  // evicts a
  ASSERT_FALSE(a->InMemory());
  uint32_t na = static_cast<uint32_t>(a->GetNumber());
  uint32_t nb = static_cast<uint32_t>(b->GetNumber());
  seg_->Drop(a, true);
  seg_->Drop(never, true);
  seg_->Drop(b, true);
  EXPECT_EQ(data_.released, (std::vector<uint32_t>{na, nb}));
}

TEST_F(PoolTest, SessionPoolNeverWritesWhatItDrops) {
  Make(2, true);
  Extent* a = seg_->NewHandle();
  Write(a, 1);
  EXPECT_EQ(pool_->Flush(), 0u);
  seg_->Drop(a, true);
  EXPECT_EQ(temp_.writes, 0);
  EXPECT_EQ(temp_.released.size(), 1u);
  EXPECT_EQ(pool_->CountTempHandles(), 0u);
  // Eviction of a dirty extent still writes: it will be read back.
  Extent* b = seg_->NewHandle();
  Extent* c = seg_->NewHandle();
  Extent* d = seg_->NewHandle();
  Write(b, 2);
  Write(c, 3);
  Write(d, 4);
  EXPECT_EQ(temp_.writes, 1);
  EXPECT_EQ(ReadBack(b), 2);
  EXPECT_EQ(pool_->CountTempHandles(), 3u);
}

TEST_F(PoolTest, PaysFramesBackAtNextPinWithoutWaiting) {
  Make(3, false, 2);  // frames of two buffers
  std::vector<Extent*> h;
  for (int i = 0; i < 6; ++i) h.push_back(seg_->NewHandle());
  for (Extent* e : h) Write(e, 1);
  ASSERT_EQ(pool_->GetFramesHeld(), 3u);
  ASSERT_EQ(pool_->GetTotalBuffers(), 6u);

  // Every extent pinned: a pin that hits pays nothing and does not wait.
  for (Extent* e : h) ASSERT_NE(seg_->PinHandle(e, false), nullptr);
  pool_->RequestRelease(1);
  ASSERT_NE(seg_->PinHandle(h[0], false), nullptr);
  pool_->Unpin(h[0]);
  EXPECT_EQ(pool_->GetFramesHeld(), 3u);
  EXPECT_EQ(pool_->GetFramesToRelease(), 1u);
  // Once extents are unpinned the next pin evicts two of them for the frame.
  for (Extent* e : h) pool_->Unpin(e);
  ASSERT_NE(seg_->PinHandle(h[5], false), nullptr);
  pool_->Unpin(h[5]);
  EXPECT_EQ(pool_->GetFramesHeld(), 2u);
  EXPECT_EQ(pool_->GetTotalBuffers(), 4u);
  EXPECT_EQ(pool_->GetFramesToRelease(), 0u);
  EXPECT_FALSE(h[0]->InMemory());
  EXPECT_FALSE(h[1]->InMemory());
  // Nothing was lost: every extent reads back.
  for (Extent* e : h) EXPECT_EQ(ReadBack(e), 1);
}

TEST_F(PoolTest, EveryFramePinnedTakesAnOverdraftAndPaysItBack) {
  Make(1);
  Extent* a = seg_->NewHandle();
  Extent* b = seg_->NewHandle();
  Extent* c = seg_->NewHandle();
  uint8_t* fa = seg_->PinHandle(a, true);
  ASSERT_NE(fa, nullptr);
  fa[kExtentHeaderBytes] = 0x11;
  // The only frame is pinned by this thread: no wait, a frame beyond the
  // grant instead.
  uint32_t granted = cache_->GetGrantedFrames();
  ASSERT_NE(seg_->PinHandle(b, true), nullptr);
  EXPECT_EQ(pool_->GetFramesHeld(), 2u);
  EXPECT_EQ(pool_->GetOverdraft(), 1u);
  EXPECT_EQ(cache_->GetGrantedFrames(), granted + 1);
  pool_->Unpin(a);
  pool_->Unpin(b);
  Write(c, 3);
  EXPECT_EQ(pool_->GetOverdraft(), 0u);
  EXPECT_EQ(pool_->GetFramesHeld(), 1u);
  EXPECT_EQ(cache_->GetGrantedFrames(), granted);
  EXPECT_EQ(ReadBack(a), 0x11);
}

TEST_F(PoolTest, CountsEventsInGroupZeroAndTheKindsGroup) {
  Make(1);
  Extent* a = seg_->NewHandle();
  Extent* b = seg_->NewHandle();
  Write(a, 1);
  Write(b, 1);  // evicts a
  ReadBack(b);  // hit
  for (unsigned g : {0u, kKind}) {
    EXPECT_EQ(Counter(g, Group::NumRequests), 3u) << g;
    EXPECT_EQ(Counter(g, Group::NumHits), 1u) << g;
    EXPECT_EQ(Counter(g, Group::NumRead), 2u) << g;
    EXPECT_EQ(Counter(g, Group::NumWritten), 1u) << g;
    EXPECT_EQ(Counter(g, Group::NumTotalExtents), 2u) << g;
    EXPECT_EQ(Counter(g, Group::NumTotalPins), 0u) << g;
    EXPECT_EQ(Counter(g, Group::NumTotalCached), 1u) << g;
    EXPECT_EQ(Counter(g, Group::NumRequestsTmp), 0u) << g;
  }
  EXPECT_EQ(Counter(kKindBTree, Group::NumRequests), 0u);
  Cache::Statistics s;
  cache_->GetStatistics(s);
  EXPECT_EQ(s.read, 2u * 64);
  EXPECT_EQ(s.write, 1u * 64);
}

}  // namespace
}  // namespace kuvcore
