// SerializeIn: inflating reader, listener stacks and the number parsers.
#include "core/base/serialize/serialize_in.h"

#include <cmath>
#include <cstring>
#include <new>

#include "core/base/error.h"
#include "core/base/system_path.h"
#include "core/base/platform.h"
#include "core/base/value.h"

namespace kuvcore {

namespace {

// A 32 KiB window; +32 lets inflate recognise a gzip or a zlib header.
const int kWindowBitsAuto = 15 + 32;

// Takes the full 32-bit code so that a wide character is not cut down to a byte that happens to be
// a digit. 'b' gives 98 - 97 + 10 = 11; -1 marks a character that is no digit.
int HexValue(uint32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

}  // namespace

SerializeIn::SerializeIn(const wchar_t* path, Pool* pool, StructureMngr* mngr, Disposer* disposer)
    : pool_(pool), mngr_(mngr), disposer_(disposer) {
  // Zeroed fields make zlib use its default allocator, and avail_in of 0 makes the first Refill
  // read from the file.
  std::memset(&stream_, 0, sizeof stream_);
  end_ = true;  // until the stream is ready
  compressed_ = new (std::nothrow) unsigned char[kBufferSize];
  text_ = new (std::nothrow) unsigned char[kBufferSize];
  if (compressed_ == nullptr || text_ == nullptr) {
    ok_ = false;
    Error::Set(Error::kOutOfMemory);
    return;
  }
  if (path == nullptr || path[0] == 0) {
    ok_ = false;
    Error::Set(Error::kCannotOpenFile);
    return;
  }
  SystemPath sys(path);
  if (!sys.ok()) {
    ok_ = false;
    Error::Set(Error::kCannotOpenFile);
    return;
  }
  // Read-only: a backup on read-only media or with read-only rights can be
  // restored.
  file_ = Platform::OpenStream(sys.c_str(), Platform::kOpenRead);
  // On some platforms a directory can be opened for reading and fails only at the first read, so
  // it is refused here.
  if (file_ == nullptr || Platform::IsDirectory(file_)) {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    ok_ = false;
    Error::Set(Error::kCannotOpenFile);
    return;
  }
  if (inflateInit2(&stream_, kWindowBitsAuto) != Z_OK) {
    std::fclose(file_);
    file_ = nullptr;
    ok_ = false;
    Error::Set(Error::kOutOfMemory);
    return;
  }
  inflating_ = true;
  end_ = false;
}

SerializeIn::~SerializeIn() {
  // The Data objects go before the pool and manager, so their destructors run while both still
  // exist.
  while (!data_.empty()) {
    delete data_.back();
    data_.pop_back();
  }
  listeners_.clear();
  if (disposer_ != nullptr) disposer_->Dispose(pool_, mngr_);
  // Only a stream that inflateInit2 set up may be ended; the constructor can return before that.
  if (inflating_) inflateEnd(&stream_);
  if (file_ != nullptr) std::fclose(file_);
  delete[] compressed_;
  delete[] text_;
}

bool SerializeIn::Refill() {
  position_ = 0;
  length_ = 0;
  if (end_) return false;
  // The block that completed the stream was still handed out as text, so the end is reported one
  // call later, here.
  if (!ok_ || ended_) {
    end_ = true;
    return false;
  }
  for (;;) {
    // Input left over from the previous call is used up first, since one compressed block can fill
    // the text buffer many times.
    if (stream_.avail_in == 0) {
      size_t got = std::fread(compressed_, 1, kBufferSize, file_);
      // A short count alone is normal at the end of the file; ferror tells a real failure from it.
      if (got < kBufferSize && std::ferror(file_)) {
        ok_ = false;
        Error::Set(Error::kIOError);
        end_ = true;
        return false;
      }
      stream_.next_in = compressed_;
      stream_.avail_in = static_cast<uInt>(got);
    }
    stream_.next_out = text_;
    stream_.avail_out = kBufferSize;
    int r = inflate(&stream_, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END) {
      // A corrupt stream, or a truncated file (nothing left to inflate).
      ok_ = false;
      Error::Set(Error::kInvalidFormat);
      end_ = true;
      return false;
    }
    length_ = kBufferSize - stream_.avail_out;
    if (r == Z_STREAM_END) ended_ = true;
    // Inflate may consume input, such as a header, without producing text; the loop then goes on,
    // because returning true promises at least one character.
    if (length_ > 0) return true;
    if (ended_) {
      end_ = true;
      return false;
    }
  }
}

bool SerializeIn::ExtractHex(const char* first, const char* last, unsigned long long& out) {
  out = 0;
  if (first == nullptr) return true;
  unsigned digits = 0;
  for (const char* p = first; p < last; ++p) {
    int v = HexValue(static_cast<unsigned char>(*p));
    if (v < 0) return false;
    // Leading zeros count as digits, so 17 zeros are refused although the value would fit.
    if (++digits > 16) return false;
    // Each digit shifts the earlier ones up four bits: "1f" gives 1, then 16 | 15 = 31.
    out = (out << 4) | static_cast<uint64_t>(v);
  }
  return true;
}

bool SerializeIn::ExtractHex(const wchar_t* text, unsigned long long& out) {
  out = 0;
  if (text == nullptr) return true;
  unsigned digits = 0;
  for (const wchar_t* p = text; *p != 0; ++p) {
    int v = HexValue(static_cast<uint32_t>(*p));
    if (v < 0) return false;
    if (++digits > 16) return false;
    out = (out << 4) | static_cast<uint64_t>(v);
  }
  return true;
}

bool SerializeIn::Extract(const char* text, unsigned long long& a, unsigned long long& b) {
  if (text == nullptr) return false;
  return Extract(text, text + std::strlen(text), a, b);
}

bool SerializeIn::Extract(const char* first, const char* last, unsigned long long& a,
                          unsigned long long& b) {
  if (first == nullptr) return false;
  // The first colon splits the pair; a second one lands in the right part and fails there as no
  // hex digit. "1f:*" gives 31 and all ones, ":" gives 0 and 0.
  const char* colon = static_cast<const char*>(std::memchr(first, ':', static_cast<size_t>(last - first)));
  if (colon == nullptr) return false;
  bool ok_a;
  if (colon - first == 1 && first[0] == '+') {
    a = ~uint64_t{0};
    ok_a = true;
  } else {
    ok_a = ExtractHex(first, colon, a);
  }
  bool ok_b;
  const char* rest = colon + 1;
  if (last - rest == 1 && rest[0] == '*') {
    b = ~uint64_t{0};
    ok_b = true;
  } else {
    ok_b = ExtractHex(rest, last, b);
  }
  // Both parts are parsed before the verdict, so a and b are both written even when one of them is
  // bad.
  return ok_a && ok_b;
}

bool SerializeIn::ParseUnsigned(const char* text, uint64_t max, uint64_t& out) {
  if (text == nullptr || *text == 0) return false;
  uint64_t v = 0;
  for (const char* p = text; *p != 0; ++p) {
    if (*p < '0' || *p > '9') return false;
    uint64_t d = static_cast<uint64_t>(*p - '0');
    // Tests v * 10 + d > max without overflowing; checking d first keeps max - d from wrapping.
    // With max 255 and v 25, digit 5 passes (250 / 10 = 25) and digit 6 is refused (249 / 10 =
    // 24).
    if (d > max || v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

bool SerializeIn::ToUnsigned(const Value& value, uint64_t max, uint64_t& out) {
  if (value.GetType() != kDoubleType) return false;
  double d = value.GetDouble();
  // Above 2^53 a double may be a rounded form of the digits written.
  if (!(d >= 0.0) || d > 9007199254740992.0 || std::floor(d) != d) return false;
  uint64_t v = static_cast<uint64_t>(d);
  if (v > max) return false;
  out = v;
  return true;
}

bool SerializeIn::LastNumber(uint64_t max, uint64_t& out) const {
  return ParseUnsigned(number_text_, max, out);
}

bool SerializeIn::Push(Listener* listener, Listener::Data* data) {
  try {
    // Reserving room in both vectors first means neither push_back below can throw, so the two
    // stacks cannot get out of step.
    listeners_.reserve(listeners_.size() + 1);
    data_.reserve(data_.size() + 1);
  } catch (const std::bad_alloc&) {
    delete data;
    ok_ = false;
    Error::Set(Error::kOutOfMemory);
    return false;
  }
  listeners_.push_back(listener);
  data_.push_back(data);
  return true;
}

void SerializeIn::Pop() {
  if (!listeners_.empty()) listeners_.pop_back();
  if (!data_.empty()) {
    // The Data leaves the stack before it is deleted, so TopData does not return it while its
    // destructor runs.
    Listener::Data* top = data_.back();
    data_.pop_back();
    delete top;
  }
}

void SerializeIn::PopAll() {
  while (!listeners_.empty() || !data_.empty()) Pop();
}

}  // namespace kuvcore
