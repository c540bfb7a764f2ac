// The database and session natives where the Java side alone cannot reach:
// explicit transactions with the lock taken as a graph operation takes it
// (a session holding it cannot be released until its commit, a commit lets
// a blocked session go on, sessions on several Java threads lose no update
// made under it), and a flush that cannot write.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "core/graph/graph_pool.h"
#include "core/graph/session.h"
#include "core/storage/extent.h"
#include "core/storage/structure_mngr.h"
#include "core/storage/structure_mngr_dynamic.h"
#include "edu_brv_nolt_kuv_core_GraphPool.h"
#include "edu_brv_nolt_kuv_core_KUV.h"
#include "edu_brv_nolt_kuv_core_Session.h"
#include "jni/class_table.h"
#include "jni/handles.h"
#include "test_jvm.h"

using namespace kuvcore;
using jnitest::JvmTest;
using jnitest::TakeException;
using jnitest::Thrown;

namespace {

// Builds a KUV object and one database per test by calling the natives directly. AllocObject runs
// no Java constructor, so SetUp itself stores the handle that init returns; the natives called
// later find their object through that field.
class EngineNatives : public JvmTest {
 protected:
  void SetUp() override {
    JvmTest::SetUp();
    jclass kuv_class = env->FindClass("edu/brv/nolt/kuv/core/KUV");
    kuv = env->AllocObject(kuv_class);
    env->SetLongField(kuv, FieldId(clsKUV, kHandleField), Java_edu_brv_nolt_kuv_core_KUV_init_1(env, kuv_class, nullptr));
    std::string path = dir.File("tx.kuv");
    jstring image = env->NewStringUTF(path.c_str());
    db = Java_edu_brv_nolt_kuv_core_KUV_create_1(env, kuv, image, nullptr);
    ASSERT_NE(db, nullptr);
  }
  // The database is released before the KUV that created it. Both releases go through env, so the
  // base class is torn down last.
  void TearDown() override {
    Java_edu_brv_nolt_kuv_core_GraphPool_release_1(env, db);
    Java_edu_brv_nolt_kuv_core_KUV_release_1(env, kuv);
    JvmTest::TearDown();
  }

  // Takes the JNIEnv as a parameter because one is valid only on its own thread: worker threads
  // pass theirs, not the fixture's env. The result is null once the session has been released.
  static Session* Native(JNIEnv* e, jobject session) {
    return static_cast<Session*>(FromHandle(e->GetLongField(session, FieldId(clsSession, kHandleField))));
  }

  kuvtest::TempDir dir;
  jobject kuv = nullptr;
  jobject db = nullptr;
};

}  // namespace

// A refused release must leave the session whole: its handle still resolves, the lock is still
// exclusive and the commit still works. Only the second release, after the commit, clears the
// handle.
TEST_F(EngineNatives, ReleaseIsRefusedWhileTheTransactionHoldsTheLock) {
  jobject s = Java_edu_brv_nolt_kuv_core_GraphPool_newSession_1(env, db);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(Java_edu_brv_nolt_kuv_core_Session_beginTx_1(env, s));
  ASSERT_TRUE(Native(env, s)->LockX());  // what a writing graph operation leaves held
  Java_edu_brv_nolt_kuv_core_Session_release_1(env, s);
  Thrown t = TakeException(env);
  EXPECT_EQ(t.cls, "java.lang.RuntimeException");
  EXPECT_EQ(t.message, "[KUV: 35] A Tx is still active.");
  EXPECT_EQ(Native(env, s)->GetState(), TxLock::Exclusive);
  ASSERT_TRUE(Java_edu_brv_nolt_kuv_core_Session_commitTx_1(env, s));
  EXPECT_EQ(Native(env, s)->GetState(), TxLock::Unlocked);
  Java_edu_brv_nolt_kuv_core_Session_release_1(env, s);
  EXPECT_FALSE(env->ExceptionCheck());
  EXPECT_EQ(Native(env, s), nullptr);
}

