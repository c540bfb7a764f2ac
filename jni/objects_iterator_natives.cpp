// Natives of the Java class Objects$Iterator: the cursor of a set (the
// engine's iterator record). While it lives its set counts it as open and
// refuses changes and its own release.
//
// Its steps reach the session through the owner set: over a set that views
// a stored bitmap each step holds the session's lock shared, since a step
// may have to find its place again after another session changed the
// bitmap (the record then reopens its cursor at the member it was about to
// yield, never reading what the change freed).
#include <jni.h>

#include "core/base/error.h"
#include "core/graph/objects.h"
#include "core/graph/session.h"
#include "edu_brv_nolt_kuv_core_Objects_Iterator.h"
#include "jni/boundary.h"
#include "jni/class_table.h"
#include "jni/exceptions.h"
#include "jni/handles.h"
#include "jni/object_sets.h"

using namespace kuvcore;

namespace {

// One step under the owner's lock where needed; a step whose read of the
// store failed raises from the store's code (the walk is over after it).
template <typename Step>
auto Walk(JNIEnv* env, jobject self, Step step) -> decltype(step(nullptr)) {
  using Result = decltype(step(nullptr));
  Objects::Iterator* it = GetObject<Objects::Iterator>(env, self, clsObjects_Iterator);
  if (it == nullptr) return Result{};
  Objects* owner = it->GetOwner();
  ViewReadLock lock(SessionOf(owner), AnyView(owner));
  if (!lock.ok()) return RaiseLast(env);
  const bool failed = it->Failed();
  Result r = step(it);
  if (!failed && it->Failed()) ThrowFromLastError(env);
  return r;
}

}  // namespace

extern "C" {

JNIEXPORT jboolean JNICALL Java_edu_brv_nolt_kuv_core_Objects_00024Iterator_hasNext_1(JNIEnv* env, jobject self) {
  return RunNative(env, [&] {
    return Walk(env, self, [](Objects::Iterator* it) -> jboolean { return it->HasNext() ? JNI_TRUE : JNI_FALSE; });
  });
}

JNIEXPORT jlong JNICALL Java_edu_brv_nolt_kuv_core_Objects_00024Iterator_next_1(JNIEnv* env, jobject self) {
  // All ones (-1) once the walk is over, on every call.
  return RunNative(env, [&] {
    return Walk(env, self, [](Objects::Iterator* it) -> jlong { return static_cast<jlong>(it->Next()); });
  });
}

JNIEXPORT void JNICALL Java_edu_brv_nolt_kuv_core_Objects_00024Iterator_release_1(JNIEnv* env, jobject self,
                                                                                 jobject sess) {
  RunNative(env, [&] {
    Objects::Iterator* it = GetObject<Objects::Iterator>(env, self, clsObjects_Iterator);
    if (it == nullptr) return;
    Session* session = GetObject<Session>(env, sess, clsSession);
    if (session == nullptr) return;
    if (!Objects::CheckOperand(session, it->GetOwner())) return ThrowFromLastError(env);
    delete it;  // gives the owner's count back and unpins the cursor
    ClearHandle(env, self, clsObjects_Iterator);
  });
}

}  // extern "C"
