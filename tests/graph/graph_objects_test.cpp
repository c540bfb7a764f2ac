// The graph object and its node and edge operations on a real database:
// the stored records of a new graph, golden oids across blocks, the
// refusals of bad input (which change nothing and leave the lock free),
// the allocation's refusals, and drops that stop before or between writes.
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/base/record.h"
#include "core/graph/db_graph_impl.h"
#include "core/graph/graph.h"
#include "core/graph/schema_tx.h"
#include "core/index/bitmap_block.h"
#include "core/storage/db_header.h"
#include "core/storage/structure_mngr.h"
#include "core/storage/structure_mngr_dynamic.h"
#include "core/structures/edge_clusters.h"
#include "core/structures/oid_generator.h"
#include "graph/graph_db_env.h"

namespace kuvcore {
namespace {

using kuvtest::GraphDb;
using kuvtest::Members;
using kuvtest::TempDir;

std::vector<uint8_t> Record(GraphDb& db, uint64_t sid, uint32_t bytes) {
  StructureMngr* m = db.db()->GetStorage().GetDynamicMngr();
  Extent* h = nullptr;
  const uint8_t* p = static_cast<const uint8_t*>(m->Lock(sid, h));
  EXPECT_NE(p, nullptr);
  std::vector<uint8_t> out(p, p + (p == nullptr ? 0 : bytes));
  m->Unlock(h);
  return out;
}

TEST(GraphObjectTest, NewGraphRecordsAndGoldenOids) {
  TempDir dir;
  const std::string path = dir.File("golden.kuv");
  uint64_t a = 0, b = 0, knows = 0;
  {
    GraphDb db;
    ASSERT_TRUE(db.Create(path));
    // The header names the root, the root the slot; the slot holds the
    // catalogue's four sids and two zero counts.
    const uint64_t root = db.db()->GetHeader()->GetGraphRoot();
    EXPECT_EQ(root, db.impl()->GetRootSid());
    std::vector<uint8_t> r = Record(db, root, 8);
    EXPECT_EQ(rec::LoadU64(r.data(), 0), db.impl()->GetSlotSid());
    std::vector<uint8_t> slot = Record(db, db.impl()->GetSlotSid(), 48);
    SchemaPersistent* s = db.schema();
    const uint64_t parts[4] = {s->GetOidGenerator()->GetSid(), s->GetTypes()->GetSid(),
                               s->GetAttributes()->GetSid(), s->GetIndexes()->GetSid()};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(rec::LoadU64(slot.data(), 8 * i), parts[i]) << i;
    EXPECT_EQ(rec::LoadU64(slot.data(), 32), 0u);
    EXPECT_EQ(rec::LoadU64(slot.data(), 40), 0u);

    Session* tx = db.s();
    Graph* g = db.g();
    a = g->NewNodeType(tx, L"a");
    knows = g->NewEdgeType(tx, L"knows", true, false);
    b = g->NewNodeType(tx, L"b");
    EXPECT_EQ(a, 2u);
    EXPECT_EQ(knows, 3u);
    const uint64_t first = g->NewNode(tx, a);
    EXPECT_EQ(first, 1024u);
    EXPECT_EQ(g->NewEdge(tx, first, first, knows), 2048u);  // block 2
    uint64_t last = 0;
    for (int i = 1; i < 1024; ++i) last = g->NewNode(tx, a);
    EXPECT_EQ(last, 2047u);
    EXPECT_EQ(g->NewNode(tx, a), 4096u);  // the 1025th: block 4, after b's block 3
    for (int i = 0; i < 1024; ++i) last = g->NewNode(tx, b);
    EXPECT_EQ(last, 4095u);
    EXPECT_EQ(g->NewNode(tx, b), 5120u);  // block 5
    EXPECT_EQ(g->NewNode(tx, a), 4097u);  // a goes on in its block 4
    OidGenerator* gen = db.schema()->GetOidGenerator();
    const uint64_t owners[] = {a, knows, b, a, b};
    ASSERT_EQ(gen->Count(), 5u);
    for (uint64_t block = 1; block <= 5; ++block) EXPECT_EQ(gen->TypeOf(block << 10), owners[block - 1]);
    EXPECT_EQ(g->Nodes(tx), 2051u);
    EXPECT_EQ(g->Edges(tx), 1u);
  }
  GraphDb db(2);
  ASSERT_TRUE(db.Open(path));
  EXPECT_EQ(db.g()->Nodes(db.s()), 2051u);
  EXPECT_EQ(db.g()->Edges(db.s()), 1u);
  std::vector<uint8_t> slot = Record(db, db.impl()->GetSlotSid(), 48);
  EXPECT_EQ(rec::LoadU64(slot.data(), 32), 2051u);
  EXPECT_EQ(rec::LoadU64(slot.data(), 40), 1u);
  // The next oids follow each type's stored block and slot.
  EXPECT_EQ(db.g()->NewNode(db.s(), a), 4098u);
  EXPECT_EQ(db.g()->NewNode(db.s(), b), 5121u);
  EXPECT_EQ(db.g()->NewEdge(db.s(), 1024, 4098, knows), 2049u);
}

// Catalogue names of attributes and their reverse, which cuts only the
// owner's known part: an attribute "/x" of type "t" shows as "/x".
TEST(GraphObjectTest, AttributeNames) {
  TempDir dir;
  GraphDb db;
  ASSERT_TRUE(db.Create(dir.File("names.kuv")));
  Session* tx = db.s();
  const uint64_t t = db.g()->NewNodeType(tx, L"t");
  const uint64_t odd = db.g()->NewNodeType(tx, L"a//b");
  struct {
    uint64_t type;
    const wchar_t* name;
    const wchar_t* catalogue;
  } cases[] = {
      {GLOBAL_TYPE, L"age", L"age"},
      {t, L"age", L"//t//age"},
      {t, L"/x", L"//t///x"},
      {odd, L"c", L"//a//b//c"},
      {odd, L"/", L"//a//b///"},
      {99, L"x", L"////x"},  // no such type: an empty owner part
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(String(c.catalogue).GetMBS().c_str());
    String out;
    EXPECT_EQ(String(db.impl()->MakeAttrName(tx, c.type, c.name, out)), c.catalogue);
    db.impl()->CutAttrName(tx, c.type, out);
    EXPECT_EQ(out, c.name);
  }
}

// A read-only database refuses every write with code 1 and changes nothing.
TEST(GraphObjectTest, ReadOnlyDatabaseRefusesWrites) {
  TempDir dir;
  const std::string path = dir.File("ro.kuv");
  uint64_t a = 0, e = 0, n = 0;
  {
    GraphDb db;
    ASSERT_TRUE(db.Create(path));
    a = db.g()->NewNodeType(db.s(), L"a");
    e = db.g()->NewEdgeType(db.s(), L"e", true, true);
    n = db.g()->NewNode(db.s(), a);
  }
  GraphDb db;
  ASSERT_TRUE(db.Open(path, true));
  Graph* g = db.g();
  Session* tx = db.s();
  errno = 0;
  EXPECT_EQ(g->NewNode(tx, a), 0u);
  EXPECT_EQ(errno, 1);
  EXPECT_EQ(g->NewEdge(tx, n, n, e), 0u);
  EXPECT_FALSE(g->Drop(tx, n));
  EXPECT_EQ(g->NewNodeType(tx, L"b"), 0u);
  EXPECT_FALSE(g->RemoveType(tx, e));
  EXPECT_EQ(errno, 1);
  EXPECT_EQ(g->Nodes(tx), 1u);
  EXPECT_EQ(g->GetObjectType(tx, n), a);
  EXPECT_EQ(tx->GetState(), TxLock::Unlocked);
}

// What the refusals must leave as it was.
struct Snapshot {
  uint64_t nodes, edges, blocks;
  std::vector<uint64_t> objects, used;
  bool operator==(const Snapshot& o) const {
    return nodes == o.nodes && edges == o.edges && blocks == o.blocks && objects == o.objects && used == o.used;
  }
};

Snapshot Take(GraphDb& db, const std::vector<uint64_t>& types) {
  Snapshot s{db.g()->Nodes(db.s()), db.g()->Edges(db.s()), db.schema()->GetOidGenerator()->Count(), {}, {}};
  for (uint64_t t : types) {
    Schema::TypeData* d = db.Type(t);
    s.objects.push_back(db.ObjectStore()->Count(d->GetObjects()));
    s.used.push_back(d->GetUsedSlots());
  }
  return s;
}

class GraphRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.Create(dir_.File("bad.kuv")));
    tx_ = db_.s();
    Graph* g = db_.g();
    A = g->NewNodeType(tx_, L"A");
    B = g->NewNodeType(tx_, L"B");
    E = g->NewEdgeType(tx_, L"E", true, true);
    R = g->NewRestrictedEdgeType(tx_, L"R", A, B, false);
    const uint64_t X = g->NewNodeType(tx_, L"X");
    a1 = g->NewNode(tx_, A);
    b1 = g->NewNode(tx_, B);
    e1 = g->NewEdge(tx_, a1, b1, E);
    dropped = g->NewNode(tx_, A);
    ASSERT_TRUE(g->Drop(tx_, dropped));
    removedNode = g->NewNode(tx_, X);
    ASSERT_TRUE(g->RemoveType(tx_, X));
    ASSERT_TRUE(A && B && E && R && a1 && b1 && e1 && removedNode);
  }

  kuvtest::ScopedLog log_;
  TempDir dir_;
  GraphDb db_;
  Session* tx_ = nullptr;
  uint64_t A = 0, B = 0, E = 0, R = 0, a1 = 0, b1 = 0, e1 = 0, dropped = 0, removedNode = 0;
};

