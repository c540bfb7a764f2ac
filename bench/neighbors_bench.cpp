// One-hop neighbours by node degree, single-threaded, warm: 32 hub nodes at
// each out-degree 10, 100, 1,000 and 10,000, each hub's heads distinct and
// drawn at random from 100,000 other nodes (rmat.h's generator, fixed
// seed). The edges are created in one shuffled order, so a hub's edges lie
// scattered over the edge oids as in a graph grown over time. The same
// edges are kept by two edge types, which give the two forms of
// Neighbors (outgoing), result walked:
//   view:  the type materialises neighbours, so the answer is a view of
//          the hub's stored out-neighbour set;
//   tails: the type does not, so the hub's tails set is walked, each edge's
//          ends read from the edge clusters and the heads gathered into a
//          temporary set.
// For context, SQLite answers SELECT dst FROM e WHERE src = ? from the same
// rows in a table e (src, dst) with an index on src.
// Each benchmark runs one degree and reports ns per query (mean, p50, p99)
// and ns per edge (ns/row).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "bench/query_db.h"
#include "bench/rmat.h"

namespace {

using kuvcore::Graph;

const uint64_t kDegrees[] = {10, 100, 1000, 10000};
const uint64_t kHubsPerDegree = 32;
const uint64_t kPeers = 100000;
const uint64_t kSeed = 42;

struct Data {
  kuvbench::QueryDb db;
  uint64_t walked = 0, materialised = 0;
  std::vector<uint64_t> oids;      // the peers, then the hubs
  std::vector<uint64_t> hubs[4];  // hub oids per degree
#ifdef KUV_WITH_SQLITE
  kuvbench::Lite lite;
#endif

  Data() {
    Graph* g = db.g();
    kuvcore::Session* s = db.s();
    const uint64_t type = g->NewNodeType(s, L"node");
    walked = g->NewEdgeType(s, L"walked", true, false);
    materialised = g->NewEdgeType(s, L"materialised", true, true);
    if (type == 0 || walked == 0 || materialised == 0 || !s->Begin()) std::abort();
    for (uint64_t i = 0; i < kPeers; ++i) oids.push_back(g->NewNode(s, type));
    // Each hub's heads: the first d of a partial Fisher-Yates shuffle.
    kuvbench::Rmat random(1, kSeed);
    std::vector<uint64_t> order(kPeers);
    for (uint64_t i = 0; i < kPeers; ++i) order[i] = i;
    std::vector<std::pair<uint64_t, uint64_t>> edges;  // (hub, peer) as indexes into oids
    for (int d = 0; d < 4; ++d) {
      for (uint64_t h = 0; h < kHubsPerDegree; ++h) {
        oids.push_back(g->NewNode(s, type));
        hubs[d].push_back(oids.back());
        for (uint64_t k = 0; k < kDegrees[d]; ++k) {
          std::swap(order[k], order[k + random.NextRandom() % (kPeers - k)]);
          edges.emplace_back(oids.size() - 1, order[k]);
        }
      }
    }
    for (uint64_t i = edges.size() - 1; i > 0; --i) std::swap(edges[i], edges[random.NextRandom() % (i + 1)]);
    for (const auto& e : edges) {
      if (g->NewEdge(s, oids[e.first], oids[e.second], walked) == 0 ||
          g->NewEdge(s, oids[e.first], oids[e.second], materialised) == 0) {
        std::abort();
      }
    }
    if (!s->Commit()) std::abort();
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

// Args: form (0 tails walk, 1 view of materialised neighbours), degree index.
void EngineNeighbors(benchmark::State& state) {
  Data& d = TheData();
  const uint64_t type = state.range(0) != 0 ? d.materialised : d.walked;
  kuvbench::Timed(state, d.hubs[state.range(1)], [&](uint64_t hub) {
    return d.db.Walk(d.db.g()->Neighbors(d.db.s(), hub, type, Graph::Outgoing, false));
  });
  state.SetLabel(state.range(0) != 0 ? "view" : "tails");
}

BENCHMARK(EngineNeighbors)
    ->ArgsProduct({{1, 0}, {0, 1, 2, 3}})
    ->ArgNames({"view", "degree"})
    ->Unit(benchmark::kMicrosecond);

#ifdef KUV_WITH_SQLITE

void SQLiteNeighbors(benchmark::State& state) {
  Data& d = TheData();
  sqlite3_stmt* st = d.lite.Prepare("SELECT dst FROM e WHERE src = ?");
  kuvbench::Timed(state, d.hubs[state.range(0)], [&](uint64_t hub) {
    sqlite3_bind_int64(st, 1, static_cast<int64_t>(hub));
    return static_cast<uint64_t>(kuvbench::Lite::Rows(st));
  });
  sqlite3_finalize(st);
}

BENCHMARK(SQLiteNeighbors)->ArgNames({"degree"})->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

#endif

}  // namespace
