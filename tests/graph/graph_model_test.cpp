// The node and edge operations against a model: random creations of nodes
// and edges (directed, undirected, with and without neighbours,
// restricted, loops, parallel edges), drops of nodes and edges and type
// removals, compared after each batch with a model of per-type multimaps
// from (tail, head) to edge: counts, types, ends, peers, every link set and
// every link's pair count. Again after a reopen through two frames, and
// across builds: one build writes, the other replays the same run for its
// model, reopens the file, checks it and goes on.
#include <cstdint>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/graph/db_graph_impl.h"
#include "core/graph/graph.h"
#include "core/structures/elink.h"
#include "core/structures/oid_block.h"
#include "core/structures/oid_generator.h"
#include "graph/graph_db_env.h"

namespace kuvcore {
namespace {

using kuvtest::GraphDb;
using kuvtest::Members;
using kuvtest::TempDir;

// splitmix64: the same sequence on every build.
struct Rng {
  uint64_t s;
  uint64_t Next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return Next() % n; }
};

struct EdgeType {
  uint64_t id;
  bool directed, neighbors;
  uint64_t tailType = 0, headType = 0;  // restricted when not 0
  std::multimap<std::pair<uint64_t, uint64_t>, uint64_t> edges;
};

struct Model {
  std::vector<uint64_t> nodeTypes;
  std::vector<EdgeType> edgeTypes;
  std::map<uint64_t, uint64_t> nodes;                            // node -> type
  std::map<uint64_t, std::pair<size_t, Graph::Edge>> edges;      // edge -> (edge type index, ends)
  std::set<uint64_t> dead;
  int names = 0;
  Rng rng{2026};
};

template <class C>
auto Pick(Rng& rng, const C& c) -> decltype(c.begin()) {
  return std::next(c.begin(), static_cast<long>(rng.Below(c.size())));
}

// The oid the next object of a type gets, from its record.
uint64_t NextOid(GraphDb& db, uint64_t type) {
  Schema::TypeData* t = db.Type(type);
  if (t->GetUsedSlots() < OID_BLOCK_SIZE) return oid_block::FirstOidOf(t->GetCurrentBlock()) + t->GetUsedSlots();
  return oid_block::FirstOidOf(db.schema()->GetOidGenerator()->Count() + 1);
}

class Driver {
 public:
  Driver(GraphDb& db, Model& m) : db_(db), m_(m), g_(db.g()), tx_(db.s()) {}

  void Setup() {
    for (int i = 0; i < 3; ++i) NewNodeType();
    const bool kinds[4][2] = {{true, true}, {true, false}, {false, true}, {false, false}};
    for (const auto& k : kinds) NewEdgeType(k[0], k[1]);
    EdgeType r{g_->NewRestrictedEdgeType(tx_, L"r", m_.nodeTypes[0], m_.nodeTypes[1], true), true, true,
               m_.nodeTypes[0], m_.nodeTypes[1], {}};
    ASSERT_NE(r.id, 0u);
    m_.edgeTypes.push_back(r);
  }

  void Batch(int ops, bool explicitTx) {
    if (explicitTx) {
      ASSERT_TRUE(tx_->Begin());
    }
    for (int i = 0; i < ops; ++i) {
      const uint64_t dice = m_.rng.Below(1000);
      if (dice < 280 || m_.nodes.size() < 4) {
        NewNode();
      } else if (dice < 780) {
        NewEdge();
      } else if (dice < 910) {
        DropEdge();
      } else if (dice < 994) {
        DropNode();
      } else if (dice < 998) {
        RemoveNodeType();
      } else {
        RemoveEdgeType();
      }
      if (::testing::Test::HasFatalFailure()) break;
    }
    if (explicitTx) {
      ASSERT_TRUE(tx_->Commit());
    }
    EXPECT_EQ(tx_->GetState(), TxLock::Unlocked);
  }

 private:
  std::wstring Name() { return L"t" + std::to_wstring(m_.names++); }

