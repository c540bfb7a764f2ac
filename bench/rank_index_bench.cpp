// Rank indexes on an R-MAT graph of 200,000 nodes and 2,000,000 edges
// (rmat.h, one seed) whose edges all hold a long value, built once and
// shared by every benchmark:
//   ReadEveryValue: the reference, one pass over the edge type's object set
//     reading each edge's value under one lock;
//   IndexBuild/maxLength: NewIndex over that graph (goal: at most 3 x the
//     reference's time), with the bytes per ranked node of its lists;
//   SetAttribute/case: 200,000 sets of random edges to random values in
//     autocommit mode without an index (case 0) and with one of maxLength
//     10 (case 1, goal: p50 and p99 at most 2 x case 0) or 4093 (case 2);
//   DropFromFullList/degree: drops of a node's best edge, which empties a
//     full list of 10 and rebuilds it from the node's edges, for nodes of
//     out-degree degree .. 2 x degree - 1.
// The database has frames to spare, so nothing is evicted.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench/rmat.h"
#include "core/base/value.h"
#include "core/graph/db_graph_impl.h"
#include "core/graph/graph.h"
#include "core/graph/graph_pool.h"
#include "core/graph/index_automatic_rank_edge_attribute.h"
#include "core/graph/kuv.h"
#include "core/graph/kuv_config.h"
#include "core/graph/session.h"
#include "core/index/bitmap.h"
#include "core/structures/oid_generator.h"

namespace {

using kuvcore::Graph;
using kuvcore::Value;

const uint64_t kNodes = 200000;
const uint64_t kEdges = 2000000;
const uint64_t kSeed = 42;

kuvcore::KUVConfig BigConfig() {
  kuvcore::KUVConfig c;
  c.GetCacheConfig().SetPoolPersistentMinSize(64);
  c.GetCacheConfig().SetPoolPersistentMaxSize(16384);
  c.GetCacheConfig().SetPoolTemporalMaxSize(4096);
  c.GetCacheConfig().SetCacheMaxSize(2048);
  return c;
}

// The graph every benchmark uses, in a scratch directory.
class Fixture {
 public:
  Fixture() : kuv_(BigConfig()) {
    char dir[] = "/tmp/kuvrank.XXXXXX";
    dir_ = mkdtemp(dir) ? dir : "/tmp";
    kuvcore::String w;
    w.Set((dir_ + "/rank.kuv").c_str());
    db_ = kuv_.Create(w.c_str(), L"bench");
    if (db_ == nullptr || (s = db_->NewSession()) == nullptr) std::abort();
    g = s->GetDbGraph();
    impl = db_->GetGraphImpl();
    nodeType = g->NewNodeType(s, L"node");
    edgeType = g->NewEdgeType(s, L"edge", true, false);
    attr = g->NewAttribute(s, L"weight", kuvcore::kLongType, Graph::Basic, edgeType);
    if (attr == 0 || !s->Begin()) std::abort();
    nodes.resize(kNodes);
    for (uint64_t i = 0; i < kNodes; ++i) nodes[i] = g->NewNode(s, nodeType);
    kuvbench::Rmat rmat(kNodes, kSeed);
    edges.resize(kEdges);
    degree.assign(kNodes, 0);
    for (uint64_t i = 0; i < kEdges; ++i) {
      const auto pair = rmat.Next();
      edges[i] = g->NewEdge(s, nodes[pair.first], nodes[pair.second], edgeType);
      ++degree[pair.first];
      Value v;
      v.SetLong(static_cast<int64_t>(rmat.NextRandom() % 1000000));
      if (!g->SetAttribute(s, edges[i], attr, v)) std::abort();
    }
    if (!s->Commit()) std::abort();
  }
  ~Fixture() {
    delete s;
    delete db_;
    std::string cmd = "rm -rf " + dir_;
    if (std::system(cmd.c_str()) != 0) std::abort();
  }

  uint64_t NewIndex(uint32_t maxLength) {
    const uint64_t id = g->NewIndexAutomaticRankEdgeAttribute(s, L"rank", false, attr, Graph::Outgoing, false, false,
                                                               maxLength, nullptr);
    if (id == 0) std::abort();
    return id;
  }
  kuvcore::IndexAutomaticRankEdgeAttribute* Rank(uint64_t id) const {
    return impl->GetRankIndex(impl->GetIndexData(s, id));
  }

  kuvcore::Session* s = nullptr;
  Graph* g = nullptr;
  kuvcore::DbGraphImpl* impl = nullptr;
  uint64_t nodeType = 0, edgeType = 0, attr = 0;
  std::vector<uint64_t> nodes, edges;
  std::vector<uint32_t> degree;  // out-degree per node index

