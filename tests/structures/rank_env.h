// Rank store fixtures: a store over an in-memory pool with few frames, and
// a small rank index over it that keeps the lists of the nodes of a set of
// edges the way the graph's upkeep does (drop the edge's entry, rebuild a
// full list that lost one, place a new value), with a brute-force top-k to
// check the lists against.
#ifndef KUVCORE_TESTS_STRUCTURES_RANK_ENV_H_
#define KUVCORE_TESTS_STRUCTURES_RANK_ENV_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/structures/rank_order.h"
#include "core/structures/rank_score.h"
#include "storage/storage_env.h"

namespace kuvtest {

using kuvcore::RankOrder;
using kuvcore::RankScore;
using kuvcore::RankSelection;
using Entry = RankScore::RANK_DATA;

// The value bits of a number in the store's type.
inline uint64_t Bits(kuvcore::DataType type, double v) {
  Entry e;
  if (type == kuvcore::kIntType) {
    e.SetInt(static_cast<int32_t>(v));
  } else if (type == kuvcore::kLongType) {
    e.SetLong(static_cast<int64_t>(v));
  } else {
    e.SetDouble(v);
  }
  return e.value;
}

inline Entry MakeEntry(uint64_t bits, uint64_t oid) {
  Entry e;
  e.value = bits;
  e.oid = oid;
  return e;
}

// Ascending key = rank order, written independently of RankOrder: NaN
// last, then by value, highest first unless reversed.
inline std::tuple<int, int64_t, double> RankKey(kuvcore::DataType type, bool reverse, const Entry& e) {
  if (type == kuvcore::kDoubleType) {
    double v = e.GetDouble();
    if (std::isnan(v)) return std::make_tuple(1, 0, 0.0);
    return std::make_tuple(0, 0, reverse ? v : -v);
  }
  int64_t v = type == kuvcore::kIntType ? e.GetInt() : e.GetLong();
  return std::make_tuple(0, reverse ? v : ~v, 0.0);
}

class RankEnv {
 public:
  RankEnv(kuvcore::DataType type, uint32_t maxLength, uint32_t frames = 3)
      : type(type), max(maxLength), env(frames), mngr(65516) {
    Open();
  }
  ~RankEnv() { store.reset(); }

  void Open() {
    store.reset(new RankScore(env.pool.get(), &mngr, sid, type, max));
    ASSERT_TRUE(store->IsOk());
    sid = store->GetSid();
  }
  void Reopen() {
    store.reset();
    env.Reopen();
    Open();
  }
  std::vector<Entry> List(uint64_t oid) {
    std::vector<Entry> out(RankScore::kMaxLength);
    out.resize(store->Select(oid, RankScore::kMaxLength, out.data()));
    return out;
  }

  kuvcore::DataType type;
  uint32_t max;
  PoolEnv env;
  MemMngr mngr;
  std::unique_ptr<RankScore> store;
  uint64_t sid = kuvcore::kNoSid;
};

// Edges from ranked nodes to other nodes, each with a value or none, and
// the lists of their nodes kept up in a RankScore.
class MiniIndex {
 public:
  struct Edge {
    uint64_t node;
    uint64_t other;
    bool valued = false;
    uint64_t value = 0;  // bits as in an entry
  };

  MiniIndex(RankScore* store, bool reverse, bool neighbors)
      : store_(store), order_(store->GetDataType(), reverse), neighbors_(neighbors) {}

  void SetStore(RankScore* store) { store_ = store; }
  std::map<uint64_t, Edge>& Edges() { return edges_; }
  const RankOrder& Order() const { return order_; }

  void AddEdge(uint64_t edge, uint64_t node, uint64_t other) { edges_[edge] = Edge{node, other}; }
  void Set(uint64_t edge, uint64_t value) {
    Drop(edge);
    Edge& e = edges_[edge];
    e.valued = true;
    e.value = value;
    Update(edge);
  }
  void Reset(uint64_t edge) {
    Drop(edge);
    edges_[edge].valued = false;
  }
  void RemoveEdge(uint64_t edge) {
    Drop(edge);
    edges_.erase(edge);
  }

