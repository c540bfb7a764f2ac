// Natives of the Java class Queue (utilities): a first-in first-out queue
// of longs in native memory, owned by the Java object. It touches nothing
// but its own memory and takes no lock; one thread at a time uses it.
#include <jni.h>

#include <cstdint>
#include <deque>
#include <new>

#include "core/base/error.h"
#include "core/graph/session.h"
#include "edu_brv_nolt_kuv_utils_Queue.h"
#include "jni/boundary.h"
#include "jni/class_table.h"
#include "jni/exceptions.h"
#include "jni/handles.h"

using namespace kuvcore;

namespace {

using NativeQueue = std::deque<int64_t>;

NativeQueue* QueueOf(JNIEnv* env, jobject self) { return GetObject<NativeQueue>(env, self, clsQueue); }

// The front value; an empty queue raises from 7.
template <typename Take>
jlong Front(JNIEnv* env, jobject self, Take take) {
  NativeQueue* queue = QueueOf(env, self);
  if (queue == nullptr) return 0;
  if (queue->empty()) {
    ThrowFromError(env, Error::kEmptyCollection);
    return 0;
  }
  const jlong value = queue->front();
  take(queue);
  return value;
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_edu_brv_nolt_kuv_utils_Queue_init_1(JNIEnv* env, jclass, jobject sess) {
  return RunNative(env, [&]() -> jlong {
    // The session is only checked.
    if (GetObject<Session>(env, sess, clsSession) == nullptr) return 0;
    NativeQueue* queue = new (std::nothrow) NativeQueue;
    if (queue == nullptr) {
      ThrowFromError(env, Error::kOutOfMemory);
      return 0;
    }
    return ToHandle(queue);
  });
}

JNIEXPORT void JNICALL Java_edu_brv_nolt_kuv_utils_Queue_enqueue_1(JNIEnv* env, jobject self, jlong value) {
  // A full memory ends in std::bad_alloc, which the boundary raises from 36.
  RunNative(env, [&] {
    if (NativeQueue* queue = QueueOf(env, self)) queue->push_back(value);
  });
}

JNIEXPORT jlong JNICALL Java_edu_brv_nolt_kuv_utils_Queue_dequeue_1(JNIEnv* env, jobject self) {
  return RunNative(env, [&] { return Front(env, self, [](NativeQueue* q) { q->pop_front(); }); });
}

JNIEXPORT jlong JNICALL Java_edu_brv_nolt_kuv_utils_Queue_head_1(JNIEnv* env, jobject self) {
  return RunNative(env, [&] { return Front(env, self, [](NativeQueue*) {}); });
}

JNIEXPORT void JNICALL Java_edu_brv_nolt_kuv_utils_Queue_release_1(JNIEnv* env, jobject self) {
  RunNative(env, [&] {
    NativeQueue* queue = QueueOf(env, self);
    if (queue == nullptr) return;
    delete queue;
    ClearHandle(env, self, clsQueue);
  });
}

}  // extern "C"
