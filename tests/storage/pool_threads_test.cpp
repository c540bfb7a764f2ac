// Pools used by several threads at once: pins beside a flusher and frame
// requests, the pin and fault counts the cache reads while sessions pin,
// and writers beside the flush.
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/record.h"
#include "storage/pool_env.h"

namespace kuvcore {
namespace {

// The least recently unpinned extent goes first also when the unpins came
// from different threads, whose unpin logs are drained together: threads
// take the steps of the model in turn.
TEST_F(PoolTest, EvictsLeastRecentlyUnpinnedAcrossThreads) {
  const uint32_t kFrames = 3;
  const int kThreads = 4;
  const int kSteps = 2000;
  Make(kFrames);
  std::vector<Extent*> h;
  for (int i = 0; i < 8; ++i) h.push_back(seg_->NewHandle());
  LruModel model(kFrames);
  std::atomic<int> turn{0};
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(31 + t);
      for (int step = t; step < kSteps; step += kThreads) {
        while (turn.load(std::memory_order_acquire) != step) std::this_thread::yield();
        int i = static_cast<int>(rng() % h.size());
        if (seg_->PinHandle(h[i], rng() % 2 == 0) == nullptr) wrong = true;
        pool_->Unpin(h[i]);
        model.PinnedAndUnpinned(i);
        for (int j = 0; j < static_cast<int>(h.size()); ++j) {
          if (h[j]->InMemory() != model.Holds(j)) wrong = true;
        }
        turn.store(step + 1, std::memory_order_release);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(wrong.load());
  EXPECT_EQ(pool_->GetFramesHeld(), kFrames);
}

// Sessions pin and unpin in the shared pool at once while a flusher and
// the cache's frame requests run beside them. Each step of a writer is one
// operation behind the write gate and changes two words of its page: every
// page the flush writes carries both or neither.
TEST_F(PoolTest, ConcurrentPinsKeepThePoolConsistent) {
  Make(4);
  const int kThreads = 8;
  const int kPerThread = 4;
  std::vector<std::vector<Extent*>> own(kThreads);
  for (auto& v : own)
    for (int i = 0; i < kPerThread; ++i) {
      v.push_back(seg_->NewHandle());
      // A new extent's payload is whatever its buffer held: start at 0.
      uint8_t* f = seg_->PinHandle(v.back(), true);
      ASSERT_NE(f, nullptr);
      rec::StoreU32(f, kExtentHeaderBytes, 0);
      rec::StoreU32(f, kExtentBytes - 4, 0);
      pool_->Unpin(v.back());
    }
  std::atomic<bool> stop{false};
  std::vector<std::vector<uint32_t>> model(kThreads, std::vector<uint32_t>(kPerThread, 0));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      for (int step = 0; step < 3000; ++step) {
        int i = static_cast<int>(rng() % kPerThread);
        Extent* e = own[t][i];
        WriteGate::Writer writing(cache_->GetWriteGate());
        uint8_t* f = seg_->PinHandle(e, true);
        ASSERT_NE(f, nullptr);
        uint32_t v = rec::LoadU32(f, kExtentHeaderBytes);
        ASSERT_EQ(v, model[t][i]);
        rec::StoreU32(f, kExtentHeaderBytes, v + 1);
        rec::StoreU32(f, kExtentBytes - 4, v + 1);
        model[t][i] = v + 1;
        // Sometimes read another thread's extent as well, pinned twice.
        Extent* other = own[rng() % kThreads][rng() % kPerThread];
        if (other != e) {
          ASSERT_NE(seg_->PinHandle(other, false), nullptr);
          pool_->Unpin(other);
        }
        pool_->Unpin(e);
      }
    });
  }
  std::atomic<int> torn{0};
  std::thread flusher([&] {
    while (!stop) {
      cache_->Flush();
      pool_->RequestRelease(1);
      for (auto& v : own)
        for (Extent* e : v) {
          std::vector<uint8_t> s = data_.Stored(static_cast<uint32_t>(e->GetNumber()));
          if (s.size() == kExtentBytes &&
              rec::LoadU32(s.data(), kExtentHeaderBytes) != rec::LoadU32(s.data(), kExtentBytes - 4))
            ++torn;
        }
      std::this_thread::yield();
    }
  });
  for (auto& th : threads) th.join();
  stop = true;
  flusher.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(pool_->CountUnpinned(), pool_->GetUsedBuffers());
  EXPECT_LE(pool_->GetUsedBuffers(), pool_->GetTotalBuffers());
  EXPECT_EQ(pool_->GetTotalBuffers(), pool_->GetFramesHeld());
  EXPECT_EQ(Counter(0, Group::NumTotalPins), 0u);
  // Everything reaches the file and reads back as the model says.
  pool_->Flush();
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i) {
      Extent* e = own[t][i];
      EXPECT_EQ(e->GetPinCount(), 0u);
      EXPECT_FALSE(e->IsDirty());
      std::vector<uint8_t> s = data_.Stored(static_cast<uint32_t>(e->GetNumber()));
      ASSERT_EQ(s.size(), kExtentBytes);
      EXPECT_EQ(rec::LoadU32(s.data(), kExtentHeaderBytes), model[t][i]);
    }
}

