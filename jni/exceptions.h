// Raising Java exceptions from the natives. Every native that fails leaves
// exactly one Java exception pending: a raise while another exception is
// pending keeps the pending one. An exception raised from an engine error
// code carries the code's message and leaves the code in errno.
#ifndef KUVCORE_JNI_EXCEPTIONS_H_
#define KUVCORE_JNI_EXCEPTIONS_H_

#include <jni.h>

namespace kuvcore {

class Exception {
 public:
  // Index into the exception table (class_table.h).
  enum Type {
    kIllegalArgument = 0,
    kIllegalState = 1,
    kNoSuchElement = 2,
    kNullPointer = 3,
    kNumberFormat = 4,  // resolved, never raised
    kRuntime = 5,
    kFileNotFound = 6,
    kIO = 7,
  };
};

// Bytes of a message, terminator included; longer texts are cut.
constexpr unsigned kThrowBufferSize = 512;

// The Java exception class that stands for an engine error code.
Exception::Type ErrorToException(unsigned code);

// Formats the message (printf rules) into a buffer of this call and raises
// a new exception of the type with it.
void Throw(JNIEnv* env, Exception::Type type, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Logs the code's message at SEVERE for "JNI" when a consumer exists, then
// raises the code's exception with it; errno holds the code afterwards.
void ThrowFromError(JNIEnv* env, unsigned code);

// ThrowFromError with the code the failing operation left in errno; 29 when
// it left none, so that a failure never raises as code 0.
void ThrowFromLastError(JNIEnv* env);

// What a failing native returns after raising: its zero value (0, false or
// a null reference), for "return RaiseLast(env);".
struct ZeroResult {
  template <typename T>
  operator T() const {
    return T{};
  }
};
inline ZeroResult RaiseLast(JNIEnv* env) {
  ThrowFromLastError(env);
  return {};
}

}  // namespace kuvcore

#endif  // KUVCORE_JNI_EXCEPTIONS_H_
