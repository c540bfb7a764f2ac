// UTF-8 and ISO-8859-1 codecs over the shared UTF-8 tables.
#include "core/base/text_codec.h"

#include <cstdint>

#include "core/base/utf8.h"

namespace kuvcore {

// Converts between bytes and characters in one forward pass per call. Each method copies src_len
// and dst_len into locals as its limits, then reports its counts through the same parameters, so a
// caller sets both again before the next call and moves src on by the count consumed. Decoding
// returns true even when input remains; encoding returns false then.
bool TextCodecUTF8::ToUnicode(const unsigned char* src, unsigned& src_len, wchar_t* dst,
                              unsigned& dst_len, unsigned* invalid) const {
  const unsigned avail = src_len;
  const unsigned room = dst_len;
  unsigned in = 0, out = 0, bad = 0;
  while (out < room && in < avail) {
    const unsigned n = utf8::xtra_utf8_bytes[src[in]];
    if (n == utf8::kInvalidLead) {
      ++bad;
      ++in;
      continue;
    }
    // A sequence cut by the end of the chunk waits for the next one.
    if (avail - in <= n) break;
    // Marker bits stay in v until the table subtraction removes them together: C3 A9 gives 0x30C0
    // + 0xA9 = 0x3169, of which 0x3080 is markers, leaving 0xE9.
    uint32_t v = src[in];
    unsigned k = 1;
    for (; k <= n; ++k) {
      const unsigned char c = src[in + k];
      if ((c & 0xC0) != 0x80) break;
      v = (v << 6) + c;
    }
    if (k <= n) {
      // The byte that broke the sequence goes with it.
      ++bad;
      in += k + 1;
      continue;
    }
    dst[out++] = static_cast<wchar_t>(v - utf8::xtra_utf8_bits[n]);
    in += n + 1;
  }
  src_len = in;
  dst_len = out;
  if (invalid != nullptr) *invalid = bad;
  return true;
}

bool TextCodecUTF8::FromUnicode(const wchar_t* src, unsigned& src_len, unsigned char* dst,
                                unsigned& dst_len, unsigned* dropped) const {
  const unsigned count = src_len;
  const unsigned room = dst_len;
  unsigned in = 0, out = 0, lost = 0;
  for (; in < count; ++in) {
    const uint32_t cp = static_cast<uint32_t>(src[in]);
    const unsigned need = utf8::EncodedSize(cp);
    if (need == 0) {
      ++lost;
      continue;
    }
    // This test keeps out at or below room, so the unsigned subtraction cannot wrap; a character
    // that does not fit whole is left unconsumed.
    if (room - out < need) break;
    out += utf8::EncodeOne(cp, dst + out);
  }
  dst_len = out;
  if (dropped != nullptr) *dropped = lost;
  if (in == count) return true;
  src_len = in;
  return false;
}

bool TextCodecISO88591::ToUnicode(const unsigned char* src, unsigned& src_len, wchar_t* dst,
                                  unsigned& dst_len, unsigned* invalid) const {
  const unsigned n = src_len < dst_len ? src_len : dst_len;
  for (unsigned i = 0; i < n; ++i) dst[i] = static_cast<wchar_t>(src[i]);
  src_len = n;
  dst_len = n;
  if (invalid != nullptr) *invalid = 0;
  return true;
}

bool TextCodecISO88591::FromUnicode(const wchar_t* src, unsigned& src_len, unsigned char* dst,
                                    unsigned& dst_len, unsigned* dropped) const {
  const unsigned count = src_len;
  const unsigned room = dst_len;
  unsigned in = 0, out = 0;
  // A skipped character advances in but not out. Once dst is full the loop ends, so even a
  // remainder of unencodable characters makes the result false.
  while (in < count && out < room) {
    const uint32_t cp = static_cast<uint32_t>(src[in++]);
    if (cp <= 0xFF) dst[out++] = static_cast<unsigned char>(cp);
  }
  dst_len = out;
  // Characters never reached count as dropped too.
  if (dropped != nullptr) *dropped = count - out;
  if (in == count) return true;
  src_len = in;
  return false;
}

}  // namespace kuvcore
