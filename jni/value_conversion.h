// Attribute values between the Java class Value and the engine's Value,
// through the Java class's setters and getters only. The caller's text is
// the message of the exception raised when a conversion cannot be made.
#ifndef KUVCORE_JNI_VALUE_CONVERSION_H_
#define KUVCORE_JNI_VALUE_CONVERSION_H_

#include <jni.h>

#include "core/base/value.h"

namespace kuvcore {

// Sets the Java value to the native one. A text value becomes a new Java
// TextStream that owns the native stream from then on; when false is
// returned the native stream is still the caller's. True when no Java
// exception is pending afterwards.
bool JNI_SetValue(JNIEnv* env, jobject java_value, const Value* value, const char* caller);

// Sets the native value from the Java one; on failure the native value is
// unchanged. A text value refers to the Java stream's native stream, not
// owned. True when no Java exception is pending afterwards.
bool JNI_GetValue(JNIEnv* env, jobject java_value, Value* value, const char* caller);

}  // namespace kuvcore

#endif  // KUVCORE_JNI_VALUE_CONVERSION_H_
