// The stored directory of a catalogue collection as the file holds it:
// names of the previous format converted on opening, and damaged
// directories refused with code 4 and a SEVERE line, never followed.
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/base/log.h"
#include "core/base/record.h"
#include "core/graph/cached_collection.h"
#include "core/graph/schema.h"
#include "core/graph/schema_persistent.h"
#include "core/graph/schema_tx.h"
#include "core/structures/oid_generator.h"
#include "core/storage/db_header.h"
#include "graph/catalogue_env.h"
#include "graph/graph_env.h"
#include "index/file_round_trip.h"
#include "storage/db_env.h"
#include "storage/fake_storage.h"

namespace {

using kuvcore::Extent;
using kuvcore::kNoSid;
using kuvcore::Schema;
using kuvtest::NameOf;
using kuvtest::TempDir;
using kuvtest::TestDb;
using Types = kuvcore::CachedCollection<Schema::TypeData>;
namespace rec = kuvcore::rec;

// The damage cases rely on this order and on these lengths: position 1 holds "bb", which the
// duplicate case overwrites with "cc", a name of equal length that position 2 already has. The
// last name needs two units for its middle character where wchar_t has 16 bits.
const std::vector<std::wstring> kNames = {L"aa", L"bb", L"cc", L"\u4e16\U0001F600x"};

// Writes a database whose graph root names a type collection holding
// kNames at positions 0..3; returns the collection header's sid.
uint64_t WriteCollection(const std::string& path) {
  TestDb db;
  EXPECT_TRUE(db.Open(path, true, 2));
  // kNoSid makes the constructor start a new collection instead of opening a stored one. types is
  // declared after db, so it is destroyed first, while the pool it works on still exists.
  Types types(db.pool(), db.dynamic(), kNoSid, false);
  EXPECT_TRUE(types.IsOk());
  for (const std::wstring& n : kNames) {
    uint64_t id = 0;
    Schema::TypeData* t = types.Add(n.c_str(), id);
    EXPECT_NE(t, nullptr);
    if (t != nullptr) {
      t->SetId(id);
      t->MarkDirty();
    }
  }
  db.header()->SetGraphRoot(types.GetSid());
  return types.GetSid();
}

// Runs fn on a record of a closed file's catalogue, then marks it dirty.
void WithRecord(kuvcore::StructureMngr* m, uint64_t sid, const std::function<void(uint8_t*)>& fn) {
  // fn may use the record only between Lock and Unlock and must not keep the pointer. When the
  // lock fails, the assertion leaves this helper alone: fn has not run, and the caller goes on
  // unless it asks HasFatalFailure.
  Extent* lock = nullptr;
  uint8_t* p = static_cast<uint8_t*>(m->Lock(sid, lock));
  ASSERT_NE(p, nullptr);
  fn(p);
  m->MarkDirty(lock);
  m->Unlock(lock);
}

// Reading goes through WithRecord, so it marks the record dirty as well. A record that cannot be
// locked yields 0 besides the recorded failure.
uint64_t Load64(kuvcore::StructureMngr* m, uint64_t sid, uint32_t off) {
  uint64_t v = 0;
  WithRecord(m, sid, [&](uint8_t* p) { v = rec::LoadU64(p, off); });
  return v;
}

// The stored directory of one collection, for editing.
struct Directory {
  // The tree maps a position to the sid of an entry record, which in turn names the data record
  // and the name record. The TestDb must outlive the Directory, which keeps a reference to it.
  Directory(TestDb& d, uint64_t headerSid)
      : db(d), m(d.dynamic()), header(headerSid),
        tree(d.pool(), d.dynamic(), Load64(d.dynamic(), headerSid, Types::Slot::kOffTree)) {}
  uint64_t EntrySid(uint32_t pos) {
    unsigned long long v = 0;
    EXPECT_TRUE(tree.GetValue(pos, v));
    return v;
  }
  uint64_t NameSid(uint32_t pos) { return Load64(m, EntrySid(pos), Types::Entry::kOffName); }
  TestDb& db;
  kuvcore::StructureMngr* m;
  uint64_t header;
  Types::PositionTree tree;
};

// Rewrites every name as zero-terminated 32-bit code points, the form of
// the previous file format, and the magic as that format's, so that the
// next opening upgrades the file.
void ToFormat9(Directory& d) {
  d.db.header()->SetMagic(kuvcore::DbHeader::kPreviousMagic);
  for (uint32_t pos = 0; pos < d.tree.Count(); ++pos) {
    uint64_t entry = d.EntrySid(pos);
    if (entry == kNoSid) continue;
    uint64_t name = Load64(d.m, entry, Types::Entry::kOffName);
    Extent* lock = nullptr;
    auto* stored = static_cast<uint8_t*>(d.m->Lock(name, lock));
    ASSERT_NE(stored, nullptr);
    // The text is copied out before Resize, because the record is then overwritten and stored may
    // no longer point at it. The new size counts 4 bytes for each unit and for the terminator:
    // "rank" takes 20 bytes.
    const std::wstring text = NameOf(stored);
    auto* p = static_cast<uint8_t*>(d.m->Resize(name, lock, 4 * (text.size() + 1)));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i <= text.size(); ++i) rec::StoreU32(p, 4 * i, i < text.size() ? text[i] : 0);
    d.m->MarkDirty(lock);
    d.m->Unlock(lock);
    // name is stored back after Resize, so that the entry still leads to the record if the resize
    // gave it another sid.
    WithRecord(d.m, entry, [&](uint8_t* e) { rec::StoreU64(e, Types::Entry::kOffName, name); });
  }
}

