// DateTime: signed 64-bit milliseconds since 1970-01-01 00:00:00 UTC,
// rendered in local time. The calendar fields always come from the
// reentrant local-time conversion, since timestamps are rendered on many
// threads at once. Instants before the epoch use floor division, so a
// negative value renders as the instant it is.
// The zone is the one the C library last read from TZ (call tzset() after
// changing TZ: the reentrant conversion does not read it again).
#ifndef KUVCORE_BASE_DATE_TIME_H_
#define KUVCORE_BASE_DATE_TIME_H_

#include <cstddef>
#include <cstdint>

#include "core/base/string.h"

namespace kuvcore {

class DateTime {
 public:
  // Local calendar fields of one instant.
  struct Fields {
    int year;         // e.g. 2010
    int month;        // 1 to 12
    int day;          // 1 to 31
    int hour;         // 0 to 23
    int minute;       // 0 to 59
    int second;       // 0 to 60
    int millisecond;  // 0 to 999
  };

  // Room for the narrow stamp written by FormatStamp, terminator included.
  static const size_t kStampSize = 40;

  DateTime() : ms_(0) {}
  explicit DateTime(int64_t milliseconds) : ms_(milliseconds) {}

  int64_t GetMilliseconds() const { return ms_; }
  void SetMilliseconds(int64_t milliseconds) { ms_ = milliseconds; }

  // Replaces out by the local-time text "%4d-%02d-%02d %02d:%02d:%02d.%03d"
  // (year blank-padded). A failed conversion renders the all-zero fields:
  // 1900-01-00 00:00:00.mmm.
  String& FormatISODateTime(String& out) const;

  // Local calendar fields of an instant; false (all fields zero but the
  // milliseconds) when the C library cannot convert it.
  static bool ToLocalFields(int64_t milliseconds, Fields* out);

  // The stamp that starts log lines and statistics rows, the year
  // zero-filled to 4 digits: "2011-01-01 00:05:00.007". Writes at most
  // kStampSize bytes (terminator included) and returns buf.
  static char* FormatStamp(int64_t milliseconds, char* buf);
  // FormatStamp of the current time.
  static char* FormatStampNow(char* buf) { return FormatStamp(Now(), buf); }

  // The current time in milliseconds since the epoch.
  static int64_t Now();

 private:
  int64_t ms_;
};

}  // namespace kuvcore

#endif  // KUVCORE_BASE_DATE_TIME_H_
