// The selection queries on a real database against a model: every data
// type, Unique and Indexed, random values with duplicates and the edges of
// each range; every select operation with bounds held, not held, equal,
// reversed and NaN, each result against a brute-force filter of the model;
// value iterators both ways, interval counts with all four inclusions and
// FindObject; the same after a reopen through two frames. Then the null
// selections, views of stored bitmaps, statistics and regular expressions.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cwctype>
#include <limits>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/base/value.h"
#include "core/graph/graph.h"
#include "core/graph/objects.h"
#include "core/graph/schema_tx.h"
#include "core/structures/operation.h"
#include "graph/query_env.h"
#include "graph/test_values.h"

namespace kuvcore {
namespace {

using kuvtest::Dbl;
using kuvtest::GraphDb;
using kuvtest::Int;
using kuvtest::Long;
using kuvtest::Oids;
using kuvtest::Str;
using kuvtest::Take;
using kuvtest::TempDir;
using kuvtest::Walk;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using kuvtest::Of;

// A value without a string is treated as empty, so the model can compare and search it without a
// null check.
std::wstring W(const Value& v) { return v.GetString() == nullptr ? std::wstring() : v.GetString()->c_str(); }

std::wstring Upper(std::wstring s) {
  // Characters are mapped one for one, so the length never changes; a letter whose capital form
  // takes two characters is not expanded.
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return s;
}

// The model's order of key against bound: negative, 0, positive; a NaN on
// either side puts the key below.
int Order(const Value& key, const Value& bound) {
  switch (key.GetType()) {
    case kIntType:
      // The second comparison gives 0 or 1 as a bool, so the whole expression is -1, 0 or 1.
      return key.GetInt() < bound.GetInt() ? -1 : key.GetInt() > bound.GetInt();
    case kBoolType:
      return static_cast<int>(key.GetBool()) - static_cast<int>(bound.GetBool());
    case kDoubleType: {
      const double k = key.GetDouble(), b = bound.GetDouble();
      // 0.0 and -0.0 compare equal here, so the model treats them as one value, both for Unique
      // attributes and when it lists the distinct values.
      if (k == b) return 0;
      // With k = 1 and b = NaN both k == b and k > b are false, so the result is -1. A NaN bound
      // therefore has all keys below it and is equal to none.
      return k > b ? 1 : -1;  // also NaN: below
    }
    case kStringType: {
      const std::wstring k = W(key), b = W(bound);  // wchar_t holds code points here
      return k < b ? -1 : k > b;
    }
    case kOidType:
      return key.GetOid() < bound.GetOid() ? -1 : key.GetOid() > bound.GetOid();
    default:
      // Long and timestamp values both come here and are compared as signed 64-bit numbers.
      return key.GetLong() < bound.GetLong() ? -1 : key.GetLong() > bound.GetLong();
  }
}

bool Qualifies(const Value& key, int op, const Value& first, const Value& second) {
  switch (op) {
    case Less:
      return Order(key, first) < 0;
    case LessEqual:
      return Order(key, first) <= 0;
    case Equal:
      return Order(key, first) == 0;
    case GreaterEqual:
      return Order(key, first) >= 0;
    case Greater:
      return Order(key, first) > 0;
    case NotEqual:
      return Order(key, first) != 0;
    case Between:
      // Reversed bounds such as 5 and 2 select nothing, since no key is both at least 5 and at
      // most 2. A NaN as the upper bound lets everything through on that side, so -infinity to NaN
      // selects all keys, while a NaN as the lower bound selects none.
      return Order(key, first) >= 0 && Order(key, second) <= 0;
    case Like:
      // An empty pattern is found in any string, so it selects all holders of a value.
      return W(key).find(W(first)) != std::wstring::npos;
    case LikeNoCase:
      return Upper(W(key)).find(Upper(W(first))) != std::wstring::npos;
    case RegExpMatch:
      // The expression may match anywhere in the key, not just the whole of it: "a.c" selects
      // "xabcx" as well as "abc".
      return std::regex_search(W(key), std::wregex(W(first), std::regex::extended));
    default:
      return false;  // 8 and 10
  }
}

// Whether Select refuses the value for the operation (code 1).
bool Refused(DataType type, int op) {
  // Patterns need strings. For bool the answer is also true for the two numbers that name no
  // operation, because they are neither Equal nor NotEqual; other types get an empty set for those
  // instead.
  const bool pattern = op == Like || op == LikeNoCase || op == RegExpMatch;
  if (pattern) return type != kStringType;
  return type == kBoolType && op != Equal && op != NotEqual;
}

const std::vector<std::wstring> kTexts = {L"",    L"a",   L"A",    L"ab",  L"AB",  L"Ab",   L"abc", L"xabcx",
                                          L"cab", L"b",   L"\u00e9", L"\u00c9", L"\u00df", L"\u017f", L"s",   L"S",
                                          L"\u01c5", L"\u65e5\u672c", L"a\u00e9b", L"zz"};

// A random value of the type; the edges of each range come often. Wide
// values repeat seldom (for Unique attributes), the others often.
Value RandomValue(DataType type, std::mt19937_64& rng, bool wide = false) {
  const int64_t mark = 0x7FFFFFFFFFFFFFFF;
  // One draw in sixteen picks each edge value listed for a type. The small range is -20 to 20,
  // which makes duplicates common among hundreds of values, and the wide one is -1000 to 1000.
  const int pick = static_cast<int>(rng() % 16);
  const int64_t small = wide ? static_cast<int64_t>(rng() % 2001) - 1000 : static_cast<int64_t>(rng() % 41) - 20;
  switch (type) {
    case kIntType:
      return Of(type, pick == 0 ? INT32_MIN : pick == 1 ? INT32_MAX : small);
    case kBoolType:
      return Of(type, static_cast<int64_t>(rng() % 2));
    case kDoubleType: {
      const double d[] = {0.0, -0.0, kInf, -kInf, 5e-324, -1e300};
      // The first six picks give the special values. The rest are quarters, which a double holds
      // exactly: from -5 to 5, or from -250 to 250 when wide. NaN is left out, so no stored value
      // breaks the ordering that Distinct sorts by.
      return Dbl(pick < 6 ? d[pick] : static_cast<double>(small) / 4);
    }
    case kStringType: {
      std::wstring t = kTexts[rng() % kTexts.size()];
      // Three texts joined give 20 * 20 * 20 = 8000 draws, enough to find hundreds of different
      // strings for a Unique attribute.
      if (wide) t += kTexts[rng() % kTexts.size()] + kTexts[rng() % kTexts.size()];
      return Str(t.c_str());
    }
    case kOidType:
      // Adding 20 moves the small range to 0 to 40, so its duplicates stay common for oids without
      // going below zero.
      return Of(type, pick == 0 ? mark : pick == 1 ? -1 : pick == 2 ? 0 : small + 20);
    default:  // long, timestamp
      return Of(type, pick == 0 ? mark : pick == 1 ? INT64_MIN : small);
  }
}

// Bounds for one operation: values held, values not held, equal and
// reversed pairs, NaN. Pattern operations get patterns.
std::vector<std::pair<Value, Value>> Bounds(DataType type, int op, const std::vector<Value>& held,
                                            std::mt19937_64& rng) {
  std::vector<std::pair<Value, Value>> out;
  if (op == Like || op == LikeNoCase) {
    // A pattern operation uses one value, so both halves of the pair are the same.
    for (const wchar_t* p : {L"", L"a", L"AB", L"b", L"\u00e9", L"S", L"x\u00e9", L"\u01c5"}) out.push_back({Str(p), Str(p)});
    return out;
  }
  if (op == RegExpMatch) {
    for (const wchar_t* p : {L"^a", L"b$", L"a.c", L"[a\u00e9]b", L"(ab|\u00df)", L"^$", L"A+"}) {
      out.push_back({Str(p), Str(p)});
    }
    return out;
  }
  // Falls back to a random value when nothing is held, because the remainder by a size of zero
  // would be undefined.
  auto any = [&]() { return held.empty() ? RandomValue(type, rng) : held[rng() % held.size()]; };
  for (int i = 0; i < 4; ++i) {
    Value a = any(), b = RandomValue(type, rng);
    // The swap makes the first pair truly ordered and the second truly reversed, whichever way the
    // two values were drawn.
    if (Order(a, b) > 0) std::swap(a, b);
    out.push_back({a, b});                 // in order (held and maybe not held)
    out.push_back({b, a});                 // reversed
    out.push_back({a, a});                 // equal
    out.push_back({RandomValue(type, rng), any()});
  }
  if (type == kDoubleType) {
    // NaN is tried on both sides, on the upper side alone and on the lower side alone, as the two
    // sides give opposite results.
    out.push_back({Dbl(kNaN), Dbl(kNaN)});
    out.push_back({Dbl(-kInf), Dbl(kNaN)});
    out.push_back({Dbl(kNaN), Dbl(kInf)});
  }
  return out;
}

class SelectModelTest : public ::testing::TestWithParam<std::tuple<DataType, Graph::AttributeKind>> {
 protected:
  DataType type() const { return std::get<0>(GetParam()); }
  Graph::AttributeKind kind() const { return std::get<1>(GetParam()); }

