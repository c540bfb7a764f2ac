// The object-set, iterator, text-stream and queue natives where the Java
// side alone cannot reach: a view over a type's stored objects (made here
// as the selection of a type makes it) walked by one session while another
// changes it, the copy on first change refused under an open iterator, a
// text stream left without owner by a failed copy, a value iterator over a
// stored attribute that another session changes, the call-trace numbers of
// the set operations done by the natives, and allocation failing at every
// step of the natives.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/trace_decoder.h"
#include "common/failing_alloc.h"
#include "common/test_util.h"
#include "core/graph/db_graph_impl.h"
#include "core/graph/graph_pool.h"
#include "core/graph/objects.h"
#include "core/graph/schema_persistent.h"
#include "core/graph/schema_tx.h"
#include "core/graph/session.h"
#include "core/structures/oid_generator.h"
#include "core/structures/values.h"
#include "edu_brv_nolt_kuv_core_Graph.h"
#include "edu_brv_nolt_kuv_core_GraphPool.h"
#include "edu_brv_nolt_kuv_core_KUV.h"
#include "edu_brv_nolt_kuv_core_Objects.h"
#include "edu_brv_nolt_kuv_core_Objects_Iterator.h"
#include "edu_brv_nolt_kuv_core_Session.h"
#include "edu_brv_nolt_kuv_core_TextStream.h"
#include "edu_brv_nolt_kuv_core_Values.h"
#include "edu_brv_nolt_kuv_utils_Queue.h"
#include "jni/class_table.h"
#include "jni/handles.h"
#include "test_jvm.h"

using namespace kuvcore;
using jnitest::JvmTest;
using jnitest::TakeException;
using jnitest::Thrown;
namespace fa = kuvtest::failing_alloc;

namespace {

// Natives of a Java session: its graph, and what the tests call on it.
struct JavaSession {
  JNIEnv* env;
  jobject session;
  jobject graph;

  // Reads the handle from the Java field at each call, so the pointer is good only until the
  // session is released.
  Session* Native() const {
    return static_cast<Session*>(FromHandle(env->GetLongField(session, FieldId(clsSession, kHandleField))));
  }
  jint NodeType(const char* name) {
    return Java_edu_brv_nolt_kuv_core_Graph_newNodeType_1(env, graph, session, env->NewStringUTF(name));
  }
  jlong Node(jint type) { return Java_edu_brv_nolt_kuv_core_Graph_newNode_1(env, graph, session, type); }
  bool Drop(jlong oid) { return Java_edu_brv_nolt_kuv_core_Graph_drop_1(env, graph, session, oid); }
  // The type's stored object set as a view, wrapped as a Java Objects.
  jobject View(jint type) {
    GraphPool* db = Native()->GetGraphPool();
    // The store belongs to the pool's graph, while the bitmap number below comes from the
    // session's own schema. The view therefore reads the stored set itself and not a copy of it.
    Bitmap* store = db->GetGraphImpl()->GetSchema()->GetOidGenerator()->GetObjectStore();
    uint64_t bitmap = Native()->GetSchema()->GetType(static_cast<uint64_t>(type))->GetObjects();
    // From here the wrapper carries the only pointer to the new Objects, so the caller has to pass
    // the wrapper to Release.
    return NewWrapper(env, clsObjects, session, new Objects(Native(), store, bitmap));
  }
  // A value iterator over a stored attribute, wrapped as a Java Values.
  jobject ValuesOf(jlong attribute) {
    Link* link = Native()->GetSchema()->GetAttribute(static_cast<uint64_t>(attribute))->GetLink();
    return NewWrapper(env, clsValues, session, new Values(Native(), link, Ascending));
  }
  jlong Size(jobject set) { return Java_edu_brv_nolt_kuv_core_Objects_size_1(env, set, session); }
  void Release(jobject set) { Java_edu_brv_nolt_kuv_core_Objects_release_1(env, set, session); }
};

// Gives each test a database file in a directory of its own, opened through the natives, and one
// session on it named main. Further sessions come from Open, which the threaded tests call from
// their own thread.
class SetAndStreamNatives : public JvmTest {
 protected:
  void SetUp() override {
    // Comes first because env is null until the base class sets it, and because the references
    // made below must land in the frame it pushes.
    JvmTest::SetUp();
    jclass kuv_class = env->FindClass("edu/brv/nolt/kuv/core/KUV");
    // AllocObject skips the Java constructor, so the handle that init_ returns is stored in the
    // field by hand on the next line.
    kuv = env->AllocObject(kuv_class);
    env->SetLongField(kuv, FieldId(clsKUV, kHandleField), Java_edu_brv_nolt_kuv_core_KUV_init_1(env, kuv_class, nullptr));
    db = Java_edu_brv_nolt_kuv_core_KUV_create_1(env, kuv, env->NewStringUTF(dir.File("sets.kuv").c_str()), nullptr);
    ASSERT_NE(db, nullptr);
    main = Open(env, db);
  }
  void TearDown() override {
    // Closes in the reverse order of opening: session, pool, then KUV. The base class goes last,
    // since it checks for a pending exception and pops the frame in which these wrappers live.
    Java_edu_brv_nolt_kuv_core_Session_release_1(env, main.session);
    Java_edu_brv_nolt_kuv_core_GraphPool_release_1(env, db);
    Java_edu_brv_nolt_kuv_core_KUV_release_1(env, kuv);
    JvmTest::TearDown();
  }