  // The list a full rebuild gives: valued edges in ascending edge order,
  // stably sorted by an order written independently of RankOrder.
  std::vector<Entry> BruteForce(uint64_t node) const {
    std::vector<Entry> all;
    for (const auto& kv : edges_) {
      if (kv.second.node == node && kv.second.valued) all.push_back(EntryOf(kv.first, kv.second));
    }
    std::stable_sort(all.begin(), all.end(), [this](const Entry& a, const Entry& b) { return Key(a) < Key(b); });
    if (all.size() > store_->GetMaxLength()) all.resize(store_->GetMaxLength());
    return all;
  }

  // Checks the stored list of node against the brute force: the same value
  // sequence; entries ranked above the cut-off value name the same items;
  // entries at it name items with that value, no edge twice.
  void Expect(uint64_t node) const {
    std::vector<Entry> want = BruteForce(node);
    std::vector<Entry> got(RankScore::kMaxLength);
    got.resize(store_->Select(node, RankScore::kMaxLength, got.data()));
    ASSERT_EQ(want.size(), got.size()) << "node " << node;
    ASSERT_EQ(!want.empty(), store_->HasRank(node));
    if (want.empty()) return;
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_TRUE(Key(want[i]) == Key(got[i])) << "node " << node << " entry " << i;
    }
    const auto cut = Key(want.back());
    std::multiset<uint64_t> above_want, above_got;
    std::map<uint64_t, int> at_available;  // items with the cut-off value
    for (const auto& kv : edges_) {
      const Edge& e = kv.second;
      if (e.node == node && e.valued && Key(EntryOf(kv.first, e)) == cut) ++at_available[Item(kv.first, e)];
    }
    for (size_t i = 0; i < want.size(); ++i) {
      if (Key(want[i]) < cut) above_want.insert(want[i].oid);
      if (Key(got[i]) < cut) {
        above_got.insert(got[i].oid);
      } else {
        ASSERT_GT(at_available[got[i].oid]--, 0) << "node " << node << " entry " << i;
      }
    }
    ASSERT_TRUE(above_want == above_got) << "node " << node;
  }

 private:
  uint64_t Item(uint64_t edge, const Edge& e) const { return neighbors_ ? e.other : edge; }
  Entry EntryOf(uint64_t edge, const Edge& e) const { return MakeEntry(e.value, Item(edge, e)); }
  std::tuple<int, int64_t, double> Key(const Entry& e) const {
    return RankKey(store_->GetDataType(), order_.IsReverse(), e);
  }

  // The upkeep before a change: the edge's own entry leaves its node's
  // list; a full list that lost one is rebuilt from the edges.
  void Drop(uint64_t edge) {
    auto it = edges_.find(edge);
    if (it == edges_.end() || !it->second.valued || !store_->HasRank(it->second.node)) return;
    const Edge& e = it->second;
    Entry mine = EntryOf(edge, e);
    if (store_->Remove(e.node, mine.oid, mine.value)) Rebuild(e.node, edge);
  }
  void Rebuild(uint64_t node, uint64_t excluded) {
    RankSelection sel(order_, store_->GetMaxLength());
    ASSERT_TRUE(sel.Init());
    for (const auto& kv : edges_) {
      if (kv.second.node == node && kv.second.valued && kv.first != excluded) sel.Add(EntryOf(kv.first, kv.second));
    }
    uint32_t n = 0;
    const Entry* list = sel.Finish(n);
    if (n > 0) {
      ASSERT_TRUE(store_->Insert(node, list, n));
    }
  }
  // The upkeep after a value is set: the new entry placed in the list.
  void Update(uint64_t edge) {
    const Edge& e = edges_[edge];
    const uint32_t m = store_->GetMaxLength();
    std::vector<Entry> list(m + 1);
    uint32_t h = store_->Select(e.node, m, list.data());
    Entry mine = EntryOf(edge, e);
    if (h == 0) {
      ASSERT_TRUE(store_->Insert(e.node, &mine, 1));
      return;
    }
    uint32_t n = order_.Place(list.data(), h, m, mine);
    if (n != 0) {
      ASSERT_TRUE(store_->Update(e.node, list.data(), n));
    }
  }

  RankScore* store_;
  RankOrder order_;
  bool neighbors_;
  std::map<uint64_t, Edge> edges_;
};

}  // namespace kuvtest

#endif  // KUVCORE_TESTS_STRUCTURES_RANK_ENV_H_
