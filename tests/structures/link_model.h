// The model of an attribute link for the structure tests: per oid its value
// and per distinct value its holders, in the link's key order, with the
// outcome a set must have (refusals included) predicted from the model
// alone; value pools with the edge cases of each data type; and the check
// of a link against a model (values, counts, keys, Basic counts, Unique
// holders, Indexed bitmaps).
#ifndef KUVCORE_TESTS_STRUCTURES_LINK_MODEL_H_
#define KUVCORE_TESTS_STRUCTURES_LINK_MODEL_H_

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/value.h"
#include "core/index/bitmap.h"
#include "core/structures/link.h"
#include "core/structures/link_map_values.h"
#include "core/structures/link_value_tree.h"
#include "common/test_util.h"
#include "storage/db_env.h"

namespace kuvtest {

using kuvcore::DataType;
using kuvcore::Link;
using kuvcore::Value;

// The data types a link keeps, with the kinds.
const DataType kLinkTypes[] = {kuvcore::kIntType,  kuvcore::kStringType,    kuvcore::kDoubleType,
                               kuvcore::kBoolType, kuvcore::kTimestampType, kuvcore::kLongType,
                               kuvcore::kOidType};
const Link::Type kKinds[] = {Link::Basic, Link::Unique, Link::Indexed};

struct ValueLess {
  bool operator()(const Value& a, const Value& b) const { return a.compare(&b) < 0; }
};

inline Value MakeValue(DataType type, int64_t n) {
  Value v;
  switch (type) {
    case kuvcore::kIntType:
      v.SetInt(static_cast<int32_t>(n));
      break;
    case kuvcore::kBoolType:
      v.SetBool(n != 0);
      break;
    case kuvcore::kDoubleType:
      v.SetDouble(static_cast<double>(n) / 4);
      break;
    case kuvcore::kTimestampType:
      v.SetTimestampMillis(n);
      break;
    case kuvcore::kLongType:
      v.SetLong(n);
      break;
    case kuvcore::kOidType:
      v.SetOid(static_cast<uint64_t>(n));
      break;
    default:
      break;
  }
  return v;
}

inline Value Text(const std::wstring& s) {
  Value v;
  v.SetString(s.c_str());
  return v;
}

inline Value Double(double d) {
  Value v;
  v.SetDouble(d);
  return v;
}

// Distinct-enough values of a data type with its edge cases; NaN and a
// string too long for a pool page come last (the link refuses both).
inline std::vector<Value> ValuePool(DataType type) {
  std::vector<Value> pool;
  const int64_t i64max = std::numeric_limits<int64_t>::max();
  const int64_t i64min = std::numeric_limits<int64_t>::min();
  switch (type) {
    case kuvcore::kIntType:
      for (int64_t n : {int64_t{INT32_MIN}, int64_t{INT32_MAX}, int64_t{-1}, int64_t{0}, int64_t{1}})
        pool.push_back(MakeValue(type, n));
      break;
    case kuvcore::kLongType:
    case kuvcore::kTimestampType:
      for (int64_t n : {i64min, i64max, int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{INT32_MAX} + 1})
        pool.push_back(MakeValue(type, n));
      break;
    case kuvcore::kOidType:
      for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t(i64max), ~uint64_t{0}, uint64_t{1} << 40})
        pool.push_back(MakeValue(type, static_cast<int64_t>(n)));
      break;
    case kuvcore::kDoubleType: {
      const double inf = std::numeric_limits<double>::infinity();
      for (double d : {0.0, 1.5, -1.5, inf, -inf, std::numeric_limits<double>::denorm_min(),
                       -std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max(),
                       std::numeric_limits<double>::lowest()})
        pool.push_back(Double(d));
      break;
    }
    case kuvcore::kBoolType:
      pool.push_back(MakeValue(type, 0));
      pool.push_back(MakeValue(type, 1));
      break;
    case kuvcore::kStringType:
      for (const wchar_t* s : {L"", L"a", L"A", L"ab", L"abc", L"\u00e9t\u00e9", L"\u4e2d\u6587",
                               L"\U0001F600x", L"x\U0001F600", L"\ud7ff", L"aB", L"Ab", L"\u00c9T\u00c9",
                               L"\u017f", L"s", L"S"})
        pool.push_back(Text(s));
      pool.push_back(Text(std::wstring(65500, L'n')));  // fits a pool page
      break;
    default:
      break;
  }
  // More plain values, so that the tree grows past one leaf.
  for (int k = 0; k < 300 && type != kuvcore::kBoolType; ++k) {
    if (type == kuvcore::kStringType) {
      pool.push_back(Text(L"v" + std::to_wstring(k * 7919 % 1000)));
    } else {
      pool.push_back(MakeValue(type, 1000 + k * 37));
    }
  }
  if (type == kuvcore::kDoubleType) {
    pool.push_back(Double(-0.0));  // the key of 0.0
    pool.push_back(Double(std::nan("")));
  }
  if (type == kuvcore::kStringType) pool.push_back(Text(std::wstring(70000, L'o')));
  return pool;
}

