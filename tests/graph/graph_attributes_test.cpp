// Attribute definitions on a real database: creation and its refusals,
// look-ups, listings and descriptions, anonymous session attributes, kind
// changes, and removal with what keeps an attribute from going.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/string.h"
#include "core/graph/schema.h"
#include "core/index/bitmap.h"
#include "core/index/bitmap_view.h"
#include "core/structures/values.h"
#include "graph/attr_env.h"

namespace kuvcore {
namespace {

using kuvtest::Int;
using kuvtest::Str;

class AttributesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.Create(dir_.File("a.kuv")));
    // The order of these three calls matters: NewAttributeCases names its owners by the literal
    // ids 2, 3 and 4, and its expected messages take 2 to be person.
    person_ = db_.NodeType(L"person");
    city_ = db_.NodeType(L"city");
    knows_ = db_.EdgeType(L"knows");
  }

  std::vector<uint64_t> Listed(uint64_t owner) {
    std::vector<uint64_t> ids;
    // ~0 is the refusal value, while 0 is a valid count for an owner without attributes. EXPECT is
    // used because gtest's ASSERT macros need a function that returns void.
    EXPECT_NE(db_.g->FindAttributes(db_.s, owner, ids), ~uint32_t{0});
    return ids;
  }
  std::string Name(uint64_t attr) {
    String name;
    EXPECT_TRUE(db_.g->GetAttribute(db_.s, attr, nullptr, &name));
    return name.GetMBS().c_str();
  }

  // Members are destroyed in reverse order, so the database goes while its directory object still
  // exists.
  kuvtest::TempDir dir_;
  kuvtest::AttrDb db_;
  uint64_t person_ = 0, city_ = 0, knows_ = 0;
};

// Every refusal comes with its code and message and adds no attribute.
TEST_F(AttributesTest, NewAttributeCases) {
  // Logged one byte per character: 0x110041 shows as 'A'.
  const wchar_t bad[] = {L'a', static_cast<wchar_t>(0x110041), 0};
  // The rows run in order on one database and build on each other. The first creates age under
  // person, so the third is refused with 17 although its data type differs; the same name under
  // city or GLOBAL_TYPE is still free. dataType and kind are plain ints so that rows can carry
  // values such as 9 and 7.
  struct Case {
    const wchar_t* name;
    int dataType;
    int kind;
    uint64_t owner;  // 0: none; 100: a type that does not exist
    unsigned code;   // 0: created
    // Searched for as a part of the logged line. It may be null only where code is 0, since the
    // refusal branch passes it to find.
    const char* message;
  } cases[] = {
      {L"age", kIntType, Graph::Basic, 2, 0, nullptr},
      {L"age", kIntType, Graph::Unique, 3, 0, nullptr},
      {L"age", kLongType, Graph::Basic, 2, 17, "The new attribute \"//person//age\" already exists."},
      {L"age", kIntType, Graph::Indexed, GLOBAL_TYPE, 0, nullptr},
      {L"age", kIntType, Graph::Basic, GLOBAL_TYPE, 17, "The new attribute \"age\" already exists."},
      {L"since", kTimestampType, 7, 4, 0, nullptr},  // an unknown kind is Basic
      {L"a//b", kIntType, Graph::Basic, 2, 20, "The new attribute name \"a//b\" is not valid."},
      {L"/x", kIntType, Graph::Basic, 2, 20, "The new attribute name \"/x\" is not valid."},
      {L"/x", kIntType, Graph::Basic, GLOBAL_TYPE, 20, "The new attribute name \"/x\" is not valid."},
      {L"t", kTextType, Graph::Unique, 2, 20, "A new attribute with a large data type can only be BASIC."},
      {L"t", kTextType, Graph::Indexed, 2, 20, "A new attribute with a large data type can only be BASIC."},
      {L"d", 0, Graph::Basic, 2, 16, "Invalid datatype to create a new attribute."},
      {L"d", 9, Graph::Basic, 2, 16, "Invalid datatype to create a new attribute."},
      {L"o", kIntType, Graph::Basic, 0, 16, "A new attribute can not be created with invalid type."},
      {L"o", kIntType, Graph::Basic, 100, 16, "Invalid type (100) to create a new attribute."},
      {bad, kIntType, Graph::Basic, 2, 20, "The string \"aA\" is not a valid unicode string."},
      {nullptr, kIntType, Graph::Basic, 2, 20, "is not a valid unicode string."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message != nullptr ? c.message : "created");
    // Summing over all four owners also catches an attribute that a refused call left under some
    // other owner, which matters for the rows whose owner is 0 or 100.
    const size_t before = Listed(GLOBAL_TYPE).size() + Listed(person_).size() + Listed(city_).size() +
                          Listed(knows_).size();
    // Log and errno are reset for each row. Several neighbouring rows expect the same code 20, so
    // a value left from the row before could otherwise pass for this one's.
    db_.scoped.log.Clear();
    errno = 0;
    uint64_t id = db_.g->NewAttribute(db_.s, c.name, static_cast<DataType>(c.dataType),
                                      static_cast<Graph::AttributeKind>(c.kind), c.owner);
    const size_t after = Listed(GLOBAL_TYPE).size() + Listed(person_).size() + Listed(city_).size() +
                         Listed(knows_).size();
    if (c.code == 0) {
      // A fatal failure here ends the whole test, not just the row, as later rows rely on the
      // attributes created earlier.
      ASSERT_NE(id, 0u) << "errno " << errno;
      EXPECT_EQ(after, before + 1);
      Graph::Attribute a = db_.Describe(id);
      EXPECT_EQ(a.owner, c.owner);
      EXPECT_EQ(a.dataType, c.dataType);
      // Kinds run from 0 to 2; the row with kind 7 must therefore read back as Basic.
      EXPECT_EQ(a.kind, c.kind > 2 ? Graph::Basic : c.kind);
      EXPECT_FALSE(a.session);
    } else {
      EXPECT_EQ(id, 0u);
      EXPECT_EQ(errno, static_cast<int>(c.code));
      EXPECT_EQ(after, before);
      std::vector<std::string> severe = db_.scoped.log.At(LogLevel::kSevere);
      // Guards the back() below, which is undefined on an empty vector.
      ASSERT_FALSE(severe.empty());
      EXPECT_NE(severe.back().find(c.message), std::string::npos) << severe.back();
    }
  }
}

