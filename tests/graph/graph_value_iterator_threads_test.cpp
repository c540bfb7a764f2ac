// A value iterator walked one Next per shared lock while another session's
// thread inserts and removes values between the calls, splitting and
// merging the value tree's leaves: the walk stays ascending, yields every
// value that stayed exactly once and logs nothing.
#include <atomic>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/graph/graph.h"
#include "core/structures/values.h"
#include "graph/query_env.h"

namespace kuvcore {
namespace {

using kuvtest::Long;
using kuvtest::TempDir;

TEST(ValueIteratorThreadsTest, WalkBesideAWriterSeesEveryValueThatStayedOnce) {
  TempDir dir;
  kuvtest::QueryDb q(16);
  ASSERT_TRUE(q.db.Create(dir.File("walk.kuv")));
  Session* reader = q.db.s();
  Session* writer = q.db.NewSession();
  Graph* g = q.db.g();
  const uint64_t node = g->NewNodeType(reader, L"n");
  const uint64_t attr = g->NewAttribute(reader, L"v", kLongType, Graph::Unique, node);
  // Even values stay; the writer moves odd ones around them.
  const int64_t kStay = 6000;
  for (int64_t i = 0; i < kStay; ++i) {
    Value v = Long(2 * i);
    ASSERT_TRUE(g->SetAttribute(reader, g->NewNode(reader, node), attr, v));
  }
  std::vector<uint64_t> movers;
  for (int i = 0; i < 400; ++i) movers.push_back(g->NewNode(reader, node));

  for (Graph::Order order : {Ascending, Descending}) {
    SCOPED_TRACE(order);
    Values* values = g->GetValues(reader, attr, order);
    ASSERT_NE(values, nullptr);
    // Turns: after each Next the writer changes the tree, then the reader
    // goes on, so that every step finds its place again.
    std::atomic<bool> done{false};
    std::atomic<uint64_t> asked{0}, answered{0};
    uint64_t writes = 0;
    std::thread w([&] {
      std::mt19937_64 rng(7 + order);
      size_t k = 0;
      int64_t base = 0;
      Value none;
      for (uint64_t turn = 1;; ++turn) {
        while (asked.load() < turn && !done.load()) std::this_thread::yield();
        if (asked.load() < turn) break;
        // Bursts of inserts in one region, then their removal: leaves split
        // and merge around the reader's place.
        for (int step = 0; step < 8; ++step, ++k) {
          if (k == 2 * movers.size()) k = 0;
          if (k == 0) base = static_cast<int64_t>(rng() % kStay);
          const size_t m = k % movers.size();
          Value v = k < movers.size() ? Long(2 * (base + static_cast<int64_t>(m)) + 1) : none;
          EXPECT_TRUE(g->SetAttribute(writer, movers[m], attr, v));
          ++writes;
        }
        answered.store(turn);
      }
    });
    std::vector<int64_t> seen;
    for (uint64_t turn = 1;; ++turn) {
      ASSERT_TRUE(q.db.impl()->LockS(reader));
      const bool more = values->HasNext();
      if (more) seen.push_back(values->Next()->GetLong());
      q.db.impl()->Unlock(reader);
      if (!more) break;
      asked.store(turn);
      while (answered.load() < turn) std::this_thread::yield();
    }
    done.store(true);
    w.join();
    EXPECT_GT(writes, static_cast<uint64_t>(kStay));
    EXPECT_FALSE(values->Failed());
    delete values;

    std::set<int64_t> stayed;
    for (size_t i = 1; i < seen.size(); ++i) {
      if (order == Ascending) {
        ASSERT_LT(seen[i - 1], seen[i]) << i;
      } else {
        ASSERT_GT(seen[i - 1], seen[i]) << i;
      }
    }
    for (int64_t x : seen)
      if (x % 2 == 0) stayed.insert(x);
    EXPECT_EQ(stayed.size(), static_cast<size_t>(kStay));
  }
  EXPECT_TRUE(q.Severe().empty());
}

}  // namespace
}  // namespace kuvcore