// The cache's refresh reads the pins and faults of a period while sessions
// pin; nothing may be lost or counted twice between two readings, and the
// statistics counters agree with them.
TEST_F(PoolTest, PinAndFaultCountsReachTheCacheExactly) {
  struct Case {
    bool session;
    int threads;  // a session pool has its one thread
  };
  for (Case c : {Case{false, 8}, Case{true, 1}}) {
    SCOPED_TRACE(c.session ? "session pool" : "persistent pool");
    TearDown();
    Make(4, c.session);
    const int kPerThread = 4;
    std::vector<std::vector<Extent*>> own(c.threads);
    for (auto& v : own)
      for (int i = 0; i < kPerThread; ++i) v.push_back(seg_->NewHandle());
    std::atomic<bool> stop{false};
    uint64_t requests = 0;
    uint64_t faults = 0;
    auto read = [&] {
      uint32_t frames, minimum, r, f;
      pool_->GetPFFInfo(frames, minimum, r, f);
      requests += r;
      faults += f;
    };
    std::thread reader([&] {
      while (!stop) read();
    });
    std::atomic<uint64_t> pins{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(200 + t);
        for (int step = 0; step < 4000; ++step) {
          Extent* e = own[t][rng() % kPerThread];
          ASSERT_NE(seg_->PinHandle(e, rng() % 4 == 0), nullptr);
          // Sometimes pinned twice: the second pin is a hit.
          bool twice = rng() % 3 == 0;
          if (twice) {
            ASSERT_NE(seg_->PinHandle(e, false), nullptr);
          }
          pool_->Unpin(e);
          if (twice) pool_->Unpin(e);
          pins += twice ? 2 : 1;
        }
      });
    }
    for (auto& th : threads) th.join();
    stop = true;
    reader.join();
    read();
    EXPECT_EQ(requests, pins.load());
    EXPECT_EQ(faults, Counter(0, c.session ? Group::NumReadTmp : Group::NumRead));
    EXPECT_GT(faults, 0u);
    const int off = c.session ? Group::NumRequestsTmp : 0;
    EXPECT_EQ(Counter(0, off + Group::NumRequests), pins.load());
    EXPECT_EQ(Counter(kKind, off + Group::NumRequests), pins.load());
    EXPECT_EQ(Counter(0, off + Group::NumHits) + Counter(0, off + Group::NumRead), pins.load());
    EXPECT_EQ(Counter(0, off + Group::NumTotalPins), 0u);
    EXPECT_EQ(Counter(0, off + Group::NumTotalCached), pool_->GetUsedBuffers());
  }
}

}  // namespace
}  // namespace kuvcore
