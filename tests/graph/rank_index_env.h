// Rank index tests: a database on a real engine instance with one session,
// reopened on request, the graph operations with the test's expectations,
// the lists of an index as (value, item) pairs, and a brute-force top-k
// over a model of the edges to check them against.
#ifndef KUVCORE_TESTS_GRAPH_RANK_INDEX_ENV_H_
#define KUVCORE_TESTS_GRAPH_RANK_INDEX_ENV_H_

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/base/value.h"
#include "core/graph/db_graph_impl.h"
#include "core/graph/graph.h"
#include "core/graph/graph_pool.h"
#include "core/graph/index_automatic_rank_edge_attribute.h"
#include "core/graph/kuv.h"
#include "core/graph/session.h"
#include "graph/graph_env.h"
#include "graph/test_values.h"

namespace kuvtest {

using RankEntry = kuvcore::RankScore::RANK_DATA;
// A list as the test compares it: value bits and item, in list order.
using RankList = std::vector<std::pair<uint64_t, uint64_t>>;

class RankDb {
 public:
  explicit RankDb(uint32_t frames = 4) : kuv_(SmallConfig(frames)) {}
  ~RankDb() { Close(); }

  bool Create(const std::string& path) {
    path_ = path;
    return Start(kuv_.Create(Wide(path).c_str(), L"rank"));
  }
  bool Open(const std::string& path, bool readOnly = false) {
    path_ = path;
    return Start(kuv_.Open(Wide(path).c_str(), readOnly));
  }
  // A new database at path filled from the backup document.
  bool Restore(const std::string& path, const std::string& backup) {
    path_ = path;
    return Start(kuv_.Restore(Wide(path).c_str(), Wide(backup).c_str()));
  }
  bool Reopen(bool readOnly = false) {
    Close();
    return Open(path_, readOnly);
  }
  void Close() {
    delete s;
    s = nullptr;
    delete db;
    db = nullptr;
    g = nullptr;
  }

  kuvcore::DbGraphImpl* impl() const { return db->GetGraphImpl(); }

  uint64_t NodeType(const wchar_t* name) {
    uint64_t t = g->NewNodeType(s, name);
    EXPECT_NE(t, 0u) << "errno " << errno;
    return t;
  }
  uint64_t EdgeType(const wchar_t* name, bool directed = true, bool neighbors = false) {
    uint64_t t = g->NewEdgeType(s, name, directed, neighbors);
    EXPECT_NE(t, 0u) << "errno " << errno;
    return t;
  }
  uint64_t Attr(uint64_t owner, const wchar_t* name, kuvcore::DataType type,
                kuvcore::Graph::AttributeKind kind = kuvcore::Graph::Basic) {
    uint64_t a = g->NewAttribute(s, name, type, kind, owner);
    EXPECT_NE(a, 0u) << "errno " << errno;
    return a;
  }
  uint64_t Node(uint64_t type) {
    uint64_t n = g->NewNode(s, type);
    EXPECT_NE(n, 0u) << "errno " << errno;
    return n;
  }
  uint64_t Edge(uint64_t type, uint64_t tail, uint64_t head) {
    uint64_t e = g->NewEdge(s, tail, head, type);
    EXPECT_NE(e, 0u) << "errno " << errno;
    return e;
  }
  bool Set(uint64_t oid, uint64_t attr, kuvcore::Value v) { return g->SetAttribute(s, oid, attr, v); }
  uint64_t Index(const wchar_t* name, uint64_t attr, int direction, bool reverse, bool neighbors,
                 uint32_t maxLength, bool temporary = false, volatile double* progress = nullptr) {
    return g->NewIndexAutomaticRankEdgeAttribute(s, name, temporary, attr, direction, reverse, neighbors, maxLength,
                                                 progress);
  }

  // The open index an id names, null for none.
  kuvcore::IndexAutomaticRankEdgeAttribute* Rank(uint64_t index) const {
    kuvcore::Schema::IndexData* x = impl()->GetIndexData(s, index);
    return x == nullptr ? nullptr : impl()->GetRankIndex(x);
  }
  // The node's list through Extract.
  RankList List(uint64_t index, uint64_t node) const {
    RankList out;
    kuvcore::IndexAutomaticRankEdgeAttribute* r = Rank(index);
    EXPECT_NE(r, nullptr);
    if (r == nullptr) return out;
    std::vector<RankEntry> buf(kuvcore::RankScore::kMaxLength);
    uint32_t n = r->Extract(s, node, static_cast<uint32_t>(buf.size()), buf.data());
    for (uint32_t i = 0; i < n; ++i) out.emplace_back(buf[i].value, buf[i].oid);
    return out;
  }

  ScopedLog scoped;  // before the producers, which keep their consumer
  kuvcore::GraphPool* db = nullptr;
  kuvcore::Session* s = nullptr;
  kuvcore::Graph* g = nullptr;

 private:
  bool Start(kuvcore::GraphPool* pool) {
    db = pool;
    if (db == nullptr) return false;
    s = db->NewSession();
    g = s == nullptr ? nullptr : s->GetDbGraph();
    return g != nullptr;
  }

  kuvcore::KUV kuv_;
  std::string path_;
};

// The value bits an entry holds for a value of the data type.
inline uint64_t RankBits(const kuvcore::Value& v) {
  RankEntry e;
  e.value = 0;
  switch (v.GetType()) {
    case kuvcore::kIntType:
      e.SetInt(v.GetInt());
      break;
    case kuvcore::kLongType:
      e.SetLong(v.GetLong());
      break;
    default:
      e.SetDouble(v.GetDouble());
      break;
  }
  return e.value;
}

}  // namespace kuvtest

#endif  // KUVCORE_TESTS_GRAPH_RANK_INDEX_ENV_H_
