// Natives of the Java class KUV: the engine instance, its version, the
// machine's figures and the call-trace recorder.
#include <jni.h>

#include "core/base/platform.h"
#include "core/base/string.h"
#include "core/base/trace.h"
#include "core/base/version.h"
#include "edu_brv_nolt_kuv_core_KUV.h"
#include "jni/boundary.h"
#include "jni/class_table.h"
#include "jni/exceptions.h"
#include "jni/handles.h"
#include "jni/java_text.h"

using namespace kuvcore;

namespace {

// The receiver's native instance; null with the exception raised.
void* Instance(JNIEnv* env, jobject self) { return GetObject<void>(env, self, clsKUV); }

}  // namespace

extern "C" {

JNIEXPORT jstring JNICALL Java_edu_brv_nolt_kuv_core_KUV_getVersion_1(JNIEnv* env, jobject self) {
  return RunNative(env, [&]() -> jstring {
    if (Instance(env, self) == nullptr) return nullptr;
    return env->NewStringUTF(EngineVersion());
  });
}

JNIEXPORT jobject JNICALL Java_edu_brv_nolt_kuv_core_KUV_getSystemStatistics_1(JNIEnv* env, jobject self) {
  return RunNative(env, [&]() -> jobject {
    if (Instance(env, self) == nullptr) return nullptr;
    Platform::Statistics stats;
    Platform::GetStatistics(stats);
    const Class& cls = clsKUV_SystemStatistics;
    jobject result = env->NewObject(cls.ref, MethodId(cls, kInitMethod));
    if (result == nullptr) return nullptr;
    env->SetIntField(result, FieldId(cls, kStatCpu), stats.cpu);
    env->SetLongField(result, FieldId(cls, kStatRealTime), stats.realTime);
    env->SetLongField(result, FieldId(cls, kStatUserTime), stats.userTime);
    env->SetLongField(result, FieldId(cls, kStatSysTime), stats.sysTime);
    env->SetLongField(result, FieldId(cls, kStatTotalMem), stats.totalMem);
    env->SetLongField(result, FieldId(cls, kStatAvailMem), stats.availMem);
    return result;
  });
}

JNIEXPORT void JNICALL Java_edu_brv_nolt_kuv_core_KUV_setTraceFile_1(JNIEnv* env, jobject self, jstring path,
                                                                     jint buffer_size) {
  RunNative(env, [&] {
    if (Instance(env, self) == nullptr) return;
    String text;
    if (!GetRequiredJavaPath(env, path, "filePath", &text)) return;
    // A negative size asks for the smallest buffer, never for gigabytes.
    KUVTRACE_SetTraceFile(text.c_str(), buffer_size < 0 ? 0u : static_cast<unsigned>(buffer_size));
  });
}

JNIEXPORT void JNICALL Java_edu_brv_nolt_kuv_core_KUV_traceEvent_1(JNIEnv* env, jobject self, jint id, jlong value,
                                                                  jstring text) {
  RunNative(env, [&] {
    if (Instance(env, self) == nullptr) return;
    String description;
    if (!GetRequiredJavaText(env, text, "eventDesc", &description)) return;
    KUVTRACE_Event(id, value, description.c_str());
  });
}

// The recorder's controls act on the process-wide recorder and read no handle.
JNIEXPORT void JNICALL Java_edu_brv_nolt_kuv_core_KUV_pauseTrace_1(JNIEnv* env, jobject self) {
  RunNative(env, [] { KUVTRACE_Pause(); });
}

JNIEXPORT void JNICALL Java_edu_brv_nolt_kuv_core_KUV_resumeTrace_1(JNIEnv* env, jobject self) {
  RunNative(env, [] { KUVTRACE_Resume(); });
}

JNIEXPORT void JNICALL Java_edu_brv_nolt_kuv_core_KUV_flushTrace_1(JNIEnv* env, jobject self) {
  RunNative(env, [] { KUVTRACE_Flush(); });
}

JNIEXPORT void JNICALL Java_edu_brv_nolt_kuv_core_KUV_closeTraceFile_1(JNIEnv* env, jobject self) {
  RunNative(env, [] { KUVTRACE_Close(); });
}

}  // extern "C"
