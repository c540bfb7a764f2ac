// Bitmap store against the public compressed-bitmap reference library, on
// the same data in one run: set (ascending, random), test, iterate,
// union / intersection / difference at size ratios 1:1 and 1:1000, and bytes
// per element at densities 1, 1/32 and 1/1024. The store works on a session
// pool with frames to spare, so no page is evicted.
//
// The data and the reference half are shared with the other bitmap
// benchmarks (bitmap_reference.h).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/base/string.h"
#include "core/index/bitmap.h"
#include "core/storage/cache.h"
#include "core/storage/eraser_config.h"
#include "core/storage/file_storage.h"
#include "core/storage/pool_temporary.h"
#include "core/storage/segment_eraser_temporary.h"
#include "core/storage/storage_config.h"
#include "core/storage/storage_mngr.h"
#include "core/storage/structure_mngr_temp.h"

#include "bench/bitmap_reference.h"

namespace {

using kuvbench::Ascending;
using kuvbench::Data;
using kuvbench::kN;
using kuvcore::Bitmap;

// A store on a session pool over a scratch temporary file.
class Store {
 public:
  Store() : eraser_(kuvcore::EraserConfig()), mngr_(&eraser_) {
    char dir[] = "/tmp/kuvbench.XXXXXX";
    dir_ = mkdtemp(dir) ? dir : "/tmp";
    kuvcore::String d, t;
    d.Set((dir_ + "/bench.kuv").c_str());
    t.Set((dir_ + "/bench.kuv.tmp").c_str());
    data_.reset(new kuvcore::FileStorage(scfg_, d, true, false, 0));
    temp_.reset(new kuvcore::FileStorage(scfg_, t, true, false, 0));
    if (!data_->Init() || !temp_->Init()) std::abort();
    temp_->SetExternalHolesManager(&holes_);
    kuvcore::CacheConfig c;
    c.SetPoolTemporalMinSize(16);
    cache_.reset(new kuvcore::Cache(data_.get(), temp_.get(), c, uint64_t{8} << 30));
    pool_.reset(cache_->CreateSessionPool());
    if (!pool_) std::abort();
    bm.reset(new Bitmap(pool_.get(), &mngr_, kuvcore::kNoSid));
    if (!bm->IsOk()) std::abort();
  }
  ~Store() {
    bm.reset();
    pool_.reset();
    cache_.reset();
    temp_.reset();
    data_.reset();
    unlink((dir_ + "/bench.kuv").c_str());
    unlink((dir_ + "/bench.kuv.tmp").c_str());
    rmdir(dir_.c_str());
  }
  uint64_t Build(const std::vector<uint64_t>& v) {
    uint64_t id = bm->Create();
    for (uint64_t x : v) bm->Set_NoLock(id, x);
    return id;
  }

  std::unique_ptr<Bitmap> bm;

