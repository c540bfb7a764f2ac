// KUVConfig: the engine configuration, the cache, storage and eraser parts
// of the storage engine gathered into one value that is built with
// defaults, copied, loaded from properties and printed. The engine instance
// owns one copy, and every database it opens reads that copy for its life.
#ifndef KUVCORE_GRAPH_KUV_CONFIG_H_
#define KUVCORE_GRAPH_KUV_CONFIG_H_

#include <cstdint>
#include <ostream>

#include "core/storage/cache_config.h"
#include "core/storage/eraser_config.h"
#include "core/storage/storage_config.h"

namespace kuvcore {

class Properties;

class KUVConfig {
 public:
  KUVConfig() = default;
  KUVConfig(const KUVConfig& other) = default;
  KUVConfig& operator=(const KUVConfig& other) = default;

  // The cache part, then the storage part, then the eraser part: a key
  // present replaces the setting, an absent one keeps it.
  void Load(const Properties& props);
  // The three parts' prints joined by one blank.
  std::ostream& Print(std::ostream& out) const;

  CacheConfig& GetCacheConfig() { return cache_; }
  const CacheConfig& GetCacheConfig() const { return cache_; }
  StorageConfig& GetStorageConfig() { return storage_; }
  const StorageConfig& GetStorageConfig() const { return storage_; }
  EraserConfig& GetEraserConfig() { return eraser_; }
  const EraserConfig& GetEraserConfig() const { return eraser_; }

  // The six cache sizes a caller hands over as signed numbers (the Java
  // configuration's fields): a negative value is refused with a WARNING and
  // the setting kept; false then.
  bool SetPoolFrameSize(int32_t value);
  bool SetPoolPersistentMinSize(int32_t value);
  bool SetPoolPersistentMaxSize(int32_t value);
  bool SetPoolTemporalMinSize(int32_t value);
  bool SetPoolTemporalMaxSize(int32_t value);
  bool SetCacheMaxSize(int32_t value);

  // The settings as a fixed little-endian record of 32-bit numbers, the
  // form the call trace records: the twelve numeric settings in key order
  // (the statistics flag as 0 or 1; the statistics file name is left out).
  static constexpr unsigned kImageBytes = 48;
  void GetImage(uint8_t (&out)[kImageBytes]) const;

 private:
  CacheConfig cache_;
  StorageConfig storage_;
  EraserConfig eraser_;
};

}  // namespace kuvcore

#endif  // KUVCORE_GRAPH_KUV_CONFIG_H_
