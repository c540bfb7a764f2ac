// Error codes to Java exceptions: the mapping of every code, the messages
// and the log line of ThrowFromError, and the rule that a native leaves
// exactly one exception pending.
#include "jni/exceptions.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/log.h"
#include "jni/boundary.h"
#include "test_jvm.h"

using namespace kuvcore;
using jnitest::JvmTest;
using jnitest::TakeException;
using jnitest::Thrown;

namespace {

// Keeps each accepted message as one "producer|level|text" line, such as "JNI|60|[KUV: 16] Invalid
// type.". The level is tested here, so a consumer set to off records nothing even when it is
// called.
class Collector : public LogConsumer {
 public:
  void NotifyLog(const char* producer, unsigned short level, const char* message) override {
    if (Accepts(level)) lines.push_back(std::string(producer) + "|" + std::to_string(level) + "|" + message);
  }
  std::vector<std::string> lines;
};

}  // namespace

TEST(ErrorToException, EveryCode) {
  using E = Exception;
  // The index is the error code, so order matters: in the row for 9-12 the third entry is code 11,
  // an illegal argument. A new code needs its entry at its own position.
  const E::Type expected[] = {
      E::kRuntime,          // 0: no code
      E::kRuntime,          E::kRuntime,         E::kFileNotFound,    E::kRuntime,          // 1-4
      E::kRuntime,          E::kRuntime,         E::kNoSuchElement,   E::kRuntime,          // 5-8
      E::kRuntime,          E::kRuntime,         E::kIllegalArgument, E::kIllegalArgument,  // 9-12
      E::kIllegalArgument,  E::kIllegalArgument, E::kRuntime,         E::kIllegalArgument,  // 13-16
      E::kRuntime,          E::kIllegalArgument, E::kIllegalArgument, E::kIllegalArgument,  // 17-20
      E::kRuntime,          E::kRuntime,         E::kIllegalState,    E::kNullPointer,      // 21-24
      E::kRuntime,          E::kIllegalArgument, E::kIllegalArgument, E::kIO,               // 25-28
      E::kRuntime,          E::kRuntime,         E::kRuntime,         E::kRuntime,          // 29-32
      E::kRuntime,          E::kRuntime,         E::kRuntime,         E::kRuntime,          // 33-36
      E::kRuntime,          E::kRuntime,         E::kRuntime,         E::kRuntime,          // 37-40
  };
  for (unsigned code = 0; code < sizeof expected / sizeof expected[0]; ++code) {
    EXPECT_EQ(ErrorToException(code), expected[code]) << "code " << code;
  }
  // The largest unsigned value, far beyond the table, must fall back to the runtime exception.
  EXPECT_EQ(ErrorToException(0xFFFFFFFFu), E::kRuntime);
}

using ThrowFromErrorTest = JvmTest;

// Codes 27 and 99 have no text of their own, so their message ends right after the bracket and a
// space; 99 is also outside the mapped range and gives a RuntimeException.
TEST_F(ThrowFromErrorTest, RaisesTheCodesClassWithItsMessageAndLeavesTheCode) {
  struct Case {
    unsigned code;
    const char* cls;
    const char* message;
  } cases[] = {
      {23, "java.lang.IllegalStateException", "[KUV: 23] Native handle is null"},
      {24, "java.lang.NullPointerException", "[KUV: 24] Null pointer."},
      {3, "java.io.FileNotFoundException", "[KUV: 3] Cannot open file"},
      {7, "java.util.NoSuchElementException", "[KUV: 7] Empty collection."},
      {15, "java.lang.RuntimeException", "[KUV: 15] Type already exists."},
      {27, "java.lang.IllegalArgumentException", "[KUV: 27] "},
      {28, "java.io.IOException", "[KUV: 28] I/O error."},
      {99, "java.lang.RuntimeException", "[KUV: 99] "},
  };
  for (const Case& c : cases) {
    // Cleared each round, so the check below cannot pass on a value left by the previous case.
    errno = 0;
    ThrowFromError(env, c.code);
    // Checked before TakeException, whose calls into the machine could change errno.
    EXPECT_EQ(errno, static_cast<int>(c.code));
    // Taking the exception also clears it. Left pending, it would be kept in place of the next
    // case's.
    Thrown t = TakeException(env);
    ASSERT_TRUE(t.any) << c.code;
    EXPECT_EQ(t.cls, c.cls);
    EXPECT_EQ(t.message, c.message);
  }
}