struct Opened {
  TestDb db;
  std::unique_ptr<Types> types;
  // errno holds the code when false.
  bool Open(const std::string& path) {
    if (!db.Open(path, false, 2)) return false;
    types.reset(new Types(db.pool(), db.dynamic(), db.header()->GetGraphRoot(), false));
    if (types->IsOk()) return true;
    // Destroying the collection may run calls that change errno, so the code is saved first and
    // put back afterwards.
    int code = errno;
    types.reset();
    errno = code;
    return false;
  }
  ~Opened() { types.reset(); }
};

// A directory damaged after it was written: the opening refuses it.
struct DamageCase {
  const char* what;
  std::function<void(Directory&)> damage;
};

TEST(CatalogueFileTest, DamagedDirectoriesAreRefused) {
  // Each case starts from four positions with the keys 0 to 3. The last two edit a stored name,
  // whose first byte is its length: writing 2, 'c', 'c' over position 1 repeats the name of
  // position 2, and 0x7F claims a length of 127 in the record of "aa".
  const DamageCase cases[] = {
      {"missing key", [](Directory& d) { ASSERT_TRUE(d.tree.RemoveKey(1)); }},
      {"key gap matching the count",
       [](Directory& d) {
         // Keys 0, 2 and 3 remain and the count becomes 3, so comparing the two numbers finds
         // nothing wrong. The keys themselves show it: 1 is absent and 3 lies past the last
         // position, 2.
         ASSERT_TRUE(d.tree.RemoveKey(1));
         WithRecord(d.m, d.header, [](uint8_t* p) { rec::StoreU32(p, Types::Slot::kOffPositions, 3); });
       }},
      {"count beyond the keys",
       [](Directory& d) {
         WithRecord(d.m, d.header, [](uint8_t* p) { rec::StoreU32(p, Types::Slot::kOffPositions, 9); });
       }},
      {"no position tree",
       [](Directory& d) { WithRecord(d.m, d.header, [](uint8_t* p) { rec::StoreU64(p, 0, kNoSid); }); }},
      {"entry sid to nowhere", [](Directory& d) { ASSERT_TRUE(d.tree.SetValue(2, 0x123457)); }},
      {"entry sid to a short record",
       [](Directory& d) { ASSERT_TRUE(d.tree.SetValue(2, d.m->Alloc(8))); }},
      {"short data record",
       [](Directory& d) {
         uint64_t small = d.m->Alloc(32);
         WithRecord(d.m, d.EntrySid(1), [&](uint8_t* e) { rec::StoreU64(e, Types::Entry::kOffData, small); });
       }},
      {"data sid to nowhere",
       [](Directory& d) {
         WithRecord(d.m, d.EntrySid(1), [](uint8_t* e) { rec::StoreU64(e, Types::Entry::kOffData, kNoSid); });
       }},
      {"name sid to nowhere",
       [](Directory& d) {
         WithRecord(d.m, d.EntrySid(0), [](uint8_t* e) { rec::StoreU64(e, Types::Entry::kOffName, 77); });
       }},
      {"duplicate name",
       [](Directory& d) { WithRecord(d.m, d.NameSid(1), [](uint8_t* p) { std::memcpy(p, "\x02" "cc", 3); }); }},
      {"name longer than its record",
       [](Directory& d) { WithRecord(d.m, d.NameSid(0), [](uint8_t* p) { p[0] = 0x7F; }); }},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = dir.File("damaged.db");
    WriteCollection(path);
    {
      TestDb db;
      ASSERT_TRUE(db.Open(path, false, 2));
      Directory d(db, db.header()->GetGraphRoot());
      c.damage(d);
      // An ASSERT inside a damage lambda returns from the lambda only, so the test has to ask
      // whether it failed.
      if (HasFatalFailure()) return;
    }
    kuvtest::CaptureLog log;
    // The default logger is a bare pointer to this local object, so it is set back to nullptr
    // below before log goes out of scope at the end of the round.
    kuvcore::LogMngr::SetDefault(&log);
    Opened o;
    errno = 0;
    EXPECT_FALSE(o.Open(path));
    EXPECT_EQ(errno, 4);
    kuvcore::LogMngr::SetDefault(nullptr);
    EXPECT_TRUE(log.Contains("|60|")) << "no SEVERE line";
  }
}

