// Tx: the transaction part of a session: its state towards the database's
// transaction lock, its autocommit flag and its temporary structures (pool
// and structure manager). Every graph operation takes the lock through
// LockS, LockX or LockSX on entry and gives it back with Unlock on every
// way out; in autocommit mode Unlock releases it, inside an explicit
// transaction (Begin .. Commit) the lock taken stays held until Commit, a
// shared lock being upgraded by the first write.
//
// An operation that holds the lock exclusively for the database (not only
// for the session's own structures) passes the database's write gate from
// the lock to its Unlock, also inside an explicit transaction, so that a
// flush waits for the operation rather than write a page it is changing.
//
// Text streams bound through a session lock through it too: shared to read,
// exclusive to write, for one stream call each.
//
// One thread at a time uses a session: the state and the flag are touched
// only by it. A call that would break the lock's books (a lock request on a
// closed session, a second hold in autocommit mode that could only leak or
// wait on itself, a release of nothing) is refused with code 34 and a
// SEVERE line, and the state is left as it was.
#ifndef KUVCORE_GRAPH_TX_H_
#define KUVCORE_GRAPH_TX_H_

#include "core/base/log.h"
#include "core/graph/objects_manager.h"
#include "core/graph/tx_lock.h"
#include "core/structures/text_stream.h"
#include "core/structures/values.h"

namespace kuvcore {

class Pool;
class SchemaTx;
class StructureMngr;

class Tx : public ObjectsManager, public ValuesManager, public TextStreamManager, public LogProducer {
 public:
  static const char* const LOGGER_NAME;  // "Tx"

  // Unlocked, autocommit on, no pool or manager yet.
  explicit Tx(TxLock* lock);
  // The state must be Unlocked; it becomes Closed.
  ~Tx() override;

  // True when no lock is held; else SEVERE and code 35.
  virtual bool CanClose();
  virtual SchemaTx* GetSchema() = 0;

  // Opens an explicit transaction: only in autocommit mode without a lock
  // held; else SEVERE and code 34.
  bool Begin();
  // Ends the explicit transaction, releasing its lock; writes nothing. In
  // autocommit mode SEVERE and code 34.
  bool Commit();

  // The shared lock; inside an explicit transaction that holds the lock in
  // any mode nothing is asked.
  bool LockS();
  // The exclusive lock, upgrading a shared one. Refused with code 1 on a
  // read-only database unless sessionOnly (the caller writes only the
  // session's own structures).
  bool LockX(bool sessionOnly = false);
  // The upgrade before an operation's first write; nothing when the lock is
  // held exclusively already. *waited (when given) tells whether the
  // caller had to wait: another writer may then have run since its
  // look-ups. Refused as LockX on a read-only database.
  bool LockSX(bool* waited = nullptr, bool sessionOnly = false);
  // Gives back what the operation took: released in autocommit mode, kept
  // inside an explicit transaction.
  bool Unlock();

  // One text-stream call under the session's lock (TextStreamManager).
  bool LockTextStream(bool exclusive) override { return exclusive ? LockX() : LockS(); }
  void UnlockTextStream() override { Unlock(); }

  TxLock::State GetState() const { return state_; }
  bool IsAutocommit() const { return autocommit_; }
  TxLock* GetTxLock() const { return lock_; }
  Pool* GetSessionPool() const { return pool_; }
  StructureMngr* GetStructureMngr() const { return mngr_; }

 protected:
  void SetTempStructures(Pool* pool, StructureMngr* mngr) {
    pool_ = pool;
    mngr_ = mngr;
  }
  // Gives the lock back whatever the mode (the session's last resort when
  // it is deleted holding it).
  void ForceRelease();

 private:
  bool Refuse(unsigned code, const char* message);
  // Requests, waits when not granted and records the new state.
  bool Acquire(bool exclusive, bool* waited);
  bool WriteAllowed(bool sessionOnly);
  // Into the write gate for the operation running now (once), and out.
  void EnterWriting();
  void LeaveWriting();

  TxLock* lock_;
  TxLock::State state_ = TxLock::Unlocked;
  bool autocommit_ = true;
  // The operation running now is inside the write gate.
  WriteGate* writing_ = nullptr;
  Pool* pool_ = nullptr;
  StructureMngr* mngr_ = nullptr;
};

}  // namespace kuvcore

#endif  // KUVCORE_GRAPH_TX_H_
