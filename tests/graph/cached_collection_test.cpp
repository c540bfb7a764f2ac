// Catalogue collections: ids, holes and their reuse, name order, the
// stored directory across close and reopen, format-9 names and damaged
// directories, and the give-backs of a failed Add.
#include "core/graph/cached_collection.h"

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/base/record.h"
#include "core/graph/schema.h"
#include "core/storage/buddy_mem.h"
#include "graph/catalogue_env.h"
#include "graph/graph_env.h"
#include "storage/db_env.h"

namespace {

using kuvcore::CachedCollection;
using kuvcore::kNoSid;
using kuvcore::Schema;
using kuvcore::SESSION_ID_BIT;
using kuvtest::NameOf;
using kuvtest::TempDir;
using kuvtest::TestDb;
using Types = CachedCollection<Schema::TypeData>;

// A persistent type collection whose header sid the graph root keeps.
struct StoredTypes {
  TestDb db;
  std::unique_ptr<Types> types;

  bool Create(const std::string& path, uint32_t frames = 2) {
    if (!db.Open(path, true, frames)) return false;
    types.reset(new Types(db.pool(), db.dynamic(), kNoSid, false));
    if (!types->IsOk()) return false;
    db.header()->SetGraphRoot(types->GetSid());
    return true;
  }
  // errno holds the code when false.
  bool Open(const std::string& path, uint32_t frames = 2) {
    if (!db.Open(path, false, frames)) return false;
    types.reset(new Types(db.pool(), db.dynamic(), db.header()->GetGraphRoot(), false));
    if (!types->IsOk()) {
      int code = errno;
      types.reset();
      errno = code;
      return false;
    }
    return true;
  }
  void Close() {
    types.reset();
    db.Close();
  }
  ~StoredTypes() { Close(); }
};

uint64_t AddOrZero(Types* c, const wchar_t* name) {
  uint64_t id = 0;
  return c->Add(name, id) != nullptr ? id : 0;
}

std::vector<std::wstring> NamesInOrder(Types* c) {
  std::vector<std::wstring> out;
  Types::Iterator it(c);
  uint64_t id;
  const unsigned char* name;
  while (Schema::TypeData* t = it.Next(id, &name)) {
    EXPECT_EQ(t, c->Get(id));
    out.push_back(NameOf(name));
  }
  return out;
}

TEST(CachedCollectionTest, IdsHolesAndReuseInBothKinds) {
  TempDir dir;
  StoredTypes s;
  ASSERT_TRUE(s.Create(dir.File("ids.db")));
  ASSERT_TRUE(s.db.OpenSession());
  {
    Types session(s.db.session_pool, s.db.session_mngr, kNoSid, true);
    ASSERT_TRUE(session.IsOk());
    struct Case {
      Types* c;
      uint64_t bit;
    } cases[] = {{s.types.get(), 0}, {&session, SESSION_ID_BIT}};
    for (const Case& k : cases) {
      SCOPED_TRACE(k.bit);
      Types* c = k.c;
      const wchar_t* names[] = {L"p0", L"p1", L"p2", L"p3", L"p4"};
      for (int i = 0; i < 5; ++i) EXPECT_EQ(AddOrZero(c, names[i]), (i + 2u) | k.bit);

      uint64_t id = 77;
      errno = 5;
      EXPECT_EQ(c->Add(L"p2", id), nullptr);  // a duplicate: no code, id untouched
      EXPECT_EQ(errno, 0);
      EXPECT_EQ(id, 77u);

      ASSERT_TRUE(c->Remove(3 | k.bit));
      ASSERT_TRUE(c->Remove(5 | k.bit));
      EXPECT_EQ(c->Get(3 | k.bit), nullptr);
      EXPECT_EQ(c->Find(L"p1"), 0u);
      // A dead id changes nothing, the holes stay counted once.
      EXPECT_FALSE(c->Remove(5 | k.bit));
      EXPECT_EQ(c->Holes(), 2u);
      EXPECT_EQ(c->Count(), 3u);

      // The highest hole first, then the next, then a new position.
      EXPECT_EQ(AddOrZero(c, L"n3"), 5 | k.bit);
      EXPECT_EQ(AddOrZero(c, L"n1"), 3 | k.bit);
      EXPECT_EQ(AddOrZero(c, L"n5"), 7 | k.bit);
      EXPECT_EQ(c->Find(L"n1"), 3 | k.bit);
      EXPECT_EQ(NameOf(c->GetName(3 | k.bit)), L"n1");
      EXPECT_EQ(c->Positions(), 6u);
      EXPECT_EQ(c->Holes(), 0u);

      // Ids that name nothing: 0, 1, the upper half set, the other kind's
      // bit, beyond the positions.
      uint64_t other = k.bit ^ SESSION_ID_BIT;
      for (uint64_t bad : {uint64_t{0}, uint64_t{1}, k.bit, k.bit | 1, (uint64_t{1} << 32) | 2 | k.bit,
                           ~uint64_t{0}, 2 | other, 8 | k.bit, uint64_t{0xFFFFFFFF}}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(c->Get(bad), nullptr);
        EXPECT_FALSE(c->Remove(bad));
      }
      EXPECT_EQ(c->Count(), 6u);
    }
  }
  s.db.CloseSession();
}

TEST(CachedCollectionTest, NamesIterateInCodePointOrder) {
  TempDir dir;
  StoredTypes s;
  ASSERT_TRUE(s.Create(dir.File("order.db")));
  // A name before every longer name it begins; code points, not bytes
  // of a narrower form, decide.
  for (const wchar_t* n : {L"b", L"ab", L"a", L"\u00e9", L"z", L"\U0001F600", L"\u4e16", L""}) {
    ASSERT_NE(AddOrZero(s.types.get(), n), 0u);
  }
  std::vector<std::wstring> expect = {L"", L"a", L"ab", L"b", L"z", L"\u00e9", L"\u4e16", L"\U0001F600"};
  EXPECT_EQ(NamesInOrder(s.types.get()), expect);
  for (size_t i = 0; i < expect.size(); ++i) EXPECT_NE(s.types->Find(expect[i].c_str()), 0u);
  EXPECT_EQ(s.types->Find(L"aa"), 0u);
}

// The collection against a model: names to positions and the positions'
// names, over random adds, removals and look-ups; the persistent one is
// closed and reopened through two frames along the way.
struct Model {
  std::map<std::wstring, uint32_t> names;
  std::vector<std::wstring> at;  // "\x01" marks a hole
  uint64_t holes = 0;
};

const std::wstring kHole = L"\x01";

void Compare(Types* c, const Model& m, uint64_t bit) {
  ASSERT_EQ(c->Count(), m.names.size());
  ASSERT_EQ(c->Positions(), m.at.size());
  ASSERT_EQ(c->Holes(), m.holes);
  for (uint32_t p = 0; p < m.at.size(); ++p) {
    uint64_t id = (p + 2u) | bit;
    Schema::TypeData* t = c->Get(id);
    if (m.at[p] == kHole) {
      ASSERT_EQ(t, nullptr) << p;
      continue;
    }
    ASSERT_NE(t, nullptr) << p;
    EXPECT_EQ(t->GetId(), id);  // each holder kept its own record
    EXPECT_EQ(NameOf(c->GetName(id)), m.at[p]);
  }
  std::vector<std::wstring> order;
  for (const auto& kv : m.names) {
    order.push_back(kv.first);
    EXPECT_EQ(c->Find(kv.first.c_str()), (kv.second + 2u) | bit);
  }
  EXPECT_EQ(NamesInOrder(c), order);
}

std::wstring RandomName(std::mt19937& rng) {
  static const wchar_t kChars[] = {L'a', L'b', 0xE9, 0x4E16, 0x1F600};
  std::wstring s;
  int len = static_cast<int>(rng() % 6);
  for (int i = 0; i < len; ++i) s += kChars[rng() % 5];
  if (rng() % 2) s += std::to_wstring(rng() % 1500);  // enough names for several leaves
  return s;
}

void RunModel(Types* c, Model& m, uint64_t bit, std::mt19937& rng, int steps) {
  for (int step = 0; step < steps; ++step) {
    std::wstring name = RandomName(rng);
    switch (rng() % 5) {
      case 0:
      case 1:
      case 2: {
        uint64_t id = 5;
        Schema::TypeData* t = c->Add(name.c_str(), id);
        if (m.names.count(name)) {
          ASSERT_EQ(t, nullptr);
          ASSERT_EQ(id, 5u);
          break;
        }
        uint32_t pos = static_cast<uint32_t>(m.at.size());
        if (m.holes > 0) {
          while (m.at[pos - 1] != kHole) --pos;
          --pos;
          m.at[pos] = name;
          --m.holes;
        } else {
          m.at.push_back(name);
        }
        m.names[name] = pos;
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(id, (pos + 2u) | bit);
        t->SetId(id);
        t->MarkDirty();
        break;
      }
      case 3: {
        uint32_t pos = static_cast<uint32_t>(rng() % (m.at.size() + 2));
        bool live = pos < m.at.size() && m.at[pos] != kHole;
        ASSERT_EQ(c->Remove((pos + 2u) | bit), live);
        if (live) {
          m.names.erase(m.at[pos]);
          m.at[pos] = kHole;
          ++m.holes;
        }
        break;
      }
      default: {
        auto it = m.names.find(name);
        ASSERT_EQ(c->Find(name.c_str()), it == m.names.end() ? 0 : (it->second + 2u) | bit);
      }
    }
  }
}

TEST(CachedCollectionTest, PersistentMatchesModelAcrossReopen) {
  TempDir dir;
  std::string path = dir.File("model.db");
  std::mt19937 rng(18);
  Model m;
  {
    StoredTypes s;
    ASSERT_TRUE(s.Create(path));
  }
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    StoredTypes s;
    ASSERT_TRUE(s.Open(path));
    Compare(s.types.get(), m, 0);
    RunModel(s.types.get(), m, 0, rng, 400);
    Compare(s.types.get(), m, 0);
  }
}

