// A graph the Java side built comes back through a backup: the engine's
// backup and restore (native callers only) between two databases the
// binding opened, the restored one read through the natives as the first
// was, and both dumped to files through the dump natives.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "common/test_util.h"
#include "core/graph/graph_pool.h"
#include "core/graph/kuv.h"
#include "core/graph/session.h"
#include "edu_brv_nolt_kuv_core_Graph.h"
#include "edu_brv_nolt_kuv_core_GraphPool.h"
#include "edu_brv_nolt_kuv_core_KUV.h"
#include "edu_brv_nolt_kuv_core_Objects.h"
#include "edu_brv_nolt_kuv_core_Objects_Iterator.h"
#include "edu_brv_nolt_kuv_core_Session.h"
#include "jni/class_table.h"
#include "jni/handles.h"
#include "test_jvm.h"

using namespace kuvcore;
using jnitest::JvmTest;
using jnitest::TakeException;
using jnitest::Thrown;

namespace {

// The probe reaches these natives' files only from Java: named here, they
// are linked into the test, where the machine finds them.
const void* const kJavaOnlyNatives[] = {
    reinterpret_cast<const void*>(&Java_edu_brv_nolt_kuv_core_Graph_newNodeType_1),
    reinterpret_cast<const void*>(&Java_edu_brv_nolt_kuv_core_Objects_size_1),
    reinterpret_cast<const void*>(&Java_edu_brv_nolt_kuv_core_Objects_00024Iterator_hasNext_1),
};

std::wstring Wide(const std::string& path) { return std::wstring(path.begin(), path.end()); }

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A data dump without the lines that name a type by its id.
std::string WithoutIds(const std::string& dump) {
  std::istringstream in(dump);
  std::string out, line;
  while (std::getline(in, line)) {
    if (line.rfind("--   ", 0) != 0) out += line + "\n";
  }
  return out;
}

class BackupNatives : public JvmTest {
 protected:
  void SetUp() override {
    JvmTest::SetUp();
    for (const void* native : kJavaOnlyNatives) ASSERT_NE(native, nullptr);
    jclass kuv_class = env->FindClass("edu/brv/nolt/kuv/core/KUV");
    kuv = env->AllocObject(kuv_class);
    env->SetLongField(kuv, FieldId(clsKUV, kHandleField), Java_edu_brv_nolt_kuv_core_KUV_init_1(env, kuv_class, nullptr));
    probe = env->FindClass("edu/brv/nolt/kuv/core/BackupProbe");
    ASSERT_NE(probe, nullptr);
  }
  void TearDown() override {
    Java_edu_brv_nolt_kuv_core_KUV_release_1(env, kuv);
    JvmTest::TearDown();
  }

  template <typename T>
  T* Native(jobject wrapper, const Class& cls) {
    return static_cast<T*>(FromHandle(env->GetLongField(wrapper, FieldId(cls, kHandleField))));
  }

  // What a static String method of the probe returns for a database.
  std::string Call(const char* method, jobject db) {
    jmethodID id = env->GetStaticMethodID(probe, method, "(Ledu/brv/nolt/kuv/core/GraphPool;)Ljava/lang/String;");
    jstring text = static_cast<jstring>(env->CallStaticObjectMethod(probe, id, db));
    Thrown t = TakeException(env);
    EXPECT_FALSE(t.any) << t.cls << ": " << t.message;
    if (text == nullptr) return "";
    const char* chars = env->GetStringUTFChars(text, nullptr);
    std::string out(chars);
    env->ReleaseStringUTFChars(text, chars);
    return out;
  }

  // The data dump of a database through its native, in a native session.
  std::string DataDump(jobject db, jobject session, const std::string& path) {
    Java_edu_brv_nolt_kuv_core_GraphPool_dumpData_1(env, db, session, env->NewStringUTF(path.c_str()));
    Thrown t = TakeException(env);
    EXPECT_FALSE(t.any) << t.cls << ": " << t.message;
    return ReadText(path);
  }

  kuvtest::TempDir dir;
  jobject kuv = nullptr;
  jclass probe = nullptr;
};

}  // namespace

TEST_F(BackupNatives, AJavaGraphComesBackThroughABackup) {
  const std::string a = dir.File("a.kuv"), b = dir.File("b.kuv"), backup = dir.File("a.gz");
  jobject db = Java_edu_brv_nolt_kuv_core_KUV_create_1(env, kuv, env->NewStringUTF(a.c_str()),
                                                       env->NewStringUTF("alpha"));
  ASSERT_NE(db, nullptr);
  const std::string built = Call("build", db);
  ASSERT_NE(built.find("type person n=59"), std::string::npos) << built;
  ASSERT_NE(built.find(" 9223372036854775807 "), std::string::npos) << "the long that is the no-value mark";

  GraphPool* source = Native<GraphPool>(db, clsGraphPool);
  jobject js = Java_edu_brv_nolt_kuv_core_GraphPool_newSession_1(env, db);
  ASSERT_NE(js, nullptr);
  ASSERT_TRUE(source->Backup(Native<Session>(js, clsSession), Wide(backup).c_str()));

  GraphPool* restored = Native<KUV>(kuv, clsKUV)->Restore(Wide(b).c_str(), Wide(backup).c_str());
  ASSERT_NE(restored, nullptr) << errno;
  jobject copy = NewWrapper(env, clsGraphPool, kuv, restored);
  ASSERT_NE(copy, nullptr);
  jstring alias = Java_edu_brv_nolt_kuv_core_GraphPool_getAlias_1(env, copy);
  const char* chars = env->GetStringUTFChars(alias, nullptr);
  EXPECT_STREQ("alpha", chars);
  env->ReleaseStringUTFChars(alias, chars);
  EXPECT_EQ(built, Call("describe", copy));

  jobject cs = Java_edu_brv_nolt_kuv_core_GraphPool_newSession_1(env, copy);
  ASSERT_NE(cs, nullptr);
  const std::string before = DataDump(db, js, dir.File("a.txt"));
  EXPECT_NE(before.find("------- 59 nodes.\n"), std::string::npos) << before;
  EXPECT_EQ(WithoutIds(before), WithoutIds(DataDump(copy, cs, dir.File("b.txt"))));
  Java_edu_brv_nolt_kuv_core_GraphPool_dumpStorage_1(env, copy, cs, env->NewStringUTF(dir.File("b.storage").c_str()));
  EXPECT_FALSE(TakeException(env).any);
  EXPECT_NE(ReadText(dir.File("b.storage")).find("\nNODES: 64\n"), std::string::npos);

  for (jobject s : {js, cs}) Java_edu_brv_nolt_kuv_core_Session_release_1(env, s);
  Java_edu_brv_nolt_kuv_core_GraphPool_release_1(env, copy);
  Java_edu_brv_nolt_kuv_core_GraphPool_release_1(env, db);

  // Reopened through the binding, the restored file still answers alike.
  jobject again = Java_edu_brv_nolt_kuv_core_KUV_open_1(env, kuv, env->NewStringUTF(b.c_str()), JNI_TRUE);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(built, Call("describe", again));
  Java_edu_brv_nolt_kuv_core_GraphPool_release_1(env, again);
}
