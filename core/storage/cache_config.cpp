// Cache configuration: defaults, loading by key and the printed form.
#include "core/storage/cache_config.h"

#include "core/base/properties.h"
#include "core/storage/config_setting.h"

namespace kuvcore {

// Ties each setting to its key: the constructor starts from the defaults, Load overwrites them
// from properties and Print writes them back under the same keys in the same order. Load hands
// each field's current value over as the fallback, so a key that is absent leaves earlier choices
// standing. Several property sets can therefore be loaded one after another, with the later ones
// winning.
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

// Only the file name needs setting here; the other fields take their defaults in the class. The
// name constant is a pointer to a literal, initialized at compile time, so it is ready even for a
// configuration built during static initialization.
CacheConfig::CacheConfig() : statistics_file_(DefaultStatisticsFile) {}

void CacheConfig::Load(const Properties& props) {
  // A negative number keeps the current value and 0 is stored as given: a minimum of 64 stays 64
  // for "-5" and becomes 0 for "0".
  frame_size_ = setting::LoadUnsigned(props, PoolFrameSize, frame_size_);
  persistent_min_ = setting::LoadUnsigned(props, PoolPersistentMinSize, persistent_min_);
  persistent_max_ = setting::LoadUnsigned(props, PoolPersistentMaxSize, persistent_max_);
  temporal_min_ = setting::LoadUnsigned(props, PoolTemporalMinSize, temporal_min_);
  temporal_max_ = setting::LoadUnsigned(props, PoolTemporalMaxSize, temporal_max_);
  cache_max_ = setting::LoadUnsigned(props, CacheMaxSize, cache_max_);
  statistics_ = props.GetBool(StatisticsEnabled, statistics_);
  statistics_file_ = props.Get(StatisticsFile, statistics_file_.c_str());
  snapshot_time_ = setting::LoadUnsigned(props, StatisticsSnapshotTime, snapshot_time_);
}

std::ostream& CacheConfig::Print(std::ostream& out) const {
  // The unit carries the space that parts one setting from the next, so the defaults begin
  // "kuv.io.pool.frame.size=1extents kuv.io.pool.persistent.minsize=64frames ".
  setting::Put(out, PoolFrameSize, frame_size_, "extents ");
  setting::Put(out, PoolPersistentMinSize, persistent_min_, "frames ");
  setting::Put(out, PoolPersistentMaxSize, persistent_max_, "frames ");
  setting::Put(out, PoolTemporalMinSize, temporal_min_, "frames ");
  setting::Put(out, PoolTemporalMaxSize, temporal_max_, "frames ");
  setting::Put(out, CacheMaxSize, cache_max_, "MB ");
  setting::Put(out, StatisticsEnabled, statistics_ ? 1u : 0u, " ");
  // Put takes only numbers, so the file name is written piece by piece in the same key=value form.
  setting::PutText(out, StatisticsFile);
  out << '=';
  setting::PutText(out, statistics_file_.c_str());
  out << ' ';
  setting::Put(out, StatisticsSnapshotTime, snapshot_time_, "msecs");
  return out;
}

}  // namespace kuvcore
