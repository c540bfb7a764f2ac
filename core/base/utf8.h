// The stored text form and the one UTF-8 codec of the engine.
//
// A stored text is the character count as a big-endian base-128 number (high
// bit set on every byte but the last, 1 to 5 bytes), then the characters in
// UTF-8. Its size covers exactly those bytes; in the buffers of UTF8 a zero
// byte follows so the characters can be handed out as a C string.
//
// Codec rules shared by everything that stores, backs up or compares text:
// code points above 0x10FFFE (and values with the sign bit set) are never
// encoded; an invalid lead byte decodes to U+FFFD and consumes only itself;
// continuation bytes enter the arithmetic unchecked; in zero-terminated input
// a sequence whose value is 0 (C0 80) ends the text like a zero byte, and a
// sequence cut short by the zero byte is dropped, never read past. No
// stored text holds U+0000: every zero-terminated form of it would cut the
// text short, so it is refused where a stored form is taken in.
#ifndef KUVCORE_BASE_UTF8_H_
#define KUVCORE_BASE_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace kuvcore {

namespace utf8 {

// Continuation bytes after each lead byte; kInvalidLead for 80-BF, F8-FF.
extern const uint8_t xtra_utf8_bytes[256];
// Subtracted after accumulating a lead byte and n continuation bytes.
extern const uint32_t xtra_utf8_bits[4];

constexpr uint8_t kInvalidLead = 255;
constexpr uint32_t kReplacement = 0xFFFD;
constexpr uint32_t kMaxEncodable = 0x10FFFE;
constexpr unsigned kMaxSequence = 4;
constexpr unsigned kMaxCountBytes = 5;  // base-128 of a 32-bit count

// Bytes the encoding of cp takes: 1 to 4, or 0 when cp is never encoded.
inline unsigned EncodedSize(uint32_t cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp < 0x10000) return 3;
  if (cp <= kMaxEncodable) return 4;
  return 0;
}