// ---- the schema over its three collections -------------------------------

using kuvtest::SchemaDb;
using kuvtest::SessionSchema;

// A node type A (id 2) with one object, a directed edge type (id 3), an
// attribute of A (id 2), a global unique attribute (id 3) and a rank index
// on A's attribute (id 2).
void WriteSchema(const std::string& path) {
  // The order of creation fixes the ids. Each collection counts its own from 2, so the first type,
  // attribute and index all have id 2, and ExpectSchema and the damage cases use these numbers.
  SchemaDb db;
  ASSERT_TRUE(db.Create(path));
  SessionSchema s(db);
  uint64_t id = 0;
  Schema::TypeData* a = s.tx->AddType(L"A", false, 0, id);
  ASSERT_NE(a, nullptr);
  Schema::TypeData* b = s.tx->AddType(L"B\u4e16", false, Schema::TYPE_EDGE | Schema::TYPE_DIRECTED, id);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(kuvtest::AddEdgeStructures(db.schema.get(), b));
  // Gives A a used slot in its current block, so the cases that spoil block and slot numbers start
  // from a type in use.
  ASSERT_NE(s.tx->NewObject(a), 0u);
  Schema::AttrData* x = db.schema->GetAttributes()->Add(L"//A//x", id);
  ASSERT_NE(x, nullptr);
  x->SetOwner(2);
  x->SetDataType(1);
  ASSERT_TRUE(kuvtest::AddValueStore(db.schema.get(), x));
  Schema::AttrData* g = db.schema->GetAttributes()->Add(L"\U0001F600", id);
  ASSERT_NE(g, nullptr);
  g->SetOwner(kuvcore::GLOBAL_TYPE);
  g->SetDataType(2);
  g->SetFlags(Schema::ATTR_UNIQUE);
  ASSERT_TRUE(kuvtest::AddValueStore(db.schema.get(), g));
  Schema::IndexData* i = db.schema->GetIndexes()->Add(L"rank", id);
  ASSERT_NE(i, nullptr);
  i->SetKind(0);
  i->SetAttribute(2);
  ASSERT_TRUE(kuvtest::AddRankIndex(db.schema.get(), i, kuvcore::kIntType));
}

void ExpectSchema(SchemaDb& db) {
  SessionSchema s(db);
  EXPECT_EQ(s.tx->FindType(L"A"), 2u);
  EXPECT_EQ(s.tx->FindType(L"B\u4e16"), 3u);
  EXPECT_EQ(s.tx->FindAttribute(L"//A//x"), 2u);
  EXPECT_EQ(s.tx->FindAttribute(L"\U0001F600"), 3u);
  EXPECT_EQ(s.tx->FindIndex(L"rank"), 2u);
  // The index is entered in its attribute's index map.
  Schema::AttrData* x = db.schema->GetAttributes()->Get(2);
  Schema::IndexData* rank = db.schema->GetIndexes()->Get(2);
  ASSERT_TRUE(x && rank);
  EXPECT_EQ(rank->GetOwnerMap(), x);
  ASSERT_EQ(x->GetIndexMap().size(), 1u);
  EXPECT_EQ(x->GetIndexMap().begin()->first, rank);
  EXPECT_EQ(x->GetIndexMap().begin()->second, 2u);
}

