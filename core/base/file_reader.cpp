// FileReader: byte buffer -> codec -> character buffer, with a window of
// already-read characters kept for stepping back.
#include "core/base/file_reader.h"

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#include "core/base/error.h"
#include "core/base/system_path.h"
#include "core/base/platform.h"

namespace kuvcore {

const char* const FileReader::LOGGER_NAME = "FileReader";

// The allocations do not throw: a missing buffer or codec stays null, and Open reports it with
// code 36.
FileReader::FileReader(const wchar_t* path, const Locale& locale)
    : LogProducer(LOGGER_NAME, LogMngr::Get(LOGGER_NAME)),
      path_(path),
      stream_(nullptr),
      bytes_(new (std::nothrow) unsigned char[kByteBufferSize]),
      byte_count_(0),
      byte_decoded_(0),
      chars_(new (std::nothrow) wchar_t[kCharBufferSize]),
      char_end_(0),
      char_pos_(0),
      warned_(false),
      codec_(locale.NewTextCodec()) {}

FileReader::~FileReader() {
  Close();
  delete[] bytes_;
  delete[] chars_;
  delete codec_;
}

void FileReader::EmptyBuffers() {
  byte_count_ = 0;
  byte_decoded_ = 0;
  char_end_ = 0;
  char_pos_ = 0;
}

bool FileReader::Open() {
  if (bytes_ == nullptr || chars_ == nullptr || codec_ == nullptr) {
    return Error::Fail(Error::kOutOfMemory);
  }
  // A second Open is refused without touching the current stream, its buffers or its position.
  if (stream_ != nullptr) return Error::Fail(Error::kIOError);
  SystemPath path(path_);
  if (path.ok()) stream_ = Platform::OpenStream(path.c_str(), Platform::kOpenRead);
  if (stream_ == nullptr) return Error::Fail(Error::kIOError);
  EmptyBuffers();
  warned_ = false;
  return true;
}

void FileReader::Close() {
  if (stream_ == nullptr) return;
  std::fclose(stream_);
  stream_ = nullptr;
  EmptyBuffers();
}

bool FileReader::Reset() {
  bool ok = false;
  if (stream_ != nullptr) {
    std::clearerr(stream_);
    ok = Platform::Seek(stream_, 0, SEEK_SET) == 0;
  }
  // The buffers are emptied even when the seek failed, so characters from the old position are not
  // handed out after a Reset.
  EmptyBuffers();
  warned_ = false;
  if (!ok) Error::Set(Error::kIOError);
  return ok;
}

// Moves the undecoded tail to the front and reads behind it. If 4094 of 4096 bytes are decoded,
// the last 2, perhaps the start of a multibyte character, move to offset 0 and 4094 more are
// requested.
bool FileReader::FillBytesBuffer() {
  if (stream_ == nullptr) return Error::Fail(Error::kIOError);
  const unsigned left = byte_count_ - byte_decoded_;
  if (left > 0 && byte_decoded_ > 0) std::memmove(bytes_, bytes_ + byte_decoded_, left);
  byte_count_ = left;
  byte_decoded_ = 0;
  // Clears the flags so that the feof tests here and in FillUnicodeBuffer speak of the latest
  // read, not of an earlier one.
  std::clearerr(stream_);
  const size_t want = kByteBufferSize - left;
  if (want == 0) return true;
  // Zeroed so that a failed read can be told apart: an errno set by the system is kept, and 28 is
  // stored only when there is none.
  errno = 0;
  const size_t got = std::fread(bytes_ + left, 1, want, stream_);
  byte_count_ += static_cast<unsigned>(got);
  // A short read at the end of the file is a success, even with no bytes at all.
  if (got == want || std::feof(stream_)) return true;
  if (errno == 0) Error::Set(Error::kIOError);
  return false;
}

// Returns true at the end of the input too, without adding characters. Callers must compare
// char_pos_ with char_end_ to see whether something arrived.
bool FileReader::FillUnicodeBuffer() {
  if (stream_ == nullptr) return Error::Fail(Error::kIOError);
  // With char_pos_ and char_end_ both at 4096, from is 3072: the last 1024 characters move to the
  // front, both indexes become 1024, and there is room for 3072 new ones.
  if (char_pos_ > kKeepBehind) {
    const unsigned from = char_pos_ - kKeepBehind;
    std::memmove(chars_, chars_ + from, (char_end_ - from) * sizeof(wchar_t));
    char_pos_ = kKeepBehind;
    char_end_ -= from;
  }
  while (char_end_ < kCharBufferSize) {
    const unsigned room = kCharBufferSize - char_end_;
    const unsigned before = byte_count_ - byte_decoded_;
    bool refilled = false;
    // Fewer bytes than room cannot fill the buffer, as a character takes at least one byte. Four
    // bytes or fewer may be a single unfinished UTF-8 sequence, so more are fetched even when room
    // is small.
    if (before < room || before <= 4) {
      if (!FillBytesBuffer()) return false;
      refilled = true;
    }
    unsigned src_len = byte_count_ - byte_decoded_;
    unsigned dst_len = room;
    unsigned invalid = 0;
    // Both lengths go in as limits and come back as the bytes consumed and the characters
    // produced, which is how the indexes advance below.
    codec_->ToUnicode(bytes_ + byte_decoded_, src_len, chars_ + char_end_, dst_len, &invalid);
    if (invalid > 0 && !warned_) {
      LogFormat(LogLevel::kWarning, L"Invalid characters in file \"%S\".", path_.c_str());
      warned_ = true;
    }
    byte_decoded_ += src_len;
    char_end_ += dst_len;
    if (std::feof(stream_)) break;
    // Nothing new arrived and nothing could be decoded: do not spin.
    if (src_len == 0 && dst_len == 0 && refilled && byte_count_ == before) break;
  }
  return true;
}

bool FileReader::ReadChar(wchar_t& c) {
  if (char_pos_ == char_end_) {
    if (!FillUnicodeBuffer()) return false;
    // A successful refill that brought nothing means the end of the input.
    if (char_pos_ == char_end_) return Error::Fail(Error::kIOError);
  }
  c = chars_[char_pos_++];
  return true;
}

bool FileReader::ReadLine(String& line) {
  line.Clear();
  std::wstring collected;
  bool ended = false;  // a line feed was met
  try {
    while (!ended) {
      if (char_pos_ == char_end_) {
        // A read error drops what was collected, and line stays empty as cleared above.
        if (!FillUnicodeBuffer()) return false;
        if (char_pos_ == char_end_) break;  // end of the input
      }
      const wchar_t* start = chars_ + char_pos_;
      const size_t avail = char_end_ - char_pos_;
      const wchar_t* lf = std::wmemchr(start, L'\n', avail);
      const size_t take = lf != nullptr ? static_cast<size_t>(lf - start) : avail;
      collected.append(start, take);
      char_pos_ += static_cast<unsigned>(take);
      if (lf != nullptr) {
        ++char_pos_;
        ended = true;
      }
    }
  } catch (const std::bad_alloc&) {
    return Error::Fail(Error::kOutOfMemory);
  }
  // A last line without a line feed still counts: "a" yields one line and then false. A lone line
  // feed yields an empty line and true.
  if (!ended && collected.empty()) return Error::Fail(Error::kIOError);
  // Stripped only after the loop, because the carriage return and its line feed may fall in
  // different buffer fills.
  if (!collected.empty() && collected.back() == L'\r') collected.pop_back();
  // The line ends at its first U+0000, as a C text would.
  line = collected.c_str();
  // A copy shorter than its source is taken as a sign that memory ran out.
  if (line.Length() != std::wcslen(collected.c_str())) return Error::Fail(Error::kOutOfMemory);
  return true;
}

bool FileReader::Seek(int n) {
  if (n < 0) {
    // Widened before negating, since the smallest int has no positive counterpart in int.
    const int64_t back = -static_cast<int64_t>(n);
    if (static_cast<int64_t>(char_pos_) < back) return false;
    char_pos_ -= static_cast<unsigned>(back);
    return true;
  }
  unsigned left = static_cast<unsigned>(n);
  // At the end of the buffer the input may go on: refill before judging.
  while (char_end_ - char_pos_ < left || char_end_ == char_pos_) {
    // With 10 characters left and a step of 15, the 10 are used up, left becomes 5 and the refill
    // supplies the rest. A step that fails does not return to where it began.
    left -= char_end_ - char_pos_;
    char_pos_ = char_end_;
    if (!FillUnicodeBuffer()) return false;
    if (char_end_ == char_pos_) return false;
  }
  char_pos_ += left;
  return true;
}

}  // namespace kuvcore