  void Fill(GraphDb& db, std::mt19937_64& rng) {
    Session* s = db.s();
    Graph* g = db.g();
    node_ = g->NewNodeType(s, L"thing");
    attr_ = g->NewAttribute(s, L"v", type(), kind(), node_);
    // The owner type and the attribute are kept as ids, not pointers, so they can still be used
    // after the database is closed and opened again.
    ASSERT_NE(attr_, 0u) << errno;
    // Unique values come from a shuffled pool of distinct ones.
    std::vector<Value> pool;
    if (kind() == Graph::Unique) {
      // The limit on attempts is needed because some types have few values: for bool the pool can
      // never pass 2, and waiting for 300 would not end.
      for (int i = 0; i < 4000 && pool.size() < 300; ++i) {
        Value v = RandomValue(type(), rng, true);
        bool seen = false;
        // Sameness is judged by Order, the rule the results are checked with, so 0.0 and -0.0
        // can't both enter the pool and break uniqueness.
        for (const Value& p : pool) seen = seen || Order(p, v) == 0;
        if (!seen) pool.push_back(v);
      }
    }
    const int n = 500;
    for (int i = 0; i < n; ++i) {
      const uint64_t oid = g->NewNode(s, node_);
      ASSERT_NE(oid, 0u);
      // About a fifth of the nodes get no value. They are missing from the model, so a query that
      // returned one of them would be caught.
      if (rng() % 5 == 0) continue;  // no value
      // A pool of at most 300 can run out before the 500 nodes do. The null value drawn then is
      // skipped, and the remaining nodes stay without a value.
      Value v = kind() == Graph::Unique ? (pool.empty() ? Value() : pool.back()) : RandomValue(type(), rng);
      if (v.IsNull()) continue;
      if (kind() == Graph::Unique) pool.pop_back();
      ASSERT_TRUE(g->SetAttribute(s, oid, attr_, v)) << errno;
      // The model is changed only after the database has accepted the value, so the two can't
      // drift apart here.
      model_[oid] = v;
    }
  }

