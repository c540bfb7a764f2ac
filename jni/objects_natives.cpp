// Natives of the Java class Objects: a session's sets of oids, made,
// copied, combined, sampled, changed one oid at a time, read and walked
// here without a graph operation in between.
//
// A set is used with the session it was made for: a Session argument or an
// operand of another session is refused with 20 (24 for a null one), as the
// sets refuse operands themselves. Reading a set that views a stored bitmap
// holds the session's lock shared (object_sets.h); the first change of a
// view copies it into the session's temporary store under that lock, and
// after that a set is the session's own and is changed without a lock.
#include <jni.h>

#include <cerrno>
#include <memory>
#include <new>

#include "core/base/error.h"
#include "core/base/log.h"
#include "core/base/trace.h"
#include "core/graph/objects.h"
#include "core/graph/session.h"
#include "core/index/bitmap.h"
#include "edu_brv_nolt_kuv_core_Objects.h"
#include "jni/boundary.h"
#include "jni/class_table.h"
#include "jni/exceptions.h"
#include "jni/handles.h"
#include "jni/object_sets.h"

using namespace kuvcore;

namespace {

void* Ptr(const void* p) { return const_cast<void*>(p); }
unsigned long long U64(uint64_t v) { return static_cast<unsigned long long>(v); }
constexpr uint64_t kNone = Objects::kNone;

// The receiver set and the Session argument of an instance native.
struct Call {
  Objects* set = nullptr;
  Session* session = nullptr;
};

// A set (or the receiver) of the call's session; false with the exception
// raised.
bool OfSession(JNIEnv* env, Session* session, Objects* set) {
  if (Objects::CheckOperand(session, set)) return true;
  ThrowFromLastError(env);
  return false;
}

bool Enter(JNIEnv* env, jobject self, jobject sess, Call* c) {
  c->set = GetObject<Objects>(env, self, clsObjects);
  if (c->set == nullptr) return false;
  c->session = GetObject<Session>(env, sess, clsSession);
  return c->session != nullptr && OfSession(env, c->session, c->set);
}

// An operand read with GetHandle, of the call's session.
Objects* Operand(JNIEnv* env, Session* session, jobject wrapper) {
  Objects* set = GetObject<Objects>(env, wrapper, clsObjects);
  return set != nullptr && OfSession(env, session, set) ? set : nullptr;
}

// A raw handle for the static factories, whose Java constructors wrap it.
jlong NewHandle(JNIEnv* env, Objects* set) {
  if (set == nullptr) return RaiseLast(env);
  return ToHandle(set);
}

// A set that could not be built is freed with the code of its failure.
Objects* Checked(Objects* set) {
  if (set == nullptr) {
    Error::Set(Error::kOutOfMemory);
    return nullptr;
  }
  if (set->IsOk()) return set;
  const int code = errno;
  delete set;
  errno = code;
  return nullptr;
}

void LogSevere(const Objects* set, const char* message) {
  if (set->IsLoggable(LogLevel::kSevere)) set->LogSevere(message);
}

bool Raise(JNIEnv* env, unsigned code) {
  ThrowFromError(env, code);
  return false;
}

// A view becomes the set's own copy before its first change. Refused while
// iterators of the set are open (5): a refused change is raised, never
// reported as a member that was there already or missing.
bool MakeChangeable(JNIEnv* env, Call& c) {
  if (c.set->IsTemp()) return true;
  ViewReadLock lock(c.session, true);
  if (lock.ok() && c.set->MakeTemp()) return true;
  ThrowFromLastError(env);
  return false;
}

// A bitmap query that answers false both for "no" and for a store that
// could not be read; only the latter sets errno, and raises.
template <typename Query>
bool Answer(JNIEnv* env, Query query, bool* result) {
  const int saved = errno;
  errno = 0;
  *result = query();
  if (!*result && errno != 0) {
    ThrowFromLastError(env);
    return false;
  }
  errno = saved;
  return true;
}

using InPlace = uint64_t (Objects::*)(Objects*);

jlong Combine(JNIEnv* env, jobject self, jobject sess, jobject jother, InPlace op) {
  Call c;
  if (!Enter(env, self, sess, &c)) return 0;
  Objects* other = Operand(env, c.session, jother);
  if (other == nullptr) return 0;
  ViewReadLock lock(c.session, AnyView(c.set, other));
  uint64_t size = lock.ok() ? (c.set->*op)(other) : kNone;
  if (size == kNone) return RaiseLast(env);
  return static_cast<jlong>(size);
}

// A new Java iterator over the receiver; the record is freed when the
// wrapper cannot be made.
jobject WrapIterator(JNIEnv* env, jobject self, Objects::Iterator* it) {
  if (it == nullptr) return RaiseLast(env);
  jobject wrapper = NewWrapper(env, clsObjects_Iterator, self, it);
  if (wrapper == nullptr) delete it;
  return wrapper;
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_edu_brv_nolt_kuv_core_Objects_init_1(JNIEnv* env, jclass, jobject sess) {
  return RunNative(env, [&]() -> jlong {
    Session* session = GetObject<Session>(env, sess, clsSession);
    if (session == nullptr) return 0;
    return NewHandle(env, Checked(new (std::nothrow) Objects(session)));
  });
}

JNIEXPORT jlong JNICALL Java_edu_brv_nolt_kuv_core_Objects_init_1copy_1(JNIEnv* env, jclass, jobject sess,
                                                                       jobject jsource) {
  return RunNative(env, [&]() -> jlong {
    Session* session = GetObject<Session>(env, sess, clsSession);
    if (session == nullptr) return 0;
    Objects* source = Operand(env, session, jsource);
    if (source == nullptr) return 0;
    // The new set's address is recorded first, as for every construction.
    void* memory = ::operator new(sizeof(Objects), std::nothrow);
    if (memory == nullptr) return NewHandle(env, Checked(nullptr));
    KUVTRACE_BEGIN(trace::kObjectsConstructCopy, KUVTRACE_PTR, memory, KUVTRACE_PTR, Ptr(session), KUVTRACE_PTR,
                   Ptr(source), KUVTRACE_END);
    Bitmap* temp = session->GetTempBitmap();
    Objects* set = nullptr;
    bool copied;
    uint64_t copy = kNone;
    {
      ViewReadLock lock(session, AnyView(source));
      const uint64_t id = source->GetBitmap();
      copied = lock.ok() && (id == kNone || (copy = source->GetStore()->Copy(id, temp)) != kNone);
    }
    if (copied) {
      // Over the temporary store the set owns the copy; without one it
      // gets a new empty bitmap.
      set = Checked(new (memory) Objects(session, temp, copy));
    } else {
      ::operator delete(memory);
    }
    KUVTRACE_RETURN(trace::kObjectsConstructCopy, KUVTRACE_END);
    return NewHandle(env, set);
  });
}

JNIEXPORT jlong JNICALL Java_edu_brv_nolt_kuv_core_Objects_init_1combine_1(JNIEnv* env, jclass, jobject sess,
                                                                          jobject ja, jobject jb, jshort op) {
  return RunNative(env, [&]() -> jlong {
    Session* session = GetObject<Session>(env, sess, clsSession);
    if (session == nullptr) return 0;
    Objects* a = Operand(env, session, ja);
    if (a == nullptr) return 0;
    Objects* b = Operand(env, session, jb);
    if (b == nullptr) return 0;
    // Like every refused operation code.
    if (op < 0 || op > 2) return Raise(env, Error::kNotSupported);
    return NewHandle(env, NewCombined(session, a, b, static_cast<Objects::Combine>(op)));
  });
}

JNIEXPORT jobject JNICALL Java_edu_brv_nolt_kuv_core_Objects_sample_1(JNIEnv* env, jclass, jobject sess,
                                                                     jobject jsource, jobject jexclude, jlong n) {
  return RunNative(env, [&]() -> jobject {
    Session* session = GetObject<Session>(env, sess, clsSession);
    if (session == nullptr) return nullptr;
    Objects* source = Operand(env, session, jsource);
    if (source == nullptr) return nullptr;
    Objects* exclude = Operand(env, session, jexclude);
    if (exclude == nullptr) return nullptr;
    Objects* sample;
    {
      ViewReadLock lock(session, AnyView(source, exclude));
      sample = lock.ok() ? Objects::Sample(session, source, exclude, static_cast<uint64_t>(n)) : nullptr;
    }
    return WrapObjects(env, sess, sample);
  });
}

JNIEXPORT void JNICALL Java_edu_brv_nolt_kuv_core_Objects_release_1(JNIEnv* env, jobject self, jobject sess) {
  RunNative(env, [&] {
    Call c;
    if (!Enter(env, self, sess, &c)) return;
    if (!c.set->CanClose(true)) return ThrowFromLastError(env);
    delete c.set;
    ClearHandle(env, self, clsObjects);
  });
}

JNIEXPORT jlong JNICALL Java_edu_brv_nolt_kuv_core_Objects_size_1(JNIEnv* env, jobject self, jobject sess) {
  return RunNative(env, [&]() -> jlong {
    Call c;
    if (!Enter(env, self, sess, &c)) return 0;
    ViewReadLock lock(c.session, AnyView(c.set));
    uint64_t size = lock.ok() ? c.set->Size() : kNone;
    if (size == kNone) return RaiseLast(env);
    return static_cast<jlong>(size);
  });
}

JNIEXPORT jboolean JNICALL Java_edu_brv_nolt_kuv_core_Objects_add_1(JNIEnv* env, jobject self, jobject sess,
                                                                   jlong oid) {
  return RunNative(env, [&]() -> jboolean {
    Call c;
    if (!Enter(env, self, sess, &c) || !CheckOid(env, oid, true) || !MakeChangeable(env, c)) return JNI_FALSE;
    bool added;
    if (!AddMember(c.set, static_cast<uint64_t>(oid), &added)) return RaiseLast(env);
    return added ? JNI_TRUE : JNI_FALSE;
  });
}

JNIEXPORT jboolean JNICALL Java_edu_brv_nolt_kuv_core_Objects_exists_1(JNIEnv* env, jobject self, jobject sess,
                                                                      jlong oid) {
  return RunNative(env, [&]() -> jboolean {
    Call c;
    if (!Enter(env, self, sess, &c) || !CheckOid(env, oid, true)) return JNI_FALSE;
    const uint64_t x = static_cast<uint64_t>(oid);
    KUVTRACE_BEGIN(trace::kObjectsExists, KUVTRACE_PTR, Ptr(c.set), KUVTRACE_U64, U64(x), KUVTRACE_END);
    bool member = false;
    bool ok;
    {
      ViewReadLock lock(c.session, AnyView(c.set));
      ok = lock.ok() || Raise(env, Error::Last());
      const uint64_t id = c.set->GetBitmap();
      if (ok && id != kNone) {
        ok = Answer(env, [&] { return c.set->GetStore()->Test_NoLock(id, x); }, &member);
      }
    }
    KUVTRACE_RETURN(trace::kObjectsExists, KUVTRACE_BOOL, static_cast<int>(member), KUVTRACE_END);
    return ok && member ? JNI_TRUE : JNI_FALSE;
  });
}

JNIEXPORT jboolean JNICALL Java_edu_brv_nolt_kuv_core_Objects_remove_1(JNIEnv* env, jobject self, jobject sess,
                                                                      jlong oid) {
  return RunNative(env, [&]() -> jboolean {
    Call c;
    if (!Enter(env, self, sess, &c) || !CheckOid(env, oid, true) || !MakeChangeable(env, c)) return JNI_FALSE;
    const uint64_t x = static_cast<uint64_t>(oid);
    KUVTRACE_BEGIN(trace::kObjectsRemove, KUVTRACE_PTR, Ptr(c.set), KUVTRACE_U64, U64(x), KUVTRACE_END);
    bool removed = false;
    const bool ok = Answer(env, [&] { return c.set->GetStore()->Reset_NoLock(c.set->GetBitmap(), x); }, &removed);
    KUVTRACE_RETURN(trace::kObjectsRemove, KUVTRACE_BOOL, static_cast<int>(removed), KUVTRACE_END);
    return ok && removed ? JNI_TRUE : JNI_FALSE;
  });
}

JNIEXPORT jlong JNICALL Java_edu_brv_nolt_kuv_core_Objects_first_1(JNIEnv* env, jobject self, jobject sess) {
  return RunNative(env, [&]() -> jlong {
    Call c;
    if (!Enter(env, self, sess, &c)) return 0;
    KUVTRACE_BEGIN(trace::kObjectsAny, KUVTRACE_PTR, Ptr(c.set), KUVTRACE_END);
    uint64_t first = kNone;
    {
      ViewReadLock lock(c.session, AnyView(c.set));
      const uint64_t size = lock.ok() ? c.set->Size() : kNone;
      if (size == kNone) {
        ThrowFromLastError(env);
      } else if (size == 0) {
        LogSevere(c.set, "The Objects is empty.");
        ThrowFromError(env, Error::kEmptyCollection);
      } else {
        first = c.set->GetStore()->Min_NoLock(c.set->GetBitmap());
        if (first == kNone) ThrowFromLastError(env);
      }
    }
    KUVTRACE_RETURN(trace::kObjectsAny, KUVTRACE_U64, U64(first), KUVTRACE_END);
    return first == kNone ? 0 : static_cast<jlong>(first);
  });
}

JNIEXPORT jlong JNICALL Java_edu_brv_nolt_kuv_core_Objects_next_1(JNIEnv* env, jobject self, jobject sess,
                                                                 jlong oid, jboolean must_contain) {
  return RunNative(env, [&]() -> jlong {
    Call c;
    if (!Enter(env, self, sess, &c) || !CheckOid(env, oid, false)) return 0;
    ViewReadLock lock(c.session, AnyView(c.set));
    uint64_t next = 0;
    if (!lock.ok() || !c.set->Next(static_cast<uint64_t>(oid), next, must_contain == JNI_TRUE)) return RaiseLast(env);
    return static_cast<jlong>(next);
  });
}

JNIEXPORT void JNICALL Java_edu_brv_nolt_kuv_core_Objects_clear_1(JNIEnv* env, jobject self, jobject sess) {
  RunNative(env, [&] {
    Call c;
    if (!Enter(env, self, sess, &c)) return;
    // A cleared view drops its bitmap unread: no lock is needed.
    if (!c.set->Clear()) ThrowFromLastError(env);
  });
}

JNIEXPORT jlong JNICALL Java_edu_brv_nolt_kuv_core_Objects_union_1(JNIEnv* env, jobject self, jobject sess,
                                                                  jobject other) {
  return RunNative(env, [&] { return Combine(env, self, sess, other, &Objects::Union); });
}

JNIEXPORT jlong JNICALL Java_edu_brv_nolt_kuv_core_Objects_intersection_1(JNIEnv* env, jobject self, jobject sess,
                                                                         jobject other) {
  return RunNative(env, [&] { return Combine(env, self, sess, other, &Objects::Intersection); });
}

JNIEXPORT jlong JNICALL Java_edu_brv_nolt_kuv_core_Objects_difference_1(JNIEnv* env, jobject self, jobject sess,
                                                                       jobject other) {
  return RunNative(env, [&] { return Combine(env, self, sess, other, &Objects::Difference); });
}

JNIEXPORT jobject JNICALL Java_edu_brv_nolt_kuv_core_Objects_iterator_1__Ledu_brv_nolt_kuv_core_Session_2(
    JNIEnv* env, jobject self, jobject sess) {
  return RunNative(env, [&]() -> jobject {
    Call c;
    if (!Enter(env, self, sess, &c)) return nullptr;
    Objects::Iterator* it;
    {
      ViewReadLock lock(c.session, AnyView(c.set));
      it = lock.ok() ? c.set->GetIterator() : nullptr;
    }
    return WrapIterator(env, self, it);
  });
}

JNIEXPORT jobject JNICALL Java_edu_brv_nolt_kuv_core_Objects_iterator_1__Ledu_brv_nolt_kuv_core_Session_2J(
    JNIEnv* env, jobject self, jobject sess, jlong position) {
  return RunNative(env, [&]() -> jobject {
    Call c;
    if (!Enter(env, self, sess, &c)) return nullptr;
    const uint64_t at = static_cast<uint64_t>(position);  // a negative one is out of range
    KUVTRACE_BEGIN(trace::kObjectsIteratorFrom, KUVTRACE_PTR, Ptr(c.set), KUVTRACE_U64, U64(at), KUVTRACE_END);
    Objects::Iterator* it = nullptr;
    {
      ViewReadLock lock(c.session, AnyView(c.set));
      const uint64_t size = lock.ok() ? c.set->Size() : kNone;
      if (size == kNone) {
        ThrowFromLastError(env);
      } else if (c.set->GetBitmap() == kNone || at >= size) {
        LogSevere(c.set, "Objects iterator start position out of range.");
        ThrowFromError(env, Error::kInvalidArgument);
      } else {
        std::unique_ptr<Objects::Iterator> open(c.set->OpenIterator(0));
        if (open != nullptr) open->Skip(at);
        if (open == nullptr || open->Failed()) {
          ThrowFromLastError(env);
        } else {
          it = open.release();
        }
      }
    }
    KUVTRACE_RETURN(trace::kObjectsIteratorFrom, KUVTRACE_PTR, Ptr(it), KUVTRACE_END);
    return it == nullptr ? nullptr : WrapIterator(env, self, it);
  });
}

JNIEXPORT jobject JNICALL Java_edu_brv_nolt_kuv_core_Objects_iteratorFromOID_1(JNIEnv* env, jobject self,
                                                                              jobject sess, jlong oid) {
  return RunNative(env, [&]() -> jobject {
    Call c;
    if (!Enter(env, self, sess, &c)) return nullptr;
    if (oid == 0) {
      LogSevere(c.set, "Objects iterator from an invalid object identifier.");
      ThrowFromError(env, Error::kInvalidArgument);
      return nullptr;
    }
    if (!CheckOid(env, oid, true)) return nullptr;
    const uint64_t from = static_cast<uint64_t>(oid);
    KUVTRACE_BEGIN(trace::kObjectsIteratorAt, KUVTRACE_PTR, Ptr(c.set), KUVTRACE_U64, U64(from), KUVTRACE_END);
    Objects::Iterator* it;
    {
      ViewReadLock lock(c.session, AnyView(c.set));
      it = lock.ok() ? c.set->OpenIterator(from) : nullptr;
    }
    KUVTRACE_RETURN(trace::kObjectsIteratorAt, KUVTRACE_PTR, Ptr(it), KUVTRACE_END);
    return WrapIterator(env, self, it);
  });
}

}  // extern "C"