// Whether the link refuses a value whatever it holds: NaN, and a string
// whose stored form passes one pool page.
inline bool Unstorable(const Value& v) {
  if (v.GetType() == kuvcore::kDoubleType) return std::isnan(v.GetDouble());
  if (v.GetType() == kuvcore::kStringType) return v.GetString()->Length() > 66000;
  return false;
}

class LinkModel {
 public:
  explicit LinkModel(Link::Type kind) : kind_(kind) {}

  // What Set must answer, and the model after it.
  bool Set(const Value& v, uint64_t oid) {
    if (v.IsNull()) {
      Drop(oid);
      return true;
    }
    if (Unstorable(v)) return false;
    auto h = holders_.find(v);
    if (kind_ == Link::Unique && h != holders_.end() && *h->second.begin() != oid) return false;
    Drop(oid);
    values_[oid] = v;
    holders_[v].insert(oid);
    return true;
  }
  // The error code a refused Set leaves.
  int RefusalCode(const Value& v) const { return Unstorable(v) ? 20 : 29; }

  void Drop(uint64_t oid) {
    auto it = values_.find(oid);
    if (it == values_.end()) return;
    auto h = holders_.find(it->second);
    h->second.erase(oid);
    if (h->second.empty()) holders_.erase(h);
    values_.erase(it);
  }

  // Makes the model a kind, as a successful kind change does.
  void SetKind(Link::Type kind) { kind_ = kind; }
  Link::Type Kind() const { return kind_; }
  bool HasDuplicates() const {
    for (const auto& h : holders_)
      if (h.second.size() > 1) return true;
    return false;
  }

  const std::map<uint64_t, Value>& Values() const { return values_; }
  const std::map<Value, std::set<uint64_t>, ValueLess>& Holders() const { return holders_; }

 private:
  Link::Type kind_;
  std::map<uint64_t, Value> values_;
  std::map<Value, std::set<uint64_t>, ValueLess> holders_;
};

// Oids over group edges, 2^32 and the top of the range, and a dense run.
inline std::vector<uint64_t> ModelOids() {
  const uint64_t top = Link::MapValues::kMaxOid;
  std::vector<uint64_t> oids = {1,          63,          64,        65,        127,       128,
                                1023,       1024,        1ull << 32, (1ull << 32) + 1, top - 64, top};
  for (uint64_t o = 2048; o < 2048 + 400; ++o) oids.push_back(o);
  return oids;
}

inline bool SameValue(const Value& a, const Value& b) {
  return a.GetType() == b.GetType() && a.compare(&b) == 0;
}

// The tree data of a value that the link holds (its vid to *vid).
inline uint64_t TreeData(Link& link, const Value& value, uint64_t* vid = nullptr) {
  Link::Key key;
  EXPECT_TRUE(link.MakeKey(value, key));
  uint64_t v = 0;
  Link::ValueTree::DataSlot slot;
  Link::ValueTree* tree = link.GetValueTree();
  EXPECT_EQ(tree->Find(key, false, v, slot), 1) << value;
  if (slot.data == nullptr) return ~uint64_t{0};
  uint64_t data = Link::ValueTree::Load(slot);
  tree->Unpin(slot.pin);
  if (vid != nullptr) *vid = v;
  return data;
}