  // Takes the environment as a parameter instead of using the fixture's, because a JNIEnv may be
  // used only on the thread it belongs to. The session and graph it returns are local references
  // of that same environment.
  static JavaSession Open(JNIEnv* e, jobject database) {
    JavaSession s{e, Java_edu_brv_nolt_kuv_core_GraphPool_newSession_1(e, database), nullptr};
    s.graph = Java_edu_brv_nolt_kuv_core_Session_getDbGraph_1(e, s.session);
    return s;
  }

  kuvtest::TempDir dir;
  jobject kuv = nullptr;
  jobject db = nullptr;
  JavaSession main{};
};

}  // namespace

// An open iterator makes both changes fail with code 5. Once it is released, the first change
// gives the view a set of its own, so the view and the stored set have different sizes afterwards.
TEST_F(SetAndStreamNatives, AViewIsCopiedOnItsFirstChangeUnlessAnIteratorIsOpen) {
  jint person = main.NodeType("person");
  jlong a = main.Node(person);
  main.Node(person);
  jobject view = main.View(person);
  jobject it = Java_edu_brv_nolt_kuv_core_Objects_iterator_1__Ledu_brv_nolt_kuv_core_Session_2(env, view, main.session);
  ASSERT_NE(it, nullptr);
  // Node a is already a member, so adding it would change nothing, yet add_ is refused like
  // remove_: the open iterator decides, not the effect of the change.
  for (auto change : {&Java_edu_brv_nolt_kuv_core_Objects_add_1, &Java_edu_brv_nolt_kuv_core_Objects_remove_1}) {
    EXPECT_FALSE(change(env, view, main.session, a));
    Thrown t = TakeException(env);
    EXPECT_EQ(t.cls, "java.lang.RuntimeException");
    EXPECT_EQ(t.message, "[KUV: 5] Temporary structures still open.");
  }
  // The same remove_ that failed in the loop succeeds after this release, with no other step
  // between them.
  Java_edu_brv_nolt_kuv_core_Objects_00024Iterator_release_1(env, it, main.session);
  EXPECT_TRUE(Java_edu_brv_nolt_kuv_core_Objects_remove_1(env, view, main.session, a));
  EXPECT_EQ(main.Size(view), 1);
  // A second view reads the stored bitmap afresh. It still holds both nodes, while the changed
  // view is down to one.
  jobject again = main.View(person);
  EXPECT_EQ(main.Size(again), 2) << "the stored set is unchanged";
  main.Release(view);
  main.Release(again);
}

