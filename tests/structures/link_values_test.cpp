// Reads of attribute links by value, differentially: every data type,
// Unique and Indexed (and Basic for the whole scans), random values with
// duplicates and edge cases in the model; every select operation with
// bounds held, not held, equal, reversed and NaN, each result against a
// brute-force filter of the model, before and after reopening the file.
// Then the extreme values, holders and bitmaps of single values, the
// Indexed holder walk, and the regular-expression patterns that must be
// refused, quickly.
// The reference matcher (std::regex) trips a false uninitialised-use warning
// in the standard library under the sanitizer build.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cwctype>
#include <limits>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/base/value.h"
#include "core/index/bitmap.h"
#include "core/structures/link.h"
#include "core/structures/link_values.h"
#include "storage/db_env.h"
#include "structures/link_model.h"

namespace kuvtest {
namespace {

using kuvcore::kNoSid;
using kuvcore::Operation;

// Case mappings beyond ASCII for the whole test program, when the system
// has the locale.
struct Utf8Locale {
  // Runs during static initialisation, before the tests, so towupper in Upper sees the locale. If
  // the locale is missing, setlocale changes nothing and the default mappings stay.
  Utf8Locale() { std::setlocale(LC_CTYPE, "C.UTF-8"); }
} utf8_locale;

// ---- the brute-force filter ----------------------------------------------------

int ModelOrder(const Value& key, const Value& bound) {
  // A NaN on either side counts as "key below bound". Between therefore selects nothing when its
  // first bound is NaN, but a NaN second bound acts as no upper limit: key 2.0 with bounds 1.0 and
  // NaN gives 1 >= 0 and -1 <= 0, so it is selected.
  if (key.GetType() == kuvcore::kDoubleType && (std::isnan(key.GetDouble()) || std::isnan(bound.GetDouble())))
    return -1;
  return key.compare(&bound);
}

std::wstring Wide(const Value& v) {
  const kuvcore::String* s = v.GetString();
  // A value without a string reads as empty text, which Like finds in every string key.
  return s == nullptr ? std::wstring() : std::wstring(s->c_str());
}

std::wstring Upper(std::wstring s) {
  // Maps one character to one character, so the length never changes.
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return s;
}

// Takes a plain int so that callers can loop over operation numbers. A number with no case and
// outside Less to NotEqual selects nothing, and the scan under test must then be empty too.
bool ModelSelects(int op, const Value& key, const Value& first, const Value& second) {
  switch (op) {
    case kuvcore::AnyValue:
      return true;
    case kuvcore::Between:
      return ModelOrder(key, first) >= 0 && ModelOrder(key, second) <= 0;
    case kuvcore::Like:
      return key.GetType() == kuvcore::kStringType && Wide(key).find(Wide(first)) != std::wstring::npos;
    case kuvcore::LikeNoCase:
      return key.GetType() == kuvcore::kStringType && Upper(Wide(key)).find(Upper(Wide(first))) != std::wstring::npos;
    case kuvcore::RegExpMatch:
      if (key.GetType() != kuvcore::kStringType) return false;
      // Searches anywhere in the key, so a pattern covers the whole text only when it carries both
      // anchors.
      return std::regex_search(Wide(key), std::wregex(Wide(first), std::regex::extended));
    default:
      // The step from comparison sign to verdict is the link's own Accepts; only the comparison
      // itself comes from the model.
      if (op >= kuvcore::Less && op <= kuvcore::NotEqual)
        return kuvcore::Link::Values::Accepts(static_cast<Operation>(op), ModelOrder(key, first));
      return false;
  }
}

// The values a scan yields, in its order.
std::vector<Value> Yield(Link& link, int op, const Value& first, const Value& second) {
  // Operations with one bound still get two arguments; callers here pass the same value twice.
  Link::Values scan(&link, static_cast<Operation>(op), first, second);
  std::vector<Value> out;
  for (; scan.HasCurrent(); scan.Scan()) {
    Value v;
    EXPECT_TRUE(link.GetValue(scan.Current(), v));
    out.push_back(v);
    // Ends a scan that would go round forever; the oversized result then fails the size check in
    // ExpectSame.
    if (out.size() > 100000) break;
  }
  EXPECT_FALSE(scan.Failed()) << scan.GetError();
  return out;
}

void ExpectSame(const std::vector<Value>& got, const std::vector<Value>& want, const std::string& what) {
  // Leaves this helper on a size mismatch, so the loop below cannot index past the end of want.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(SameValue(got[i], want[i])) << what << " #" << i;
}

// Bounds for a data type: values held, values not held, the extremes.
std::vector<Value> Bounds(DataType type, const LinkModel& model, const std::vector<Value>& pool) {
  // Held values come first, every seventh in model order, then every eleventh pool value that is
  // storable but not held. For an empty model only the second group and the special values remain.
  std::vector<Value> b;
  size_t k = 0;
  for (const auto& h : model.Holders())
    if (k++ % 7 == 0) b.push_back(h.first);
  for (size_t i = 0; i < pool.size(); i += 11)
    if (model.Holders().count(pool[i]) == 0 && !Unstorable(pool[i])) b.push_back(pool[i]);
  if (type == kuvcore::kDoubleType) {
    b.push_back(Double(std::nan("")));
    b.push_back(Double(-0.0));
  }
  if (type == kuvcore::kIntType) b.push_back(MakeValue(type, 999));  // not held, between held values
  return b;
}

// Every operation with every bound (pairs for Between) against the model.
void ExpectSelectionsMatch(Link& link, const LinkModel& model, const std::vector<Value>& pool) {
  const DataType type = link.GetDataType();
  std::vector<Value> keys;
  for (const auto& h : model.Holders()) keys.push_back(h.first);
  // The expected list follows the model's key order and ExpectSame compares position by position,
  // so a scan that yields the right values in the wrong order fails as well.
  auto check = [&](int op, const Value& first, const Value& second) {
    std::vector<Value> want;
    for (const Value& k : keys)
      if (ModelSelects(op, k, first, second)) want.push_back(k);
    std::ostringstream what;
    what << "op " << op << " bounds " << first << ", " << second;
    ExpectSame(Yield(link, op, first, second), want, what.str());
  };
  Value null;
  check(kuvcore::AnyValue, null, null);
  const std::vector<Value> bounds = Bounds(type, model, pool);
  for (int op : {1, 2, 3, 4, 5, 6, 8, 10, 13}) {
    for (const Value& b : bounds) check(op, b, b);
    // One failing operation ends the run here, since the remaining bounds and operations would
    // mostly repeat the same message.
    if (::testing::Test::HasFailure()) return;
  }
  // The different steps mix the pairs: i = j = 0 gives equal bounds, and i = 2, j = 0 gives
  // reversed ones when at least three held values lead the list.
  for (size_t i = 0; i < bounds.size(); i += 2)
    for (size_t j = 0; j < bounds.size(); j += 3) check(kuvcore::Between, bounds[i], bounds[j]);
  if (type == kuvcore::kStringType) {
    for (const wchar_t* p : {L"", L"a", L"A", L"b", L"s", L"\u00e9", L"T\u00c9", L"\U0001F600", L"v1", L"zz"}) {
      check(kuvcore::Like, Text(p), Text(p));
      check(kuvcore::LikeNoCase, Text(p), Text(p));
    }
    for (const wchar_t* p : {L"^v", L"1$", L"v.3", L"^[a-c]+$", L"(ab|\u00e9t)", L"^.$", L"^$", L"5{2}", L"x?\U0001F600"})
      check(kuvcore::RegExpMatch, Text(p), Text(p));
  } else {
    check(kuvcore::Like, MakeValue(type, 1), MakeValue(type, 1));  // no text: nothing
  }
  // The descending scan.
  std::vector<Value> down;
  Link::RValues back(&link);
  for (; back.HasCurrent(); back.Scan()) {
    Value v;
    ASSERT_TRUE(link.GetValue(back.Current(), v));
    down.push_back(v);
  }
  // The reverse iterators turn the ascending keys into the order expected of the scan from the
  // top.
  ExpectSame(down, std::vector<Value>(keys.rbegin(), keys.rend()), "descending");
  // Extremes, single values, holders.
  Value min, max;
  // On an empty link both calls must return false and leave the value null, which the else branch
  // checks.
  EXPECT_EQ(link.GetMin(min), !keys.empty());
  EXPECT_EQ(link.GetMax(max), !keys.empty());
  if (!keys.empty()) {
    EXPECT_TRUE(SameValue(min, keys.front()));
    EXPECT_TRUE(SameValue(max, keys.back()));
  } else {
    EXPECT_TRUE(min.IsNull());
    EXPECT_TRUE(max.IsNull());
  }
  for (const Value& b : bounds) {
    auto h = model.Holders().find(b);
    // The model can find a NaN key, but a lookup by NaN must not: held is then false and Exists,
    // GetBitmap and the holder walk must all report nothing.
    const bool held = h != model.Holders().end() && !(type == kuvcore::kDoubleType && std::isnan(b.GetDouble()));
    uint64_t entry = 0, holder = 0;
    // Starts as true so that the check below proves Exists clears it, for absent values too.
    bool failed = true;
    EXPECT_EQ(link.Exists(b, &entry, &holder, &failed), held) << b;
    EXPECT_FALSE(failed);
    if (held) {
      // A Basic link keeps a count rather than holders, so it has no oid to compare. For the other
      // kinds the ordered set puts the smallest oid first.
      if (model.Kind() != Link::Basic) {
        EXPECT_EQ(holder, *h->second.begin()) << b;
      }
      // The entry must be the same value id that a lookup by oid gives, so the two directions of
      // the link agree.
      EXPECT_EQ(entry, link.GetVid(*h->second.begin()));
    }
    if (model.Kind() == Link::Indexed) {
      uint64_t count = 0;
      // An Indexed link needs no temporary bitmap store for this; the Unique link in
      // HoldersOfOneValueAsABitmap is given one.
      uint64_t id = link.GetBitmap(b, nullptr, &count);
      EXPECT_EQ(id == kuvcore::Bitmap::kNone, !held) << b;
      if (held) {
        EXPECT_EQ(count, h->second.size());
      }
      Link::ValueIterator vi(&link, b);
      std::set<uint64_t> walked;
      while (vi.HasNext()) walked.insert(vi.Next());
      EXPECT_EQ(walked, held ? h->second : std::set<uint64_t>()) << b;
    }
  }
}

// The pool without the near-page strings (the reference matcher recurses
// per character).
std::vector<Value> SelectionPool(DataType type) {
  std::vector<Value> pool;
  for (Value& v : ValuePool(type))
    if (v.GetType() != kuvcore::kStringType || v.GetString()->Length() < 1000) pool.push_back(v);
  return pool;
}

class LinkSelectionTest : public ::testing::TestWithParam<std::tuple<DataType, Link::Type>> {};

// Runs the same comparison on the empty link, after the random steps and after reopening the file.
// The model lives outside the inner block, so the second half tests the stored link against what
// the first half built up.
TEST_P(LinkSelectionTest, EveryOperationAgainstTheModel) {
  const DataType type = std::get<0>(GetParam());
  const Link::Type kind = std::get<1>(GetParam());
  const std::vector<Value> pool = SelectionPool(type);
  LinkModel model(kind);
  TempDir dir;
  // Carried out of the inner block, because the stored link can be opened again only through its
  // sid.
  uint64_t sid = kNoSid;
  {
    TestDb db;
    ASSERT_TRUE(db.Open(dir.File("select.kuv"), true, 2));
    Link link(db.pool(), type, kind, db.dynamic(), kNoSid);
    ASSERT_TRUE(link.IsOk());
    sid = link.GetSid();
    ExpectSelectionsMatch(link, model, pool);  // the empty link
    const auto walk = LinkWalk(type, kind, pool, 1, 1200);
    // Each step goes to the link and to the model, which keeps the two comparable.
    for (const LinkStep& s : walk[0]) ApplyStep(link, model, pool, s);
    ExpectSelectionsMatch(link, model, pool);
    // A mismatch before closing would show again after reopening, so the second half is skipped.
    if (HasFailure()) return;
  }
  TestDb db;
  ASSERT_TRUE(db.Open(dir.File("select.kuv"), false, 2));
  Link link(db.pool(), type, kind, db.dynamic(), sid);
  ASSERT_TRUE(link.IsOk());
  ExpectSelectionsMatch(link, model, pool);
}

INSTANTIATE_TEST_SUITE_P(AllTypes, LinkSelectionTest,
                         ::testing::Combine(::testing::ValuesIn(kLinkTypes),
                                            ::testing::Values(Link::Basic, Link::Unique, Link::Indexed)),
                         TypeAndKindName);

// ---- single behaviours ------------------------------------------------------------

using LinkValuesTest = LinkDbTest;

TEST_F(LinkValuesTest, HoldersOfOneValueAsABitmap) {
  ASSERT_TRUE(db_.OpenSession());
  {
    // The temporary bitmaps live in the session's pool, so this object must be gone before
    // CloseSession; the inner block sees to that.
    kuvcore::Bitmap temp(db_.session_pool, db_.session_mngr, kNoSid);
    ASSERT_TRUE(temp.IsOk());
    auto unique = NewLink(kuvcore::kLongType, Link::Unique);
    auto indexed = NewLink(kuvcore::kLongType, Link::Indexed);
    auto basic = NewLink(kuvcore::kLongType, Link::Basic);
    Value v = MakeValue(kuvcore::kLongType, 77);
    // The larger oid is set first, so the later check for 1025 shows that the smallest holder is
    // reported and not the first one set.
    for (uint64_t oid : {2048u, 1025u}) {
      ASSERT_TRUE(indexed->Set(v, oid));
      ASSERT_TRUE(basic->Set(v, oid));
    }
    ASSERT_TRUE(unique->Set(v, 4096));
    uint64_t count = 0;
    // The single holder of a Unique value is handed out as a bitmap in temp, so the id is looked
    // up there and not in the link.
    uint64_t id = unique->GetBitmap(v, &temp, &count);
    ASSERT_NE(id, kuvcore::Bitmap::kNone);
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(temp.Test_NoLock(id, 4096));
    EXPECT_EQ(temp.Count(id), 1u);
    uint64_t holder = 0;
    EXPECT_TRUE(indexed->Exists(v, nullptr, &holder));
    EXPECT_EQ(holder, 1025u);  // the smallest holder
    // Another data type gives 0, an absent value all ones, a Basic link
    // (whose data is a count) all ones with 26.
    Value other = MakeValue(kuvcore::kIntType, 77), absent = MakeValue(kuvcore::kLongType, 78);
    EXPECT_EQ(indexed->GetBitmap(other, &temp, &count), 0u);
    EXPECT_FALSE(indexed->Exists(other, nullptr, nullptr));
    EXPECT_EQ(indexed->GetBitmap(absent, &temp, &count), kuvcore::Bitmap::kNone);
    // Cleared first, so that the 26 checked below comes from this call.
    errno = 0;
    bool failed = false;
    EXPECT_EQ(basic->GetBitmap(v, &temp, &count, &failed), kuvcore::Bitmap::kNone);
    EXPECT_TRUE(failed);
    EXPECT_EQ(errno, 26);
    // The holder walk is for Indexed links only.
    Link::ValueIterator none(unique.get(), v);
    EXPECT_FALSE(none.HasNext());
  }
  db_.CloseSession();
}

TEST_F(LinkValuesTest, SpecialBoundsAndEdges) {
  auto link = NewLink(kuvcore::kIntType, Link::Indexed);
  // Gives the values 1, 5 and 9 to oids 1025, 1029 and 1033, leaving gaps for bounds that are not
  // held.
  for (int n : {1, 5, 9}) {
    Value v = MakeValue(kuvcore::kIntType, n);
    ASSERT_TRUE(link->Set(v, 1024 + n));
  }
  auto ints = [&](int op, int a, int b) {
    std::vector<int> out;
    for (const Value& v : Yield(*link, op, MakeValue(kuvcore::kIntType, a), MakeValue(kuvcore::kIntType, b)))
      out.push_back(v.GetInt());
    return out;
  };
  EXPECT_EQ(ints(kuvcore::Greater, 5, 5), std::vector<int>({9}));
  // 6 is not held, so the scan has to start at the next larger value, 9.
  EXPECT_EQ(ints(kuvcore::GreaterEqual, 6, 6), std::vector<int>({9}));
  EXPECT_EQ(ints(kuvcore::Between, 5, 5), std::vector<int>({5}));
  // Reversed bounds give an empty result, not an error and not the swapped range.
  EXPECT_EQ(ints(kuvcore::Between, 9, 1), std::vector<int>());
  EXPECT_EQ(ints(kuvcore::Equal, 4, 4), std::vector<int>());
  EXPECT_EQ(ints(kuvcore::Less, 1, 1), std::vector<int>());
  EXPECT_EQ(ints(kuvcore::NotEqual, 5, 5), std::vector<int>({1, 9}));
  // A long attribute holding the no-value mark yields it like any value.
  auto longs = NewLink(kuvcore::kLongType, Link::Unique);
  Value mark = MakeValue(kuvcore::kLongType, static_cast<int64_t>(Link::kNoVid));
  ASSERT_TRUE(longs->Set(mark, 1024));
  Link::RValues back(longs.get());
  ASSERT_TRUE(back.HasCurrent());
  // Current may equal kNoVid for a real value, so the end of a scan must be told by HasCurrent,
  // not by comparing Current with the mark.
  EXPECT_EQ(back.Current(), Link::kNoVid);
  EXPECT_EQ(Yield(*longs, kuvcore::GreaterEqual, mark, mark).size(), 1u);
}

TEST_F(LinkValuesTest, LikeNoCaseComparesUpperCaseMappings) {
  auto link = NewLink(kuvcore::kStringType, Link::Unique);
  uint64_t oid = 1024;
  for (const wchar_t* s : {L"xxAbyy", L"xxabyy", L"zz"}) {
    Value v = Text(s);
    ASSERT_TRUE(link->Set(v, oid++));
  }
  // Both sides are mapped to upper case: "AB" occurs in "XXABYY" for two of the values and not in
  // "ZZ". The exact Like below finds "aB" in none of them, as they hold "Ab" and "ab".
  EXPECT_EQ(Yield(*link, kuvcore::LikeNoCase, Text(L"aB"), Text(L"aB")).size(), 2u);
  EXPECT_EQ(Yield(*link, kuvcore::Like, Text(L"aB"), Text(L"aB")).size(), 0u);
  EXPECT_EQ(Yield(*link, kuvcore::Like, Text(L""), Text(L"")).size(), 3u);
}

TEST_F(LinkValuesTest, RegularExpressions) {
  auto link = NewLink(kuvcore::kStringType, Link::Indexed);
  uint64_t oid = 1024;
  for (const wchar_t* s : {L"abc", L"cab", L"ab", L"ba", L"xabcx"}) {
    Value v = Text(s);
    ASSERT_TRUE(link->Set(v, oid++));
  }
  auto texts = [&](const wchar_t* pattern) {
    std::vector<std::wstring> out;
    for (const Value& v : Yield(*link, kuvcore::RegExpMatch, Text(pattern), Text(pattern))) out.push_back(Wide(v));
    return out;
  };
  using W = std::vector<std::wstring>;
  // Results come in value order, not in the order set: "abc" went in before "ab". The anchor keeps
  // out "cab" and "xabcx".
  EXPECT_EQ(texts(L"^ab"), W({L"ab", L"abc"}));
  EXPECT_EQ(texts(L"b$"), W({L"ab", L"cab"}));
  EXPECT_EQ(texts(L"a.c"), W({L"abc", L"xabcx"}));
  EXPECT_EQ(texts(L"").size(), 5u);  // the empty pattern matches every string
  // Patterns that cannot be used are refused at once, the scan empty.
  std::wstring deep(300, L'(');
  deep += L"a" + std::wstring(300, L')');
  // The four cases are an unmatched bracket, a pattern whose deterministic automaton grows to
  // about two million states (it must remember the last 21 characters), nesting 300 deep, and a
  // huge repeat count.
  for (const std::wstring& p : {std::wstring(L"a)"), std::wstring(L"(a|b)*a(a|b){20}"), deep,
                                std::wstring(L"a{1,99999}")}) {
    // Shortens the trace to 20 characters, since the nested pattern is 601 long.
    SCOPED_TRACE(std::string(p.begin(), p.begin() + std::min<size_t>(p.size(), 20)));
    const auto start = std::chrono::steady_clock::now();
    // The refusal is decided in the constructor, so only the constructor is timed and no Scan call
    // is needed before the checks.
    Link::Values scan(link.get(), kuvcore::RegExpMatch, Text(p), Text(p));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(scan.IsPatternRefused());
    EXPECT_EQ(scan.GetError(), 20);
    EXPECT_FALSE(scan.HasCurrent());
    RecordProperty("seconds", std::to_string(secs));
  }
}

}  // namespace
}  // namespace kuvtest