TEST(CatalogueFileTest, SchemaReopensWithItsIndexesRegistered) {
  TempDir dir;
  std::string path = dir.File("schema.db");
  WriteSchema(path);
  if (HasFatalFailure()) return;
  {
    SchemaDb db;
    ASSERT_TRUE(db.Open(path));
    ExpectSchema(db);
    // An index of a kind this build does not know, on nothing that exists.
    uint64_t id = 0;
    Schema::IndexData* other = db.schema->GetIndexes()->Add(L"other", id);
    other->SetKind(5);
    other->SetAttribute(77);
    other->MarkDirty();
  }
  kuvtest::ScopedLog log;
  SchemaDb db;
  ASSERT_TRUE(db.Open(path));  // left closed, with a warning
  // Exactly one warning, for the index of kind 5. Its missing attribute 77 does not make the
  // opening fail, whereas the rank index, of kind 0, is refused in the damage cases below when its
  // attribute is missing.
  EXPECT_EQ(log.log.At(kuvcore::LogLevel::kWarning).size(), 1u);
  EXPECT_EQ(db.schema->GetIndexes()->Get(3)->GetOwnerMap(), nullptr);
  ExpectSchema(db);
}

// The slot's three collections, each rewritten in the previous format.
void SchemaToFormat9(const std::string& path, const std::function<void(Directory&)>& after = nullptr) {
  // Works on the raw records with no schema open, so nothing converts the names back in between.
  // after runs on the types only, once they are in the old form, and can therefore damage
  // converted names.
  TestDb raw;
  ASSERT_TRUE(raw.Open(path, false, 2));
  const uint64_t slot = raw.header()->GetGraphRoot();
  for (uint32_t off : {Schema::Slot::kOffTypes, Schema::Slot::kOffAttributes, Schema::Slot::kOffIndexes}) {
    Directory d(raw, Load64(raw.dynamic(), slot, off));
    ToFormat9(d);
    if (after && off == Schema::Slot::kOffTypes) after(d);
  }
}

TEST(CatalogueFileTest, Format9NamesConvertOnceThenReadUnchanged) {
  TempDir dir;
  std::string path = dir.File("f9.db");
  WriteSchema(path);
  SchemaToFormat9(path);
  if (HasFatalFailure()) return;
  // The first pass meets the old magic and converts. Closing db at the end of the pass leaves the
  // converted file for the second, where names converted a second time would fail ExpectSchema.
  for (int pass = 0; pass < 2; ++pass) {  // upgrading, then as stored
    SCOPED_TRACE(pass);
    SchemaDb db;
    ASSERT_TRUE(db.Open(path));
    ExpectSchema(db);
  }
}

// A catalogue whose records say what cannot be: the opening refuses it.
struct SchemaDamage {
  const char* what;
  std::function<void(SchemaDb&)> damage;
};

Schema::TypeData* TypeA(SchemaDb& db) { return db.schema->GetTypes()->Get(2); }
Schema::AttrData* AttrX(SchemaDb& db) { return db.schema->GetAttributes()->Get(2); }

