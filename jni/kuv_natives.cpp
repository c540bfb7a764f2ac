// Natives of the Java class KUV: the engine instance with its configuration
// and log setting, databases, the version, the machine's figures and the
// call-trace recorder.
#include <jni.h>

#include <cwchar>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "core/base/call_stack_trace.h"
#include "core/base/log.h"
#include "core/base/log_file.h"
#include "core/base/mutex.h"
#include "core/base/platform.h"
#include "core/base/string.h"
#include "core/base/trace.h"
#include "core/base/version.h"
#include "core/graph/graph_pool.h"
#include "core/graph/kuv.h"
#include "core/graph/kuv_config.h"
#include "edu_brv_nolt_kuv_core_KUV.h"
#include "jni/boundary.h"
#include "jni/class_table.h"
#include "jni/exceptions.h"
#include "jni/handles.h"
#include "jni/java_text.h"

using namespace kuvcore;

namespace {

// The log consumers init_ made. An engine object takes the default
// consumer when it is built and keeps it, so a consumer lives on while any
// instance lives that existed while it was the default: its own, those
// alive when it became the default and those made since. The last of them
// to be released frees it.
struct OwnedConsumer {
  LogConsumer* consumer;
  std::vector<KUV*> users;
};

struct Consumers {
  Mutex mutex;
  std::vector<KUV*> instances;  // live instances made by init_
  std::vector<OwnedConsumer> owned;
};

Consumers& TheConsumers() {
  static Consumers* consumers = new Consumers;  // never destroyed: natives may run during exit
  return *consumers;
}

// A consumer init_ made, until an instance adopts it; dropped on any
// failure, the log manager first losing it as its default.
class PendingConsumer {
 public:
  PendingConsumer() = default;
  PendingConsumer(const PendingConsumer&) = delete;
  PendingConsumer& operator=(const PendingConsumer&) = delete;
  ~PendingConsumer() {
    if (file == nullptr) return;
    if (LogMngr::GetDefault() == file) LogMngr::SetDefault(nullptr);
    delete file;
  }
  LogFile* file = nullptr;
};

struct LevelPrefix {
  const wchar_t* prefix;
  unsigned short level;
};

// Tested in this order; "OFF;" before them.
const LevelPrefix kLevels[] = {
    {L"SEVERE;", LogLevel::kSevere}, {L"WARNING;", LogLevel::kWarning}, {L"INFO;", LogLevel::kInfo},
    {L"CONFIG;", LogLevel::kConfig}, {L"FINE;", LogLevel::kFine},       {L"DEBUG;", LogLevel::kDebug},
};

// The "log" setting, "LEVEL;path": a level name makes a file consumer the
// default one, "OFF;" or any other text switches logging off, no text
// changes nothing. False with an exception pending.
bool ApplyLogSetting(JNIEnv* env, jobject config, PendingConsumer* made) {
  jstring setting = static_cast<jstring>(env->GetObjectField(config, FieldId(clsKUV_Config, kConfigLog)));
  if (setting == nullptr) return true;
  String text;
  bool ok = GetJavaPath(env, setting, &text);  // the level names are ASCII
  env->DeleteLocalRef(setting);
  if (!ok) return false;
  if (text.IsEmpty()) return true;
  const LevelPrefix* found = nullptr;
  for (const LevelPrefix& l : kLevels) {
    if (text.StartsWith(L"OFF;")) break;
    if (text.StartsWith(l.prefix)) {
      found = &l;
      break;
    }
  }
  if (found == nullptr) {
    LogMngr::Clear();
    return true;
  }
  made->file = new (std::nothrow) LogFile;
  if (made->file == nullptr) {
    ThrowFromError(env, Error::kOutOfMemory);
    return false;
  }
  // The path goes to the system as every engine path does, in UTF-8; a file
  // that cannot be opened leaves a consumer that writes nothing.
  made->file->Init(found->level, std::wcschr(text.c_str(), L';') + 1, true);
  LogMngr::SetDefault(made->file);
  return true;
}

// The six cache sizes: each non-zero one goes through the configuration's
// own checks, which refuse a negative size with a WARNING.
void ApplySizes(JNIEnv* env, jobject config, KUVConfig* settings) {
  struct Size {
    int row;
    bool (KUVConfig::*set)(int32_t);
  };
  static const Size kSizes[] = {
      {kConfigPoolFrameSize, &KUVConfig::SetPoolFrameSize},
      {kConfigPoolPersistentMinSize, &KUVConfig::SetPoolPersistentMinSize},
      {kConfigPoolPersistentMaxSize, &KUVConfig::SetPoolPersistentMaxSize},
      {kConfigPoolTemporalMinSize, &KUVConfig::SetPoolTemporalMinSize},
      {kConfigPoolTemporalMaxSize, &KUVConfig::SetPoolTemporalMaxSize},
      {kConfigCacheMaxSize, &KUVConfig::SetCacheMaxSize},
  };
  for (const Size& s : kSizes) {
    jint value = env->GetIntField(config, FieldId(clsKUV_Config, s.row));
    if (value != 0) (settings->*s.set)(value);
  }
}

// A database the engine returned, wrapped for the Java side, or the
// exception of its error code.
jobject WrapGraphPool(JNIEnv* env, jobject kuv, GraphPool* db) {
  if (db == nullptr) {
    ThrowFromError(env, Error::Last());
    return nullptr;
  }
  jobject wrapper = NewWrapper(env, clsGraphPool, kuv, db);
  if (wrapper == nullptr) delete db;  // nobody else could ever free it
  return wrapper;
}

KUV* Instance(JNIEnv* env, jobject self) { return GetObject<KUV>(env, self, clsKUV); }

void Forget(std::vector<KUV*>* list, KUV* kuv) {
  for (size_t i = 0; i < list->size();) {
    if ((*list)[i] == kuv) {
      list->erase(list->begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_edu_brv_nolt_kuv_core_KUV_init_1(JNIEnv* env, jclass, jobject config) {
  return RunNative(env, [&]() -> jlong {
    CallStackTraceHandler::Set(false);
    KUVConfig settings;
    PendingConsumer made;
    if (config != nullptr) {
      // The log first, so that a refused size is reported to it.
      if (!ApplyLogSetting(env, config, &made)) return 0;
      ApplySizes(env, config, &settings);
    }
    std::unique_ptr<KUV> kuv(new (std::nothrow) KUV(settings));
    if (kuv == nullptr) {
      ThrowFromError(env, Error::kOutOfMemory);
      return 0;
    }
    Consumers& c = TheConsumers();
    MutexLock hold(c.mutex);
    // Room first: once the instance is listed nothing may fail.
    std::vector<KUV*> users;
    c.instances.reserve(c.instances.size() + 1);
    if (made.file != nullptr) {
      users.reserve(c.instances.size() + 1);
      c.owned.reserve(c.owned.size() + 1);
    } else {
      for (OwnedConsumer& o : c.owned) o.users.reserve(o.users.size() + 1);
    }
    c.instances.push_back(kuv.get());
    if (made.file != nullptr) {
      // Every live instance may take it from now on.
      users.assign(c.instances.begin(), c.instances.end());
      c.owned.push_back({made.file, std::move(users)});
      made.file = nullptr;
    } else {
      for (OwnedConsumer& o : c.owned) {
        if (o.consumer == LogMngr::GetDefault()) o.users.push_back(kuv.get());
      }
    }
    return ToHandle(kuv.release());
  });
}

JNIEXPORT void JNICALL Java_edu_brv_nolt_kuv_core_KUV_release_1(JNIEnv* env, jobject self) {
  RunNative(env, [&] {
    KUV* kuv = Instance(env, self);
    if (kuv == nullptr) return;
    // Deleting databases under live sessions would leave their Java
    // wrappers on freed memory.
    if (!kuv->CanClose()) return ThrowFromError(env, Error::Last());
    Consumers& c = TheConsumers();
    std::vector<LogConsumer*> unused;
    {
      MutexLock hold(c.mutex);
      unused.reserve(c.owned.size());  // the only step that may fail: before any change
      Forget(&c.instances, kuv);
      for (size_t i = 0; i < c.owned.size();) {
        Forget(&c.owned[i].users, kuv);
        if (c.owned[i].users.empty()) {
          unused.push_back(c.owned[i].consumer);
          c.owned.erase(c.owned.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
    }
    delete kuv;  // logs its shutdown through its consumer, still alive here
    ClearHandle(env, self, clsKUV);
    MutexLock hold(c.mutex);
    for (LogConsumer* consumer : unused) {
      if (LogMngr::GetDefault() == consumer) LogMngr::SetDefault(nullptr);
    }
    for (LogConsumer* consumer : unused) delete consumer;
  });
}

JNIEXPORT jobject JNICALL Java_edu_brv_nolt_kuv_core_KUV_create_1(JNIEnv* env, jobject self, jstring image,
                                                                  jstring alias) {
  return RunNative(env, [&]() -> jobject {
    KUV* kuv = Instance(env, self);
    if (kuv == nullptr) return nullptr;
    String path, alias_text;
    if (!GetRequiredJavaPath(env, image, "image", &path)) return nullptr;
    if (alias != nullptr && !GetJavaText(env, alias, &alias_text)) return nullptr;
    return WrapGraphPool(env, self, kuv->Create(path.c_str(), alias != nullptr ? alias_text.c_str() : nullptr));
  });
}

JNIEXPORT jobject JNICALL Java_edu_brv_nolt_kuv_core_KUV_open_1(JNIEnv* env, jobject self, jstring image,
                                                                jboolean read_only) {
  return RunNative(env, [&]() -> jobject {
    KUV* kuv = Instance(env, self);
    if (kuv == nullptr) return nullptr;
    String path;
    if (!GetRequiredJavaPath(env, image, "image", &path)) return nullptr;
    return WrapGraphPool(env, self, kuv->Open(path.c_str(), read_only == JNI_TRUE));
  });
}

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