  void NewNodeType() {
    const uint64_t id = g_->NewNodeType(tx_, Name().c_str());
    ASSERT_NE(id, 0u);
    m_.nodeTypes.push_back(id);
  }

  void NewEdgeType(bool directed, bool neighbors) {
    EdgeType t{g_->NewEdgeType(tx_, Name().c_str(), directed, neighbors), directed, neighbors, 0, 0, {}};
    ASSERT_NE(t.id, 0u);
    m_.edgeTypes.push_back(t);
  }

  void NewNode() {
    const uint64_t type = *Pick(m_.rng, m_.nodeTypes);
    const uint64_t expected = NextOid(db_, type);
    const uint64_t oid = g_->NewNode(tx_, type);
    ASSERT_EQ(oid, expected);
    m_.nodes[oid] = type;
  }

  uint64_t NodeOf(uint64_t type) {
    std::vector<uint64_t> of;
    for (const auto& n : m_.nodes)
      if (type == 0 || n.second == type) of.push_back(n.first);
    return of.empty() ? 0 : *Pick(m_.rng, of);
  }

  void NewEdge() {
    const size_t k = m_.rng.Below(m_.edgeTypes.size());
    EdgeType& t = m_.edgeTypes[k];
    uint64_t tail = NodeOf(t.tailType);
    uint64_t head = NodeOf(t.headType);
    const uint64_t dice = m_.rng.Below(10);
    if (dice == 0 && t.tailType == 0) {
      head = tail;  // a loop
    } else if (dice == 1 && !t.edges.empty()) {
      std::tie(tail, head) = Pick(m_.rng, t.edges)->first;  // a parallel edge
    }
    if (tail == 0 || head == 0) return;
    const uint64_t expected = NextOid(db_, t.id);
    const uint64_t e = g_->NewEdge(tx_, tail, head, t.id);
    ASSERT_EQ(e, expected);
    t.edges.emplace(std::make_pair(tail, head), e);
    Graph::Edge ends;
    ends.tail = tail;
    ends.head = head;
    m_.edges[e] = {k, ends};
  }

  void ForgetEdge(uint64_t e) {
    auto it = m_.edges.find(e);
    EdgeType& t = m_.edgeTypes[it->second.first];
    auto range = t.edges.equal_range({it->second.second.tail, it->second.second.head});
    for (auto j = range.first; j != range.second; ++j) {
      if (j->second == e) {
        t.edges.erase(j);
        break;
      }
    }
    m_.edges.erase(it);
    m_.dead.insert(e);
  }

  void DropEdge() {
    if (m_.edges.empty()) return;
    const uint64_t e = Pick(m_.rng, m_.edges)->first;
    ASSERT_TRUE(g_->Drop(tx_, e));
    ForgetEdge(e);
  }

  void DropNode() {
    const uint64_t n = Pick(m_.rng, m_.nodes)->first;
    ASSERT_TRUE(g_->Drop(tx_, n));
    std::vector<uint64_t> gone;
    for (const auto& e : m_.edges)
      if (e.second.second.tail == n || e.second.second.head == n) gone.push_back(e.first);
    for (uint64_t e : gone) ForgetEdge(e);
    m_.nodes.erase(n);
    m_.dead.insert(n);
  }

  // A node type goes when no restricted type names it and none of its
  // nodes has an edge; it is replaced by a new one (which may take its id).
  void RemoveNodeType() {
    const size_t k = m_.rng.Below(m_.nodeTypes.size());
    const uint64_t type = m_.nodeTypes[k];
    bool used = false;
    for (const EdgeType& t : m_.edgeTypes) used = used || t.tailType == type || t.headType == type;
    for (const auto& e : m_.edges) {
      used = used || m_.nodes.at(e.second.second.tail) == type || m_.nodes.at(e.second.second.head) == type;
    }
    errno = 0;
    ASSERT_EQ(g_->RemoveType(tx_, type), !used);
    if (used) {
      EXPECT_EQ(errno, 20);
      return;
    }
    for (auto it = m_.nodes.begin(); it != m_.nodes.end();) {
      if (it->second == type) {
        m_.dead.insert(it->first);
        it = m_.nodes.erase(it);
      } else {
        ++it;
      }
    }
    m_.nodeTypes.erase(m_.nodeTypes.begin() + static_cast<long>(k));
    NewNodeType();
  }

