// Rank indexes through the graph: the lists after scripted changes of
// values, edges and nodes (one table), the refusals of NewIndex with their
// messages and codes, the index operations on live and removed ids, the
// stored lengths, session indexes, restricted edge types, the progress
// value and damaged records on reopening.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/record.h"
#include "core/base/string.h"
#include "core/graph/cached_collection.h"
#include "core/graph/schema_tx.h"
#include "core/storage/structure_mngr.h"
#include "core/storage/structure_mngr_temp.h"
#include "graph/rank_index_env.h"

namespace kuvcore {
namespace {

using kuvtest::Int;
using kuvtest::RankDb;
using kuvtest::RankList;
using kuvtest::TempDir;

uint64_t IntBits(int32_t v) { return static_cast<uint32_t>(v); }

// One scripted case. The script's tokens, in order: "a>b" a new edge from
// node a to node b (edges are numbered from 0), "I" the index (made first
// when the script has none), "2=5" edge 2 gets 5, "2=_" loses its value,
// "!2=5" a set that the unique attribute refuses, "-2" drops edge 2, "-a"
// drops node a. expect maps each node to its list: "9@1 7@2" holds value
// 9 for edge 1, then 7 for edge 2 (with neighbors, "8@b" names node b).
struct Case {
  const char* name;
  uint32_t maxLength;
  int direction;
  bool reverse;
  bool neighbors;
  bool unique;
  const char* script;
  std::map<char, const char*> expect;
};

const Case kCases[] = {
    {"values 5 9 7 keep the best two", 2, 2, false, false, false, "a>b a>c a>d 0=5 1=9 2=7", {{'a', "9@1 7@2"}}},
    {"a full list that loses its best is rebuilt", 2, 2, false, false, false, "a>b a>c a>d 0=5 1=9 2=7 1=1",
     {{'a', "7@2 5@0"}}},
    {"a value raised into the list", 2, 2, false, false, false, "a>b a>c a>d 0=5 1=9 2=7 1=1 0=8",
     {{'a', "8@0 7@2"}}},
    {"reversed keeps the lowest", 2, 2, true, false, false, "a>b a>c a>d 0=5 1=9 2=7", {{'a', "5@0 7@2"}}},
    {"equal values go after their equals", 3, 2, false, false, false, "a>b a>c a>d 0=5 1=5 2=5 0=5",
     {{'a', "5@1 5@2 5@0"}}},
    {"an equal of a full list's last changes nothing", 2, 2, false, false, false, "a>b a>c a>d 0=9 1=5 2=5",
     {{'a', "9@0 5@1"}}},
    {"a null value takes its entry out", 3, 2, false, false, false, "a>b a>c 0=4 1=6 0=_", {{'a', "6@1"}}},
    {"the last entry out drops the list", 3, 2, false, false, false, "a>b a>c 0=4 1=6 0=_ 1=_", {{'a', ""}}},
    {"the first value makes a list of one", 3, 2, false, false, false, "a>b a>c 1=3", {{'a', "3@1"}, {'b', ""}}},
    {"null on an edge without value", 3, 2, false, false, false, "a>b 0=_", {{'a', ""}}},
    {"neighbors: the parallel edge's entry stays", 5, 2, false, true, false, "a>b a>b a>c 0=3 1=8 2=5 0=_",
     {{'a', "8@b 5@c"}}},
    {"neighbors: a first value leaves the parallel entry", 5, 2, false, true, false, "a>b a>b 0=3 1=8",
     {{'a', "8@b 3@b"}}},
    {"neighbors: a new value of a parallel edge", 5, 2, false, true, false, "a>b a>b 0=3 1=8 1=1",
     {{'a', "3@b 1@b"}}},
    {"the first ranking keeps the walk order among equals", 2, 2, false, false, false, "a>b a>c a>d 0=5 1=5 2=5 I",
     {{'a', "5@0 5@1"}}},
    {"a rebuild keeps the walk order among equals", 2, 2, false, false, false, "a>b a>c a>d a>e 0=9 1=5 2=5 3=5 0=1",
     {{'a', "5@1 5@2"}}},
    {"ingoing ranks the heads", 3, 1, false, false, false, "a>c b>c 0=2 1=4", {{'c', "4@1 2@0"}, {'a', ""}}},
    {"ingoing with neighbors names the tails", 3, 1, true, true, false, "a>c b>c 0=2 1=4",
     {{'c', "2@a 4@b"}}},
    {"a dropped edge leaves the list", 2, 2, false, false, false, "a>b a>c a>d 0=5 1=9 2=7 -1",
     {{'a', "7@2 5@0"}}},
    {"a dropped edge of a full list", 2, 2, false, false, false, "a>b a>c a>d 0=5 1=9 2=7 -2",
     {{'a', "9@1 5@0"}}},
    {"a dropped head leaves its tail's list", 3, 2, false, true, false, "a>b a>c 0=1 1=2 -c", {{'a', "1@b"}}},
    {"a dropped node loses its list", 3, 2, false, false, false, "a>b a>c b>c 0=1 1=2 2=3 -a",
     {{'a', ""}, {'b', "3@2"}}},
    {"a refused set keeps a full list", 2, 2, false, false, true, "a>b a>c a>d 0=9 1=7 2=5 !0=5",
     {{'a', "9@0 7@1"}}},
    {"a refused set keeps a short list", 5, 2, false, false, true, "a>b a>c 0=9 1=7 !1=9", {{'a', "9@0 7@1"}}},
    {"a hub without values gets no list", 3, 2, false, false, false, "a>b a>c a>d I", {{'a', ""}}},
    {"a hub's first value after the ranking", 3, 2, false, false, false, "a>b a>c a>d I 2=3", {{'a', "3@2"}}},
};

class Script {
 public:
  Script(RankDb& db, const Case& c) : db_(db), c_(c) {
    node_type_ = db.NodeType(L"N");
    edge_type_ = db.EdgeType(L"E");
    attr_ = db.Attr(edge_type_, L"w", kIntType, c.unique ? Graph::Unique : Graph::Basic);
  }