// Bad ids, oids and names get their message and code, change no count,
// object set, slot or block, and leave the session's lock released.
TEST_F(GraphRefusalTest, BadInputChangesNothing) {
  Graph* g = db_.g();
  Session* t = tx_;
  const uint64_t high = uint64_t{1} << 32;
  // Block 2^32 + block of a1: a 32-bit block number would wrap onto a1's.
  const uint64_t wrapping = (uint64_t{1} << 42) | a1;
  const uint64_t beyond = uint64_t{1} << 30;
  const uint64_t tooHigh = bitmap_block::kMaxOid + 1;
  // Narrowed to its low 8 bits in the log line: 'A'.
  const wchar_t bad[] = {L'x', static_cast<wchar_t>(0x110041), 0};
  struct Case {
    std::string what;
    std::function<bool()> op;  // true when it reported failure
    unsigned code;
    std::string message;  // the last SEVERE line
  };
  auto fails0 = [](uint64_t r) { return r == 0; };
  Graph::Edge ends;
  String name;
  const std::vector<Case> cases = {
      {"node of type 0", [&] { return fails0(g->NewNode(t, 0)); }, 16,
       "The type (0) can not be used for a new node because it does not exist."},
      {"node of type 1", [&] { return fails0(g->NewNode(t, 1)); }, 16,
       "The type (1) can not be used for a new node because it does not exist."},
      {"node of a type id with an upper half", [&] { return fails0(g->NewNode(t, A | high)); }, 16,
       "The type (" + std::to_string(A | high) + ") can not be used for a new node because it does not exist."},
      {"node of a session id naming nothing", [&] { return fails0(g->NewNode(t, A | SESSION_ID_BIT)); }, 16,
       "The type (" + std::to_string(A | SESSION_ID_BIT) + ") can not be used for a new node because it does not exist."},
      {"node of an edge type", [&] { return fails0(g->NewNode(t, E)); }, 16,
       "A new node of the type (" + std::to_string(E) + ") can not be created because it is not a node type."},
      {"edge from an oid below 1024", [&] { return fails0(g->NewEdge(t, 1023, b1, E)); }, 9,
       "Invalid source node (1023) for a new edge."},
      {"edge from an edge", [&] { return fails0(g->NewEdge(t, e1, b1, E)); }, 9,
       "Invalid source node (" + std::to_string(e1) + ") for a new edge."},
      {"edge to 0", [&] { return fails0(g->NewEdge(t, a1, 0, E)); }, 10, "Invalid destination node (0) for a new edge."},
      {"edge to an oid beyond the sequence", [&] { return fails0(g->NewEdge(t, a1, beyond, E)); }, 10,
       "Invalid destination node (" + std::to_string(beyond) + ") for a new edge."},
      {"edge to a dropped node", [&] { return fails0(g->NewEdge(t, a1, dropped, E)); }, 10,
       "Invalid destination node (" + std::to_string(dropped) + ") for a new edge."},
      {"edge to a node of a removed type", [&] { return fails0(g->NewEdge(t, a1, removedNode, E)); }, 10,
       "Invalid destination node (" + std::to_string(removedNode) + ") for a new edge."},
      {"edge to a wrapping oid", [&] { return fails0(g->NewEdge(t, a1, wrapping, E)); }, 10,
       "Invalid destination node (" + std::to_string(wrapping) + ") for a new edge."},
      {"edge of a node type", [&] { return fails0(g->NewEdge(t, a1, b1, A)); }, 16,
       "The type " + std::to_string(A) + " is not an edge type."},
      {"edge of no type", [&] { return fails0(g->NewEdge(t, a1, b1, 99)); }, 16, "The edge type 99 does not exist."},
      {"edge of a type id with an upper half", [&] { return fails0(g->NewEdge(t, a1, b1, E | high)); }, 16,
       "The edge type " + std::to_string(E | high) + " does not exist."},
      {"restricted edge from another type", [&] { return fails0(g->NewEdge(t, b1, b1, R)); }, 9,
       "The source node " + std::to_string(b1) + " is not valid for this restricted edge type."},
      {"restricted edge to another type", [&] { return fails0(g->NewEdge(t, a1, a1, R)); }, 10,
       "The destination node " + std::to_string(a1) + " is not valid for this restricted edge type."},
      {"drop of 0", [&] { return !g->Drop(t, 0); }, 12, "Check object failed because the object 0 is not valid."},
      {"drop of a dropped node", [&] { return !g->Drop(t, dropped); }, 12,
       "Check object failed because the object " + std::to_string(dropped) + " is not valid."},
      {"drop above the largest oid", [&] { return !g->Drop(t, tooHigh); }, 12,
       "Check object failed because the object " + std::to_string(tooHigh) + " is not valid."},
      {"type of a wrapping oid", [&] { return fails0(g->GetObjectType(t, wrapping)); }, 12,
       "Check object failed because the object " + std::to_string(wrapping) + " is not valid."},
      {"type of a node of a removed type", [&] { return fails0(g->GetObjectType(t, removedNode)); }, 12,
       "Check object failed because the object " + std::to_string(removedNode) + " is not valid."},
      {"ends of a node", [&] { return !g->GetEdge(t, a1, ends); }, 16,
       "Can not get the edge " + std::to_string(a1) + " because it is not an edge."},
      {"ends of 1", [&] { return !g->GetEdge(t, 1, ends); }, 12, "Check object failed because the object 1 is not valid."},
      {"peer of a node that is no end", [&] { return fails0(g->GetEdgePeer(t, e1, dropped)); }, 14,
       "Incorrect edge (" + std::to_string(e1) + ") or node (" + std::to_string(dropped) + ") to get the peer."},
      {"check of an edge as a node", [&] { return fails0(g->CheckNode(t, e1, name)); }, 12,
       "Check object failed because the object " + std::to_string(e1) + " is not valid."},
      {"node type of a name in use", [&] { return fails0(g->NewNodeType(t, L"E")); }, 15,
       "The new node type  \"E\" can not be created because it already exists."},
      {"edge type of a name in use", [&] { return fails0(g->NewEdgeType(t, L"A", false, false)); }, 15,
       "The new edge type named \"A\" can not be created because it already exists."},
      {"restricted type from 0", [&] { return fails0(g->NewRestrictedEdgeType(t, L"r", 0, B, false)); }, 9,
       "Invalid source type (0) creating a new restricted edge type."},
      {"restricted type to no type", [&] { return fails0(g->NewRestrictedEdgeType(t, L"r", A, 99, true)); }, 10,
       "Invalid destination type (99) creating a new restricted edge type."},
      {"type data of 0", [&] { return !g->GetType(t, 0, nullptr, nullptr); }, 16,
       "Can not get the type 0 because it does not exist."},
      {"type data with an upper half", [&] { return !g->GetType(t, B | high, nullptr, &name); }, 16,
       "Can not get the type " + std::to_string(B | high) + " because it does not exist."},
      {"removal of no type", [&] { return !g->RemoveType(t, 99); }, 16, "The invalid type 99 can not be removed."},
      {"type name above U+10FFFF", [&] { return fails0(g->NewNodeType(t, bad)); }, 20,
       "The string \"xA\" is not a valid unicode string."},
      {"null type name", [&] { return fails0(g->NewEdgeType(t, nullptr, true, true)); }, 20,
       "The string \"(null)\" is not a valid unicode string."},
  };
  const std::vector<uint64_t> types = {A, B, E, R};
  const Snapshot before = Take(db_, types);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_TRUE(c.op());
    EXPECT_EQ(errno, static_cast<int>(c.code));
    std::vector<std::string> severe = log_.log.At(LogLevel::kSevere);
    ASSERT_FALSE(severe.empty());
    EXPECT_EQ(severe.back(), c.message);
    EXPECT_EQ(t->GetState(), TxLock::Unlocked);
    EXPECT_TRUE(Take(db_, types) == before);
  }
  // An object check's own lines come first.
  log_.log.Clear();
  EXPECT_EQ(g->NewEdge(t, 1023, b1, E), 0u);
  EXPECT_EQ(log_.log.At(LogLevel::kSevere),
            (std::vector<std::string>{"Can not get the object (1023) type because it is invalid.",
                                      "Check object failed because the object 1023 is not valid.",
                                      "Invalid source node (1023) for a new edge."}));
}