 private:
  kuvcore::KUV kuv_;
  std::string dir_;
  kuvcore::GraphPool* db_ = nullptr;
};

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_ReadEveryValue(benchmark::State& state) {
  Fixture& f = F();
  kuvcore::Schema::AttrData* a = f.impl->GetAttrData(f.s, f.attr);
  kuvcore::Bitmap* objects = f.impl->GetSchema()->GetOidGenerator()->GetObjectStore();
  const uint64_t set = f.impl->GetTypeData(f.s, f.edgeType)->GetObjects();
  int64_t sum = 0;
  for (auto _ : state) {
    if (!f.s->LockS()) std::abort();
    kuvcore::Bitmap::Iterator it(objects, set);
    Value v;
    while (it.NextBit_NoLock() != 0) {
      f.impl->GetAttribute_NoLock(it.Current(), a, v);
      sum += v.GetLong();
    }
    f.s->Unlock();
  }
  benchmark::DoNotOptimize(sum);
  state.counters["edges_per_s"] =
      benchmark::Counter(static_cast<double>(kEdges), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_IndexBuild(benchmark::State& state) {
  Fixture& f = F();
  const uint32_t maxLength = static_cast<uint32_t>(state.range(0));
  double bytes = 0, allocated = 0, ranked = 0;
  for (auto _ : state) {
    const uint64_t id = f.NewIndex(maxLength);
    state.PauseTiming();
    kuvcore::IndexAutomaticRankEdgeAttribute* r = f.Rank(id);
    ranked = static_cast<double>(r->Count());
    bytes = static_cast<double>(r->Bytes());
    allocated = static_cast<double>(r->Allocated());
    if (!f.g->RemoveIndex(f.s, id)) std::abort();
    state.ResumeTiming();
  }
  state.counters["edges_per_s"] =
      benchmark::Counter(static_cast<double>(kEdges), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["ranked_nodes"] = ranked;
  state.counters["bytes_per_ranked_node"] = bytes / ranked;
  state.counters["allocated_per_ranked_node"] = allocated / ranked;
}

void BM_SetAttribute(benchmark::State& state) {
  Fixture& f = F();
  const uint32_t lengths[] = {0, 10, 4093};
  const uint32_t maxLength = lengths[state.range(0)];
  const uint64_t id = maxLength == 0 ? 0 : f.NewIndex(maxLength);
  const int n = 200000;
  std::vector<int64_t> ns(n);
  kuvbench::Rmat pick(kNodes, 99);
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      const uint64_t edge = f.edges[pick.NextRandom() % kEdges];
      Value v;
      v.SetLong(static_cast<int64_t>(pick.NextRandom() % 1000000));
      const auto t0 = std::chrono::steady_clock::now();
      const bool ok = f.g->SetAttribute(f.s, edge, f.attr, v);
      const auto t1 = std::chrono::steady_clock::now();
      if (!ok) std::abort();
      ns[i] = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
    }
  }
  std::sort(ns.begin(), ns.end());
  state.counters["p50_ns"] = static_cast<double>(ns[n / 2]);
  state.counters["p99_ns"] = static_cast<double>(ns[n * 99 / 100]);
  state.counters["sets_per_s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
  if (id != 0 && !f.g->RemoveIndex(f.s, id)) std::abort();
}

void BM_DropFromFullList(benchmark::State& state) {
  Fixture& f = F();
  const uint32_t low = static_cast<uint32_t>(state.range(0));
  const uint64_t id = f.NewIndex(10);
  kuvcore::IndexAutomaticRankEdgeAttribute* r = f.Rank(id);
  std::vector<uint64_t> picked;
  for (uint64_t i = 0; i < kNodes && picked.size() < 40; ++i) {
    if (f.degree[i] >= low && f.degree[i] < 2 * low) picked.push_back(i);
  }
  if (picked.empty()) {
    state.SkipWithError("no node of that degree");
    f.g->RemoveIndex(f.s, id);
    return;
  }
  double total = 0;
  uint64_t drops = 0;
  for (auto _ : state) {
    for (uint64_t i : picked) {
      kuvcore::RankScore::RANK_DATA best[10];
      if (r->Extract(f.s, f.nodes[i], 10, best) != 10) std::abort();  // every edge has a value
      const auto t0 = std::chrono::steady_clock::now();
      if (!f.g->Drop(f.s, best[0].oid)) std::abort();
      total += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      ++drops;
      --f.degree[i];
    }
  }
  state.counters["us_per_drop"] = total / static_cast<double>(drops);
  state.counters["nodes"] = static_cast<double>(picked.size());
  if (!f.g->RemoveIndex(f.s, id)) std::abort();
}

BENCHMARK(BM_ReadEveryValue)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_IndexBuild)->Arg(10)->Arg(4093)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SetAttribute)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DropFromFullList)->Arg(16)->Arg(128)->Arg(1024)->Arg(8192)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