  void Run() {
    std::istringstream in(c_.script);
    std::string t;
    bool indexed = std::string(c_.script).find('I') != std::string::npos;
    if (!indexed) MakeIndex();
    while (in >> t) {
      SCOPED_TRACE(t);
      if (t == "I") {
        MakeIndex();
      } else if (t.size() == 3 && t[1] == '>') {
        edges_.push_back(db_.Edge(edge_type_, Node(t[0]), Node(t[2])));
      } else if (t[0] == '-') {
        uint64_t oid = isdigit(static_cast<unsigned char>(t[1])) ? edges_.at(std::stoul(t.substr(1))) : Node(t[1]);
        ASSERT_TRUE(db_.g->Drop(db_.s, oid)) << "errno " << errno;
      } else {
        const bool refused = t[0] == '!';
        const std::string set = refused ? t.substr(1) : t;
        const size_t eq = set.find('=');
        const uint64_t edge = edges_.at(std::stoul(set.substr(0, eq)));
        Value v;
        if (set.substr(eq + 1) != "_") v.SetInt(std::stoi(set.substr(eq + 1)));
        ASSERT_EQ(db_.g->SetAttribute(db_.s, edge, attr_, v), !refused) << "errno " << errno;
      }
    }
  }

  RankList Expected(const char* text) {
    RankList out;
    std::istringstream in(text);
    std::string t;
    while (in >> t) {
      const size_t at = t.find('@');
      const char item = t[at + 1];
      const uint64_t oid = isdigit(static_cast<unsigned char>(item)) ? edges_.at(item - '0') : Node(item);
      out.emplace_back(IntBits(std::stoi(t.substr(0, at))), oid);
    }
    return out;
  }

