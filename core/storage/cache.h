// Cache: one per open database. Creates the persistent pool and the session
// pools, keeps their registry and divides a budget of frames among them:
// while the budget lasts every pool that asks gets a frame; once it is spent
// a frame moves from the pool with the highest page-fault frequency figure
// (the one that needs frames least) to the asking pool. Also flushes and
// warms up the pools and keeps the memory and I/O figures of the database;
// with statistics enabled it writes them to the statistics file as well.
#ifndef KUVCORE_STORAGE_CACHE_H_
#define KUVCORE_STORAGE_CACHE_H_

#include <atomic>
#include <cstdint>
#include <map>

#include "core/base/log.h"
#include "core/base/mutex.h"
#include "core/storage/cache_config.h"
#include "core/storage/stats.h"
#include "core/storage/write_gate.h"

namespace kuvcore {

class DbHeader;
class Pool;
class PoolPersistent;
class PoolTemporary;
class Storage;
class FileStatsConsumer;
class StatsTimer;

// The cache's figures (KB): physical and free memory, the frames granted,
// the extents of the persistent and the session pools, and what was read
// and written.
struct CacheFigures {
  uint64_t physical = 0;
  uint64_t free = 0;
  uint64_t cache = 0;
  uint64_t data = 0;
  uint64_t temp = 0;
  uint64_t read = 0;
  uint64_t write = 0;
};

// One snapshot of the cache's figures and event counters.
struct CacheStats : CacheFigures {
  // kStatsGroups * kStatsGroupCounters counters, group by group; supplied
  // by the caller.
  uint32_t* counters = nullptr;
};

class Cache : public StatsProducer, public LogProducer {
 public:
  static const char* const LOGGER_NAME;  // "Cache"

  // Memory below this is kept for the rest of the process (KB)...
  static const uint64_t kReserveSmallKB = 131072;   // 128 MiB
  static const uint64_t kReserveLargeKB = 524288;   // 512 MiB
  // ...with the larger reserve above this physical memory (KB).
  static const uint64_t kLargeMemoryKB = 1048576;   // 1 GiB
  // What a 32-bit process can give its frames beside a JVM (MB).
  static const uint32_t kArch32CapMB = 1024;

  struct PoolInfo {
    uint32_t frames = 0;
    uint32_t minimum = 0;
    uint32_t requests = 0;
    uint32_t faults = 0;
    double pff = 0;
  };

  struct Statistics : CacheFigures {
    // Event counters of one group: persistent pool first, session pools
    // ("Tmp") after. Changed by atomic adds.
    struct StatsGroup {
      enum Counter {
        NumRequests,
        NumHits,
        NumRead,
        NumWritten,
        NumTotalExtents,
        NumTotalPins,
        NumTotalCached,
        NumRequestsTmp,
        NumHitsTmp,
        NumReadTmp,
        NumWrittenTmp,
        NumTotalExtentsTmp,
        NumTotalPinsTmp,
        NumTotalCachedTmp,
        kNumCounters
      };
      std::atomic<uint32_t> counters[kNumCounters] = {};
    };
    static const unsigned kNumGroups = 11;

    // kNumGroups groups while statistics are enabled, else null. Owned by
    // the cache's own record only; a copy made by GetStatistics leaves it null.
    StatsGroup* groups = nullptr;
  };

  // Physical memory from the platform.
  Cache(Storage* data, Storage* temp, const CacheConfig& config);
  // Physical memory given in bytes (tests size the budget with it).
  Cache(Storage* data, Storage* temp, const CacheConfig& config, uint64_t totalMemBytes);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The budget for a physical memory: free KB in *freeKB, frames returned.
  static uint32_t ComputeMaxFrames(uint64_t physicalKB, const CacheConfig& config,
                                   uint64_t* freeKB);

  // A new registered pool, or null (errno 36) when the budget cannot hold
  // its minimum beside the pools already registered, or memory ran out.
  PoolPersistent* CreatePersistentPool();
  PoolTemporary* CreateSessionPool();

  // Registers a fully built pool; false (errno 36) when memory ran out.
  bool AddPool(Pool* pool);
  // Removes the pool, returning its frames to the budget; waits for a walk
  // of the registry to end first.
  void ReleasePool(Pool* pool, uint32_t frames);
  // Whether the pool may take one more frame. Called inside the pool's
  // critical section.
  bool Alloc(Pool* pool);
  // Gives back frames taken by Alloc or ForceAlloc that the pool did not keep.
  void ReturnFrames(uint32_t frames);
  // Counts a frame taken beyond the budget (nothing could be evicted).
  void ForceAlloc() { granted_.fetch_add(1); }
  void CalculatePFF(PoolInfo* info) const;
  void UpdatePoolsInfo(uint64_t now);

