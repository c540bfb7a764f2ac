// LogFile: opening, and one whole flushed line per accepted message.
#include "core/base/log_file.h"

#include <cstring>

#include "core/base/date_time.h"
#include "core/base/error.h"
#include "core/base/system_path.h"
#include "core/base/platform.h"

namespace kuvcore {

// Writes accepted log messages to one stdio stream, which Init opens and the destructor flushes
// and closes. Opening and writing both hold mutex_, so the pieces of one line stay together when
// several threads log. Until an open succeeds stream_ is null and messages are dropped.
LogFile::LogFile() : stream_(nullptr), clock_(nullptr) {}

LogFile::~LogFile() {
  if (stream_) {
    std::fflush(stream_);
    std::fclose(stream_);
  }
}

bool LogFile::Init(unsigned short level, const char* path, bool append) {
  LogConsumer::Init(level);
  return Open(path, append);
}

bool LogFile::Init(unsigned short level, const wchar_t* path, bool append) {
  LogConsumer::Init(level);
  SystemPath sys(path ? path : L"");
  return Open(sys.c_str(), append);  // a path no file can carry opens nothing
}

bool LogFile::Open(const char* path, bool append) {
  MutexLock hold(mutex_);
  if (stream_) return true;
  if (!path) return Error::Fail(Error::kSystemCall);
  stream_ = Platform::OpenStream(path, append ? Platform::kOpenAppend : Platform::kOpenTruncate);
  return stream_ ? true : Error::Fail(Error::kSystemCall);
}

void LogFile::NotifyLog(const char* producer, unsigned short level, const char* message) {
  // LogProducer::Log hands messages on without testing the level, so the test has to be made here.
  if (!Accepts(level)) return;
  MutexLock hold(mutex_);
  if (!stream_) return;
  // The stdio calls below may change errno, and a caller may log before it reads its own error
  // code.
  int saved = errno;
  char stamp[DateTime::kStampSize];
  DateTime::FormatStamp(clock_ ? clock_() : Platform::NowMillis(), stamp);
  const char* name = LogLevel::GetString(level);
  std::fputs(stamp, stream_);
  std::fputc('|', stream_);
  std::fputs(producer ? producer : "", stream_);
  std::fputc('[', stream_);
  // A level without a name, such as 45, leaves the brackets empty.
  if (name) std::fputs(name, stream_);
  std::fputs("] ", stream_);
  std::fputs(message ? message : "", stream_);
  std::fputc('\n', stream_);
  std::fflush(stream_);
  errno = saved;
}

}  // namespace kuvcore
