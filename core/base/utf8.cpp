// The stored text form: encoding, re-encoding, decoding, comparison and
// substring search directly on the stored bytes.
#include "core/base/utf8.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <new>

#include "core/base/error.h"
#include "core/base/record.h"

namespace kuvcore {

namespace utf8 {

#define KUV_X16(v) v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v
const uint8_t xtra_utf8_bytes[256] = {
    // 00-7F: single bytes
    KUV_X16(0), KUV_X16(0), KUV_X16(0), KUV_X16(0),
    KUV_X16(0), KUV_X16(0), KUV_X16(0), KUV_X16(0),
    // 80-BF: continuation bytes cannot lead
    KUV_X16(kInvalidLead), KUV_X16(kInvalidLead), KUV_X16(kInvalidLead), KUV_X16(kInvalidLead),
    // C0-DF, E0-EF
    KUV_X16(1), KUV_X16(1), KUV_X16(2),
    // F0-F7, F8-FF
    3, 3, 3, 3, 3, 3, 3, 3,
    kInvalidLead, kInvalidLead, kInvalidLead, kInvalidLead,
    kInvalidLead, kInvalidLead, kInvalidLead, kInvalidLead,
};
#undef KUV_X16

const uint32_t xtra_utf8_bits[4] = {0, 0x3080, 0xE2080, 0x3C82080};

size_t CountCString(const char* s, size_t* bytes) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s);
  const uint8_t* start = p;
  size_t count = 0;
  uint32_t cp;
  unsigned n;
  while ((n = DecodeCString(p, &cp)) != 0) {
    if (cp <= kMaxEncodable) ++count;
    p += n;
  }
  if (bytes) *bytes = static_cast<size_t>(p - start);
  return count;
}

unsigned GetCount(const uint8_t* p, size_t avail, uint32_t* count) {
  uint64_t v;
  if (avail > kMaxCountBytes) avail = kMaxCountBytes;
  unsigned n = rec::GetBase128(p, avail, &v);
  if (n == 0 || v > UINT32_MAX) return 0;
  *count = static_cast<uint32_t>(v);
  return n;
}

unsigned PutCount(uint8_t* out, uint32_t count) { return rec::PutBase128(out, count); }

namespace {

// Offset of the first byte where a and b differ, n when none does.
inline size_t FirstDifference(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t k = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  for (; k + 8 <= n; k += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + k, 8);
    std::memcpy(&y, b + k, 8);
    if (x != y) return k + (static_cast<unsigned>(__builtin_ctzll(x ^ y)) >> 3);
  }
#endif
  while (k < n && a[k] == b[k]) ++k;
  return k;
}

}  // namespace

void Prepare(const unsigned char* stored, PreparedText* out) {
  out->stored = stored;
  out->count = 0;
  out->mapped = 0;
  out->start[0] = 0;
  if (stored == nullptr) {
    out->chars = nullptr;
    return;
  }
  // A malformed prefix reads as the empty text, as in UTF8::Compare.
  unsigned n = GetCount(stored, kMaxCountBytes, &out->count);
  if (n == 0) out->count = 0;
  out->chars = stored + n;
  unsigned at = 0;
  uint32_t i = 0;
  while (i < out->count) {
    unsigned x = xtra_utf8_bytes[out->chars[at]];
    unsigned step = x == kInvalidLead ? 1 : x + 1;
    if (at + step > PreparedText::kMapped) break;
    for (unsigned b = 0; b < step; ++b) out->char_at[at + b] = static_cast<uint8_t>(i);
    at += step;
    out->start[++i] = static_cast<uint8_t>(at);
  }
  out->mapped = i;
}

