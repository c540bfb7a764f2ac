// LogFile: the log consumer that writes each accepted message as one
// time-stamped line and flushes it at once:
//   2011-03-04 05:06:07.089|Cache[WARNING] message
// A mutex of its own keeps the lines of concurrent callers whole.
#ifndef KUVCORE_BASE_LOG_FILE_H_
#define KUVCORE_BASE_LOG_FILE_H_

#include <cstdint>
#include <cstdio>

#include "core/base/log.h"
#include "core/base/mutex.h"

namespace kuvcore {

class LogFile : public LogConsumer {
 public:
  // The current time in milliseconds since the epoch.
  typedef int64_t (*Clock)();

  LogFile();
  ~LogFile() override;

  // Sets the level, then opens the path for writing (created when missing;
  // append keeps the content, otherwise the file is emptied). True when the
  // file is open afterwards; otherwise errno 21, and the consumer discards
  // what it accepts. On a consumer whose file is open already only the
  // level changes.
  // The narrow path is taken as the system's bytes; the wide one is
  // converted as every engine path is.
  bool Init(unsigned short level, const char* path, bool append);
  bool Init(unsigned short level, const wchar_t* path, bool append);

  void NotifyLog(const char* producer, unsigned short level, const char* message) override;

  bool IsOpen() const { return stream_ != nullptr; }
  // Replaces the clock of the time stamps (tests); null restores the system's.
  void SetClock(Clock clock) { clock_ = clock; }

 private:
  bool Open(const char* path, bool append);

  FILE* stream_;
  Mutex mutex_;
  Clock clock_;
};

}  // namespace kuvcore

#endif  // KUVCORE_BASE_LOG_FILE_H_
