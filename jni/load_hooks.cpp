// The library's load and unload hooks.
#include <jni.h>

#include "core/base/trace.h"
#include "jni/class_table.h"

namespace {
constexpr jint kVersion = JNI_VERSION_1_2;
}  // namespace

extern "C" {

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* reserved) {
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), kVersion) != JNI_OK) return -1;
  if (!kuvcore::LoadClasses(env, kuvcore::JKUV)) return -1;
  // The machine owns its signal handlers: the call-trace hooks go only
  // where it left the default action.
  KUVTRACE_KeepForeignHandlers(true);
  return kVersion;
}

JNIEXPORT void JNICALL JNI_OnUnload(JavaVM* vm, void* reserved) {
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), kVersion) != JNI_OK) return;
  kuvcore::UnloadClasses(env, kuvcore::JKUV);
  // The code of the hooks goes away with the library.
  KUVTRACE_RestoreSignals();
}

}  // extern "C"