  Oids Expected(int op, const Value& a, const Value& b) const {
    Oids out;
    // Nodes without a value never appear in the model, so they are not expected in any result, not
    // even for NotEqual.
    for (const auto& e : model_)
      if (Qualifies(e.second, op, a, b)) out.insert(e.first);
    return out;
  }

  // The distinct values held, ascending, one per equal group.
  std::vector<Value> Distinct() const {
    std::vector<Value> all;
    for (const auto& e : model_) all.push_back(e.second);
    // Sorting puts equal values next to each other, so comparing each one with the last kept is
    // enough to drop duplicates. The order must be strict, which holds because no NaN is stored.
    std::stable_sort(all.begin(), all.end(), [](const Value& x, const Value& y) { return Order(x, y) < 0; });
    std::vector<Value> out;
    for (const Value& v : all)
      if (out.empty() || Order(out.back(), v) != 0) out.push_back(v);
    return out;
  }

  uint64_t Holders(const Value& v) const {
    uint64_t n = 0;
    for (const auto& e : model_) n += Order(e.second, v) == 0;
    return n;
  }

  // Called on the fresh database and again after the reopen. It changes nothing, so the model
  // stays right for both. The generator runs on, so the second call tries other bounds.
  void CheckAll(GraphDb& db, std::mt19937_64& rng) {
    Session* s = db.s();
    Graph* g = db.g();
    const std::vector<Value> held = Distinct();
    // All numbers from 1 to 12 are tried, including the two that name no operation. For those the
    // model expects an empty set unless the type itself is refused.
    for (int op = 1; op <= 12; ++op) {
      for (const auto& bounds : Bounds(type(), op, held, rng)) {
        const Value& a = bounds.first;
        const Value& b = bounds.second;
        SCOPED_TRACE(testing::Message() << "op " << op << " bounds " << a << ", " << b);
        Objects* set = op == Between ? g->Select(s, attr_, static_cast<Operation>(op), a, b)
                                     : g->Select(s, attr_, static_cast<Operation>(op), a);
        // A refusal must be null with code 1. An empty set would be a different answer, meaning
        // that the query ran and nothing matched.
        if (Refused(type(), op)) {
          EXPECT_EQ(set, nullptr);
          EXPECT_EQ(errno, 1);
          delete set;
          continue;
        }
        EXPECT_EQ(Take(db, s, set), Expected(op, a, b));
      }
    }

    // Value iterators both ways.
    std::vector<Value> up = Walk(db, s, g->GetValues(s, attr_, Ascending));
    std::vector<Value> down = Walk(db, s, g->GetValues(s, attr_, Descending));
    // The sizes are asserted first because the loop indexes all three vectors together. A missed
    // or repeated group shows up here.
    ASSERT_EQ(up.size(), held.size());
    ASSERT_EQ(down.size(), held.size());
    for (size_t i = 0; i < held.size(); ++i) {
      EXPECT_EQ(Order(up[i], held[i]), 0) << i;
      // The descending walk is read from its end: with three values, held[0] is compared with
      // down[2].
      EXPECT_EQ(Order(down[held.size() - 1 - i], held[i]), 0) << i;
    }

    // Interval counts with the four inclusions.
    for (const auto& bounds : Bounds(type(), Between, held, rng)) {
      Value lo = bounds.first, hi = bounds.second;
      // Bit 0 includes the low bound and bit 1 the high one, so inc = 2 leaves the low bound out
      // and counts the high one. Equal bounds count their holders only when inc = 3.
      for (int inc = 0; inc < 4; ++inc) {
        const bool li = (inc & 1) != 0, hiInc = (inc & 2) != 0;
        uint64_t want = 0;
        for (const auto& e : model_) {
          const int ol = Order(e.second, lo), oh = Order(e.second, hi);
          want += (li ? ol >= 0 : ol > 0) && (hiInc ? oh <= 0 : oh < 0);
        }
        // Starts at a value that is not the usual answer, so a count left unwritten is noticed
        // when 0 is expected, as for reversed bounds. The call must still succeed for those, and
        // for bool too, though Select refuses Between there.
        uint64_t count = 99;
        SCOPED_TRACE(testing::Message() << "interval " << lo << ", " << hi << " inclusions " << inc);
        ASSERT_TRUE(g->GetAttributeIntervalCount(s, attr_, lo, li, hi, hiInc, count)) << errno;
        EXPECT_EQ(count, want);
      }
    }

    // FindObject: the holder, or the smallest holder of an Indexed value.
    for (int i = 0; i < 40; ++i) {
      Value v = i % 2 == 0 && !held.empty() ? held[rng() % held.size()] : RandomValue(type(), rng);
      uint64_t want = 0;
      // The map runs in ascending oid order, so the first match is the smallest holder and the
      // loop can stop.
      for (const auto& e : model_) {
        if (Order(e.second, v) == 0) {
          want = e.first;
          break;
        }
      }
      uint64_t oid = 7;
      // Not finding a holder is a success with oid 0. The starting 7 shows that the call really
      // writes the zero.
      ASSERT_TRUE(g->FindObject(s, attr_, v, oid));
      EXPECT_EQ(oid, want) << v;
    }
    // Another data type is held by nobody.
    Value other = type() == kIntType ? Long(1) : Int(1);
    uint64_t oid = 7;
    EXPECT_TRUE(g->FindObject(s, attr_, other, oid));
    EXPECT_EQ(oid, 0u);
  }

