// Rank indexes against a model: a seeded random graph (three directed edge
// types, one restricted, one with neighbours) whose edges carry int, long
// and double values (negative ints, the long extremes, both zeros, both
// infinities), under random edge creation and drop, node drop, value set,
// reset and refused set, with indexes of every data type, reversed or not,
// with or without neighbors, both directions, maxLength 1, 2, 3 and 50,
// half of them made over a graph that already has values. After each step
// every touched node's lists are compared with a brute-force top-k over
// the model's edges; after a reopen through two frames every list is.
// Across builds one build writes the graph and the other replays the same
// run and finds the very same lists, entry for entry.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/string.h"
#include "graph/rank_index_env.h"

namespace kuvcore {
namespace {

using kuvtest::RankBits;
using kuvtest::RankDb;
using kuvtest::RankList;
using kuvtest::TempDir;

// splitmix64: the same sequence on every build.
struct Rng {
  uint64_t s;
  uint64_t Next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return Next() % n; }
};

struct EdgeInfo {
  size_t type;
  uint64_t tail, head;
};

struct IndexInfo {
  uint64_t id;
  size_t attr;
  int direction;
  bool reverse, neighbors;
  uint32_t maxLength;
};

struct AttrInfo {
  uint64_t id;
  size_t type;  // edge type
  DataType data;
  bool unique;
};

struct Model {
  std::vector<uint64_t> nodeTypes;
  std::vector<uint64_t> edgeTypes;
  std::vector<AttrInfo> attrs;
  std::vector<IndexInfo> indexes;
  std::map<uint64_t, size_t> nodes;  // node -> node type
  std::map<uint64_t, EdgeInfo> edges;
  std::map<std::pair<size_t, uint64_t>, uint64_t> values;  // (attr, edge) -> bits
  Rng rng{0x5EED2026};
};

// The rank order written apart from the engine's: ascending key first.
struct Key {
  double d = 0;
  int64_t i = 0;
  bool operator<(const Key& o) const { return d != o.d ? d < o.d : i < o.i; }
  bool operator==(const Key& o) const { return d == o.d && i == o.i; }
};

Key KeyOf(DataType type, bool reverse, uint64_t bits) {
  Key k;
  RankScore::RANK_DATA e;
  e.value = bits;
  if (type == kDoubleType) {
    double v = e.GetDouble();
    k.d = reverse ? v : -v;
    if (k.d == 0) k.d = 0;  // the two zeros tie
  } else {
    int64_t v = type == kIntType ? e.GetInt() : e.GetLong();
    k.i = reverse ? v : ~v;
  }
  return k;
}

Value MakeValue(DataType type, Rng& rng) {
  Value v;
  if (type == kIntType) {
    const int32_t pool[] = {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), -1, 0, 1};
    v.SetInt(rng.Below(3) == 0 ? pool[rng.Below(5)] : static_cast<int32_t>(rng.Below(11)) - 5);
  } else if (type == kLongType) {
    const int64_t pool[] = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                            -(int64_t{1} << 40), int64_t{1} << 33, -1};
    v.SetLong(rng.Below(3) == 0 ? pool[rng.Below(5)] : static_cast<int64_t>(rng.Below(400)) - 200);
  } else {
    const double inf = std::numeric_limits<double>::infinity();
    const double pool[] = {-0.0, 0.0, inf, -inf, 1e300, -1e-300, 2.5, -2.5};
    v.SetDouble(rng.Below(2) == 0 ? pool[rng.Below(8)] : static_cast<double>(rng.Below(9)) / 4 - 1);
  }
  return v;
}

class Driver {
 public:
  Driver(RankDb& db, Model& m) : db_(db), m_(m) {}