int ComparePrepared(const PreparedText& key, const uint8_t* pb, uint32_t cb, size_t avail) {
  const uint32_t ca = key.count;
  const uint32_t m = ca < cb ? ca : cb;
  const uint32_t j = m < key.mapped ? m : key.mapped;
  const size_t len = key.start[j];
  const uint8_t* pa = key.chars;
  // Equal bytes decode alike and leave both texts at the same boundaries:
  // only the character holding the first difference needs decoding.
  size_t k = FirstDifference(pa, pb, len < avail ? len : avail);
  uint32_t i = j;
  if (k < len) i = key.char_at[k];
  const size_t s = key.start[i];
  pa += s;
  pb += s;
  for (; i < m; ++i) {
    uint32_t x, y;
    pa += DecodeStored(pa, &x);
    pb += DecodeStored(pb, &y);
    if (x != y) return x < y ? -1 : 1;
  }
  return ca < cb ? -1 : (ca > cb ? 1 : 0);
}

bool FitsStored(const uint8_t* p, size_t avail, uint32_t* count, unsigned* prefix) {
  if (p == nullptr) return false;
  unsigned n = GetCount(p, avail, count);
  if (n == 0) return false;
  *prefix = n;
  const uint64_t worst = n + uint64_t{kMaxSequence} * *count;
  if (worst <= avail && worst <= INT32_MAX) return true;
  return WalkStored(p, avail, false) >= 0;
}

}  // namespace utf8

namespace {

// The empty stored text: count 0 and the terminator.
const unsigned char kEmptyStored[2] = {0, 0};

// Refuses texts whose count or size the stored form cannot carry: the count
// is 32 bits and sizes are handed out as int.
bool TooLarge(uint64_t count, uint64_t char_bytes) {
  if (count > UINT32_MAX || utf8::kMaxCountBytes + char_bytes + 1 > INT32_MAX) {
    Error::Set(Error::kInvalidArgument);
    return true;
  }
  return false;
}

inline uint32_t CodePoint(wchar_t c) { return static_cast<uint32_t>(c); }

// Skips the count prefix of a trusted stored text.
inline const uint8_t* Characters(const unsigned char* stored, uint32_t* count) {
  unsigned n = utf8::GetCount(stored, utf8::kMaxCountBytes, count);
  if (n == 0) {  // malformed prefix: read as the empty text
    *count = 0;
    return stored;
  }
  return stored + n;
}

}  // namespace

UTF8::UTF8() : capacity_(0), buffer_(nullptr), data_(kEmptyStored), count_(0), size_(1) {}

UTF8::UTF8(const wchar_t* text) : UTF8() { Set(text); }

UTF8::UTF8(const char* utf8) : UTF8() { Set(utf8); }

UTF8::UTF8(const unsigned char* stored) : UTF8() { SetStored(stored); }

UTF8::~UTF8() {
  if (capacity_ != 0) delete[] buffer_;
}

void UTF8::SetStored(const unsigned char* stored) {
  if (stored == nullptr) {
    MakeEmpty();
    return;
  }
  uint32_t count;
  Characters(stored, &count);
  data_ = stored;
  count_ = count;
  size_ = -1;
}

void UTF8::MakeEmpty() {
  data_ = kEmptyStored;
  count_ = 0;
  size_ = 1;
}

// Where a new stored text of need bytes is written: the owned buffer when it
// is large enough and the input does not lie in it, otherwise a fresh one.
// Null with errno 36 when memory runs out; the object is then empty.
unsigned char* UTF8::Target(uint64_t need, const void* input) {
  const unsigned char* in = static_cast<const unsigned char*>(input);
  const bool aliased = capacity_ != 0 && in >= buffer_ && in < buffer_ + capacity_;
  if (!aliased && need <= capacity_) return buffer_;
  unsigned char* fresh = new (std::nothrow) unsigned char[static_cast<size_t>(need)];
  if (fresh == nullptr) {
    Error::Set(Error::kOutOfMemory);
    MakeEmpty();
  }
  return fresh;
}

