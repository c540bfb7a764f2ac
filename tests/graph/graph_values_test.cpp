// Attribute values on a real database: every data type and kind on nodes,
// edges, global and session attributes; refused input that changes
// nothing; all values of an object; and an object's values taken away.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/string.h"
#include "core/graph/schema.h"
#include "core/index/bitmap.h"
#include "core/index/bitmap_view.h"
#include "core/structures/oid_generator.h"
#include "core/structures/text_stream.h"
#include "graph/attr_env.h"

namespace kuvcore {
namespace {

using kuvtest::Dbl;
using kuvtest::Int;
using kuvtest::Long;
using kuvtest::Str;

using kuvtest::Of;

bool Same(const Value& a, const Value& b) {
  if (a.GetType() != b.GetType()) return false;
  switch (a.GetType()) {
    case kNullType:
      return true;
    case kDoubleType:
      return a.GetDouble() == b.GetDouble() && std::signbit(a.GetDouble()) == std::signbit(b.GetDouble());
    case kStringType:
      return *a.GetString() == *b.GetString();
    default:
      return a.compare(&b) == 0;
  }
}

std::string Shown(const Value& v) {
  String s;
  v.ToString(s);
  return s.GetMBS().c_str();
}

// Distinct values of a data type, with the edges of its range (the long,
// timestamp and oid 0x7FFFFFFFFFFFFFFF among them, equal to the no-value
// mark).
std::vector<Value> Samples(DataType type) {
  const int64_t mark = 0x7FFFFFFFFFFFFFFF;
  switch (type) {
    case kIntType:
      return {Of(type, INT32_MIN), Of(type, -1), Of(type, INT32_MAX)};
    case kBoolType:
      return {Of(type, 0), Of(type, 1)};
    case kDoubleType:
      return {Dbl(-0.0), Dbl(std::numeric_limits<double>::infinity()), Dbl(5e-324)};
    case kStringType:
      return {Str(L""), Str(L"\U0001F600 non-BMP"), Str(L"abc")};
    case kOidType:
      return {Of(type, mark), Of(type, 0), Of(type, -1)};
    default:  // long, timestamp
      return {Of(type, INT64_MIN), Of(type, mark), Of(type, -1)};
  }
}

class ValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.Create(dir_.File("v.kuv")));
    person_ = db_.NodeType(L"person");
    city_ = db_.NodeType(L"city");
    knows_ = db_.EdgeType(L"knows");
  }
  uint64_t Attr(const wchar_t* name, DataType type, Graph::AttributeKind kind, uint64_t owner) {
    uint64_t id = db_.g->NewAttribute(db_.s, name, type, kind, owner);
    EXPECT_NE(id, 0u) << "errno " << errno;
    return id;
  }
  kuvtest::TempDir dir_;
  kuvtest::AttrDb db_;
  uint64_t person_ = 0, city_ = 0, knows_ = 0;
};

