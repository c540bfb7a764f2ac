// Attribute links in a database file: every data type and kind against the
// model under random sets and null sets, checked after each phase and after
// reopening through two frames; the file opened by the other pointer
// width's build; re-sets that must change nothing; the no-value mark as a
// value; the format-9 upgrade of the count; and sets failing at every read
// of the way, which must leave the link as it was.
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/base/value.h"
#include "core/index/bitmap.h"
#include "core/index/sequence.h"
#include "core/structures/link.h"
#include "index/file_round_trip.h"
#include "storage/db_env.h"
#include "storage/storage_env.h"
#include "structures/flaky_env.h"
#include "structures/link_model.h"

namespace kuvtest {
namespace {

using kuvcore::kNoSid;

// ---- the model over every data type and kind ---------------------------------

class LinkModelTest : public ::testing::TestWithParam<std::tuple<DataType, Link::Type>> {};

TEST_P(LinkModelTest, RandomSetsAgainstTheModel) {
  const DataType type = std::get<0>(GetParam());
  const Link::Type kind = std::get<1>(GetParam());
  const std::vector<Value> pool = ValuePool(type);
  const std::vector<uint64_t> oids = ModelOids();
  LinkModel model(kind);
  TempDir dir;
  uint64_t sid = kNoSid;
  {
    TestDb db;
    ASSERT_TRUE(db.Open(dir.File("link.kuv"), true, 2));
    Link link(db.pool(), type, kind, db.dynamic(), kNoSid);
    ASSERT_TRUE(link.IsOk());
    sid = link.GetSid();
    for (const auto& phase : LinkWalk(type, kind, pool, 3, 1500)) {
      for (const LinkStep& s : phase) {
        ApplyStep(link, model, pool, s);
        if (HasFatalFailure()) return;
      }
      ExpectLinkMatches(link, model, oids);
      if (HasFailure()) return;
    }
  }
  TestDb db;
  ASSERT_TRUE(db.Open(dir.File("link.kuv"), false, 2));
  Link link(db.pool(), type, kind, db.dynamic(), sid);
  ASSERT_TRUE(link.IsOk());
  ExpectLinkMatches(link, model, oids);
}

INSTANTIATE_TEST_SUITE_P(AllTypesAndKinds, LinkModelTest,
                         ::testing::Combine(::testing::ValuesIn(kLinkTypes), ::testing::ValuesIn(kKinds)),
                         TypeAndKindName);

// ---- single behaviours -------------------------------------------------------

using LinkTest = LinkDbTest;

TEST_F(LinkTest, ReSettingTheHeldValueChangesNothing) {
  for (Link::Type kind : kKinds) {
    SCOPED_TRACE(kind);
    auto link = NewLink(kuvcore::kStringType, kind);
    Value s = Text(L"held");
    ASSERT_TRUE(link->Set(s, 2000));
    const uint64_t vid = link->GetVid(2000);
    const uint64_t bytes = link->Bytes();
    const uint64_t data = TreeData(*link, s);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(link->Set(s, 2000));
    EXPECT_EQ(link->GetVid(2000), vid);
    EXPECT_EQ(link->Bytes(), bytes);  // no new copy of the text in the pool
    EXPECT_EQ(link->Count(), 1u);
    LinkModel model(kind);
    model.Set(s, 2000);
    ExpectLinkMatches(*link, model, {2000});
    EXPECT_EQ(TreeData(*link, s), data);  // the count, the holder, the same bitmap
  }
}

TEST_F(LinkTest, AStringKeyThatComesBackGetsANewId) {
  auto link = NewLink(kuvcore::kStringType, Link::Basic);
  Value s = Text(L"s"), t = Text(L"t");
  ASSERT_TRUE(link->Set(s, 1024));
  const uint64_t first = link->GetVid(1024);
  ASSERT_TRUE(link->Set(t, 1024));
  ASSERT_TRUE(link->Set(s, 1024));
  EXPECT_NE(link->GetVid(1024), first);
  EXPECT_EQ(link->Keys(), 1u);
  // The old id still reads its text: ids are never reused.
  Value old;
  ASSERT_TRUE(link->GetValue(first, old));
  EXPECT_TRUE(SameValue(old, s));
}

TEST_F(LinkTest, TheNoValueMarkIsAValueLikeAnyOther) {
  const int64_t mark = static_cast<int64_t>(Link::kNoVid);
  for (DataType type : {kuvcore::kLongType, kuvcore::kTimestampType, kuvcore::kOidType}) {
    for (Link::Type kind : kKinds) {
      SCOPED_TRACE(std::to_string(type) + "/" + std::to_string(kind));
      auto link = NewLink(type, kind);
      Value v = MakeValue(type, mark);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(link->Set(v, 3000));
      uint64_t vid = 0;
      ASSERT_TRUE(link->GetVid(3000, vid));
      EXPECT_EQ(vid, Link::kNoVid);
      EXPECT_EQ(link->Count(), 1u);
      EXPECT_EQ(link->Keys(), 1u);
      Value back;
      ASSERT_TRUE(link->GetValue(vid, back));
      EXPECT_TRUE(SameValue(back, v));
      Value null;
      ASSERT_TRUE(link->Set(null, 3000));
      EXPECT_FALSE(link->GetVid(3000, vid));
      EXPECT_EQ(link->Count(), 0u);
      EXPECT_EQ(link->Keys(), 0u);
    }
  }
  // Where the mark cannot be a key it reads as no value.
  auto ints = NewLink(kuvcore::kIntType, Link::Basic);
  Value untouched = MakeValue(kuvcore::kIntType, 5);
  EXPECT_FALSE(ints->GetValue(Link::kNoVid, untouched));
  EXPECT_EQ(untouched.GetInt(), 5);
}

TEST_F(LinkTest, RefusalsKeepTheOldValue) {
  struct Case {
    DataType type;
    Link::Type kind;
    Value held;
    Value refused;
    int code;
  };
  const Case cases[] = {
      {kuvcore::kDoubleType, Link::Basic, Double(2.5), Double(std::nan("")), 20},
      {kuvcore::kDoubleType, Link::Indexed, Double(2.5), Double(std::nan("")), 20},
      {kuvcore::kStringType, Link::Unique, Text(L"x"), Text(std::wstring(70000, L'y')), 20},
      {kuvcore::kStringType, Link::Indexed, Text(L"x"), Text(std::wstring(70000, L'y')), 20},
      {kuvcore::kIntType, Link::Basic, MakeValue(kuvcore::kIntType, 1), MakeValue(kuvcore::kLongType, 1), 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    auto link = NewLink(c.type, c.kind);
    Value held = c.held, refused = c.refused;
    ASSERT_TRUE(link->Set(held, 1500));
    const uint64_t bytes = link->Bytes();
    errno = 0;
    EXPECT_FALSE(link->Set(refused, 1500));
    EXPECT_EQ(errno, c.code);
    LinkModel model(c.kind);
    model.Set(held, 1500);
    ExpectLinkMatches(*link, model, {1500});
    if (c.type != kuvcore::kStringType) {
      EXPECT_EQ(link->Bytes(), bytes);
    }
  }
  // Unique: the other holder keeps its value, and so does the refused oid.
  auto link = NewLink(kuvcore::kIntType, Link::Unique);
  Value a = MakeValue(kuvcore::kIntType, 7), b = MakeValue(kuvcore::kIntType, 8);
  ASSERT_TRUE(link->Set(a, 1100));
  ASSERT_TRUE(link->Set(b, 1200));
  errno = 0;
  EXPECT_FALSE(link->Set(a, 1200));
  EXPECT_EQ(errno, 29);
  EXPECT_TRUE(link->Set(a, 1100));
  LinkModel model(Link::Unique);
  model.Set(a, 1100);
  model.Set(b, 1200);
  ExpectLinkMatches(*link, model, {1100, 1200});
  // An oid past the value map's range.
  errno = 0;
  EXPECT_FALSE(link->Set(a, Link::MapValues::kMaxOid + 1));
  EXPECT_EQ(errno, 12);
  ExpectLinkMatches(*link, model, {1100, 1200});
}

TEST_F(LinkTest, IntMinusOneHasTheVidOfItsPattern) {
  auto link = NewLink(kuvcore::kIntType, Link::Basic);
  Value v = MakeValue(kuvcore::kIntType, -1);
  ASSERT_TRUE(link->Set(v, 1030));
  EXPECT_EQ(link->GetVid(1030), 0xFFFFFFFFull);
  Value back;
  ASSERT_TRUE(link->GetValue(0xFFFFFFFFull, back));
  EXPECT_EQ(back.GetInt(), -1);
}

// Answers IsUpgrading as an opening that upgrades a format-9 file.
class UpgradingMngr : public kuvcore::StructureMngr {
 public:
  explicit UpgradingMngr(kuvcore::StructureMngr* m) : m_(m) {}
  uint64_t Alloc(uint32_t size) override { return m_->Alloc(size); }
  void* Resize(uint64_t& sid, kuvcore::Extent*& h, uint32_t size) override { return m_->Resize(sid, h, size); }
  void* Lock(uint64_t sid, kuvcore::Extent*& h) override { return m_->Lock(sid, h); }
  void MarkDirty(kuvcore::Extent* h) override { m_->MarkDirty(h); }
  void Unlock(kuvcore::Extent*& h) override { m_->Unlock(h); }
  void Release(uint64_t sid) override { m_->Release(sid); }
  bool IsTemp() const override { return m_->IsTemp(); }
  uint32_t MaxSize() const override { return m_->MaxSize(); }
  void ReleaseSegment(uint64_t sid, kuvcore::BasicSegment* s, bool removed) override {
    m_->ReleaseSegment(sid, s, removed);
  }
  bool IsEmpty() const override { return m_->IsEmpty(); }
  bool IsUpgrading(uint32_t& version) const override {
    version = 9;
    return true;
  }
  uint32_t GetRecordCapacity(uint64_t sid) override { return m_->GetRecordCapacity(sid); }

 private:
  kuvcore::StructureMngr* m_;
};

TEST_F(LinkTest, FormatNineUpgradeClearsTheUpperHalfOfTheCount) {
  uint64_t sid;
  {
    auto link = NewLink(kuvcore::kIntType, Link::Basic);
    Value v = MakeValue(kuvcore::kIntType, 3);
    for (uint64_t oid : {1025, 1026, 1027}) ASSERT_TRUE(link->Set(v, oid));
    sid = link->GetSid();
  }
  auto poison = [&]() {
    // What the previous format left above its 32-bit count.
    kuvcore::Extent* h = nullptr;
    auto* rec = static_cast<uint8_t*>(db_.dynamic()->Lock(sid, h));
    ASSERT_NE(rec, nullptr);
    kuvcore::rec::StoreU64(rec, Link::Slot::kOffCount, 0xDEADBEEF00000003ull);
    db_.dynamic()->MarkDirty(h);
    db_.dynamic()->Unlock(h);
  };
  poison();
  {
    Link current(db_.pool(), kuvcore::kIntType, Link::Basic, db_.dynamic(), sid);
    ASSERT_TRUE(current.IsOk());
    EXPECT_EQ(current.Count(), 0xDEADBEEF00000003ull);  // a current file is left as stored
  }
  UpgradingMngr upgrading(db_.dynamic());
  {
    Link upgraded(db_.pool(), kuvcore::kIntType, Link::Basic, &upgrading, sid);
    ASSERT_TRUE(upgraded.IsOk());
    EXPECT_EQ(upgraded.Count(), 3u);
  }
  Link reopened(db_.pool(), kuvcore::kIntType, Link::Basic, db_.dynamic(), sid);
  EXPECT_EQ(reopened.Count(), 3u);  // the cleared count was written back
}

TEST_F(LinkTest, AReopenedLinkMissingAPartIsRefused) {
  uint64_t sid;
  {
    auto link = NewLink(kuvcore::kIntType, Link::Basic);
    sid = link->GetSid();
  }
  // A Basic link has no bitmap store: reopening it as Indexed is damage.
  errno = 0;
  Link wrong(db_.pool(), kuvcore::kIntType, Link::Indexed, db_.dynamic(), sid);
  EXPECT_FALSE(wrong.IsOk());
  EXPECT_EQ(errno, 4);
}

// ---- failures at every read ---------------------------------------------------

// For each kind and each read a set makes, the set fails at that read:
// afterwards the link holds exactly what it held before (or, when the set
// got through, the new value).
TEST(LinkFailureTest, ASetFailingAtAnyReadChangesNothing) {
  for (DataType type : {kuvcore::kIntType, kuvcore::kStringType}) {
    for (Link::Type kind : kKinds) {
      SCOPED_TRACE(std::to_string(type) + "/" + std::to_string(kind));
      FlakyEnv env;
      env.link.reset(new Link(env.pool.get(), type, kind, &env.mngr, kNoSid));
      ASSERT_TRUE(env.link->IsOk());
      const std::vector<Value> pool = ValuePool(type);
      LinkModel model(kind);
      std::vector<uint64_t> oids;
      // Enough values that the tree, the map and the bitmaps span several
      // extents, so that sets read pages back.
      for (uint64_t oid = 1024; oid < 1024 + 2000; oid += 3) {
        Value v = pool[(oid * 7) % 200 + 20];
        if (kind == Link::Unique) v = type == kuvcore::kIntType ? MakeValue(type, static_cast<int64_t>(oid))
                                                                : Text(L"u" + std::to_wstring(oid));
        ASSERT_TRUE(model.Set(v, oid));
        ASSERT_TRUE(env.link->Set(v, oid));
        oids.push_back(oid);
      }
      int tried = 0;
      for (int n = 1; n < 250; ++n) {
        // Move an oid to another value, a new value and no value in turn.
        const uint64_t oid = oids[(n * 37) % oids.size()];
        Value v = n % 3 == 0   ? Value()
                  : n % 3 == 1 ? pool[(n * 11) % 200 + 20]
                               : (type == kuvcore::kIntType ? MakeValue(type, 5000000 + n)
                                                            : Text(L"new" + std::to_wstring(n)));
        LinkModel expect = model;
        const bool accepted = expect.Set(v, oid);
        // An int set reads at most about four pages that are not in the
        // frames; a string set reads more.
        env.data.Arm(1 + n % (type == kuvcore::kIntType ? 4 : 12));
        const int before = env.data.failures;
        const bool got = env.link->Set(v, oid);
        env.data.Disarm();
        if (env.data.failures == before) {
          ASSERT_EQ(got, accepted) << n;
        } else {
          ++tried;
          if (got) {
            ASSERT_TRUE(accepted) << n;
          }
        }
        if (got) model = expect;
        ExpectLinkMatches(*env.link, model, oids);
        if (HasFailure()) return;
      }
      EXPECT_GT(tried, 50);
    }
  }
}

// ---- the file round trip --------------------------------------------------------

const char* const kFixture = "links.kuv";
const int kFileSteps = 400;

void Populate(TestDb& db) {
  kuvcore::Sequence<unsigned long long> dir(db.pool(), db.dynamic(), kNoSid);
  ASSERT_TRUE(dir.IsOk());
  for (DataType type : kLinkTypes) {
    for (Link::Type kind : kKinds) {
      const std::vector<Value> pool = ValuePool(type);
      Link link(db.pool(), type, kind, db.dynamic(), kNoSid);
      ASSERT_TRUE(link.IsOk());
      LinkModel model(kind);
      const auto walk = LinkWalk(type, kind, pool, 1, kFileSteps);
      for (const LinkStep& s : walk[0]) ApplyStep(link, model, pool, s);
      unsigned long long sid = link.GetSid();
      dir.Append(&sid);
    }
  }
  db.header()->SetGraphRoot(dir.GetSid());
}

void Verify(TestDb& db) {
  kuvcore::Sequence<unsigned long long> dir(db.pool(), db.dynamic(), db.header()->GetGraphRoot());
  ASSERT_TRUE(dir.IsOk());
  uint64_t k = 0;
  for (DataType type : kLinkTypes) {
    for (Link::Type kind : kKinds) {
      SCOPED_TRACE(std::to_string(type) + "/" + std::to_string(kind));
      const std::vector<Value> pool = ValuePool(type);
      LinkModel model(kind);
      const auto walk = LinkWalk(type, kind, pool, 1, kFileSteps);
      for (const LinkStep& s : walk[0]) model.Set(s.k < 0 ? Value() : pool[s.k], s.oid);
      unsigned long long sid = 0;
      ASSERT_TRUE(dir.Read(++k, sid));
      Link link(db.pool(), type, kind, db.dynamic(), sid);
      ASSERT_TRUE(link.IsOk());
      ExpectLinkMatches(link, model, ModelOids());
    }
  }
}

KUV_FILE_ROUND_TRIP_TESTS(LinkFileTest, kFixture)

}  // namespace
}  // namespace kuvtest