TEST(CatalogueFileTest, DamagedSchemaRecordsAreRefused) {
  // The values sit at the limits. Types have ids 2 and 3, so 7 names no owner. A was added first
  // and has block 1, B has block 2: 0 and 3 are outside, and 2 exists but is B's. A block has 1024
  // slots, so 1025 is one too many. Data types run from 1 to 8, so 0 and 9 lie just outside. The
  // text type and ATTR_MAP must come together, so either one alone is refused.
  const SchemaDamage cases[] = {
      {"wrong own id", [](SchemaDb& db) { TypeA(db)->SetId(3); }},
      {"flags of no type", [](SchemaDb& db) { TypeA(db)->SetFlags(0x04); }},
      {"directed node type", [](SchemaDb& db) { TypeA(db)->SetFlags(Schema::TYPE_DIRECTED); }},
      {"used slots above 1024", [](SchemaDb& db) { TypeA(db)->SetUsedSlots(1025); }},
      {"current block 0", [](SchemaDb& db) { TypeA(db)->SetCurrentBlock(0); }},
      {"current block past the count", [](SchemaDb& db) { TypeA(db)->SetCurrentBlock(3); }},
      {"another type's block", [](SchemaDb& db) { TypeA(db)->SetCurrentBlock(2); }},
      {"data type 0", [](SchemaDb& db) { AttrX(db)->SetDataType(0); }},
      {"data type 9", [](SchemaDb& db) { AttrX(db)->SetDataType(9); }},
      {"both kind flags", [](SchemaDb& db) { AttrX(db)->SetFlags(Schema::ATTR_UNIQUE | Schema::ATTR_INDEXED); }},
      {"owner type missing", [](SchemaDb& db) { AttrX(db)->SetOwner(7); }},
      {"owner type with the session bit", [](SchemaDb& db) { AttrX(db)->SetOwner(2 | kuvcore::SESSION_ID_BIT); }},
      {"text without the text flag", [](SchemaDb& db) { AttrX(db)->SetDataType(kuvcore::kTextType); }},
      {"the text flag on an int", [](SchemaDb& db) { AttrX(db)->SetFlags(Schema::ATTR_MAP); }},
      {"a lost value store", [](SchemaDb& db) { AttrX(db)->SetStoreSid(kNoSid); }},
      {"index on a missing attribute", [](SchemaDb& db) { db.schema->GetIndexes()->Get(2)->SetAttribute(9); }},
      {"a lost collection sid",
       [](SchemaDb& db) {
         rec::StoreU64(db.slot, Schema::Slot::kOffAttributes, kNoSid);
         db.MarkSlotDirty();
       }},
  };
  for (const SchemaDamage& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = dir.File("damaged.db");
    WriteSchema(path);
    if (HasFatalFailure()) return;
    {
      SchemaDb db;
      ASSERT_TRUE(db.Open(path));
      c.damage(db);
      // All three records are marked, whichever one the case changed, so that the damage is
      // written when the database closes.
      TypeA(db)->MarkDirty();
      AttrX(db)->MarkDirty();
      db.schema->GetIndexes()->Get(2)->MarkDirty();
    }
    kuvtest::ScopedLog log;
    SchemaDb db;
    errno = 0;
    EXPECT_FALSE(db.Open(path));
    EXPECT_EQ(errno, 4);
    EXPECT_FALSE(log.log.At(kuvcore::LogLevel::kSevere).empty());
  }
  // Format-9 names that cannot be read.
  const DamageCase names[] = {
      {"format 9 name without its zero",
       [](Directory& d) {
         uint64_t sid = d.NameSid(0);
         // The whole capacity is filled, not just the name's length, because a zero in spare bytes
         // behind the name could still end it. k + 4 <= capacity keeps the last store inside the
         // record.
         uint32_t capacity = d.m->GetRecordCapacity(sid);
         WithRecord(d.m, sid, [&](uint8_t* p) {
           for (uint32_t k = 0; k + 4 <= capacity; k += 4) rec::StoreU32(p, k, 'x');
         });
       }},
      {"format 9 code point above U+10FFFF",
       [](Directory& d) { WithRecord(d.m, d.NameSid(1), [](uint8_t* p) { rec::StoreU32(p, 4, 0x110000); }); }},
  };
  for (const DamageCase& c : names) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = dir.File("damaged9.db");
    WriteSchema(path);
    SchemaToFormat9(path, c.damage);
    if (HasFatalFailure()) return;
    kuvtest::ScopedLog log;
    SchemaDb db;
    errno = 0;
    EXPECT_FALSE(db.Open(path));
    EXPECT_EQ(errno, 4);
    EXPECT_FALSE(log.log.At(kuvcore::LogLevel::kSevere).empty());
  }
}

// ---- the same catalogue written by one build, read by the other ----------

const char* const kFixture = "catalogue.kuv";

// Types t0..t39 with a hole where t7 was, 80 x (1 + i / 2) objects of t_i
// taken in turns with the other types' (so their blocks interleave), an
// attribute of each type and an index on t0's attribute.
const int kTypes = 40;
std::wstring TypeName(int i) { return L"t" + std::to_wstring(i) + (i % 3 ? L"" : L"\u00e9\U0001F600"); }

