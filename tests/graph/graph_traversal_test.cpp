// The traversal queries on real databases against a brute-force adjacency
// model of random graphs: directed and undirected types, loops and
// parallel edges, restricted types, with and without materialised
// neighbours; every direction (3 included), first-only walks, the set
// forms, FindEdge with and without the reversed search and FindEdges with
// limits; again after edges and nodes are dropped and after a reopen
// through two frames.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/graph/graph.h"
#include "core/graph/objects.h"
#include "core/index/bitmap.h"
#include "graph/query_env.h"

namespace kuvcore {
namespace {

using kuvtest::GraphDb;
using kuvtest::Oids;
using kuvtest::Take;
using kuvtest::TempDir;

// Checks graph traversal queries by keeping a plain copy of the graph beside the database and
// comparing answers. Build and Drop make each change in both places, so the node list, the type
// map and the edge map stay in step with the stored graph. CheckAll then asks the database and the
// model the same questions and expects equal sets of oids. The parameterised test runs this after
// building, after dropping and after reopening the file, with one random generator drawn on
// throughout. A last test fixes a three-edge graph by hand to pin down where the materialised and
// walked forms differ.
struct ModelEdge {
  uint64_t tail, head;
};

// A new temporary set of the session holding members.
Objects* SetOf(Session* s, const Oids& members) {
  // The caller owns the returned set and must delete it, as CheckAll does after each query.
  Objects* set = new Objects(s);
  for (uint64_t x : members) EXPECT_TRUE(set->GetStore()->Set_NoLock(set->GetBitmap(), x));
  return set;
}

// What a limited intersection keeps: whole 32-oid clusters in ascending
// order while they fit, then the highest members of the one that passes the
// limit.
Oids Limited(const Oids& all, uint32_t limit) {
  Oids out;
  std::map<uint64_t, std::vector<uint64_t>> clusters;
  for (uint64_t x : all) clusters[x / 32].push_back(x);
  for (const auto& c : clusters) {
    // out never grows past limit, so the subtraction cannot wrap; a limit of 0 stops at the first
    // cluster and gives an empty set.
    const size_t room = limit - out.size();
    if (room == 0) break;
    const auto& xs = c.second;
    // Skips the lowest members of a cluster that does not fit. With 33, 34, 40 and 70 and a limit
    // of 2, the first cluster has three members for two places, so 34 and 40 stay and 70 is never
    // reached.
    for (size_t i = xs.size() > room ? xs.size() - room : 0; i < xs.size(); ++i) out.insert(xs[i]);
  }
  return out;
}

// The order matters: CaseName uses the value as an array index, and the seed is computed from it.
enum class Kind { kDirected, kUndirected, kRestricted };

// Googletest makes a new fixture for each parameter pair, so every case starts with an empty
// model.
class TraversalModelTest : public ::testing::TestWithParam<std::tuple<Kind, bool>> {
 protected:
  Kind kind() const { return std::get<0>(GetParam()); }
  bool neighbors() const { return std::get<1>(GetParam()); }
  bool directed() const { return kind() != Kind::kUndirected; }

  // Makes 60 nodes, 20 of type b_ and 40 of type a_, and 260 edges of the tested type, recording
  // each in the model as it is made.
  void Build(GraphDb& db, std::mt19937_64& rng) {
    Session* s = db.s();
    Graph* g = db.g();
    a_ = g->NewNodeType(s, L"a");
    b_ = g->NewNodeType(s, L"b");
    type_ = kind() == Kind::kRestricted ? g->NewRestrictedEdgeType(s, L"e", a_, b_, neighbors())
                                        : g->NewEdgeType(s, L"e", directed(), neighbors());
    // These edges join the same nodes but stay out of edges_, so a query that ignored the edge
    // type would return oids the model lacks.
    other_ = g->NewEdgeType(s, L"other", true, true);  // edges of another type, never seen
    ASSERT_NE(type_, 0u) << errno;
    for (int i = 0; i < 60; ++i) {
      const uint64_t t = i % 3 == 0 ? b_ : a_;
      const uint64_t n = g->NewNode(s, t);
      ASSERT_NE(n, 0u);
      nodes_.push_back(n);
      typeOf_[n] = t;
    }
    std::vector<uint64_t> as, bs;
    for (uint64_t n : nodes_) (typeOf_[n] == a_ ? as : bs).push_back(n);
    for (int i = 0; i < 260; ++i) {
      uint64_t t, h;
      if (kind() == Kind::kRestricted) {
        t = as[rng() % as.size()];
        h = bs[rng() % bs.size()];
      } else {
        // Hubs, loops and parallel edges come often.
        t = nodes_[rng() % 8 == 0 ? 0 : rng() % nodes_.size()];
        h = rng() % 10 == 0 ? t : nodes_[rng() % nodes_.size()];
      }
      if (rng() % 6 == 0 && !edges_.empty()) {  // a parallel edge
        // Copies the ends of the edge with the highest oid. For a restricted type those ends
        // already run from a_ to b_, so the copy is valid too.
        t = edges_.rbegin()->second.tail;
        h = edges_.rbegin()->second.head;
      }
      const uint64_t e = g->NewEdge(s, t, h, type_);
      ASSERT_NE(e, 0u) << errno;
      edges_[e] = {t, h};
      if (i % 5 == 0) {
        ASSERT_NE(g->NewEdge(s, h, t, other_), 0u);
      }
    }
  }