TEST_F(ThrowFromErrorTest, LogsAtSevereForJniOnlyWhenAConsumerExists) {
  Collector jni, fallback;
  LogMngr::Clear();
  ThrowFromError(env, 30);  // logging off: still raised
  EXPECT_EQ(TakeException(env).message, "[KUV: 30] At least one session is still active.");

  // With no consumer set for "JNI", the default one receives the line.
  LogMngr::SetDefault(&fallback);
  ThrowFromError(env, 16);
  TakeException(env);
  ASSERT_EQ(fallback.lines.size(), 1u);
  EXPECT_EQ(fallback.lines[0], "JNI|60|[KUV: 16] Invalid type.");

  LogMngr::Set("JNI", &jni);
  // A consumer set for "JNI" replaces the default even when it discards the message: the fallback
  // stays at one line.
  jni.Init(LogLevel::kOff);  // the consumer applies its own level
  ThrowFromError(env, 16);
  TakeException(env);
  EXPECT_TRUE(jni.lines.empty());
  EXPECT_EQ(fallback.lines.size(), 1u);
  // The manager was given the addresses of two locals, so it is cleared before they go out of
  // scope.
  LogMngr::Clear();
}

using ThrowTest = JvmTest;

// The first exception wins: neither a direct Throw nor a second ThrowFromError replaces the one
// for code 24, and taking that one leaves nothing behind it.
TEST_F(ThrowTest, KeepsAnExceptionAlreadyPending) {
  ThrowFromError(env, 24);
  Throw(env, Exception::kIO, "second");
  ThrowFromError(env, 28);
  Thrown t = TakeException(env);
  EXPECT_EQ(t.cls, "java.lang.NullPointerException");
  EXPECT_FALSE(env->ExceptionCheck());
}

// The formatted text is 701 characters, 700 x's and the "!". It is cut to the buffer size less
// one, the last byte being the terminator, so the "!" is lost.
TEST_F(ThrowTest, FormatsIntoABoundedBuffer) {
  std::string long_text(700, 'x');
  Throw(env, Exception::kIllegalArgument, "%s!", long_text.c_str());
  Thrown t = TakeException(env);
  EXPECT_EQ(t.cls, "java.lang.IllegalArgumentException");
  EXPECT_EQ(t.message, std::string(kThrowBufferSize - 1, 'x'));
  // Text passed as an argument is not formatted a second time, so its "%d" arrives unchanged.
  Throw(env, Exception::kNullPointer, "%s", "100%d");
  EXPECT_EQ(TakeException(env).message, "100%d");
}

using BoundaryTest = JvmTest;

// After a C++ exception RunNative returns the zero of the body's type, 0 for jlong and nullptr for
// jobject. A bad_alloc becomes code 36 and a runtime_error code 29, whose message does not carry
// the original text "inner".
TEST_F(BoundaryTest, EscapingCppExceptionsBecomeOneJavaException) {
  EXPECT_EQ(RunNative(env, []() -> jlong { throw std::bad_alloc(); }), 0);
  Thrown t = TakeException(env);
  EXPECT_EQ(t.cls, "java.lang.RuntimeException");
  EXPECT_EQ(t.message, "[KUV: 36] Not enough memory.");

  RunNative(env, [] { throw std::runtime_error("inner"); });
  EXPECT_EQ(TakeException(env).message, "[KUV: 29] Operation failed.");

  // A body that raised before it threw keeps its own exception.
  EXPECT_EQ(RunNative(env, [&]() -> jobject {
              ThrowFromError(env, Error::kNullHandle);
              throw std::bad_alloc();
            }),
            nullptr);
  t = TakeException(env);
  EXPECT_EQ(t.cls, "java.lang.IllegalStateException");
  EXPECT_FALSE(env->ExceptionCheck());
}