// One thread walks fresh views of a type's stored set while the main thread drops and adds nodes
// of that type. A walk may or may not meet a node that comes or goes meanwhile, so it is checked
// only for order, for repeats and for the nodes known to stay.
TEST_F(SetAndStreamNatives, AWalkOverAViewThatAnotherSessionChanges) {
  jint person = main.NodeType("person");
  // Takes every third node of the first 4000, which makes 1334 oids that each walk has to find.
  std::set<jlong> kept;
  for (int i = 0; i < 4000; ++i) {
    jlong oid = main.Node(person);
    if (i % 3 == 0) kept.insert(oid);  // never dropped
  }
  // Takes the other two thirds of the second 4000, 2666 oids, as the nodes to drop. None of them
  // is in kept.
  std::vector<jlong> mine;
  for (int i = 0; i < 4000; ++i) {
    jlong oid = main.Node(person);
    if (i % 3 != 0) mine.push_back(oid);
  }
  // db is a local reference and valid only on this thread, so the walker gets a global one.
  jobject shared_db = env->NewGlobalRef(db);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> walks{0};
  std::thread walker([&] {
    JNIEnv* e = nullptr;
    // A failed attach is counted and ends the thread, so join still returns and the failure shows
    // in the final check.
    if (jnitest::Vm()->AttachCurrentThread(reinterpret_cast<void**>(&e), nullptr) != JNI_OK) return void(++failures);
    // The frame is never refilled during the loop, so each walk deletes its two wrappers itself;
    // otherwise the references would grow with the number of walks.
    e->PushLocalFrame(64);
    JavaSession s = Open(e, shared_db);
    // At least two walks, the later ones beside the changes.
    while (!done.load() || walks.load() < 2) {
      jobject view = s.View(person);
      jobject it = Java_edu_brv_nolt_kuv_core_Objects_iterator_1__Ledu_brv_nolt_kuv_core_Session_2(e, view, s.session);
      std::set<jlong> seen;
      // Starting at 0 also requires the first oid to be above 0.
      jlong last = 0;
      while (Java_edu_brv_nolt_kuv_core_Objects_00024Iterator_hasNext_1(e, it)) {
        jlong oid = Java_edu_brv_nolt_kuv_core_Objects_00024Iterator_next_1(e, it);
        if (oid <= last) ++failures;  // ascending, none twice
        last = oid;
        seen.insert(oid);
      }
      // Past the end next_ answers -1, and the check after the walk shows that it raises no
      // exception.
      if (Java_edu_brv_nolt_kuv_core_Objects_00024Iterator_next_1(e, it) != -1) ++failures;
      for (jlong k : kept) {
        if (seen.count(k) == 0) ++failures;  // every member that stayed was seen
      }
      // The iterator is released before the view it walks.
      Java_edu_brv_nolt_kuv_core_Objects_00024Iterator_release_1(e, it, s.session);
      s.Release(view);
      e->DeleteLocalRef(it);
      e->DeleteLocalRef(view);
      // Clearing matters as much as counting: most JNI calls are not allowed while an exception is
      // pending, and the next walk starts with some.
      if (e->ExceptionCheck()) ++failures, e->ExceptionClear();
      ++walks;
    }
    // The session is closed while this thread is still attached, since the release needs its
    // environment. The frame is popped next, and detaching comes last because it ends that
    // environment.
    Java_edu_brv_nolt_kuv_core_Session_release_1(e, s.session);
    if (e->ExceptionCheck()) ++failures;
    e->PopLocalFrame(nullptr);
    jnitest::Vm()->DetachCurrentThread();
  });
  // Drops free the blocks a cursor may hold; new nodes move them.
  for (size_t i = 0; i < mine.size(); ++i) {
    ASSERT_TRUE(main.Drop(mine[i]));
    // Every second drop is followed by a new node, so 2666 drops come with 1333 additions and the
    // set changes in both directions.
    if (i % 2 == 0) main.Node(person);
  }
  done = true;
  // Joining comes before the global reference is deleted, because the walker opens its session
  // from it, and before the counters are read for the last time.
  walker.join();
  env->DeleteGlobalRef(shared_db);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(walks.load(), 2);
}