// Each data type and kind on a node type's, an edge type's, a global and a
// session attribute: values read back as set, null takes them away, and a
// re-set of the value held changes no count.
TEST_F(ValuesTest, EveryDataTypeAndKindReadsBackAsSet) {
  const DataType types[] = {kIntType, kStringType, kDoubleType, kBoolType, kTimestampType, kLongType, kOidType};
  std::vector<uint64_t> people, edges;
  for (int i = 0; i < 3; ++i) {
    people.push_back(db_.NewObject(person_));
    edges.push_back(db_.NewObject(knows_));
  }
  // A global attribute serves nodes and edges alike.
  const std::vector<uint64_t> mixed{people[0], edges[1], people[2]};
  int serial = 0;
  for (DataType type : types) {
    for (int kind : {Graph::Basic, Graph::Unique, Graph::Indexed}) {
      const std::wstring n = L"a" + std::to_wstring(serial++);
      struct Target {
        uint64_t attr;
        const std::vector<uint64_t>* objects;
      } targets[] = {
          {Attr(n.c_str(), type, Graph::AttributeKind(kind), person_), &people},
          {Attr(n.c_str(), type, Graph::AttributeKind(kind), knows_), &edges},
          {Attr(n.c_str(), type, Graph::AttributeKind(kind), GLOBAL_TYPE), &mixed},
          {db_.g->NewAttribute(db_.s, type, Graph::AttributeKind(kind), knows_), &edges},
      };
      for (const Target& t : targets) {
        if (t.attr == 0) continue;
        SCOPED_TRACE(testing::Message() << "type " << type << " kind " << kind << " attribute " << t.attr);
        std::vector<Value> values = Samples(type);
        for (size_t i = 0; i < values.size(); ++i) ASSERT_TRUE(db_.Set((*t.objects)[i], t.attr, values[i]));
        for (size_t i = 0; i < values.size(); ++i) {
          Value got = db_.Get((*t.objects)[i], t.attr);
          EXPECT_TRUE(Same(got, values[i])) << Shown(got) << " vs " << Shown(values[i]);
        }
        Graph::Attribute d = db_.Describe(t.attr);
        EXPECT_EQ(d.count, values.size());
        EXPECT_EQ(d.size, values.size());
        // The value held again: nothing changes.
        ASSERT_TRUE(db_.Set((*t.objects)[1], t.attr, values[1]));
        EXPECT_EQ(db_.Describe(t.attr).count, values.size());
        // Null takes it away, once.
        for (int k = 0; k < 2; ++k) ASSERT_TRUE(db_.Set((*t.objects)[1], t.attr, Value()));
        EXPECT_TRUE(db_.Get((*t.objects)[1], t.attr).IsNull());
        d = db_.Describe(t.attr);
        EXPECT_EQ(d.count, values.size() - 1);
        EXPECT_EQ(d.size, values.size() - 1);
        // Another value of a held key: Basic and Indexed share it.
        if (kind != Graph::Unique) {
          ASSERT_TRUE(db_.Set((*t.objects)[1], t.attr, values[0]));
          EXPECT_EQ(db_.Describe(t.attr).size, values.size() - 1);
        }
        EXPECT_TRUE(db_.Get(db_.NewObject(t.objects == &people ? person_ : knows_), t.attr).IsNull());
      }
    }
  }
}

// Every refusal: its code and SEVERE line, and every value and count as
// it was.
TEST_F(ValuesTest, RefusedInputChangesNothing) {
  uint64_t age = Attr(L"age", kIntType, Graph::Basic, person_);
  uint64_t name = Attr(L"name", kStringType, Graph::Unique, person_);
  uint64_t weight = Attr(L"weight", kDoubleType, Graph::Indexed, GLOBAL_TYPE);
  uint64_t since = Attr(L"since", kTimestampType, Graph::Basic, knows_);
  uint64_t n1 = db_.NewObject(person_), n2 = db_.NewObject(person_), gone = db_.NewObject(person_);
  uint64_t edge = db_.NewObject(knows_);
  ASSERT_TRUE(db_.Set(n1, age, Int(5)) && db_.Set(n1, name, Str(L"a")) && db_.Set(n2, name, Str(L"b")));
  ASSERT_TRUE(db_.Set(n1, weight, Dbl(1.5)) && db_.Set(gone, age, Int(9)));
  ASSERT_TRUE(db_.g->Drop(db_.s, gone));

  auto snapshot = [&]() {
    std::string s;
    for (uint64_t a : {age, name, weight}) {
      for (uint64_t n : {n1, n2}) s += Shown(db_.Get(n, a)) + ";";
      Graph::Attribute d = db_.Describe(a);
      s += std::to_string(d.count) + "/" + std::to_string(d.size) + ";";
    }
    return s;
  };
  const std::string before = snapshot();
  const uint64_t past = (uint64_t{1} << 37) - 32;
  std::wstring huge(70000, L'x');
  struct Case {
    const char* what;
    uint64_t oid;
    uint64_t attr;
    Value value;
    int code;
    std::string message;
  } cases[] = {
      {"oid 0", 0, age, Int(1), 12, "Can not get the object (0) type because it is invalid."},
      {"oid in block 0", 1023, age, Int(1), 12, "Check object failed because the object 1023 is not valid."},
      {"oid past the range", past, age, Int(1), 12, "Can not get the object (" + std::to_string(past) + ")"},
      {"dropped", gone, age, Int(1), 12, "Check object failed because the object " + std::to_string(gone)},
      {"no attribute", n1, 100, Int(1), 18, "The attribute (100) can not be set because it does not exist."},
      {"another type's", n1, since, Value(), 18,
       "The attribute (" + std::to_string(since) + ") can not be set because the object (" + std::to_string(n1) +
           ") is not of the same type."},
      {"data type", n1, age, Long(7), 11,
       "The attribute (" + std::to_string(age) + ") can not be set because the value (7) is not of the correct "
                                                 "data type."},
      {"NaN", n1, weight, Dbl(std::nan("")), 29, "The link set attribute operation failed."},
      {"oversize", n1, name, Str(huge.c_str()), 29, "The link set attribute operation failed."},
      {"unique held", n2, name, Str(L"a"), 29, "The link set attribute operation failed."},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    db_.scoped.log.Clear();
    errno = 0;
    EXPECT_FALSE(db_.g->SetAttribute(db_.s, c.oid, c.attr, c.value));
    EXPECT_EQ(errno, c.code);
    std::vector<std::string> severe = db_.scoped.log.At(LogLevel::kSevere);
    ASSERT_FALSE(severe.empty());
    bool found = false;
    for (const std::string& line : severe) found = found || line.find(c.message) != std::string::npos;
    EXPECT_TRUE(found) << severe.back();
    EXPECT_EQ(snapshot(), before);
  }
  EXPECT_EQ(db_.LinkOf(age)->Count(), 1u);  // the dropped object's value went with it

  // Reads refuse the same objects and attributes.
  struct Read {
    uint64_t oid;
    uint64_t attr;
    int code;
    std::string message;
  } reads[] = {
      {1023, age, 12, "Check object failed because the object 1023 is not valid."},
      {gone, age, 12, "Check object failed"},
      {n1, 100, 18, "Can not get the attribute (100) because it does not exist."},
      {edge, age, 18,
       "Can not get the attribute because the object (" + std::to_string(edge) +
           ") type is not the type of the given attribute."},
  };
  for (const Read& r : reads) {
    db_.scoped.log.Clear();
    Value v = Int(3);
    EXPECT_FALSE(db_.g->GetAttribute(db_.s, r.oid, r.attr, v));
    EXPECT_EQ(errno, r.code);
    EXPECT_TRUE(db_.scoped.log.Has(r.message)) << r.message;
  }
  // An attribute never given to an object reads null.
  EXPECT_TRUE(db_.Get(n2, age).IsNull());
  EXPECT_TRUE(db_.Get(edge, weight).IsNull());
}

