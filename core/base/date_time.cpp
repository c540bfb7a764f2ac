// Local-time rendering of DateTime values.
#include "core/base/date_time.h"

#include <cstdio>
#include <ctime>

#include "core/base/platform.h"

namespace kuvcore {

namespace {

// Splits milliseconds into whole seconds and 0..999 milliseconds, rounding
// the seconds down so that instants before the epoch keep their place.
inline void Split(int64_t ms, int64_t* seconds, int* millis) {
  int64_t s = ms / 1000;
  int64_t r = ms % 1000;
  if (r < 0) {
    r += 1000;
    --s;
  }
  *seconds = s;
  *millis = static_cast<int>(r);
}

}  // namespace

bool DateTime::ToLocalFields(int64_t milliseconds, Fields* out) {
  int64_t seconds;
  Split(milliseconds, &seconds, &out->millisecond);
  out->year = out->month = out->day = 0;
  out->hour = out->minute = out->second = 0;
  struct tm tm;
  if (!Platform::LocalTime(seconds, &tm)) return false;
  out->year = tm.tm_year + 1900;
  out->month = tm.tm_mon + 1;
  out->day = tm.tm_mday;
  out->hour = tm.tm_hour;
  out->minute = tm.tm_min;
  out->second = tm.tm_sec;
  return true;
}

String& DateTime::FormatISODateTime(String& out) const {
  Fields f;
  if (!ToLocalFields(ms_, &f)) {
    // The all-zero calendar fields of a failed conversion.
    f.year = 1900;
    f.month = 1;
    f.day = 0;
  }
  return out.Format(L"%4d-%02d-%02d %02d:%02d:%02d.%03d", f.year, f.month, f.day, f.hour, f.minute, f.second,
                    f.millisecond);
}

char* DateTime::FormatStamp(int64_t milliseconds, char* buf) {
  Fields f;
  if (!ToLocalFields(milliseconds, &f)) {
    f.year = 1900;
    f.month = 1;
    f.day = 0;
  }
  std::snprintf(buf, kStampSize, "%04d-%02d-%02d %02d:%02d:%02d.%03d", f.year, f.month, f.day, f.hour, f.minute,
                f.second, f.millisecond);
  return buf;
}

int64_t DateTime::Now() { return Platform::NowMillis(); }

}  // namespace kuvcore
