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
#include "graph/catalogue_env.h"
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

const std::vector<std::wstring> kNames = {L"aa", L"bb", L"cc", L"\u4e16\U0001F600x"};

// Writes a database whose graph root names a type collection holding
// kNames at positions 0..3; returns the collection header's sid.
uint64_t WriteCollection(const std::string& path) {
  TestDb db;
  EXPECT_TRUE(db.Open(path, true, 2));
  Types types(db.pool.get(), db.dynamic.get(), kNoSid, false);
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
  db.header->SetGraphRoot(types.GetSid());
  return types.GetSid();
}

// Runs fn on a record of the closed file's directory, then marks it dirty.
void WithRecord(TestDb& db, uint64_t sid, const std::function<void(uint8_t*)>& fn) {
  Extent* lock = nullptr;
  uint8_t* p = static_cast<uint8_t*>(db.dynamic->Lock(sid, lock));
  ASSERT_NE(p, nullptr);
  fn(p);
  db.dynamic->MarkDirty(lock);
  db.dynamic->Unlock(lock);
}

uint64_t Load64(TestDb& db, uint64_t sid, uint32_t off) {
  uint64_t v = 0;
  WithRecord(db, sid, [&](uint8_t* p) { v = rec::LoadU64(p, off); });
  return v;
}

// The directory of the collection in db, for editing.
struct Directory {
  explicit Directory(TestDb& d)
      : db(d), header(d.header->GetGraphRoot()),
        tree(d.pool.get(), d.dynamic.get(), Load64(d, header, Types::Slot::kOffTree)) {}
  uint64_t EntrySid(uint32_t pos) {
    unsigned long long v = 0;
    EXPECT_TRUE(tree.GetValue(pos, v));
    return v;
  }
  uint64_t NameSid(uint32_t pos) { return Load64(db, EntrySid(pos), Types::Entry::kOffName); }
  TestDb& db;
  uint64_t header;
  Types::PositionTree tree;
};

// Rewrites every name as zero-terminated 32-bit code points, the form of
// the previous file format.
void ToFormat9(Directory& d) {
  for (uint32_t pos = 0; pos < kNames.size(); ++pos) {
    uint64_t entry = d.EntrySid(pos);
    uint64_t name = Load64(d.db, entry, Types::Entry::kOffName);
    const std::wstring& text = kNames[pos];
    Extent* lock = nullptr;
    ASSERT_NE(d.db.dynamic->Lock(name, lock), nullptr);
    auto* p = static_cast<uint8_t*>(d.db.dynamic->Resize(name, lock, 4 * (text.size() + 1)));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i <= text.size(); ++i) rec::StoreU32(p, 4 * i, i < text.size() ? text[i] : 0);
    d.db.dynamic->MarkDirty(lock);
    d.db.dynamic->Unlock(lock);
    WithRecord(d.db, entry, [&](uint8_t* e) { rec::StoreU64(e, Types::Entry::kOffName, name); });
  }
}

struct Opened {
  TestDb db;
  std::unique_ptr<Types> types;
  // errno holds the code when false.
  bool Open(const std::string& path, uint32_t upgrade = 0) {
    db.upgrade_from = upgrade;
    if (!db.Open(path, false, 2)) return false;
    types.reset(new Types(db.pool.get(), db.dynamic.get(), db.header->GetGraphRoot(), false));
    if (types->IsOk()) return true;
    int code = errno;
    types.reset();
    errno = code;
    return false;
  }
  ~Opened() { types.reset(); }
};

void ExpectNames(Types* types) {
  ASSERT_EQ(types->Count(), kNames.size());
  for (uint32_t pos = 0; pos < kNames.size(); ++pos) {
    EXPECT_EQ(NameOf(types->GetName(pos + 2)), kNames[pos]);
    EXPECT_EQ(types->Find(kNames[pos].c_str()), pos + 2u);
    EXPECT_EQ(types->Get(pos + 2)->GetId(), pos + 2u);
  }
}