// Writes the encoding of cp at out (room for 4 bytes); returns the bytes
// written, 0 for a code point that is never encoded.
inline unsigned EncodeOne(uint32_t cp, uint8_t* out) {
  if (cp < 0x80) {
    out[0] = static_cast<uint8_t>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
    out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
    out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 3;
  }
  if (cp <= kMaxEncodable) {
    out[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
    out[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 4;
  }
  return 0;
}

// Decodes one character of a stored text whose count is trusted (the text
// was written by this codec); returns the bytes consumed (at least 1).
inline unsigned DecodeStored(const uint8_t* p, uint32_t* cp) {
  unsigned n = xtra_utf8_bytes[p[0]];
  if (n == kInvalidLead) {
    *cp = kReplacement;
    return 1;
  }
  uint32_t v = p[0];
  for (unsigned i = 1; i <= n; ++i) v = (v << 6) + p[i];
  *cp = v - xtra_utf8_bits[n];
  return n + 1;
}

// The same within [p, end): returns 0 when no byte is left or the sequence
// is cut short by end. For stored texts read from files.
inline unsigned DecodeStoredBounded(const uint8_t* p, const uint8_t* end, uint32_t* cp) {
  if (p >= end) return 0;
  unsigned n = xtra_utf8_bytes[p[0]];
  if (n != kInvalidLead && static_cast<size_t>(end - p) <= n) return 0;
  return DecodeStored(p, cp);
}

// Decodes one character of zero-terminated UTF-8 input. Returns the bytes
// consumed, or 0 at the end of the text: the zero byte, a sequence whose
// value is 0 (C0 80), or a sequence cut short by the zero byte.
inline unsigned DecodeCString(const uint8_t* p, uint32_t* cp) {
  uint8_t lead = p[0];
  if (lead == 0) return 0;
  unsigned n = xtra_utf8_bytes[lead];
  if (n == kInvalidLead) {
    *cp = kReplacement;
    return 1;
  }
  uint32_t v = lead;
  for (unsigned i = 1; i <= n; ++i) {
    if (p[i] == 0) return 0;
    v = (v << 6) + p[i];
  }
  v -= xtra_utf8_bits[n];
  if (v == 0) return 0;
  *cp = v;
  return n + 1;
}

// Number of characters zero-terminated UTF-8 input decodes to (code points
// above 0x10FFFE left out), and in *bytes the input bytes they take.
size_t CountCString(const char* s, size_t* bytes);

// Reads the count prefix from at most avail bytes; returns the prefix bytes,
// 0 when it is cut short or does not fit 32 bits.
unsigned GetCount(const uint8_t* p, size_t avail, uint32_t* count);
// Writes count as the prefix; returns its bytes (1 to 5).
unsigned PutCount(uint8_t* out, uint32_t count);

// A stored text made ready to be compared with many others: its count and
// the character boundaries of its first bytes, so that a comparison can run
// over raw bytes while they are equal and decode only where they differ.
struct PreparedText {
  static constexpr unsigned kMapped = 64;
  const unsigned char* stored = nullptr;
  const uint8_t* chars = nullptr;
  uint32_t count = 0;
  uint32_t mapped = 0;            // characters lying wholly in the first kMapped bytes
  uint8_t start[kMapped + 1] = {};  // byte offset of character i, i <= mapped
  uint8_t char_at[kMapped] = {};    // character holding byte k, k < start[mapped]
};

// Prepares a trusted stored text (null leaves stored null).
void Prepare(const unsigned char* stored, PreparedText* out);

// The order UTF8::Compare(key.stored, b) gives for a stored text b whose
// count characters begin at chars and lie within the avail bytes there
// (all of which may be read).
int ComparePrepared(const PreparedText& key, const uint8_t* chars, uint32_t count, size_t avail);

// Size of the stored text at p when its characters lie wholly within avail
// bytes, else -1; with refuseZero a character of value 0 refuses it too.
int WalkStored(const uint8_t* p, size_t avail, bool refuseZero);

// Whether the stored text at p lies wholly within avail bytes, skipping the
// walk when the count alone proves the fit; the count and prefix bytes go
// out. Only the fit is checked: texts reach a pool through UTF8 objects,
// which never hold U+0000.
bool FitsStored(const uint8_t* p, size_t avail, uint32_t* count, unsigned* prefix);

}  // namespace utf8

class UTF8 {
 public:
  // An empty object: the empty stored text, no owned buffer.
  UTF8();
  explicit UTF8(const wchar_t* text);
  explicit UTF8(const char* utf8);
  // Over a stored text owned by someone else; no copy is made.
  explicit UTF8(const unsigned char* stored);
  ~UTF8();
  UTF8(const UTF8&) = delete;
  UTF8& operator=(const UTF8&) = delete;

  // Each returns the size of the stored form, or -1 (errno 20 when the text
  // has more characters than a 32-bit count holds, 36 when memory runs out;
  // the object then holds the empty text).
  int Set(const wchar_t* text);
  int Set(const char* utf8);
  // Stores the bytes unchanged behind a count prefix (nothing else
  // validated); an overlong zero (C0 80 and longer forms) is refused with
  // -1 and errno 20.
  int SetFromCString(const char* utf8);

  // Takes a private copy of a stored text of the given size. Bytes beyond
  // the text are not kept; a text that holds U+0000 or does not fit the size (or a size
  // above 2^31 - 1) leaves the empty text, with errno 4 (or 20).
  void Copy(const unsigned char* stored, unsigned size);

  // Points the object at a stored text owned by someone else (keeps any
  // owned buffer for later reuse).
  void SetStored(const unsigned char* stored);

  // Size of the stored form (count and characters), computed once.
  int Size() const;
  // The characters, zero-terminated; valid until the next change.
  const char* GetDataAsCString();

  // Decodes all characters and a zero character into dst (count + 1 room).
  wchar_t* Extract(wchar_t* dst) const;
  // The same into a new[] array the caller delete[]s; null when out of
  // memory (errno 36).
  wchar_t* Extract() const;

  const unsigned char* GetData() const { return data_; }
  unsigned GetCount() const { return count_; }

  // Order of two stored texts by code point, then by character count.
  static int Compare(const unsigned char* a, const unsigned char* b);
  // Order of a wide text against a stored text (-1: the wide text first).
  static int Compare(const wchar_t* w, const unsigned char* s);
  // Whether the pattern occurs in the stored text.
  static bool Like(const wchar_t* pattern, const unsigned char* s, bool ignore_case);
  // Writes the text as UTF-8: no count, no terminator, no newline.
  static void PrintString(const wchar_t* text, FILE* stream);

  // Size of the stored text at p when it is well formed (no character of
  // value 0) and lies wholly within avail bytes; -1 otherwise. For texts
  // read from files, before any of the unchecked operations above touch
  // them.
  static int CheckedSize(const unsigned char* p, size_t avail);

 private:
  unsigned char* Target(uint64_t need, const void* input);
  int Adopt(unsigned char* target, uint64_t need, uint32_t count, size_t size);
  void MakeEmpty();
  int Encode(const char* utf8);

  unsigned capacity_;
  unsigned char* buffer_;
  const unsigned char* data_;
  unsigned count_;
  mutable int size_;
};

}  // namespace kuvcore

#endif  // KUVCORE_BASE_UTF8_H_
