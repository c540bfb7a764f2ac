// Local-time rendering of DateTime values.
#include "core/base/date_time.h"

#include <chrono>
#include <cstdio>
#include <ctime>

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
  time_t t = static_cast<time_t>(seconds);
  if (static_cast<int64_t>(t) != seconds) return false;  // outside time_t
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return false;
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

int64_t DateTime::Now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace kuvcore