  // Removes up to 40 edges and then three nodes, from the database and the model alike.
  void Drop(GraphDb& db, std::mt19937_64& rng) {
    for (int i = 0; i < 40 && !edges_.empty(); ++i) {
      auto it = edges_.begin();
      std::advance(it, rng() % edges_.size());
      ASSERT_TRUE(db.g()->Drop(db.s(), it->first)) << errno;
      edges_.erase(it);
    }
    for (int i = 0; i < 3; ++i) {
      // The index starts at 1, so the first node, the hub that Build favours as a tail, is kept.
      const uint64_t n = nodes_[1 + rng() % (nodes_.size() - 1)];
      if (typeOf_.count(n) == 0) continue;
      ASSERT_TRUE(db.g()->Drop(db.s(), n)) << errno;
      typeOf_.erase(n);
      nodes_.erase(std::find(nodes_.begin(), nodes_.end(), n));
      for (auto it = edges_.begin(); it != edges_.end();) {
        // Dropping a node takes its edges along, whichever end it is on. erase returns the next
        // iterator, which keeps the loop valid.
        it = it->second.tail == n || it->second.head == n ? edges_.erase(it) : std::next(it);
      }
    }
  }

  // The model's answers.
  bool Walked(const ModelEdge& e, uint64_t node, int dir) const {
    if (!directed()) return e.tail == node || e.head == node;
    // Any direction other than Outgoing counts as ingoing here, so a walk in direction 3 follows
    // edges that end at the node.
    return dir == Graph::Outgoing ? e.tail == node : e.head == node;
  }
  // Expects an edge that Walked accepted for the same node and direction. A loop gives the node
  // itself, which is then its own neighbour.
  uint64_t Peer(const ModelEdge& e, uint64_t node, int dir) const {
    if (directed()) return dir == Graph::Outgoing ? e.head : e.tail;
    return e.tail == node ? e.head : e.tail;
  }
  Oids Explode(uint64_t node, int dir) const {
    Oids out;
    for (const auto& e : edges_)
      if (Walked(e.second, node, dir)) out.insert(e.first);
    return out;
  }
  Oids Neighbors(uint64_t node, int dir, bool firstOnly) const {
    // Materialised sets take any direction but 1 as outgoing.
    const int d = neighbors() && directed() ? (dir == Graph::Ingoing ? Graph::Ingoing : Graph::Outgoing) : dir;
    Oids out;
    for (const auto& e : edges_) {
      if (!Walked(e.second, node, d)) continue;
      out.insert(Peer(e.second, node, d));
      // edges_ is ordered by oid, so a first-only walk keeps the peer on the matching edge with
      // the lowest oid. Materialised neighbours ignore the flag and give the whole set.
      if (firstOnly && !neighbors()) break;
    }
    return out;
  }
  Oids Between(uint64_t tail, uint64_t head) const {
    Oids out;
    for (const auto& e : edges_) {
      const ModelEdge& x = e.second;
      if ((x.tail == tail && x.head == head) || (!directed() && x.tail == head && x.head == tail)) out.insert(e.first);
    }
    return out;
  }