  void Setup() {
    m_.nodeTypes = {db_.NodeType(L"A"), db_.NodeType(L"B")};
    m_.edgeTypes = {db_.EdgeType(L"plain"), db_.EdgeType(L"linked", true, true),
                    db_.g->NewRestrictedEdgeType(db_.s, L"fenced", m_.nodeTypes[0], m_.nodeTypes[1], false)};
    ASSERT_NE(m_.edgeTypes[2], 0u);
    const DataType types[] = {kIntType, kLongType, kDoubleType};
    const wchar_t* names[] = {L"i", L"l", L"d"};
    for (size_t t = 0; t < m_.edgeTypes.size(); ++t) {
      for (int d = 0; d < 3; ++d) {
        // The long values of the type with neighbours are unique, so that
        // sets there can be refused.
        const bool unique = t == 1 && types[d] == kLongType;
        m_.attrs.push_back({db_.Attr(m_.edgeTypes[t], names[d], types[d], unique ? Graph::Unique : Graph::Basic), t,
                            types[d], unique});
      }
    }
    for (int i = 0; i < 40; ++i) NewNode();
    // Two hubs, an A and a B node, with more valued edges each way than
    // the longest list holds: full lists of every length lose entries.
    for (size_t t = 0; t < m_.edgeTypes.size(); ++t) {
      for (int i = 0; i < 110; ++i) {
        const uint64_t out = AddEdge(t, Hub(0), PickNode(t == 2 ? 1 : -1));
        const uint64_t in = AddEdge(t, PickNode(t == 2 ? 0 : -1), Hub(1));
        for (size_t a = 0; a < m_.attrs.size(); ++a) {
          if (m_.attrs[a].type != t) continue;
          for (uint64_t edge : {out, in}) {
            if (m_.rng.Below(10) != 0) Set(edge, a, MakeValue(m_.attrs[a].data, m_.rng));
          }
        }
      }
    }
  }

  // Two indexes of every attribute, one each way: between them every data
  // type is ranked both ways, with and without neighbors, in lists of 1, 2,
  // 3 and 50. The outgoing ones come first, the ingoing ones over a graph
  // in full use.
  void MakeIndexes(bool outgoing) {
    struct IndexSetting {
      bool reverse, neighbors;
      uint32_t maxLength;
    };
    static const IndexSetting kSettings[9][2] = {
        {{false, false, 2}, {true, true, 3}},  {{true, false, 1}, {false, true, 50}},
        {{false, true, 3}, {true, false, 2}},  {{true, true, 50}, {false, false, 1}},
        {{false, false, 3}, {true, true, 2}},  {{true, false, 50}, {false, true, 1}},
        {{false, true, 1}, {true, false, 50}}, {{true, true, 2}, {false, false, 3}},
        {{false, false, 50}, {true, true, 3}},
    };
    const int j = outgoing ? 0 : 1;
    for (size_t a = 0; a < m_.attrs.size(); ++a) {
      const IndexSetting& setting = kSettings[a][j];
      IndexInfo x{0, a, outgoing ? 2 : 1, setting.reverse, setting.neighbors, setting.maxLength};
      x.id = db_.Index(kuvtest::Wide("x" + std::to_string(a * 2 + j)).c_str(), m_.attrs[a].id, x.direction,
                       x.reverse, x.neighbors, x.maxLength);
      ASSERT_NE(x.id, 0u) << "errno " << errno;
      m_.indexes.push_back(x);
      for (const auto& n : m_.nodes) Check(x, n.first);
    }
  }

  void Steps(int n) {
    for (int i = 0; i < n && !::testing::Test::HasFatalFailure(); ++i) {
      if (i % 200 == 100) {
        ASSERT_TRUE(db_.s->Begin());
      }
      if (i % 200 == 199) {
        ASSERT_TRUE(db_.s->Commit());
      }
      touched_.clear();
      Step();
      for (uint64_t node : touched_) {
        if (m_.nodes.count(node) == 0) touched_dead_.insert(node);
      }
      for (const IndexInfo& x : m_.indexes) {
        for (uint64_t node : touched_) Check(x, node);
      }
    }
    if (!db_.s->IsAutocommit()) {
      ASSERT_TRUE(db_.s->Commit());
    }
  }

