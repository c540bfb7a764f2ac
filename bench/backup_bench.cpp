// Backup and restore of an R-MAT graph of 200,000 nodes and 2,000,000 edges
// (rmat.h, one seed) with node attributes (a Unique int, an Indexed string,
// a Basic double), edge attributes (a long, a timestamp) and one rank index
// (the ten heaviest outgoing edges of each node by the long), in one run:
//   loading it through the graph operations in one explicit transaction,
//   then creating the index;
//   the backup, in objects per second and MB per second of gzip output,
//   against `gzip -6` of the uncompressed document (a file of the
//   document's size; goal: at most twice its time);
//   the restore into a new database, in objects per second, against the
//   load (goal: no slower);
//   bytes of the document per object, compressed and not.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench/rmat.h"
#include "core/base/value.h"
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

kuvcore::KUVConfig BigConfig() {
  kuvcore::KUVConfig c;
  c.GetCacheConfig().SetPoolPersistentMinSize(64);
  c.GetCacheConfig().SetPoolPersistentMaxSize(16384);
  c.GetCacheConfig().SetCacheMaxSize(2048);
  return c;
}

kuvcore::String Wide(const std::string& s) {
  kuvcore::String w;
  w.Set(s.c_str());
  return w;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

uint64_t FileBytes(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The inflated text of a gzip file, written to out; its size.
uint64_t Inflate(const std::string& from, const std::string& to) {
  gzFile in = gzopen(from.c_str(), "rb");
  FILE* out = std::fopen(to.c_str(), "wb");
  if (in == nullptr || out == nullptr) std::abort();
  std::vector<char> buf(1 << 20);
  uint64_t total = 0;
  for (int n; (n = gzread(in, buf.data(), static_cast<unsigned>(buf.size()))) > 0;) {
    std::fwrite(buf.data(), 1, static_cast<size_t>(n), out);
    total += static_cast<uint64_t>(n);
  }
  gzclose(in);
  std::fclose(out);
  return total;
}

// The graph through the graph operations, in one transaction.
void Load(Graph* g, kuvcore::Session* s) {
  const uint64_t node = g->NewNodeType(s, L"node");
  const uint64_t edge = g->NewEdgeType(s, L"edge", true, false);
  const uint64_t id = g->NewAttribute(s, L"id", kuvcore::kIntType, Graph::Unique, node);
  const uint64_t name = g->NewAttribute(s, L"name", kuvcore::kStringType, Graph::Indexed, node);
  const uint64_t score = g->NewAttribute(s, L"score", kuvcore::kDoubleType, Graph::Basic, node);
  const uint64_t weight = g->NewAttribute(s, L"weight", kuvcore::kLongType, Graph::Basic, edge);
  const uint64_t when = g->NewAttribute(s, L"when", kuvcore::kTimestampType, Graph::Basic, edge);
  if (id == 0 || name == 0 || score == 0 || weight == 0 || when == 0 || !s->Begin()) std::abort();
  std::vector<uint64_t> nodes(kNodes);
  kuvcore::Value v;
  for (uint64_t i = 0; i < kNodes; ++i) {
    nodes[i] = g->NewNode(s, node);
    v.SetInt(static_cast<int32_t>(i));
    if (!g->SetAttribute(s, nodes[i], id, v)) std::abort();
    v.SetString((L"name " + std::to_wstring(i % 5000)).c_str());
    if (!g->SetAttribute(s, nodes[i], name, v)) std::abort();
    v.SetDouble(static_cast<double>(i) * 0.25);
    if (!g->SetAttribute(s, nodes[i], score, v)) std::abort();
  }
  kuvbench::Rmat rmat(kNodes, kSeed);
  for (uint64_t i = 0; i < kEdges; ++i) {
    const std::pair<uint64_t, uint64_t> p = rmat.Next();
    const uint64_t e = g->NewEdge(s, nodes[p.first], nodes[p.second], edge);
    if (e == 0) std::abort();
    v.SetLong(static_cast<int64_t>(rmat.NextRandom() % 1000000));
    if (!g->SetAttribute(s, e, weight, v)) std::abort();
    v.SetTimestampMillis(1600000000000 + static_cast<int64_t>(i) * 1000);
    if (!g->SetAttribute(s, e, when, v)) std::abort();
  }
  if (!s->Commit()) std::abort();
  if (g->NewIndexAutomaticRankEdgeAttribute(s, L"heaviest", false, weight, Graph::Outgoing, false, false, 10,
                                            nullptr) == 0) {
    std::abort();
  }
}

void BM_BackupRestoreRmat(benchmark::State& state) {
  char dirTemplate[] = "/tmp/kuvbackup.XXXXXX";
  const std::string dir = mkdtemp(dirTemplate) ? dirTemplate : "/tmp";
  const std::string doc = dir + "/backup.gz", text = dir + "/backup.json";
  const double objects = static_cast<double>(kNodes + kEdges);
  double load = 0, backup = 0, gzip6 = 0, restore = 0;
  uint64_t gzBytes = 0, textBytes = 0;
  for (auto _ : state) {
    kuvcore::KUV kuv(BigConfig());
    {
      kuvcore::GraphPool* db = kuv.Create(Wide(dir + "/source.kuv"), L"bench");
      if (db == nullptr) std::abort();
      kuvcore::Session* s = db->NewSession();
      if (s == nullptr) std::abort();
      auto t0 = std::chrono::steady_clock::now();
      Load(db->GetGraph(), s);
      load = Seconds(t0);
      t0 = std::chrono::steady_clock::now();
      if (!db->Backup(s, Wide(doc))) std::abort();
      backup = Seconds(t0);
      delete s;
      delete db;
    }
    gzBytes = FileBytes(doc);
    textBytes = Inflate(doc, text);
    // A warm read of the text first, so that gzip and the backup both
    // find their input in memory.
    if (std::system(("cat " + text + " > /dev/null").c_str()) != 0) std::abort();
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(("gzip -6 -c " + text + " > " + dir + "/gzip6.gz").c_str()) != 0) std::abort();
    gzip6 = Seconds(t0);
    t0 = std::chrono::steady_clock::now();
    kuvcore::GraphPool* copy = kuv.Restore(Wide(dir + "/copy.kuv"), Wide(doc));
    restore = Seconds(t0);
    if (copy == nullptr) std::abort();
    delete copy;
  }
  state.counters["load_objects_per_s"] = objects / load;
  state.counters["backup_objects_per_s"] = objects / backup;
  state.counters["backup_gzip_MB_per_s"] = static_cast<double>(gzBytes) / 1e6 / backup;
  state.counters["gzip6_s"] = gzip6;
  state.counters["backup_s"] = backup;
  state.counters["backup_vs_gzip6"] = backup / gzip6;
  state.counters["restore_objects_per_s"] = objects / restore;
  state.counters["restore_vs_load"] = restore / load;
  state.counters["gzip_bytes_per_object"] = static_cast<double>(gzBytes) / objects;
  state.counters["text_bytes_per_object"] = static_cast<double>(textBytes) / objects;
  if (std::system(("rm -rf " + dir).c_str()) != 0) std::abort();
}

BENCHMARK(BM_BackupRestoreRmat)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