// Names are tested before the lock: with another session holding it, the
// refusals come at once.
TEST_F(GraphRefusalTest, NamesAndGlobalTypeAreRefusedBeforeLocking) {
  Session* other = db_.NewSession();
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(other->Begin());
  ASSERT_NE(db_.g()->NewNode(other, A), 0u);  // holds the exclusive lock
  const wchar_t bad[] = {static_cast<wchar_t>(0x110000), 0};
  errno = 0;
  EXPECT_EQ(db_.g()->NewNodeType(tx_, bad), 0u);
  EXPECT_EQ(errno, 20);
  EXPECT_EQ(db_.g()->FindType(tx_, nullptr), 0u);
  EXPECT_EQ(errno, 20);
  EXPECT_EQ(db_.g()->NewRestrictedEdgeType(tx_, bad, A, B, false), 0u);
  EXPECT_EQ(errno, 20);
  EXPECT_FALSE(db_.g()->RemoveType(tx_, GLOBAL_TYPE));
  EXPECT_EQ(errno, 16);
  EXPECT_EQ(log_.log.At(LogLevel::kSevere).back(), "Only a valid and not global type can be removed.");
  EXPECT_EQ(tx_->GetState(), TxLock::Unlocked);
  ASSERT_TRUE(other->Commit());
}

