// FileStatsConsumer: writes the statistics header and rows as
// semicolon-separated text lines, appended to one file that every open
// database recording statistics shares:
//   Time;PhysicalMemory;...;[Group10] NumTotalCachedTmp;
//   2011-01-01 00:05:00.007;8388608;...;0;
// Each line reaches the file in one write, so that the lines of several
// caches never mix.
#ifndef KUVCORE_STORAGE_FILE_STATS_CONSUMER_H_
#define KUVCORE_STORAGE_FILE_STATS_CONSUMER_H_

#include <cstdint>
#include <cstdio>

#include "core/base/string.h"
#include "core/storage/stats.h"

namespace kuvcore {

class FileStatsConsumer : public StatsConsumer {
 public:
  // The current time in milliseconds since the epoch.
  typedef int64_t (*Clock)();

  // Opens the file for appending, creating it when missing. A file that
  // cannot be opened is no error: every later write does nothing.
  explicit FileStatsConsumer(const String& fileName);
  ~FileStatsConsumer() override;
  FileStatsConsumer(const FileStatsConsumer&) = delete;
  FileStatsConsumer& operator=(const FileStatsConsumer&) = delete;

  const String& GetFileName() const { return file_name_; }
  bool IsOpen() const { return stream_ != nullptr; }
  // Replaces the clock of the row stamps (tests); null restores the system's.
  void SetClock(Clock clock) { clock_ = clock; }

  void OnThreadStart() override {}
  void OnThreadEnd() override {}
  void BeginSnapshot() override {}
  void EndSnapshot() override {}
  // "Time;" and each name followed by ";", one byte per character.
  void WriteHeader(const wchar_t* const* names, unsigned count) override;
  // The local time of the call, then each value in decimal followed by ";".
  void WriteRow(const uint64_t* values, unsigned count) override;

 private:
  // Appends one finished line and flushes it.
  void WriteLine(const char* text, size_t length);

  String file_name_;
  FILE* stream_;
  // Room for a whole line, so that its flush is one write.
  char* buffer_;
  Clock clock_;
};

}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_FILE_STATS_CONSUMER_H_
