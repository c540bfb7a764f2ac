// Error codes to Java exceptions.
#include "jni/exceptions.h"

#include <cstdarg>
#include <cstdio>

#include "core/base/error.h"
#include "core/base/log.h"
#include "jni/class_table.h"

namespace kuvcore {

// Codes without a case, among them kOutOfMemory and kOperationFailed, end as RuntimeException.
Exception::Type ErrorToException(unsigned code) {
  switch (code) {
    case Error::kCannotOpenFile:
      return Exception::kFileNotFound;
    case Error::kEmptyCollection:
      return Exception::kNoSuchElement;
    case Error::kInvalidDataType:
    case Error::kInvalidObject:
    case Error::kInvalidNode:
    case Error::kInvalidEdge:
    case Error::kInvalidType:
    case Error::kInvalidAttribute:
    case Error::kInvalidIndex:
    case Error::kInvalidArgument:
    case Error::kNotIndexed:
    case Error::kUntitled:
      return Exception::kIllegalArgument;
    case Error::kNullHandle:
      return Exception::kIllegalState;
    case Error::kNullPointer:
      return Exception::kNullPointer;
    case Error::kIOError:
      return Exception::kIO;
    default:
      return Exception::kRuntime;
  }
}

void Throw(JNIEnv* env, Exception::Type type, const char* format, ...) {
  // ThrowNew may not be called while an exception is pending, and the first failure is the one to
  // report.
  if (env->ExceptionCheck()) return;
  char message[kThrowBufferSize];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  // After a formatting error the buffer's content is not reliable, so the exception gets an empty
  // text.
  if (n < 0) message[0] = 0;
  // A failing ThrowNew leaves its own exception (out of memory) pending.
  env->ThrowNew(exceptions[type].ref, message);
}

void ThrowFromError(JNIEnv* env, unsigned code) {
  // Built without allocating: the code may be 36.
  char message[kThrowBufferSize];
  Error::GetMessage(code, message, sizeof message);
  // Comes before the pending check inside Throw, so a code is logged even when its exception gives
  // way to an earlier one.
  if (LogConsumer* consumer = LogMngr::Get("JNI")) consumer->NotifyLog("JNI", LogLevel::kSevere, message);
  // Passed as an argument, so a percent sign in the message is not taken as a conversion.
  Throw(env, ErrorToException(code), "%s", message);
  // Set last, since the logging and JNI calls above may change errno.
  Error::Set(code);
}

void ThrowFromLastError(JNIEnv* env) {
  // Read before any other call can overwrite errno.
  const unsigned code = Error::Last();
  ThrowFromError(env, code != 0 ? code : static_cast<unsigned>(Error::kOperationFailed));
}

}  // namespace kuvcore