  uint64_t Node(char name) {
    auto it = nodes_.find(name);
    if (it != nodes_.end()) return it->second;
    return nodes_[name] = db_.Node(node_type_);
  }
  uint64_t index() const { return index_; }

 private:
  void MakeIndex() {
    index_ = db_.Index(L"rank", attr_, c_.direction, c_.reverse, c_.neighbors, c_.maxLength);
    ASSERT_NE(index_, 0u) << "errno " << errno;
  }

  RankDb& db_;
  const Case& c_;
  uint64_t node_type_ = 0, edge_type_ = 0, attr_ = 0, index_ = 0;
  std::map<char, uint64_t> nodes_;
  std::vector<uint64_t> edges_;
};

TEST(RankIndexTest, ScriptedLists) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RankDb db;
    ASSERT_TRUE(db.Create(dir.File("rank.kuv")));
    Script script(db, c);
    script.Run();
    if (HasFatalFailure()) return;
    for (const auto& e : c.expect) {
      SCOPED_TRACE(e.first);
      EXPECT_EQ(db.List(script.index(), script.Node(e.first)), script.Expected(e.second));
    }
    // The same lists after a reopen through two frames.
    ASSERT_TRUE(db.Reopen());
    for (const auto& e : c.expect) {
      EXPECT_EQ(db.List(script.index(), script.Node(e.first)), script.Expected(e.second)) << e.first;
    }
  }
}

// A database with a node type N and a directed edge type E.
class RankGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db.Create(dir.File("rank.kuv")));
    node = db.NodeType(L"N");
    edge = db.EdgeType(L"E");
  }

  TempDir dir;
  RankDb db;
  uint64_t node = 0, edge = 0;
};

// With one attribute of every kind NewIndex looks at.
class RankRefusalTest : public RankGraphTest {
 protected:
  void SetUp() override {
    RankGraphTest::SetUp();
    undirected = db.EdgeType(L"U", false);
    w = db.Attr(edge, L"w", kIntType);
    str = db.Attr(edge, L"s", kStringType);
    text = db.Attr(edge, L"t", kTextType);
    flag = db.Attr(edge, L"b", kBoolType);
    stamp = db.Attr(edge, L"ts", kTimestampType);
    ofNode = db.Attr(node, L"w", kIntType);
    global = db.Attr(GLOBAL_TYPE, L"g", kIntType);
    ofUndirected = db.Attr(undirected, L"w", kIntType);
    session = db.g->NewAttribute(db.s, kIntType, Graph::Basic, edge);
    ASSERT_NE(session, 0u);
    ASSERT_TRUE(db.Index(L"taken", w, 2, false, false, 3) != 0);
  }

  uint64_t undirected = 0, w = 0, str = 0, text = 0, flag = 0, stamp = 0, ofNode = 0,
           global = 0, ofUndirected = 0, session = 0;
};

