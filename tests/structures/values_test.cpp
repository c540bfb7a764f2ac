// Value iterators: both orders, counts, registration with the session's
// manager and the link, and walks during which the tree keeps changing
// between calls (leaves split and merge under the iterator's position).
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/base/value.h"
#include "core/structures/link.h"
#include "core/structures/values.h"
#include "storage/db_env.h"
#include "storage/storage_env.h"
#include "structures/link_model.h"

namespace kuvtest {
namespace {

using kuvcore::kNoSid;
using kuvcore::Values;

class CountingManager : public kuvcore::ValuesManager {
 public:
  void Register(Values*) override { ++live; }
  void Unregister(Values*) override { --live; }
  int live = 0;
};

class ValuesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db_.Open(dir_.File("values.kuv"), true, 16)); }

  std::unique_ptr<Link> NewLink(DataType type) {
    std::unique_ptr<Link> link(new Link(db_.pool(), type, Link::Basic, db_.dynamic(), kNoSid));
    EXPECT_TRUE(link->IsOk());
    return link;
  }

  TempDir dir_;
  TestDb db_;
  CountingManager manager_;
};

std::vector<int> Walk(Values& it) {
  std::vector<int> out;
  while (it.HasNext()) out.push_back(it.Next()->GetInt());
  return out;
}

TEST_F(ValuesTest, BothOrdersCountsAndRegistration) {
  auto link = NewLink(kuvcore::kIntType);
  {
    Values empty(&manager_, link.get(), kuvcore::Ascending);
    EXPECT_FALSE(empty.HasNext());
    EXPECT_EQ(empty.Count(), 0u);
    EXPECT_TRUE(empty.Next()->IsNull());  // nothing handed out yet
  }
  uint64_t oid = 1024;
  for (int n : {3, 1, 2, 2, 2}) {
    Value v = MakeValue(kuvcore::kIntType, n);
    ASSERT_TRUE(link->Set(v, oid++));
  }
  {
    Values up(&manager_, link.get(), kuvcore::Ascending);
    Values down(&manager_, link.get(), kuvcore::Descending);
    EXPECT_EQ(manager_.live, 2);
    EXPECT_EQ(link->CountValueIterators(), 2u);
    EXPECT_EQ(up.Count(), 3u);
    EXPECT_EQ(Walk(up), std::vector<int>({1, 2, 3}));
    EXPECT_EQ(Walk(down), std::vector<int>({3, 2, 1}));
    EXPECT_EQ(up.Count(), 3u);
    EXPECT_EQ(up.Next()->GetInt(), 3);  // past the end: the last value again
    EXPECT_EQ(down.Next()->GetInt(), 1);
  }
  EXPECT_EQ(manager_.live, 0);
  EXPECT_EQ(link->CountValueIterators(), 0u);
}

// A walk over a tree that other writers change between two calls: the
// order holds, every value present throughout is seen exactly once, and
// every value handed out was held when it was handed out.
void WalkWhileChanging(Link& link, kuvcore::Order order, unsigned seed) {
  const bool strings = link.GetDataType() == kuvcore::kStringType;
  auto value = [&](int n) {
    if (!strings) return MakeValue(kuvcore::kIntType, n);
    wchar_t buf[16];
    swprintf(buf, 16, L"k%06d", n);
    return Text(buf);
  };
  std::mt19937 rng(seed);
  std::map<int, uint64_t> held;  // value -> its one holder
  uint64_t next_oid = 1024;
  for (int n = 0; n < 6000; n += 2) {
    Value v = value(n);
    ASSERT_TRUE(link.Set(v, next_oid));
    held[n] = next_oid++;
  }
  std::set<int> removed;
  std::set<int> start;
  for (const auto& h : held) start.insert(h.first);
  LogCapture log;
  Values it(nullptr, &link, order);
  std::vector<int> seen;
  while (it.HasNext()) {
    const Value* v = it.Next();
    const int n = strings ? std::stoi(std::wstring(v->GetString()->c_str() + 1)) : v->GetInt();
    ASSERT_TRUE(held.count(n)) << "value " << n << " handed out while not held";
    if (!seen.empty() && (order == kuvcore::Ascending ? seen.back() >= n : seen.back() <= n)) {
      ADD_FAILURE() << "after " << seen.back() << " came " << n << " at " << seen.size();
      return;
    }
    seen.push_back(n);
    // Bursts of changes around the position and elsewhere: inserts split
    // leaves, removals of runs merge them.
    for (int k = rng() % 40; k > 0; --k) {
      const int around = n + static_cast<int>(rng() % 400) - 200;
      const int m = rng() % 3 == 0 ? static_cast<int>(rng() % 7000) : around;
      if (m < 0 || m >= 7000) continue;
      Value null;
      if (held.count(m)) {
        ASSERT_TRUE(link.Set(null, held[m]));
        held.erase(m);
        removed.insert(m);
      } else {
        Value nv = value(m);
        ASSERT_TRUE(link.Set(nv, next_oid));
        held[m] = next_oid++;
      }
    }
    ASSERT_LT(seen.size(), 20000u);
  }
  EXPECT_FALSE(it.Failed());
  for (size_t i = 1; i < seen.size(); ++i) {
    if (order == kuvcore::Ascending) {
      ASSERT_LT(seen[i - 1], seen[i]) << i;
    } else {
      ASSERT_GT(seen[i - 1], seen[i]) << i;
    }
  }
  std::set<int> got(seen.begin(), seen.end());
  for (int n : start)
    if (!removed.count(n)) {
      EXPECT_TRUE(got.count(n)) << "value " << n << " stayed but was not seen";
    }
  EXPECT_FALSE(log.HasSevere());
}

TEST_F(ValuesTest, WalksWhileOtherWritersChangeTheTree) {
  for (DataType type : {kuvcore::kIntType, kuvcore::kStringType}) {
    for (kuvcore::Order order : {kuvcore::Ascending, kuvcore::Descending}) {
      SCOPED_TRACE(std::to_string(type) + "/" + std::to_string(order));
      auto link = NewLink(type);
      WalkWhileChanging(*link, order, 5 + type + order);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace kuvtest
