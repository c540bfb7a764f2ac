// This engine's side of the graph benchmark, through the native Graph
// interface: the load of the CSV files one object at a time into a new
// database (the clock stops once the database is closed and its file
// complete), then every query of the workload on the reopened database,
// each timed on its own and each answer counted by walking the result.
//
// Schema: node type "Node" with "id" (long, Unique), "name" (string,
// Indexed) and "age" (int, Indexed); directed edge type "E" (with
// materialised neighbours when asked) with "weight" (double, Basic). The
// load runs in one explicit transaction; a query opens one around itself,
// so the views it walks are read under the shared lock.
#ifndef KUVCORE_BENCH_GRAPH_ENGINE_WORKLOAD_H_
#define KUVCORE_BENCH_GRAPH_ENGINE_WORKLOAD_H_

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/graph/workload.h"
#include "core/base/string.h"
#include "core/base/value.h"
#include "core/graph/graph.h"
#include "core/graph/graph_pool.h"
#include "core/graph/kuv.h"
#include "core/graph/kuv_config.h"
#include "core/graph/objects.h"
#include "core/graph/session.h"

namespace kuvbench {

// The engine's configuration with a cache budget of mb (0: its default).
inline kuvcore::KUVConfig BudgetConfig(uint32_t mb) {
  kuvcore::KUVConfig c;
  if (mb != 0) c.GetCacheConfig().SetCacheMaxSize(mb);
  return c;
}

struct EngineLoadTimes {
  double nodes = 0, edges = 0, close = 0;  // seconds
  double Total() const { return nodes + edges + close; }
  uint64_t fileBytes = 0;
};

// Per query seconds and answers of one pass over an operation's queries.
struct EngineOpResult {
  std::vector<double> seconds;
  std::vector<uint64_t> answers;
};

class EngineWorkload {
 public:
  // neighbors: the edge type keeps materialised neighbour sets.
  EngineWorkload(const kuvcore::KUVConfig& config, bool neighbors) : neighbors_(neighbors), kuv_(config) {}
  ~EngineWorkload() { Close(); }
  EngineWorkload(const EngineWorkload&) = delete;
  EngineWorkload& operator=(const EngineWorkload&) = delete;

  // Creates the database at path from csvDir's nodes.csv and edges.csv and
  // closes it. False with a message on stderr.
  bool Load(const std::string& csvDir, const std::string& path, EngineLoadTimes& times) {
    path_ = path;
    const auto start = Clock::now();
    if (!OpenDb(true)) return false;
    nodeType_ = g_->NewNodeType(s_, L"Node");
    edgeType_ = g_->NewEdgeType(s_, L"E", true, neighbors_);
    if (nodeType_ == 0 || edgeType_ == 0) return Fail("types");
    id_ = g_->NewAttribute(s_, L"id", kuvcore::kLongType, kuvcore::Graph::Unique, nodeType_);
    name_ = g_->NewAttribute(s_, L"name", kuvcore::kStringType, kuvcore::Graph::Indexed, nodeType_);
    age_ = g_->NewAttribute(s_, L"age", kuvcore::kIntType, kuvcore::Graph::Indexed, nodeType_);
    weight_ = g_->NewAttribute(s_, L"weight", kuvcore::kDoubleType, kuvcore::Graph::Basic, edgeType_);
    if (id_ == 0 || name_ == 0 || age_ == 0 || weight_ == 0) return Fail("attributes");
    if (!s_->Begin()) return Fail("begin");

    IdMap oids;
    kuvcore::Value v;
    std::wstring wide;
    bool ok = ForEachCsvRow(csvDir + "/nodes.csv", 3, [&](const char* const* f, const size_t* len) {
      const int64_t id = std::strtoll(f[0], nullptr, 10);
      const uint64_t oid = g_->NewNode(s_, nodeType_);
      if (oid == 0) return Fail("node");
      oids.Put(id, oid);
      v.SetLong(id);
      if (!g_->SetAttribute(s_, oid, id_, v)) return Fail("id");
      wide.assign(f[1], f[1] + len[1]);  // the vocabulary is ASCII
      if (!v.SetString(wide.c_str()) || !g_->SetAttribute(s_, oid, name_, v)) return Fail("name");
      v.SetInt(static_cast<int32_t>(std::strtol(f[2], nullptr, 10)));
      return g_->SetAttribute(s_, oid, age_, v) || Fail("age");
    });
    if (!ok) return false;
    const auto nodesDone = Clock::now();
    ok = ForEachCsvRow(csvDir + "/edges.csv", 3, [&](const char* const* f, const size_t*) {
      const uint64_t tail = oids.Get(std::strtoll(f[0], nullptr, 10));
      const uint64_t head = oids.Get(std::strtoll(f[1], nullptr, 10));
      if (tail == 0 || head == 0) return Fail("edge end not a node id");
      const uint64_t edge = g_->NewEdge(s_, tail, head, edgeType_);
      if (edge == 0) return Fail("edge");
      v.SetDouble(std::strtod(f[2], nullptr));
      return g_->SetAttribute(s_, edge, weight_, v) || Fail("weight");
    });
    if (!ok) return false;
    const auto edgesDone = Clock::now();
    if (!s_->Commit()) return Fail("commit");
    CloseDb();
    const auto closed = Clock::now();
    times.nodes = Seconds(start, nodesDone);
    times.edges = Seconds(nodesDone, edgesDone);
    times.close = Seconds(edgesDone, closed);
    struct stat st;
    times.fileBytes = stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return true;
  }