  uint64_t node_ = 0;
  uint64_t attr_ = 0;
  // Holds just the nodes with a value. Its order by oid is relied on when the smallest holder is
  // looked up.
  std::map<uint64_t, Value> model_;
};

TEST_P(SelectModelTest, EveryOperationAgainstTheModelAlsoAfterReopen) {
  // The seed depends on the type and kind alone, so each case has its own values and a failure can
  // be repeated.
  std::mt19937_64 rng(static_cast<uint64_t>(type()) * 31 + static_cast<uint64_t>(kind()));
  TempDir dir;
  const std::string path = dir.File("select.kuv");
  {
    // The block closes the database, so the second part has to work from what was written to the
    // file.
    GraphDb db;
    ASSERT_TRUE(db.Create(path));
    Fill(db, rng);
    CheckAll(db, rng);
  }
  // With so few frames extents must be dropped and read again during the queries, so one that kept
  // using an extent after giving it up would give wrong results.
  GraphDb db(2);
  ASSERT_TRUE(db.Open(path));
  CheckAll(db, rng);
}

std::string CaseName(const testing::TestParamInfo<std::tuple<DataType, Graph::AttributeKind>>& info) {
  // The data type's number is the index, so this list must follow the order of the enum. The
  // joined result, such as intUnique, must also be a valid and unique test name.
  const char* names[] = {"null", "int", "string", "double", "bool", "timestamp", "long", "text", "oid"};
  return std::string(names[std::get<0>(info.param)]) + (std::get<1>(info.param) == Graph::Unique ? "Unique" : "Indexed");
}

// Seven types with two kinds give 14 cases.
INSTANTIATE_TEST_SUITE_P(Types, SelectModelTest,
                         testing::Combine(testing::Values(kIntType, kLongType, kDoubleType, kBoolType, kStringType,
                                                          kTimestampType, kOidType),
                                          testing::Values(Graph::Unique, Graph::Indexed)),
                         CaseName);

// ---- null selections, views ------------------------------------------------------

class SelectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(q_.db.Create(dir_.File("s.kuv")));
    s_ = q_.db.s();
    g_ = q_.db.g();
    person_ = g_->NewNodeType(s_, L"person");
    knows_ = g_->NewEdgeType(s_, L"knows", true, false);
  }
  Oids Sel(uint64_t attr, Operation op, const Value& v) { return Take(q_.db, s_, g_->Select(s_, attr, op, v)); }