 private:
  std::string dir_;
  kuvcore::StorageConfig scfg_;
  std::unique_ptr<kuvcore::FileStorage> data_, temp_;
  kuvcore::StorageMngrTemporary holes_;
  std::unique_ptr<kuvcore::Cache> cache_;
  std::unique_ptr<kuvcore::PoolTemporary> pool_;
  kuvcore::SegmentEraserTemporary eraser_;
  kuvcore::StructureMngrTemp mngr_;
};

Store& TheStore() {
  static Store s;
  return s;
}

// ---- this store ---------------------------------------------------------------

void KuvSet(benchmark::State& state) {
  Store& s = TheStore();
  const std::vector<uint64_t>& v = Data(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    uint64_t id = s.Build(v);
    benchmark::DoNotOptimize(id);
    state.PauseTiming();
    s.bm->Destroy_NoLock(id);
    state.ResumeTiming();
  }
  state.counters["ns_per_element"] = benchmark::Counter(
      static_cast<double>(v.size()), benchmark::Counter::kIsIterationInvariantRate |
                                         benchmark::Counter::kInvert);
}

void KuvTest(benchmark::State& state) {
  Store& s = TheStore();
  static uint64_t id = s.Build(Data(1));
  const std::vector<uint64_t>& probes = Data(2);
  for (auto _ : state) {
    uint64_t hits = 0;
    for (uint64_t x : probes) hits += s.bm->Test_NoLock(id, x);
    benchmark::DoNotOptimize(hits);
  }
  state.counters["ns_per_element"] = benchmark::Counter(
      static_cast<double>(probes.size()), benchmark::Counter::kIsIterationInvariantRate |
                                              benchmark::Counter::kInvert);
}

void KuvIterate(benchmark::State& state) {
  Store& s = TheStore();
  static uint64_t id = s.Build(Data(1));
  uint64_t n = s.bm->Count(id);
  for (auto _ : state) {
    uint64_t sum = 0;
    Bitmap::Iterator it(s.bm.get(), id);
    while (it.NextBit_NoLock()) sum += it.Current();
    benchmark::DoNotOptimize(sum);
  }
  state.counters["elements_per_s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}

void KuvCombine(benchmark::State& state) {
  Store& s = TheStore();
  static uint64_t a = s.Build(Data(1));
  static uint64_t b = s.Build(Data(2));
  static uint64_t small = s.Build(Data(3));
  int op = static_cast<int>(state.range(0));
  uint64_t other = state.range(1) == 1 ? b : small;
  uint64_t n = s.bm->Count(a) + s.bm->Count(other);
  for (auto _ : state) {
    uint64_t id = Bitmap::DoCombine_NoLock(op, s.bm.get(), s.bm.get(), a, s.bm.get(), other, 0);
    benchmark::DoNotOptimize(id);
    state.PauseTiming();
    s.bm->Destroy_NoLock(id);
    state.ResumeTiming();
  }
  state.counters["elements_per_s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}

void KuvBytes(benchmark::State& state) {
  uint64_t step = static_cast<uint64_t>(state.range(0));
  std::vector<uint64_t> v = Ascending(kN, step);
  Store fresh;
  uint64_t id = fresh.Build(v);
  for (auto _ : state) benchmark::DoNotOptimize(fresh.bm->Count(id));
  state.counters["bytes_per_element"] =
      static_cast<double>(fresh.bm->Bytes()) / static_cast<double>(v.size());
}

BENCHMARK(KuvSet)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->ArgName("random");
BENCHMARK(KuvTest)->Unit(benchmark::kMillisecond);
BENCHMARK(KuvIterate)->Unit(benchmark::kMillisecond);
BENCHMARK(KuvCombine)
    ->ArgsProduct({{0, 1, 2}, {1, 1000}})
    ->ArgNames({"op", "ratio"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(KuvBytes)->Arg(1)->Arg(32)->Arg(1024)->ArgName("step")->Iterations(1);

// ---- the reference ----------------------------------------------------------------

#ifdef KUV_BENCH_REFERENCE

using kuvbench::RefBuild;

void RefSet(benchmark::State& state) {
  const std::vector<uint64_t>& v = Data(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    roaring_bitmap_t* r = RefBuild(v);
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    roaring_bitmap_free(r);
    state.ResumeTiming();
  }
  state.counters["ns_per_element"] = benchmark::Counter(
      static_cast<double>(v.size()), benchmark::Counter::kIsIterationInvariantRate |
                                         benchmark::Counter::kInvert);
}

void RefTest(benchmark::State& state) {
  static roaring_bitmap_t* r = RefBuild(Data(1));
  const std::vector<uint64_t>& probes = Data(2);
  for (auto _ : state) {
    uint64_t hits = 0;
    for (uint64_t x : probes) hits += roaring_bitmap_contains(r, static_cast<uint32_t>(x));
    benchmark::DoNotOptimize(hits);
  }
  state.counters["ns_per_element"] = benchmark::Counter(
      static_cast<double>(probes.size()), benchmark::Counter::kIsIterationInvariantRate |
                                              benchmark::Counter::kInvert);
}

void RefBytes(benchmark::State& state) {
  uint64_t step = static_cast<uint64_t>(state.range(0));
  std::vector<uint64_t> v = Ascending(kN, step);
  roaring_bitmap_t* r = RefBuild(v);
  for (auto _ : state) benchmark::DoNotOptimize(roaring_bitmap_get_cardinality(r));
  state.counters["bytes_per_element"] =
      static_cast<double>(roaring_bitmap_portable_size_in_bytes(r)) / static_cast<double>(v.size());
  roaring_bitmap_run_optimize(r);
  state.counters["bytes_per_element_runs"] =
      static_cast<double>(roaring_bitmap_portable_size_in_bytes(r)) / static_cast<double>(v.size());
  roaring_bitmap_free(r);
}

// Registered only when the library is linked in.
const bool kRegistered = [] {
  if (!kuvbench::ReferenceLinked()) return false;
  benchmark::RegisterBenchmark("RefSet/random:0", RefSet)->Arg(0)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("RefSet/random:1", RefSet)->Arg(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("RefTest", RefTest)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("RefIterate", kuvbench::RefIterate)
      ->Unit(benchmark::kMillisecond);
  kuvbench::RegisterCombine("RefCombine", kuvbench::RefCombine);
  for (int step : {1, 32, 1024}) {
    std::string name = "RefBytes/step:" + std::to_string(step);
    benchmark::RegisterBenchmark(name.c_str(), RefBytes)->Arg(step)->Iterations(1);
  }
  return true;
}();

#endif  // KUV_BENCH_REFERENCE

}  // namespace
