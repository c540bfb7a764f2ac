// The statistics interfaces: a producer hands its figures to a consumer as
// one row of unsigned 64-bit values; the consumer writes the rows (and the
// header line naming their columns) wherever it keeps them. STATS_HEADER
// names the columns of the cache's rows.
#ifndef KUVCORE_STORAGE_STATS_H_
#define KUVCORE_STORAGE_STATS_H_

#include <cstdint>

namespace kuvcore {

class StatsConsumer;

class StatsProducer {
 public:
  virtual ~StatsProducer() {}
  // Takes a snapshot and hands it to the consumer as one row.
  virtual void WriteStats(StatsConsumer& consumer) = 0;
};

class StatsConsumer {
 public:
  virtual ~StatsConsumer() {}
  // Called on the timer thread when it starts and when it ends.
  virtual void OnThreadStart() = 0;
  virtual void OnThreadEnd() = 0;
  // Bracket each snapshot (and the final, empty one at stop).
  virtual void BeginSnapshot() = 0;
  virtual void EndSnapshot() = 0;
  virtual void WriteHeader(const wchar_t* const* names, unsigned count) = 0;
  virtual void WriteRow(const uint64_t* values, unsigned count) = 0;
};

// Columns of a cache row: seven figures in KB, then the 14 counters of each
// of the 11 groups.
const unsigned kStatsFigures = 7;
const unsigned kStatsGroups = 11;
const unsigned kStatsGroupCounters = 14;
const unsigned kStatsColumns = kStatsFigures + kStatsGroups * kStatsGroupCounters;  // 161

// "PhysicalMemory" ... "Write", "[Group0] NumRequests" ... "[Group10] NumTotalCachedTmp".
extern const wchar_t* const STATS_HEADER[kStatsColumns];

}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_STATS_H_
