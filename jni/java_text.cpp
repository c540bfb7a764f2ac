// Java strings to engine texts and back.
#include "jni/java_text.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "core/base/error.h"
#include "jni/exceptions.h"

namespace kuvcore {

namespace {

// The virtual machine writes U+0000 as C0 80; no other character starts
// with C0, so the pair marks it.
bool HoldsZero(const char* utf, size_t bytes) {
  const void* hit = std::memchr(utf, 0xC0, bytes);
  while (hit != nullptr) {
    const char* p = static_cast<const char*>(hit);
    // Reading p[1] stays in bounds even for a hit on the last byte: the caller measured bytes with
    // strlen, so the terminating zero follows.
    if (static_cast<unsigned char>(p[1]) == 0x80) return true;
    // Bytes left after the hit: with 5 bytes and a hit at index 1, 5 - 2 = 3 remain to be
    // searched.
    size_t rest = bytes - static_cast<size_t>(p + 1 - utf);
    hit = std::memchr(p + 1, 0xC0, rest);
  }
  return false;
}

// Works in place: kept never passes i, so no character is overwritten before it is read.
// Surrogates without a partner are copied unchanged.
void CombineSurrogatePairs(String* text) {
  wchar_t* chars = text->Data();
  unsigned n = text->Length();
  unsigned kept = 0;
  for (unsigned i = 0; i < n; ++i) {
    uint32_t c = static_cast<uint32_t>(chars[i]);
    // The last character gets 0 as its neighbour, which is no low surrogate, so nothing past the
    // end is read.
    uint32_t next = i + 1 < n ? static_cast<uint32_t>(chars[i + 1]) : 0;
    if (c >= 0xD800 && c <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      // For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i
      // then skips the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
      ++i;
    }
    chars[kept++] = static_cast<wchar_t>(c);
  }
  text->Reserve(kept, true);  // never grows
}

}  // namespace

bool GetJavaText(JNIEnv* env, jstring text, String* out) {
  const char* utf = env->GetStringUTFChars(text, nullptr);
  if (utf == nullptr) return false;
  size_t bytes = std::strlen(utf);
  // Failures are only noted here and raised after the one ReleaseStringUTFChars below, so every
  // path past the null test gives the characters back. The caller's out is assigned on success
  // alone.
  unsigned code = 0;
  String decoded;
  if (HoldsZero(utf, bytes)) {
    code = Error::kInvalidArgument;
  } else if (bytes > UINT_MAX - 1 || decoded.Reserve(static_cast<unsigned>(bytes), false) == nullptr) {
    code = Error::kOutOfMemory;
  } else {
    // Every character takes at least one byte: the byte length is room enough.
    unsigned n = String::MultiByteToWideCharString(decoded.Data(), utf, static_cast<unsigned>(bytes));
    decoded.Reserve(n, true);
  }
  env->ReleaseStringUTFChars(text, utf);
  if (code != 0) {
    ThrowFromError(env, code);
    return false;
  }
  *out = std::move(decoded);
  return true;
}

bool GetRequiredJavaText(JNIEnv* env, jstring text, const char* name, String* out) {
  if (text == nullptr) {
    Throw(env, Exception::kNullPointer, "%s", name);
    return false;
  }
  return GetJavaText(env, text, out);
}

bool GetJavaPath(JNIEnv* env, jstring text, String* out) {
  if (!GetJavaText(env, text, out)) return false;
  // The virtual machine's encoding writes a character above U+FFFF as two surrogates, which
  // GetJavaText does not join; paths need them as one character.
  CombineSurrogatePairs(out);
  return true;
}

bool GetRequiredJavaPath(JNIEnv* env, jstring text, const char* name, String* out) {
  if (!GetRequiredJavaText(env, text, name, out)) return false;
  CombineSurrogatePairs(out);
  return true;
}

jstring NewJavaText(JNIEnv* env, const wchar_t* chars, size_t length) {
  // NewString takes its length as a signed 32-bit jsize, so a longer text could not be passed on.
  if (length > static_cast<size_t>(INT_MAX)) {
    ThrowFromError(env, Error::kOutOfMemory);
    return nullptr;
  }
  jchar small[256] = {};
  // Up to 256 units fit the stack buffer; from 257 on the heap is used.
  jchar* units = length <= sizeof small / sizeof small[0] ? small : new (std::nothrow) jchar[length];
  if (units == nullptr) {
    ThrowFromError(env, Error::kOutOfMemory);
    return nullptr;
  }
  for (size_t i = 0; i < length; ++i) units[i] = static_cast<jchar>(static_cast<uint32_t>(chars[i]) & 0xFFFF);
  jstring result = env->NewString(units, static_cast<jsize>(length));
  // NewString has made its own copy or failed with null, so a heap buffer is freed either way.
  if (units != small) delete[] units;
  return result;
}

}  // namespace kuvcore