TEST_F(AttributesTest, FindListAndDescribe) {
  uint64_t age = db_.g->NewAttribute(db_.s, L"age", kIntType, Graph::Basic, person_);
  uint64_t name = db_.g->NewAttribute(db_.s, L"name", kStringType, Graph::Unique, GLOBAL_TYPE);
  uint64_t weight = db_.g->NewAttribute(db_.s, L"weight", kDoubleType, Graph::Indexed, knows_);
  ASSERT_TRUE(age && name && weight);
  // The overload without a name makes a session attribute, told apart from the persistent ones by
  // SESSION_ID_BIT in its id.
  uint64_t anon = db_.g->NewAttribute(db_.s, kLongType, Graph::Basic, GLOBAL_TYPE);
  ASSERT_NE(anon, 0u);
  EXPECT_NE(anon & SESSION_ID_BIT, 0u);

  uint64_t out = 9;
  EXPECT_TRUE(db_.g->FindAttribute(db_.s, person_, L"age", out));
  EXPECT_EQ(out, age);
  // A name that is not found is still a successful call: it returns true and sets out to 0. Here
  // out holds age from the look-up before, so the 0 must have been written by this call.
  EXPECT_TRUE(db_.g->FindAttribute(db_.s, city_, L"age", out));
  EXPECT_EQ(out, 0u);  // another owner's name is not this owner's
  EXPECT_TRUE(db_.g->FindAttribute(db_.s, GLOBAL_TYPE, L"name", out));
  EXPECT_EQ(out, name);
  EXPECT_TRUE(db_.g->FindAttribute(db_.s, person_, L"nothing", out));
  EXPECT_EQ(out, 0u);

  // Session entries come first, then the persistent ones in name order.
  EXPECT_EQ(Listed(GLOBAL_TYPE), (std::vector<uint64_t>{anon, name}));
  EXPECT_EQ(Listed(person_), std::vector<uint64_t>{age});
  EXPECT_TRUE(Listed(city_).empty());

  EXPECT_EQ(Name(age), "age");
  EXPECT_EQ(Name(name), "name");
  EXPECT_EQ(Name(weight), "weight");
  Graph::Attribute w = db_.Describe(weight);
  EXPECT_EQ(w.owner, knows_);
  EXPECT_EQ(w.dataType, kDoubleType);
  EXPECT_EQ(w.kind, Graph::Indexed);
  // No object has been given a value yet, so both statistics start at zero.
  EXPECT_EQ(w.count, 0u);
  EXPECT_EQ(w.size, 0u);
  EXPECT_TRUE(db_.Describe(anon).session);

  // Refusals: code, message, the out parameter left alone.
  struct Refusal {
    uint64_t owner;
    const wchar_t* name;
    int code;
    const char* message;
  } refusals[] = {
      {0, L"age", 16, "Invalid type can not be used to find an attribute."},
      {100, L"age", 16, "The invalid type 100 can not be used to find an attribute."},
      {person_, nullptr, 20, "is not a valid unicode string."},
  };
  for (const Refusal& r : refusals) {
    db_.scoped.log.Clear();
    // A marker no look-up here would produce: a refusal must leave it in place, unlike a plain
    // miss, which writes 0.
    out = 77;
    EXPECT_FALSE(db_.g->FindAttribute(db_.s, r.owner, r.name, out));
    EXPECT_EQ(errno, r.code);
    EXPECT_EQ(out, 77u);
    EXPECT_TRUE(db_.scoped.log.Has(r.message)) << r.message;
  }
  // Starts with an element to show that a refused listing empties the vector, where a refused
  // FindAttribute leaves its out parameter alone.
  std::vector<uint64_t> ids{5};
  EXPECT_EQ(db_.g->FindAttributes(db_.s, 0, ids), ~uint32_t{0});
  EXPECT_EQ(errno, 16);
  EXPECT_TRUE(ids.empty());
  EXPECT_TRUE(db_.scoped.log.Has("Invalid type can not be used to find attributes."));
  EXPECT_EQ(db_.g->FindAttributes(db_.s, 100, ids), ~uint32_t{0});
  EXPECT_TRUE(db_.scoped.log.Has("The invalid type 100 can not be used to find attributes."));
  Graph::Attribute a;
  EXPECT_FALSE(db_.g->GetAttribute(db_.s, 100, &a, nullptr));
  EXPECT_EQ(errno, 18);
  EXPECT_TRUE(db_.scoped.log.Has("The attribute 100 does not exist."));

  // Definitions and their kinds survive a reopen; the session's do not.
  ASSERT_TRUE(db_.Reopen());
  // The ids are compared with those from before the reopen, so they must stay the same in the
  // stored catalogue.
  EXPECT_EQ(Listed(GLOBAL_TYPE), std::vector<uint64_t>{name});
  EXPECT_EQ(db_.Describe(weight).kind, Graph::Indexed);
  EXPECT_EQ(db_.Describe(name).kind, Graph::Unique);
  EXPECT_EQ(Name(age), "age");
}