void Populate(TestDb& db) {
  kuvcore::StructureMngr* m = db.dynamic();
  uint64_t slotSid = m->Alloc(Schema::Slot::kBytes);
  Extent* lock = nullptr;
  auto* slot = static_cast<uint8_t*>(m->Lock(slotSid, lock));
  ASSERT_NE(slot, nullptr);
  // kNoSid in each 8-byte field says that no collection is stored yet. Bytes left as allocated
  // could be taken for sids.
  for (uint32_t off = 0; off < Schema::Slot::kBytes; off += 8) rec::StoreU64(slot, off, kNoSid);
  {
    // schema works on the slot's locked bytes, hence the nested scopes: tx ends before
    // CloseSession, and schema ends before the slot is unlocked.
    kuvcore::SchemaPersistent schema(db.pool(), m, slot);
    ASSERT_TRUE(schema.IsOk());
    ASSERT_TRUE(db.OpenSession());
    {
      kuvcore::SchemaTx tx(&schema, db.session_pool, db.session_mngr);
      std::vector<Schema::TypeData*> types;
      uint64_t id = 0;
      for (int i = 0; i < kTypes; ++i) {
        // Even numbers become node types and odd ones edge types. Type i gets id i + 2, and so
        // does its attribute, because both collections are filled in step.
        types.push_back(tx.AddType(TypeName(i).c_str(), false, i % 2 ? Schema::TYPE_EDGE : 0u, id));
        ASSERT_NE(types.back(), nullptr);
        if (i % 2) {
          ASSERT_TRUE(kuvtest::AddEdgeStructures(&schema, types.back()));
        }
        Schema::AttrData* a = schema.GetAttributes()->Add((L"//" + TypeName(i) + L"//a").c_str(), id);
        ASSERT_NE(a, nullptr);
        a->SetOwner(i + 2);
        a->SetDataType(1 + i % 8);
        ASSERT_TRUE(kuvtest::AddValueStore(&schema, a));
      }
      for (int round = 0; round < 80; ++round) {
        for (int i = 0; i < kTypes; ++i) {
          // A round adds 1 + i / 2 objects of type i, so t0 ends with 80 and t39 with 1600, more
          // than one block of 1024 holds. The larger types thus need a further block while others
          // are still growing.
          for (int k = 0; k <= i / 2; ++k) ASSERT_NE(tx.NewObject(types[i]), 0u);
        }
      }
      // The attribute goes before its type, so that it is at no time left with a missing owner.
      // Both have id 9.
      ASSERT_TRUE(schema.GetAttributes()->Remove(7 + 2));
      ASSERT_TRUE(schema.GetTypes()->Remove(7 + 2));
      Schema::IndexData* x = schema.GetIndexes()->Add(L"rank", id);
      ASSERT_NE(x, nullptr);
      x->SetKind(0);
      x->SetAttribute(2);
      ASSERT_TRUE(kuvtest::AddRankIndex(&schema, x, kuvcore::kIntType));
    }
    db.CloseSession();
  }
  m->MarkDirty(lock);
  m->Unlock(lock);
  db.header()->SetGraphRoot(slotSid);
}

void Verify(TestDb& db) {
  kuvcore::StructureMngr* m = db.dynamic();
  Extent* lock = nullptr;
  auto* slot = static_cast<uint8_t*>(m->Lock(db.header()->GetGraphRoot(), lock));
  ASSERT_NE(slot, nullptr);
  {
    kuvcore::SchemaPersistent schema(db.pool(), m, slot);
    ASSERT_TRUE(schema.IsOk());
    ASSERT_TRUE(schema.Init());
    auto* types = schema.GetTypes();
    EXPECT_EQ(types->Count(), kTypes - 1u);
    EXPECT_EQ(types->Holes(), 1u);
    EXPECT_EQ(schema.GetIndexes()->Get(2)->GetOwnerMap(), schema.GetAttributes()->Get(2));
    uint64_t nodes = 0, edges = 0, expectNodes = 0, expectEdges = 0;
    for (int i = 0; i < kTypes; ++i) {
      SCOPED_TRACE(i);
      const uint64_t id = i + 2;
      if (i == 7) {
        EXPECT_EQ(types->Get(id), nullptr);
        continue;
      }
      Schema::TypeData* t = types->Get(id);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(types->Find(TypeName(i).c_str()), id);
      EXPECT_EQ(schema.GetAttributes()->Find((L"//" + TypeName(i) + L"//a").c_str()), id);
      const uint64_t n = 80 * (1 + i / 2);
      (i % 2 ? expectEdges : expectNodes) += n;
      // Used slots count the current block alone: t24 has 80 * 13 = 1040 objects, one full block
      // and 16 more, so 16 is expected. A full block counts as 1024, not 0; no type here ends on
      // one, since 80 * k is a multiple of 1024 only from k = 64.
      EXPECT_EQ(t->GetUsedSlots(), n % 1024 == 0 ? 1024 : n % 1024);
      EXPECT_EQ(schema.GetOidGenerator()->TypeOf(t->GetCurrentBlock() * 1024), id);
    }
    // The even types give 80 * (1 + ... + 20) = 16800 nodes. The odd ones would give as many
    // edges, but the 320 of the removed t7 must not be counted, which leaves 16480.
    schema.CountObjects(nodes, edges);
    EXPECT_EQ(nodes, expectNodes);
    EXPECT_EQ(edges, expectEdges);
  }
  m->Unlock(lock);
}

KUV_FILE_ROUND_TRIP_TESTS(CatalogueRoundTripTest, kFixture)

}  // namespace