// The no-value mark as a long value: present, counted once, listed.
TEST_F(ValuesTest, NoValueMarkIsAValue) {
  uint64_t l = Attr(L"l", kLongType, Graph::Indexed, person_);
  uint64_t n = db_.NewObject(person_);
  const int64_t mark = 0x7FFFFFFFFFFFFFFF;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db_.Set(n, l, Long(mark)));
  EXPECT_EQ(db_.Get(n, l).GetLong(), mark);
  EXPECT_EQ(db_.Describe(l).count, 1u);
  std::vector<uint64_t> ids;
  EXPECT_EQ(db_.g->GetAttributes(db_.s, n, ids, nullptr), 1u);
  ASSERT_TRUE(db_.Set(n, l, Value()));
  EXPECT_TRUE(db_.Get(n, l).IsNull());
  EXPECT_EQ(db_.Describe(l).count, 0u);
  ASSERT_TRUE(db_.Reopen());
  ASSERT_TRUE(db_.Set(n, l, Long(mark)));
  ASSERT_TRUE(db_.Reopen());
  EXPECT_EQ(db_.Get(n, l).GetLong(), mark);
}

// A value's bitmap goes with its last holder; a view of it reads empty.
TEST_F(ValuesTest, ViewOfAValueBitmapIsDetachedWithIt) {
  uint64_t a = Attr(L"a", kIntType, Graph::Indexed, person_);
  uint64_t n = db_.NewObject(person_), m = db_.NewObject(person_);
  ASSERT_TRUE(db_.Set(n, a, Int(5)) && db_.Set(m, a, Int(5)));
  Link* link = db_.LinkOf(a);
  BitmapView view;
  ASSERT_TRUE(view.Attach(link->GetBitmaps(), link->GetBitmap(Int(5), nullptr, nullptr)));
  ASSERT_TRUE(db_.Set(n, a, Int(6)));
  EXPECT_FALSE(view.Detached());  // m still holds 5
  ASSERT_TRUE(db_.Set(m, a, Value()));
  EXPECT_TRUE(view.Detached());
}