  // The node's list against a brute-force top-k of its valued edges.
  void Check(const IndexInfo& x, uint64_t node) {
    const AttrInfo& a = m_.attrs[x.attr];
    struct Item {
      Key key;
      uint64_t bits, edge, item;
    };
    std::vector<Item> all;
    if (m_.nodes.count(node) != 0) {
      for (const auto& e : m_.edges) {
        if (e.second.type != a.type) continue;
        const uint64_t ranked = x.direction == 2 ? e.second.tail : e.second.head;
        if (ranked != node) continue;
        auto v = m_.values.find({x.attr, e.first});
        if (v == m_.values.end()) continue;
        const uint64_t other = x.direction == 2 ? e.second.head : e.second.tail;
        all.push_back({KeyOf(a.data, x.reverse, v->second), v->second, e.first, x.neighbors ? other : e.first});
      }
    }
    std::stable_sort(all.begin(), all.end(), [](const Item& p, const Item& q) { return p.key < q.key; });
    const RankList list = db_.List(x.id, node);
    SCOPED_TRACE("index " + std::to_string(x.id) + " node " + std::to_string(node));
    ASSERT_EQ(list.size(), std::min<size_t>(all.size(), x.maxLength));
    if (list.empty()) return;
    for (size_t i = 0; i < list.size(); ++i) {
      ASSERT_TRUE(KeyOf(a.data, x.reverse, list[i].first) == all[i].key) << "entry " << i;
    }
    const Key cut = KeyOf(a.data, x.reverse, list.back().first);
    std::multiset<uint64_t> above, aboveModel;
    std::map<uint64_t, int> at;
    for (const auto& e : list) {
      const Key k = KeyOf(a.data, x.reverse, e.first);
      if (k < cut) above.insert(e.second);
      if (k == cut) ++at[e.second];
    }
    std::map<uint64_t, int> atModel;
    for (const Item& it : all) {
      if (it.key < cut) aboveModel.insert(it.item);
      if (it.key == cut) ++atModel[it.item];
      // An entry naming an edge holds that edge's value (either zero for
      // a zero: the link keeps one for both).
      if (!x.neighbors && it.key < cut) {
        auto found = std::find_if(list.begin(), list.end(), [&](const std::pair<uint64_t, uint64_t>& e) {
          return e.second == it.edge && KeyOf(a.data, x.reverse, e.first) == it.key;
        });
        EXPECT_NE(found, list.end()) << "edge " << it.edge;
      }
    }
    EXPECT_EQ(above, aboveModel);
    for (const auto& c : at) EXPECT_LE(c.second, atModel[c.first]) << "item " << c.first;
  }

  void CheckAll() {
    for (const IndexInfo& x : m_.indexes) {
      for (const auto& n : m_.nodes) Check(x, n.first);
      for (uint64_t dead : touched_dead_) Check(x, dead);
    }
  }

 private:
  void NewNode() {
    const size_t t = m_.rng.Below(m_.nodeTypes.size());
    m_.nodes[db_.Node(m_.nodeTypes[t])] = t;
  }

  // The first node of a node type, which is never dropped.
  uint64_t Hub(size_t type) {
    for (const auto& n : m_.nodes) {
      if (n.second == type) return n.first;
    }
    return 0;
  }

  uint64_t AddEdge(size_t t, uint64_t tail, uint64_t head) {
    const uint64_t e = db_.Edge(m_.edgeTypes[t], tail, head);
    EXPECT_NE(e, 0u);
    m_.edges[e] = {t, tail, head};
    Touch(m_.edges[e]);
    return e;
  }

  // Sets a value (false when the unique attribute refuses it, as the model
  // expects) and records the value the graph then holds.
  void Set(uint64_t e, size_t a, Value v) {
    bool refused = false;
    if (m_.attrs[a].unique) {
      for (const auto& held : m_.values) {
        if (held.first.first == a && held.first.second != e && held.second == RankBits(v)) refused = true;
      }
    }
    ASSERT_EQ(db_.g->SetAttribute(db_.s, e, m_.attrs[a].id, v), !refused) << "errno " << errno;
    if (refused) return;
    Value back;
    ASSERT_TRUE(db_.g->GetAttribute(db_.s, e, m_.attrs[a].id, back));
    m_.values[{a, e}] = RankBits(back);
  }

  // A node of the type, or any node; hubs are chosen often so that lists
  // fill up and full lists lose entries.
  uint64_t PickNode(int type) {
    std::vector<uint64_t> c;
    for (const auto& n : m_.nodes) {
      if (type < 0 || n.second == static_cast<size_t>(type)) c.push_back(n.first);
    }
    if (c.empty()) return 0;
    const size_t hubs = std::min<size_t>(2, c.size());
    return m_.rng.Below(2) == 0 ? c[m_.rng.Below(hubs)] : c[m_.rng.Below(c.size())];
  }

  uint64_t PickEdge() {
    if (m_.edges.empty()) return 0;
    auto it = m_.edges.lower_bound(1024 + m_.rng.Below(m_.edges.rbegin()->first));
    return it == m_.edges.end() ? m_.edges.begin()->first : it->first;
  }

  void Touch(const EdgeInfo& e) {
    touched_.insert(e.tail);
    touched_.insert(e.head);
  }

