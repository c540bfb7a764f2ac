// Eraser configuration: defaults, loading by key and the printed form.
#include "core/storage/eraser_config.h"

#include "core/storage/config_setting.h"

namespace kuvcore {

// Maps two property keys to the sleep times, for loading and for printing alike, so both use the
// same names.
const wchar_t* const EraserConfig::NoSegmentsSleepTime = L"kuv.eraser.idleSleepTime";
const wchar_t* const EraserConfig::SegmentExtentSleepTime = L"kuv.eraser.afterExtentSleepTime";

void EraserConfig::Load(const Properties& props) {
  no_segments_sleep_ = setting::LoadInt(props, NoSegmentsSleepTime, no_segments_sleep_);
  extent_sleep_ = setting::LoadInt(props, SegmentExtentSleepTime, extent_sleep_);
}

std::ostream& EraserConfig::Print(std::ostream& out) const {
  setting::Put(out, NoSegmentsSleepTime, no_segments_sleep_, "msecs ");
  // The trailing space separates the two settings on the printed line; the last one has none.
  setting::Put(out, SegmentExtentSleepTime, extent_sleep_, "msecs");
  return out;
}

}  // namespace kuvcore
