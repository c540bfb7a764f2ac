// FileStatsConsumer: opening the shared statistics file and formatting its
// header line and rows.
#include "core/storage/file_stats_consumer.h"

#include <cerrno>
#include <new>
#include <string>

#include "core/base/date_time.h"
#include "core/base/system_path.h"
#include "core/base/platform.h"

namespace kuvcore {

namespace {
// A row is at most 24 + 161 * 21 bytes; the header about 4.3 KB.
constexpr size_t kBufferBytes = 65536;

// Locale-free decimal text of v followed by ';'.
void AppendValue(std::string& line, uint64_t v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) line.push_back(digits[--n]);
  line.push_back(';');
}
}  // namespace

FileStatsConsumer::FileStatsConsumer(const String& fileName)
    : file_name_(fileName), stream_(nullptr), buffer_(nullptr), clock_(nullptr) {
  // Statistics are a side line: a file that will not open sets no error.
  const int saved = errno;
  SystemPath path(file_name_);
  if (path.ok()) stream_ = Platform::OpenStream(path.c_str(), Platform::kOpenAppend);
  if (stream_ != nullptr) {
    buffer_ = new (std::nothrow) char[kBufferBytes];
    if (buffer_ != nullptr) std::setvbuf(stream_, buffer_, _IOFBF, kBufferBytes);
  }
  errno = saved;
}

FileStatsConsumer::~FileStatsConsumer() {
  if (stream_ != nullptr) std::fclose(stream_);
  delete[] buffer_;  // only once the stream that used it is gone
}

void FileStatsConsumer::WriteLine(const char* text, size_t length) {
  const int saved = errno;
  std::fwrite(text, 1, length, stream_);
  std::fflush(stream_);
  errno = saved;
}

void FileStatsConsumer::WriteHeader(const wchar_t* const* names, unsigned count) {
  if (stream_ == nullptr) return;
  try {
    std::string line("Time;");
    for (unsigned i = 0; i < count; ++i) {
      const wchar_t* name = names != nullptr ? names[i] : nullptr;
      if (name != nullptr)
        for (const wchar_t* c = name; *c != 0; ++c) line.push_back(static_cast<char>(*c));
      line.push_back(';');
    }
    line.push_back('\n');
    WriteLine(line.data(), line.size());
  } catch (const std::bad_alloc&) {
    // Out of memory: the line is lost, like a line that cannot be written.
  }
}

void FileStatsConsumer::WriteRow(const uint64_t* values, unsigned count) {
  if (stream_ == nullptr) return;
  char stamp[DateTime::kStampSize];
  DateTime::FormatStamp(clock_ != nullptr ? clock_() : Platform::NowMillis(), stamp);
  try {
    std::string line(stamp);
    line.reserve(line.size() + 2 + static_cast<size_t>(count) * 21);
    line.push_back(';');
    for (unsigned i = 0; i < count; ++i) AppendValue(line, values != nullptr ? values[i] : 0);
    line.push_back('\n');
    WriteLine(line.data(), line.size());
  } catch (const std::bad_alloc&) {
    // Out of memory: the row is lost, like a row that cannot be written.
  }
}

}  // namespace kuvcore