TEST(CatalogueFileTest, Format9NamesConvertOnceThenReadUnchanged) {
  TempDir dir;
  std::string path = dir.File("f9.db");
  WriteCollection(path);
  {
    TestDb db;
    ASSERT_TRUE(db.Open(path, false, 2));
    Directory d(db);
    ToFormat9(d);
  }
  {
    Opened o;
    ASSERT_TRUE(o.Open(path, 9));
    ExpectNames(o.types.get());
  }
  {
    Opened o;  // no upgrade now: the stored form is read as it is
    ASSERT_TRUE(o.Open(path));
    ExpectNames(o.types.get());
    uint64_t id = 0;
    EXPECT_NE(o.types->Add(L"dd", id), nullptr);
  }
}

// A directory damaged after it was written: the opening refuses it.
struct DamageCase {
  const char* what;
  uint32_t upgrade;
  std::function<void(Directory&)> damage;
};

TEST(CatalogueFileTest, DamagedDirectoriesAreRefused) {
  const DamageCase cases[] = {
      {"missing key", 0, [](Directory& d) { ASSERT_TRUE(d.tree.RemoveKey(1)); }},
      {"key gap matching the count", 0,
       [](Directory& d) {
         ASSERT_TRUE(d.tree.RemoveKey(1));
         WithRecord(d.db, d.header, [](uint8_t* p) { rec::StoreU32(p, Types::Slot::kOffPositions, 3); });
       }},
      {"count beyond the keys", 0,
       [](Directory& d) {
         WithRecord(d.db, d.header, [](uint8_t* p) { rec::StoreU32(p, Types::Slot::kOffPositions, 9); });
       }},
      {"no position tree", 0,
       [](Directory& d) { WithRecord(d.db, d.header, [](uint8_t* p) { rec::StoreU64(p, 0, kNoSid); }); }},
      {"entry sid to nowhere", 0, [](Directory& d) { ASSERT_TRUE(d.tree.SetValue(2, 0x123457)); }},
      {"entry sid to a short record", 0,
       [](Directory& d) { ASSERT_TRUE(d.tree.SetValue(2, d.db.dynamic->Alloc(8))); }},
      {"short data record", 0,
       [](Directory& d) {
         uint64_t small = d.db.dynamic->Alloc(32);
         WithRecord(d.db, d.EntrySid(1), [&](uint8_t* e) { rec::StoreU64(e, Types::Entry::kOffData, small); });
       }},
      {"data sid to nowhere", 0,
       [](Directory& d) {
         WithRecord(d.db, d.EntrySid(1), [](uint8_t* e) { rec::StoreU64(e, Types::Entry::kOffData, kNoSid); });
       }},
      {"name sid to nowhere", 0,
       [](Directory& d) {
         WithRecord(d.db, d.EntrySid(0), [](uint8_t* e) { rec::StoreU64(e, Types::Entry::kOffName, 77); });
       }},
      {"duplicate name", 0,
       [](Directory& d) { WithRecord(d.db, d.NameSid(1), [](uint8_t* p) { std::memcpy(p, "\x02" "cc", 3); }); }},
      {"name longer than its record", 0,
       [](Directory& d) { WithRecord(d.db, d.NameSid(0), [](uint8_t* p) { p[0] = 0x7F; }); }},
      {"format 9 name without its zero", 9,
       [](Directory& d) {
         ToFormat9(d);
         uint64_t sid = d.NameSid(0);
         uint32_t capacity = d.db.dynamic->GetRecordCapacity(sid);
         WithRecord(d.db, sid, [&](uint8_t* p) {
           for (uint32_t k = 0; k + 4 <= capacity; k += 4) rec::StoreU32(p, k, 'x');
         });
       }},
      {"format 9 code point above U+10FFFF", 9,
       [](Directory& d) {
         ToFormat9(d);
         WithRecord(d.db, d.NameSid(3), [](uint8_t* p) { rec::StoreU32(p, 4, 0x110000); });
       }},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = dir.File("damaged.db");
    WriteCollection(path);
    {
      TestDb db;
      ASSERT_TRUE(db.Open(path, false, 2));
      Directory d(db);
      c.damage(d);
      if (HasFatalFailure()) return;
    }
    kuvtest::CaptureLog log;
    kuvcore::LogMngr::SetDefault(&log);
    Opened o;
    errno = 0;
    EXPECT_FALSE(o.Open(path, c.upgrade));
    EXPECT_EQ(errno, 4);
    kuvcore::LogMngr::SetDefault(nullptr);
    EXPECT_TRUE(log.Contains("|60|")) << "no SEVERE line";
  }
}

}  // namespace