TEST_F(EngineNatives, CommitLetsTheBlockedSessionGoOn) {
  jobject writer = Java_edu_brv_nolt_kuv_core_GraphPool_newSession_1(env, db);
  jobject reader = Java_edu_brv_nolt_kuv_core_GraphPool_newSession_1(env, db);
  ASSERT_TRUE(writer && reader);
  ASSERT_TRUE(Java_edu_brv_nolt_kuv_core_Session_beginTx_1(env, writer));
  ASSERT_TRUE(Native(env, writer)->LockX());
  // The native pointer is read here, on the test's thread, so the blocked thread makes no JNI call
  // and need not attach to the machine.
  Session* blocked = Native(env, reader);
  std::atomic<bool> committed{false}, granted_after_commit{false};
  std::thread t([&] {
    ASSERT_TRUE(blocked->LockS());  // waits for the writer's commit
    granted_after_commit = committed.load();
    blocked->Unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it block; not asserted
  // Set before the commit, not after: the reader may be granted the lock before commitTx returns,
  // and would then load false although the order was right.
  committed = true;
  ASSERT_TRUE(Java_edu_brv_nolt_kuv_core_Session_commitTx_1(env, writer));
  // The thread still uses the reader's native session, so it must end before that session is
  // released.
  t.join();
  EXPECT_TRUE(granted_after_commit);
  Java_edu_brv_nolt_kuv_core_Session_release_1(env, writer);
  Java_edu_brv_nolt_kuv_core_Session_release_1(env, reader);
  EXPECT_FALSE(env->ExceptionCheck());
}

// Four threads make 200 rounds each, so the counter must end at 800; a smaller total means two
// transactions held the lock at once.
TEST_F(EngineNatives, SessionsOnJavaThreadsLoseNoUpdate) {
  constexpr int kThreads = 4, kRounds = 200;
  long counter = 0;  // guarded by the database's transaction lock only
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  jobject shared_db = env->NewGlobalRef(db);  // local references stay on their thread
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      JNIEnv* e = nullptr;
      // A thread started from C++ has no JNIEnv until it attaches, and it must detach again before
      // it ends.
      if (jnitest::Vm()->AttachCurrentThread(reinterpret_cast<void**>(&e), nullptr) != JNI_OK) {
        ++failures;
        return;
      }
      jobject s = Java_edu_brv_nolt_kuv_core_GraphPool_newSession_1(e, shared_db);
      for (int r = 0; s != nullptr && r < kRounds; ++r) {
        // The lock is held from here to the commit. When beginTx fails, LockX is not tried and the
        // round counts one failure.
        if (!Java_edu_brv_nolt_kuv_core_Session_beginTx_1(e, s) || !Native(e, s)->LockX()) ++failures;
        // The increment is split around a yield to widen the window for a lost update: without the
        // lock, two threads could both read 41 and both write 42.
        long seen = counter;
        std::this_thread::yield();
        counter = seen + 1;
        if (!Java_edu_brv_nolt_kuv_core_Session_commitTx_1(e, s)) ++failures;
      }
      if (s == nullptr) ++failures;
      Java_edu_brv_nolt_kuv_core_Session_release_1(e, s);
      if (e->ExceptionCheck()) ++failures;
      e->DeleteLocalRef(s);
      jnitest::Vm()->DetachCurrentThread();
    });
  }
  for (std::thread& t : threads) t.join();
  // The workers use this reference until they finish, so it is deleted only after the joins.
  env->DeleteGlobalRef(shared_db);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

TEST_F(EngineNatives, AFlushThatCannotWriteRaises) {
  GraphPool* g = static_cast<GraphPool*>(FromHandle(env->GetLongField(db, FieldId(clsGraphPool, kHandleField))));
  // Writes out what creating the database left pending, so that the size read next is a settled
  // one and a later failure comes from the new extents.
  Java_edu_brv_nolt_kuv_core_GraphPool_flush_1(env, db);
  ASSERT_FALSE(env->ExceptionCheck());
  struct stat st;
  ASSERT_EQ(stat(dir.File("tx.kuv").c_str(), &st), 0);
  struct rlimit before, limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  limit = before;
  // Only the soft limit is lowered, which lets the old value be put back later without privileges.
  // Writes inside the present size still succeed; those that would grow the file fail.
  limit.rlim_cur = static_cast<rlim_t>(st.st_size);  // the machine ignores SIGXFSZ: writes fail instead
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  StructureMngr* m = g->GetStorage().GetDynamicMngr();
  for (int i = 0; i < 8; ++i) {  // new extents past the limit
    Extent* h = nullptr;
    uint8_t* r = static_cast<uint8_t*>(m->Lock(m->Alloc(60000), h));
    ASSERT_NE(r, nullptr);
    std::memset(r, 0x5A, 60000);
    // Marked while the extent is still held, so that the flush has changed data to write: 8 times
    // 60000 bytes in all.
    m->MarkDirty(h);
    m->Unlock(h);
  }
  Java_edu_brv_nolt_kuv_core_GraphPool_flush_1(env, db);
  Thrown t = TakeException(env);
  // The limit applies to the whole process, so it is restored before the checks and before
  // TearDown releases the database.
  setrlimit(RLIMIT_FSIZE, &before);
  EXPECT_EQ(t.cls, "java.io.IOException");
  EXPECT_EQ(t.message, "[KUV: 28] I/O error.");
}
