// Attribute operations whose upgrade waits: two explicit transactions hold
// the lock shared; the first one's write waits to upgrade while the second
// upgrades first, removes the attribute, drops the object or changes the
// attribute's kind, and commits. The first must then see what the
// second did, not the holder it looked up before it waited.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/graph/tx_lock.h"
#include "graph/attr_env.h"

namespace kuvcore {
namespace {

using kuvtest::Int;

class UpgradeRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.Create(dir_.File("race.kuv")));
    person_ = db_.NodeType(L"person");
    node_ = db_.NewObject(person_);
    attr_ = db_.g->NewAttribute(db_.s, L"age", kIntType, Graph::Basic, person_);
    ASSERT_NE(attr_, 0u);
    ASSERT_TRUE(db_.Set(node_, attr_, Int(1)));
    other_ = db_.NewSession();
    ASSERT_NE(other_, nullptr);
  }
  void TearDown() override { delete other_; }

  // S1 (the fixture's session) runs first's write in a thread; once it
  // waits to upgrade, S2 runs second and commits. Returns first's result
  // and errno.
  std::pair<bool, int> Race(std::function<bool(Session*)> first, std::function<bool(Session*)> second) {
    Session* s1 = db_.s;
    Session* s2 = other_;
    EXPECT_TRUE(s1->Begin() && s2->Begin());
    Value probe;
    EXPECT_TRUE(db_.g->GetAttribute(s1, node_, attr_, probe));  // both hold it shared
    EXPECT_TRUE(db_.g->GetAttribute(s2, node_, attr_, probe));
    std::atomic<bool> done{false};
    bool result = false;
    int code = 0;
    std::thread t([&] {
      result = first(s1);
      code = errno;
      done = true;
    });
    TxLock* lock = db_.db->GetTxLock();
    while (lock->GetCounters().upgraders == 0 && !done) std::this_thread::yield();
    EXPECT_FALSE(done.load()) << "the first write did not wait";
    EXPECT_TRUE(second(s2));
    EXPECT_TRUE(s2->Commit());
    t.join();
    EXPECT_TRUE(s1->Commit());
    return {result, code};
  }

  kuvtest::TempDir dir_;
  kuvtest::AttrDb db_;
  Session* other_ = nullptr;
  uint64_t person_ = 0, node_ = 0, attr_ = 0;
};

TEST_F(UpgradeRaceTest, SetAttributeSeesTheAttributeRemoved) {
  auto r = Race([&](Session* s) { Value v = Int(2); return db_.g->SetAttribute(s, node_, attr_, v); },
                [&](Session* s) { return db_.g->RemoveAttribute(s, attr_); });
  EXPECT_FALSE(r.first);
  EXPECT_EQ(r.second, 18);
  EXPECT_TRUE(db_.scoped.log.Has("can not be set because it does not exist."));
}

TEST_F(UpgradeRaceTest, SetAttributeSeesTheObjectDropped) {
  auto r = Race([&](Session* s) { Value v = Int(2); return db_.g->SetAttribute(s, node_, attr_, v); },
                [&](Session* s) { return db_.g->Drop(s, node_); });
  EXPECT_FALSE(r.first);
  EXPECT_EQ(r.second, 12);
  EXPECT_EQ(db_.Describe(attr_).count, 0u);
}

TEST_F(UpgradeRaceTest, SetAttributeSeesTheIdTakenByAnotherDataType) {
  auto r = Race([&](Session* s) { Value v = Int(2); return db_.g->SetAttribute(s, node_, attr_, v); },
                [&](Session* s) {
                  return db_.g->RemoveAttribute(s, attr_) &&
                         db_.g->NewAttribute(s, L"label", kStringType, Graph::Basic, person_) == attr_;
                });
  EXPECT_FALSE(r.first);
  EXPECT_EQ(r.second, 11);
}

TEST_F(UpgradeRaceTest, RemoveAndIndexSeeTheAttributeRemoved) {
  auto r = Race([&](Session* s) { return db_.g->RemoveAttribute(s, attr_); },
                [&](Session* s) { return db_.g->RemoveAttribute(s, attr_); });
  EXPECT_FALSE(r.first);
  EXPECT_EQ(r.second, 18);
  ASSERT_EQ(attr_, db_.g->NewAttribute(db_.s, L"age", kIntType, Graph::Basic, person_));
  r = Race([&](Session* s) { return db_.g->IndexAttribute(s, attr_, Graph::Unique); },
           [&](Session* s) { return db_.g->IndexAttribute(s, attr_, Graph::Indexed); });
  EXPECT_FALSE(r.first);
  EXPECT_EQ(r.second, 27);  // indexed meanwhile
  EXPECT_EQ(db_.Describe(attr_).kind, Graph::Indexed);
}

}  // namespace
}  // namespace kuvcore