// The main thread walks the values of an attribute while another session adds and removes others.
// Even values are written once and stay, odd ones belong to the changing session, so parity alone
// tells which values a walk must find.
TEST_F(SetAndStreamNatives, ValuesOfAnAttributeThatAnotherSessionChanges) {
  jint person = main.NodeType("person");
  jlong age = Java_edu_brv_nolt_kuv_core_Graph_newAttribute_1(env, main.graph, main.session, person,
                                                              env->NewStringUTF("age"), 1, 2);
  // Runs on both threads, so it works through the environment of the session it is given. Both
  // local references are deleted at the end, as thousands of calls share one frame made for 64.
  auto set = [&](JavaSession& s, jlong oid, int v) {
    jobject value = s.env->NewObject(clsValue.ref, MethodId(clsValue, kValueInit));
    jobject self = s.env->CallObjectMethod(value, MethodId(clsValue, kValueSetInt), v);
    if (!s.env->ExceptionCheck()) Java_edu_brv_nolt_kuv_core_Graph_setAttribute_1(s.env, s.graph, s.session, oid, age, value);
    s.env->DeleteLocalRef(self);
    s.env->DeleteLocalRef(value);
  };
  // The remainder is taken before doubling, so i = 401 gives 1 * 2 = 2. The values are 0 to 798,
  // each on five nodes.
  for (int i = 0; i < 2000; ++i) set(main, main.Node(person), i % 400 * 2);  // even values stay
  jobject values = main.ValuesOf(age);
  // The 2000 nodes hold 400 different values, so count_ counts distinct values and not nodes.
  EXPECT_EQ(Java_edu_brv_nolt_kuv_core_Values_count_1(env, values, main.session), 400);
  // The one value iterator opened above is counted in its session, which the last check of this
  // test relies on.
  EXPECT_EQ(main.Native()->CountValues(), 1u);

  jobject shared_db = env->NewGlobalRef(db);
  std::atomic<bool> done{false};
  std::thread changer([&] {
    JNIEnv* e = nullptr;
    if (jnitest::Vm()->AttachCurrentThread(reinterpret_cast<void**>(&e), nullptr) != JNI_OK) return;
    e->PushLocalFrame(64);
    JavaSession s = Open(e, shared_db);
    // Odd values come and go, and move the tree's pages meanwhile.
    std::vector<jlong> mine;
    for (int i = 0; i < 3000; ++i) {
      mine.push_back(s.Node(person));
      set(s, mine.back(), 1 + 2 * (i % 1000));
      // The index i / 2 reaches back to an older node: i = 3 drops number 1, i = 6 drops number 3.
      // As i moves in steps of three, no node is dropped twice.
      if (i % 3 == 0) s.Drop(mine[static_cast<size_t>(i) / 2]);
    }
    done = true;
    Java_edu_brv_nolt_kuv_core_Session_release_1(e, s.session);
    e->PopLocalFrame(nullptr);
    jnitest::Vm()->DetachCurrentThread();
  });
  int walks = 0;
  int failures = 0;
  while (!done.load() || walks < 2) {
    // The smallest value is 0, so the starting point has to lie below it for the first comparison
    // to hold.
    int last = -1;
    std::set<int> even;
    while (Java_edu_brv_nolt_kuv_core_Values_hasNext_1(env, values, main.session)) {
      jobject v = Java_edu_brv_nolt_kuv_core_Values_next_1(env, values, main.session);
      // A null ends the walk early, and the count of even values below then shows whether any were
      // missed.
      if (v == nullptr) break;
      jint x = env->CallIntMethod(v, MethodId(clsValue, kValueGetInt));
      if (env->ExceptionCheck() || x <= last) ++failures;  // ascending, none twice
      last = x;
      if (x % 2 == 0) even.insert(x);
      // Needed at each step, since a walk can meet well over a thousand values within one local
      // frame.
      env->DeleteLocalRef(v);
    }
    if (even.size() != 400) ++failures;  // every value that stayed was seen
    // An iterator serves one walk, so it is released and replaced each time. The one opened after
    // the last walk is released below the loop, which brings the count back to 0.
    Java_edu_brv_nolt_kuv_core_Values_release_1(env, values, main.session);
    values = main.ValuesOf(age);
    ++walks;
  }
  changer.join();
  env->DeleteGlobalRef(shared_db);
  EXPECT_EQ(failures, 0);
  Java_edu_brv_nolt_kuv_core_Values_release_1(env, values, main.session);
  EXPECT_EQ(main.Native()->CountValues(), 0u);
}

