// Cache configuration: defaults, loading by key and the printed form.
#include "core/storage/cache_config.h"

#include <cstdio>

#include "core/base/properties.h"

namespace kuvcore {

const wchar_t* const CacheConfig::PoolFrameSize = L"kuv.io.pool.frame.size";
const wchar_t* const CacheConfig::PoolPersistentMinSize = L"kuv.io.pool.persistent.minsize";
const wchar_t* const CacheConfig::PoolPersistentMaxSize = L"kuv.io.pool.persistent.maxsize";
const wchar_t* const CacheConfig::PoolTemporalMinSize = L"kuv.io.pool.temporal.minsize";
const wchar_t* const CacheConfig::PoolTemporalMaxSize = L"kuv.io.pool.temporal.maxsize";
const wchar_t* const CacheConfig::CacheMaxSize = L"kuv.io.cache.maxsize";
const wchar_t* const CacheConfig::StatisticsEnabled = L"kuv.cache.statistics";
const wchar_t* const CacheConfig::StatisticsFile = L"kuv.cache.statisticsFile";
const wchar_t* const CacheConfig::StatisticsSnapshotTime = L"kuv.cache.statisticsSnapshotTime";
const wchar_t* const CacheConfig::DefaultStatisticsFile = L"statistics.log";

CacheConfig::CacheConfig() : statistics_file_(DefaultStatisticsFile) {}

namespace {
// A negative number (a bad text gives one too, logged by the properties)
// keeps the current value: every field is unsigned.
uint32_t GetUnsigned(const Properties& props, const wchar_t* key, uint32_t current) {
  int32_t v = props.GetInt(key, static_cast<int32_t>(current));
  return v < 0 ? current : static_cast<uint32_t>(v);
}

// Keys and the file name go out one byte per character.
void PutWide(std::ostream& out, const wchar_t* text) {
  for (const wchar_t* p = text; *p; ++p) out.put(static_cast<char>(*p & 0xFF));
}

// Numbers through snprintf, so that no stream locale can group digits.
void PutSetting(std::ostream& out, const wchar_t* key, unsigned value, const char* unit) {
  char num[16];
  std::snprintf(num, sizeof num, "=%u", value);
  PutWide(out, key);
  out << num << unit;
}
}  // namespace

void CacheConfig::Load(const Properties& props) {
  frame_size_ = GetUnsigned(props, PoolFrameSize, frame_size_);
  persistent_min_ = GetUnsigned(props, PoolPersistentMinSize, persistent_min_);
  persistent_max_ = GetUnsigned(props, PoolPersistentMaxSize, persistent_max_);
  temporal_min_ = GetUnsigned(props, PoolTemporalMinSize, temporal_min_);
  temporal_max_ = GetUnsigned(props, PoolTemporalMaxSize, temporal_max_);
  cache_max_ = GetUnsigned(props, CacheMaxSize, cache_max_);
  statistics_ = props.GetBool(StatisticsEnabled, statistics_);
  statistics_file_ = props.Get(StatisticsFile, statistics_file_.c_str());
  snapshot_time_ = GetUnsigned(props, StatisticsSnapshotTime, snapshot_time_);
}

std::ostream& CacheConfig::Print(std::ostream& out) const {
  PutSetting(out, PoolFrameSize, frame_size_, "extents ");
  PutSetting(out, PoolPersistentMinSize, persistent_min_, "frames ");
  PutSetting(out, PoolPersistentMaxSize, persistent_max_, "frames ");
  PutSetting(out, PoolTemporalMinSize, temporal_min_, "frames ");
  PutSetting(out, PoolTemporalMaxSize, temporal_max_, "frames ");
  PutSetting(out, CacheMaxSize, cache_max_, "MB ");
  PutSetting(out, StatisticsEnabled, statistics_ ? 1 : 0, " ");
  PutWide(out, StatisticsFile);
  out << '=';
  PutWide(out, statistics_file_.c_str());
  out << ' ';
  PutSetting(out, StatisticsSnapshotTime, snapshot_time_, "msecs");
  return out;
}

}  // namespace kuvcore