TEST_F(ValuesTest, GetAttributesOfAnObject) {
  uint64_t age = Attr(L"age", kIntType, Graph::Basic, person_);
  uint64_t pop = Attr(L"pop", kIntType, Graph::Basic, city_);
  uint64_t tag = Attr(L"tag", kStringType, Graph::Indexed, GLOBAL_TYPE);
  uint64_t anon = db_.g->NewAttribute(db_.s, kLongType, Graph::Basic, GLOBAL_TYPE);
  uint64_t n = db_.NewObject(person_), c = db_.NewObject(city_), bare = db_.NewObject(person_);
  ASSERT_TRUE(db_.Set(n, age, Int(30)) && db_.Set(n, tag, Str(L"x")) && db_.Set(n, anon, Long(-2)));
  ASSERT_TRUE(db_.Set(c, pop, Int(9)) && db_.Set(c, tag, Str(L"y")));

  std::vector<uint64_t> ids{42};
  std::vector<Value*> values;
  EXPECT_EQ(db_.g->GetAttributes(db_.s, bare, ids, &values), 0u);
  EXPECT_TRUE(ids.empty() && values.empty());

  // Session attributes first, then the persistent ones in name order.
  ASSERT_EQ(db_.g->GetAttributes(db_.s, n, ids, &values), 3u);
  EXPECT_EQ(ids, (std::vector<uint64_t>{anon, age, tag}));
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0]->GetLong(), -2);
  EXPECT_EQ(values[1]->GetInt(), 30);
  EXPECT_EQ(*values[2]->GetString(), String(L"x"));
  for (Value* v : values) delete v;
  EXPECT_EQ(db_.g->GetAttributes(db_.s, c, ids, nullptr), 2u);
  EXPECT_EQ(ids, (std::vector<uint64_t>{pop, tag}));

  // An oid that is not live: all ones, both vectors as they were.
  values.assign(1, nullptr);
  EXPECT_EQ(db_.g->GetAttributes(db_.s, 1023, ids, &values), ~uint32_t{0});
  EXPECT_EQ(errno, 12);
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(values.size(), 1u);
}

// A drop takes every value of the object's type's attributes and of the
// global ones, also of the edges a node drop takes along; a type's removal
// takes its objects' global values. Other objects keep theirs.
TEST_F(ValuesTest, DropsAndTypeRemovalTakeTheValuesAway) {
  uint64_t age = Attr(L"age", kIntType, Graph::Unique, person_);
  uint64_t tag = Attr(L"tag", kStringType, Graph::Indexed, GLOBAL_TYPE);
  uint64_t note = Attr(L"note", kDoubleType, Graph::Basic, GLOBAL_TYPE);
  uint64_t since = Attr(L"since", kLongType, Graph::Basic, knows_);
  uint64_t anon = db_.g->NewAttribute(db_.s, kIntType, Graph::Basic, person_);
  uint64_t n = db_.NewObject(person_), m = db_.NewObject(person_);
  uint64_t e = db_.g->NewEdge(db_.s, n, m, knows_), f = db_.NewObject(knows_);
  ASSERT_TRUE(e && f);
  for (uint64_t o : {n, m}) {
    ASSERT_TRUE(db_.Set(o, age, Int(static_cast<int>(o))) && db_.Set(o, tag, Str(L"t")));
    ASSERT_TRUE(db_.Set(o, note, Dbl(1)) && db_.Set(o, anon, Int(2)));
  }
  for (uint64_t o : {e, f}) ASSERT_TRUE(db_.Set(o, since, Long(7)) && db_.Set(o, tag, Str(L"t")));
  ASSERT_TRUE(db_.g->Drop(db_.s, n));  // and e with it
  std::vector<uint64_t> ids;
  EXPECT_EQ(db_.g->GetAttributes(db_.s, m, ids, nullptr), 4u);
  EXPECT_EQ(db_.g->GetAttributes(db_.s, f, ids, nullptr), 2u);
  for (uint64_t a : {age, note, since}) EXPECT_EQ(db_.Describe(a).count, 1u) << a;
  EXPECT_EQ(db_.Describe(tag).count, 2u);
  EXPECT_EQ(db_.Describe(tag).size, 1u);
  EXPECT_EQ(db_.LinkOf(anon)->Count(), 1u);
  // The Unique value is free for another holder.
  EXPECT_TRUE(db_.Set(m, age, Int(static_cast<int>(n))));

  // The type goes once its own attribute does; its object's global values
  // go with it.
  ASSERT_TRUE(db_.g->RemoveAttribute(db_.s, since));
  ASSERT_TRUE(db_.g->RemoveType(db_.s, knows_));
  EXPECT_EQ(db_.Describe(tag).count, 1u);
  EXPECT_EQ(*db_.Get(m, tag).GetString(), String(L"t"));
}

