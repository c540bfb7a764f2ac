// Traversal against SQLite on the same skewed graph in one run, single-
// threaded, warm: an R-MAT graph (rmat.h, fixed seed) of 100,000 nodes and
// 1,000,000 directed edges, kept by two edge types, one with materialised
// neighbours and one without, and by SQLite as a table e (src, dst) with an
// index on src.
//   Neighbors of a node (outgoing), result walked, against
//     SELECT dst FROM e WHERE src = ?  (goal: 10x);
//   two-hop distinct neighbours, Neighbors of the one-hop set, against
//     SELECT DISTINCT b.dst FROM e a JOIN e b ON b.src = a.dst WHERE a.src = ?
//     (goal: 3x).
// Query nodes are drawn among those with outgoing edges and grouped by
// their out-degree (1-9, 10-99, 100-999, 1000 and more); each benchmark
// runs one group and reports the mean time per query and its p50 and p99.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/query_db.h"
#include "bench/rmat.h"

namespace {

using kuvcore::Graph;

const uint64_t kNodes = 100000;
const uint64_t kEdges = 1000000;
const uint64_t kSeed = 42;
const uint64_t kLow[] = {1, 10, 100, 1000};
const uint64_t kHigh[] = {10, 100, 1000, ~uint64_t{0}};

struct Data {
  kuvbench::QueryDb db;
  uint64_t walked = 0, materialised = 0;
  std::vector<uint64_t> oids;
  std::vector<uint64_t> degree;
  std::vector<uint64_t> groups[4];  // query node indexes per degree group
#ifdef KUV_WITH_SQLITE
  kuvbench::Lite lite;
#endif

  Data() {
    const auto edges = kuvbench::Rmat(kNodes, kSeed).Edges(kEdges);
    Graph* g = db.g();
    kuvcore::Session* s = db.s();
    const uint64_t type = g->NewNodeType(s, L"node");
    walked = g->NewEdgeType(s, L"walked", true, false);
    materialised = g->NewEdgeType(s, L"materialised", true, true);
    if (!s->Begin()) std::abort();
    for (uint64_t i = 0; i < kNodes; ++i) oids.push_back(g->NewNode(s, type));
    degree.assign(kNodes, 0);
    for (const auto& e : edges) {
      if (g->NewEdge(s, oids[e.first], oids[e.second], walked) == 0 ||
          g->NewEdge(s, oids[e.first], oids[e.second], materialised) == 0) {
        std::abort();
      }
      ++degree[e.first];
    }
    if (!s->Commit()) std::abort();
    kuvbench::Rmat pick(1, 7);
    for (int tries = 0; tries < 2000000; ++tries) {
      const uint64_t i = pick.NextRandom() % kNodes;
      for (int b = 0; b < 4; ++b) {
        if (degree[i] >= kLow[b] && degree[i] < kHigh[b] && groups[b].size() < 200) groups[b].push_back(i);
      }
    }
#ifdef KUV_WITH_SQLITE
    lite.EdgeTable(edges, oids);
#endif
  }
};

// Built on first use, taken down (scratch directory included) at exit.
Data& TheData() {
  static Data d;
  return d;
}

void EngineNeighbors(benchmark::State& state) {
  Data& d = TheData();
  const uint64_t type = state.range(0) != 0 ? d.materialised : d.walked;
  kuvbench::Timed(state, d.groups[state.range(1)], [&](uint64_t i) {
    return d.db.Walk(d.db.g()->Neighbors(d.db.s(), d.oids[i], type, Graph::Outgoing, false));
  });
}

void EngineTwoHops(benchmark::State& state) {
  Data& d = TheData();
  const uint64_t type = state.range(0) != 0 ? d.materialised : d.walked;
  kuvbench::Timed(state, d.groups[state.range(1)], [&](uint64_t i) {
    Graph* g = d.db.g();
    kuvcore::Objects* one = g->Neighbors(d.db.s(), d.oids[i], type, Graph::Outgoing, false);
    kuvcore::Objects* two = g->Neighbors(d.db.s(), one, type, Graph::Outgoing, false);
    delete one;
    return d.db.Walk(two);
  });
}

void Groups(benchmark::internal::Benchmark* b) {
  b->ArgNames({"materialised", "degree"});
  for (int m = 0; m < 2; ++m) {
    for (int g = 0; g < 4; ++g) b->Args({m, g});
  }
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(EngineNeighbors)->Apply(Groups);
BENCHMARK(EngineTwoHops)->Apply(Groups);

#ifdef KUV_WITH_SQLITE

void SQLiteQuery(benchmark::State& state, const char* sql) {
  Data& d = TheData();
  sqlite3_stmt* st = d.lite.Prepare(sql);
  kuvbench::Timed(state, d.groups[state.range(0)], [&](uint64_t i) {
    sqlite3_bind_int64(st, 1, static_cast<int64_t>(d.oids[i]));
    return static_cast<uint64_t>(kuvbench::Lite::Rows(st));
  });
  sqlite3_finalize(st);
}

void SQLiteNeighbors(benchmark::State& state) { SQLiteQuery(state, "SELECT dst FROM e WHERE src = ?"); }
void SQLiteTwoHops(benchmark::State& state) {
  SQLiteQuery(state, "SELECT DISTINCT b.dst FROM e a JOIN e b ON b.src = a.dst WHERE a.src = ?");
}

BENCHMARK(SQLiteNeighbors)->ArgNames({"degree"})->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(SQLiteTwoHops)->ArgNames({"degree"})->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

#endif

}  // namespace
