// Extent pool costs: pin/unpin of an extent already in memory (per pair,
// with 1 to 8 threads sharing one persistent pool, each on an extent of its
// own, or all on one; in a session pool; with statistics counted), and
// eviction throughput with a working set twice the frame budget over a real
// file. The goal for the first: 8 threads at least 4 times the pairs per
// second of 1 thread.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/storage/basic_segment.h"
#include "core/storage/cache.h"
#include "core/storage/file_storage.h"
#include "core/storage/pool_persistent.h"
#include "core/storage/pool_temporary.h"

namespace kuvcore {
namespace {

// Just enough segment to own handles in a pool.
class BenchSegment : public BasicSegment {
 public:
  explicit BenchSegment(Pool* pool) : pool_(pool) {}
  Pool* GetPool() const override { return pool_; }
  StructureMngr* GetStructureMngr() const override { return nullptr; }
  uint32_t CountExtents() const override { return 0; }
  uint64_t CountPages() const override { return 0; }
  uint32_t CountAllocatedExtents() const override { return 0; }
  uint64_t CountAllocatedPages() const override { return 0; }
  uint32_t GetPageSize() const override { return kExtentPayloadBytes; }
  uint64_t Allocated() const override { return 0; }
  bool IsTemp() const override { return false; }
  void Clear() override {}
  void* Alloc(Extent*&, bool, uint64_t&) override { return nullptr; }
  void Free(uint64_t) override {}
  void* Pin(uint64_t, bool, Extent*&) override { return nullptr; }
  void Unpin(Extent*) override {}
  void SetDirty(Extent*) override {}
  uint64_t Flush() override { return 0; }
  uint64_t PreLoad() override { return 0; }
  uint64_t GetExtentType() const override { return MakeExtentType(kKindBitmap); }
  void ReleaseOneExtent() override {}
  void StartRelease() override {}
  void StartDelete() override {}

 private:
  Pool* pool_;
};

constexpr uint64_t kType = MakeExtentType(kKindBitmap);

// A file storage, cache and persistent (or session) pool of at most
// `frames` frames.
struct Rig {
  explicit Rig(uint32_t frames, bool session = false, bool stats = false) {
    char tmpl[] = "/tmp/kuvbench.XXXXXX";
    dir = mkdtemp(tmpl);
    std::wstring wpath(dir.begin(), dir.end());
    wpath += L"/bench.db";
    storage = std::make_unique<FileStorage>(StorageConfig(), String(wpath.c_str()), true, false, 0);
    storage->Init();
    CacheConfig cfg;
    cfg.SetPoolPersistentMinSize(1);
    cfg.SetPoolPersistentMaxSize(frames);
    cfg.SetPoolTemporalMinSize(1);
    cfg.SetPoolTemporalMaxSize(frames);
    if (stats) {
      // Counters only: no timer thread, the file in the scratch folder.
      cfg.SetStatisticsEnabled(true);
      cfg.SetStatisticsSnapshotTime(0);
      std::wstring spath(dir.begin(), dir.end());
      spath += L"/statistics.log";
      cfg.SetStatisticsFile(String(spath.c_str()));
    }
    cache = std::make_unique<Cache>(storage.get(), storage.get(), cfg, uint64_t{8} << 30);
    if (session) pool.reset(cache->CreateSessionPool());
    else pool.reset(cache->CreatePersistentPool());
    segment = std::make_unique<BenchSegment>(pool.get());
  }
  ~Rig() {
    for (Extent* e : handles) {
      pool->Clear(e, false);
      delete e;
    }
    segment.reset();
    pool.reset();
    cache.reset();
    storage.reset();
    unlink((dir + "/bench.db").c_str());
    unlink((dir + "/statistics.log").c_str());
    rmdir(dir.c_str());
  }
  Extent* NewHandle() {
    Extent* e = new Extent(segment.get());
    pool->Init(e);
    handles.push_back(e);
    return e;
  }
  std::string dir;
  std::unique_ptr<FileStorage> storage;
  std::unique_ptr<Cache> cache;
  std::unique_ptr<PoolPersistent> pool;
  std::unique_ptr<BenchSegment> segment;
  std::vector<Extent*> handles;
};

Rig* g_hot = nullptr;

// Pins and unpins one handle of *rig; both are looked up once every thread
// has passed the start barrier, so after thread 0's setup.
void HotLoop(benchmark::State& state, Rig* const* rig, size_t handle) {
  auto it = state.begin();
  const auto end = state.end();
  Pool* pool = (*rig)->pool.get();
  Extent* e = (*rig)->handles[handle % (*rig)->handles.size()];
  for (; it != end; ++it) {
    void* f = pool->Pin(e, false, kType);
    benchmark::DoNotOptimize(f);
    pool->Unpin(e);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PinUnpinCached(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_hot = new Rig(64);
    for (int i = 0; i < 16; ++i) {
      Extent* e = g_hot->NewHandle();
      g_hot->pool->Pin(e, true, kType);
      g_hot->pool->Unpin(e);
    }
  }
  HotLoop(state, &g_hot, static_cast<size_t>(state.thread_index()));
  if (state.thread_index() == 0) {
    delete g_hot;
    g_hot = nullptr;
  }
}
BENCHMARK(BM_PinUnpinCached)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// Every thread on the same extent (a root page everyone reads): the threads
// share the extent's pin count.
void BM_PinUnpinCachedSharedExtent(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_hot = new Rig(64);
    Extent* e = g_hot->NewHandle();
    g_hot->pool->Pin(e, true, kType);
    g_hot->pool->Unpin(e);
  }
  HotLoop(state, &g_hot, 0);
  if (state.thread_index() == 0) {
    delete g_hot;
    g_hot = nullptr;
  }
}
BENCHMARK(BM_PinUnpinCachedSharedExtent)->Threads(1)->Threads(8)->UseRealTime();

// One thread: a session pool (no lock), and a persistent pool counting
// statistics events.
void PinUnpinOne(benchmark::State& state, bool session, bool stats) {
  Rig rig(64, session, stats);
  Extent* e = rig.NewHandle();
  rig.pool->Pin(e, true, kType);
  rig.pool->Unpin(e);
  Rig* r = &rig;
  HotLoop(state, &r, 0);
}
void BM_PinUnpinCachedSession(benchmark::State& state) { PinUnpinOne(state, true, false); }
void BM_PinUnpinCachedStats(benchmark::State& state) { PinUnpinOne(state, false, true); }
BENCHMARK(BM_PinUnpinCachedSession);
BENCHMARK(BM_PinUnpinCachedStats);

// Every pin misses: the oldest extent (dirty) is written back and the next
// one read in. Bytes processed count the extents brought in.
void BM_EvictionThroughput(benchmark::State& state) {
  const uint32_t frames = static_cast<uint32_t>(state.range(0));
  Rig rig(frames);
  for (uint32_t i = 0; i < 2 * frames; ++i) {
    Extent* e = rig.NewHandle();
    rig.pool->Pin(e, true, kType);
    rig.pool->Unpin(e);
  }
  size_t next = 0;
  for (auto _ : state) {
    Extent* e = rig.handles[next];
    next = (next + 1) % rig.handles.size();
    uint8_t* f = static_cast<uint8_t*>(rig.pool->Pin(e, true, kType));
    if (f == nullptr) {
      state.SkipWithError("pin failed");
      break;
    }
    f[kExtentHeaderBytes] ^= 1;
    rig.pool->Unpin(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kExtentBytes);
}
BENCHMARK(BM_EvictionThroughput)->Arg(64)->Arg(1024);

}  // namespace
}  // namespace kuvcore