  // Members are destroyed in reverse order, so the directory outlives the database file that is
  // open in it.
  TempDir dir_;
  kuvtest::QueryDb q_;
  Session* s_ = nullptr;
  Graph* g_ = nullptr;
  uint64_t person_ = 0, knows_ = 0;
};

TEST_F(SelectTest, NullSelectionsOnTypeAndGlobalAttributes) {
  const uint64_t age = g_->NewAttribute(s_, L"age", kIntType, Graph::Indexed, person_);
  const uint64_t tag = g_->NewAttribute(s_, L"tag", kIntType, Graph::Unique, GLOBAL_TYPE);
  const uint64_t a = g_->NewNode(s_, person_), b = g_->NewNode(s_, person_);
  const uint64_t e = g_->NewEdge(s_, a, b, knows_);
  Value one = Int(1), two = Int(2);
  ASSERT_TRUE(g_->SetAttribute(s_, a, age, one) && g_->SetAttribute(s_, b, age, one));
  // Every person holds a value: Equal null is empty, NotEqual null the
  // type's own set.
  EXPECT_EQ(Sel(age, Equal, Value()), Oids());
  // The result is not a temporary set because, with nothing missing, the holders are the same as
  // the objects of the type and no new set has to be filled.
  Objects* all = g_->Select(s_, age, NotEqual, Value());
  ASSERT_NE(all, nullptr);
  EXPECT_FALSE(all->IsTemp());
  EXPECT_EQ(Take(q_.db, s_, all), Oids({a, b}));
  // A third person without a value makes the two answers differ from the empty set and the full
  // type, so they must now be worked out from both sets.
  const uint64_t c = g_->NewNode(s_, person_);
  EXPECT_EQ(Sel(age, Equal, Value()), Oids({c}));
  EXPECT_EQ(Sel(age, NotEqual, Value()), Oids({a, b}));
  // A global attribute: holders, and every object of every type without.
  ASSERT_TRUE(g_->SetAttribute(s_, e, tag, two));
  EXPECT_EQ(Sel(tag, NotEqual, Value()), Oids({e}));
  EXPECT_EQ(Sel(tag, Equal, Value()), Oids({a, b, c}));
  // The session's own types count too.
  Tx* tx = s_;
  // The type and its object are added directly on the session's schema, so the test takes the
  // exclusive lock around both calls itself. It lets go before the next query, which takes its own
  // lock.
  ASSERT_TRUE(tx->LockX());
  uint64_t temp = 0;
  ASSERT_NE(s_->GetSchema()->AddType(L"scratch", true, 0, temp), nullptr);
  const uint64_t x = s_->GetSchema()->NewObject(s_->GetSchema()->GetType(temp));
  tx->Unlock();
  EXPECT_EQ(Sel(tag, Equal, Value()), Oids({a, b, c, x}));
}

