// Session and transaction-lock costs against their references, in one run:
// - LockS/Unlock and LockX/Unlock of one session, uncontended, against a
//   pthread mutex lock/unlock pair (in a process that has had a thread);
// - shared LockS/Unlock from 2, 4 and 8 threads (a session each) against
//   std::shared_mutex lock_shared/unlock_shared;
// - the longest wait of a writer among 8 reader threads (counter
//   max_wait_us);
// - a session's open and close against CreateSessionPool and its release;
// - Flush of 1,000 dirty extents against writing the same 64 MB to a raw
//   file in the same directory (no sync), and WarmUp of 1,000 extents
//   against reading that raw file; each also against the raw transfer
//   between the file and 1,000 buffers of their own (the memory a flush
//   and a warm-up of frames touch).
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/graph/graph_pool.h"
#include "core/graph/kuv.h"
#include "core/graph/session.h"
#include "core/storage/cache.h"
#include "core/storage/pool_temporary.h"
#include "core/storage/structure_mngr.h"
#include "core/storage/structure_mngr_dynamic.h"

namespace kuvcore {
namespace {

constexpr int kExtents = 1000;
constexpr uint32_t kRecordBytes = 60000;  // one heap page, so one extent each

std::string TempDir() {
  char tmpl[] = "/tmp/kuvsessionbench.XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d != nullptr ? d : "/tmp";
}

String Wide(const std::string& s) {
  String w;
  w.Set(s.c_str());
  return w;
}

KUVConfig BenchConfig() {
  KUVConfig c;
  c.GetCacheConfig().SetPoolPersistentMinSize(16);
  c.GetCacheConfig().SetPoolPersistentMaxSize(2 * kExtents);
  c.GetCacheConfig().SetPoolTemporalMinSize(16);
  c.GetCacheConfig().SetCacheMaxSize(512);
  return c;
}

// One database with a session per thread, shared by the lock benchmarks.
struct LockRig {
  LockRig() : dir(TempDir()), kuv(BenchConfig()) {
    db = kuv.Create(Wide(dir + "/lock.kuv"), nullptr);
    for (int i = 0; i < 9; ++i) sessions.push_back(db->NewSession());
  }
  ~LockRig() {
    for (Session* s : sessions) delete s;
    delete db;
    rmdir(dir.c_str());
  }
  std::string dir;
  KUV kuv;
  GraphPool* db;
  std::vector<Session*> sessions;
};

LockRig& Rig() {
  static LockRig* rig = new LockRig();  // lives until the process ends
  return *rig;
}

// The C library leaves out the atomic instructions of a mutex for as long
// as the process has never had a second thread; the engine always runs
// beside the JVM's threads, so the reference is measured in a process that
// has had one.
void EnsureThreaded() {
  static const bool threaded = [] {
    std::thread([] {}).join();
    return true;
  }();
  benchmark::DoNotOptimize(threaded);
}

void BM_MutexPair(benchmark::State& state) {
  EnsureThreaded();
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  for (auto _ : state) {
    pthread_mutex_lock(&m);
    benchmark::ClobberMemory();
    pthread_mutex_unlock(&m);
  }
}
BENCHMARK(BM_MutexPair);

void BM_LockSUnlock(benchmark::State& state) {
  Session* s = Rig().sessions[0];
  for (auto _ : state) {
    s->LockS();
    benchmark::ClobberMemory();
    s->Unlock();
  }
}
BENCHMARK(BM_LockSUnlock);

void BM_LockXUnlock(benchmark::State& state) {
  Session* s = Rig().sessions[0];
  for (auto _ : state) {
    s->LockX();
    benchmark::ClobberMemory();
    s->Unlock();
  }
}
BENCHMARK(BM_LockXUnlock);

std::shared_mutex g_shared;

void BM_SharedMutexShared(benchmark::State& state) {
  for (auto _ : state) {
    g_shared.lock_shared();
    benchmark::ClobberMemory();
    g_shared.unlock_shared();
  }
}
BENCHMARK(BM_SharedMutexShared)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void BM_LockSShared(benchmark::State& state) {
  Session* s = Rig().sessions[state.thread_index()];
  for (auto _ : state) {
    s->LockS();
    benchmark::ClobberMemory();
    s->Unlock();
  }
}
BENCHMARK(BM_LockSShared)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// 8 readers loop on the shared lock; one writer takes the exclusive lock
// repeatedly and keeps its longest wait.
void BM_WriterWaitAmongReaders(benchmark::State& state) {
  LockRig& rig = Rig();
  double worst_us = 0;
  uint64_t writes = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i) {
      readers.emplace_back([&, i] {
        Session* s = rig.sessions[i];
        while (!stop.load(std::memory_order_relaxed)) {
          s->LockS();
          s->Unlock();
        }
      });
    }
    Session* w = rig.sessions[8];
    for (int k = 0; k < 200; ++k) {
      auto t0 = std::chrono::steady_clock::now();
      w->LockX();
      auto t1 = std::chrono::steady_clock::now();
      w->Unlock();
      worst_us = std::max(worst_us, std::chrono::duration<double, std::micro>(t1 - t0).count());
      ++writes;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    stop = true;
    for (auto& t : readers) t.join();
  }
  state.counters["max_wait_us"] = worst_us;
  state.counters["writes"] = static_cast<double>(writes);
}
BENCHMARK(BM_WriterWaitAmongReaders)->Iterations(3)->UseRealTime();

void BM_SessionOpenClose(benchmark::State& state) {
  GraphPool* db = Rig().db;
  for (auto _ : state) {
    Session* s = db->NewSession();
    benchmark::DoNotOptimize(s);
    delete s;
  }
}
BENCHMARK(BM_SessionOpenClose);

void BM_SessionPoolAlone(benchmark::State& state) {
  Cache* cache = Rig().db->GetCache();
  for (auto _ : state) {
    PoolTemporary* p = cache->CreateSessionPool();
    benchmark::DoNotOptimize(p);
    delete p;
  }
}
BENCHMARK(BM_SessionPoolAlone);

// A database of kExtents records of one extent each.
struct FileRig {
  FileRig() : dir(TempDir()), path(dir + "/flush.kuv"), raw(dir + "/raw.bin") {
    KUV kuv(BenchConfig());
    GraphPool* db = kuv.Create(Wide(path), nullptr);
    StructureMngr* m = db->GetStorage().GetDynamicMngr();
    for (int i = 0; i < kExtents; ++i) sids.push_back(m->Alloc(kRecordBytes));
    delete db;
    buffer.assign(65536, 0x5A);
  }
  ~FileRig() {
    unlink(path.c_str());
    unlink(raw.c_str());
    rmdir(dir.c_str());
  }
  void Dirty(GraphPool* db, uint32_t round) {
    StructureMngr* m = db->GetStorage().GetDynamicMngr();
    for (uint64_t sid : sids) {
      Extent* h = nullptr;
      uint8_t* r = static_cast<uint8_t*>(m->Lock(sid, h));
      if (r == nullptr) std::abort();
      std::memset(r, static_cast<int>(round), 64);
      m->MarkDirty(h);
      m->Unlock(h);
    }
  }
  std::string dir, path, raw;
  std::vector<uint64_t> sids;
  std::vector<char> buffer;
};

void BM_FlushDirtyExtents(benchmark::State& state) {
  FileRig rig;
  KUV kuv(BenchConfig());
  GraphPool* db = kuv.Open(Wide(rig.path), false);
  uint32_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rig.Dirty(db, ++round);
    state.ResumeTiming();
    db->Flush();
  }
  delete db;
  state.SetBytesProcessed(state.iterations() * int64_t{kExtents} * 65536);
}
BENCHMARK(BM_FlushDirtyExtents)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawWrite64MB(benchmark::State& state) {
  FileRig rig;
  FILE* f = std::fopen(rig.raw.c_str(), "w+b");
  std::setvbuf(f, nullptr, _IONBF, 0);
  for (auto _ : state) {
    std::fseek(f, 0, SEEK_SET);
    for (int i = 0; i < kExtents; ++i) std::fwrite(rig.buffer.data(), 1, 65536, f);
  }
  std::fclose(f);
  state.SetBytesProcessed(state.iterations() * int64_t{kExtents} * 65536);
}
BENCHMARK(BM_RawWrite64MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same 64 MB written from 1,000 buffers of their own, as a flush
// writes its frames: the copy reads 64 MB of memory that is not in the
// processor's caches, where the raw write above reads one 64 KB buffer
// 1,000 times.
void BM_RawWrite64MBFromBuffers(benchmark::State& state) {
  FileRig rig;
  std::vector<std::vector<char>> frames(kExtents, std::vector<char>(65536, 0x5A));
  FILE* f = std::fopen(rig.raw.c_str(), "w+b");
  std::setvbuf(f, nullptr, _IONBF, 0);
  for (auto _ : state) {
    std::fseek(f, 0, SEEK_SET);
    for (int i = 0; i < kExtents; ++i) std::fwrite(frames[i].data(), 1, 65536, f);
  }
  std::fclose(f);
  state.SetBytesProcessed(state.iterations() * int64_t{kExtents} * 65536);
}
BENCHMARK(BM_RawWrite64MBFromBuffers)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WarmUpExtents(benchmark::State& state) {
  FileRig rig;
  uint32_t loaded = 0;
  for (auto _ : state) {
    state.PauseTiming();
    KUV kuv(BenchConfig());
    GraphPool* db = kuv.Open(Wide(rig.path), true);
    state.ResumeTiming();
    loaded = db->WarmUp();
    state.PauseTiming();
    delete db;
    state.ResumeTiming();
  }
  state.counters["extents"] = loaded;
  state.SetBytesProcessed(state.iterations() * int64_t{kExtents} * 65536);
}
BENCHMARK(BM_WarmUpExtents)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawRead64MB(benchmark::State& state) {
  FileRig rig;
  FILE* f = std::fopen(rig.raw.c_str(), "w+b");
  std::setvbuf(f, nullptr, _IONBF, 0);
  for (int i = 0; i < kExtents; ++i) std::fwrite(rig.buffer.data(), 1, 65536, f);
  for (auto _ : state) {
    std::fseek(f, 0, SEEK_SET);
    for (int i = 0; i < kExtents; ++i) {
      size_t n = std::fread(rig.buffer.data(), 1, 65536, f);
      benchmark::DoNotOptimize(n);
    }
  }
  std::fclose(f);
  state.SetBytesProcessed(state.iterations() * int64_t{kExtents} * 65536);
}
BENCHMARK(BM_RawRead64MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The raw read into 1,000 buffers allocated for it, as a warm-up reads
// into frames a newly opened database allocates: the memory is new to the
// process each time, as the frames are.
void BM_RawRead64MBIntoNewBuffers(benchmark::State& state) {
  FileRig rig;
  FILE* f = std::fopen(rig.raw.c_str(), "w+b");
  std::setvbuf(f, nullptr, _IONBF, 0);
  for (int i = 0; i < kExtents; ++i) std::fwrite(rig.buffer.data(), 1, 65536, f);
  for (auto _ : state) {
    std::vector<char*> frames;
    for (int i = 0; i < kExtents; ++i) frames.push_back(new char[65536]);
    std::fseek(f, 0, SEEK_SET);
    for (int i = 0; i < kExtents; ++i) {
      size_t n = std::fread(frames[i], 1, 65536, f);
      benchmark::DoNotOptimize(n);
    }
    state.PauseTiming();
    for (char* b : frames) delete[] b;
    state.ResumeTiming();
  }
  std::fclose(f);
  state.SetBytesProcessed(state.iterations() * int64_t{kExtents} * 65536);
}
BENCHMARK(BM_RawRead64MBIntoNewBuffers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kuvcore