// Takes the text written into target (from Target) as the object's own:
// need is the buffer's size when target is fresh. Returns the size.
int UTF8::Adopt(unsigned char* target, uint64_t need, uint32_t count, size_t size) {
  if (target != buffer_) {
    if (capacity_ != 0) delete[] buffer_;
    buffer_ = target;
    capacity_ = static_cast<unsigned>(need);
  }
  data_ = buffer_;
  count_ = count;
  size_ = static_cast<int>(size);
  return size_;
}

int UTF8::Set(const wchar_t* text) {
  if (text == nullptr) text = L"";
  uint64_t count = 0;
  uint64_t bytes = 0;
  const wchar_t* w = text;
  for (; *w; ++w) {
    unsigned n = utf8::EncodedSize(CodePoint(*w));
    if (n) {
      ++count;
      bytes += n;
    }
  }
  // Worst case computed in 64 bits: prefix, characters, terminator.
  if (TooLarge(count, bytes)) {
    MakeEmpty();
    return -1;
  }
  const uint64_t need = utf8::kMaxCountBytes + bytes + 1;
  unsigned char* target = Target(need, text);
  if (target == nullptr) return -1;
  uint8_t* out = target;
  out += utf8::PutCount(out, static_cast<uint32_t>(count));
  for (w = text; *w; ++w) out += utf8::EncodeOne(CodePoint(*w), out);
  *out = 0;
  return Adopt(target, need, static_cast<uint32_t>(count), static_cast<size_t>(out - target));
}

int UTF8::Set(const char* utf8) {
  if (utf8 == nullptr) utf8 = "";
  return Encode(utf8);
}

// Decodes zero-terminated UTF-8 input and encodes it again into the owned
// buffer: overlong forms come out shortest, invalid lead bytes as U+FFFD.
int UTF8::Encode(const char* input) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(input);
  uint64_t count = 0;
  uint64_t bytes = 0;
  uint32_t cp;
  unsigned n;
  for (const uint8_t* q = p; (n = utf8::DecodeCString(q, &cp)) != 0; q += n) {
    unsigned e = utf8::EncodedSize(cp);
    if (e) {
      ++count;
      bytes += e;
    }
  }
  if (TooLarge(count, bytes)) {
    MakeEmpty();
    return -1;
  }
  // The input may be our own characters (GetDataAsCString over our buffer):
  // Target then encodes into a fresh buffer.
  const uint64_t need = utf8::kMaxCountBytes + bytes + 1;
  unsigned char* target = Target(need, p);
  if (target == nullptr) return -1;
  uint8_t* out = target;
  out += utf8::PutCount(out, static_cast<uint32_t>(count));
  for (const uint8_t* q = p; (n = utf8::DecodeCString(q, &cp)) != 0; q += n) out += utf8::EncodeOne(cp, out);
  *out = 0;
  return Adopt(target, need, static_cast<uint32_t>(count), static_cast<size_t>(out - target));
}

int UTF8::SetFromCString(const char* input) {
  if (input == nullptr) input = "";
  const uint8_t* p = reinterpret_cast<const uint8_t*>(input);
  // Count by lead bytes; a final sequence cut short by the zero byte is
  // neither counted nor copied.
  uint64_t count = 0;
  size_t len = 0;
  for (;;) {
    uint8_t lead = p[len];
    if (lead == 0) break;
    unsigned n = utf8::xtra_utf8_bytes[lead];
    if (n == utf8::kInvalidLead) n = 0;
    unsigned i = 1;
    while (i <= n && p[len + i] != 0) ++i;
    if (i <= n) break;  // cut short
    uint32_t cp;
    if (n != 0 && utf8::DecodeStored(p + len, &cp) == n + 1 && cp == 0) {
      // An overlong zero: no stored text holds U+0000, which every
      // zero-terminated form of it would cut short.
      Error::Set(Error::kInvalidArgument);
      MakeEmpty();
      return -1;
    }
    len += n + 1;
    ++count;
  }
  if (TooLarge(count, len)) {
    MakeEmpty();
    return -1;
  }
  const uint64_t need = utf8::kMaxCountBytes + static_cast<uint64_t>(len) + 1;
  unsigned char* target = Target(need, p);
  if (target == nullptr) return -1;
  unsigned prefix = utf8::PutCount(target, static_cast<uint32_t>(count));
  std::memcpy(target + prefix, p, len);
  target[prefix + len] = 0;
  return Adopt(target, need, static_cast<uint32_t>(count), prefix + len);
}

