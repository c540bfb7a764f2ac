// Type operations on a real database: the structures each kind of edge
// type gets and keeps across a reopen, descriptions and listings, the
// refusals of RemoveType and then its effects, and an edge type whose
// structures cannot all be made.
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/graph/db_graph_impl.h"
#include "core/graph/graph.h"
#include "core/graph/schema_tx.h"
#include "core/index/bitmap_view.h"
#include "core/storage/structure_mngr_dynamic.h"
#include "core/structures/edge_clusters.h"
#include "core/structures/oid_generator.h"
#include "graph/catalogue_env.h"
#include "graph/graph_db_env.h"

namespace kuvcore {
namespace {

using kuvtest::GraphDb;
using kuvtest::TempDir;

// Which structures an edge type holds, as sids in its record and open in
// its holder: tails, heads, clusters, out-, in-neighbours.
std::vector<bool> StructuresOf(Schema::TypeData* t) {
  return {t->GetTails() != nullptr && t->GetTailsSid() == t->GetTails()->GetSid(),
          t->GetHeads() != nullptr && t->GetHeadsSid() == t->GetHeads()->GetSid(),
          t->GetClusters() != nullptr && t->GetClustersSid() == t->GetClusters()->GetSid(),
          t->GetOutNeighbors() != nullptr && t->GetOutNeighborsSid() == t->GetOutNeighbors()->GetSid(),
          t->GetInNeighbors() != nullptr && t->GetInNeighborsSid() == t->GetInNeighbors()->GetSid()};
}

TEST(GraphTypesTest, EdgeTypesGetTheirStructuresAndKeepThemAcrossReopen) {
  TempDir dir;
  const std::string path = dir.File("types.kuv");
  struct Kind {
    const wchar_t* name;
    bool directed, neighbors;
    uint32_t flags;
    std::vector<bool> structures;
  } kinds[] = {
      {L"dn", true, true, 0x13, {true, true, true, true, true}},
      {L"d", true, false, 0x03, {true, true, true, false, false}},
      {L"un", false, true, 0x11, {true, true, true, true, false}},
      {L"u", false, false, 0x01, {true, true, true, false, false}},
  };
  std::vector<uint64_t> ids;
  uint64_t person = 0, place = 0, visits = 0;
  {
    GraphDb db;
    ASSERT_TRUE(db.Create(path));
    Graph* g = db.g();
    person = g->NewNodeType(db.s(), L"person");
    place = g->NewNodeType(db.s(), L"place");
    for (const Kind& k : kinds) ids.push_back(g->NewEdgeType(db.s(), k.name, k.directed, k.neighbors));
    visits = g->NewRestrictedEdgeType(db.s(), L"visits", person, place, true);
    ASSERT_NE(visits, 0u);
    for (int i = 0; i < 3; ++i) g->NewNode(db.s(), person);
  }
  GraphDb db(2);
  ASSERT_TRUE(db.Open(path));
  Graph* g = db.g();
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    Schema::TypeData* t = db.Type(ids[i]);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->GetFlags(), kinds[i].flags);
    EXPECT_EQ(StructuresOf(t), kinds[i].structures);
    Graph::Type d;
    String name;
    ASSERT_TRUE(g->GetType(db.s(), ids[i], &d, &name));
    EXPECT_EQ(name, kinds[i].name);
    EXPECT_TRUE(d.edge && !d.node && !d.restricted);
    EXPECT_EQ(d.directed, kinds[i].directed);
    EXPECT_EQ(d.neighbors, kinds[i].neighbors);
    EXPECT_EQ(d.objects, 0u);
  }
  // Restricted types are directed and name their ends.
  Graph::Type d;
  ASSERT_TRUE(g->GetType(db.s(), visits, &d, nullptr));
  EXPECT_TRUE(d.edge && d.directed && d.restricted && d.neighbors);
  EXPECT_EQ(d.tail, person);
  EXPECT_EQ(d.head, place);
  EXPECT_EQ(db.Type(visits)->GetFlags(), 0x1Bu);
  EXPECT_EQ(StructuresOf(db.Type(visits)), (std::vector<bool>{true, true, true, true, true}));
  ASSERT_TRUE(g->GetType(db.s(), person, &d, nullptr));
  EXPECT_TRUE(d.node && !d.edge);
  EXPECT_EQ(d.objects, 3u);
  EXPECT_EQ(d.tail, 0u);

  EXPECT_EQ(g->FindType(db.s(), L"un"), ids[2]);
  EXPECT_EQ(g->FindType(db.s(), L"nothing"), 0u);
  // Listings in name order; either vector alone.
  std::vector<uint64_t> nodes, edges;
  g->GetTypes(db.s(), &nodes, &edges);
  EXPECT_EQ(nodes, (std::vector<uint64_t>{person, place}));
  EXPECT_EQ(edges, (std::vector<uint64_t>{ids[1], ids[0], ids[3], ids[2], visits}));
  std::vector<uint64_t> only = {42};
  g->GetTypes(db.s(), nullptr, &only);
  EXPECT_EQ(only, edges);
}

class RemoveTypeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.Create(dir_.File("remove.kuv")));
    tx_ = db_.s();
    Graph* g = db_.g();
    A = g->NewNodeType(tx_, L"A");
    B = g->NewNodeType(tx_, L"B");
    C = g->NewNodeType(tx_, L"C");
    E = g->NewEdgeType(tx_, L"E", false, true);
    R = g->NewRestrictedEdgeType(tx_, L"R", A, B, false);
    a1 = g->NewNode(tx_, A);
    c1 = g->NewNode(tx_, C);
    c2 = g->NewNode(tx_, C);
    for (int i = 0; i < 3; ++i) edges_.push_back(g->NewEdge(tx_, a1, i == 2 ? a1 : c1, E));
    ASSERT_TRUE(A && B && C && E && R && a1 && c1 && c2);
  }

  bool Refused(uint64_t type, unsigned code, const std::string& message) {
    const uint64_t nodes = db_.g()->Nodes(tx_), edges = db_.g()->Edges(tx_);
    errno = 0;
    const bool refused = !db_.g()->RemoveType(tx_, type);
    EXPECT_EQ(errno, static_cast<int>(code));
    EXPECT_EQ(log_.log.At(LogLevel::kSevere).back(), message);
    EXPECT_NE(db_.Type(type), nullptr);
    EXPECT_EQ(db_.g()->Nodes(tx_), nodes);
    EXPECT_EQ(db_.g()->Edges(tx_), edges);
    EXPECT_EQ(tx_->GetState(), TxLock::Unlocked);
    return refused;
  }

  kuvtest::ScopedLog log_;
  TempDir dir_;
  GraphDb db_;
  Session* tx_ = nullptr;
  uint64_t A = 0, B = 0, C = 0, E = 0, R = 0, a1 = 0, c1 = 0, c2 = 0;
  std::vector<uint64_t> edges_;
};

TEST_F(RemoveTypeTest, RefusalsComeBeforeAnyChange) {
  const std::string n = "The type ";
  // Its own attribute (entered in the catalogue as the attribute
  // operations enter it).
  uint64_t attr = 0;
  Schema::AttrData* x = db_.schema()->GetAttributes()->Add(L"//C//x", attr);
  ASSERT_NE(x, nullptr);
  x->SetOwner(C);
  x->SetDataType(kIntType);
  EXPECT_TRUE(Refused(C, 20, n + std::to_string(C) + " can not be removed because it still has attributes."));
  ASSERT_TRUE(db_.schema()->GetAttributes()->Remove(attr));
  // Named by a restricted type, which has no edges.
  EXPECT_TRUE(Refused(B, 20, n + std::to_string(B) + " can not be removed because it is still used by restricted edge types."));
  // Its nodes still have edges of an unrestricted type.
  EXPECT_TRUE(Refused(C, 20, n + std::to_string(C) + " can not be removed because it is still used by unrestricted edge types."));
  // Live views of its object set or of its edge structures' stores.
  BitmapView view;
  ASSERT_TRUE(view.Attach(db_.ObjectStore(), db_.Type(B)->GetObjects()));
  ASSERT_TRUE(db_.g()->RemoveType(tx_, R));
  EXPECT_TRUE(Refused(B, 5, n + std::to_string(B) + " can not be removed because object sets still view it."));
  view.Release();
  ASSERT_TRUE(view.Attach(db_.Type(E)->GetOutNeighbors()->GetBitmapStore(), 1));
  EXPECT_TRUE(Refused(E, 5, n + std::to_string(E) + " can not be removed because object sets still view it."));
  view.Release();
  EXPECT_TRUE(db_.g()->RemoveType(tx_, B));
}

