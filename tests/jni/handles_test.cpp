// Handles: reading a wrapper's handle, the errors of a null wrapper and of
// a handle of 0, and the address round trip of the 32-bit build.
#include "jni/handles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

#include "edu_brv_nolt_kuv_core_KUV.h"
#include "test_jvm.h"

using namespace kuvcore;
using jnitest::JvmTest;
using jnitest::TakeException;
using jnitest::Thrown;

// Exercises the conversion between native addresses and jlong handles, and the way unusable
// receivers are reported. The conversion pair is tested alone, while the other tests use KUV
// objects made with AllocObject, which runs no constructor and so leaves the handle field at 0.
// GetHandle reports through a null result and errno, and a native called on the same receivers
// turns those two codes into Java exceptions.
TEST(Handle, AddressesSurviveTheRoundTrip) {
  // On the 32-bit build an address above 2 GiB becomes a negative handle.
  void* high = reinterpret_cast<void*>(static_cast<uintptr_t>(0xF0001000u));
  EXPECT_EQ(FromHandle(ToHandle(high)), high);
  if (sizeof(void*) == 4) {
    // 0xF0001000 read as a signed 32-bit number is -268431360, and widening to jlong keeps that
    // sign.
    EXPECT_EQ(ToHandle(high), static_cast<jlong>(static_cast<int32_t>(0xF0001000u)));
  }
  EXPECT_EQ(FromHandle(0), nullptr);
}

using Handles = JvmTest;

TEST_F(Handles, NullWrapperAndZeroHandleSetTheirCodes) {
  jclass kuv_class = env->FindClass("edu/brv/nolt/kuv/core/KUV");
  jobject kuv = env->AllocObject(kuv_class);
  // Both failures return null, so errno alone tells a null wrapper (24) from a zero handle (23).
  errno = 0;
  EXPECT_EQ(GetHandle(env, nullptr, clsKUV), nullptr);
  EXPECT_EQ(errno, 24);
  EXPECT_EQ(GetHandle(env, kuv, clsKUV), nullptr);
  EXPECT_EQ(errno, 23);
  int object = 0;
  env->SetLongField(kuv, FieldId(clsKUV, kHandleField), ToHandle(&object));
  EXPECT_EQ(GetHandle(env, kuv, clsKUV), &object);
  ClearHandle(env, kuv, clsKUV);
  EXPECT_EQ(env->GetLongField(kuv, FieldId(clsKUV, kHandleField)), 0);
  EXPECT_FALSE(env->ExceptionCheck()) << "GetHandle leaves raising to its caller";
}

TEST_F(Handles, ReceiverErrorsRaiseTheirMessages) {
  jclass kuv_class = env->FindClass("edu/brv/nolt/kuv/core/KUV");
  jobject no_handle = env->AllocObject(kuv_class);
  struct Case {
    jobject receiver;
    const char* cls;
    const char* message;
  } cases[] = {
      {nullptr, "java.lang.NullPointerException", "[KUV: 24] Null pointer."},
      {no_handle, "java.lang.IllegalStateException", "[KUV: 23] Native handle is null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Java_edu_brv_nolt_kuv_core_KUV_getVersion_1(env, c.receiver), nullptr);
    Thrown t = TakeException(env);
    EXPECT_EQ(t.cls, c.cls);
    EXPECT_EQ(t.message, c.message);
  }
}
