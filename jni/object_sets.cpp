// Object-set work shared by the natives.
#include "jni/object_sets.h"

#include <cerrno>
#include <new>

#include "core/base/error.h"
#include "core/base/trace.h"
#include "core/graph/tx.h"
#include "core/index/bitmap.h"
#include "jni/class_table.h"
#include "jni/exceptions.h"
#include "jni/handles.h"

namespace kuvcore {

namespace {

void* Ptr(const void* p) { return const_cast<void*>(p); }
unsigned long long U64(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

// The sign is tested before the cast, which would turn -1 into 2^64 - 1.
bool OidInRange(jlong oid) { return oid >= 0 && Bitmap::IsValidOid(static_cast<uint64_t>(oid)); }

bool CheckOid(JNIEnv* env, jlong oid, bool refuse_zero) {
  if (OidInRange(oid) && !(refuse_zero && oid == 0)) return true;
  ThrowFromError(env, Error::kInvalidObject);
  return false;
}

// Null when the session is not a Tx; ViewReadLock turns that into an error only if a lock is
// needed.
Tx* SessionOf(const Objects* set) { return dynamic_cast<Tx*>(set->GetSession()); }

ViewReadLock::ViewReadLock(Tx* tx, bool needed) {
  if (!needed) return;
  if (tx == nullptr) {
    ok_ = Error::Fail(Error::kNullPointer);
    return;
  }
  ok_ = tx->LockS();
  // Set only once the lock is had, so the destructor never unlocks after a refused LockS.
  if (ok_) tx_ = tx;
}

ViewReadLock::~ViewReadLock() {
  if (tx_ == nullptr) return;
  // Unlocking may overwrite errno, which callers read after the scope ends.
  const int code = errno;
  tx_->Unlock();
  errno = code;
}

bool AnyView(const Objects* a, const Objects* b, const Objects* c) {
  for (const Objects* s : {a, b, c}) {
    if (s != nullptr && !s->IsTemp()) return true;
  }
  return false;
}

bool AddMember(Objects* set, uint64_t oid, bool* added) {
  KUVTRACE_BEGIN(trace::kObjectsAdd, KUVTRACE_PTR, Ptr(set), KUVTRACE_U64, U64(oid), KUVTRACE_END);
  // Set_NoLock answers false both for a member and for a store that could
  // not be written; only the latter sets errno.
  const int saved = errno;
  // Cleared first, or a code left by earlier work would make an oid that is already a member look
  // like a store failure.
  errno = 0;
  *added = set->GetStore()->Set_NoLock(set->GetBitmap(), oid);
  const bool ok = *added || errno == 0;
  // Success puts the caller's errno back; a failure leaves the store's code for the caller to
  // raise.
  if (ok) errno = saved;
  KUVTRACE_RETURN(trace::kObjectsAdd, KUVTRACE_BOOL, static_cast<int>(*added), KUVTRACE_END);
  return ok;
}

Objects* NewCombined(Tx* session, Objects* a, Objects* b, Objects::Combine op) {
  // The trace ids of the factories must follow the order of Combine: an op of 2 is traced as
  // kObjectsNewUnion + 2.
  const unsigned id = trace::kObjectsNewUnion + static_cast<unsigned>(op);
  KUVTRACE_BEGIN(id, KUVTRACE_PTR, Ptr(session), KUVTRACE_PTR, Ptr(a), KUVTRACE_PTR, Ptr(b), KUVTRACE_END);
  Objects* set = nullptr;
  {
    // Covers the construction, which reads both operands; a refused lock leaves set null and its
    // code in errno.
    ViewReadLock lock(session, AnyView(a, b));
    if (lock.ok()) {
      set = new (std::nothrow) Objects(session, a, b, op);
      if (set == nullptr) {
        Error::Set(Error::kOutOfMemory);
      } else if (!set->IsOk()) {
        // Kept across the delete, whose cleanup may change errno.
        const int code = errno;
        delete set;
        set = nullptr;
        errno = code;
      }
    }
  }
  KUVTRACE_RETURN(id, KUVTRACE_PTR, Ptr(set), KUVTRACE_END);
  return set;
}

jobject WrapObjects(JNIEnv* env, jobject sess, Objects* set) {
  if (set == nullptr) {
    ThrowFromError(env, Error::Last());
    return nullptr;
  }
  jobject wrapper = NewWrapper(env, clsObjects, sess, set);
  if (wrapper == nullptr) delete set;  // a new set has no iterator open
  return wrapper;
}

}  // namespace kuvcore
