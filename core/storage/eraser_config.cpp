// Eraser configuration: defaults, loading by key and the printed form.
#include "core/storage/eraser_config.h"

#include <climits>
#include <cstdio>

#include "core/base/properties.h"

namespace kuvcore {

const wchar_t* const EraserConfig::NoSegmentsSleepTime = L"kuv.eraser.idleSleepTime";
const wchar_t* const EraserConfig::SegmentExtentSleepTime = L"kuv.eraser.afterExtentSleepTime";

namespace {
int32_t GetValue(const Properties& props, const wchar_t* key, int32_t current) {
  int32_t v = props.GetInt(key, current);
  return v == INT32_MIN ? current : v;  // INT32_MIN: the text was not a number
}

void PutKey(std::ostream& out, const wchar_t* key) {
  for (const wchar_t* p = key; *p; ++p) out.put(static_cast<char>(*p & 0xFF));
}
}  // namespace

void EraserConfig::Load(const Properties& props) {
  no_segments_sleep_ = GetValue(props, NoSegmentsSleepTime, no_segments_sleep_);
  extent_sleep_ = GetValue(props, SegmentExtentSleepTime, extent_sleep_);
}

std::ostream& EraserConfig::Print(std::ostream& out) const {
  // snprintf: no stream locale may group the digits.
  char num[16];
  PutKey(out, NoSegmentsSleepTime);
  std::snprintf(num, sizeof num, "=%d", no_segments_sleep_);
  out << num << "msecs ";
  PutKey(out, SegmentExtentSleepTime);
  std::snprintf(num, sizeof num, "=%d", extent_sleep_);
  out << num << "msecs";
  return out;
}

}  // namespace kuvcore