  // An unrestricted edge type goes with its edges; a new one of another
  // kind takes its place.
  void RemoveEdgeType() {
    const size_t k = m_.rng.Below(m_.edgeTypes.size() - 1);  // the restricted one is last
    const EdgeType t = m_.edgeTypes[k];
    ASSERT_TRUE(g_->RemoveType(tx_, t.id));
    std::vector<uint64_t> gone;
    for (const auto& e : t.edges) gone.push_back(e.second);
    for (uint64_t e : gone) ForgetEdge(e);
    const bool directed = m_.rng.Below(2) == 0, neighbors = m_.rng.Below(2) == 0;
    m_.edgeTypes[k] = EdgeType{g_->NewEdgeType(tx_, Name().c_str(), directed, neighbors), directed, neighbors, 0, 0, {}};
    ASSERT_NE(m_.edgeTypes[k].id, 0u);
  }

  GraphDb& db_;
  Model& m_;
  Graph* g_;
  Session* tx_;
};

// The sets each link of a type should hold, per node key.
struct Expected {
  std::map<uint64_t, std::set<uint64_t>> tails, heads, out, in;
};

Expected ExpectedSets(const EdgeType& t) {
  Expected x;
  for (const auto& e : t.edges) {
    const uint64_t a = e.first.first, b = e.first.second, id = e.second;
    x.tails[a].insert(id);
    if (t.directed) {
      x.heads[b].insert(id);
    } else if (a == b) {
      x.heads[a].insert(id);
    } else {
      x.tails[b].insert(id);
    }
    if (t.neighbors) {
      x.out[a].insert(b);
      (t.directed ? x.in : x.out)[b].insert(a);
    }
  }
  return x;
}

uint64_t Pairs(const std::map<uint64_t, std::set<uint64_t>>& sets) {
  uint64_t n = 0;
  for (const auto& s : sets) n += s.second.size();
  return n;
}

void Verify(GraphDb& db, const Model& m) {
  Graph* g = db.g();
  Session* tx = db.s();
  ASSERT_EQ(g->Nodes(tx), m.nodes.size());
  ASSERT_EQ(g->Edges(tx), m.edges.size());
  for (const auto& n : m.nodes) ASSERT_EQ(g->GetObjectType(tx, n.first), n.second) << n.first;
  for (const auto& e : m.edges) {
    const EdgeType& t = m.edgeTypes[e.second.first];
    const Graph::Edge& want = e.second.second;
    ASSERT_EQ(g->GetObjectType(tx, e.first), t.id) << e.first;
    Graph::Edge ends;
    ASSERT_TRUE(g->GetEdge(tx, e.first, ends));
    ASSERT_EQ(ends.tail, want.tail);
    ASSERT_EQ(ends.head, want.head);
    ASSERT_EQ(g->GetEdgePeer(tx, e.first, want.tail), want.head);
    ASSERT_EQ(g->GetEdgePeer(tx, e.first, want.head), want.tail);
  }
  for (uint64_t d : m.dead) ASSERT_EQ(g->GetObjectType(tx, d), 0u) << d;
  // Every key a link may hold: the live nodes and the dropped ones.
  std::set<uint64_t> keys(m.dead.begin(), m.dead.end());
  for (const auto& n : m.nodes) keys.insert(n.first);
  for (const EdgeType& t : m.edgeTypes) {
    SCOPED_TRACE(t.id);
    Schema::TypeData* d = db.Type(t.id);
    ASSERT_NE(d, nullptr);
    Graph::Type info;
    ASSERT_TRUE(g->GetType(tx, t.id, &info, nullptr));
    EXPECT_EQ(info.objects, t.edges.size());
    const Expected x = ExpectedSets(t);
    struct {
      ELink* link;
      const std::map<uint64_t, std::set<uint64_t>>* sets;
    } links[] = {{d->GetTails(), &x.tails},
                 {d->GetHeads(), &x.heads},
                 {d->GetOutNeighbors(), &x.out},
                 {d->GetInNeighbors(), &x.in}};
    for (int l = 0; l < 4; ++l) {
      SCOPED_TRACE(l);
      if (links[l].link == nullptr) {
        EXPECT_TRUE(links[l].sets->empty());
        continue;
      }
      EXPECT_EQ(links[l].link->Count(), Pairs(*links[l].sets));
      for (uint64_t k : keys) {
        auto it = links[l].sets->find(k);
        ASSERT_EQ(Members(links[l].link, k), it == links[l].sets->end() ? std::set<uint64_t>() : it->second)
            << "key " << k;
      }
    }
  }
  for (uint64_t type : m.nodeTypes) {
    Graph::Type info;
    ASSERT_TRUE(g->GetType(tx, type, &info, nullptr));
    uint64_t n = 0;
    for (const auto& node : m.nodes) n += node.second == type ? 1 : 0;
    EXPECT_EQ(info.objects, n);
  }
}

// The run every test and both builds share: setup and six batches, the
// odd ones inside an explicit transaction.
void Play(GraphDb& db, Model& m, int batches, bool setup) {
  Driver d(db, m);
  if (setup) d.Setup();
  for (int b = 0; b < batches && !::testing::Test::HasFatalFailure(); ++b) {
    SCOPED_TRACE(b);
    d.Batch(500, b % 2 == 1);
    Verify(db, m);
  }
}

TEST(GraphModelTest, RandomOperationsMatchTheModelAndSurviveAReopen) {
  TempDir dir;
  const std::string path = dir.File("model.kuv");
  Model m;
  {
    GraphDb db;
    ASSERT_TRUE(db.Create(path));
    Play(db, m, 6, true);
  }
  ASSERT_FALSE(HasFatalFailure());
  GraphDb db(2);
  ASSERT_TRUE(db.Open(path));
  Verify(db, m);
  Play(db, m, 2, false);
}

const char kFixture[] = "graph_model.kuv";

TEST(GraphModelTest, CrossBuildWritesFixture) {
  if (kuvtest::CrossDir().empty()) GTEST_SKIP() << "KUV_CROSS_DIR not set";
  TempDir dir;
  const std::string path = dir.File(kFixture);
  {
    Model m;
    GraphDb db;
    ASSERT_TRUE(db.Create(path));
    Play(db, m, 6, true);
  }
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(kuvtest::PublishCrossFixture(path, kFixture));
}

TEST(GraphModelTest, CrossBuildReadsOtherWidthsFixture) {
  const std::string found = kuvtest::OtherWidthFixture(kFixture);
  if (found.empty()) GTEST_SKIP() << "no fixture from the other width's build";
  TempDir dir;
  // The same run here gives the model (and the same oids).
  Model m;
  {
    GraphDb scratch;
    ASSERT_TRUE(scratch.Create(dir.File("replay.kuv")));
    Play(scratch, m, 6, true);
  }
  ASSERT_FALSE(HasFatalFailure());
  const std::string path = dir.File(kFixture);
  ASSERT_TRUE(kuvtest::CopyFile(found, path));
  {
    GraphDb db(2);
    ASSERT_TRUE(db.Open(path));
    Verify(db, m);
    Play(db, m, 2, false);
  }
  GraphDb db(2);
  ASSERT_TRUE(db.Open(path));
  Verify(db, m);
}

}  // namespace
}  // namespace kuvcore