void UTF8::Copy(const unsigned char* stored, unsigned size) {
  if (size > INT32_MAX) {
    Error::Set(Error::kInvalidArgument);
    MakeEmpty();
    return;
  }
  // Only the text itself is kept, and only when it lies wholly within the
  // given bytes: later decoding trusts the count.
  int real = CheckedSize(stored, size);
  if (real < 0) {
    Error::Set(Error::kInvalidDatabaseFormat);
    MakeEmpty();
    return;
  }
  uint32_t count;
  utf8::GetCount(stored, size, &count);
  unsigned char* fresh = new (std::nothrow) unsigned char[static_cast<size_t>(real) + 1];
  if (fresh == nullptr) {
    Error::Set(Error::kOutOfMemory);
    MakeEmpty();
    return;
  }
  std::memcpy(fresh, stored, static_cast<size_t>(real));
  fresh[real] = 0;
  Adopt(fresh, static_cast<uint64_t>(real) + 1, count, static_cast<size_t>(real));
}

int UTF8::Size() const {
  if (size_ < 0) {
    uint32_t count;
    const uint8_t* p = Characters(data_, &count);
    for (uint32_t i = 0; i < count; ++i) {
      unsigned n = utf8::xtra_utf8_bytes[*p];
      p += (n == utf8::kInvalidLead) ? 1 : n + 1;
    }
    size_ = static_cast<int>(p - data_);
  }
  return size_;
}

const char* UTF8::GetDataAsCString() {
  if (data_ != buffer_ && data_ != kEmptyStored) {
    // Over a foreign text, which has no terminator of its own (a cached
    // size does not change that): re-encode it into our own buffer,
    // decoding exactly the counted characters.
    uint32_t count;
    const uint8_t* p = Characters(data_, &count);
    uint64_t bytes = 0;
    const uint8_t* q = p;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t cp;
      q += utf8::DecodeStored(q, &cp);
      unsigned e = utf8::EncodedSize(cp);
      if (e) {
        bytes += e;
        ++kept;
      }
    }
    if (TooLarge(kept, bytes)) {
      MakeEmpty();
      return reinterpret_cast<const char*>(data_ + 1);
    }
    const uint64_t need = utf8::kMaxCountBytes + bytes + 1;
    unsigned char* target = Target(need, data_);
    if (target == nullptr) return reinterpret_cast<const char*>(data_ + 1);
    uint8_t* out = target;
    out += utf8::PutCount(out, kept);
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t cp;
      p += utf8::DecodeStored(p, &cp);
      out += utf8::EncodeOne(cp, out);
    }
    *out = 0;
    Adopt(target, need, kept, static_cast<size_t>(out - target));
  }
  uint32_t count;
  return reinterpret_cast<const char*>(Characters(data_, &count));
}

wchar_t* UTF8::Extract(wchar_t* dst) const {
  uint32_t count;
  const uint8_t* p = Characters(data_, &count);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t cp;
    p += utf8::DecodeStored(p, &cp);
    dst[i] = static_cast<wchar_t>(cp);
  }
  dst[count] = 0;
  return dst;
}

wchar_t* UTF8::Extract() const {
  uint64_t n = static_cast<uint64_t>(count_) + 1;
  wchar_t* dst = n <= SIZE_MAX / sizeof(wchar_t) ? new (std::nothrow) wchar_t[static_cast<size_t>(n)] : nullptr;
  if (dst == nullptr) {
    Error::Set(Error::kOutOfMemory);
    return nullptr;
  }
  return Extract(dst);
}