  // Opens the database Load made, finding its types and attributes.
  bool Open(const std::string& path) {
    path_ = path;
    if (!OpenDb(false)) return false;
    nodeType_ = g_->FindType(s_, L"Node");
    edgeType_ = g_->FindType(s_, L"E");
    if (nodeType_ == 0 || edgeType_ == 0) return Fail("types not found");
    if (!g_->FindAttribute(s_, nodeType_, L"id", id_) || !g_->FindAttribute(s_, nodeType_, L"name", name_) ||
        !g_->FindAttribute(s_, nodeType_, L"age", age_) || id_ == 0 || name_ == 0 || age_ == 0) {
      return Fail("attributes not found");
    }
    return true;
  }

  void Close() { CloseDb(); }

  // One pass over the queries of op; false at the first failed query.
  bool Run(Op op, const QueryFiles& q, EngineOpResult& out) {
    out.seconds.clear();
    out.answers.clear();
    switch (op) {
      case Op::Hop1Out:
        return Each(q.hop1, out, [this](int64_t id, uint64_t& n) { return Hop1(id, false, n); });
      case Op::Hop1Any:
        return Each(q.hop1, out, [this](int64_t id, uint64_t& n) { return Hop1(id, true, n); });
      case Op::Hop2Out:
        return Each(q.hop2, out, [this](int64_t id, uint64_t& n) { return Hop2(id, n); });
      case Op::NameEq:
        return Each(q.names, out, [this](const std::string& s, uint64_t& n) { return NameSelect(s, false, n); });
      case Op::AgeRange:
        return Each(q.ranges, out, [this](const std::pair<int32_t, int32_t>& r, uint64_t& n) {
          return AgeRange(r, n);
        });
      case Op::AgeCount:
        return Each(q.ranges, out, [this](const std::pair<int32_t, int32_t>& r, uint64_t& n) {
          return AgeCount(r, n);
        });
      case Op::NameSubstr:
        return Each(q.patterns, out, [this](const std::string& s, uint64_t& n) { return NameSelect(s, true, n); });
    }
    return false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  using Set = std::unique_ptr<kuvcore::Objects>;

  static double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
  }
  static bool Fail(const char* what) {
    std::fprintf(stderr, "engine workload: %s failed (code %d)\n", what, errno);
    return false;
  }

  bool OpenDb(bool create) {
    kuvcore::String w;
    w.Set(path_.c_str());
    db_ = create ? kuv_.Create(w, L"bench") : kuv_.Open(w, false);
    if (db_ == nullptr) return Fail(create ? "create" : "open");
    s_ = db_->NewSession();
    if (s_ == nullptr) return Fail("session");
    g_ = db_->GetGraph();
    return g_ != nullptr || Fail("graph");
  }
  void CloseDb() {
    delete s_;
    s_ = nullptr;
    delete db_;
    db_ = nullptr;
    g_ = nullptr;
  }

