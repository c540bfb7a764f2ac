// EraserConfig: the eraser part of the engine configuration, two sleep
// times in milliseconds. They are loaded, copied and printed with the rest
// of the configuration; erasing is synchronous and reads neither.
#ifndef KUVCORE_STORAGE_ERASER_CONFIG_H_
#define KUVCORE_STORAGE_ERASER_CONFIG_H_

#include <cstdint>
#include <ostream>

namespace kuvcore {

class Properties;

class EraserConfig {
 public:
  static const wchar_t* const NoSegmentsSleepTime;     // "kuv.eraser.idleSleepTime"
  static const wchar_t* const SegmentExtentSleepTime;  // "kuv.eraser.afterExtentSleepTime"
  static constexpr int32_t DefaultNoSegmentsSleepTime = 2000;
  static constexpr int32_t DefaultSegmentExtentSleepTime = 10;

  EraserConfig() = default;
  EraserConfig(const EraserConfig& other) = default;
  EraserConfig& operator=(const EraserConfig& other) = default;

  // Each value from its key, the current one as default; a value that is
  // not a number (logged by the properties) keeps the current one.
  void Load(const Properties& props);
  // "kuv.eraser.idleSleepTime=2000msecs kuv.eraser.afterExtentSleepTime=10msecs".
  std::ostream& Print(std::ostream& out) const;

  int32_t GetNoSegmentsSleepTime() const { return no_segments_sleep_; }
  void SetNoSegmentsSleepTime(int32_t ms) { no_segments_sleep_ = ms; }
  int32_t GetSegmentExtentSleepTime() const { return extent_sleep_; }
  void SetSegmentExtentSleepTime(int32_t ms) { extent_sleep_ = ms; }

 private:
  int32_t no_segments_sleep_ = DefaultNoSegmentsSleepTime;
  int32_t extent_sleep_ = DefaultSegmentExtentSleepTime;
};

}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_ERASER_CONFIG_H_
