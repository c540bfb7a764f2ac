// The boundary of every native: no C++ exception may reach the virtual
// machine. A native runs its body through RunNative, which turns an
// exception that escapes the body into a Java exception (from error 36 for
// allocation failure, 29 for any other) and returns the native's zero value.
#ifndef KUVCORE_JNI_BOUNDARY_H_
#define KUVCORE_JNI_BOUNDARY_H_

#include <jni.h>

#include <new>
#include <type_traits>

#include "core/base/error.h"
#include "jni/exceptions.h"

namespace kuvcore {

inline void RaiseEscaped(JNIEnv* env, unsigned code) noexcept {
  // A body that raised before it threw keeps its own exception.
  if (!env->ExceptionCheck()) ThrowFromError(env, code);
}

template <typename Body>
auto RunNative(JNIEnv* env, Body body) noexcept -> decltype(body()) {
  using Result = decltype(body());
  try {
    return body();
  } catch (const std::bad_alloc&) {
    RaiseEscaped(env, Error::kOutOfMemory);
  } catch (...) {
    RaiseEscaped(env, Error::kOperationFailed);
  }
  if constexpr (!std::is_void_v<Result>) return Result{};
}

}  // namespace kuvcore

#endif  // KUVCORE_JNI_BOUNDARY_H_
