// The persistent and the session schema: a new and a reopened catalogue,
// types and their oid blocks, object allocation and its refusals, object
// counts, look-ups that prefer the session's entries, and the walks.
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/base/record.h"
#include "core/graph/schema_persistent.h"
#include "core/graph/schema_tx.h"
#include "core/index/bitmap.h"
#include "core/storage/buddy_mem.h"
#include "core/structures/oid_generator.h"
#include "graph/catalogue_env.h"
#include "graph/graph_env.h"

namespace {

using kuvcore::kNoSid;
using kuvcore::Schema;
using kuvcore::SchemaTx;
using kuvcore::SESSION_ID_BIT;
using kuvtest::SchemaDb;
using kuvtest::SessionSchema;
using kuvtest::TempDir;
using TypeData = Schema::TypeData;

TypeData* NewType(SchemaTx* tx, const wchar_t* name, uint32_t flags = 0, bool temporary = false) {
  uint64_t id = 0;
  TypeData* t = tx->AddType(name, temporary, flags, id);
  EXPECT_NE(t, nullptr) << "errno " << errno;
  if (t != nullptr && (flags & Schema::TYPE_EDGE) != 0) {
    EXPECT_TRUE(kuvtest::AddEdgeStructures(temporary ? static_cast<kuvcore::Schema*>(tx) : tx->GetPersistent(), t));
  }
  return t;
}

TEST(SchemaTest, NewSchemaFillsTheSlotAndReopens) {
  TempDir dir;
  std::string path = dir.File("new.db");
  {
    SchemaDb db;
    ASSERT_TRUE(db.Create(path));
    EXPECT_TRUE(db.schema->IsNew());
    for (uint32_t off = 0; off < Schema::Slot::kBytes; off += 8) EXPECT_NE(kuvcore::rec::LoadU64(db.slot, off), kNoSid);
    uint64_t nodes = 9, edges = 9;
    db.schema->CountObjects(nodes, edges);
    EXPECT_EQ(nodes, 0u);
    EXPECT_EQ(edges, 0u);
  }
  SchemaDb db;
  ASSERT_TRUE(db.Open(path));
  EXPECT_FALSE(db.schema->IsNew());
  EXPECT_EQ(db.schema->GetTypes()->Count(), 0u);
  EXPECT_EQ(db.schema->GetOidGenerator()->Count(), 0u);
}

// Types interleave in the one block sequence; a full block opens the next
// free block number; the counters survive a reopen.
TEST(SchemaTest, OidsFollowTheBlocksAcrossReopen) {
  TempDir dir;
  std::string path = dir.File("oids.db");
  {
    SchemaDb db;
    ASSERT_TRUE(db.Create(path));
    SessionSchema s(db);
    ASSERT_TRUE(s.IsOk());
    TypeData* a = NewType(s.tx.get(), L"A");
    TypeData* b = NewType(s.tx.get(), L"B", Schema::TYPE_EDGE);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->GetId(), 2u);
    EXPECT_EQ(a->GetCurrentBlock(), 1u);
    EXPECT_EQ(b->GetCurrentBlock(), 2u);
    EXPECT_EQ(s.tx->NewObject(a), 1024u);
    EXPECT_EQ(s.tx->NewObject(a), 1025u);
    EXPECT_EQ(s.tx->NewObject(a), 1026u);
    EXPECT_EQ(s.tx->NewObject(b), 2048u);
    EXPECT_EQ(s.tx->NewObject(b), 2049u);
    uint64_t last = 0;
    for (int i = 3; i < 1024; ++i) last = s.tx->NewObject(a);
    EXPECT_EQ(last, 2047u);  // the 1024th: slot 1023
    EXPECT_EQ(s.tx->NewObject(a), 3072u);  // the 1025th opens block 3
    EXPECT_EQ(a->GetCurrentBlock(), 3u);
    uint64_t nodes = 0, edges = 0;
    db.schema->CountObjects(nodes, edges);
    EXPECT_EQ(nodes, 1025u);
    EXPECT_EQ(edges, 2u);
  }
  SchemaDb db;
  ASSERT_TRUE(db.Open(path));
  SessionSchema s(db);
  TypeData* a = s.tx->GetType(s.tx->FindType(L"A"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(s.tx->NewObject(a), 3073u);
  kuvcore::OidGenerator* g = db.schema->GetOidGenerator();
  // The reopened blocks keep their owners; beyond them no oid is typed.
  struct {
    uint64_t oid, type;
  } typing[] = {{1023, 0}, {1024, 2}, {2048, 3}, {3073, 2}, {4096, 0}};
  for (const auto& t : typing) EXPECT_EQ(g->TypeOf(t.oid), t.type) << t.oid;
  uint64_t nodes = 0, edges = 0;
  db.schema->CountObjects(nodes, edges);
  EXPECT_EQ(nodes, 1026u);
  EXPECT_EQ(edges, 2u);
}

TEST(SchemaTest, CountObjectsSplitsNodesAndEdges) {
  TempDir dir;
  std::string path = dir.File("count.db");
  {
    SchemaDb db;
    ASSERT_TRUE(db.Create(path));
    SessionSchema s(db);
    TypeData* person = NewType(s.tx.get(), L"person");
    TypeData* knows = NewType(s.tx.get(), L"knows", Schema::TYPE_EDGE | Schema::TYPE_DIRECTED);
    NewType(s.tx.get(), L"empty");
    for (int i = 0; i < 3; ++i) s.tx->NewObject(person);
    for (int i = 0; i < 2; ++i) s.tx->NewObject(knows);
  }
  SchemaDb db;
  ASSERT_TRUE(db.Open(path));
  uint64_t nodes = 0, edges = 0;
  db.schema->CountObjects(nodes, edges);
  EXPECT_EQ(nodes, 3u);
  EXPECT_EQ(edges, 2u);
}

// NewObject never hands an oid out twice: an oid found in the set already
// fails (code 4) and stays used; a set that refuses uses no slot.
TEST(SchemaTest, NewObjectChecksTheObjectSet) {
  TempDir dir;
  SchemaDb db;
  ASSERT_TRUE(db.Create(dir.File("set.db")));
  SessionSchema s(db);
  TypeData* t = NewType(s.tx.get(), L"T");
  ASSERT_NE(t, nullptr);
  kuvcore::Bitmap* store = db.schema->GetOidGenerator()->GetObjectStore();
  EXPECT_EQ(s.tx->NewObject(t), 1024u);

  // A record left behind its set: the next oid is a member already.
  ASSERT_TRUE(store->Set_NoLock(t->GetObjects(), 1025));
  {
    kuvtest::ScopedLog log;
    errno = 0;
    EXPECT_EQ(s.tx->NewObject(t), 0u);
    EXPECT_EQ(errno, 4);
    EXPECT_EQ(log.log.At(kuvcore::LogLevel::kSevere).size(), 1u);
  }
  EXPECT_EQ(t->GetUsedSlots(), 2u);
  EXPECT_EQ(s.tx->NewObject(t), 1026u);
  EXPECT_EQ(t->GetUsedSlots(), 3u);

  // A set that refuses the oid: no slot used, the code kept.
  const uint64_t objects = t->GetObjects();
  t->SetObjects(objects + (uint64_t{1} << 40));
  errno = 0;
  EXPECT_EQ(s.tx->NewObject(t), 0u);
  EXPECT_NE(errno, 0);
  EXPECT_EQ(t->GetUsedSlots(), 3u);
  t->SetObjects(objects);
  EXPECT_EQ(s.tx->NewObject(t), 1027u);

  // The last block's top oids lie beyond what sets hold: refused.
  TypeData* u = NewType(s.tx.get(), L"U", 0, true);
  ASSERT_NE(u, nullptr);
  u->SetCurrentBlock((uint64_t{1} << 27) - 1);
  u->SetUsedSlots(kuvcore::OID_BLOCK_SIZE - 33);
  EXPECT_EQ(s.tx->NewObject(u), (uint64_t{1} << 37) - 33);
  errno = 0;
  EXPECT_EQ(s.tx->NewObject(u), 0u);
  EXPECT_EQ(errno, 29);
  EXPECT_EQ(store->Count(u->GetObjects()), 1u);
}

TEST(SchemaTest, AddTypeRefusalsGiveBackWhatTheyTook) {
  TempDir dir;
  SchemaDb db;
  ASSERT_TRUE(db.Create(dir.File("addtype.db")));
  SessionSchema s(db);
  ASSERT_NE(NewType(s.tx.get(), L"T"), nullptr);
  uint64_t id = 42;
  errno = 7;
  EXPECT_EQ(s.tx->AddType(L"T", false, 0, id), nullptr);
  EXPECT_EQ(errno, 0);  // a name in use is not a failure
  EXPECT_EQ(id, 42u);
  // The same name in the session's own catalogue is another entry.
  EXPECT_NE(s.tx->AddType(L"T", true, 0, id), nullptr);
  EXPECT_EQ(id, 2 | SESSION_ID_BIT);
  EXPECT_EQ(s.tx->FindType(L"T"), 2 | SESSION_ID_BIT);
}

// Edits a record of the storage under the structure that holds it.
void Poke(SchemaDb& db, uint64_t sid, uint32_t off, uint64_t value) {
  kuvcore::Extent* lock = nullptr;
  auto* p = static_cast<uint8_t*>(db.mngr()->Lock(sid, lock));
  ASSERT_NE(p, nullptr);
  kuvcore::rec::StoreU64(p, off, value);
  db.mngr()->Unlock(lock);
}

uint64_t Peek(SchemaDb& db, uint64_t sid, uint32_t off) {
  kuvcore::Extent* lock = nullptr;
  auto* p = static_cast<uint8_t*>(db.mngr()->Lock(sid, lock));
  uint64_t v = p != nullptr ? kuvcore::rec::LoadU64(p, off) : 0;
  db.mngr()->Unlock(lock);
  return v;
}

// AddType takes the entry's records, then an object set, then a block; a
// refusal at any step leaves no record, set or owned block behind.
TEST(SchemaTest, AddTypeFailuresLeaveNothingBehind) {
  TempDir dir;
  SchemaDb db;
  ASSERT_TRUE(db.Create(dir.File("fail.db")));
  kuvtest::FailingMngr failing(db.mngr());
  // A schema over the failing manager, in a slot of its own.
  uint8_t slot[Schema::Slot::kBytes];
  for (uint32_t off = 0; off < sizeof slot; off += 8) kuvcore::rec::StoreU64(slot, off, kNoSid);
  kuvcore::SchemaPersistent schema(db.pool(), &failing, slot);
  ASSERT_TRUE(schema.IsOk());
  SessionSchema session(db, &schema);
  SchemaTx& tx = *session.tx;
  kuvcore::OidGenerator* generator = schema.GetOidGenerator();
  kuvcore::Bitmap* store = generator->GetObjectStore();
  auto expectNothingLeft = [&](int code) {
    EXPECT_EQ(errno, code);
    EXPECT_EQ(schema.GetTypes()->Count(), 0u);
    EXPECT_EQ(store->Count(), 0u);
    EXPECT_EQ(generator->Count(), 0u);
  };
  uint64_t id = 0;
  const uint64_t bytes = db.mngr()->GetHeap()->Bytes();
  for (int step = 1; step <= 4; ++step) {  // entry, name, data record, tree page
    SCOPED_TRACE(step);
    failing.FailAlloc(step);
    EXPECT_EQ(tx.AddType(L"T", false, 0, id), nullptr);
    expectNothingLeft(36);
    EXPECT_EQ(db.mngr()->GetHeap()->Bytes(), bytes);  // every record given back
  }
  failing.Heal();

  // The object set cannot be made: its store's free list is damaged.
  const uint64_t nodeTable = Peek(db, store->GetSid(), 16);
  const uint64_t freeHead = Peek(db, nodeTable, 8);
  Poke(db, nodeTable, 8, 0xFFFFFF00);
  EXPECT_EQ(tx.AddType(L"T", false, 0, id), nullptr);
  expectNothingLeft(4);
  Poke(db, nodeTable, 8, freeHead);

  // No block can be appended: the sequence claims a page it lacks.
  const uint64_t blocks = generator->GetBlockOwners()->GetSid();
  Poke(db, blocks, 8, 3 * 8190);
  EXPECT_EQ(tx.AddType(L"T", false, 0, id), nullptr);
  expectNothingLeft(4);
  Poke(db, blocks, 8, 0);

  // The hole the failures left is the next type's place.
  ASSERT_NE(tx.AddType(L"T", false, 0, id), nullptr);
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(schema.GetTypes()->Positions(), 1u);
}

TEST(SchemaTest, SessionEntriesComeFirstAndHidePersistentOnes) {
  TempDir dir;
  SchemaDb db;
  ASSERT_TRUE(db.Create(dir.File("hide.db")));
  {
    SessionSchema s(db);
    ASSERT_TRUE(s.IsOk());
    NewType(s.tx.get(), L"b");
    NewType(s.tx.get(), L"a");
    // An empty session catalogue over persistent b and a walks a, b.
    SchemaTx::Iterator<TypeData> walk(s.tx->GetTypes(), db.schema->GetTypes());
    std::vector<std::wstring> names;
    std::vector<uint64_t> ids;
    kuvcore::String name;
    uint64_t id = 0;
    while (walk.HasNext()) {
      TypeData* t = walk.Next(id, &name);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->GetId(), id);
      names.push_back(name.c_str());
      ids.push_back(id);
    }
    EXPECT_EQ(names, (std::vector<std::wstring>{L"a", L"b"}));
    EXPECT_EQ(ids, (std::vector<uint64_t>{3, 2}));
    EXPECT_EQ(walk.Next(id, &name), nullptr);  // done: null, not a stale holder

    uint64_t persistent = 0, session = 0;
    ASSERT_NE(db.schema->GetAttributes()->Add(L"//a//age", persistent), nullptr);
    ASSERT_NE(s.tx->GetAttributes()->Add(L"//a//age", session), nullptr);
    EXPECT_EQ(s.tx->FindAttribute(L"//a//age"), session);
    EXPECT_EQ(session, 2 | SESSION_ID_BIT);
    EXPECT_EQ(s.tx->GetAttribute(session), s.tx->GetAttributes()->Get(session));
    EXPECT_EQ(s.tx->GetAttribute(persistent), db.schema->GetAttributes()->Get(persistent));
    EXPECT_EQ(s.tx->FindType(L"c"), 0u);
    EXPECT_EQ(s.tx->FindIndex(L"a"), 0u);

    // Session entries first, then the persistent ones.
    NewType(s.tx.get(), L"z", 0, true);
    SchemaTx::Iterator<TypeData> both(s.tx->GetTypes(), db.schema->GetTypes());
    names.clear();
    while (both.Next(id, &name) != nullptr) names.push_back(name.c_str());
    EXPECT_EQ(names, (std::vector<std::wstring>{L"z", L"a", L"b"}));
  }
  SessionSchema other(db);
  EXPECT_EQ(other.tx->FindAttribute(L"//a//age"), 2u);
  EXPECT_EQ(other.tx->FindType(L"z"), 0u);
}

// An index holder and the attribute it is registered on may go in either
// order without one reaching the other after it is gone.
TEST(SchemaTest, IndexAndAttributeGoInEitherOrder) {
  TempDir dir;
  SchemaDb db;
  ASSERT_TRUE(db.Create(dir.File("index.db")));
  SessionSchema s(db);
  auto* attributes = s.tx->GetAttributes();
  auto* indexes = s.tx->GetIndexes();
  uint64_t a = 0, x = 0, y = 0;
  Schema::AttrData* attr = attributes->Add(L"age", a);
  Schema::IndexData* first = indexes->Add(L"first", x);
  Schema::IndexData* second = indexes->Add(L"second", y);
  ASSERT_TRUE(attr && first && second);
  ASSERT_TRUE(first->RegisterWith(attr, x));
  ASSERT_TRUE(second->RegisterWith(attr, y));
  ASSERT_TRUE(indexes->Remove(x));
  ASSERT_EQ(attr->GetIndexMap().size(), 1u);
  EXPECT_EQ(attr->GetIndexMap().begin()->first, second);
  ASSERT_TRUE(attributes->Remove(a));
  EXPECT_EQ(second->GetOwnerMap(), nullptr);
  EXPECT_TRUE(indexes->Remove(y));
}

}  // namespace