  void Step() {
    const uint64_t r = m_.rng.Below(100);
    if (r < 2) {
      NewNode();
    } else if (r < 34 || m_.edges.size() < 20) {
      const size_t t = m_.rng.Below(m_.edgeTypes.size());
      const uint64_t tail = PickNode(t == 2 ? 0 : -1);
      const uint64_t head = PickNode(t == 2 ? 1 : -1);
      if (tail == 0 || head == 0) return;
      AddEdge(t, tail, head);
    } else if (r < 40) {
      const uint64_t e = PickEdge();
      if (e == 0) return;
      ASSERT_TRUE(db_.g->Drop(db_.s, e)) << "errno " << errno;
      Forget(e);
    } else if (r < 41) {
      const uint64_t n = PickNode(-1);
      if (n == 0 || n == Hub(0) || n == Hub(1)) return;
      std::vector<uint64_t> gone;
      for (const auto& e : m_.edges) {
        if (e.second.tail == n || e.second.head == n) gone.push_back(e.first);
      }
      ASSERT_TRUE(db_.g->Drop(db_.s, n)) << "errno " << errno;
      for (uint64_t e : gone) Forget(e);
      m_.nodes.erase(n);
      touched_.insert(n);
    } else {
      const uint64_t e = PickEdge();
      if (e == 0) return;
      const EdgeInfo& info = m_.edges[e];
      std::vector<size_t> mine;
      for (size_t a = 0; a < m_.attrs.size(); ++a) {
        if (m_.attrs[a].type == info.type) mine.push_back(a);
      }
      const size_t a = mine[m_.rng.Below(mine.size())];
      Touch(info);
      if (r < 49) {
        Value none;
        ASSERT_TRUE(db_.g->SetAttribute(db_.s, e, m_.attrs[a].id, none)) << "errno " << errno;
        m_.values.erase({a, e});
        return;
      }
      Value v = MakeValue(m_.attrs[a].data, m_.rng);
      if (m_.attrs[a].unique) {
        // Half of the unique sets take another edge's value on purpose.
        std::vector<uint64_t> others;
        for (const auto& held : m_.values) {
          if (held.first.first == a && held.first.second != e) others.push_back(held.second);
        }
        if (!others.empty() && m_.rng.Below(2) == 0) {
          v.SetLong(static_cast<int64_t>(others[m_.rng.Below(others.size())]));
        }
      }
      Set(e, a, v);
    }
  }

  void Forget(uint64_t e) {
    Touch(m_.edges[e]);
    for (size_t a = 0; a < m_.attrs.size(); ++a) m_.values.erase({a, e});
    m_.edges.erase(e);
  }

  RankDb& db_;
  Model& m_;
  std::set<uint64_t> touched_;
  std::set<uint64_t> touched_dead_;
};

// The run every test and both builds share.
void Play(RankDb& db, Model& m, int steps, bool setup) {
  Driver d(db, m);
  if (setup) {
    d.Setup();
    if (::testing::Test::HasFatalFailure()) return;
    d.Steps(400);  // values before any index: the first ranking meets them
    d.MakeIndexes(true);
    d.Steps(steps / 2);
    d.MakeIndexes(false);
    d.Steps(steps / 2);
  } else {
    d.Steps(steps);
  }
}

void CheckAll(RankDb& db, Model& m) { Driver(db, m).CheckAll(); }

TEST(RankIndexModelTest, RandomChangesMatchABruteForceTopK) {
  TempDir dir;
  const std::string path = dir.File("model.kuv");
  Model m;
  {
    RankDb db;
    ASSERT_TRUE(db.Create(path));
    Play(db, m, 2400, true);
    ASSERT_FALSE(HasFatalFailure());
    CheckAll(db, m);
  }
  ASSERT_FALSE(HasFatalFailure());
  RankDb db(2);
  ASSERT_TRUE(db.Open(path));
  CheckAll(db, m);
  Play(db, m, 600, false);
  ASSERT_TRUE(db.Reopen());
  CheckAll(db, m);
}