TEST_F(RankRefusalTest, EachRefusalHasItsMessageAndCodeAndCreatesNothing) {
  const std::string prefix = "Can not create a new AutomaticRankEdgeAttribute index because the attribute (";
  const wchar_t bad[] = {L'x', static_cast<wchar_t>(0x110000), 0};
  struct Refusal {
    const char* what;
    const wchar_t* name;
    bool temporary;
    uint64_t attribute;
    int direction;
    uint32_t maxLength;
    unsigned code;
    std::string message;
  };
  const Refusal refusals[] = {
      {"null name", nullptr, false, w, 2, 3, 20, "The string \"(null)\" is not a valid unicode string."},
      {"name beyond unicode", bad, false, w, 2, 3, 20, ""},
      {"maxLength 0", L"r", false, w, 2, 0, 20,
       "Can not create a new AutomaticRankEdgeAttribute index because maxLength is zero."},
      {"missing attribute", L"r", false, 999, 2, 3, 18, prefix + "999) does not exist."},
      {"text attribute", L"r", false, text, 2, 3, 1, prefix + std::to_string(text) + ") is not a link."},
      {"string attribute", L"r", false, str, 2, 3, 1, prefix + std::to_string(str) + ") datatype is not valid."},
      {"bool attribute", L"r", false, flag, 2, 3, 1, prefix + std::to_string(flag) + ") datatype is not valid."},
      {"timestamp attribute", L"r", false, stamp, 2, 3, 1,
       prefix + std::to_string(stamp) + ") datatype is not valid."},
      {"node attribute", L"r", false, ofNode, 2, 3, 16,
       prefix + std::to_string(ofNode) + ") does not belong to an edge."},
      {"global attribute", L"r", false, global, 2, 3, 16,
       prefix + std::to_string(global) + ") does not belong to an edge."},
      {"undirected edge", L"r", false, ofUndirected, 2, 3, 1,
       prefix + std::to_string(ofUndirected) + ") is from an undirected edge."},
      {"persistent index of a session attribute", L"r", false, session, 2, 3, 20,
       prefix + std::to_string(session) +
           ") belongs to a session: a persistent index needs a persistent attribute."},
      {"temporary index of a persistent attribute", L"r", true, w, 2, 3, 20,
       "Can not create a new temporary AutomaticRankEdgeAttribute index because the attribute (" +
           std::to_string(w) + ") is persistent: a temporary index needs a session attribute."},
      {"direction 3", L"r", false, w, 3, 3, 20,
       "Can not create a new AutomaticRankEdgeAttribute index for the attribute (" + std::to_string(w) +
           ") because the direction is not valid."},
      {"direction 0", L"r", false, w, 0, 3, 20,
       "Can not create a new AutomaticRankEdgeAttribute index for the attribute (" + std::to_string(w) +
           ") because the direction is not valid."},
      {"name in use", L"taken", false, w, 2, 3, 20,
       "Can not create a new AutomaticRankEdgeAttribute because the name \"taken\" is already used."},
      {"name in use, temporary", L"taken", true, session, 2, 3, 20,
       "Can not create a new AutomaticRankEdgeAttribute because the name \"taken\" is already used."},
  };
  std::vector<uint64_t> before;
  db.g->GetIndexes(db.s, before);
  ASSERT_EQ(before.size(), 1u);
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    db.scoped.log.Clear();
    errno = 0;
    EXPECT_EQ(db.Index(r.name, r.attribute, r.direction, false, false, r.maxLength, r.temporary), 0u);
    EXPECT_EQ(errno, static_cast<int>(r.code));
    std::vector<std::string> severe = db.scoped.log.At(LogLevel::kSevere);
    ASSERT_EQ(severe.size(), 1u);
    if (!r.message.empty()) {
      EXPECT_EQ(severe[0], r.message);
    }
    EXPECT_EQ(db.s->GetState(), TxLock::Unlocked);
    std::vector<uint64_t> after;
    db.g->GetIndexes(db.s, after);
    EXPECT_EQ(after, before);
    EXPECT_EQ(db.g->FindIndex(db.s, L"r"), 0u);
  }
}

TEST_F(RankRefusalTest, OwnerTypeZeroIsInvalid) {
  // No operation makes such an attribute: its record is changed in place.
  Schema::AttrData* a = db.s->GetSchema()->GetAttribute(w);
  a->SetOwner(0);
  db.scoped.log.Clear();
  EXPECT_EQ(db.Index(L"r", w, 2, false, false, 3), 0u);
  EXPECT_EQ(errno, 18);
  EXPECT_TRUE(db.scoped.log.Has("the attribute (" + std::to_string(w) + ") type is invalid."));
  a->SetOwner(edge);
}