// Views handed out read a stored bitmap registered with its store: one
// destroyed after the query reads as empty, not as what reuses it.
TEST_F(SelectTest, IndexedEqualIsAViewThatOutlivesItsBitmapEmpty) {
  const uint64_t age = g_->NewAttribute(s_, L"age", kIntType, Graph::Indexed, person_);
  const uint64_t a = g_->NewNode(s_, person_), b = g_->NewNode(s_, person_);
  Value five = Int(5), six = Int(6), none;
  ASSERT_TRUE(g_->SetAttribute(s_, a, age, five));
  // The view is taken while a holds 5 and is kept open across the changes below, which is what the
  // test is about.
  Objects* view = g_->Select(s_, age, Equal, five);
  ASSERT_NE(view, nullptr);
  EXPECT_FALSE(view->IsTemp());
  Objects* absent = g_->Select(s_, age, Equal, six);
  ASSERT_NE(absent, nullptr);
  EXPECT_FALSE(absent->IsTemp());  // an empty view
  EXPECT_EQ(Take(q_.db, s_, absent), Oids());
  // 5's bitmap goes; 6 takes a new one, possibly the same node.
  ASSERT_TRUE(g_->SetAttribute(s_, a, age, none));
  ASSERT_TRUE(g_->SetAttribute(s_, b, age, six));
  // a was the sole holder of 5, so the stored set behind the view is gone. Getting b here would
  // mean that the view was reading the new set made for 6.
  EXPECT_EQ(Take(q_.db, s_, view), Oids());
  // A Unique Equal owns a one-oid set.
  const uint64_t id = g_->NewAttribute(s_, L"id", kIntType, Graph::Unique, person_);
  ASSERT_TRUE(g_->SetAttribute(s_, b, id, five));
  Objects* owned = g_->Select(s_, id, Equal, five);
  ASSERT_NE(owned, nullptr);
  // A Unique value has at most one holder, so there is no stored set to look at and the result is
  // a temporary set with that oid.
  EXPECT_TRUE(owned->IsTemp());
  EXPECT_EQ(Take(q_.db, s_, owned), Oids({b}));
  EXPECT_EQ(Sel(id, Equal, six), Oids());
  // Select by type: a view of the type's set.
  Objects* people = g_->Select(s_, person_);
  ASSERT_NE(people, nullptr);
  EXPECT_FALSE(people->IsTemp());
  EXPECT_EQ(Take(q_.db, s_, people), Oids({a, b}));
}

TEST_F(SelectTest, RegularExpressionsAndRefusedPatterns) {
  const uint64_t name = g_->NewAttribute(s_, L"name", kStringType, Graph::Indexed, person_);
  std::map<std::wstring, uint64_t> holder;
  for (const wchar_t* t : {L"abc", L"cab", L"ab", L"ba", L"xabcx"}) {
    holder[t] = g_->NewNode(s_, person_);
    Value v = Str(t);
    ASSERT_TRUE(g_->SetAttribute(s_, holder[t], name, v));
  }
  auto of = [&](std::initializer_list<const wchar_t*> texts) {
    Oids out;
    for (const wchar_t* t : texts) out.insert(holder[t]);
    return out;
  };
  // "^ab" keeps "ab" and "abc" but not "cab" or "xabcx", where the pair isn't at the start. "a.c"
  // needs a character between the two letters, so "cab" and "ba" drop out.
  EXPECT_EQ(Sel(name, RegExpMatch, Str(L"^ab")), of({L"ab", L"abc"}));
  EXPECT_EQ(Sel(name, RegExpMatch, Str(L"b$")), of({L"ab", L"cab"}));
  EXPECT_EQ(Sel(name, RegExpMatch, Str(L"a.c")), of({L"abc", L"xabcx"}));
  EXPECT_EQ(Sel(name, RegExpMatch, Str(L"")).size(), 5u);
  std::wstring deep(300, L'(');
  deep += L"a" + std::wstring(300, L')');
  // Three ways for an expression to be refused: a bracket that doesn't balance, a repeat that
  // would need a huge number of states because the matcher must remember which of the last 21
  // characters were an "a", and 300 nested groups.
  for (const std::wstring& p : {std::wstring(L"a)"), std::wstring(L"(a|b)*a(a|b){20}"), deep}) {
    SCOPED_TRACE(std::string(p.begin(), p.begin() + std::min<size_t>(p.size(), 20)));
    q_.scoped.log.Clear();
    // The time is recorded and not compared with a limit, so a slow machine doesn't fail the test.
    const auto start = std::chrono::steady_clock::now();
    Objects* set = g_->Select(s_, name, RegExpMatch, Str(p.c_str()));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(set, nullptr);
    EXPECT_EQ(errno, 1);
    EXPECT_EQ(q_.Severe().size(), 1u);
    // The refusal may come after the query has taken its lock, so the lock must be free again for
    // all three patterns.
    EXPECT_EQ(s_->GetState(), TxLock::Unlocked);
    RecordProperty("seconds", std::to_string(secs));
  }
}