  // Writes back the dirty extents of every persistent pool (no file sync),
  // with the write gate shut: every page that reaches the file is one its
  // writer left whole. True when every write succeeded; false with errno
  // 28 when one failed: those extents stay dirty for the next flush.
  bool Flush();
  // The same, then the database header, only when every write succeeded
  // (the file keeps the last header that matched what reached it), under
  // one shutting of the gate.
  bool Flush(DbHeader* header);
  // Writers of persistent pages pass the gate around each operation that
  // changes them (BeginWrite, EndWrite, or a WriteGate::Writer over
  // GetWriteGate()). Not re-entrant, and a writer inside never flushes.
  void BeginWrite() { gate_.EnterWriter(); }
  void EndWrite() { gate_.LeaveWriter(); }
  WriteGate& GetWriteGate() { return gate_; }
  // From now on the database file gets no more writes: dirty extents are
  // dropped unwritten at eviction, flush and close, and the header is not
  // written. For a database whose creation or opening failed, so that its
  // file stays as it was.
  void DropWrites();
  bool DropsWrites() const;
  // Warms up the persistent pools; session pools belong to their sessions'
  // threads and are left alone. The extents brought in.
  uint32_t PreLoad();
  // data, temp and cache figures; reads only atomic counts of session pools.
  void UpdateBasicStatistics();
  void GetStatistics(Statistics& out);

  // The figures and counters into out (its counters all zero while
  // statistics are off); the period counters start again from 0, the
  // running totals and the read and write figures go on.
  void CollectStats(CacheStats& out);
  // One row of CollectStats for the consumer.
  void WriteStats(StatsConsumer& consumer) override;

  const CacheConfig& GetConfig() const { return config_; }
  uint32_t GetMaxFrames() const { return max_frames_; }
  uint32_t GetGrantedFrames() const { return granted_.load(); }
  uint32_t GetReservedFrames() const { return reserved_; }
  uint32_t CountPools();

  // Event counting by the pools.
  bool StatisticsEnabled() const { return stats_.groups != nullptr; }
  void CountEvent(bool temporary, uint32_t kind, int counter, int delta) {
    if (stats_.groups == nullptr) return;
    int idx = counter + (temporary ? Statistics::StatsGroup::NumRequestsTmp : 0);
    stats_.groups[0].counters[idx].fetch_add(static_cast<uint32_t>(delta),
                                             std::memory_order_relaxed);
    if (kind >= 1 && kind < Statistics::kNumGroups)
      stats_.groups[kind].counters[idx].fetch_add(static_cast<uint32_t>(delta),
                                                  std::memory_order_relaxed);
  }
  void AddRead(uint64_t kb) { read_kb_.fetch_add(kb, std::memory_order_relaxed); }
  void AddWrite(uint64_t kb) { write_kb_.fetch_add(kb, std::memory_order_relaxed); }
  Statistics::StatsGroup* GetGroups() { return stats_.groups; }

 private:
  void Build(uint64_t totalMemBytes);
  // A pool of type P over storage, bounded by the configuration's minimum
  // and maximum frames for its kind, registered.
  template <class P>
  P* CreatePool(Storage* storage, uint32_t minSize, uint32_t maxSize);
  // The statistics file and its timer; StopStats ends them.
  void StartStats();
  void StopStats();
  // Copies the registry and counts a walk; EndWalk uncounts it.
  template <typename F>
  void Walk(F&& f);

  // Moves the requester's and the victim's books by one frame.
  void MoveFrame(PoolInfo* requester, PoolInfo* victim);

  CacheConfig config_;
  Storage* data_;
  Storage* temp_;
  Mutex mutex_;
  Statistics stats_;
  StatsTimer* timer_ = nullptr;
  FileStatsConsumer* consumer_ = nullptr;
  uint32_t max_frames_ = 0;
  std::map<Pool*, PoolInfo*> registry_;
  bool has_average_ = false;
  double average_pff_ = 0;
  uint32_t positive_pools_ = 0;
  Pool* victim_ = nullptr;
  PoolInfo* victim_info_ = nullptr;
  std::atomic<uint32_t> granted_{0};
  uint64_t last_refresh_ = 0;
  std::atomic<uint32_t> reserved_{0};
  uint32_t walks_ = 0;
  std::atomic<uint64_t> read_kb_{0};
  std::atomic<uint64_t> write_kb_{0};
  WriteGate gate_;
};

}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_CACHE_H_
