// Natives of the Java class Session: a session's life, its database's
// graph and its explicit transactions.
#include <jni.h>

#include "core/base/error.h"
#include "core/graph/session.h"
#include "edu_brv_nolt_kuv_core_Session.h"
#include "jni/boundary.h"
#include "jni/class_table.h"
#include "jni/exceptions.h"
#include "jni/handles.h"

using namespace kuvcore;

namespace {

Session* SessionOf(JNIEnv* env, jobject self) { return GetObject<Session>(env, self, clsSession); }

// A transaction step: false raises from the code it left (34, logged by the
// session as "The transaction can not be started." or "... commited.").
jboolean TxStep(JNIEnv* env, jobject self, bool (Tx::*step)()) {
  Session* session = SessionOf(env, self);
  if (session == nullptr) return JNI_FALSE;
  if ((session->*step)()) return JNI_TRUE;
  ThrowFromError(env, Error::Last());
  return JNI_FALSE;
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_edu_brv_nolt_kuv_core_Session_release_1(JNIEnv* env, jobject self) {
  RunNative(env, [&] { ReleaseWhenClosable<Session>(env, self, clsSession); });
}

JNIEXPORT jobject JNICALL Java_edu_brv_nolt_kuv_core_Session_getDbGraph_1(JNIEnv* env, jobject self) {
  return RunNative(env, [&]() -> jobject {
    Session* session = SessionOf(env, self);
    if (session == nullptr) return nullptr;
    Graph* graph = session->GetDbGraph();
    if (graph == nullptr) {
      ThrowFromError(env, Error::Last());
      return nullptr;
    }
    // The database owns its graph: the wrapper never frees it.
    return NewWrapper(env, clsDbGraph, self, graph);
  });
}

JNIEXPORT jboolean JNICALL Java_edu_brv_nolt_kuv_core_Session_beginTx_1(JNIEnv* env, jobject self) {
  return RunNative(env, [&] { return TxStep(env, self, &Tx::Begin); });
}

JNIEXPORT jboolean JNICALL Java_edu_brv_nolt_kuv_core_Session_commitTx_1(JNIEnv* env, jobject self) {
  return RunNative(env, [&] { return TxStep(env, self, &Tx::Commit); });
}

}  // extern "C"
