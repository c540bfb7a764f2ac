// Several sessions on threads creating and dropping nodes and edges, in
// autocommit mode and in explicit transactions, with refused calls among
// them (each must give the lock back) and a reader of the counts and of
// the objects meanwhile: no oid is handed out twice, the counts come out
// exact, and every count read is one the graph went through.
#include <atomic>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/graph/graph.h"
#include "graph/graph_db_env.h"

namespace kuvcore {
namespace {

using kuvtest::GraphDb;
using kuvtest::TempDir;

constexpr int kWriters = 4;
constexpr int kRounds = 300;

struct Made {
  std::vector<uint64_t> nodes, edges;
  std::set<uint64_t> dropped;
  int failures = 0;
};

TEST(GraphThreadsTest, SessionsCreateAndDropBesideEachOther) {
  TempDir dir;
  GraphDb db(8);
  ASSERT_TRUE(db.Create(dir.File("threads.kuv")));
  Graph* g = db.g();
  Session* setup = db.s();
  const uint64_t person = g->NewNodeType(setup, L"person");
  const uint64_t place = g->NewNodeType(setup, L"place");
  const uint64_t knows = g->NewEdgeType(setup, L"knows", true, true);
  const uint64_t near = g->NewEdgeType(setup, L"near", false, true);
  const uint64_t at = g->NewRestrictedEdgeType(setup, L"at", person, place, false);
  ASSERT_TRUE(person && place && knows && near && at);
  // Anchors no thread drops: every thread links to them.
  std::vector<uint64_t> anchors;
  for (int i = 0; i < 8; ++i) anchors.push_back(g->NewNode(setup, i % 2 ? place : person));

  std::vector<Session*> sessions;
  for (int w = 0; w < kWriters; ++w) {
    sessions.push_back(db.NewSession());
    ASSERT_NE(sessions.back(), nullptr);
  }
  Session* reader = db.NewSession();
  ASSERT_NE(reader, nullptr);
  // Upper bounds of the counts: what all writers could have made.
  const uint64_t maxNodes = anchors.size() + kWriters * kRounds * 2;
  const uint64_t maxEdges = kWriters * kRounds * 3;

  std::vector<Made> made(kWriters);
  std::atomic<int> running{kWriters};
  std::atomic<int> badReads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      Session* s = sessions[w];
      Made& mine = made[w];
      for (int round = 0; round < kRounds; ++round) {
        const bool explicitTx = round % 3 == 0;
        if (explicitTx && !s->Begin()) ++mine.failures;
        const uint64_t a = g->NewNode(s, person);
        const uint64_t b = g->NewNode(s, round % 2 ? place : person);
        if (a == 0 || b == 0) ++mine.failures;
        mine.nodes.push_back(a);
        mine.nodes.push_back(b);
        const uint64_t anchor = anchors[(round + w) % anchors.size()];
        const uint64_t edges[3] = {g->NewEdge(s, a, b, knows), g->NewEdge(s, b, anchor, near),
                                   g->NewEdge(s, a, anchors[1], at)};
        for (uint64_t e : edges) {
          if (e == 0) ++mine.failures;
          mine.edges.push_back(e);
        }
        // Refused calls: each gives the lock back (else the others hang).
        if (g->NewNode(s, 0) != 0 || g->NewEdge(s, a, b, person) != 0 || g->Drop(s, 5)) ++mine.failures;
        if (round % 4 == 1) {
          // The node with its edges to b and to the anchor.
          if (!g->Drop(s, b)) ++mine.failures;
          mine.dropped.insert({b, edges[0], edges[1]});
        } else if (round % 4 == 2) {
          if (!g->Drop(s, edges[2])) ++mine.failures;
          mine.dropped.insert(edges[2]);
        }
        if (explicitTx && !s->Commit()) ++mine.failures;
        if (s->GetState() != TxLock::Unlocked) ++mine.failures;
      }
      running.fetch_sub(1);
    });
  }
  threads.emplace_back([&] {
    while (running.load() > 0) {
      // Read without the lock: a torn read would pass the bounds.
      if (g->Nodes(reader) > maxNodes || g->Edges(reader) > maxEdges) ++badReads;
      if (g->GetObjectType(reader, anchors[1]) != place) ++badReads;
      Graph::Edge ends;
      if (g->GetEdge(reader, anchors[0], ends)) ++badReads;  // a node, never an edge
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(badReads.load(), 0);

  std::set<uint64_t> all(anchors.begin(), anchors.end());
  uint64_t nodes = anchors.size(), edges = 0;
  for (const Made& m : made) {
    EXPECT_EQ(m.failures, 0);
    for (uint64_t n : m.nodes) {
      EXPECT_TRUE(all.insert(n).second) << "oid handed out twice: " << n;
      nodes += m.dropped.count(n) ? 0 : 1;
    }
    for (uint64_t e : m.edges) {
      EXPECT_TRUE(all.insert(e).second) << "oid handed out twice: " << e;
      edges += m.dropped.count(e) ? 0 : 1;
    }
  }
  EXPECT_EQ(g->Nodes(setup), nodes);
  EXPECT_EQ(g->Edges(setup), edges);
  Graph::Type t;
  uint64_t typed = 0;
  for (uint64_t type : {person, place, knows, near, at}) {
    ASSERT_TRUE(g->GetType(setup, type, &t, nullptr));
    typed += t.objects;
  }
  EXPECT_EQ(typed, nodes + edges);
  for (const Made& m : made) {
    for (uint64_t n : m.nodes) EXPECT_EQ(g->GetObjectType(setup, n) != 0, m.dropped.count(n) == 0) << n;
    for (uint64_t e : m.edges) EXPECT_EQ(g->GetObjectType(setup, e) != 0, m.dropped.count(e) == 0) << e;
  }
}

}  // namespace
}  // namespace kuvcore
