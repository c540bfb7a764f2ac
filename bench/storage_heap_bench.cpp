// Buddy heap and segment costs over an in-memory storage with a pool large
// enough to keep every extent cached: heap alloc/free per operation with
// random sizes of 4 to 4096 bytes, heap pages per MB of live records after
// 1M random operations, and segment page alloc/free.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "core/storage/buddy_mem.h"
#include "core/storage/cache.h"
#include "core/storage/extent.h"
#include "core/storage/pool_persistent.h"
#include "core/storage/segment.h"
#include "core/storage/storage.h"
#include "core/storage/structure_mngr_temp.h"

namespace {

using namespace kuvcore;

// Extents kept in memory; nothing is evicted with the pool's budget.
class MemStorage : public Storage {
 public:
  MemStorage() : Storage(StorageConfig(), String(L"bench.db"), true, false, 0) {}
  bool Init() override { return true; }
  bool Alloc(void*, uint32_t& n) override {
    n = num_extents_.load();
    num_extents_.store(n + 1);
    return true;
  }
  bool Lock(void* buffer, uint32_t n, bool isNew) override {
    if (isNew) return true;
    auto it = extents_.find(n);
    if (it == extents_.end()) return false;
    std::memcpy(buffer, it->second.data(), kExtentBytes);
    return true;
  }
  bool Unlock(void* buffer, uint32_t n, bool dirty) override {
    if (dirty) Flush(buffer, n);
    return true;
  }
  bool Flush(void* buffer, uint32_t n) override {
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    extents_[n].assign(p, p + kExtentBytes);
    return true;
  }
  void Release(uint32_t) override {}

 private:
  std::map<uint32_t, std::vector<uint8_t>> extents_;
};

struct Env {
  Env() {
    CacheConfig c;
    c.SetPoolPersistentMinSize(1);
    c.SetPoolPersistentMaxSize(4096);
    cache.reset(new Cache(&data, &temp, c, uint64_t{8} << 30));
    pool.reset(cache->CreatePersistentPool());
  }
  ~Env() {
    pool.reset();
    cache.reset();
  }
  MemStorage data, temp;
  StructureMngrTemp mngr{nullptr};
  std::unique_ptr<Cache> cache;
  std::unique_ptr<PoolPersistent> pool;
};

// Random alloc and free at a steady population of about 2000 blocks.
void BM_HeapAllocFree(benchmark::State& state) {
  Env env;
  BuddyMem heap(env.pool.get(), &env.mngr, kNoSid);
  std::mt19937 rng(1);
  std::vector<uint64_t> live;
  for (int i = 0; i < 2000; ++i) {
    uint64_t a;
    Extent* e;
    heap.Alloc(4 + rng() % 4093, a, e);
    heap.UnpinPage(e);
    live.push_back(a);
  }
  for (auto _ : state) {
    size_t k = rng() % live.size();
    heap.Release(live[k]);
    uint64_t a;
    Extent* e;
    if (heap.Alloc(4 + rng() % 4093, a, e) != nullptr) heap.UnpinPage(e);
    live[k] = a;
  }
  state.SetItemsProcessed(state.iterations() * 2);  // one release, one alloc
  state.counters["ns_per_op"] = benchmark::Counter(
      static_cast<double>(state.iterations() * 2), benchmark::Counter::kIsRate |
                                                       benchmark::Counter::kInvert);
}
BENCHMARK(BM_HeapAllocFree);

// 1M random operations (60% alloc, 40% free) from empty; pages per MB live.
void BM_HeapPagesPerLiveMB(benchmark::State& state) {
  for (auto _ : state) {
    Env env;
    BuddyMem heap(env.pool.get(), &env.mngr, kNoSid);
    std::mt19937 rng(2);
    std::vector<std::pair<uint64_t, uint32_t>> live;
    uint64_t liveBytes = 0;
    for (int i = 0; i < 1000000; ++i) {
      if (live.empty() || rng() % 10 < 6) {
        uint32_t bytes = 4 + rng() % 4093;
        uint64_t a;
        Extent* e;
        if (heap.Alloc(bytes, a, e) == nullptr) continue;
        heap.UnpinPage(e);
        live.emplace_back(a, bytes);
        liveBytes += bytes;
      } else {
        size_t k = rng() % live.size();
        heap.Release(live[k].first);
        liveBytes -= live[k].second;
        live[k] = live.back();
        live.pop_back();
      }
    }
    double pages = static_cast<double>(heap.AllocatedUnits() / BuddyMem::kAddressWords);
    state.counters["pages"] = pages;
    state.counters["live_MB"] = liveBytes / 1048576.0;
    state.counters["pages_per_MB"] = pages / (liveBytes / 1048576.0);
  }
}
BENCHMARK(BM_HeapPagesPerLiveMB)->Iterations(1)->Unit(benchmark::kMillisecond);

// Segment page alloc and free of 4368-byte pages, all extents cached.
void BM_SegmentAllocFree(benchmark::State& state) {
  Env env;
  Segment seg(&env.mngr, kNoSid, env.pool.get(), 4368, MakeExtentType(kKindBTree));
  std::mt19937 rng(3);
  std::vector<uint64_t> live;
  for (int i = 0; i < 3000; ++i) {
    Extent* e;
    uint64_t p;
    seg.Alloc(e, false, p);
    live.push_back(p);
  }
  for (auto _ : state) {
    size_t k = rng() % live.size();
    seg.Free(live[k]);
    Extent* e;
    uint64_t p;
    seg.Alloc(e, false, p);
    live[k] = p;
  }
  state.SetItemsProcessed(state.iterations() * 2);
  state.counters["ns_per_op"] = benchmark::Counter(
      static_cast<double>(state.iterations() * 2), benchmark::Counter::kIsRate |
                                                       benchmark::Counter::kInvert);
  seg.StartDelete();
}
BENCHMARK(BM_SegmentAllocFree);

}  // namespace
