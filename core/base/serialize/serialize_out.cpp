// SerializeOut: buffering, deflate in the gzip wrapper and checked writes.
#include "core/base/serialize/serialize_out.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>

#include "core/base/error.h"
#include "core/base/platform.h"
#include "core/base/scoped_c_locale.h"
#include "core/base/system_path.h"

namespace kuvcore {

namespace {

// deflate's parameters: default level, a 32 KiB window in the gzip wrapper.
const int kLevel = Z_DEFAULT_COMPRESSION;
// 15 is the base-two logarithm of the window size, 2^15 = 32768 bytes, and adding 16 makes zlib
// write a gzip header and trailer instead of its own.
const int kWindowBitsGzip = 15 + 16;
const int kMemLevel = 8;

}  // namespace

SerializeOut::SerializeOut(const wchar_t* path) {
  hex_[0] = 0;
  // Zeroed allocator fields make deflateInit2 use zlib's own memory functions.
  std::memset(&stream_, 0, sizeof stream_);
  SystemPath sys(path != nullptr ? path : L"");
  in_ = new (std::nothrow) unsigned char[kBufferSize + 1];
  out_ = new (std::nothrow) unsigned char[kBufferSize];
  if (in_ == nullptr || out_ == nullptr) {
    ok_ = false;
    Error::Set(Error::kOutOfMemory);
    return;
  }
  if (path == nullptr || path[0] == 0 || !sys.ok()) {
    ok_ = false;
    Error::Set(Error::kCannotOpenFile);
    return;
  }
  // deflate starts before the file is created, so that a writer that cannot
  // compress leaves no file behind.
  if (deflateInit2(&stream_, kLevel, Z_DEFLATED, kWindowBitsGzip, kMemLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    ok_ = false;
    Error::Set(Error::kOutOfMemory);
    return;
  }
  deflating_ = true;
  file_ = Platform::OpenStream(sys.c_str(), Platform::kOpenCreate);
  if (file_ == nullptr) {
    ok_ = false;
    Error::Set(Error::kCannotOpenFile);
  }
}

SerializeOut::~SerializeOut() {
  SerializeOut::Finish();
  // Needed when the file could not be opened: Finish returns early without a file, and the
  // compressor started by the constructor still holds its memory.
  if (deflating_) deflateEnd(&stream_);
  delete[] in_;
  delete[] out_;
}

// Sets the error code only while ok_ still holds, so the code of an earlier failure is not
// replaced.
void SerializeOut::Fail() {
  if (ok_) Error::Set(Error::kIOError);
  ok_ = false;
}

void SerializeOut::CloseFile() {
  if (file_ == nullptr) return;
  // fclose reports the write errors of the data still in the stdio buffer.
  if (std::fclose(file_) != 0) Fail();
  file_ = nullptr;
}

bool SerializeOut::Finish() {
  if (finished_) return ok_;
  finished_ = true;
  if (file_ == nullptr) return ok_;
  if (ok_) {
    in_[length_++] = ' ';  // into the spare byte when the buffer is full
    Flush(true);
  }
  // Closed even after a failure, and before the result is returned, since fclose can still clear
  // ok_.
  CloseFile();
  if (deflating_) {
    deflateEnd(&stream_);
    deflating_ = false;
  }
  return ok_;
}

void SerializeOut::Flush(bool finish) {
  if (!ok_ || file_ == nullptr || !deflating_) return;
  stream_.next_in = in_;
  stream_.avail_in = length_;
  // One call can fill out_ completely, so deflate runs again until it leaves room there or, with
  // finish, until it reports Z_STREAM_END.
  for (;;) {
    stream_.next_out = out_;
    stream_.avail_out = kBufferSize;
    int r = deflate(&stream_, finish ? Z_FINISH : Z_NO_FLUSH);
    if (r == Z_STREAM_ERROR) {
      Fail();
      break;
    }
    size_t have = kBufferSize - stream_.avail_out;
    if (have > 0 && std::fwrite(out_, 1, have, file_) != have) {
      Fail();
      break;
    }
    if (finish) {
      if (r == Z_STREAM_END) break;
      // Without progress the stream can never end.
      if (r == Z_BUF_ERROR && have == 0) {
        Fail();
        break;
      }
    } else if (stream_.avail_out != 0) {
      // Room left in out_ means that deflate has taken the input and has no more to give for now.
      // If the previous round filled out_ exactly, this one may return Z_BUF_ERROR with no output,
      // which ends the loop without a failure.
      break;
    }
  }
  length_ = 0;
}

void SerializeOut::Append(const void* bytes, int32_t n) {
  if (finished_) {
    // Text given after the end is lost: the document is not what the caller
    // wrote.
    Fail();
    return;
  }
  if (!ok_ || file_ == nullptr || n <= 0 || bytes == nullptr) return;
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  uint32_t left = static_cast<uint32_t>(n);
  while (left > 0) {
    if (length_ == kBufferSize) {
      // A successful flush empties the buffer, so take is at least 1 and the loop advances. With
      // 10000 bytes buffered and 20000 to add, 6384 are copied, the buffer is flushed, and the
      // other 13616 follow.
      Flush(false);
      if (!ok_) return;
    }
    uint32_t take = kBufferSize - length_;
    if (take > left) take = left;
    std::memcpy(in_ + length_, p, take);
    length_ += take;
    p += take;
    left -= take;
  }
}

void SerializeOut::PutString(const char* text) {
  if (text == nullptr) return;
  size_t n = std::strlen(text);
  while (n > 0) {
    // Append counts in int32_t, so a longer text goes in pieces of 1 GiB.
    int32_t piece = n > 0x40000000u ? 0x40000000 : static_cast<int32_t>(n);
    Append(text, piece);
    text += piece;
    n -= static_cast<size_t>(piece);
  }
}

void SerializeOut::Printf(const char* format, ...) {
  if (!Writable()) {
    if (finished_) Fail();
    return;
  }
  char buffer[kPrintfBuffer];
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args; the copy serves the second pass.
  va_copy(again, args);
  int n;
  {
    ScopedCLocale c_locale;
    n = std::vsnprintf(buffer, sizeof buffer, format, args);
  }
  va_end(args);
  if (n < 0) {
    va_end(again);
    Fail();
    return;
  }
  // n leaves out the terminator: 1023 characters fit in the buffer, 1024 do not.
  if (static_cast<unsigned>(n) < sizeof buffer) {
    va_end(again);
    Append(buffer, n);
    return;
  }
  char* big = new (std::nothrow) char[static_cast<size_t>(n) + 1];
  if (big == nullptr) {
    va_end(again);
    // Set directly, because Fail would record kIOError.
    ok_ = false;
    Error::Set(Error::kOutOfMemory);
    return;
  }
  {
    ScopedCLocale c_locale;
    std::vsnprintf(big, static_cast<size_t>(n) + 1, format, again);
  }
  va_end(again);
  Append(big, n);
  delete[] big;
}

// Digits come out lowest first and are then reversed: 0x1A2B fills tmp with B, 2, A, 1 and hex_
// with 1A2B. The loop runs at least once, so 0 gives "0", and 64 bits need at most 16 digits.
const wchar_t* SerializeOut::ToHex(uint64_t v) {
  static const char kDigits[] = "0123456789ABCDEF";
  wchar_t tmp[17];
  int n = 0;
  do {
    tmp[n++] = static_cast<wchar_t>(kDigits[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  int i = 0;
  while (n > 0) hex_[i++] = tmp[--n];
  hex_[i] = 0;
  return hex_;
}

}  // namespace kuvcore
