// One Java virtual machine per test process (a process can create only
// one), made on first use with -Xcheck:jni and the binding's classes on its
// class path, with the library's load hook run in it. Natives are called
// directly as C functions with the machine's environment.
#ifndef KUV_TESTS_JNI_TEST_JVM_H_
#define KUV_TESTS_JNI_TEST_JVM_H_

#include <jni.h>

#include <gtest/gtest.h>

#include <string>

namespace jnitest {

JNIEnv* Env();
JavaVM* Vm();

// The pending exception, taken and cleared: its class name and message.
struct Thrown {
  bool any = false;
  std::string cls;
  std::string message;
};
Thrown TakeException(JNIEnv* env);

// A new Java string of UTF-16 units (the test's own literal, not the engine's conversion).
jstring JavaString(JNIEnv* env, const std::u16string& units);
std::u16string Units(JNIEnv* env, jstring s);

}  // namespace jnitest

#endif  // KUV_TESTS_JNI_TEST_JVM_H_

namespace jnitest {

// A fixture whose local references live in a frame of their own, and that
// fails a test which leaves an exception pending.
class JvmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env = Env();
    ASSERT_EQ(env->PushLocalFrame(64), 0);
  }
  void TearDown() override {
    Thrown left = TakeException(env);
    EXPECT_FALSE(left.any) << left.cls << ": " << left.message;
    env->PopLocalFrame(nullptr);
  }
  JNIEnv* env = nullptr;
};

}  // namespace jnitest
