// Rank indexes under several sessions on threads: writers set values of a
// persistent indexed attribute on their own edges, a reader extracts lists
// meanwhile, and one more session keeps a temporary index over its own
// session attribute, written under the shared lock beside them. At the end
// every list is the top-k of the values the edges hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "graph/rank_index_env.h"

namespace kuvcore {
namespace {

using kuvtest::RankDb;

constexpr int kNodes = 8;
constexpr int kEdgesPerNode = 40;
constexpr uint32_t kMax = 5;

// The node's top kMax values, highest first.
std::vector<int32_t> TopK(Graph* g, Session* s, const std::vector<uint64_t>& edges, uint64_t attr) {
  std::vector<int32_t> all;
  for (uint64_t e : edges) {
    Value v;
    EXPECT_TRUE(g->GetAttribute(s, e, attr, v));
    if (!v.IsNull()) all.push_back(v.GetInt());
  }
  std::sort(all.rbegin(), all.rend());
  if (all.size() > kMax) all.resize(kMax);
  return all;
}

std::vector<int32_t> Values(IndexAutomaticRankEdgeAttribute* r, Session* s, uint64_t node) {
  RankScore::RANK_DATA out[kMax];
  const uint32_t n = r->Extract(s, node, kMax, out);
  std::vector<int32_t> v;
  for (uint32_t i = 0; i < n; ++i) v.push_back(out[i].GetInt());
  return v;
}

TEST(RankIndexThreadsTest, WritersReaderAndASessionIndex) {
  kuvtest::TempDir dir;
  RankDb db;
  ASSERT_TRUE(db.Create(dir.File("threads.kuv")));
  const uint64_t nodeType = db.NodeType(L"N");
  const uint64_t edgeType = db.EdgeType(L"E");
  const uint64_t w = db.Attr(edgeType, L"w", kIntType);
  std::vector<uint64_t> nodes;
  std::vector<std::vector<uint64_t>> edges(kNodes);
  for (int i = 0; i < kNodes; ++i) nodes.push_back(db.Node(nodeType));
  for (int i = 0; i < kNodes; ++i) {
    for (int j = 0; j < kEdgesPerNode; ++j) edges[i].push_back(db.Edge(edgeType, nodes[i], nodes[(i + j) % kNodes]));
  }
  const uint64_t index = db.Index(L"r", w, 2, false, false, kMax);
  ASSERT_NE(index, 0u);
  IndexAutomaticRankEdgeAttribute* rank = db.Rank(index);
  ASSERT_NE(rank, nullptr);

  std::atomic<bool> failed{false};
  std::atomic<int> writing{4};
  std::vector<std::thread> threads;
  // Writer t owns nodes t and t + 4: sets, resets and full lists that lose
  // their entries, in autocommit mode and in transactions.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Session* s = db.db->NewSession();
      Graph* g = s->GetDbGraph();
      uint64_t x = 0x9E3779B97F4A7C15ull * (t + 1);
      for (int k = 0; k < 1500 && !failed; ++k) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        const int node = t + 4 * static_cast<int>(x % 2);
        const uint64_t e = edges[node][(x >> 8) % kEdgesPerNode];
        Value v;
        if ((x >> 20) % 5 != 0) v.SetInt(static_cast<int32_t>((x >> 24) % 50) - 10);
        if (k % 100 == 0 && !s->Begin()) failed = true;
        if (!g->SetAttribute(s, e, w, v)) failed = true;
        if (k % 100 == 99 && !s->Commit()) failed = true;
      }
      if (!s->IsAutocommit()) s->Commit();
      delete s;
      --writing;
    });
  }
  // A reader: every list it sees is ordered and no longer than kMax.
  threads.emplace_back([&] {
    Session* s = db.db->NewSession();
    while (writing > 0 && !failed) {
      for (uint64_t node : nodes) {
        std::vector<int32_t> v = Values(rank, s, node);
        if (v.size() > kMax || !std::is_sorted(v.rbegin(), v.rend())) failed = true;
      }
    }
    delete s;
  });
  // A session with its own attribute and temporary index on the same edges.
  threads.emplace_back([&] {
    Session* s = db.db->NewSession();
    Graph* g = s->GetDbGraph();
    const uint64_t mine = g->NewAttribute(s, kIntType, Graph::Basic, edgeType);
    const uint64_t temp = g->NewIndexAutomaticRankEdgeAttribute(s, L"t", true, mine, 2, false, false, kMax, nullptr);
    if (mine == 0 || temp == 0) {
      failed = true;
      delete s;
      return;
    }
    IndexAutomaticRankEdgeAttribute* r =
        db.impl()->GetRankIndex(db.impl()->GetIndexData(s, temp));
    for (int k = 0; k < 1500 && !failed; ++k) {
      const uint64_t e = edges[k % kNodes][(k * 7) % kEdgesPerNode];
      Value v;
      v.SetInt((k * 31) % 97);
      if (!g->SetAttribute(s, e, mine, v)) failed = true;
    }
    for (int i = 0; i < kNodes && !failed; ++i) {
      if (Values(r, s, nodes[i]) != TopK(g, s, edges[i], mine)) failed = true;
    }
    delete s;
  });
  for (std::thread& t : threads) t.join();
  ASSERT_FALSE(failed);
  for (int i = 0; i < kNodes; ++i) {
    EXPECT_EQ(Values(rank, db.s, nodes[i]), TopK(db.g, db.s, edges[i], w)) << "node " << i;
  }
}

}  // namespace
}  // namespace kuvcore
