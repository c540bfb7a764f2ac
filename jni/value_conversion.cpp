// Value conversion in both directions.
#include "jni/value_conversion.h"

#include <utility>

#include "core/base/error.h"
#include "jni/class_table.h"
#include "jni/exceptions.h"
#include "jni/handles.h"
#include "jni/java_text.h"

namespace kuvcore {

namespace {

// Calls a setter of the Java value and drops the value it returns (null
// when it threw: its exception stays for the caller's one check). The
// argument goes as an array, which spares the machine a pass over va_list.
void CallSetter(JNIEnv* env, jobject java_value, int row, const jvalue* args = nullptr) {
  jobject self = env->CallObjectMethodA(java_value, MethodId(clsValue, row), args);
  if (self != nullptr) env->DeleteLocalRef(self);
}

// A setter's one argument as the array element it travels in.
jvalue Arg(jint i) { jvalue v; v.i = i; return v; }
jvalue Arg(jlong j) { jvalue v; v.j = j; return v; }
jvalue Arg(jdouble d) { jvalue v; v.d = d; return v; }
jvalue Arg(jboolean z) { jvalue v; v.z = z; return v; }
jvalue Arg(jobject l) { jvalue v; v.l = l; return v; }

template <typename T>
void CallSetter(JNIEnv* env, jobject java_value, int row, T arg) {
  const jvalue v = Arg(arg);
  CallSetter(env, java_value, row, &v);
}

// The calendar a timestamp is handed over in: all fields 0, then the time.
jobject NewCalendar(JNIEnv* env, int64_t millis) {
  jobject calendar = env->NewObject(clsGregorianCalendar.ref, MethodId(clsGregorianCalendar, kCalendarInit), 0, 0,
                                    0, 0, 0, 0);
  if (calendar == nullptr) return nullptr;
  env->CallVoidMethod(calendar, MethodId(clsGregorianCalendar, kCalendarSetTimeInMillis),
                      static_cast<jlong>(millis));
  if (env->ExceptionCheck()) {
    env->DeleteLocalRef(calendar);
    return nullptr;
  }
  return calendar;
}

// Calls a setter whose argument is a new local reference, then drops it.
void CallSetterWith(JNIEnv* env, jobject java_value, int row, jobject argument) {
  if (argument == nullptr) return;  // its exception is pending
  CallSetter(env, java_value, row, argument);
  env->DeleteLocalRef(argument);
}

// Calls a getter of a primitive result; false with its exception pending.
template <typename R>
bool CallGetter(JNIEnv* env, jobject java_value, int row, R (JNIEnv::*call)(jobject, jmethodID, ...), R* out) {
  *out = (env->*call)(java_value, MethodId(clsValue, row));
  return !env->ExceptionCheck();
}

}  // namespace

bool JNI_SetValue(JNIEnv* env, jobject java_value, const Value* value, const char* caller) {
  if (java_value == nullptr) {
    Throw(env, Exception::kNullPointer, "%s", caller);
    return false;
  }
  switch (value->GetType()) {
    case kNullType:
      CallSetter(env, java_value, kValueSetNull);
      break;
    case kIntType:
      CallSetter(env, java_value, kValueSetInt, static_cast<jint>(value->GetInt()));
      break;
    case kStringType:
      CallSetterWith(env, java_value, kValueSetString, NewJavaText(env, *value->GetString()));
      break;
    case kDoubleType:
      CallSetter(env, java_value, kValueSetDouble, static_cast<jdouble>(value->GetDouble()));
      break;
    case kBoolType:
      CallSetter(env, java_value, kValueSetBool, static_cast<jboolean>(value->GetBool() ? JNI_TRUE : JNI_FALSE));
      break;
    case kTimestampType:
      CallSetterWith(env, java_value, kValueSetTimestamp, NewCalendar(env, value->GetTimestamp()));
      break;
    case kLongType:
      CallSetter(env, java_value, kValueSetLong, static_cast<jlong>(value->GetLong()));
      break;
    case kTextType: {
      jobject stream = env->NewObject(clsTextStream.ref, MethodId(clsTextStream, kInitMethod),
                                      ToHandle(value->GetTextStream()));
      if (stream == nullptr) break;
      CallSetter(env, java_value, kValueSetTextStream, stream);
      if (env->ExceptionCheck()) {
        // Not handed over: the caller keeps the native stream, so the Java
        // stream must not refer to it.
        jthrowable pending = env->ExceptionOccurred();
        env->ExceptionClear();
        ClearHandle(env, stream, clsTextStream);
        env->Throw(pending);
        env->DeleteLocalRef(pending);
      }
      env->DeleteLocalRef(stream);
      break;
    }
    default:  // oids have no Java type
      Throw(env, Exception::kIllegalArgument, "%s", caller);
      break;
  }
  return !env->ExceptionCheck();
}

bool JNI_GetValue(JNIEnv* env, jobject java_value, Value* value, const char* caller) {
  if (java_value == nullptr) {
    Throw(env, Exception::kNullPointer, "%s", caller);
    return false;
  }
  jshort type = env->CallShortMethod(java_value, MethodId(clsValue, kValueGetType));
  if (env->ExceptionCheck()) return false;
  unsigned code = static_cast<uint16_t>(type);
  if (code > kTextType) {
    Throw(env, Exception::kIllegalArgument, "%s", caller);
    return false;
  }
  // Each getter runs first; the native value changes only once it succeeded.
  switch (code) {
    case kNullType:
      value->SetNull();
      break;
    case kIntType: {
      jint v;
      if (CallGetter(env, java_value, kValueGetInt, &JNIEnv::CallIntMethod, &v)) value->SetInt(v);
      break;
    }
    case kStringType: {
      jstring s = static_cast<jstring>(env->CallObjectMethod(java_value, MethodId(clsValue, kValueGetString)));
      if (env->ExceptionCheck()) break;
      if (s == nullptr) {
        Throw(env, Exception::kNullPointer, "%s", caller);
        break;
      }
      String text;
      bool ok = GetJavaText(env, s, &text);
      env->DeleteLocalRef(s);
      if (!ok) break;
      if (!value->Clear(kStringType)) {
        ThrowFromError(env, Error::kOutOfMemory);
        break;
      }
      *value->GetString() = std::move(text);
      break;
    }
    case kDoubleType: {
      jdouble v;
      if (CallGetter(env, java_value, kValueGetDouble, &JNIEnv::CallDoubleMethod, &v)) value->SetDouble(v);
      break;
    }
    case kBoolType: {
      jboolean v;
      if (CallGetter(env, java_value, kValueGetBool, &JNIEnv::CallBooleanMethod, &v)) value->SetBool(v == JNI_TRUE);
      break;
    }
    case kTimestampType: {
      jlong v;
      if (CallGetter(env, java_value, kValueGetTimestampValue, &JNIEnv::CallLongMethod, &v)) {
        value->SetTimestampMillis(v);
      }
      break;
    }
    case kLongType: {
      jlong v;
      if (CallGetter(env, java_value, kValueGetLong, &JNIEnv::CallLongMethod, &v)) value->SetLong(v);
      break;
    }
    case kTextType: {
      jobject stream = env->CallObjectMethod(java_value, MethodId(clsValue, kValueGetTextStream));
      if (env->ExceptionCheck()) break;
      void* native = GetHandle(env, stream, clsTextStream);
      if (stream != nullptr) env->DeleteLocalRef(stream);
      if (native == nullptr) {
        Throw(env, Exception::kIllegalState, "%s", caller);
        break;
      }
      value->SetTextStream(static_cast<TextStream*>(native));
      break;
    }
  }
  return !env->ExceptionCheck();
}

}  // namespace kuvcore