// A backup holds every index with its lists; the restored database gives
// the same lists under the same names and keeps them up to date.
TEST(RankIndexModelTest, BackupAndRestoreKeepEveryList) {
  TempDir dir;
  Model m;
  RankDb db;
  ASSERT_TRUE(db.Create(dir.File("model.kuv")));
  Play(db, m, 600, true);
  ASSERT_FALSE(HasFatalFailure());
  const std::string backup = dir.File("model.gz");
  ASSERT_TRUE(db.db->Backup(db.s, kuvtest::Wide(backup).c_str())) << "errno " << errno;
  RankDb restored;
  ASSERT_TRUE(restored.Restore(dir.File("restored.kuv"), backup)) << "errno " << errno;
  std::vector<uint64_t> ids;
  restored.g->GetIndexes(restored.s, ids);
  EXPECT_EQ(ids.size(), m.indexes.size());
  std::vector<uint64_t> restoredIds, attributes;
  for (const IndexInfo& x : m.indexes) {
    String name;
    Graph::Index info;
    ASSERT_TRUE(db.g->GetIndex(db.s, x.id, nullptr, &name));
    const uint64_t id = restored.g->FindIndex(restored.s, name.c_str());
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(restored.g->GetIndex(restored.s, id, &info, nullptr));
    EXPECT_TRUE(info.flag);
    IndexAutomaticRankEdgeAttribute* r = restored.Rank(id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->GetDirection(), x.direction);
    EXPECT_EQ(r->IsReverse(), x.reverse);
    EXPECT_EQ(r->HasNeighbors(), x.neighbors);
    EXPECT_EQ(r->GetMaxLength(), x.maxLength);
    EXPECT_EQ(r->Count(), db.Rank(x.id)->Count());
    for (const auto& n : m.nodes) ASSERT_EQ(restored.List(id, n.first), db.List(x.id, n.first)) << n.first;
    restoredIds.push_back(id);
    attributes.push_back(info.attribute);
  }
  // The restored indexes follow a new value: the highest there is goes
  // first (after any equal already there).
  for (size_t i = 0; i < m.indexes.size(); ++i) {
    const IndexInfo& x = m.indexes[i];
    const uint64_t id = restoredIds[i];
    if (x.reverse || x.neighbors || m.attrs[x.attr].unique) continue;
    for (const auto& e : m.edges) {
      if (e.second.type != m.attrs[x.attr].type) continue;
      const uint64_t node = x.direction == 2 ? e.second.tail : e.second.head;
      Value top;
      const DataType t = m.attrs[x.attr].data;
      if (t == kIntType) top.SetInt(std::numeric_limits<int32_t>::max());
      if (t == kLongType) top.SetLong(std::numeric_limits<int64_t>::max());
      if (t == kDoubleType) top.SetDouble(std::numeric_limits<double>::infinity());
      ASSERT_TRUE(restored.Set(e.first, attributes[i], top)) << "errno " << errno;
      const RankList list = restored.List(id, node);
      ASSERT_FALSE(list.empty());
      bool found = false, allTop = true;
      for (const auto& entry : list) {
        found = found || entry == std::make_pair(RankBits(top), e.first);
        allTop = allTop && entry.first == RankBits(top);
      }
      EXPECT_TRUE(found || allTop) << "edge " << e.first;
      break;
    }
  }
}

const char kFixture[] = "rank_index_model.kuv";

// Every list of every index and node, as the index holds it.
std::vector<RankList> AllLists(RankDb& db, const Model& m) {
  std::vector<RankList> out;
  for (const IndexInfo& x : m.indexes) {
    for (const auto& n : m.nodes) out.push_back(db.List(x.id, n.first));
  }
  return out;
}

TEST(RankIndexModelTest, CrossBuildWritesFixture) {
  if (kuvtest::CrossDir().empty()) GTEST_SKIP() << "KUV_CROSS_DIR not set";
  TempDir dir;
  const std::string path = dir.File(kFixture);
  {
    Model m;
    RankDb db;
    ASSERT_TRUE(db.Create(path));
    Play(db, m, 2400, true);
  }
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(kuvtest::PublishCrossFixture(path, kFixture));
}

TEST(RankIndexModelTest, CrossBuildReadsOtherWidthsFixture) {
  const std::string found = kuvtest::OtherWidthFixture(kFixture);
  if (found.empty()) GTEST_SKIP() << "no fixture from the other width's build";
  TempDir dir;
  // The same run here gives the model and, built the same way, the same
  // lists in the same order.
  Model m;
  RankDb replay;
  ASSERT_TRUE(replay.Create(dir.File("replay.kuv")));
  Play(replay, m, 2400, true);
  ASSERT_FALSE(HasFatalFailure());
  const std::string path = dir.File(kFixture);
  ASSERT_TRUE(kuvtest::CopyFile(found, path));
  RankDb db(2);
  ASSERT_TRUE(db.Open(path));
  CheckAll(db, m);
  EXPECT_TRUE(AllLists(db, m) == AllLists(replay, m));
  // Both go on alike.
  Model copy = m;
  Play(db, m, 300, false);
  Play(replay, copy, 300, false);
  EXPECT_TRUE(AllLists(db, m) == AllLists(replay, copy));
}

}  // namespace
}  // namespace kuvcore
