// Kind changes of attribute links: the allowed and refused changes, a model
// walk with random changes between random sets for every data type,
// checked after each step and after reopening the file, and changes failing
// at each read of the way, which must leave kind, data and storage as they
// were.
#include <cerrno>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/base/value.h"
#include "core/index/bitmap.h"
#include "core/structures/link.h"
#include "storage/db_env.h"
#include "structures/flaky_env.h"
#include "structures/link_model.h"

namespace kuvtest {
namespace {

using kuvcore::kNoSid;

uint64_t StoredBitmapSid(kuvcore::StructureMngr* mngr, uint64_t linkSid) {
  kuvcore::Extent* h = nullptr;
  auto* rec = static_cast<uint8_t*>(mngr->Lock(linkSid, h));
  EXPECT_NE(rec, nullptr);
  uint64_t sid = kuvcore::rec::LoadU64(rec, Link::Slot::kOffBitmaps);
  mngr->Unlock(h);
  return sid;
}

class LinkKindTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db_.Open(dir_.File("kind.kuv"), true, 2)); }

  std::unique_ptr<Link> NewLink(Link::Type kind, const std::vector<int>& values) {
    std::unique_ptr<Link> link(new Link(db_.pool(), kuvcore::kIntType, kind, db_.dynamic(), kNoSid));
    EXPECT_TRUE(link->IsOk());
    model_.reset(new LinkModel(kind));
    uint64_t oid = 1024;
    for (int n : values) {
      Value v = MakeValue(kuvcore::kIntType, n);
      EXPECT_TRUE(link->Set(v, oid));
      model_->Set(v, oid);
      oids_.push_back(oid++);
    }
    return link;
  }

  TempDir dir_;
  TestDb db_;
  std::unique_ptr<LinkModel> model_;
  std::vector<uint64_t> oids_;
};