// "t/" with "x" and "t" with "/x" would share the catalogue name "//t///x".
TEST_F(AttributesTest, SlashNamesCannotShareACatalogueName) {
  uint64_t slashType = db_.NodeType(L"t/");
  uint64_t plainType = db_.NodeType(L"t");
  uint64_t x = db_.g->NewAttribute(db_.s, L"x", kIntType, Graph::Basic, slashType);
  ASSERT_NE(x, 0u);
  EXPECT_EQ(db_.g->NewAttribute(db_.s, L"/x", kIntType, Graph::Basic, plainType), 0u);
  EXPECT_EQ(errno, 20);
  uint64_t out = 9;
  // The look-up must miss as well: if it went by the joined catalogue name alone, it would return
  // x, which belongs to the other type.
  EXPECT_TRUE(db_.g->FindAttribute(db_.s, plainType, L"/x", out));
  EXPECT_EQ(out, 0u);
  // Reading back has to split the joined name at the right slashes, giving x and the owner "t/"
  // rather than "/x" and "t".
  EXPECT_EQ(Name(x), "x");
  EXPECT_EQ(db_.Describe(x).owner, slashType);
}

// The names take the owner's name and the database's counter from 1.
TEST_F(AttributesTest, AnonymousAttributesAreNamedAndBelongToTheirSession) {
  uint64_t first = db_.g->NewAttribute(db_.s, kIntType, Graph::Basic, person_);
  uint64_t second = db_.g->NewAttribute(db_.s, kStringType, Graph::Indexed, GLOBAL_TYPE);
  ASSERT_TRUE(first && second);
  // An attribute of GLOBAL_TYPE has no type name to show, so a question mark takes its place.
  EXPECT_EQ(Name(first), "ATTR_person_1");
  EXPECT_EQ(Name(second), "ATTR_?_2");
  uint64_t out = 0;
  EXPECT_TRUE(db_.g->FindAttribute(db_.s, person_, L"ATTR_person_1", out));
  EXPECT_EQ(out, first);

  EXPECT_EQ(db_.g->NewAttribute(db_.s, kIntType, Graph::Basic, 0), 0u);
  EXPECT_EQ(errno, 16);
  // Nothing is created, yet this call uses up number 3, so the next anonymous attribute is named
  // with 4.
  EXPECT_EQ(db_.g->NewAttribute(db_.s, kTextType, Graph::Unique, person_), 0u);
  EXPECT_EQ(errno, 20);

  // Another session sees neither; a third name continues the count.
  Session* other = db_.NewSession();
  ASSERT_NE(other, nullptr);
  std::vector<uint64_t> ids;
  // 0 is the count of an empty listing, not a refusal, which would be ~0.
  EXPECT_EQ(db_.g->FindAttributes(other, GLOBAL_TYPE, ids), 0u);
  Graph::Attribute a;
  EXPECT_FALSE(db_.g->GetAttribute(other, second, &a, nullptr));
  EXPECT_EQ(errno, 18);
  uint64_t third = db_.g->NewAttribute(other, kIntType, Graph::Basic, city_);
  ASSERT_NE(third, 0u);
  String name;
  ASSERT_TRUE(db_.g->GetAttribute(other, third, nullptr, &name));
  // An owner of 0 is refused before a number is taken, a text kind after.
  EXPECT_EQ(std::string(name.GetMBS().c_str()), "ATTR_city_4");
  // Its values live in the session's own structures and go with it.
  uint64_t oid = db_.NewObject(city_);
  Value v = Int(4);
  EXPECT_TRUE(db_.g->SetAttribute(other, oid, third, v));
  // Knowing the id is not enough: for a session that did not create it, the attribute does not
  // exist, so the read is refused instead of giving a null value.
  EXPECT_EQ(db_.g->GetAttribute(db_.s, oid, third, v), false);
  EXPECT_EQ(errno, 18);
  delete other;
}

