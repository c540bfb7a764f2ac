// Node and edge operations through Graph on an R-MAT graph of 200,000
// nodes and 2,000,000 edges (rmat.h, one seed), one object at a time:
//   creation in autocommit mode and in one explicit transaction (goal: the
//   2.2 million objects in under 1.3 s), and with materialised neighbours;
//   bytes per node and per edge in the closed file, with and without
//   materialised neighbours;
//   drop rates of edges (with and without neighbours, whose upkeep counts
//   the edges left between the ends) and of nodes (with their edges).
// Each database lives in a scratch directory with frames to spare, so
// nothing is evicted while it is built.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench/rmat.h"
#include "core/graph/graph.h"
#include "core/graph/graph_pool.h"
#include "core/graph/kuv.h"
#include "core/graph/kuv_config.h"
#include "core/graph/session.h"

namespace {

using kuvcore::Graph;

const uint64_t kNodes = 200000;
const uint64_t kEdges = 2000000;
const uint64_t kSeed = 42;

const std::vector<std::pair<uint64_t, uint64_t>>& TheEdges() {
  static const std::vector<std::pair<uint64_t, uint64_t>> edges = kuvbench::Rmat(kNodes, kSeed).Edges(kEdges);
  return edges;
}

kuvcore::KUVConfig BigConfig() {
  kuvcore::KUVConfig c;
  c.GetCacheConfig().SetPoolPersistentMinSize(64);
  c.GetCacheConfig().SetPoolPersistentMaxSize(16384);
  c.GetCacheConfig().SetCacheMaxSize(2048);
  return c;
}

// One database in a scratch directory, with one session.
class Db {
 public:
  Db() : kuv_(BigConfig()) {
    char dir[] = "/tmp/kuvgraph.XXXXXX";
    dir_ = mkdtemp(dir) ? dir : "/tmp";
    path_ = dir_ + "/graph.kuv";
    Open(true);
  }
  ~Db() {
    Close();
    std::string cmd = "rm -rf " + dir_;
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  void Open(bool create) {
    kuvcore::String w;
    w.Set(path_.c_str());
    db_ = create ? kuv_.Create(w, L"bench") : kuv_.Open(w, false);
    if (db_ == nullptr) std::abort();
    s_ = db_->NewSession();
    if (s_ == nullptr) std::abort();
  }
  void Close() {
    delete s_;
    s_ = nullptr;
    delete db_;
    db_ = nullptr;
  }
  // Bytes of the closed file.
  uint64_t FileBytes() {
    Close();
    struct stat st;
    return stat(path_.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
  Graph* g() const { return db_->GetGraph(); }
  kuvcore::Session* s() const { return s_; }

 private:
  kuvcore::KUV kuv_;
  std::string dir_, path_;
  kuvcore::GraphPool* db_ = nullptr;
  kuvcore::Session* s_ = nullptr;
};

struct Built {
  uint64_t nodeType = 0, edgeType = 0;
  std::vector<uint64_t> nodes, edges;
};

// The types, the nodes and (edges) the R-MAT edges, one call each.
void Build(Db& db, bool neighbors, bool explicitTx, bool edges, Built& out) {
  Graph* g = db.g();
  kuvcore::Session* s = db.s();
  out.nodeType = g->NewNodeType(s, L"node");
  out.edgeType = g->NewEdgeType(s, L"edge", true, neighbors);
  if (explicitTx && !s->Begin()) std::abort();
  out.nodes.resize(kNodes);
  for (uint64_t i = 0; i < kNodes; ++i) out.nodes[i] = g->NewNode(s, out.nodeType);
  if (edges) {
    out.edges.resize(kEdges);
    const auto& pairs = TheEdges();
    for (uint64_t i = 0; i < kEdges; ++i) {
      out.edges[i] = g->NewEdge(s, out.nodes[pairs[i].first], out.nodes[pairs[i].second], out.edgeType);
    }
  }
  if (explicitTx && !s->Commit()) std::abort();
  if (out.nodes.back() == 0 || (edges && out.edges.back() == 0)) std::abort();
}

void Create(benchmark::State& state, bool neighbors, bool explicitTx) {
  TheEdges();
  for (auto _ : state) {
    state.PauseTiming();
    Db db;
    Built built;
    state.ResumeTiming();
    Build(db, neighbors, explicitTx, true, built);
    state.PauseTiming();
    db.Close();
    state.ResumeTiming();
  }
  state.counters["objects_per_s"] =
      benchmark::Counter(static_cast<double>(kNodes + kEdges), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CreateRmat_Autocommit(benchmark::State& state) { Create(state, false, false); }
void BM_CreateRmat_OneTransaction(benchmark::State& state) { Create(state, false, true); }
void BM_CreateRmat_Neighbors_Autocommit(benchmark::State& state) { Create(state, true, false); }

void BM_FileBytes(benchmark::State& state) {
  TheEdges();
  uint64_t empty = 0, nodes = 0, edges = 0, neighbors = 0;
  for (auto _ : state) {
    {
      Db db;
      Built b;
      db.g()->NewNodeType(db.s(), L"node");
      db.g()->NewEdgeType(db.s(), L"edge", true, false);
      empty = db.FileBytes();
    }
    {
      Db db;
      Built b;
      Build(db, false, true, false, b);
      nodes = db.FileBytes();
    }
    {
      Db db;
      Built b;
      Build(db, false, true, true, b);
      edges = db.FileBytes();
    }
    {
      Db db;
      Built b;
      Build(db, true, true, true, b);
      neighbors = db.FileBytes();
    }
  }
  state.counters["bytes_per_node"] = static_cast<double>(nodes - empty) / kNodes;
  state.counters["bytes_per_edge"] = static_cast<double>(edges - nodes) / kEdges;
  state.counters["bytes_per_edge_neighbors"] = static_cast<double>(neighbors - nodes) / kEdges;
}

// The first n of ids in a seeded random order.
std::vector<uint64_t> FirstShuffled(std::vector<uint64_t> ids, uint64_t n, uint64_t seed) {
  kuvbench::Rmat pick(kNodes, seed);
  for (uint64_t i = 0; i < n; ++i) std::swap(ids[i], ids[i + pick.NextRandom() % (ids.size() - i)]);
  ids.resize(n);
  return ids;
}

// Drops 200,000 of the edges, picked at random, one call each.
void DropEdges(benchmark::State& state, bool neighbors) {
  const uint64_t n = 200000;
  for (auto _ : state) {
    state.PauseTiming();
    Db db;
    Built b;
    Build(db, neighbors, true, true, b);
    const std::vector<uint64_t> order = FirstShuffled(b.edges, n, 7);
    state.ResumeTiming();
    for (uint64_t i = 0; i < n; ++i) {
      if (!db.g()->Drop(db.s(), order[i])) std::abort();
    }
    state.PauseTiming();
    db.Close();
    state.ResumeTiming();
  }
  state.counters["edges_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_DropEdges(benchmark::State& state) { DropEdges(state, false); }
void BM_DropEdges_Neighbors(benchmark::State& state) { DropEdges(state, true); }

// Drops 20,000 nodes picked at random, each with all its edges.
void BM_DropNodes(benchmark::State& state) {
  const uint64_t n = 20000;
  uint64_t edgesGone = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Db db;
    Built b;
    Build(db, false, true, true, b);
    const std::vector<uint64_t> order = FirstShuffled(b.nodes, n, 9);
    const uint64_t before = db.g()->Edges(db.s());
    state.ResumeTiming();
    for (uint64_t i = 0; i < n; ++i) {
      if (!db.g()->Drop(db.s(), order[i])) std::abort();
    }
    state.PauseTiming();
    edgesGone = before - db.g()->Edges(db.s());
    db.Close();
    state.ResumeTiming();
  }
  state.counters["nodes_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["edges_dropped"] = static_cast<double>(edgesGone);
}

BENCHMARK(BM_CreateRmat_Autocommit)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CreateRmat_OneTransaction)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CreateRmat_Neighbors_Autocommit)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FileBytes)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DropEdges)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DropEdges_Neighbors)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DropNodes)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