int UTF8::Compare(const unsigned char* a, const unsigned char* b) {
  uint32_t ca, cb;
  const uint8_t* pa = Characters(a, &ca);
  const uint8_t* pb = Characters(b, &cb);
  uint32_t n = ca < cb ? ca : cb;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t x, y;
    pa += utf8::DecodeStored(pa, &x);
    pb += utf8::DecodeStored(pb, &y);
    if (x != y) return x < y ? -1 : 1;
  }
  return ca < cb ? -1 : (ca > cb ? 1 : 0);
}

int UTF8::Compare(const wchar_t* w, const unsigned char* s) {
  uint32_t cs;
  const uint8_t* p = Characters(s, &cs);
  uint32_t i = 0;
  for (; w[i] != 0 && i < cs; ++i) {
    uint32_t x = CodePoint(w[i]);
    uint32_t y;
    p += utf8::DecodeStored(p, &y);
    if (x != y) return x < y ? -1 : 1;
  }
  if (w[i] != 0) return 1;   // the wide text has more characters
  return i < cs ? -1 : 0;
}

bool UTF8::Like(const wchar_t* pattern, const unsigned char* s, bool ignore_case) {
  size_t plen = std::wcslen(pattern);
  if (plen == 0) return true;
  uint32_t count;
  const uint8_t* p = Characters(s, &count);
  if (plen > count) return false;
  uint32_t first = CodePoint(ignore_case ? static_cast<wchar_t>(std::towupper(static_cast<wint_t>(pattern[0])))
                                         : pattern[0]);
  for (uint32_t start = 0; count - start >= plen; ++start) {
    uint32_t cp;
    unsigned n = utf8::DecodeStored(p, &cp);
    if (ignore_case) cp = static_cast<uint32_t>(std::towupper(static_cast<wint_t>(cp)));
    if (cp == first) {
      const uint8_t* q = p + n;
      size_t k = 1;
      for (; k < plen; ++k) {
        uint32_t c;
        q += utf8::DecodeStored(q, &c);
        uint32_t want = CodePoint(pattern[k]);
        if (ignore_case) {
          c = static_cast<uint32_t>(std::towupper(static_cast<wint_t>(c)));
          want = static_cast<uint32_t>(std::towupper(static_cast<wint_t>(want)));
        }
        if (c != want) break;
      }
      if (k == plen) return true;
    }
    p += n;
  }
  return false;
}

void UTF8::PrintString(const wchar_t* text, FILE* stream) {
  UTF8 u;
  if (u.Set(text) < 0) return;
  uint32_t count;
  const uint8_t* chars = Characters(u.data_, &count);
  size_t len = static_cast<size_t>(u.data_ + u.size_ - chars);
  if (len) std::fwrite(chars, 1, len, stream);
}

namespace utf8 {

int WalkStored(const uint8_t* stored, size_t avail, bool refuseZero) {
  if (stored == nullptr) return -1;
  uint32_t count;
  unsigned prefix = GetCount(stored, avail, &count);
  if (prefix == 0) return -1;
  const uint8_t* p = stored + prefix;
  const uint8_t* end = stored + avail;
  for (uint32_t i = 0; i < count; ++i) {
    if (p >= end) return -1;
    unsigned n = xtra_utf8_bytes[*p];
    n = (n == kInvalidLead) ? 1 : n + 1;
    if (static_cast<size_t>(end - p) < n) return -1;
    uint32_t cp;
    if (refuseZero && DecodeStored(p, &cp) != 0 && cp == 0) return -1;
    p += n;
  }
  size_t size = static_cast<size_t>(p - stored);
  if (size > INT32_MAX) return -1;
  return static_cast<int>(size);
}

}  // namespace utf8

int UTF8::CheckedSize(const unsigned char* stored, size_t avail) {
  return utf8::WalkStored(stored, avail, true);
}

}  // namespace kuvcore