TEST(CachedCollectionTest, SessionMatchesModel) {
  TempDir dir;
  TestDb db;
  ASSERT_TRUE(db.Open(dir.File("session.db"), true, 2));
  ASSERT_TRUE(db.OpenSession());
  {
    Types c(db.session_pool, db.session_mngr, kNoSid, true);
    ASSERT_TRUE(c.IsOk());
    std::mt19937 rng(81);
    Model m;
    RunModel(&c, m, SESSION_ID_BIT, rng, 600);
    Compare(&c, m, SESSION_ID_BIT);
  }
  // Closing a session's collection gives back every record it made.
  EXPECT_EQ(db.session_mngr->CountRecords(), 0u);
  db.CloseSession();
}

// An Add whose record or tree step is refused gives back what it took and
// leaves the collection as it was.
TEST(CachedCollectionTest, FailedAddGivesBackItsRecords) {
  TempDir dir;
  TestDb db;
  ASSERT_TRUE(db.Open(dir.File("fail.db"), true, 2));
  ASSERT_TRUE(db.OpenSession());
  {
    kuvtest::FailingMngr mngr(db.session_mngr);
    Types c(db.session_pool, &mngr, kNoSid, true);
    ASSERT_TRUE(c.IsOk());
    ASSERT_EQ(AddOrZero(&c, L"first"), 2 | SESSION_ID_BIT);
    const uint32_t records = db.session_mngr->CountRecords();
    for (int step = 1; step <= 3; ++step) {  // entry, name, data record
      SCOPED_TRACE(step);
      mngr.FailAlloc(step);
      uint64_t id = 9;
      EXPECT_EQ(c.Add(L"second", id), nullptr);
      EXPECT_EQ(errno, 36);
      EXPECT_EQ(id, 9u);
      EXPECT_EQ(db.session_mngr->CountRecords(), records);
      EXPECT_EQ(c.Count(), 1u);
      EXPECT_EQ(c.Positions(), 1u);
      EXPECT_EQ(c.Find(L"second"), 0u);
    }
    mngr.FailAlloc(0);
    EXPECT_EQ(AddOrZero(&c, L"second"), 3 | SESSION_ID_BIT);
  }
  db.CloseSession();

  // The tree's first page is refused: no entry, nothing stored.
  {
    kuvtest::FailingMngr mngr(db.dynamic());
    Types c(db.pool(), &mngr, kNoSid, false);
    ASSERT_TRUE(c.IsOk());
    const uint64_t heapBytes = db.dynamic()->GetHeap()->Bytes();
    mngr.FailAlloc(4, true);
    uint64_t id = 9;
    EXPECT_EQ(c.Add(L"x", id), nullptr);
    EXPECT_EQ(errno, 36);
    EXPECT_EQ(db.dynamic()->GetHeap()->Bytes(), heapBytes);
    EXPECT_EQ(c.Count(), 0u);
    EXPECT_EQ(c.Positions(), 0u);
    mngr.Heal();
    EXPECT_EQ(AddOrZero(&c, L"x"), 2u);
  }
}