TEST_F(RemoveTypeTest, RemovalTakesTheTypeWithWhatItOwns) {
  Graph* g = db_.g();
  OidGenerator* gen = db_.schema()->GetOidGenerator();
  const uint64_t edgeBlock = oid_block::BlockOf(edges_[0]);
  // A second block of E, so that every block loses its owner.
  uint64_t last = 0;
  for (int i = 0; i < 1100; ++i) last = g->NewEdge(tx_, c2, c2, E);
  const uint64_t secondBlock = oid_block::BlockOf(last);
  ASSERT_NE(secondBlock, edgeBlock);
  ASSERT_EQ(g->Edges(tx_), 1103u);
  const uint64_t structuresBefore = db_.schema()->Bytes(false);

  ASSERT_TRUE(g->RemoveType(tx_, E));
  EXPECT_EQ(g->Edges(tx_), 0u);
  EXPECT_EQ(g->Nodes(tx_), 3u);
  EXPECT_EQ(g->FindType(tx_, L"E"), 0u);
  EXPECT_EQ(gen->TypeOf(edges_[0]), 0u);
  EXPECT_EQ(gen->TypeOf(last), 0u);
  EXPECT_LT(db_.schema()->Bytes(false), structuresBefore);
  errno = 0;
  EXPECT_EQ(g->GetObjectType(tx_, edges_[1]), 0u);
  EXPECT_EQ(errno, 12);

  // The id comes back for a new type; the old oids stay dead.
  const uint64_t F = g->NewEdgeType(tx_, L"F", true, false);
  EXPECT_EQ(F, E);
  EXPECT_EQ(g->GetObjectType(tx_, edges_[0]), 0u);
  EXPECT_EQ(g->GetObjectType(tx_, last), 0u);
  const uint64_t f = g->NewEdge(tx_, c1, c2, F);
  EXPECT_GT(oid_block::BlockOf(f), secondBlock);

  // C's nodes have no edges left: C goes with its nodes.
  ASSERT_TRUE(g->Drop(tx_, f));
  ASSERT_TRUE(g->RemoveType(tx_, C));
  EXPECT_EQ(g->Nodes(tx_), 1u);
  EXPECT_EQ(g->GetObjectType(tx_, c1), 0u);
  std::vector<uint64_t> nodes;
  g->GetTypes(tx_, &nodes, nullptr);
  EXPECT_EQ(nodes, (std::vector<uint64_t>{A, B}));
}

// A Tx over a catalogue of its own, for a graph built on a manager that
// can be made to refuse: the lock is the database's, the session side is
// the storage's.
class CatalogueTx : public Tx {
 public:
  CatalogueTx(TxLock* lock, SchemaTx* schema, Bitmap* temp) : Tx(lock), schema_(schema), temp_(temp) {}
  SchemaTx* GetSchema() override { return schema_; }
  Bitmap* GetTempBitmap() override { return temp_; }
  void Register(Objects*) override {}
  void Unregister(Objects*) override {}
  void Register(Values*) override {}
  void Unregister(Values*) override {}

 private:
  SchemaTx* schema_;
  Bitmap* temp_;
};

// An edge type whose structures cannot all be made leaves no entry, no
// record and no owned block behind.
TEST(GraphTypesFailureTest, EdgeTypeWithoutAllItsStructuresIsNotLeft) {
  TempDir dir;
  GraphDb db;
  ASSERT_TRUE(db.Create(dir.File("fail.kuv")));
  DatabaseStorage& storage = db.db()->GetStorage();
  kuvtest::FailingMngr failing(storage.GetDynamicMngr());
  GraphImpl graph(storage.GetCache(), 7, storage.GetPool());
  ASSERT_TRUE(graph.Init(&failing, kNoSid));
  PoolTemporary* pool = nullptr;
  StructureMngrTemp* mngr = nullptr;
  ASSERT_TRUE(storage.OpenSession(pool, mngr));
  {
    SchemaTx schema(graph.GetSchema(), pool, mngr);
    Bitmap temp(pool, mngr, kNoSid);
    CatalogueTx tx(db.db()->GetTxLock(), &schema, &temp);
    OidGenerator* gen = graph.GetSchema()->GetOidGenerator();
    // Each allocation of the type's making in turn: the entry's records,
    // the object set, the block, then the structures.
    uint64_t made = 0;
    int afterBlock = 0;  // refusals met once the type had its block
    for (int n = 1; made == 0 && n < 200; ++n) {
      SCOPED_TRACE(n);
      const uint64_t blocks = gen->Count();
      failing.FailAlloc(n);
      errno = 0;
      made = graph.NewEdgeType(&tx, L"E", true, true);
      failing.Heal();
      if (made != 0) break;
      EXPECT_EQ(errno, 36);
      EXPECT_EQ(graph.GetSchema()->GetTypes()->Count(), 0u);
      EXPECT_EQ(graph.FindType(&tx, L"E"), 0u);
      for (uint64_t b = 1; b <= gen->Count(); ++b) EXPECT_EQ(gen->TypeOf(b << 10), 0u) << b;
      EXPECT_LE(gen->Count(), blocks + 1);
      afterBlock += gen->Count() > blocks ? 1 : 0;
      EXPECT_EQ(tx.GetState(), TxLock::Unlocked);
    }
    ASSERT_NE(made, 0u);
    EXPECT_GE(afterBlock, 5);  // one per structure at least
    EXPECT_EQ(StructuresOf(graph.GetSchema()->GetTypes()->Get(made)),
              (std::vector<bool>{true, true, true, true, true}));
  }
  storage.CloseSession(pool, mngr);
}

}  // namespace
}  // namespace kuvcore