// The set operations the natives do themselves record the numbers of the
// call trace, nested around the constructors they call.
TEST_F(SetAndStreamNatives, SetOperationsRecordTheirTraceNumbers) {
  jclass objects_class = env->FindClass("edu/brv/nolt/kuv/core/Objects");
  // The init natives return a bare handle; the Java constructor pairs it with the session.
  auto wrap = [&](jlong h) { return env->NewObject(objects_class, MethodId(clsObjects, kInitMethod), main.session, h); };
  std::string path = dir.File("sets.trace");
  _gTraceGroup = trace::kGroupObjects;
  // Both kinds of record are wanted, because the nesting can be read only when begins and returns
  // are written.
  _gTraceFunctionMode = trace::kModeBoth;
  KUVTRACE_SetTraceFile(tracetest::Wide(path).c_str(), 65536);
  jobject a = wrap(Java_edu_brv_nolt_kuv_core_Objects_init_1(env, objects_class, main.session));
  Java_edu_brv_nolt_kuv_core_Objects_add_1(env, a, main.session, 2000);
  Java_edu_brv_nolt_kuv_core_Objects_exists_1(env, a, main.session, 2000);
  Java_edu_brv_nolt_kuv_core_Objects_first_1(env, a, main.session);
  jobject b = wrap(Java_edu_brv_nolt_kuv_core_Objects_init_1copy_1(env, objects_class, main.session, a));
  Java_edu_brv_nolt_kuv_core_Objects_remove_1(env, b, main.session, 2000);
  std::vector<jobject> combined;
  // The three operation codes 0, 1 and 2 give the three records B67, B68 and B69 in the expected
  // text.
  for (jshort op = 0; op < 3; ++op) {
    combined.push_back(wrap(Java_edu_brv_nolt_kuv_core_Objects_init_1combine_1(env, objects_class, main.session, a, b, op)));
  }
  jobject at = Java_edu_brv_nolt_kuv_core_Objects_iterator_1__Ledu_brv_nolt_kuv_core_Session_2J(env, a, main.session, 0);
  jobject from = Java_edu_brv_nolt_kuv_core_Objects_iteratorFromOID_1(env, a, main.session, 1500);
  // Closing here completes the file for the decoder and keeps the releases below out of the
  // recorded order.
  KUVTRACE_Close();
  // Set ahead of the assertion, which would leave the test on failure and let the trace settings
  // of this test reach later ones.
  _gTraceGroup = 0xFFFFu;
  _gTraceFunctionMode = 1u;
  ASSERT_FALSE(env->ExceptionCheck());
  Java_edu_brv_nolt_kuv_core_Objects_00024Iterator_release_1(env, at, main.session);
  Java_edu_brv_nolt_kuv_core_Objects_00024Iterator_release_1(env, from, main.session);
  for (jobject set : combined) main.Release(set);
  main.Release(a);
  main.Release(b);

  tracetest::TraceFile f = tracetest::DecodeFile(path);
  ASSERT_TRUE(f.ok) << f.error;
  // Flattens the records into one text, B with the function number for a begin and X for a return.
  // Records of other types are passed over.
  std::string order;
  for (const tracetest::TraceRecord& r : f.records) {
    if (r.type == trace::kBeginRecord) order += " B" + std::to_string(r.function);
    if (r.type == trace::kReturnRecord) order += " X";
  }
  // A begin directly followed by X is a call with nothing traced inside. In B52 B51 X X the copy
  // native encloses the constructor it calls, and each combination encloses B53 in the same way.
  EXPECT_EQ(order, " B50 X B55 X B56 X B57 X B52 B51 X X B61 X B67 B53 X X B68 B53 X X B69 B53 X X B71 X B72 X");
}

