// Texts across the boundary. Into the engine a Java string is taken in the
// virtual machine's UTF-8 form and decoded to code points (a surrogate pair
// arrives as its two surrogates). Out of the engine every code point
// becomes one 16-bit unit, its low 16 bits.
#ifndef KUVCORE_JNI_JAVA_TEXT_H_
#define KUVCORE_JNI_JAVA_TEXT_H_

#include <jni.h>

#include <cstddef>

#include "core/base/string.h"

namespace kuvcore {

// Replaces out by the text of a non-null Java string. False, out unchanged,
// with exactly one exception pending: the virtual machine's when it cannot
// hand out the text, from error 20 for a text holding U+0000 (the engine's
// texts end at their first zero, so it could not be kept whole), from 36
// when memory runs out.
bool GetJavaText(JNIEnv* env, jstring text, String* out);

// GetJavaText for a text the native requires: a null string raises a
// NullPointerException whose message names the parameter.
bool GetRequiredJavaText(JNIEnv* env, jstring text, const char* name, String* out);

// GetJavaText and GetRequiredJavaText for a file path: a surrogate pair
// becomes the one character it encodes, since file names are made of whole
// characters (a lone surrogate stays and the path is refused where used).
bool GetJavaPath(JNIEnv* env, jstring text, String* out);
bool GetRequiredJavaPath(JNIEnv* env, jstring text, const char* name, String* out);

// A new Java string of length code points; null with an exception pending.
jstring NewJavaText(JNIEnv* env, const wchar_t* chars, size_t length);
inline jstring NewJavaText(JNIEnv* env, const String& text) {
  return NewJavaText(env, text.c_str(), text.Length());
}

}  // namespace kuvcore

#endif  // KUVCORE_JNI_JAVA_TEXT_H_
