// Attribute values through the graph against a model: random sets, null
// sets, refused sets and drops over nodes and edges of several types, on type,
// global and Unique attributes, with the database closed and reopened on a
// budget of two frames per pool between phases. After every phase each
// object's value and each attribute's counts must match the model.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/string.h"
#include "graph/attr_env.h"

namespace kuvcore {
namespace {

// A value as a model key: its type and its bits or characters.
std::string KeyOf(const Value& v) {
  std::string k(1, static_cast<char>('0' + v.GetType()));
  switch (v.GetType()) {
    case kStringType:
      return k + v.GetString()->GetMBS().c_str();
    case kDoubleType: {
      double d = v.GetDouble();
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      return k + std::to_string(bits);
    }
    case kIntType:
      return k + std::to_string(v.GetInt());
    default:
      return k + std::to_string(v.GetLong());
  }
}

struct ModelAttr {
  uint64_t id = 0;
  DataType type = kNullType;
  int kind = 0;
  uint64_t owner = 0;
  std::map<uint64_t, Value> values;  // oid -> value
};

class ValuesModelTest : public ::testing::Test {
 protected:
  ValuesModelTest() : db_(2) {}

  Value Random(DataType type) {
    Value v;
    const int pick = static_cast<int>(rng_() % 40);
    switch (type) {
      case kIntType:
        v.SetInt(pick == 0 ? INT32_MIN : pick == 1 ? INT32_MAX : pick - 20);
        break;
      case kLongType: {
        const int64_t edges[] = {INT64_MIN, INT64_MAX, -1, 0};
        v.SetLong(pick < 4 ? edges[pick] : (pick - 20) * 1000003LL);
        break;
      }
      case kDoubleType:
        v.SetDouble(pick == 0 ? -std::numeric_limits<double>::infinity() : pick == 1 ? 5e-324 : pick * 0.25);
        break;
      case kOidType:
        v.SetOid(pick == 0 ? 0x7FFFFFFFFFFFFFFFull : pick * 1024ull);
        break;
      default: {
        // Short texts, a non-BMP one and one of several pages' worth of
        // characters that still fits one pool page.
        std::wstring s = pick == 0 ? std::wstring(L"\U00010348z") : pick == 1 ? std::wstring(16000, L'q')
                                                                               : L"s" + std::to_wstring(pick);
        v.SetString(s.c_str());
        break;
      }
    }
    return v;
  }

  // Sets through the graph and checks the result against the model's
  // prediction (Unique: refused when another object holds the value).
  void Step(ModelAttr& a, uint64_t oid) {
    if (dropped_.count(oid) != 0) {
      Value v = Random(a.type);
      EXPECT_FALSE(db_.g->SetAttribute(db_.s, oid, a.id, v));
      EXPECT_EQ(errno, 12);
      return;
    }
    Value v;
    const int roll = static_cast<int>(rng_() % 10);
    if (roll == 0) {
      // A refused value keeps the old one.
      if (a.type == kDoubleType) v.SetDouble(std::nan(""));
      else v.SetBool(true);  // wrong data type
    } else if (roll > 2) {
      v = Random(a.type);
    }
    bool expected = roll != 0;
    if (expected && a.kind == Graph::Unique && !v.IsNull()) {
      for (const auto& kv : a.values) {
        if (kv.first != oid && KeyOf(kv.second) == KeyOf(v)) expected = false;
      }
      if (!expected) ++unique_refusals_;
    }
    Value copy = v;
    EXPECT_EQ(db_.g->SetAttribute(db_.s, oid, a.id, copy), expected) << "errno " << errno;
    if (!expected) {
      EXPECT_EQ(errno, roll == 0 && a.type != kDoubleType ? 11 : 29);
      return;
    }
    if (v.IsNull()) a.values.erase(oid);
    else a.values[oid] = v;
  }

