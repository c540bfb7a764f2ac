// KUVConfig: loading, printing and the checked size setters.
#include "core/graph/kuv_config.h"

#include "core/base/log.h"
#include "core/base/record.h"

namespace kuvcore {

namespace {

// Refuses a negative size for key; the setting is kept then.
bool Checked(int32_t value, const wchar_t* key) {
  // Zero passes: only values below zero are refused, and any upper limit is left to the part that
  // stores the size.
  if (value >= 0) return true;
  // The configuration is a plain value without a logger of its own, so one under the engine's name
  // is built, and only when there is something to report.
  LogProducer log("KUV", LogMngr::Get("KUV"));
  log.LogFormat(LogLevel::kWarning, L"The value %d of %ls is negative; the setting is kept.",
                static_cast<int>(value), key);
  return false;
}

}  // namespace

void KUVConfig::Load(const Properties& props) {
  cache_.Load(props);
  // Each part picks its own keys from the same properties.
  storage_.Load(props);
  eraser_.Load(props);
}

std::ostream& KUVConfig::Print(std::ostream& out) const {
  cache_.Print(out) << ' ';
  storage_.Print(out) << ' ';
  // The last part adds no blank after it, so the caller can close its bracket directly behind the
  // text.
  return eraser_.Print(out);
}

bool KUVConfig::SetPoolFrameSize(int32_t value) {
  if (!Checked(value, CacheConfig::PoolFrameSize)) return false;
  // The cast relies on the check above: unchecked, -1 would become 4294967295 and pass for a huge
  // size.
  cache_.SetPoolFrameSize(static_cast<uint32_t>(value));
  return true;
}

bool KUVConfig::SetPoolPersistentMinSize(int32_t value) {
  if (!Checked(value, CacheConfig::PoolPersistentMinSize)) return false;
  cache_.SetPoolPersistentMinSize(static_cast<uint32_t>(value));
  return true;
}

bool KUVConfig::SetPoolPersistentMaxSize(int32_t value) {
  if (!Checked(value, CacheConfig::PoolPersistentMaxSize)) return false;
  cache_.SetPoolPersistentMaxSize(static_cast<uint32_t>(value));
  return true;
}

bool KUVConfig::SetPoolTemporalMinSize(int32_t value) {
  if (!Checked(value, CacheConfig::PoolTemporalMinSize)) return false;
  cache_.SetPoolTemporalMinSize(static_cast<uint32_t>(value));
  return true;
}

bool KUVConfig::SetPoolTemporalMaxSize(int32_t value) {
  if (!Checked(value, CacheConfig::PoolTemporalMaxSize)) return false;
  cache_.SetPoolTemporalMaxSize(static_cast<uint32_t>(value));
  return true;
}

bool KUVConfig::SetCacheMaxSize(int32_t value) {
  if (!Checked(value, CacheConfig::CacheMaxSize)) return false;
  cache_.SetCacheMaxSize(static_cast<uint32_t>(value));
  return true;
}

void KUVConfig::GetImage(uint8_t (&out)[kImageBytes]) const {
  // The position in this array fixes the offset in the record: entry k lands at byte 4 * k, so the
  // statistics flag (entry 6) is at byte 24 and the last entry at byte 44. A new setting belongs
  // at the end, with kImageBytes raised by 4, or the offsets of the others move.
  const uint32_t values[kImageBytes / 4] = {
      cache_.GetPoolFrameSize(),
      cache_.GetPoolPersistentMinSize(),
      cache_.GetPoolPersistentMaxSize(),
      cache_.GetPoolTemporalMinSize(),
      cache_.GetPoolTemporalMaxSize(),
      cache_.GetCacheMaxSize(),
      cache_.GetStatisticsEnabled() ? 1u : 0u,
      cache_.GetStatisticsSnapshotTime(),
      storage_.GetExtentSize(),
      storage_.GetAllocationSize(),
      static_cast<uint32_t>(eraser_.GetNoSegmentsSleepTime()),
      static_cast<uint32_t>(eraser_.GetSegmentExtentSleepTime()),
  };
  for (unsigned i = 0; i < kImageBytes / 4; ++i) rec::StoreU32(out, 4 * i, values[i]);
}

}  // namespace kuvcore
