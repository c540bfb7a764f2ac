// CacheConfig: the cache part of the engine configuration: frame size, the
// pools' minimum and maximum frames, the budget cap and the statistics
// settings, loaded from properties by key.
#ifndef KUVCORE_STORAGE_CACHE_CONFIG_H_
#define KUVCORE_STORAGE_CACHE_CONFIG_H_

#include <cstdint>
#include <ostream>

#include "core/base/string.h"

namespace kuvcore {

// Holds the cache settings as plain values that start at built-in defaults and can be replaced by
// Load or by the setters. A cache keeps its own copy of the object it is given, so a setter called
// afterwards on the caller's object does not reach that cache. Nothing here locks, so an object
// shared between threads has to be filled in first.
class Properties;

// Setters store what they get, 0 included, while Load refuses negative numbers. A new setting
// needs a key, a default, a field, and a line in both Load and Print.
class CacheConfig {
 public:
  // The keys point to literals defined in the source file, so they live as long as the program and
  // nobody frees them.
  static const wchar_t* const PoolFrameSize;           // "kuv.io.pool.frame.size"
  static const wchar_t* const PoolPersistentMinSize;   // "kuv.io.pool.persistent.minsize"
  static const wchar_t* const PoolPersistentMaxSize;   // "kuv.io.pool.persistent.maxsize"
  static const wchar_t* const PoolTemporalMinSize;     // "kuv.io.pool.temporal.minsize"
  static const wchar_t* const PoolTemporalMaxSize;     // "kuv.io.pool.temporal.maxsize"
  static const wchar_t* const CacheMaxSize;            // "kuv.io.cache.maxsize"
  static const wchar_t* const StatisticsEnabled;       // "kuv.cache.statistics"
  static const wchar_t* const StatisticsFile;          // "kuv.cache.statisticsFile"
  static const wchar_t* const StatisticsSnapshotTime;  // "kuv.cache.statisticsSnapshotTime"
  static const wchar_t* const DefaultStatisticsFile;   // "statistics.log"

  // The default constants have values in the class but no definition in the source file. Using one
  // by value is fine; binding it to a const reference, as std::min does, would need a definition.
  static const uint32_t DefaultPoolFrameSize = 1;
  static const uint32_t DefaultPoolPersistentMinSize = 64;
  static const uint32_t DefaultPoolPersistentMaxSize = 0;
  static const uint32_t DefaultPoolTemporalMinSize = 16;
  static const uint32_t DefaultPoolTemporalMaxSize = 0;
  static const uint32_t DefaultCacheMaxSize = 0;
  static const bool DefaultStatisticsEnabled = false;
  // In milliseconds. With a period of 0 the cache still opens its statistics file and writes the
  // header line, but starts no timer.
  static const uint32_t DefaultStatisticsSnapshotTime = 1000;

  CacheConfig();
  CacheConfig(const CacheConfig& other) = default;
  CacheConfig& operator=(const CacheConfig& other) = default;

  // Each field from its key, the current value as default, in table order.
  void Load(const Properties& props);
  // "key=value<unit> ..." for the nine settings, nothing after "msecs".
  std::ostream& Print(std::ostream& out) const;

  uint32_t GetPoolFrameSize() const { return frame_size_; }
  void SetPoolFrameSize(uint32_t v) { frame_size_ = v; }
  uint32_t GetPoolPersistentMinSize() const { return persistent_min_; }
  void SetPoolPersistentMinSize(uint32_t v) { persistent_min_ = v; }
  uint32_t GetPoolPersistentMaxSize() const { return persistent_max_; }
  void SetPoolPersistentMaxSize(uint32_t v) { persistent_max_ = v; }
  uint32_t GetPoolTemporalMinSize() const { return temporal_min_; }
  void SetPoolTemporalMinSize(uint32_t v) { temporal_min_ = v; }
  uint32_t GetPoolTemporalMaxSize() const { return temporal_max_; }
  void SetPoolTemporalMaxSize(uint32_t v) { temporal_max_ = v; }
  // MB; 0 = no cap.
  uint32_t GetCacheMaxSize() const { return cache_max_; }
  void SetCacheMaxSize(uint32_t mb) { cache_max_ = mb; }
  bool GetStatisticsEnabled() const { return statistics_; }
  void SetStatisticsEnabled(bool v) { statistics_ = v; }
  // The reference points into this object, so it must not outlive it.
  const String& GetStatisticsFile() const { return statistics_file_; }
  // The cache reads the name from its own copy when it opens the statistics file.
  void SetStatisticsFile(const String& v) { statistics_file_ = v; }
  uint32_t GetStatisticsSnapshotTime() const { return snapshot_time_; }
  void SetStatisticsSnapshotTime(uint32_t ms) { snapshot_time_ = ms; }

 private:
  uint32_t frame_size_ = DefaultPoolFrameSize;
  uint32_t persistent_min_ = DefaultPoolPersistentMinSize;
  uint32_t persistent_max_ = DefaultPoolPersistentMaxSize;
  uint32_t temporal_min_ = DefaultPoolTemporalMinSize;
  uint32_t temporal_max_ = DefaultPoolTemporalMaxSize;
  uint32_t cache_max_ = DefaultCacheMaxSize;
  bool statistics_ = DefaultStatisticsEnabled;
  // The one field without an initializer here; the constructor gives it DefaultStatisticsFile.
  String statistics_file_;
  uint32_t snapshot_time_ = DefaultStatisticsSnapshotTime;
};

}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_CACHE_CONFIG_H_