  void Compare(const char* when) {
    SCOPED_TRACE(when);
    for (ModelAttr& a : attrs_) {
      std::set<std::string> distinct;
      for (const auto& kv : a.values) distinct.insert(KeyOf(kv.second));
      Graph::Attribute d = db_.Describe(a.id);
      EXPECT_EQ(d.count, a.values.size());
      EXPECT_EQ(d.size, distinct.size());
      for (uint64_t oid : Objects(a)) {
        if (dropped_.count(oid) != 0) continue;
        Value got = db_.Get(oid, a.id);
        auto it = a.values.find(oid);
        if (it == a.values.end()) {
          EXPECT_TRUE(got.IsNull()) << "attribute " << a.id << " oid " << oid;
        } else {
          EXPECT_EQ(KeyOf(got), KeyOf(it->second)) << "attribute " << a.id << " oid " << oid;
        }
      }
    }
  }

  const std::vector<uint64_t>& Objects(const ModelAttr& a) {
    if (a.owner == person_) return people_;
    if (a.owner == knows_) return edges_;
    return all_;
  }

  std::mt19937_64 rng_{21};
  kuvtest::TempDir dir_;
  kuvtest::AttrDb db_;
  uint64_t person_ = 0, knows_ = 0;
  std::vector<uint64_t> people_, edges_, all_;
  // Drops the object; its values go from every attribute.
  void Drop(uint64_t oid) {
    if (dropped_.count(oid) != 0) return;
    ASSERT_TRUE(db_.g->Drop(db_.s, oid));
    dropped_.insert(oid);
    for (ModelAttr& a : attrs_) a.values.erase(oid);
  }

  std::vector<ModelAttr> attrs_;
  std::set<uint64_t> dropped_;
  int unique_refusals_ = 0;
};

TEST_F(ValuesModelTest, RandomSetsMatchTheModelAcrossReopens) {
  ASSERT_TRUE(db_.Create(dir_.File("model.kuv")));
  person_ = db_.NodeType(L"person");
  uint64_t city = db_.NodeType(L"city");
  knows_ = db_.EdgeType(L"knows");
  // Enough people to cross oid blocks and value map groups.
  for (int i = 0; i < 1500; ++i) people_.push_back(db_.NewObject(person_));
  for (int i = 0; i < 300; ++i) edges_.push_back(db_.NewObject(knows_));
  all_ = people_;
  all_.insert(all_.end(), edges_.begin(), edges_.end());
  for (int i = 0; i < 100; ++i) all_.push_back(db_.NewObject(city));

  struct Def {
    const wchar_t* name;
    DataType type;
    int kind;
    uint64_t owner;
  } defs[] = {
      {L"age", kIntType, Graph::Basic, person_},    {L"name", kStringType, Graph::Unique, person_},
      {L"score", kLongType, Graph::Indexed, GLOBAL_TYPE}, {L"w", kDoubleType, Graph::Basic, knows_},
      {L"ref", kOidType, Graph::Unique, GLOBAL_TYPE},  {L"tag", kStringType, Graph::Indexed, GLOBAL_TYPE},
  };
  for (const Def& d : defs) {
    ModelAttr a;
    a.id = db_.g->NewAttribute(db_.s, d.name, d.type, Graph::AttributeKind(d.kind), d.owner);
    ASSERT_NE(a.id, 0u);
    a.type = d.type;
    a.kind = d.kind;
    a.owner = d.owner;
    attrs_.push_back(a);
  }
  for (int phase = 0; phase < 4; ++phase) {
    for (int i = 0; i < 1500; ++i) {
      ModelAttr& a = attrs_[rng_() % attrs_.size()];
      const std::vector<uint64_t>& objects = Objects(a);
      // Dense runs over the first objects, sparse picks over the rest.
      const uint64_t oid = objects[rng_() % 2 == 0 ? rng_() % 70 : rng_() % objects.size()];
      if (rng_() % 80 == 0) {
        Drop(oid);
      } else {
        Step(a, oid);
      }
    }
    Compare("after the phase");
    ASSERT_TRUE(db_.Reopen());
    Compare("after reopening");
  }
  EXPECT_GT(unique_refusals_, 0);  // the model reached the Unique conflicts
}

}  // namespace
}  // namespace kuvcore
