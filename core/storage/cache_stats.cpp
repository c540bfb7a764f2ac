// Cache statistics: the statistics file and timer of a cache, and the
// snapshot each row is made of.
#include <new>

#include "core/storage/cache.h"
#include "core/storage/file_stats_consumer.h"
#include "core/storage/stats_timer.h"

namespace kuvcore {

namespace {
typedef Cache::Statistics::StatsGroup Group;
static_assert(Cache::Statistics::kNumGroups == kStatsGroups, "one group per kind");
static_assert(Group::kNumCounters == kStatsGroupCounters, "the counters of a group");

// Counters of one period, reset by each snapshot; the others are running
// totals that go up and down.
bool IsPeriodCounter(unsigned c) {
  switch (c) {
    case Group::NumRequests: case Group::NumHits: case Group::NumRead: case Group::NumWritten:
    case Group::NumRequestsTmp: case Group::NumHitsTmp: case Group::NumReadTmp:
    case Group::NumWrittenTmp:
      return true;
    default:
      return false;
  }
}
}  // namespace

void Cache::StartStats() {
  consumer_ = new (std::nothrow) FileStatsConsumer(config_.GetStatisticsFile());
  if (consumer_ == nullptr) {
    LogFormat(LogLevel::kWarning, L"No memory for the statistics file; no rows are written.");
    return;
  }
  // One header line per opening, written before any row.
  consumer_->WriteHeader(STATS_HEADER, kStatsColumns);
  const uint32_t period = config_.GetStatisticsSnapshotTime();
  if (period == 0) return;
  timer_ = new (std::nothrow) StatsTimer(consumer_, period);
  if (timer_ == nullptr) {
    LogFormat(LogLevel::kWarning, L"No memory for the statistics timer; no rows are written.");
    return;
  }
  timer_->SetProducer(this);
  timer_->Start();
}

void Cache::StopStats() {
  if (timer_ != nullptr) {
    timer_->Finish();
    delete timer_;
    timer_ = nullptr;
  }
  delete consumer_;  // closes the file
  consumer_ = nullptr;
}

void Cache::CollectStats(CacheStats& out) {
  Statistics figures;
  GetStatistics(figures);
  static_cast<CacheFigures&>(out) = figures;
  if (out.counters == nullptr) return;
  for (unsigned g = 0; g < kStatsGroups; ++g) {
    uint32_t* row = out.counters + g * kStatsGroupCounters;
    for (unsigned c = 0; c < kStatsGroupCounters; ++c) {
      if (stats_.groups == nullptr) {
        row[c] = 0;
        continue;
      }
      std::atomic<uint32_t>& counter = stats_.groups[g].counters[c];
      // Taking and zeroing in one step loses no event of another thread.
      row[c] = IsPeriodCounter(c) ? counter.exchange(0, std::memory_order_relaxed)
                                  : counter.load(std::memory_order_relaxed);
    }
  }
}

void Cache::WriteStats(StatsConsumer& consumer) {
  uint32_t counters[kStatsGroups * kStatsGroupCounters];
  CacheStats snapshot;
  snapshot.counters = counters;
  CollectStats(snapshot);
  uint64_t values[kStatsColumns];
  values[0] = snapshot.physical;
  values[1] = snapshot.free;
  values[2] = snapshot.cache;
  values[3] = snapshot.data;
  values[4] = snapshot.temp;
  values[5] = snapshot.read;
  values[6] = snapshot.write;
  for (unsigned i = 0; i < kStatsGroups * kStatsGroupCounters; ++i)
    values[kStatsFigures + i] = counters[i];
  consumer.WriteRow(values, kStatsColumns);
}

}  // namespace kuvcore
