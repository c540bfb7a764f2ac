// What the natives of Graph, Objects and Objects$Iterator share about object
// sets: the oid range they accept, the transaction lock held shared while a
// set that views a stored bitmap is read, the traced set operations that the
// binding does itself (adding one oid, the combining factories) and the
// wrapping of a new set for the Java side.
//
// Locking: a view is read under its session's lock taken shared, which in
// autocommit mode is given back when the native's work is done; temporary
// sets are the session's own and need none. A native never holds the lock
// while it calls a graph operation, which takes the lock itself.
#ifndef KUVCORE_JNI_OBJECT_SETS_H_
#define KUVCORE_JNI_OBJECT_SETS_H_

#include <jni.h>

#include <cstdint>

#include "core/graph/objects.h"

namespace kuvcore {

class Tx;

// Whether an oid from Java lies in what the stores accept: not negative and
// not above the largest oid a bitmap holds. 0 is left to each native.
bool OidInRange(jlong oid);
// OidInRange, else raises from 12. With refuse_zero, 0 raises as well.
bool CheckOid(JNIEnv* env, jlong oid, bool refuse_zero);

// The session a set was made for, as the Tx whose lock guards its views.
Tx* SessionOf(const Objects* set);

// Holds the lock of tx shared while needed is true (a set to read views a
// stored bitmap); in autocommit mode it is given back at the end of the
// scope, inside an explicit transaction it stays with the session. The
// error code of the work done meanwhile survives the release.
class ViewReadLock {
 public:
  ViewReadLock(Tx* tx, bool needed);
  ~ViewReadLock();
  ViewReadLock(const ViewReadLock&) = delete;
  ViewReadLock& operator=(const ViewReadLock&) = delete;

  // False when the lock was needed and not had (errno holds the code).
  bool ok() const { return ok_; }

 private:
  Tx* tx_ = nullptr;  // null: nothing held
  bool ok_ = true;
};

// ViewReadLock over the sets that views among the given (null entries are
// skipped): taken when any of them is a view.
bool AnyView(const Objects* a, const Objects* b = nullptr, const Objects* c = nullptr);

// Sets oid in a temporary set's bitmap (traced as the set's add): added
// tells whether it was new. False with errno when the store failed.
bool AddMember(Objects* set, uint64_t oid, bool* added);

// A new temporary set a op b of session, traced as the factory of op, with
// the lock held around the reading of views. Null with errno.
Objects* NewCombined(Tx* session, Objects* a, Objects* b, Objects::Combine op);

// Wraps a set a graph operation or a native made in a new Java Objects of
// the Session object sess. A null set raises from the error code; when the
// wrapper cannot be made the set is freed and the virtual machine's
// exception stays pending.
jobject WrapObjects(JNIEnv* env, jobject sess, Objects* set);

}  // namespace kuvcore

#endif  // KUVCORE_JNI_OBJECT_SETS_H_
