// Natives of the Java class Values: the iterator over the distinct values
// of an attribute, counted by its session until it is released. Next and
// Count read the attribute's stored tree, so they run under the session's
// lock taken shared; the iterator finds its place again by itself when
// another session changed the tree between two calls.
#include <jni.h>

#include "core/base/error.h"
#include "core/base/value.h"
#include "core/graph/session.h"
#include "core/structures/values.h"
#include "edu_brv_nolt_kuv_core_Values.h"
#include "jni/boundary.h"
#include "jni/class_table.h"
#include "jni/exceptions.h"
#include "jni/handles.h"
#include "jni/object_sets.h"
#include "jni/value_conversion.h"

using namespace kuvcore;

namespace {

struct Call {
  Values* values = nullptr;
  Session* session = nullptr;
};

bool Enter(JNIEnv* env, jobject self, jobject sess, Call* c) {
  c->values = GetObject<Values>(env, self, clsValues);
  if (c->values == nullptr) return false;
  c->session = GetObject<Session>(env, sess, clsSession);
  return c->session != nullptr;
}

}  // namespace

extern "C" {

JNIEXPORT jobject JNICALL Java_edu_brv_nolt_kuv_core_Values_next_1(JNIEnv* env, jobject self, jobject sess) {
  return RunNative(env, [&]() -> jobject {
    Call c;
    if (!Enter(env, self, sess, &c)) return nullptr;
    Value* value;
    {
      ViewReadLock lock(c.session, true);
      if (!lock.ok()) return RaiseLast(env);
      const bool failed = c.values->Failed();
      value = c.values->Next();
      if (!failed && c.values->Failed()) return RaiseLast(env);
    }
    // The value stays the iterator's until its next step: converted after
    // the lock is given back.
    jobject result = env->NewObject(clsValue.ref, MethodId(clsValue, kValueInit));
    if (result == nullptr) return nullptr;
    JNI_SetValue(env, result, value, "set value");  // a failure stays pending with the value
    return result;
  });
}

JNIEXPORT jboolean JNICALL Java_edu_brv_nolt_kuv_core_Values_hasNext_1(JNIEnv* env, jobject self, jobject sess) {
  return RunNative(env, [&]() -> jboolean {
    Call c;
    if (!Enter(env, self, sess, &c)) return JNI_FALSE;
    return c.values->HasNext() ? JNI_TRUE : JNI_FALSE;
  });
}

JNIEXPORT jlong JNICALL Java_edu_brv_nolt_kuv_core_Values_count_1(JNIEnv* env, jobject self, jobject sess) {
  return RunNative(env, [&]() -> jlong {
    Call c;
    if (!Enter(env, self, sess, &c)) return 0;
    ViewReadLock lock(c.session, true);
    if (!lock.ok()) return RaiseLast(env);
    return static_cast<jlong>(c.values->Count());
  });
}

JNIEXPORT void JNICALL Java_edu_brv_nolt_kuv_core_Values_release_1(JNIEnv* env, jobject self, jobject sess) {
  RunNative(env, [&] {
    Call c;
    if (!Enter(env, self, sess, &c)) return;
    delete c.values;  // unregisters from its session and its attribute
    ClearHandle(env, self, clsValues);
  });
}

}  // extern "C"
