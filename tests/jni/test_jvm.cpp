// The embedded virtual machine of the C++ binding tests.
#include "test_jvm.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <mutex>

#include "jni/class_table.h"

// The test process carries the binding linked in: it is the library
// "jkuv" for the virtual machine (a built-in library, found by this name
// before any file), so KUV's own loadLibrary runs the load hook here.
extern "C" JNIEXPORT jint JNICALL JNI_OnLoad_jkuv(JavaVM* vm, void* reserved) {
  jint version = JNI_OnLoad(vm, reserved);
  return version == JNI_VERSION_1_2 ? JNI_VERSION_1_8 : version;
}

namespace jnitest {

namespace {

JavaVM* g_vm = nullptr;
JNIEnv* g_env = nullptr;

void Create() {
  // The machine installs its handlers only over default actions, and its
  // checks would report a signal the calling shell ignored.
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) signal(sig, SIG_DFL);
  std::string classpath = std::string("-Djava.class.path=") + KUV_TEST_CLASSPATH;
  JavaVMOption options[] = {
      {const_cast<char*>("-Xcheck:jni"), nullptr},
      {const_cast<char*>(classpath.c_str()), nullptr},
  };
  JavaVMInitArgs args;
  args.version = JNI_VERSION_1_8;
  args.nOptions = sizeof options / sizeof options[0];
  args.options = options;
  args.ignoreUnrecognized = JNI_FALSE;
  // Opened at run time: the 32-bit machine's library does not link into an
  // executable (it leaves a symbol of its own undefined).
  void* jvm = dlopen(KUV_TEST_LIBJVM, RTLD_NOW | RTLD_GLOBAL);
  using CreateFn = jint (*)(JavaVM**, void**, void*);
  CreateFn create = jvm ? reinterpret_cast<CreateFn>(dlsym(jvm, "JNI_CreateJavaVM")) : nullptr;
  if (create == nullptr) {
    std::fprintf(stderr, "FATAL ERROR: cannot open %s: %s\n", KUV_TEST_LIBJVM, dlerror());
    std::abort();
  }
  if (create(&g_vm, reinterpret_cast<void**>(&g_env), &args) != JNI_OK) {
    std::fprintf(stderr, "FATAL ERROR: cannot create the Java virtual machine\n");
    std::abort();
  }
  // Initialising KUV loads the library.
  jclass kuv = g_env->FindClass("edu/brv/nolt/kuv/core/KUV");
  if (kuv == nullptr || g_env->GetFieldID(kuv, "handle", "J") == nullptr || kuvcore::clsKUV.ref == nullptr) {
    std::fprintf(stderr, "FATAL ERROR: the load hook failed\n");
    g_env->ExceptionDescribe();
    std::abort();
  }
  g_env->DeleteLocalRef(kuv);
}

std::string Utf(JNIEnv* env, jstring s) {
  if (s == nullptr) return "(null)";
  const char* chars = env->GetStringUTFChars(s, nullptr);
  std::string out = chars ? chars : "";
  if (chars) env->ReleaseStringUTFChars(s, chars);
  return out;
}

// Ends the machine before the process does: its watcher thread must not
// meet the process's own teardown (the sanitizer runtime's exit code
// changes signal state it checks).
class EndMachine : public ::testing::Environment {
 public:
  void TearDown() override {
    if (g_vm != nullptr) g_vm->DestroyJavaVM();
    g_vm = nullptr;
    g_env = nullptr;
  }
};
const auto* const g_end_machine = ::testing::AddGlobalTestEnvironment(new EndMachine);

}  // namespace

JNIEnv* Env() {
  static std::once_flag once;
  std::call_once(once, Create);
  return g_env;
}

JavaVM* Vm() {
  Env();
  return g_vm;
}

Thrown TakeException(JNIEnv* env) {
  Thrown t;
  jthrowable e = env->ExceptionOccurred();
  if (e == nullptr) return t;
  env->ExceptionClear();
  t.any = true;
  jclass object_class = env->FindClass("java/lang/Object");
  jclass class_class = env->FindClass("java/lang/Class");
  jclass throwable = env->FindClass("java/lang/Throwable");
  jmethodID get_class = env->GetMethodID(object_class, "getClass", "()Ljava/lang/Class;");
  jmethodID get_name = env->GetMethodID(class_class, "getName", "()Ljava/lang/String;");
  jmethodID get_message = env->GetMethodID(throwable, "getMessage", "()Ljava/lang/String;");
  jobject cls = env->CallObjectMethod(e, get_class);
  EXPECT_FALSE(env->ExceptionCheck());
  jstring name = static_cast<jstring>(env->CallObjectMethod(cls, get_name));
  EXPECT_FALSE(env->ExceptionCheck());
  jstring message = static_cast<jstring>(env->CallObjectMethod(e, get_message));
  EXPECT_FALSE(env->ExceptionCheck());
  t.cls = Utf(env, name);
  t.message = Utf(env, message);
  for (jobject r : {static_cast<jobject>(e), cls, static_cast<jobject>(name), static_cast<jobject>(message),
                    static_cast<jobject>(object_class), static_cast<jobject>(class_class),
                    static_cast<jobject>(throwable)}) {
    if (r != nullptr) env->DeleteLocalRef(r);
  }
  return t;
}

jstring JavaString(JNIEnv* env, const std::u16string& units) {
  jstring s = env->NewString(reinterpret_cast<const jchar*>(units.data()), static_cast<jsize>(units.size()));
  EXPECT_FALSE(env->ExceptionCheck());
  return s;
}

std::u16string Units(JNIEnv* env, jstring s) {
  jsize n = env->GetStringLength(s);
  std::u16string out(static_cast<size_t>(n), u'\0');
  env->GetStringRegion(s, 0, n, reinterpret_cast<jchar*>(&out[0]));
  return out;
}

}  // namespace jnitest