// Stores a text, then reads it twice: once into a Java value that takes the stream, once into null
// so that the conversion fails after the stream exists. The session's stream count shows who still
// holds one.
TEST_F(SetAndStreamNatives, AStreamWhoseCopyFailsIsFreed) {
  jint doc = main.NodeType("doc");
  jlong attr = Java_edu_brv_nolt_kuv_core_Graph_newAttribute_1(env, main.graph, main.session, doc,
                                                               env->NewStringUTF("body"), 7, 0);
  jlong oid = main.Node(doc);
  jclass stream_class = env->FindClass("edu/brv/nolt/kuv/core/TextStream");
  jclass value_class = env->FindClass("edu/brv/nolt/kuv/core/Value");
  jlong handle = Java_edu_brv_nolt_kuv_core_TextStream_init_1(env, stream_class, JNI_FALSE);
  jobject stream = env->NewObject(stream_class, MethodId(clsTextStream, kInitMethod), handle);
  jobject value = env->NewObject(value_class, MethodId(clsValue, kValueInit));
  env->CallObjectMethod(value, MethodId(clsValue, kValueSetTextStream), stream);
  ASSERT_FALSE(env->ExceptionCheck());
  // The stream is attached to the attribute while still empty; the text is written through it
  // afterwards.
  ASSERT_TRUE(Java_edu_brv_nolt_kuv_core_Graph_setAttribute_1(env, main.graph, main.session, oid, attr, value));
  jchar units[] = {'h', 'i'};
  jcharArray chars = env->NewCharArray(2);
  env->SetCharArrayRegion(chars, 0, 2, units);
  Java_edu_brv_nolt_kuv_core_TextStream_write_1(env, stream, chars, 0, 2);
  Java_edu_brv_nolt_kuv_core_TextStream_release_1(env, stream);
  ASSERT_FALSE(env->ExceptionCheck());
  // The writer is gone by now, so the counts that follow concern read streams only.
  ASSERT_EQ(main.Native()->CountTextStreams(), 0u);

  jobject out = env->NewObject(value_class, MethodId(clsValue, kValueInit));
  ASSERT_TRUE(Java_edu_brv_nolt_kuv_core_Graph_getAttribute_1(env, main.graph, main.session, oid, attr, out));
  EXPECT_EQ(main.Native()->CountTextStreams(), 1u) << "the read stream the Java value now owns";
  // The null target makes the conversion to Java fail. The count must stay at 1, which is the
  // stream held by out, and not rise to 2.
  EXPECT_FALSE(Java_edu_brv_nolt_kuv_core_Graph_getAttribute_1(env, main.graph, main.session, oid, attr, nullptr));
  Thrown t = TakeException(env);
  EXPECT_EQ(t.cls, "java.lang.NullPointerException");
  EXPECT_EQ(t.message, "set value");
  EXPECT_EQ(main.Native()->CountTextStreams(), 1u) << "the stream no value took was freed at once";
  // Fetches the Java stream held by out, because releasing it is what brings the count to 0.
  jobject read = env->CallObjectMethod(out, MethodId(clsValue, kValueGetTextStream));
  ASSERT_FALSE(env->ExceptionCheck());
  Java_edu_brv_nolt_kuv_core_TextStream_release_1(env, read);
  EXPECT_EQ(main.Native()->CountTextStreams(), 0u);
}

