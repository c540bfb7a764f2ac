// Bitmap store against the public compressed-bitmap reference library
// (CRoaring), on the same data in one run, at 1M and at 10M elements: set
// (ascending, random), test, iterate, union / intersection / difference at
// size ratios 1:1 and 1:1000, and bytes per element at densities 1, 1/32 and
// 1/1024. The store works on a session pool with frames to spare, so no
// page is evicted. Each Kuv<Row>/<args> has its Ref<Row>/<args> twin;
// bench/bench_table.py turns a JSON run into the table of ratios. The
// reference library's declarations come from bitmap_reference.h; the data
// here are those of its 1M sets, and the same made at 10M.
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

using kuvcore::Bitmap;

// Elements of the large sets by size argument: 1 for 1M, 10 for 10M.
uint64_t Elements(int64_t millions) { return static_cast<uint64_t>(millions) * 1000000; }

// A store on a session pool over a scratch temporary file.
class Store {
 public:
  // Builds bottom up: storages, then the cache over them, then the pool, then the bitmaps over the
  // pool. mngr_ takes the address of eraser_, so eraser_ must stay declared before it.
  Store() : eraser_(kuvcore::EraserConfig()), mngr_(&eraser_) {
    char dir[] = "/tmp/kuvbench.XXXXXX";
    dir_ = mkdtemp(dir) ? dir : "/tmp";
    kuvcore::String d, t;
    d.Set((dir_ + "/bench.kuv").c_str());
    t.Set((dir_ + "/bench.kuv.tmp").c_str());
    data_.reset(new kuvcore::FileStorage(scfg_, d, true, false, 0));
    temp_.reset(new kuvcore::FileStorage(scfg_, t, true, false, 0));
    if (!data_->Init() || !temp_->Init()) std::abort();
    // temp_ is given the address of holes_, which must outlive it; the destructor resets temp_
    // while holes_ still exists.
    temp_->SetExternalHolesManager(&holes_);
    kuvcore::CacheConfig c;
    c.SetPoolTemporalMinSize(16);
    // The operand is 64 bits wide because 8 << 30 is 8,589,934,592 (8 GiB), too large for an int.
    cache_.reset(new kuvcore::Cache(data_.get(), temp_.get(), c, uint64_t{8} << 30));
    pool_.reset(cache_->CreateSessionPool());
    if (!pool_) std::abort();
    bm.reset(new Bitmap(pool_.get(), &mngr_, kuvcore::kNoSid));
    if (!bm->IsOk()) std::abort();
  }
  // Each object goes before the ones it points to. The implicit order would not do: bm is the
  // first member and would be destroyed last, after its pool and manager. The files are unlinked
  // before rmdir, which removes only an empty directory.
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
  // The caller owns the returned id: KuvSet destroys its own, KuvBuilt keeps them for the life of
  // the store. A repeated oid sets the same bit again, so the bitmap can hold fewer elements than
  // v.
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

// Made on first use and kept until exit, so that ids cached by KuvBuilt stay valid from one
// benchmark to the next. An id means something only in the store that created it.
Store& TheStore() {
  static Store s;
  return s;
}

// The density is 1/step: n = 4 and step = 32 give 0, 32, 64, 96.
std::vector<uint64_t> Ascending(uint64_t n, uint64_t step = 1) {
  std::vector<uint64_t> v;
  v.reserve(n);
  for (uint64_t i = 0; i < n; ++i) v.push_back(i * step);
  return v;
}

// Draws with replacement, so oids can repeat: 1M draws from a span of 32M leave about 984,500
// distinct ones. The fixed seed gives both sides the same oids in every run.
std::vector<uint64_t> RandomOids(uint64_t n, uint64_t span, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> v;
  v.reserve(n);
  for (uint64_t i = 0; i < n; ++i) v.push_back(rng() % span);
  return v;
}

// The values index DataSet::sets and the caches of built bitmaps, so they must follow the order of
// the initializer in DataSet.
enum Which { kAscending = 0, kRandom = 1, kRandom2 = 2, kSmall = 3 };

// The oids of one size: ascending, two random sets at density 1/32 and a
// random set a thousandth as large. Made once per size.
struct DataSet {
  // For n = 1M the random sets span 32M oids and the small one has 1,000 draws. At 10M the vectors
  // take about 240 MB.
  explicit DataSet(uint64_t n)
      : sets{Ascending(n), RandomOids(n, n * 32, 1), RandomOids(n, n * 32, 2),
             RandomOids(n / 1000, n * 32, 3)} {}
  std::vector<uint64_t> sets[4];
};

const std::vector<uint64_t>& Data(int64_t millions, int which) {
  static DataSet one(Elements(1));
  if (millions == 1) return one.sets[which];
  // Reached only for a size other than 1, so a run filtered to the 1M rows never pays for the 10M
  // sets.
  static DataSet ten(Elements(10));
  return ten.sets[which];
}

// Counts the calls made, repeated oids included, which suits Set and Test; Iterate and Combine
// divide by the distinct count instead.
double PerElement(const std::vector<uint64_t>& v) { return static_cast<double>(v.size()); }

// n is the work of one iteration. The library multiplies it by the iterations, divides by the time
// and inverts: 1M elements, 10 iterations and 0.05 s give 5e-9 seconds, which is 5 ns per element.
void NsPerElement(benchmark::State& state, double n) {
  state.counters["ns_per_element"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// ---- this store ---------------------------------------------------------------

// The bitmaps the reading rows share, built once per size.
uint64_t KuvBuilt(int64_t millions, int which) {
  // kNone marks a bitmap not built yet. The first index is 0 for 1M and 1 for 10M, the second a
  // Which.
  static uint64_t ids[2][4] = {{Bitmap::kNone, Bitmap::kNone, Bitmap::kNone, Bitmap::kNone},
                               {Bitmap::kNone, Bitmap::kNone, Bitmap::kNone, Bitmap::kNone}};
  uint64_t& id = ids[millions == 1 ? 0 : 1][which];
  // Callers fetch the id before their timed loop, so the build is not measured. Later rows read
  // the same bitmap, so none may change or destroy it.
  if (id == Bitmap::kNone) id = TheStore().Build(Data(millions, which));
  return id;
}

// Creation and insertion are timed together. Destroying the bitmap outside the timing keeps the
// shared store from gaining one more per iteration.
void KuvSet(benchmark::State& state) {
  Store& s = TheStore();
  const std::vector<uint64_t>& v = Data(state.range(0), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    uint64_t id = s.Build(v);
    benchmark::DoNotOptimize(id);
    state.PauseTiming();
    s.bm->Destroy_NoLock(id);
    state.ResumeTiming();
  }
  NsPerElement(state, PerElement(v));
}

// Probes come from the other random set over the same span, so most miss: about 3 in 100 find
// their bit.
void KuvTest(benchmark::State& state) {
  Store& s = TheStore();
  const uint64_t id = KuvBuilt(state.range(0), kRandom);
  const std::vector<uint64_t>& probes = Data(state.range(0), kRandom2);
  for (auto _ : state) {
    uint64_t hits = 0;
    for (uint64_t x : probes) hits += s.bm->Test_NoLock(id, x);
    benchmark::DoNotOptimize(hits);
  }
  NsPerElement(state, PerElement(probes));
}

void KuvIterate(benchmark::State& state) {
  Store& s = TheStore();
  const uint64_t id = KuvBuilt(state.range(0), kRandom);
  uint64_t n = s.bm->Count(id);
  for (auto _ : state) {
    uint64_t sum = 0;
    // A new iterator for each pass, as the loop runs the last one to its end; its construction is
    // timed.
    Bitmap::Iterator it(s.bm.get(), id);
    while (it.NextBit_NoLock()) sum += it.Current();
    benchmark::DoNotOptimize(sum);
  }
  NsPerElement(state, static_cast<double>(n));
}

// n adds the sizes of both operands, so the figure is per input element, not per element of the
// result. At 1M it is about 1.97M for ratio 1 and 985,500 for ratio 1000.
void KuvCombine(benchmark::State& state) {
  Store& s = TheStore();
  const uint64_t a = KuvBuilt(state.range(0), kRandom);
  const uint64_t other = KuvBuilt(state.range(0), state.range(2) == 1 ? kRandom2 : kSmall);
  int op = static_cast<int>(state.range(1));
  uint64_t n = s.bm->Count(a) + s.bm->Count(other);
  for (auto _ : state) {
    uint64_t id = Bitmap::DoCombine_NoLock(op, s.bm.get(), s.bm.get(), a, s.bm.get(), other, 0);
    benchmark::DoNotOptimize(id);
    state.PauseTiming();
    s.bm->Destroy_NoLock(id);
    state.ResumeTiming();
  }
  NsPerElement(state, static_cast<double>(n));
}

// Bytes() takes no id, so the bitmap gets a store of its own, apart from those in TheStore(). The
// loop is there only to run the benchmark; the counter is the result.
void KuvBytes(benchmark::State& state) {
  uint64_t step = static_cast<uint64_t>(state.range(0));
  std::vector<uint64_t> v = Ascending(Elements(1), step);
  Store fresh;
  uint64_t id = fresh.Build(v);
  for (auto _ : state) benchmark::DoNotOptimize(fresh.bm->Count(id));
  state.counters["bytes_per_element"] =
      static_cast<double>(fresh.bm->Bytes()) / static_cast<double>(v.size());
}

// ---- the reference ----------------------------------------------------------------

#ifdef KUV_BENCH_REFERENCE

using kuvbench::RefAccumulate;
using kuvbench::RefBuild;
using kuvbench::RefCombineLoop;

// A null entry means not built yet. The bitmaps are shared by the reading rows and never freed.
roaring_bitmap_t* RefBuilt(int64_t millions, int which) {
  static roaring_bitmap_t* built[2][4] = {};
  roaring_bitmap_t*& r = built[millions == 1 ? 0 : 1][which];
  if (r == nullptr) r = RefBuild(Data(millions, which));
  return r;
}

void RefSet(benchmark::State& state) {
  const std::vector<uint64_t>& v = Data(state.range(0), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    roaring_bitmap_t* r = RefBuild(v);
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    roaring_bitmap_free(r);
    state.ResumeTiming();
  }
  NsPerElement(state, PerElement(v));
}

void RefTest(benchmark::State& state) {
  roaring_bitmap_t* r = RefBuilt(state.range(0), kRandom);
  const std::vector<uint64_t>& probes = Data(state.range(0), kRandom2);
  for (auto _ : state) {
    uint64_t hits = 0;
    // The narrowing loses nothing: the largest oid drawn at 10M is below 320,000,000, well within
    // 32 bits.
    for (uint64_t x : probes) hits += roaring_bitmap_contains(r, static_cast<uint32_t>(x));
    benchmark::DoNotOptimize(hits);
  }
  NsPerElement(state, PerElement(probes));
}

void RefIterate(benchmark::State& state) {
  roaring_bitmap_t* r = RefBuilt(state.range(0), kRandom);
  uint64_t n = roaring_bitmap_get_cardinality(r);
  for (auto _ : state) {
    uint64_t sum = 0;
    roaring_iterate(r, RefAccumulate, &sum);
    benchmark::DoNotOptimize(sum);
  }
  NsPerElement(state, static_cast<double>(n));
}

void RefCombine(benchmark::State& state) {
  roaring_bitmap_t* a = RefBuilt(state.range(0), kRandom);
  roaring_bitmap_t* other = RefBuilt(state.range(0), state.range(2) == 1 ? kRandom2 : kSmall);
  int op = static_cast<int>(state.range(1));
  uint64_t n = roaring_bitmap_get_cardinality(a) + roaring_bitmap_get_cardinality(other);
  RefCombineLoop(state, a, other, op);
  NsPerElement(state, static_cast<double>(n));
}

// The size is that of the portable serialized form, not of the memory in use.
void RefBytes(benchmark::State& state) {
  uint64_t step = static_cast<uint64_t>(state.range(0));
  std::vector<uint64_t> v = Ascending(Elements(1), step);
  roaring_bitmap_t* r = RefBuild(v);
  for (auto _ : state) benchmark::DoNotOptimize(roaring_bitmap_get_cardinality(r));
  state.counters["bytes_per_element"] =
      static_cast<double>(roaring_bitmap_portable_size_in_bytes(r)) / static_cast<double>(v.size());
  // Changes r in place, so the plain size has to be taken before this call.
  roaring_bitmap_run_optimize(r);
  state.counters["bytes_per_element_runs"] =
      static_cast<double>(roaring_bitmap_portable_size_in_bytes(r)) / static_cast<double>(v.size());
  roaring_bitmap_free(r);
}

#endif  // KUV_BENCH_REFERENCE

// Every row is registered next to its twin, so that both run side by side
// under the same load.
using Body = void (*)(benchmark::State&);

// args and names pair up by position, giving names such as KuvCombine/M:1/op:0/ratio:1000.
void Row(const std::string& name, Body kuv, Body ref, const std::vector<int64_t>& args,
         const std::vector<std::string>& names) {
  auto add = [&](const std::string& side, Body body) {
    auto* b = benchmark::RegisterBenchmark((side + name).c_str(), body)->Args(args)->ArgNames(names);
    // The size does not depend on the time, so one iteration is enough.
    if (name == "Bytes") {
      b->Iterations(1);
    } else {
      b->Unit(benchmark::kMillisecond);
    }
  };
  add("Kuv", kuv);
  if (kuvbench::ReferenceLinked() && ref != nullptr) add("Ref", ref);
}

// The initializer runs during static initialization, before main, so the rows exist when the
// benchmarks are started; the value itself carries nothing.
const bool kRegistered = [] {
#ifdef KUV_BENCH_REFERENCE
  const Body refSet = RefSet, refTest = RefTest, refIterate = RefIterate, refCombine = RefCombine,
             refBytes = RefBytes;
#else
  // Null bodies let the loops below compile without the library's header; Row then skips the twin.
  const Body refSet = nullptr, refTest = nullptr, refIterate = nullptr, refCombine = nullptr,
             refBytes = nullptr;
#endif
  // Each size gives ten rows: two Set, one Test, one Iterate and six Combine.
  for (int64_t m : {1, 10}) {
    for (int64_t kind : {kAscending, kRandom}) Row("Set", KuvSet, refSet, {m, kind}, {"M", "random"});
    Row("Test", KuvTest, refTest, {m}, {"M"});
    Row("Iterate", KuvIterate, refIterate, {m}, {"M"});
    for (int64_t ratio : {1, 1000}) {
      for (int64_t op : {0, 1, 2}) Row("Combine", KuvCombine, refCombine, {m, op, ratio}, {"M", "op", "ratio"});
    }
  }
  // Always 1M elements, so only the spread changes; at step 1024 the largest oid is 1,023,998,976,
  // which still fits the reference's 32 bits.
  for (int64_t step : {1, 32, 1024}) Row("Bytes", KuvBytes, refBytes, {step}, {"step"});
  return true;
}();

}  // namespace