  // Times query(param, answer) for each parameter inside its own
  // transaction.
  template <typename P, typename Q>
  bool Each(const std::vector<P>& params, EngineOpResult& out, Q query) {
    for (const P& p : params) {
      uint64_t n = 0;
      const auto start = Clock::now();
      if (!s_->Begin()) return Fail("begin");
      const bool ok = query(p, n);
      if (!s_->Commit() || !ok) return Fail("query");
      out.seconds.push_back(Seconds(start, Clock::now()));
      out.answers.push_back(n);
    }
    return true;
  }

  // Walks a result set to the end: its member count into n.
  bool Walk(kuvcore::Objects* set, uint64_t& n) {
    if (set == nullptr) return false;
    std::unique_ptr<kuvcore::Objects::Iterator> it(set->GetIterator());
    if (!it) return false;
    uint64_t sum = 0;
    while (it->HasNext()) {
      sum += it->Next();
      ++n;
    }
    sink_ += sum;
    return !it->Failed();
  }

  uint64_t NodeOf(int64_t id) {
    kuvcore::Value v;
    v.SetLong(id);
    uint64_t oid = 0;
    return g_->FindObject(s_, id_, v, oid) ? oid : 0;
  }

  bool Hop1(int64_t id, bool any, uint64_t& n) {
    const uint64_t node = NodeOf(id);
    if (node == 0) return false;
    Set out(g_->Neighbors(s_, node, edgeType_, kuvcore::Graph::Outgoing, false));
    if (!any) return Walk(out.get(), n);
    Set in(g_->Neighbors(s_, node, edgeType_, kuvcore::Graph::Ingoing, false));
    if (!out || !in) return false;
    Set both(new kuvcore::Objects(s_, out.get(), in.get(), kuvcore::Objects::Combine::Union));
    return both->IsOk() && Walk(both.get(), n);
  }

  bool Hop2(int64_t id, uint64_t& n) {
    const uint64_t node = NodeOf(id);
    if (node == 0) return false;
    Set first(g_->Neighbors(s_, node, edgeType_, kuvcore::Graph::Outgoing, false));
    if (!first) return false;
    Set second(g_->Neighbors(s_, first.get(), edgeType_, kuvcore::Graph::Outgoing, false));
    return Walk(second.get(), n);
  }

  bool NameSelect(const std::string& s, bool substring, uint64_t& n) {
    const std::wstring wide(s.begin(), s.end());
    kuvcore::Value v;
    if (!v.SetString(wide.c_str())) return false;
    Set set(g_->Select(s_, name_, substring ? kuvcore::Operation::Like : kuvcore::Operation::Equal, v));
    return Walk(set.get(), n);
  }

  bool AgeRange(const std::pair<int32_t, int32_t>& r, uint64_t& n) {
    kuvcore::Value lo, hi;
    lo.SetInt(r.first);
    hi.SetInt(r.second);
    Set set(g_->Select(s_, age_, kuvcore::Operation::Between, lo, hi));
    return Walk(set.get(), n);
  }

  bool AgeCount(const std::pair<int32_t, int32_t>& r, uint64_t& n) {
    kuvcore::Value lo, hi;
    lo.SetInt(r.first);
    hi.SetInt(r.second);
    return g_->GetAttributeIntervalCount(s_, age_, lo, true, hi, true, n);
  }

  bool neighbors_;
  kuvcore::KUV kuv_;
  std::string path_;
  kuvcore::GraphPool* db_ = nullptr;
  kuvcore::Session* s_ = nullptr;
  kuvcore::Graph* g_ = nullptr;
  uint64_t nodeType_ = 0, edgeType_ = 0, id_ = 0, name_ = 0, age_ = 0, weight_ = 0;
  uint64_t sink_ = 0;  // keeps the walks' reads alive
};

}  // namespace kuvbench

#endif  // KUVCORE_BENCH_GRAPH_ENGINE_WORKLOAD_H_