  // Only reads the graph, so it can run again after every change; the generator moves on, so each
  // run picks other sets and pairs.
  void CheckAll(GraphDb& db, std::mt19937_64& rng) {
    Session* s = db.s();
    Graph* g = db.g();
    for (uint64_t n : nodes_) {
      SCOPED_TRACE(testing::Message() << "node " << n);
      for (int dir : {1, 2, 3}) {
        SCOPED_TRACE(testing::Message() << "direction " << dir);
        EXPECT_EQ(Take(db, s, g->Explode(s, n, type_, dir)), Explode(n, dir));
        EXPECT_EQ(Take(db, s, g->Neighbors(s, n, type_, dir, false)), Neighbors(n, dir, false));
        EXPECT_EQ(Take(db, s, g->Neighbors(s, n, type_, dir, true)), Neighbors(n, dir, true));
      }
    }
    for (int round = 0; round < 6; ++round) {
      Oids pick;
      for (uint64_t n : nodes_)
        if (rng() % 3 == 0) pick.insert(n);
      for (int dir : {1, 2, 3}) {
        for (bool first : {false, true}) {
          Oids want;
          // First-only applies to each node of the set, not to the whole query: the answer is the
          // union of one first neighbour per node.
          for (uint64_t n : pick) {
            Oids one = Neighbors(n, dir, first);
            want.insert(one.begin(), one.end());
          }
          Objects* set = SetOf(s, pick);
          EXPECT_EQ(Take(db, s, g->Neighbors(s, set, type_, dir, first)), want) << dir << first;
          // The query must leave no iterator open on its input set, which is deleted next.
          EXPECT_EQ(set->CountIterators(), 0u);
          delete set;
        }
        Oids want;
        for (uint64_t n : pick) {
          Oids one = Explode(n, dir);
          want.insert(one.begin(), one.end());
        }
        Objects* set = SetOf(s, pick);
        EXPECT_EQ(Take(db, s, g->Explode(s, set, type_, dir)), want) << dir;
        delete set;
      }
    }
    for (int i = 0; i < 300; ++i) {
      // Pairs joined by an edge half of the time, loops among them.
      uint64_t t, h;
      if (i % 2 == 0 && !edges_.empty()) {
        auto it = edges_.begin();
        std::advance(it, rng() % edges_.size());
        // Multiples of 4 ask for the edge's ends swapped, the other even rounds as stored, so the
        // reversed search gets pairs joined only the other way.
        t = i % 4 == 0 ? it->second.head : it->second.tail;
        h = i % 4 == 0 ? it->second.tail : it->second.head;
      } else {
        t = nodes_[rng() % nodes_.size()];
        h = i % 7 == 0 ? t : nodes_[rng() % nodes_.size()];
      }
      SCOPED_TRACE(testing::Message() << "pair " << t << ", " << h);
      const Oids forward = Between(t, h);
      for (bool reversed : {false, true}) {
        // Starts non-zero so that the check for 0 shows that FindEdge wrote the result even when
        // it found nothing.
        uint64_t edge = 7;
        ASSERT_TRUE(g->FindEdge(s, t, h, type_, reversed, edge)) << errno;
        Oids allowed = forward;
        // The reversed search counts only when no forward edge exists. Undirected types need no
        // such step, since Between already matches both orders.
        if (forward.empty() && reversed && directed()) allowed = Between(h, t);
        if (allowed.empty()) {
          EXPECT_EQ(edge, 0u);
        } else if (!directed() && t == h) {
          EXPECT_EQ(edge, *allowed.begin());  // the smallest loop
        } else {
          EXPECT_EQ(allowed.count(edge), 1u) << edge;
        }
      }
      // A restricted type gives nothing for ends of the wrong types. at() finds every node because
      // Drop removes a node's edges and its type entry together.
      const bool typed = kind() != Kind::kRestricted || (typeOf_.at(t) == a_ && typeOf_.at(h) == b_);
      // 0 must give an empty set, and 1000 is above the 260 edges built, so it must give them all.
      for (uint32_t limit : {0u, 1u, 2u, 3u, 1000u}) {
        Oids want;
        if (typed && limit > 0) {
          if (!directed() && t == h) {
            // The largest limit loops.
            for (auto it = forward.rbegin(); it != forward.rend() && want.size() < limit; ++it) want.insert(*it);
          } else {
            want = Limited(forward, limit);
          }
        }
        EXPECT_EQ(Take(db, s, g->FindEdges(s, t, h, type_, limit)), want) << limit;
      }
    }
  }

