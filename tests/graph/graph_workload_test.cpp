// The graph benchmark at 2,000 nodes, so that it never rots: the generator's
// graph and CSV files, and this engine's side (load, close, reopen, every
// query) answering each query as the generator's own count says.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/graph/engine_workload.h"
#include "bench/graph/workload.h"
#include "bench/rmat.h"
#include "common/test_util.h"
#include "graph/graph_env.h"

namespace {

using kuvbench::Op;

const uint64_t kNodes = 2000;
const uint64_t kEdges = 20000;
const uint64_t kSeed = 42;

TEST(GraphWorkload, GraphIsSeededWithUniqueIdsAndTheCreationBenchmarksEdges) {
  const kuvbench::WorkloadGraph a = kuvbench::GenerateGraph(kNodes, kEdges, kSeed);
  const kuvbench::WorkloadGraph b = kuvbench::GenerateGraph(kNodes, kEdges, kSeed);
  EXPECT_EQ(a.ends, kuvbench::Rmat(kNodes, kSeed).Edges(kEdges));
  EXPECT_EQ(a.ids, b.ids);
  EXPECT_EQ(a.names, b.names);
  EXPECT_EQ(a.ages, b.ages);
  EXPECT_EQ(a.weights, b.weights);
  EXPECT_EQ(std::set<int64_t>(a.ids.begin(), a.ids.end()).size(), kNodes);
  EXPECT_NE(kuvbench::GenerateGraph(kNodes, kEdges, kSeed + 1).names, a.names);
}

TEST(GraphWorkload, CsvFilesHoldEveryRow) {
  const kuvbench::WorkloadGraph g = kuvbench::GenerateGraph(kNodes, kEdges, kSeed);
  kuvtest::TempDir dir;
  ASSERT_TRUE(kuvbench::WriteCsv(g, dir.path()));
  uint64_t i = 0;
  ASSERT_TRUE(kuvbench::ForEachCsvRow(dir.File("nodes.csv"), 3, [&](const char* const* f, const size_t* len) {
    if (i == kNodes) return false;
    EXPECT_EQ(std::strtoll(f[0], nullptr, 10), g.ids[i]);
    EXPECT_EQ(std::string(f[1], len[1]), g.names[i]);
    EXPECT_EQ(std::atoi(f[2]), g.ages[i]);
    ++i;
    return true;
  }));
  EXPECT_EQ(i, kNodes);
  i = 0;
  ASSERT_TRUE(kuvbench::ForEachCsvRow(dir.File("edges.csv"), 3, [&](const char* const* f, const size_t*) {
    if (i == kEdges) return false;
    EXPECT_EQ(std::strtoll(f[0], nullptr, 10), g.ids[g.ends[i].first]);
    EXPECT_EQ(std::strtoll(f[1], nullptr, 10), g.ids[g.ends[i].second]);
    EXPECT_EQ(std::strtod(f[2], nullptr), g.weights[i] / 1000.0);
    ++i;
    return true;
  }));
  EXPECT_EQ(i, kEdges);
}

// The loaders' id map against std::unordered_map over puts that grow it
// several times, overwrites and ids that collide in the low bits.
TEST(GraphWorkload, IdMapMatchesAMapThroughGrowth) {
  kuvbench::IdMap map;
  std::unordered_map<int64_t, uint64_t> model;
  std::mt19937_64 rng(7);
  for (uint64_t i = 1; i <= 300000; ++i) {
    const int64_t id = i % 3 == 0 ? static_cast<int64_t>(rng() % 1000) << 40 : static_cast<int64_t>(rng());
    map.Put(id, i);
    model[id] = i;
  }
  for (const auto& kv : model) ASSERT_EQ(map.Get(kv.first), kv.second) << kv.first;
  for (int i = 0; i < 1000; ++i) {
    const int64_t id = static_cast<int64_t>(rng()) | 1;
    EXPECT_EQ(map.Get(id), model.count(id) ? model[id] : 0u);
  }
}

// Each query of every operation through the files the benchmark reads,
// against the generator's answers: without and with materialised
// neighbours, the second through a few frames so the queries read evicted
// extents back.
TEST(GraphWorkload, EngineAnswersEveryQueryAfterLoadAndReopen) {
  const kuvbench::WorkloadGraph g = kuvbench::GenerateGraph(kNodes, kEdges, kSeed);
  const kuvbench::WorkloadQueries q = kuvbench::GenerateQueries(g, kSeed);
  const kuvbench::WorkloadAnswers expected = kuvbench::ComputeAnswers(g, q);
  kuvtest::TempDir dir;
  const std::string queries = dir.File("queries");
  ASSERT_TRUE(kuvbench::MakeDir(queries));
  ASSERT_TRUE(kuvbench::WriteCsv(g, dir.path()));
  ASSERT_TRUE(kuvbench::WriteQueries(g, q, expected, queries));
  kuvbench::QueryFiles files;
  ASSERT_TRUE(kuvbench::ReadQueries(queries, files));

  struct Case {
    const char* name;
    bool neighbors;
    kuvcore::KUVConfig config;
  };
  const Case cases[] = {{"plain", false, kuvbench::BudgetConfig(0)},
                        {"neighbours, few frames", true, kuvtest::SmallConfig(8)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = dir.File(std::string(c.neighbors ? "nbr" : "plain") + ".kuv");
    kuvbench::EngineWorkload w(c.config, c.neighbors);
    kuvbench::EngineLoadTimes times;
    ASSERT_TRUE(w.Load(dir.path(), db, times));
    EXPECT_GT(times.fileBytes, 0u);
    EXPECT_EQ(times.fileBytes % 65536, 0u);
    ASSERT_TRUE(w.Open(db));
    for (int op = 0; op < kuvbench::kOps; ++op) {
      SCOPED_TRACE(kuvbench::OpName(static_cast<Op>(op)));
      kuvbench::EngineOpResult r;
      ASSERT_TRUE(w.Run(static_cast<Op>(op), files, r));
      EXPECT_EQ(r.answers, expected.per[op]);
      EXPECT_EQ(r.seconds.size(), r.answers.size());
    }
    w.Close();
  }
}

}  // namespace
