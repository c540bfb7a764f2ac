// The order of rank lists and the upkeep built on it: comparisons of every
// data type in both orders (NaN last in both), the bounded selection
// against a stable sort of everything, and the rank index cases run
// through a small index over a real store.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "structures/rank_env.h"

namespace kuvtest {
namespace {

using kuvcore::DataType;
using kuvcore::kDoubleType;
using kuvcore::kIntType;
using kuvcore::kLongType;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(RankOrderTest, Comparisons) {
  struct Case {
    DataType type;
    double a, b;
    int highest_first;  // sign of Compare(a, b); reversed gives the opposite unless NaN is involved
    int reversed;
  };
  const Case cases[] = {
      {kIntType, 9, 7, -1, 1},         {kIntType, -1, 7, 1, -1},       {kIntType, 5, 5, 0, 0},
      {kIntType, -2147483648.0, 2147483647.0, 1, -1},
      {kLongType, -9e18, 9e18, 1, -1}, {kLongType, 3, 3, 0, 0},
      {kDoubleType, 2.5, 1.5, -1, 1},  {kDoubleType, -0.0, 0.0, 0, 0}, {kDoubleType, kInf, 1e308, -1, 1},
      {kDoubleType, -kInf, -1e308, 1, -1},
      {kDoubleType, kNaN, 1, 1, 1},     // NaN after every number in both orders
      {kDoubleType, -kInf, kNaN, -1, -1}, {kDoubleType, kNaN, kNaN, 0, 0},
  };
  auto sign = [](int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << ": " << c.a << " vs " << c.b);
    Entry a = MakeEntry(Bits(c.type, c.a), 1), b = MakeEntry(Bits(c.type, c.b), 2);
    EXPECT_EQ(c.highest_first, sign(RankOrder(c.type, false).Compare(a, b)));
    EXPECT_EQ(c.reversed, sign(RankOrder(c.type, true).Compare(a, b)));
    EXPECT_EQ(-c.highest_first, sign(RankOrder(c.type, false).Compare(b, a)));
    auto compare = c.type == kIntType ? kuvcore::RankCompareInt
                                      : (c.type == kLongType ? kuvcore::RankCompareLong : kuvcore::RankCompareDouble);
    EXPECT_EQ(c.highest_first, sign(compare(&a, &b)));
  }
  // qsort with the double comparator: highest first, the NaNs last.
  std::vector<Entry> list;
  for (double v : {1.5, kNaN, -kInf, 7.0, kNaN, kInf, -2.0}) list.push_back(MakeEntry(Bits(kDoubleType, v), 1));
  std::qsort(list.data(), list.size(), sizeof(Entry), kuvcore::RankCompareDouble);
  std::vector<double> sorted;
  for (const Entry& e : list) sorted.push_back(e.GetDouble());
  ASSERT_EQ(sorted.size(), 7u);
  EXPECT_EQ(std::vector<double>(sorted.begin(), sorted.begin() + 5),
            (std::vector<double>{kInf, 7.0, 1.5, -2.0, -kInf}));
  EXPECT_TRUE(std::isnan(sorted[5]) && std::isnan(sorted[6]));
  // An int entry is its low 32 bits whatever the high ones hold.
  Entry garbage = MakeEntry(0xDEADBEEF00000007ull, 1), seven = MakeEntry(Bits(kIntType, 7), 2);
  EXPECT_EQ(0, RankOrder(kIntType, false).Compare(garbage, seven));
}

// Every way of adding gives the list of a stable sort of all entries cut
// at maxLength, whatever the number added.
TEST(RankOrderTest, SelectionIsAStableSortCut) {
  std::mt19937 rng(3);
  for (DataType type : {kIntType, kLongType, kDoubleType}) {
    for (bool reverse : {false, true}) {
      for (uint32_t m : {1u, 2u, 3u, 50u}) {
        for (size_t count : {size_t{0}, size_t{1}, size_t{m}, size_t{2 * m}, size_t{2 * m + 1}, size_t{25 * m + 7}}) {
          SCOPED_TRACE(testing::Message() << type << (reverse ? " reversed" : "") << " m " << m << " count " << count);
          RankOrder order(type, reverse);
          RankSelection sel(order, m);
          ASSERT_TRUE(sel.Init());
          std::vector<Entry> all;
          for (size_t i = 0; i < count; ++i) {
            double v = static_cast<double>(static_cast<int>(rng() % 9) - 4);  // many ties
            if (type == kDoubleType && rng() % 7 == 0) v = kNaN;
            all.push_back(MakeEntry(Bits(type, v), 1024 + i));
            sel.Add(all.back());
          }
          std::stable_sort(all.begin(), all.end(), [&](const Entry& a, const Entry& b) {
            return RankKey(type, reverse, a) < RankKey(type, reverse, b);
          });
          if (all.size() > m) all.resize(m);
          uint32_t n = 99;
          const Entry* got = sel.Finish(n);
          ASSERT_EQ(all.size(), n);
          for (uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(all[i].oid, got[i].oid) << i;
            EXPECT_EQ(all[i].value, got[i].value) << i;
          }
        }
      }
    }
  }
}

// The rank index cases, each a run of value changes on the edges of node
// 1024 (edge 2048 + i leads to heads[i]) and the list it leaves.
TEST(RankOrderTest, IndexCases) {
  enum Op { kSet, kReset, kRemove };
  struct Step {
    Op op;
    int edge;
    double value;
  };
  struct Case {
    const char* name;
    DataType type;
    bool reverse, neighbors;
    uint32_t m;
    std::vector<uint64_t> heads;
    std::vector<Step> steps;
    std::vector<std::pair<double, uint64_t>> list;  // value, item (edge index, or head)
  };
  const std::vector<uint64_t> kThree = {4000, 4001, 4002};
  const Case cases[] = {
      {"5, 9, 7 keep (9, 7)", kIntType, false, false, 2, kThree, {{kSet, 0, 5}, {kSet, 1, 9}, {kSet, 2, 7}},
       {{9, 1}, {7, 2}}},
      {"9 set to 1 rebuilds (7, 5)", kIntType, false, false, 2, kThree,
       {{kSet, 0, 5}, {kSet, 1, 9}, {kSet, 2, 7}, {kSet, 1, 1}}, {{7, 2}, {5, 0}}},
      {"then 5 set to 8 gives (8, 7)", kIntType, false, false, 2, kThree,
       {{kSet, 0, 5}, {kSet, 1, 9}, {kSet, 2, 7}, {kSet, 1, 1}, {kSet, 0, 8}}, {{8, 0}, {7, 2}}},
      {"reversed keeps (5, 7)", kIntType, true, false, 2, kThree, {{kSet, 0, 5}, {kSet, 1, 9}, {kSet, 2, 7}},
       {{5, 0}, {7, 2}}},
      {"an equal value goes after its equal", kLongType, false, false, 3, kThree, {{kSet, 1, 5}, {kSet, 0, 5}},
       {{5, 1}, {5, 0}}},
      {"a full list ending in that value stays", kLongType, false, false, 2, kThree,
       {{kSet, 1, 5}, {kSet, 0, 5}, {kSet, 2, 5}}, {{5, 1}, {5, 0}}},
      {"the first value creates a list of one", kDoubleType, false, false, 3, kThree, {{kSet, 2, -1.5}},
       {{-1.5, 2}}},
      {"a null value removes the entry", kIntType, false, false, 3, kThree,
       {{kSet, 0, 1}, {kSet, 1, 2}, {kReset, 0, 0}}, {{2, 1}}},
      {"the last entry removed drops the list", kIntType, false, false, 3, kThree,
       {{kSet, 0, 1}, {kRemove, 0, 0}}, {}},
      {"removing an edge of a full list rebuilds it", kIntType, false, false, 2, kThree,
       {{kSet, 0, 1}, {kSet, 1, 2}, {kSet, 2, 3}, {kRemove, 2, 0}}, {{2, 1}, {1, 0}}},
      {"neighbors: two edges to one head appear twice", kIntType, false, true, 3, {4000, 4000, 4001},
       {{kSet, 0, 6}, {kSet, 1, 4}, {kSet, 2, 5}}, {{6, 4000}, {5, 4001}, {4, 4000}}},
      {"neighbors: a reset takes out that edge's entry", kIntType, false, true, 3, {4000, 4000, 4001},
       {{kSet, 0, 6}, {kSet, 1, 4}, {kReset, 1, 0}}, {{6, 4000}}},
      {"neighbors: a new value replaces only its own edge's", kDoubleType, false, true, 4, {4000, 4000},
       {{kSet, 0, 6}, {kSet, 1, 4}, {kSet, 1, 7}}, {{7, 4000}, {6, 4000}}},
      {"NaN ranks last", kDoubleType, false, false, 2, kThree, {{kSet, 0, kNaN}, {kSet, 1, 3}, {kSet, 2, 1}},
       {{3, 1}, {1, 2}}},
      {"NaN ranks last reversed too", kDoubleType, true, false, 3, kThree,
       {{kSet, 0, kNaN}, {kSet, 1, 3}, {kSet, 2, 1}}, {{1, 2}, {3, 1}, {kNaN, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RankEnv env(c.type, c.m);
    MiniIndex index(env.store.get(), c.reverse, c.neighbors);
    for (size_t i = 0; i < c.heads.size(); ++i) index.AddEdge(2048 + i, 1024, c.heads[i]);
    for (const Step& s : c.steps) {
      uint64_t edge = 2048 + static_cast<uint64_t>(s.edge);
      if (s.op == kSet) index.Set(edge, Bits(c.type, s.value));
      if (s.op == kReset) index.Reset(edge);
      if (s.op == kRemove) index.RemoveEdge(edge);
    }
    std::vector<Entry> got = env.List(1024);
    ASSERT_EQ(c.list.size(), got.size());
    EXPECT_EQ(!c.list.empty(), env.store->HasRank(1024));
    for (size_t i = 0; i < got.size(); ++i) {
      uint64_t item = c.neighbors ? c.list[i].second : 2048 + c.list[i].second;
      EXPECT_EQ(Bits(c.type, c.list[i].first), got[i].value) << i;
      EXPECT_EQ(item, got[i].oid) << i;
    }
  }
}

TEST(RankOrderTest, PlaceKeepsTheList) {
  RankOrder order(kIntType, false);
  std::vector<Entry> list(4);
  list[0] = MakeEntry(Bits(kIntType, 9), 1);
  list[1] = MakeEntry(Bits(kIntType, 7), 2);
  list[2] = MakeEntry(Bits(kIntType, 7), 3);
  // Full (m = 3): a better entry pushes the last out, an equal one is refused.
  EXPECT_EQ(0u, order.Place(list.data(), 3, 3, MakeEntry(Bits(kIntType, 7), 4)));
  EXPECT_EQ(3u, order.Place(list.data(), 3, 3, MakeEntry(Bits(kIntType, 8), 5)));
  EXPECT_EQ(5u, list[1].oid);
  EXPECT_EQ(2u, list[2].oid);
  // Not full: after its equals, at the end.
  EXPECT_EQ(4u, order.Place(list.data(), 3, 4, MakeEntry(Bits(kIntType, 7), 6)));
  EXPECT_EQ(6u, list[3].oid);
  EXPECT_EQ(1u, order.Place(list.data(), 0, 4, MakeEntry(Bits(kIntType, 1), 7)));
  EXPECT_EQ(7u, list[0].oid);
}

}  // namespace
}  // namespace kuvtest
