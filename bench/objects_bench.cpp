// Object sets against the public compressed-bitmap reference library, on
// the same oids in one run (the data of bitmap_reference.h): union,
// intersection and difference at size ratios 1:1 and 1:1000 through the
// combining constructor (temporary and view operands) and in place on a
// temporary set, and a walk through Objects::Iterator (temporary and view),
// also with the transaction lock taken around each step as the binding does
// for a view in autocommit mode.
//
// The sets live in a real database: the views read bitmaps of a store on
// its persistent pool, the temporary sets a session's temporary store; the
// pools have frames to spare, so no page is evicted.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bitmap_reference.h"
#include "core/graph/graph_pool.h"
#include "core/graph/kuv_config.h"
#include "core/graph/objects.h"
#include "core/graph/session.h"
#include "core/index/bitmap.h"
#include "core/storage/database_storage.h"
#include "core/storage/pool_persistent.h"
#include "core/storage/structure.h"
#include "core/storage/structure_mngr_dynamic.h"

namespace kuvcore {
namespace {

using kuvbench::Data;
using kuvbench::OtherOf;

KUVConfig BenchConfig() {
  KUVConfig c;
  c.GetCacheConfig().SetPoolPersistentMinSize(64);
  c.GetCacheConfig().SetPoolPersistentMaxSize(4096);
  c.GetCacheConfig().SetPoolTemporalMinSize(64);
  c.GetCacheConfig().SetPoolTemporalMaxSize(4096);
  c.GetCacheConfig().SetCacheMaxSize(2048);
  return c;
}

// The database, one session, and data sets 1 to 3 both as stored bitmaps
// (viewed) and as temporary sets.
class Env {
 public:
  Env() : config_(BenchConfig()), db_(new GraphPool(nullptr, config_)) {
    char tmpl[] = "/tmp/kuvobjectsbench.XXXXXX";
    const char* d = mkdtemp(tmpl);
    dir_ = d != nullptr ? d : "/tmp";
    String path;
    path.Set((dir_ + "/objects.kuv").c_str());
    if (!db_->Create(path, L"bench")) std::abort();
    DatabaseStorage& st = db_->GetStorage();
    store_ = new Bitmap(st.GetPool(), st.GetDynamicMngr(), kNoSid);
    session = db_->NewSession();
    if (session == nullptr || !store_->IsOk()) std::abort();
    Bitmap* store = store_;
    for (int k = 1; k <= 3; ++k) {
      if (!session->LockX()) std::abort();
      uint64_t id = store->Create();
      for (uint64_t x : Data(k)) store->Set_NoLock(id, x);
      session->Unlock();
      view[k] = new Objects(session, store, id);
      temp[k] = new Objects(session);
      if (temp[k]->Copy(view[k]) != view[k]->Size()) std::abort();
    }
  }
  ~Env() {
    for (int k = 1; k <= 3; ++k) {
      delete view[k];
      delete temp[k];
    }
    delete session;
    delete store_;
    delete db_;
    unlink((dir_ + "/objects.kuv").c_str());
    rmdir(dir_.c_str());
  }
  Objects* Operand(bool isView, int k) { return isView ? view[k] : temp[k]; }

  Session* session = nullptr;
  Objects* view[4] = {};
  Objects* temp[4] = {};

 private:
  std::string dir_;
  KUVConfig config_;
  GraphPool* db_;
  Bitmap* store_ = nullptr;
};

Env& TheEnv() {
  static Env env;
  return env;
}

void Throughput(benchmark::State& state, uint64_t n) {
  state.counters["elements_per_s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}

// Args: operands (0 temporary, 1 view), op, ratio.
void ObjectsCombine(benchmark::State& state) {
  Env& env = TheEnv();
  bool isView = state.range(0) == 1;
  Objects* a = env.Operand(isView, 1);
  Objects* b = env.Operand(isView, OtherOf(state.range(2)));
  Objects::Combine op = static_cast<Objects::Combine>(state.range(1));
  for (auto _ : state) {
    Objects* r = new Objects(env.session, a, b, op);
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    if (!r->IsOk()) std::abort();
    delete r;
    state.ResumeTiming();
  }
  Throughput(state, a->Size() + b->Size());
}

// Args: right operand (0 temporary, 1 view), op, ratio; the left one is a
// fresh temporary copy each time.
void ObjectsInPlace(benchmark::State& state) {
  Env& env = TheEnv();
  Objects* b = env.Operand(state.range(0) == 1, OtherOf(state.range(2)));
  int op = static_cast<int>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    Objects* a = new Objects(env.session);
    a->Copy(env.temp[1]);
    state.ResumeTiming();
    uint64_t n = op == 0 ? a->Union(b) : op == 1 ? a->Intersection(b) : a->Difference(b);
    benchmark::DoNotOptimize(n);
    state.PauseTiming();
    if (n == Bitmap::kNone) std::abort();
    delete a;
    state.ResumeTiming();
  }
  Throughput(state, env.temp[1]->Size() + b->Size());
}

// Arg: operands (0 temporary, 1 view).
void ObjectsIterate(benchmark::State& state) {
  Env& env = TheEnv();
  Objects* set = env.Operand(state.range(0) == 1, 1);
  for (auto _ : state) {
    uint64_t sum = 0;
    Objects::Iterator* it = set->GetIterator();
    for (uint64_t x = it->Next(); x != Bitmap::kNone; x = it->Next()) sum += x;
    delete it;
    benchmark::DoNotOptimize(sum);
  }
  Throughput(state, set->Size());
}

// A view walked in autocommit steps: the shared lock around each step.
void ObjectsIterateLocked(benchmark::State& state) {
  Env& env = TheEnv();
  Session* s = env.session;
  Objects* set = env.view[1];
  for (auto _ : state) {
    uint64_t sum = 0;
    s->LockS();
    Objects::Iterator* it = set->GetIterator();
    s->Unlock();
    for (;;) {
      s->LockS();
      bool more = it->HasNext();
      if (more) sum += it->Next();
      s->Unlock();
      if (!more) break;
    }
    delete it;
    benchmark::DoNotOptimize(sum);
  }
  Throughput(state, set->Size());
}

BENCHMARK(ObjectsCombine)
    ->ArgsProduct({{0, 1}, {0, 1, 2}, {1, 1000}})
    ->ArgNames({"view", "op", "ratio"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ObjectsInPlace)
    ->ArgsProduct({{0, 1}, {0, 1, 2}, {1, 1000}})
    ->ArgNames({"view", "op", "ratio"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ObjectsIterate)->Arg(0)->Arg(1)->ArgName("view")->Unit(benchmark::kMillisecond);
BENCHMARK(ObjectsIterateLocked)->Unit(benchmark::kMillisecond);

#ifdef KUV_BENCH_REFERENCE
const bool kRegistered = [] {
  if (!kuvbench::ReferenceLinked()) return false;
  benchmark::RegisterBenchmark("RefIterate", kuvbench::RefIterate)
      ->Unit(benchmark::kMillisecond);
  kuvbench::RegisterCombine("RefCombine", kuvbench::RefCombine);
  kuvbench::RegisterCombine("RefCombineInPlace", kuvbench::RefCombineInPlace);
  return true;
}();
#endif

}  // namespace
}  // namespace kuvcore