TEST_F(RankRefusalTest, ReadOnlyDatabaseTakesOnlySessionIndexes) {
  db.Close();
  ASSERT_TRUE(db.Open(dir.File("rank.kuv"), true));
  EXPECT_EQ(db.Index(L"r", w, 2, false, false, 3), 0u);
  EXPECT_EQ(errno, 1);
  const uint64_t mine = db.g->NewAttribute(db.s, kIntType, Graph::Basic, edge);
  ASSERT_NE(mine, 0u);
  const uint64_t t = db.Index(L"t", mine, 2, false, false, 3, true);
  ASSERT_NE(t, 0u) << "errno " << errno;
  EXPECT_TRUE(db.g->RemoveIndex(db.s, t));
  EXPECT_EQ(db.s->GetState(), TxLock::Unlocked);
}

TEST_F(RankGraphTest, IndexOperationsOnLiveAndRemovedIds) {
  const uint64_t w = db.Attr(edge, L"w", kLongType);
  const uint64_t b = db.Index(L"b", w, 1, true, true, 7);
  const uint64_t a = db.Index(L"a", w, 2, false, false, 3);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  std::vector<uint64_t> ids;
  db.g->GetIndexes(db.s, ids);
  EXPECT_EQ(ids, (std::vector<uint64_t>{a, b}));  // name order
  EXPECT_EQ(db.g->FindIndex(db.s, L"b"), b);
  EXPECT_EQ(db.g->FindIndex(db.s, L"c"), 0u);
  Graph::Index info;
  info.reserved32 = 5;
  info.reserved64 = 5;
  String name;
  ASSERT_TRUE(db.g->GetIndex(db.s, b, &info, &name));
  EXPECT_EQ(info.kind, 0u);
  EXPECT_EQ(info.reserved32, 0u);
  EXPECT_EQ(info.reserved64, 0u);
  EXPECT_TRUE(info.flag);
  EXPECT_EQ(info.attribute, w);
  EXPECT_STREQ(name.c_str(), L"b");
  IndexAutomaticRankEdgeAttribute* r = db.Rank(b);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->GetDirection(), 1);
  EXPECT_TRUE(r->IsReverse());
  EXPECT_TRUE(r->HasNeighbors());
  EXPECT_EQ(r->GetMaxLength(), 7u);
  EXPECT_EQ(r->GetDataType(), kLongType);

  // An attribute with an index stays.
  EXPECT_FALSE(db.g->RemoveAttribute(db.s, w));
  EXPECT_EQ(errno, 38);

  EXPECT_TRUE(db.g->RemoveIndex(db.s, b));
  db.scoped.log.Clear();
  EXPECT_FALSE(db.g->GetIndex(db.s, b, &info, &name));
  EXPECT_EQ(errno, 19);
  EXPECT_FALSE(db.g->RemoveIndex(db.s, b));
  EXPECT_EQ(errno, 19);
  EXPECT_EQ(db.scoped.log.At(LogLevel::kSevere),
            (std::vector<std::string>{
                "Can not get the index (" + std::to_string(b) + ") because it does not exist.",
                "The index (" + std::to_string(b) + ") can not be removed because it does not exist"}));
  EXPECT_EQ(db.g->FindIndex(db.s, L"b"), 0u);
  EXPECT_EQ(db.s->GetState(), TxLock::Unlocked);

  // Removal survives the reopen; the other index is opened with it.
  ASSERT_TRUE(db.Reopen());
  db.g->GetIndexes(db.s, ids);
  EXPECT_EQ(ids, std::vector<uint64_t>{a});
  EXPECT_FALSE(db.g->GetIndex(db.s, b, nullptr, nullptr));
  EXPECT_TRUE(db.g->RemoveIndex(db.s, a));
  EXPECT_TRUE(db.g->RemoveAttribute(db.s, w)) << "errno " << errno;
}