// A new edge between the objects holding two values.
TEST_F(ValuesTest, NewEdgeByValuesFindsTheHolders) {
  uint64_t name = Attr(L"name", kStringType, Graph::Unique, person_);
  uint64_t group = Attr(L"group", kIntType, Graph::Indexed, GLOBAL_TYPE);
  uint64_t plain = Attr(L"plain", kIntType, Graph::Basic, person_);
  uint64_t a = db_.NewObject(person_), b = db_.NewObject(person_), c = db_.NewObject(person_);
  ASSERT_TRUE(db_.Set(a, name, Str(L"a")) && db_.Set(b, name, Str(L"b")));
  ASSERT_TRUE(db_.Set(c, group, Int(3)) && db_.Set(b, group, Int(3)) && db_.Set(a, plain, Int(1)));
  Value va = Str(L"a"), three = Int(3), none = Str(L"z"), one = Int(1), wrong = Long(3);
  uint64_t e = db_.g->NewEdge(db_.s, name, va, group, three, knows_);
  ASSERT_NE(e, 0u);
  Graph::Edge ends;
  ASSERT_TRUE(db_.g->GetEdge(db_.s, e, ends));
  EXPECT_EQ(ends.tail, a);
  EXPECT_EQ(ends.head, b);  // the smallest holder of 3

  struct Refusal {
    uint64_t tailAttr;
    Value* tail;
    uint64_t headAttr;
    Value* head;
    int code;
    std::string message;
  } refusals[] = {
      {name, &none, group, &three, 9,
       "The source object (attribute " + std::to_string(name) + " , value z) for a new edge does not exist."},
      {name, &va, group, &wrong, 10, "The destination object (attribute " + std::to_string(group) +
                                         " , value 3) for a new edge does not exist."},
      {plain, &one, group, &three, 26, "for a new edge is BASIC."},
  };
  for (Refusal& r : refusals) {
    db_.scoped.log.Clear();
    EXPECT_EQ(db_.g->NewEdge(db_.s, r.tailAttr, *r.tail, r.headAttr, *r.head, knows_), 0u);
    EXPECT_EQ(errno, r.code);
    EXPECT_TRUE(db_.scoped.log.Has(r.message)) << r.message;
  }
  EXPECT_EQ(db_.g->Edges(db_.s), 1u);
}

std::wstring ReadAll(TextStream* stream) {
  std::wstring out;
  wchar_t buf[64];
  while (unsigned n = stream->Read(buf, 64)) out.append(buf, n);
  return out;
}