// Every allocation of the call fails in turn, until the call runs through:
// each run either succeeds or raises exactly one exception, and whatever it
// made is given back (the session still closes at the end).
TEST_F(SetAndStreamNatives, AllocationFailsAtEveryStep) {
  jint person = main.NodeType("person");
  jint knows = Java_edu_brv_nolt_kuv_core_Graph_newEdgeType_1(env, main.graph, main.session,
                                                               env->NewStringUTF("knows"), JNI_TRUE, JNI_FALSE);
  jlong a = main.Node(person), b = main.Node(person);
  jlong edge = Java_edu_brv_nolt_kuv_core_Graph_newEdge_1__Ledu_brv_nolt_kuv_core_Session_2JJI(
      env, main.graph, main.session, a, b, knows);
  jclass objects_class = env->FindClass("edu/brv/nolt/kuv/core/Objects");
  jclass queue_class = env->FindClass("edu/brv/nolt/kuv/utils/Queue");
  jclass stream_class = env->FindClass("edu/brv/nolt/kuv/core/TextStream");
  // A handle of 0 means that the native failed and an exception may be pending, in which case
  // NewObject must not be called.
  auto objects = [&](jlong handle) -> jobject {
    if (handle == 0) return nullptr;
    return env->NewObject(objects_class, MethodId(clsObjects, kInitMethod), main.session, handle);
  };
  // Holds a single edge and serves as input for the combine, copy, tails and iterator calls, so it
  // stays unchanged while they run.
  jobject edges = objects(Java_edu_brv_nolt_kuv_core_Objects_init_1(env, objects_class, main.session));
  Java_edu_brv_nolt_kuv_core_Objects_add_1(env, edges, main.session, edge);
  jobject queue = env->AllocObject(queue_class);
  env->SetLongField(queue, FieldId(clsQueue, kHandleField), Java_edu_brv_nolt_kuv_utils_Queue_init_1(env, queue_class, main.session));
  ASSERT_FALSE(env->ExceptionCheck());

  std::vector<jobject> made;  // sets to release at the end
  // Each call returns a set it made (or null); nothing but the native
  // allocates while the failure is armed.
  struct Call {
    const char* name;
    std::function<jobject()> run;
  };
  std::vector<Call> calls = {
      {"Objects.init_", [&] { return objects(Java_edu_brv_nolt_kuv_core_Objects_init_1(env, objects_class, main.session)); }},
      {"Objects.init_combine_", [&] {
         return objects(Java_edu_brv_nolt_kuv_core_Objects_init_1combine_1(env, objects_class, main.session, edges, edges, 0));
       }},
      {"Objects.init_copy_", [&] {
         return objects(Java_edu_brv_nolt_kuv_core_Objects_init_1copy_1(env, objects_class, main.session, edges));
       }},
      {"Graph.tails_", [&] { return Java_edu_brv_nolt_kuv_core_Graph_tails_1(env, main.graph, main.session, edges); }},
      {"Objects.iterator_", [&]() -> jobject {
         jobject it = Java_edu_brv_nolt_kuv_core_Objects_iterator_1__Ledu_brv_nolt_kuv_core_Session_2J(env, edges, main.session, 0);
         // Released within the run, because only sets are returned and collected for release at
         // the end.
         if (it != nullptr) Java_edu_brv_nolt_kuv_core_Objects_00024Iterator_release_1(env, it, main.session);
         return nullptr;
       }},
      {"Queue.init_", [&]() -> jobject {
         jlong h = Java_edu_brv_nolt_kuv_utils_Queue_init_1(env, queue_class, main.session);
         // The handle is the address of a std::deque, deleted directly since no Java queue was
         // made around it.
         if (h != 0) delete static_cast<std::deque<int64_t>*>(FromHandle(h));
         return nullptr;
       }},
      {"Queue.enqueue_", [&]() -> jobject {
         // Enough values for the queue to need a new block of its own.
         for (int i = 0; i < 100 && !env->ExceptionCheck(); ++i) Java_edu_brv_nolt_kuv_utils_Queue_enqueue_1(env, queue, i);
         // The values stay in the shared queue from run to run, and the queue itself is released
         // after the loops.
         return nullptr;
       }},
      {"TextStream.init_", [&]() -> jobject {
         jlong h = Java_edu_brv_nolt_kuv_core_TextStream_init_1(env, stream_class, JNI_TRUE);
         if (h != 0) delete static_cast<TextStream*>(FromHandle(h));
         return nullptr;
       }},
      {"Graph.getTypeData_", [&]() -> jobject {
         Java_edu_brv_nolt_kuv_core_Graph_getTypeData_1(env, main.graph, main.session, knows);
         return nullptr;
       }},
  };
  for (Call& c : calls) {
    // n is the number of allocations let through before one fails. A native that allocates three
    // times runs four times: n = 0, 1 and 2 each make one allocation fail, and n = 3 completes and
    // ends the loop.
    for (long n = 0;; ++n) {
      fa::Arm(n);
      jobject set = c.run();
      // Disarmed before anything else happens, because taking the exception and growing the vector
      // allocate too.
      fa::Disarm();
      bool fired = fa::Fired();
      Thrown t = TakeException(env);
      // A set may come back even from a run in which an allocation failed, so it is kept whatever
      // the outcome.
      if (set != nullptr) made.push_back(set);
      // An exception is accepted only if an allocation really failed, and then only with the text
      // of code 36. A run that copes with the failure and raises nothing passes as well.
      if (t.any) {
        EXPECT_TRUE(fired) << c.name << " raised " << t.message << " with memory to spare";
        EXPECT_EQ(t.message, "[KUV: 36] Not enough memory.") << c.name << ": " << t.cls;
      }
      if (!fired) break;
      // Keeps a call that never runs through from looping for ever.
      ASSERT_LT(n, 200) << c.name;
    }
  }
  for (jobject set : made) main.Release(set);
  main.Release(edges);
  Java_edu_brv_nolt_kuv_utils_Queue_release_1(env, queue);
  EXPECT_FALSE(env->ExceptionCheck());
  // Counts on the native side, so a set that a failed run made but never handed to Java would show
  // here.
  EXPECT_EQ(main.Native()->CountObjects(), 0u) << "no set was left counted";
}