// ---- statistics ----------------------------------------------------------------------

TEST_F(SelectTest, StatisticsOfSmallSets) {
  const uint64_t v = g_->NewAttribute(s_, L"v", kIntType, Graph::Indexed, person_);
  std::vector<uint64_t> p;
  for (int x : {1, 2, 2, 7}) {
    p.push_back(g_->NewNode(s_, person_));
    Value val = Int(x);
    ASSERT_TRUE(g_->SetAttribute(s_, p.back(), v, val));
  }
  Graph::AttributeStatistics st;
  ASSERT_TRUE(g_->GetAttributeStatistics(s_, v, &st, false));
  EXPECT_EQ(st.total, 4u);
  EXPECT_EQ(st.nil, 0u);
  EXPECT_EQ(st.distinct, 3u);
  EXPECT_EQ(st.min.GetInt(), 1);
  EXPECT_EQ(st.max.GetInt(), 7);
  EXPECT_EQ(st.mode.GetInt(), 2);
  EXPECT_EQ(st.modeCount, 2u);
  EXPECT_DOUBLE_EQ(st.mean, 3.0);
  // The mean is 12 / 4 = 3 and the squared distances are 4 + 1 + 1 + 16 = 22. They are divided by
  // one less than the count, 3, as for a sample.
  EXPECT_DOUBLE_EQ(st.variance, 22.0 / 3);
  EXPECT_DOUBLE_EQ(st.median, 2.0);
  Value none;
  ASSERT_TRUE(g_->SetAttribute(s_, p[3], v, none));
  ASSERT_TRUE(g_->GetAttributeStatistics(s_, v, &st, false));
  EXPECT_EQ(st.total, 4u);
  // Dropping the 7 leaves 1, 2, 2. The node still counts in the total and is now nil, and the mean
  // is over the three holders: 5 / 3.
  EXPECT_EQ(st.nil, 1u);
  EXPECT_DOUBLE_EQ(st.median, 2.0);
  EXPECT_DOUBLE_EQ(st.mean, 5.0 / 3);
  // The basic part only.
  ASSERT_TRUE(g_->GetAttributeStatistics(s_, v, &st, true));
  EXPECT_EQ(st.distinct, 2u);
  EXPECT_EQ(st.max.GetInt(), 2);
  EXPECT_TRUE(st.mode.IsNull());
  EXPECT_EQ(st.modeCount, 0u);
  EXPECT_EQ(st.mean, 0.0);
  EXPECT_EQ(st.variance, 0.0);
  EXPECT_EQ(st.median, 0.0);
  // One holder: no spread to divide.
  const uint64_t w = g_->NewAttribute(s_, L"w", kDoubleType, Graph::Unique, GLOBAL_TYPE);
  Value d = Dbl(4.5);
  ASSERT_TRUE(g_->SetAttribute(s_, p[0], w, d));
  ASSERT_TRUE(g_->GetAttributeStatistics(s_, w, &st, false));
  // For a global attribute the total is the one holder, not the four persons that lack a value, so
  // nil is 0.
  EXPECT_EQ(st.total, 1u);
  EXPECT_EQ(st.nil, 0u);
  EXPECT_DOUBLE_EQ(st.mean, 4.5);
  // With one value the sum of squares is 0 and the divisor is 0 too, so the variance is NaN and
  // must be tested with isnan, as NaN equals nothing.
  EXPECT_TRUE(std::isnan(st.variance));
  EXPECT_DOUBLE_EQ(st.median, 4.5);
  // No holder: nulls and zeros.
  const uint64_t e = g_->NewAttribute(s_, L"e", kLongType, Graph::Indexed, person_);
  ASSERT_TRUE(g_->GetAttributeStatistics(s_, e, &st, false));
  EXPECT_EQ(st.total, 4u);
  EXPECT_EQ(st.nil, 4u);
  EXPECT_TRUE(st.min.IsNull() && st.max.IsNull() && st.mode.IsNull());
  // Strings: mode and extremes, no moments.
  const uint64_t t = g_->NewAttribute(s_, L"t", kStringType, Graph::Indexed, person_);
  for (size_t i = 0; i < p.size(); ++i) {
    // The four nodes get b, c, c and a, so the mode, c, is also the maximum and the minimum is the
    // value set last.
    Value s = Str(i == 0 ? L"b" : i == 3 ? L"a" : L"c");
    ASSERT_TRUE(g_->SetAttribute(s_, p[i], t, s));
  }
  ASSERT_TRUE(g_->GetAttributeStatistics(s_, t, &st, false));
  EXPECT_EQ(*st.min.GetString(), String(L"a"));
  EXPECT_EQ(*st.max.GetString(), String(L"c"));
  EXPECT_EQ(*st.mode.GetString(), String(L"c"));
  EXPECT_EQ(st.modeCount, 2u);
  EXPECT_EQ(st.mean, 0.0);
  EXPECT_EQ(st.variance, 0.0);
}