TEST_F(RankGraphTest, MaxLengthIsStoredAtMost4093) {
  const uint64_t w = db.Attr(edge, L"w", kDoubleType);
  const uint32_t asked[] = {1, 4093, 5000, 10000, 0xFFFFFFFFu};
  const uint32_t kept[] = {1, 4093, 4093, 4093, 4093};
  std::vector<uint64_t> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(db.Index(kuvtest::Wide("r" + std::to_string(i)).c_str(), w, 2, false, false, asked[i]));
    ASSERT_NE(ids.back(), 0u);
  }
  ASSERT_TRUE(db.Reopen());
  for (int i = 0; i < 5; ++i) {
    IndexAutomaticRankEdgeAttribute* r = db.Rank(ids[i]);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->GetMaxLength(), kept[i]);
    EXPECT_EQ(r->GetRankScore()->GetMaxLength(), kept[i]);
  }
}

TEST_F(RankGraphTest, SessionIndexGoesWithItsSession) {
  const uint64_t a = db.Node(node), b = db.Node(node);
  const uint64_t e1 = db.Edge(edge, a, b), e2 = db.Edge(edge, a, b);
  const uint64_t w = db.g->NewAttribute(db.s, kIntType, Graph::Basic, edge);
  ASSERT_TRUE(db.Set(e1, w, Int(4)));
  const auto* mngr = static_cast<const StructureMngrTemp*>(db.s->GetStructureMngr());
  const uint32_t records = mngr->CountRecords();
  const uint64_t t = db.Index(L"t", w, 2, false, false, 5, true);
  ASSERT_NE(t, 0u) << "errno " << errno;
  EXPECT_NE(t & SESSION_ID_BIT, 0u);
  EXPECT_GT(mngr->CountRecords(), records);
  ASSERT_TRUE(db.Set(e2, w, Int(9)));
  EXPECT_EQ(db.List(t, a), (RankList{{9, e2}, {4, e1}}));
  std::vector<uint64_t> ids;
  db.g->GetIndexes(db.s, ids);
  EXPECT_EQ(ids, std::vector<uint64_t>{t});

  // Another session sees nothing of it.
  Session* other = db.db->NewSession();
  ASSERT_NE(other, nullptr);
  other->GetDbGraph()->GetIndexes(other, ids);
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(other->GetDbGraph()->FindIndex(other, L"t"), 0u);
  delete other;

  // Removed, it gives back every record it took.
  ASSERT_TRUE(db.g->RemoveIndex(db.s, t));
  EXPECT_EQ(mngr->CountRecords(), records);
  ASSERT_NE(db.Index(L"t", w, 2, false, false, 5, true), 0u);

  // A new session of the same database starts without it.
  delete db.s;
  db.s = db.db->NewSession();
  ASSERT_NE(db.s, nullptr);
  db.g->GetIndexes(db.s, ids);
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(db.g->FindIndex(db.s, L"t"), 0u);
}

TEST_F(RankGraphTest, RestrictedTypesRankEveryNodeOfTheEndType) {
  const uint64_t people = db.NodeType(L"P");
  const uint64_t places = db.NodeType(L"Q");
  const uint64_t visits = db.g->NewRestrictedEdgeType(db.s, L"V", people, places, false);
  ASSERT_NE(visits, 0u);
  const uint64_t w = db.Attr(visits, L"w", kIntType);
  const uint64_t p1 = db.Node(people), p2 = db.Node(people), p3 = db.Node(people);
  const uint64_t q1 = db.Node(places), q2 = db.Node(places);
  const uint64_t e1 = db.Edge(visits, p1, q1), e2 = db.Edge(visits, p1, q2), e3 = db.Edge(visits, p2, q2);
  db.Edge(visits, p2, q1);  // no value
  ASSERT_TRUE(db.Set(e1, w, Int(1)));
  ASSERT_TRUE(db.Set(e2, w, Int(2)));
  ASSERT_TRUE(db.Set(e3, w, Int(3)));
  volatile double out = -1, in = -1;
  const uint64_t byTail = db.Index(L"out", w, 2, false, false, 5, false, &out);
  const uint64_t byHead = db.Index(L"in", w, 1, false, true, 5, false, &in);
  ASSERT_NE(byTail, 0u);
  ASSERT_NE(byHead, 0u);
  EXPECT_EQ(out, 100);
  EXPECT_EQ(in, 100);
  EXPECT_EQ(db.List(byTail, p1), (RankList{{2, e2}, {1, e1}}));
  EXPECT_EQ(db.List(byTail, p2), (RankList{{3, e3}}));
  EXPECT_TRUE(db.List(byTail, p3).empty());
  EXPECT_EQ(db.List(byHead, q2), (RankList{{3, p2}, {2, p1}}));
  EXPECT_EQ(db.List(byHead, q1), (RankList{{1, p1}}));
  EXPECT_EQ(db.Rank(byTail)->Count(), 2u);
}