// The counter is 32 bits wide: its upper half must not show negative.
class CountedGraph : public DbGraphImpl {
 public:
  using DbGraphImpl::DbGraphImpl;
  using DbGraphImpl::SetAnonymous;
};

// Lets a GraphPool construct a CountedGraph in place of its usual graph, so the counter can start
// near the sign boundary without creating two thousand million attributes.
class CountedBuilder : public GraphPool::GraphBuilder {
 public:
  DbGraphImpl* Build(Cache* cache, StructureMngr* mngr, uint64_t& rootSid, Pool* pool) override {
    CountedGraph* g = new CountedGraph(cache, mngr, rootSid, pool);
    // A constructor cannot return a failure, so it is asked for here; the half-made graph is
    // deleted and null tells the caller that the build failed.
    if (!g->IsOk()) {
      delete g;
      return nullptr;
    }
    // rootSid goes in and out: the caller gets back the root the graph really uses.
    rootSid = g->GetRootSid();
    // 0x7FFFFFFF is 2147483647, so the next number is 2147483648, the first that a signed 32-bit
    // value would show as -2147483648.
    g->SetAnonymous(0x7FFFFFFF);
    return g;
  }
};

TEST(AnonymousCounterTest, UpperHalfNumbersArePositive) {
  kuvtest::ScopedLog log;
  kuvtest::TempDir dir;
  kuvcore::KUVConfig config = kuvtest::SmallConfig();
  CountedBuilder builder;
  GraphPool db(nullptr, config);
  // Has to come before Create, which builds the graph. The builder is declared ahead of db and so
  // outlives it.
  db.SetGraphBuilder(&builder);
  ASSERT_TRUE(db.Create(kuvtest::Wide(dir.File("c.kuv")).c_str(), L"c"));
  Session* s = db.NewSession();
  ASSERT_NE(s, nullptr);
  Graph* g = s->GetDbGraph();
  uint64_t a = g->NewAttribute(s, kIntType, Graph::Basic, GLOBAL_TYPE);
  String name;
  ASSERT_TRUE(g->GetAttribute(s, a, nullptr, &name));
  EXPECT_EQ(std::string(name.GetMBS().c_str()), "ATTR_?_2147483648");
  // The session is deleted before db leaves scope and closes.
  delete s;
}