// Text values: a set binds the value's stream to the object's text, a read
// makes a new stream at its start; removal, clearing and listing free what
// they hold.
TEST_F(ValuesTest, TextValuesThroughStreams) {
  uint64_t bio = Attr(L"bio", kTextType, Graph::Basic, person_);
  uint64_t memo = Attr(L"memo", kTextType, Graph::Basic, GLOBAL_TYPE);
  uint64_t n = db_.NewObject(person_), m = db_.NewObject(person_);
  EXPECT_FALSE(db_.g->IndexAttribute(db_.s, bio, Graph::Unique));
  EXPECT_EQ(errno, 18);

  // Appending to an object without text, and taking away a text it does
  // not have, are refused.
  for (Stream::Mode mode : {Stream::kAppend, Stream::kRewrite}) {
    TextStream w(mode);
    Value v;
    v.SetTextStream(&w);
    db_.scoped.log.Clear();
    bool ok = db_.g->SetAttribute(db_.s, n, bio, v);
    if (mode == Stream::kAppend) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(errno, 29);
      EXPECT_TRUE(db_.scoped.log.Has("The map set attribute operation failed."));
      continue;
    }
    ASSERT_TRUE(ok);
    ASSERT_TRUE(w.Write(L"hello 😀", 7));
  }
  {
    TextStream w(Stream::kAppend);
    Value v;
    v.SetTextStream(&w);
    ASSERT_TRUE(db_.g->SetAttribute(db_.s, n, bio, v));
    ASSERT_TRUE(w.Write(L" world", 6));
  }
  EXPECT_FALSE(db_.Set(m, bio, Value()));
  EXPECT_EQ(errno, 29);
  EXPECT_FALSE(db_.Set(n, bio, Str(L"no")));
  EXPECT_EQ(errno, 11);

  // Two reads: two independent streams, each from the start.
  Value r1 = db_.Get(n, bio), r2 = db_.Get(n, bio);
  ASSERT_EQ(r1.GetType(), kTextType);
  ASSERT_NE(r1.GetTextStream(), r2.GetTextStream());
  wchar_t head[5];
  EXPECT_EQ(r1.GetTextStream()->Read(head, 5), 5u);
  EXPECT_EQ(ReadAll(r2.GetTextStream()), L"hello 😀 world");
  delete r1.GetTextStream();
  delete r2.GetTextStream();
  EXPECT_TRUE(db_.Get(m, bio).IsNull());
  Graph::Attribute d = db_.Describe(bio);
  EXPECT_EQ(d.count, 1u);
  EXPECT_EQ(d.size, 1u);

  // Listed values hold their own streams; without a value vector none is
  // left behind.
  {
    TextStream w(Stream::kRewrite);
    Value v;
    v.SetTextStream(&w);
    ASSERT_TRUE(db_.g->SetAttribute(db_.s, n, memo, v));
    ASSERT_TRUE(w.Write(L"m", 1));
  }
  std::vector<uint64_t> ids;
  std::vector<Value*> values;
  ASSERT_EQ(db_.g->GetAttributes(db_.s, n, ids, &values), 2u);
  EXPECT_EQ(ReadAll(values[0]->GetTextStream()), L"hello 😀 world");
  EXPECT_EQ(ReadAll(values[1]->GetTextStream()), L"m");
  for (Value* v : values) {
    delete v->GetTextStream();
    delete v;
  }
  EXPECT_EQ(db_.g->GetAttributes(db_.s, n, ids, nullptr), 2u);

  // Texts survive a reopen; a read stream outlives the attribute's removal
  // unbound.
  ASSERT_TRUE(db_.Reopen());
  EXPECT_EQ(db_.Describe(bio).count, 1u);
  Value kept = db_.Get(n, bio);
  ASSERT_EQ(kept.GetType(), kTextType);
  EXPECT_TRUE(db_.g->RemoveAttribute(db_.s, bio));
  EXPECT_FALSE(kept.GetTextStream()->IsBound());
  delete kept.GetTextStream();

  // A drop takes its text away.
  ASSERT_TRUE(db_.g->Drop(db_.s, n));
  EXPECT_EQ(db_.Describe(memo).count, 0u);
}


// Streams bound through a session take its lock for each call and stop
// reading its structures once it closes.
TEST_F(ValuesTest, TextStreamsLockThroughTheirSessionAndEndWithIt) {
  uint64_t bio = Attr(L"bio", kTextType, Graph::Basic, person_);
  uint64_t n = db_.NewObject(person_);
  kuvcore::Session* other = db_.NewSession();
  ASSERT_NE(other, nullptr);
  TextStream w(Stream::kRewrite);
  Value v;
  v.SetTextStream(&w);
  ASSERT_TRUE(db_.g->SetAttribute(other, n, bio, v));
  ASSERT_EQ(w.GetManager(), static_cast<TextStreamManager*>(other));
  // The stream's calls run under the session that bound it.
  ASSERT_TRUE(w.GetManager()->LockTextStream(true));
  EXPECT_EQ(other->GetState(), TxLock::Exclusive);
  ASSERT_TRUE(w.Write(L"abc", 3));
  w.GetManager()->UnlockTextStream();
  EXPECT_EQ(other->GetState(), TxLock::Unlocked);

  Value r;
  ASSERT_TRUE(db_.g->GetAttribute(other, n, bio, r));
  ASSERT_EQ(r.GetType(), kTextType);
  TextStream* reader = r.GetTextStream();
  EXPECT_EQ(reader->GetManager(), static_cast<TextStreamManager*>(other));
  delete other;
  EXPECT_FALSE(w.IsBound());
  EXPECT_FALSE(reader->IsBound());
  wchar_t buf[4];
  EXPECT_EQ(reader->Read(buf, 4), 0u);
  EXPECT_EQ(errno, 24);
  EXPECT_FALSE(w.Write(L"d", 1));
  EXPECT_EQ(errno, 24);
  delete reader;
  Value again = db_.Get(n, bio);
  EXPECT_EQ(ReadAll(again.GetTextStream()), L"abc");
  delete again.GetTextStream();
}

}  // namespace
}  // namespace kuvcore
