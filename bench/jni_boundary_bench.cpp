// The native half of the Java boundary's cost (bench/jni_boundary.sh runs
// it beside bench/JniBoundary.java, which makes the same calls from Java on
// the same data): per call, in autocommit mode, on a fresh database each,
// 200,000 times:
//   NewNode of one node type;
//   NewEdge between consecutive nodes of 200,001;
//   SetAttribute of an int (basic) on each of 200,000 nodes;
//   GetAttribute of those values.
// Each database lives in a scratch directory with frames to spare, so
// nothing is evicted. Three repetitions; the script takes the fastest.
//
// The C library locks its mutexes without atomic instructions while a
// process has one thread only; a virtual machine always has several. One
// idle thread lives beside the benchmarks, so both sides lock the same way.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/value.h"
#include "core/graph/graph.h"
#include "core/graph/graph_pool.h"
#include "core/graph/kuv.h"
#include "core/graph/kuv_config.h"
#include "core/graph/session.h"

namespace {

using kuvcore::Graph;

const int64_t kCalls = 200000;

// The configuration the Java driver sets through KUV$Config.
kuvcore::KUVConfig BenchConfig() {
  kuvcore::KUVConfig c;
  c.GetCacheConfig().SetPoolPersistentMinSize(64);
  c.GetCacheConfig().SetPoolPersistentMaxSize(16384);
  c.GetCacheConfig().SetCacheMaxSize(2048);
  return c;
}

class Db {
 public:
  Db() : kuv_(BenchConfig()) {
    char dir[] = "/tmp/kuvjni.XXXXXX";
    dir_ = mkdtemp(dir) ? dir : "/tmp";
    kuvcore::String w;
    w.Set((dir_ + "/boundary.kuv").c_str());
    db_ = kuv_.Create(w, nullptr);
    if (db_ == nullptr) std::abort();
    s_ = db_->NewSession();
    if (s_ == nullptr) std::abort();
    type_ = g()->NewNodeType(s_, L"node");
  }
  ~Db() {
    delete s_;
    delete db_;
    std::string cmd = "rm -rf " + dir_;
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  Graph* g() const { return db_->GetGraph(); }
  kuvcore::Session* s() const { return s_; }
  uint64_t type() const { return type_; }
  std::vector<uint64_t> Nodes(int64_t n) {
    std::vector<uint64_t> nodes(static_cast<size_t>(n));
    for (uint64_t& node : nodes) node = g()->NewNode(s_, type_);
    return nodes;
  }

 private:
  kuvcore::KUV kuv_;
  std::string dir_;
  kuvcore::GraphPool* db_ = nullptr;
  kuvcore::Session* s_ = nullptr;
  uint64_t type_ = 0;
};

void BM_NewNode(benchmark::State& state) {
  Db db;
  for (auto _ : state) benchmark::DoNotOptimize(db.g()->NewNode(db.s(), db.type()));
}

void BM_NewEdge(benchmark::State& state) {
  Db db;
  uint64_t edgeType = db.g()->NewEdgeType(db.s(), L"edge", true, false);
  std::vector<uint64_t> nodes = db.Nodes(kCalls + 1);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(db.g()->NewEdge(db.s(), nodes[i], nodes[i + 1], edgeType));
    ++i;
  }
}

void BM_SetAttribute(benchmark::State& state) {
  Db db;
  uint64_t attribute = db.g()->NewAttribute(db.s(), L"value", kuvcore::kIntType, Graph::Basic, db.type());
  std::vector<uint64_t> nodes = db.Nodes(kCalls);
  kuvcore::Value v;
  size_t i = 0;
  for (auto _ : state) {
    v.SetInt(static_cast<int32_t>(i));
    benchmark::DoNotOptimize(db.g()->SetAttribute(db.s(), nodes[i], attribute, v));
    ++i;
  }
}

void BM_GetAttribute(benchmark::State& state) {
  Db db;
  uint64_t attribute = db.g()->NewAttribute(db.s(), L"value", kuvcore::kIntType, Graph::Basic, db.type());
  std::vector<uint64_t> nodes = db.Nodes(kCalls);
  kuvcore::Value v;
  for (size_t i = 0; i < nodes.size(); ++i) {
    v.SetInt(static_cast<int32_t>(i));
    db.g()->SetAttribute(db.s(), nodes[i], attribute, v);
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(db.g()->GetAttribute(db.s(), nodes[i], attribute, v));
    ++i;
  }
}

// Parks a thread for the process's life.
struct IdleThread {
  IdleThread() {
    std::thread([] {
      std::mutex m;
      std::condition_variable never;
      std::unique_lock<std::mutex> hold(m);
      never.wait(hold, [] { return false; });
    }).detach();
  }
} idle_thread;

}  // namespace

BENCHMARK(BM_NewNode)->Iterations(kCalls)->Repetitions(3)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_NewEdge)->Iterations(kCalls)->Repetitions(3)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_SetAttribute)->Iterations(kCalls)->Repetitions(3)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_GetAttribute)->Iterations(kCalls)->Repetitions(3)->Unit(benchmark::kNanosecond);