TEST_F(RankGraphTest, ProgressEndsAt100) {
  const uint64_t w = db.Attr(edge, L"w", kIntType);
  volatile double progress = -1;
  ASSERT_NE(db.Index(L"empty", w, 2, false, false, 3, false, &progress), 0u);
  EXPECT_EQ(progress, 100);
  const uint64_t a = db.Node(node);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(db.Set(db.Edge(edge, a, db.Node(node)), w, Int(i)));
  progress = -1;
  ASSERT_NE(db.Index(L"full", w, 2, false, false, 3, false, &progress), 0u);
  EXPECT_EQ(progress, 100);
  EXPECT_EQ(db.List(db.g->FindIndex(db.s, L"full"), a).size(), 3u);
}

TEST_F(RankGraphTest, ExtractReadsAPrefixUnderTheLock) {
  const uint64_t w = db.Attr(edge, L"w", kIntType);
  const uint64_t a = db.Node(node);
  const uint64_t e1 = db.Edge(edge, a, a), e2 = db.Edge(edge, a, a);
  ASSERT_TRUE(db.Set(e1, w, Int(-1)));
  ASSERT_TRUE(db.Set(e2, w, Int(7)));
  const uint64_t id = db.Index(L"r", w, 2, false, false, 5);
  IndexAutomaticRankEdgeAttribute* r = db.Rank(id);
  ASSERT_NE(r, nullptr);
  RankScore::RANK_DATA out[2] = {};
  EXPECT_EQ(r->Extract(db.s, a, 1, out), 1u);
  EXPECT_EQ(out[0].GetInt(), 7);
  EXPECT_EQ(out[0].oid, e2);
  EXPECT_EQ(r->Extract(db.s, a, 0, out), 0u);
  EXPECT_EQ(r->Extract(db.s, e1, 2, out), 0u);  // no list
  EXPECT_EQ(r->Extract(nullptr, a, 2, out), 0u);
  EXPECT_EQ(errno, 24);
  // Inside a transaction the lock it takes stays held until the commit.
  ASSERT_TRUE(db.s->Begin());
  EXPECT_EQ(r->Extract(db.s, a, 2, out), 2u);
  EXPECT_EQ(out[1].GetInt(), -1);
  EXPECT_EQ(db.s->GetState(), TxLock::Shared);
  ASSERT_TRUE(db.s->Commit());
  EXPECT_EQ(db.s->GetState(), TxLock::Unlocked);
}

// The storage dump gives each index its attribute and the figures of its
// lists.
TEST_F(RankGraphTest, StorageDumpShowsTheIndexFigures) {
  const uint64_t w = db.Attr(edge, L"w", kIntType);
  const uint64_t a = db.Node(node), b = db.Node(node);
  ASSERT_TRUE(db.Set(db.Edge(edge, a, b), w, Int(3)));
  ASSERT_TRUE(db.Set(db.Edge(edge, b, a), w, Int(4)));
  ASSERT_NE(db.Index(L"r", w, 2, false, false, 5), 0u);
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(db.db->DumpStorage(db.s, out));
  std::fclose(out);
  const std::string dump(text, size);
  std::free(text);
  EXPECT_NE(dump.find(" - r[AutomaticRankEdgeAttribute://E//w] 2 ("), std::string::npos) << dump;
  EXPECT_EQ(dump.find(" - r[AutomaticRankEdgeAttribute://E//w] 2 (0KB / 0KB)[B=0"), std::string::npos) << dump;
}