TEST_F(AttributesTest, IndexAttributeMovesKindsForward) {
  uint64_t a = db_.g->NewAttribute(db_.s, L"a", kIntType, Graph::Basic, person_);
  uint64_t b = db_.g->NewAttribute(db_.s, L"b", kIntType, Graph::Basic, person_);
  uint64_t t = db_.g->NewAttribute(db_.s, L"t", kTextType, Graph::Basic, person_);
  // t is left out of the assertion; its check further down runs only if it was created.
  ASSERT_TRUE(a && b);
  uint64_t n1 = db_.NewObject(person_), n2 = db_.NewObject(person_);
  // The values decide what follows: a holds 1 and 2 and can become Unique, b holds 7 twice and
  // cannot.
  ASSERT_TRUE(db_.Set(n1, a, Int(1)) && db_.Set(n2, a, Int(2)));
  ASSERT_TRUE(db_.Set(n1, b, Int(7)) && db_.Set(n2, b, Int(7)));

  EXPECT_TRUE(db_.g->IndexAttribute(db_.s, a, Graph::Unique));
  EXPECT_EQ(db_.Describe(a).kind, Graph::Unique);
  EXPECT_EQ(db_.s->GetSchema()->GetAttribute(a)->GetFlags(), uint32_t{Schema::ATTR_UNIQUE});
  // n1 already holds 1. The constraint applies to writes made after the change, not only to the
  // values checked during it.
  EXPECT_FALSE(db_.Set(n2, a, Int(1)));  // now enforced
  EXPECT_EQ(errno, 29);

  db_.scoped.log.Clear();
  EXPECT_FALSE(db_.g->IndexAttribute(db_.s, b, Graph::Unique));
  EXPECT_EQ(errno, 29);
  EXPECT_TRUE(db_.scoped.log.Has("to UNIQUE because more than one object have the same value."));
  // A refused change must leave no trace: the kind is still Basic and the values can still be
  // read.
  EXPECT_EQ(db_.Describe(b).kind, Graph::Basic);
  EXPECT_EQ(db_.Get(n2, b).GetInt(), 7);

  EXPECT_TRUE(db_.g->IndexAttribute(db_.s, b, Graph::Indexed));
  EXPECT_EQ(db_.s->GetSchema()->GetAttribute(b)->GetFlags(), uint32_t{Schema::ATTR_INDEXED});
  // Indexed allows duplicates. The bitmap of value 7 must count both n1 and n2, which shows that
  // values set before the change were brought into the index.
  EXPECT_EQ(db_.LinkOf(b)->GetBitmaps()->Count(db_.LinkOf(b)->GetBitmap(Int(7), nullptr, nullptr)), 2u);
  // Once indexed, an attribute refuses every kind with 27, including the one it already has.
  for (int kind : {0, 1, 2}) {
    EXPECT_FALSE(db_.g->IndexAttribute(db_.s, b, static_cast<Graph::AttributeKind>(kind)));
    EXPECT_EQ(errno, 27);
  }
  EXPECT_TRUE(db_.scoped.log.Has("that is already indexed."));
  EXPECT_FALSE(db_.g->IndexAttribute(db_.s, a, Graph::Basic));  // no way back
  EXPECT_EQ(db_.Describe(a).kind, Graph::Unique);
  EXPECT_FALSE(db_.g->IndexAttribute(db_.s, 100, Graph::Indexed));
  EXPECT_EQ(errno, 18);
  EXPECT_TRUE(db_.scoped.log.Has("Can not index an attribute (100) that does not exist."));
  if (t != 0) {
    EXPECT_FALSE(db_.g->IndexAttribute(db_.s, t, Graph::Indexed));
    EXPECT_EQ(errno, 18);
  }

  ASSERT_TRUE(db_.Reopen());
  EXPECT_EQ(db_.Describe(b).kind, Graph::Indexed);
  EXPECT_EQ(db_.Get(n1, b).GetInt(), 7);
  // After the reopen n1 still holds 1, so this fails only if the stored kind is enforced again,
  // not merely reported.
  EXPECT_FALSE(db_.Set(n2, a, Int(1)));
}