// Large values with a small spread: the variance keeps its precision
// against a two-pass long double reference.
TEST_F(SelectTest, VarianceOfLargeValuesMatchesTwoPassReference) {
  const uint64_t v = g_->NewAttribute(s_, L"v", kDoubleType, Graph::Indexed, person_);
  std::vector<double> xs = {1e9 + 0.2};
  // 500 values lie 0.1 below the single middle one and 500 lie 0.1 above it. That makes 1000
  // squares of 0.01 divided by 1001 - 1, so the variance is 0.01. The squares of the values
  // themselves are near 1e18, where doubles are 128 apart, so a formula that subtracts sums of
  // squares would lose the answer.
  for (int i = 0; i < 1000; ++i) xs.push_back(i % 2 == 0 ? 1e9 + 0.1 : 1e9 + 0.3);
  for (double x : xs) {
    Value val = Dbl(x);
    ASSERT_TRUE(g_->SetAttribute(s_, g_->NewNode(s_, person_), v, val));
  }
  long double sum = 0;
  for (double x : xs) sum += x;
  const long double mean = sum / xs.size();
  long double sq = 0;
  for (double x : xs) sq += (x - mean) * (x - mean);
  const double reference = static_cast<double>(sq / (xs.size() - 1));
  Graph::AttributeStatistics st;
  ASSERT_TRUE(g_->GetAttributeStatistics(s_, v, &st, false));
  // Checks the reference itself first, so that an error in it isn't mistaken for an agreement.
  EXPECT_NEAR(reference, 0.01, 1e-6);
  EXPECT_NEAR(st.variance, reference, reference * 1e-6);
  EXPECT_NEAR(st.mean, static_cast<double>(mean), 1e-6);
  EXPECT_DOUBLE_EQ(st.median, 1e9 + 0.2);
  EXPECT_EQ(st.modeCount, 500u);
  // Both outer values occur 500 times. The tie goes to the smaller one.
  EXPECT_DOUBLE_EQ(st.mode.GetDouble(), 1e9 + 0.1);
}

// A damaged catalogue whose attribute outlived its owner's record is
// refused, not followed.
TEST_F(SelectTest, OwnerTypeWithoutRecordIsRefused) {
  const uint64_t v = g_->NewAttribute(s_, L"v", kIntType, Graph::Indexed, person_);
  Schema::AttrData* a = s_->GetSchema()->GetAttribute(v);
  ASSERT_NE(a, nullptr);
  // The owner is set to an id that has no type, which is how the damage looks to the queries
  // below.
  a->SetOwner(person_ + 40);
  q_.scoped.log.Clear();
  Graph::AttributeStatistics st;
  EXPECT_FALSE(g_->GetAttributeStatistics(s_, v, &st, false));
  EXPECT_EQ(errno, 4);
  EXPECT_EQ(q_.Severe().size(), 1u);
  // Equal with null needs the owner's objects to find those without a value, so this query also
  // has to look up the missing type and must give the same code.
  EXPECT_EQ(g_->Select(s_, v, Equal, Value()), nullptr);
  EXPECT_EQ(errno, 4);
  EXPECT_EQ(s_->GetState(), TxLock::Unlocked);
  // The right owner is put back so that the database is closed with a catalogue that agrees with
  // itself.
  a->SetOwner(person_);
}

}  // namespace
}  // namespace kuvcore