  uint64_t a_ = 0, b_ = 0, type_ = 0, other_ = 0;
  std::vector<uint64_t> nodes_;
  std::map<uint64_t, uint64_t> typeOf_;
  // Kept in oid order, which first-only walks, the smallest loop and the parallel edges in Build
  // rely on.
  std::map<uint64_t, ModelEdge> edges_;
};

TEST_P(TraversalModelTest, RandomGraphAgainstTheModel) {
  // Gives each of the six cases its own fixed seed, 0 to 5, so a failing graph comes out the same
  // on the next run.
  std::mt19937_64 rng(static_cast<uint64_t>(kind()) * 2 + neighbors());
  TempDir dir;
  const std::string path = dir.File("traversal.kuv");
  {
    // The block ends this database object before the same file is opened again below; the model
    // lives in the fixture and carries over.
    GraphDb db;
    ASSERT_TRUE(db.Create(path));
    Build(db, rng);
    CheckAll(db, rng);
    Drop(db, rng);
    CheckAll(db, rng);
  }
  GraphDb db(2);
  ASSERT_TRUE(db.Open(path));
  CheckAll(db, rng);
}

std::string CaseName(const testing::TestParamInfo<std::tuple<Kind, bool>>& info) {
  const char* kinds[] = {"Directed", "Undirected", "Restricted"};
  return std::string(kinds[static_cast<int>(std::get<0>(info.param))]) +
         (std::get<1>(info.param) ? "Neighbors" : "Walked");
}

INSTANTIATE_TEST_SUITE_P(Types, TraversalModelTest,
                         testing::Combine(testing::Values(Kind::kDirected, Kind::kUndirected, Kind::kRestricted),
                                          testing::Bool()),
                         CaseName);

// The small cases where the direction and the first-only flag tell the
// two forms of neighbours apart.
TEST(TraversalTest, DirectionAndFirstOnlyWithAndWithoutMaterialisedNeighbours) {
  TempDir dir;
  GraphDb db;
  ASSERT_TRUE(db.Create(dir.File("t.kuv")));
  Session* s = db.s();
  Graph* g = db.g();
  const uint64_t node = g->NewNodeType(s, L"n");
  for (bool materialised : {false, true}) {
    SCOPED_TRACE(materialised);
    const uint64_t type = g->NewEdgeType(s, materialised ? L"m" : L"w", true, materialised);
    const uint64_t a = g->NewNode(s, node), b = g->NewNode(s, node), c = g->NewNode(s, node);
    ASSERT_NE(g->NewEdge(s, a, b, type), 0u);
    ASSERT_NE(g->NewEdge(s, c, a, type), 0u);
    ASSERT_NE(g->NewEdge(s, a, c, type), 0u);
    EXPECT_EQ(Take(db, s, g->Neighbors(s, a, type, 2, false)), Oids({b, c}));
    EXPECT_EQ(Take(db, s, g->Neighbors(s, a, type, 1, false)), Oids({c}));
    // Direction 3 reads the stored outgoing set, b and c, when neighbours are materialised; the
    // walk treats it as ingoing and finds only c.
    EXPECT_EQ(Take(db, s, g->Neighbors(s, a, type, 3, false)), materialised ? Oids({b, c}) : Oids({c}));
    EXPECT_EQ(Take(db, s, g->Neighbors(s, a, type, 2, true)), materialised ? Oids({b, c}) : Oids({b}));
    // A stored set is handed out as a view; a walk's result is owned.
    Objects* n = g->Neighbors(s, a, type, 2, false);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->IsTemp(), !materialised);
    delete n;
    Objects* e = g->Explode(s, a, type, 2);
    ASSERT_NE(e, nullptr);
    // Unlike Neighbors, Explode gives a set that is not temporary for both kinds of type.
    EXPECT_FALSE(e->IsTemp());
    delete e;
    // No edge of the type: empty sets.
    const uint64_t lone = g->NewNode(s, node);
    EXPECT_EQ(Take(db, s, g->Explode(s, lone, type, 2)), Oids());
    EXPECT_EQ(Take(db, s, g->Neighbors(s, lone, type, 1, false)), Oids());
  }
}

}  // namespace
}  // namespace kuvcore