// The link holds exactly the model: per oid, per value, and the counts.
inline void ExpectLinkMatches(Link& link, const LinkModel& model, const std::vector<uint64_t>& oids) {
  for (uint64_t oid : oids) {
    uint64_t vid = 0;
    bool failed = true;
    bool has = link.GetVid(oid, vid, &failed);
    ASSERT_FALSE(failed) << oid;
    auto it = model.Values().find(oid);
    ASSERT_EQ(has, it != model.Values().end()) << oid;
    if (!has) continue;
    Value v;
    ASSERT_TRUE(link.GetValue(vid, v)) << oid;
    EXPECT_TRUE(SameValue(v, it->second)) << oid << ": " << v << " != " << it->second;
  }
  EXPECT_EQ(link.Count(), model.Values().size());
  EXPECT_EQ(link.Keys(), model.Holders().size());
  // Each distinct value's tree data against its holders.
  ASSERT_NE(link.GetValueTree(), nullptr);
  for (const auto& h : model.Holders()) {
    uint64_t vid = 0;
    const uint64_t data = TreeData(link, h.first, &vid);
    for (uint64_t oid : h.second) EXPECT_EQ(link.GetVid(oid), vid) << oid;
    switch (model.Kind()) {
      case Link::Basic:
        EXPECT_EQ(data, h.second.size()) << h.first;
        break;
      case Link::Unique:
        EXPECT_EQ(data, *h.second.begin()) << h.first;
        break;
      case Link::Indexed: {
        kuvcore::Bitmap* store = link.GetBitmaps();
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(store->Count(data), h.second.size()) << h.first;
        kuvcore::Bitmap::Iterator bit(store, data);
        std::set<uint64_t> members;
        while (bit.NextBit_NoLock()) members.insert(bit.Current());
        EXPECT_EQ(members, h.second) << h.first;
        break;
      }
    }
  }
  if (model.Kind() == Link::Indexed) {
    EXPECT_EQ(link.GetBitmaps()->Count(), model.Holders().size());
  }
  // The oid walk yields the model in order.
  Link::Iterator it(&link);
  auto m = model.Values().begin();
  while (it.HasNext()) {
    Value v;
    uint64_t oid = it.Next(v);
    ASSERT_NE(m, model.Values().end()) << oid;
    EXPECT_EQ(oid, m->first);
    EXPECT_TRUE(SameValue(v, m->second)) << oid;
    ++m;
  }
  EXPECT_FALSE(it.Failed());
  EXPECT_EQ(m, model.Values().end());
}

// One step of a random walk over a link: oid gets pool value k, or null
// (k = -1).
struct LinkStep {
  uint64_t oid;
  int k;
};

// A walk of phases of steps over the model oids, the same on every build.
inline std::vector<std::vector<LinkStep>> LinkWalk(DataType type, Link::Type kind,
                                                  const std::vector<Value>& pool, int phases, int steps) {
  const size_t poolSize = pool.size();
  std::mt19937 rng(1000 + 10 * static_cast<unsigned>(type) + static_cast<unsigned>(kind));
  std::vector<uint64_t> oids = ModelOids();
  std::vector<std::vector<LinkStep>> walk(phases);
  for (auto& phase : walk) {
    for (int s = 0; s < steps; ++s) {
      uint64_t oid = oids[rng() % oids.size()];
      // Values are drawn mostly from a few, so that they repeat; the long
      // strings seldom.
      int k;
      unsigned r = rng() % 100;
      if (r < 15) {
        k = -1;
      } else if (r < 60) {
        k = static_cast<int>(rng() % (poolSize < 12 ? poolSize : 12));
      } else {
        k = static_cast<int>(rng() % poolSize);
      }
      if (k >= 0 && type == kuvcore::kStringType && pool[k].GetString()->Length() > 1000 && rng() % 4 != 0) k = 0;
      phase.push_back({oid, k});
    }
  }
  return walk;
}

// Applies one step to link and model, checking the predicted outcome.
inline void ApplyStep(Link& link, LinkModel& model, const std::vector<Value>& pool, const LinkStep& s) {
  Value null;
  Value v = s.k < 0 ? null : pool[s.k];
  bool expect = model.Set(v, s.oid);
  errno = 0;
  bool got = link.Set(v, s.oid);
  ASSERT_EQ(got, expect) << "oid " << s.oid << " value " << v;
  if (!expect) {
    EXPECT_EQ(errno, model.RefusalCode(v)) << v;
  }
}

// A database file of two frames per test, and new links in it.
class LinkDbTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db_.Open(dir_.File("link.kuv"), true, 2)); }

  std::unique_ptr<Link> NewLink(DataType type, Link::Type kind) {
    std::unique_ptr<Link> link(new Link(db_.pool(), type, kind, db_.dynamic(), kuvcore::kNoSid));
    EXPECT_TRUE(link->IsOk());
    return link;
  }

  TempDir dir_;
  TestDb db_;
};

// Names the instances of tests over (data type, kind).
inline std::string TypeAndKindName(const ::testing::TestParamInfo<std::tuple<DataType, Link::Type>>& info) {
  static const char* const kinds[] = {"Basic", "Unique", "Indexed"};
  std::wstring t = Value::GetTypeName(std::get<0>(info.param));
  return std::string(t.begin(), t.end()) + kinds[std::get<1>(info.param)];
}

}  // namespace kuvtest

#endif  // KUVCORE_TESTS_STRUCTURES_LINK_MODEL_H_