TEST_F(GraphRefusalTest, ReadsOfLiveObjects) {
  Graph* g = db_.g();
  EXPECT_EQ(g->GetObjectType(tx_, a1), A);
  EXPECT_EQ(g->GetObjectType(tx_, e1), E);
  Graph::Edge ends;
  ASSERT_TRUE(g->GetEdge(tx_, e1, ends));
  EXPECT_EQ(ends.tail, a1);
  EXPECT_EQ(ends.head, b1);
  EXPECT_EQ(g->GetEdgePeer(tx_, e1, a1), b1);
  EXPECT_EQ(g->GetEdgePeer(tx_, e1, b1), a1);
  const uint64_t loop = g->NewEdge(tx_, b1, b1, E);
  EXPECT_EQ(g->GetEdgePeer(tx_, loop, b1), b1);
  String name;
  EXPECT_EQ(g->CheckNode(tx_, b1, name), B);
  EXPECT_EQ(name, L"B");
  EXPECT_EQ(g->GetId(tx_), 0u);
}

// The allocation refuses an oid past what object sets hold, and fails on a
// set that refuses the oid or holds it already; none of them counts.
TEST_F(GraphRefusalTest, AllocationRefusals) {
  Graph* g = db_.g();
  Schema::TypeData* a = db_.Type(A);
  Schema::TypeData* e = db_.Type(E);
  const uint64_t block = a->GetCurrentBlock();
  const uint32_t used = a->GetUsedSlots();
  const std::set<uint64_t> tails = Members(e->GetTails(), a1);

  struct {
    const char* what;
    std::function<void()> arrange;
    unsigned code;
    bool slotUsed;
    std::function<void()> undo;
  } cases[] = {
      {"past the largest oid",
       [&] {
         a->SetCurrentBlock(oid_block::kBlockLimit - 1);
         a->SetUsedSlots(OID_BLOCK_SIZE - 32);
         e->SetCurrentBlock(oid_block::kBlockLimit - 1);
         e->SetUsedSlots(OID_BLOCK_SIZE - 1);
       },
       29, false, [] {}},
      {"oid in the set already",
       [&] {
         db_.ObjectStore()->Set_NoLock(a->GetObjects(), oid_block::FirstOidOf(block) + used);
         db_.ObjectStore()->Set_NoLock(e->GetObjects(), oid_block::FirstOidOf(e->GetCurrentBlock()) + e->GetUsedSlots());
       },
       4, true, [] {}},
      {"set that refuses the oid",
       [&] {
         a->SetObjects(a->GetObjects() + (uint64_t{1} << 40));
         e->SetObjects(e->GetObjects() + (uint64_t{1} << 40));
       },
       0, false,
       [&] {
         a->SetObjects(a->GetObjects() - (uint64_t{1} << 40));
         e->SetObjects(e->GetObjects() - (uint64_t{1} << 40));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t eBlock = e->GetCurrentBlock();
    const uint32_t eUsed = e->GetUsedSlots();
    const uint32_t aUsed = a->GetUsedSlots();
    const uint64_t aBlock = a->GetCurrentBlock();
    const uint64_t nodes = g->Nodes(tx_), edges = g->Edges(tx_), blocks = db_.schema()->GetOidGenerator()->Count();
    c.arrange();
    const uint32_t aArranged = a->GetUsedSlots(), eArranged = e->GetUsedSlots();
    errno = 0;
    EXPECT_EQ(g->NewNode(tx_, A), 0u);
    if (c.code != 0) {
      EXPECT_EQ(errno, static_cast<int>(c.code));
    }
    if (c.code == 0) {
      EXPECT_NE(errno, 0);
    }
    errno = 0;
    EXPECT_EQ(g->NewEdge(tx_, a1, b1, E), 0u);
    if (c.code != 0) {
      EXPECT_EQ(errno, static_cast<int>(c.code));
    }
    EXPECT_EQ(g->Nodes(tx_), nodes);
    EXPECT_EQ(g->Edges(tx_), edges);
    EXPECT_EQ(db_.schema()->GetOidGenerator()->Count(), blocks);
    EXPECT_EQ(a->GetUsedSlots(), aArranged + (c.slotUsed ? 1 : 0));
    EXPECT_EQ(e->GetUsedSlots(), eArranged + (c.slotUsed ? 1 : 0));
    EXPECT_EQ(Members(e->GetTails(), a1), tails);
    EXPECT_EQ(tx_->GetState(), TxLock::Unlocked);
    c.undo();
    a->SetCurrentBlock(aBlock);
    a->SetUsedSlots(aUsed + (c.slotUsed ? 1 : 0));
    e->SetCurrentBlock(eBlock);
    e->SetUsedSlots(eUsed + (c.slotUsed ? 1 : 0));
  }
  // Afterwards allocation goes on from the slots that were used.
  EXPECT_EQ(g->NewNode(tx_, A), oid_block::FirstOidOf(block) + used + 1);
}

// The neighbour count of an edge drop comes before its first write: when it
// fails, the edge stays whole. A node drop stops at a failed edge drop with
// the node in place and the edges dropped before fully gone.
TEST_F(GraphRefusalTest, DropsStopBeforeTheirWrites) {
  Graph* g = db_.g();
  Schema::TypeData* e = db_.Type(E);
  const uint64_t b2 = g->NewNode(tx_, B);
  const uint64_t good = g->NewEdge(tx_, a1, b2, E);
  const uint64_t damaged = g->NewEdge(tx_, a1, b2, E);
  ASSERT_TRUE(good && damaged);
  // The damaged edge's slot names a dropped node as its tail.
  Graph::Edge wrong;
  wrong.tail = dropped;
  wrong.head = b2;
  ASSERT_TRUE(e->GetClusters()->Set(damaged, &wrong));
  const uint64_t nodes = g->Nodes(tx_), edges = g->Edges(tx_);
  const std::set<uint64_t> tails = Members(e->GetTails(), a1);
  const std::set<uint64_t> out = Members(e->GetOutNeighbors(), a1);
  errno = 0;
  EXPECT_FALSE(g->Drop(tx_, damaged));
  EXPECT_EQ(errno, 9);
  EXPECT_EQ(g->GetObjectType(tx_, damaged), E);
  EXPECT_EQ(g->Edges(tx_), edges);
  EXPECT_EQ(Members(e->GetTails(), a1), tails);
  EXPECT_EQ(Members(e->GetOutNeighbors(), a1), out);
  EXPECT_EQ(tx_->GetState(), TxLock::Unlocked);

  // a1's edges, in oid order: e1, good, damaged.
  EXPECT_FALSE(g->Drop(tx_, a1));
  EXPECT_EQ(g->GetObjectType(tx_, a1), A);
  EXPECT_EQ(g->Nodes(tx_), nodes);
  EXPECT_EQ(g->Edges(tx_), edges - 2);
  EXPECT_EQ(g->GetObjectType(tx_, e1), 0u);
  EXPECT_EQ(g->GetObjectType(tx_, good), 0u);
  EXPECT_EQ(Members(e->GetTails(), a1), std::set<uint64_t>{damaged});
  EXPECT_EQ(Members(e->GetHeads(), b2), std::set<uint64_t>{damaged});
  // good was not the last edge from a1 to b2 (the damaged one still
  // counts there), e1 was the last to b1.
  EXPECT_EQ(Members(e->GetOutNeighbors(), a1), std::set<uint64_t>{b2});
  EXPECT_TRUE(Members(e->GetInNeighbors(), b1).empty());
  Graph::Edge none;
  ASSERT_TRUE(e->GetClusters()->Get(good, &none));
  EXPECT_EQ(none.tail, 0u);

  // Mended, both go.
  Graph::Edge right;
  right.tail = a1;
  right.head = b2;
  ASSERT_TRUE(e->GetClusters()->Set(damaged, &right));
  EXPECT_TRUE(g->Drop(tx_, a1));
  EXPECT_EQ(g->Nodes(tx_), nodes - 1);
  EXPECT_EQ(g->Edges(tx_), edges - 3);
  EXPECT_TRUE(Members(e->GetOutNeighbors(), a1).empty());
  EXPECT_TRUE(Members(e->GetInNeighbors(), b2).empty());
  // A fresh oid for the next node of the type.
  EXPECT_GT(g->NewNode(tx_, A), dropped);
}

}  // namespace
}  // namespace kuvcore