// Ids stay below SESSION_ID_BIT: the collection takes positions up to id
// 0xFFFFF and refuses the next one. A million entries take half a gigabyte
// here, several times that under the sanitizers: built natively only.
TEST(CachedCollectionTest, FullCollectionRefusesTheNextPosition) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "too large under the sanitizers";
#endif
  if (sizeof(void*) < 8) GTEST_SKIP() << "too large for a 32-bit process";
  TempDir dir;
  TestDb db;
  ASSERT_TRUE(db.Open(dir.File("full.db"), true, 2));
  ASSERT_TRUE(db.OpenSession());
  {
    CachedCollection<Schema::IndexData> c(db.session_pool, db.session_mngr, kNoSid, true);
    wchar_t name[16];
    uint64_t id = 0;
    for (uint32_t i = 0; i < kuvcore::catalogue::kMaxPositions; ++i) {
      swprintf(name, 16, L"%x", i);
      ASSERT_NE(c.Add(name, id), nullptr) << i;
    }
    EXPECT_EQ(id, 0xFFFFF | SESSION_ID_BIT);
    EXPECT_EQ(c.Find(L"ffffd"), 0xFFFFF | SESSION_ID_BIT);
    {
      kuvtest::ScopedLog log;
      id = 0;
      EXPECT_EQ(c.Add(L"one more", id), nullptr);
      EXPECT_EQ(errno, 29);
      EXPECT_EQ(id, 0u);
      EXPECT_EQ(log.log.At(kuvcore::LogLevel::kSevere).size(), 1u);
    }
    ASSERT_TRUE(c.Remove(0x1234 | SESSION_ID_BIT));
    EXPECT_NE(c.Add(L"one more", id), nullptr);
    EXPECT_EQ(id, 0x1234 | SESSION_ID_BIT);
  }
  db.CloseSession();
}

}  // namespace