TEST_F(LinkKindTest, AllowedAndRefusedChanges) {
  struct Case {
    Link::Type from;
    int to;
    std::vector<int> values;
    bool ok;
    int code;
  };
  const Case cases[] = {
      {Link::Basic, Link::Unique, {}, true, 0},
      {Link::Basic, Link::Indexed, {}, true, 0},
      {Link::Basic, Link::Unique, {1, 2, 3}, true, 0},
      {Link::Basic, Link::Unique, {1, 2, 2}, false, 29},
      {Link::Basic, Link::Indexed, {1, 2, 2}, true, 0},
      {Link::Unique, Link::Indexed, {4, 5, 6}, true, 0},
      {Link::Unique, Link::Unique, {4}, true, 0},
      {Link::Indexed, Link::Indexed, {4}, true, 0},
      {Link::Indexed, Link::Unique, {4}, false, 29},
      {Link::Indexed, Link::Basic, {4}, false, 29},
      {Link::Unique, Link::Basic, {4}, false, 29},
      {Link::Basic, 3, {4}, false, 20},
      {Link::Basic, -1, {4}, false, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
    oids_.clear();
    auto link = NewLink(c.from, c.values);
    errno = 0;
    EXPECT_EQ(link->ChangeType(static_cast<Link::Type>(c.to)), c.ok);
    if (!c.ok) {
      EXPECT_EQ(errno, c.code);
    }
    if (c.ok) model_->SetKind(static_cast<Link::Type>(c.to));
    EXPECT_EQ(link->GetType(), model_->Kind());
    ExpectLinkMatches(*link, *model_, oids_);
    const uint64_t bitmaps = StoredBitmapSid(db_.dynamic(), link->GetSid());
    if (model_->Kind() == Link::Indexed) {
      ASSERT_NE(link->GetBitmaps(), nullptr);
      EXPECT_EQ(bitmaps, link->GetBitmaps()->GetSid());
    } else {
      EXPECT_EQ(link->GetBitmaps(), nullptr);
      EXPECT_EQ(bitmaps, kNoSid);
    }
  }
}

TEST_F(LinkKindTest, TheKindsRulesHoldAfterTheChange) {
  // Basic to Unique over values held once: another oid is then refused.
  auto link = NewLink(Link::Basic, {10, 20});
  ASSERT_TRUE(link->ChangeType(Link::Unique));
  Value ten = MakeValue(kuvcore::kIntType, 10);
  errno = 0;
  EXPECT_FALSE(link->Set(ten, 5000));
  EXPECT_EQ(errno, 29);
  // A refused Unique change leaves a Basic link that counts on.
  oids_.clear();
  link = NewLink(Link::Basic, {1, 2, 2});
  ASSERT_FALSE(link->ChangeType(Link::Unique));
  Value two = MakeValue(kuvcore::kIntType, 2);
  ASSERT_TRUE(link->Set(two, 5000));
  model_->Set(two, 5000);
  oids_.push_back(5000);
  ExpectLinkMatches(*link, *model_, oids_);
}

// Random sets and changes for every data type; the kind only moves forward.
TEST(LinkKindModelTest, RandomChangesBetweenRandomSets) {
  for (DataType type : kLinkTypes) {
    SCOPED_TRACE(type);
    TempDir dir;
    const std::vector<Value> pool = ValuePool(type);
    const std::vector<uint64_t> oids = ModelOids();
    std::mt19937 rng(77 + type);
    LinkModel model(Link::Basic);
    uint64_t sid = kNoSid;
    {
      TestDb db;
      ASSERT_TRUE(db.Open(dir.File("kind.kuv"), true, 2));
      Link link(db.pool(), type, Link::Basic, db.dynamic(), kNoSid);
      ASSERT_TRUE(link.IsOk());
      sid = link.GetSid();
      const auto walk = LinkWalk(type, Link::Basic, pool, 8, 250);
      for (const auto& phase : walk) {
        for (const LinkStep& s : phase) {
          // Unique values first, so that a Unique change can succeed.
          LinkStep step = s;
          if (model.Kind() == Link::Basic && step.k >= 0 && rng() % 2 == 0) step.k = -1;
          ApplyStep(link, model, pool, step);
          if (HasFatalFailure()) return;
        }
        const Link::Type to = static_cast<Link::Type>(rng() % 3);
        const bool expect = to == model.Kind() ||
                            (model.Kind() == Link::Basic && to == Link::Indexed) ||
                            (model.Kind() != Link::Indexed && to == Link::Unique && !model.HasDuplicates());
        ASSERT_EQ(link.ChangeType(to), expect) << model.Kind() << " to " << to;
        if (expect) model.SetKind(to);
        ExpectLinkMatches(link, model, oids);
        if (HasFailure()) return;
      }
    }
    TestDb db;
    ASSERT_TRUE(db.Open(dir.File("kind.kuv"), false, 2));
    Link link(db.pool(), type, model.Kind(), db.dynamic(), sid);
    ASSERT_TRUE(link.IsOk());
    ExpectLinkMatches(link, model, oids);
  }
}

// A change failing at any read leaves the kind, the counts or holders and
// no bitmap store; one that gets through has the new kind's data.
TEST(LinkKindFailureTest, AChangeFailingAtAnyReadPutsEverythingBack) {
  struct Case {
    Link::Type from, to;
  };
  for (Case c : {Case{Link::Basic, Link::Unique}, Case{Link::Basic, Link::Indexed},
                 Case{Link::Unique, Link::Indexed}}) {
    SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
    FlakyEnv env;
    env.link.reset(new Link(env.pool.get(), kuvcore::kStringType, c.from, &env.mngr, kNoSid));
    ASSERT_TRUE(env.link->IsOk());
    LinkModel model(c.from);
    std::vector<uint64_t> oids;
    for (uint64_t oid = 1024; oid < 1024 + 1200; oid += 2) {
      Value v = Text(L"value " + std::to_wstring(oid));
      ASSERT_TRUE(env.link->Set(v, oid));
      model.Set(v, oid);
      oids.push_back(oid);
    }
    // A failed change leaves the link as it was, so the next try starts
    // from the same state; the reads are tried densely first, then sparser.
    int failedChanges = 0;
    for (int n = 1;; n += 1 + n / 16) {
      env.data.Arm(n);
      const int before = env.data.failures;
      const bool ok = env.link->ChangeType(c.to);
      env.data.Disarm();
      if (ok) {
        model.SetKind(c.to);
      } else {
        ASSERT_NE(env.data.failures, before) << "refused without a failure";
        ++failedChanges;
        EXPECT_EQ(env.link->GetType(), c.from);
        EXPECT_EQ(env.link->GetBitmaps(), nullptr);
        EXPECT_EQ(StoredBitmapSid(&env.mngr, env.link->GetSid()), kNoSid);
      }
      ExpectLinkMatches(*env.link, model, oids);
      if (HasFailure()) return;
      if (ok) break;
    }
    // The link works on after it.
    Value v = Text(L"after");
    ASSERT_TRUE(env.link->Set(v, 9000));
    EXPECT_GT(failedChanges, 5);
  }
}

}  // namespace
}  // namespace kuvtest