// A list read back from a backup may hold a NaN, which no set can store:
// a new value ranks before it in both orders.
TEST_F(RankGraphTest, ANaNInAListRanksAfterEveryNumber) {
  const uint64_t w = db.Attr(edge, L"w", kDoubleType);
  const uint64_t a = db.Node(node);
  const uint64_t e1 = db.Edge(edge, a, a), e2 = db.Edge(edge, a, a), e3 = db.Edge(edge, a, a);
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse);
    const wchar_t* name = reverse ? L"low" : L"high";
    const uint64_t id = db.Index(name, w, 2, reverse, false, 3);
    ASSERT_NE(id, 0u);
    RankScore::RANK_DATA nan;
    nan.SetDouble(std::nan(""));
    nan.oid = e1;
    ASSERT_TRUE(db.Rank(id)->GetRankScore()->Insert(a, &nan, 1));
    ASSERT_TRUE(db.Set(e2, w, kuvtest::Dbl(-1e300)));
    ASSERT_TRUE(db.Set(e3, w, kuvtest::Dbl(1e300)));
    const RankList list = db.List(id, a);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].second, reverse ? e2 : e3);
    EXPECT_EQ(list[1].second, reverse ? e3 : e2);
    EXPECT_EQ(list[2], std::make_pair(nan.value, e1));
    ASSERT_TRUE(db.g->RemoveIndex(db.s, id));
    Value none;
    ASSERT_TRUE(db.g->SetAttribute(db.s, e2, w, none));
    ASSERT_TRUE(db.g->SetAttribute(db.s, e3, w, none));
  }
}

// Damaged records of a stored index fail the opening with code 4 and a
// SEVERE line, never an index that reads what is not there.
TEST(RankIndexTest, DamagedRecordsFailTheOpening) {
  struct Damage {
    const char* what;
    bool slot;  // the index's own record, else its IndexRank record
    uint32_t offset;
    uint32_t value;
    const char* message;
  };
  const Damage damages[] = {
      {"direction", true, 8, 7, "direction 7"},
      {"reverse flag", true, 16, 2, "flags 2, 0"},
      {"data type", false, 8, 2, "data type 2"},
      {"maxLength 0", false, 16, 0, "maxLength 0"},
      {"maxLength over 4093", false, 16, 4094, "maxLength 4094"},
      {"maxLength not its store's", false, 16, 9, "maxLength 9, its store's 3"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    TempDir dir;
    const std::string path = dir.File("damaged.kuv");
    {
      RankDb db;
      ASSERT_TRUE(db.Create(path));
      const uint64_t edge = db.EdgeType(L"E");
      const uint64_t w = db.Attr(edge, L"w", kIntType);
      const uint64_t id = db.Index(L"r", w, 2, false, false, 3);
      IndexAutomaticRankEdgeAttribute* r = db.Rank(id);
      ASSERT_NE(r, nullptr);
      StructureMngr* mngr = db.impl()->GetStructureMngr();
      const uint64_t sid = d.slot ? r->GetSid() : r->IndexRank::GetSid();
      Extent* lock = nullptr;
      uint8_t* record = static_cast<uint8_t*>(mngr->Lock(sid, lock));
      ASSERT_NE(record, nullptr);
      if (d.slot && d.offset == 16) {
        record[d.offset] = static_cast<uint8_t>(d.value);
      } else {
        rec::StoreU32(record, d.offset, d.value);
      }
      mngr->MarkDirty(lock);
      mngr->Unlock(lock);
    }
    RankDb db;
    EXPECT_FALSE(db.Open(path));
    EXPECT_EQ(errno, 4);
    EXPECT_TRUE(db.scoped.log.Has(d.message));
  }
}

}  // namespace
}  // namespace kuvcore