TEST_F(AttributesTest, RemoveAttributeAndWhatKeepsItAlive) {
  uint64_t a = db_.g->NewAttribute(db_.s, L"a", kLongType, Graph::Indexed, person_);
  ASSERT_NE(a, 0u);
  uint64_t n = db_.NewObject(person_);
  ASSERT_TRUE(db_.Set(n, a, kuvtest::Long(5)));

  // A live value iterator reads the link in place.
  Values* it = new Values(db_.s, db_.LinkOf(a), Ascending);
  db_.scoped.log.Clear();
  EXPECT_FALSE(db_.g->RemoveAttribute(db_.s, a));
  EXPECT_EQ(errno, 5);
  EXPECT_EQ(db_.scoped.log.At(LogLevel::kSevere).size(), 1u);
  EXPECT_EQ(db_.Get(n, a).GetLong(), 5);
  // The refused removal must not disturb the iterator, which still delivers the value.
  EXPECT_EQ(it->Next()->GetLong(), 5);
  delete it;

  // A rank index on it.
  Schema::AttrData* data = db_.s->GetSchema()->GetAttribute(a);
  {
    // The block limits the life of the index, so that it is gone before the removal that has to
    // succeed.
    Schema::IndexData index(db_.s->GetStructureMngr(), kNoSid);
    ASSERT_TRUE(index.IsOk());
    ASSERT_TRUE(index.RegisterWith(data, 77));
    EXPECT_FALSE(db_.g->RemoveAttribute(db_.s, a));
    EXPECT_EQ(errno, 38);
    EXPECT_TRUE(db_.scoped.log.Has("An attribute that has indexes can not be removed."));
  }

  // A view of a value's bitmap reads empty once the attribute is gone.
  Link* link = db_.LinkOf(a);
  uint64_t bitmap = link->GetBitmap(kuvtest::Long(5), nullptr, nullptr);
  BitmapView view;
  // Unlike the iterator, an attached view does not block the removal; it is detached instead.
  ASSERT_TRUE(view.Attach(link->GetBitmaps(), bitmap));
  EXPECT_TRUE(db_.g->RemoveAttribute(db_.s, a));
  EXPECT_TRUE(view.Detached());
  Graph::Attribute d;
  EXPECT_FALSE(db_.g->GetAttribute(db_.s, a, &d, nullptr));
  EXPECT_EQ(errno, 18);
  // Both overloads are tried, the one for the definition above and the one for an object's value
  // here, and both must answer 18.
  Value v;
  EXPECT_FALSE(db_.g->GetAttribute(db_.s, n, a, v));
  EXPECT_EQ(errno, 18);
  EXPECT_FALSE(db_.g->RemoveAttribute(db_.s, a));
  EXPECT_EQ(errno, 18);
  EXPECT_TRUE(db_.scoped.log.Has("can not be removed because it does not exist."));

  // The id comes back for a new attribute, without the old values.
  uint64_t again = db_.g->NewAttribute(db_.s, L"b", kLongType, Graph::Basic, person_);
  // The new attribute has the same data type as the removed one, so a leftover 5 under the reused
  // id would be readable as a valid value of n.
  EXPECT_EQ(again, a);
  EXPECT_TRUE(db_.Get(n, again).IsNull());
  // A session attribute goes the same way.
  uint64_t anon = db_.g->NewAttribute(db_.s, kIntType, Graph::Basic, person_);
  // Gives the session attribute a value first, so that the removal has contents to deal with and
  // not only a definition.
  ASSERT_TRUE(db_.Set(n, anon, Int(3)));
  EXPECT_TRUE(db_.g->RemoveAttribute(db_.s, anon));
  ASSERT_TRUE(db_.Reopen());
  EXPECT_EQ(db_.Describe(again).count, 0u);
}

}  // namespace
}  // namespace kuvcore
