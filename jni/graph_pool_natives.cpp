// Natives of the Java class GraphPool: one database, its sessions, flush,
// warm-up, the storage and data dumps, figures, alias and file.
#include <jni.h>

#include "core/base/error.h"
#include "core/base/string.h"
#include "core/graph/graph_pool.h"
#include "core/graph/session.h"
#include "core/storage/db_header.h"
#include "edu_brv_nolt_kuv_core_GraphPool.h"
#include "jni/boundary.h"
#include "jni/class_table.h"
#include "jni/exceptions.h"
#include "jni/handles.h"
#include "jni/java_text.h"

using namespace kuvcore;

namespace {

// A null result means GetObject has already raised the exception, from 24 for a null receiver or
// 23 for a handle of 0, so a caller only has to return.
GraphPool* Database(JNIEnv* env, jobject self) { return GetObject<GraphPool>(env, self, clsGraphPool); }

// The two dumps: receiver, session, then the path, read in that order; the
// dump locks through the session itself.
template <typename Dump>
void RunDump(JNIEnv* env, jobject self, jobject sess, jstring path, Dump dump) {
  // Each early return below leaves exactly one exception pending. Going on to the next argument
  // would make JNI calls with that exception pending, which JNI forbids for most functions.
  GraphPool* db = Database(env, self);
  if (db == nullptr) return;
  Session* session = GetObject<Session>(env, sess, clsSession);
  if (session == nullptr) return;
  // Owns the characters that c_str() lends to the dump, so it has to outlive that call.
  String file;
  if (!GetRequiredJavaPath(env, path, "dump storage file name", &file)) return;
  // The dump reports failure only by returning false, and the reason sits in the last error. Raise
  // at once, before another call can replace it.
  if (!dump(db, session, file.c_str())) ThrowFromLastError(env);
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_edu_brv_nolt_kuv_core_GraphPool_release_1(JNIEnv* env, jobject self) {
  // If CanClose refuses, the handle keeps its address and release_1 can be tried again. After a
  // successful delete the handle is 0, so a second release_1 raises from 23 instead of deleting
  // twice.
  RunNative(env, [&] { ReleaseWhenClosable<GraphPool>(env, self, clsGraphPool); });
}

JNIEXPORT void JNICALL Java_edu_brv_nolt_kuv_core_GraphPool_warmUp_1(JNIEnv* env, jobject self) {
  RunNative(env, [&] {
    if (GraphPool* db = Database(env, self)) db->WarmUp();
  });
}

JNIEXPORT void JNICALL Java_edu_brv_nolt_kuv_core_GraphPool_flush_1(JNIEnv* env, jobject self) {
  RunNative(env, [&] {
    // With no database the exception is already pending, and the null test before Flush also keeps
    // a second one from being raised over it.
    GraphPool* db = Database(env, self);
    // An extent that could not be written is a failure the caller hears of.
    if (db != nullptr && !db->Flush()) ThrowFromError(env, Error::Last());
  });
}

JNIEXPORT jobject JNICALL Java_edu_brv_nolt_kuv_core_GraphPool_newSession_1(JNIEnv* env, jobject self) {
  return RunNative(env, [&]() -> jobject {
    GraphPool* db = Database(env, self);
    if (db == nullptr) return nullptr;
    // Until a wrapper holds its address, the new session belongs to this function alone.
    Session* session = db->NewSession();
    if (session == nullptr) {
      ThrowFromError(env, Error::Last());
      return nullptr;
    }
    // The pool's own wrapper goes in as the owner, and the session's address as the handle.
    jobject wrapper = NewWrapper(env, clsSession, self, session);
    // No Java object knows the address when the wrapper could not be made, so the session would
    // leak here. Once the wrapper exists it must not be deleted, or the handle would point to
    // freed memory.
    if (wrapper == nullptr) delete session;
    return wrapper;
  });
}

JNIEXPORT void JNICALL Java_edu_brv_nolt_kuv_core_GraphPool_dumpStorage_1(JNIEnv* env, jobject self, jobject sess,
                                                                          jstring path) {
  RunNative(env, [&] {
    // The lambda captures nothing and only picks the engine method; checks, path conversion and
    // raising are shared in RunDump.
    RunDump(env, self, sess, path,
            [](GraphPool* db, Session* session, const wchar_t* file) { return db->DumpStorage(session, file); });
  });
}

JNIEXPORT void JNICALL Java_edu_brv_nolt_kuv_core_GraphPool_dumpData_1(JNIEnv* env, jobject self, jobject sess,
                                                                       jstring path) {
  RunNative(env, [&] {
    RunDump(env, self, sess, path,
            [](GraphPool* db, Session* session, const wchar_t* file) { return db->DumpData(session, file); });
  });
}

JNIEXPORT jobject JNICALL Java_edu_brv_nolt_kuv_core_GraphPool_getStatistics_1(JNIEnv* env, jobject self) {
  return RunNative(env, [&]() -> jobject {
    GraphPool* db = Database(env, self);
    if (db == nullptr) return nullptr;
    GraphPool::Statistics stats;
    db->GetStatistics(stats);
    const Class& cls = clsGraphPool_Statistics;
    // The constructor takes the pool's wrapper as its single argument. On null an exception is
    // pending, and the field writes below must not run.
    jobject result = env->NewObject(cls.ref, MethodId(cls, kInitMethod), self);
    if (result == nullptr) return nullptr;
    // FieldId picks the Java field by its row constant, so each constant has to stay paired with
    // its figure: In takes read, Out takes written.
    env->SetLongField(result, FieldId(cls, kPoolStatIn), static_cast<jlong>(stats.read));
    env->SetLongField(result, FieldId(cls, kPoolStatOut), static_cast<jlong>(stats.written));
    env->SetLongField(result, FieldId(cls, kPoolStatData), static_cast<jlong>(stats.data));
    env->SetLongField(result, FieldId(cls, kPoolStatCache), static_cast<jlong>(stats.cache));
    env->SetLongField(result, FieldId(cls, kPoolStatTemp), static_cast<jlong>(stats.temp));
    return result;
  });
}

JNIEXPORT jstring JNICALL Java_edu_brv_nolt_kuv_core_GraphPool_getAlias_1(JNIEnv* env, jobject self) {
  return RunNative(env, [&]() -> jstring {
    GraphPool* db = Database(env, self);
    if (db == nullptr) return nullptr;
    DbHeader* header = db->GetHeader();
    // A database without a header gives an empty Java string, not null; null is left for the
    // failures that raise.
    return NewJavaText(env, header != nullptr ? header->GetAlias() : String());
  });
}

JNIEXPORT jstring JNICALL Java_edu_brv_nolt_kuv_core_GraphPool_getFileImage_1(JNIEnv* env, jobject self) {
  return RunNative(env, [&]() -> jstring {
    GraphPool* db = Database(env, self);
    if (db == nullptr) return nullptr;
    // The header is only tested here, not read: the path is reported while there is one, and an
    // empty string otherwise.
    return NewJavaText(env, db->GetHeader() != nullptr ? db->GetPath() : String());
  });
}

}  // extern "C"
