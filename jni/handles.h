// Handles: a Java wrapper keeps its native object's address in its "handle"
// long (row 0 of its class's field table), sign-extended from 32 bits on
// the 32-bit build; 0 means no native object.
#ifndef KUVCORE_JNI_HANDLES_H_
#define KUVCORE_JNI_HANDLES_H_

#include <jni.h>

#include <cstdint>

#include "core/base/error.h"
#include "jni/class_table.h"
#include "jni/exceptions.h"

namespace kuvcore {

inline jlong ToHandle(const void* object) { return static_cast<jlong>(reinterpret_cast<intptr_t>(object)); }

// The low 32 bits of the handle on the 32-bit build.
inline void* FromHandle(jlong handle) { return reinterpret_cast<void*>(static_cast<intptr_t>(handle)); }

// The native object of a wrapper passed as an argument: null with errno 24
// for a null wrapper, 23 for a handle of 0. The caller raises.
inline void* GetHandle(JNIEnv* env, jobject wrapper, const Class& cls) {
  if (wrapper == nullptr) {
    Error::Set(Error::kNullPointer);
    return nullptr;
  }
  void* object = FromHandle(env->GetLongField(wrapper, FieldId(cls, kHandleField)));
  if (object == nullptr) Error::Set(Error::kNullHandle);
  return object;
}

// GetHandle typed, raising from the error code when there is no object.
// The receiver and then the arguments are read in signature order, so the
// first failure is the one raised.
template <typename T>
T* GetObject(JNIEnv* env, jobject wrapper, const Class& cls) {
  void* object = GetHandle(env, wrapper, cls);
  if (object == nullptr) ThrowFromError(env, Error::Last());
  return static_cast<T*>(object);
}

// Called by release_ once the native object is freed, so that a later call
// on the wrapper raises from 23 instead of reaching freed memory.
inline void ClearHandle(JNIEnv* env, jobject wrapper, const Class& cls) {
  env->SetLongField(wrapper, FieldId(cls, kHandleField), 0);
}

// release_ of a wrapper whose native object may refuse to go: while its
// CanClose says no, the refusal is raised and the object stays; otherwise
// it is deleted and the handle zeroed.
template <typename T>
void ReleaseWhenClosable(JNIEnv* env, jobject self, const Class& cls) {
  T* object = GetObject<T>(env, self, cls);
  if (object == nullptr) return;
  if (!object->CanClose()) return ThrowFromError(env, Error::Last());
  delete object;
  ClearHandle(env, self, cls);
}

// A new Java wrapper built with its class's constructor (owner, handle);
// null with the exception pending when it cannot be made: the caller then
// frees the native object it owns.
inline jobject NewWrapper(JNIEnv* env, const Class& cls, jobject owner, const void* object) {
  return env->NewObject(cls.ref, MethodId(cls, kInitMethod), owner, ToHandle(object));
}

}  // namespace kuvcore

#endif  // KUVCORE_JNI_HANDLES_H_
