// The column names of the cache's statistics rows.
#include "core/storage/stats.h"

namespace kuvcore {

// The counters of one group in their order, each name prefixed by its group.
#define KUV_STATS_GROUP(N)                                                              \
  L"[Group" #N "] NumRequests", L"[Group" #N "] NumHits", L"[Group" #N "] NumRead",     \
      L"[Group" #N "] NumWritten", L"[Group" #N "] NumTotalExtents",                    \
      L"[Group" #N "] NumTotalPins", L"[Group" #N "] NumTotalCached",                   \
      L"[Group" #N "] NumRequestsTmp", L"[Group" #N "] NumHitsTmp",                     \
      L"[Group" #N "] NumReadTmp", L"[Group" #N "] NumWrittenTmp",                      \
      L"[Group" #N "] NumTotalExtentsTmp", L"[Group" #N "] NumTotalPinsTmp",            \
      L"[Group" #N "] NumTotalCachedTmp"

const wchar_t* const STATS_HEADER[kStatsColumns] = {
    L"PhysicalMemory", L"FreeMemory", L"Cache", L"Data", L"Temp", L"Read", L"Write",
    KUV_STATS_GROUP(0), KUV_STATS_GROUP(1), KUV_STATS_GROUP(2), KUV_STATS_GROUP(3),
    KUV_STATS_GROUP(4), KUV_STATS_GROUP(5), KUV_STATS_GROUP(6), KUV_STATS_GROUP(7),
    KUV_STATS_GROUP(8), KUV_STATS_GROUP(9), KUV_STATS_GROUP(10),
};

#undef KUV_STATS_GROUP

}  // namespace kuvcore
