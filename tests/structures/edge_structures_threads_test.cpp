// Edge links, edge clusters and the oid generator shared by several
// threads under a reader/writer lock standing in for the transaction lock:
// readers type oids, test them in their sets, read edge ends and walk edge
// sets while one writer hands out blocks and records edges. Nothing here
// keeps state in memory that readers would share, so every read sees what
// the last writer stored.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "core/structures/edge_clusters.h"
#include "core/structures/elink.h"
#include "core/structures/oid_generator.h"
#include "structures/structures_env.h"

namespace kuvtest {
namespace {

using kuvcore::Bitmap;
using kuvcore::EdgeClusters;
using kuvcore::EdgeEnds;
using kuvcore::ELink;
using kuvcore::kNoSid;
using kuvcore::OidGenerator;

// Writer-preferring, as the transaction lock is: a waiting writer is not
// starved by readers that come and go.
class TxLockStandIn {
 public:
  TxLockStandIn() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~TxLockStandIn() { pthread_rwlock_destroy(&lock_); }
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

TEST(EdgeStructuresThreadsTest, ReadersUnderTheSharedLockSeeTheWritersStores) {
  MemDb db(16);
  OidGenerator gen(db.pool(), &db.mngr, kNoSid);
  ELink tails(db.pool(), &db.mngr, kNoSid);
  EdgeClusters ends(db.pool(), &db.mngr, kNoSid);
  ASSERT_TRUE(gen.IsOk() && tails.IsOk() && ends.IsOk());
  const uint64_t objects = gen.GetObjectStore()->Create();
  TxLockStandIn lock;
  std::atomic<uint64_t> published{0};  // edges recorded so far
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  const uint64_t kEdges = 6000;

  // Edge i is oid (1 + i / 1000 * 2) * 1024 + i % 1000 of type 2 (odd
  // blocks; type 3 takes the even ones), from node 1024 + i % 50 to i + 1.
  auto oid = [](uint64_t i) { return (1 + i / 1000 * 2) * 1024 + i % 1000; };
  std::thread writer([&] {
    // A batch of edges per hold, so that readers get the lock in between.
    for (uint64_t batch = 0; batch < kEdges; batch += 100) {
      std::unique_lock<TxLockStandIn> x(lock);
      for (uint64_t i = batch; i < batch + 100; ++i) {
        if (i % 1000 == 0 && (gen.AppendBlock(2) != 1 + i / 1000 * 2 || gen.AppendBlock(3) == 0)) ++faults;
        EdgeEnds e;
        e.tail = 1024 + i % 50;
        e.head = i + 1;
        if (!gen.GetObjectStore()->Set_NoLock(objects, oid(i)) || !ends.Set(oid(i), &e) ||
            !tails.Set(e.tail, oid(i))) {
          ++faults;
        }
      }
      published = batch + 100;
      x.unlock();
      std::this_thread::yield();
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937_64 rng(r);
      // Some reads also after the writer ends, however fast it was.
      for (int reads = 0; !stop || reads < 200; ++reads, std::this_thread::yield()) {
        std::shared_lock<TxLockStandIn> s(lock);
        uint64_t n = published;
        if (n == 0) continue;
        uint64_t i = rng() % n;
        EdgeEnds e;
        if (gen.TypeOf(oid(i)) != 2 || gen.TypeOf(oid(i) + 1024) != 3 ||
            !gen.GetObjectStore()->Test_NoLock(objects, oid(i)) || !ends.Get(oid(i), &e) ||
            e.tail != 1024 + i % 50 || e.head != i + 1) {
          ++faults;
        }
        // A node's edges are all recorded ones, ascending.
        ELink::Iterator it(&tails, 1024 + i % 50);
        uint64_t prev = 0, seen = 0;
        for (uint64_t m = it.Current(); m != Bitmap::kNone; m = it.Next()) {
          if (m <= prev) ++faults;
          prev = m;
          ++seen;
        }
        if (it.Failed() || seen != (n - i % 50 + 49) / 50) ++faults;
      }
    });
  }
  writer.join();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(0, faults.load());
  EXPECT_EQ(kEdges, tails.Count());
  EXPECT_EQ(12u, gen.Count());
}

}  // namespace
}  // namespace kuvtest
