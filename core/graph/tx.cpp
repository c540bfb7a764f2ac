// Tx: transaction modes and the lock operations of graph operations.
#include "core/graph/tx.h"

#include "core/base/error.h"

namespace kuvcore {

// Keeps state_ in step with what the database's lock has granted this session. The three lock
// calls check state_ and leave the request to Acquire; operations that write the database then
// enter the write gate. Unlock and Commit leave the gate before releasing the lock, and
// autocommit_ decides whether Unlock releases it at all.
const char* const Tx::LOGGER_NAME = "Tx";

Tx::Tx(TxLock* lock) : LogProducer(LOGGER_NAME, LogMngr::Get(LOGGER_NAME)), lock_(lock) {}

Tx::~Tx() {
  if (state_ == TxLock::Shared || state_ == TxLock::Exclusive) {
    // The owner deleted it holding the lock: give it back, so that no other
    // session waits for ever.
    Refuse(Error::kTxActive, "The transaction can not be closed.");
    ForceRelease();
  }
  state_ = TxLock::Closed;
}

// Logs first, so that logging cannot overwrite the code Error::Fail sets.
bool Tx::Refuse(unsigned code, const char* message) {
  if (IsLoggable(LogLevel::kSevere)) LogSevere(message);
  return Error::Fail(code);
}

bool Tx::CanClose() {
  if (state_ == TxLock::Unlocked) return true;
  return Refuse(Error::kTxActive, "The transaction can not be closed.");
}

bool Tx::Begin() {
  if (state_ == TxLock::Closed) return Refuse(Error::kTxError, "The transaction is closed.");
  // No lock is requested here; the transaction's first operation takes it.
  if (autocommit_ && state_ == TxLock::Unlocked) {
    autocommit_ = false;
    return true;
  }
  return Refuse(Error::kTxError, "The transaction can not be started.");
}

bool Tx::Commit() {
  if (state_ == TxLock::Closed) return Refuse(Error::kTxError, "The transaction is closed.");
  if (autocommit_) return Refuse(Error::kTxError, "The transaction can not be commited.");
  LeaveWriting();
  if (state_ != TxLock::Unlocked) {
    lock_->Unlock();
    state_ = TxLock::Unlocked;
  }
  autocommit_ = true;
  return true;
}

// A request that is not granted is already queued, so Wait must follow with the same state_, which
// picks the semaphore. The releasing session hands the lock over before it posts, so nothing is
// requested again after waking.
bool Tx::Acquire(bool exclusive, bool* waited) {
  bool granted = lock_->GetLock(exclusive, state_);
  if (waited != nullptr) *waited = !granted;
  if (!granted && !lock_->Wait(exclusive, state_)) {
    // The semaphore itself failed: the request stays counted, so the books
    // are broken either way; report it rather than go on unwoken.
    return Refuse(Error::kSystemCall, "The transaction lock can not be waited for.");
  }
  state_ = exclusive ? TxLock::Exclusive : TxLock::Shared;
  return true;
}

bool Tx::WriteAllowed(bool sessionOnly) {
  if (sessionOnly || !lock_->IsReadOnly()) return true;
  return Refuse(Error::kNotSupported, "The database is read-only.");
}

void Tx::EnterWriting() {
  // An operation may call LockX and then LockSX; it enters once, matching the single LeaveWriter.
  if (writing_ != nullptr) return;
  writing_ = lock_->GetWriteGate();
  if (writing_ != nullptr) writing_->EnterWriter();
}

void Tx::LeaveWriting() {
  if (writing_ == nullptr) return;
  writing_->LeaveWriter();
  writing_ = nullptr;
}

bool Tx::LockS() {
  if (state_ == TxLock::Closed) return Refuse(Error::kTxError, "The transaction is closed.");
  if (state_ != TxLock::Unlocked) {
    // Inside an explicit transaction, an exclusive hold also covers reading and is not downgraded.
    if (!autocommit_) return true;
    return Refuse(Error::kTxError, "The transaction lock is already held.");
  }
  return Acquire(false, nullptr);
}

bool Tx::LockX(bool sessionOnly) {
  if (state_ == TxLock::Closed) return Refuse(Error::kTxError, "The transaction is closed.");
  if (!WriteAllowed(sessionOnly)) return false;
  if (state_ == TxLock::Exclusive) {
    if (autocommit_) return Refuse(Error::kTxError, "The transaction lock is already held.");
  } else if (!Acquire(true, nullptr)) {
    return false;
  }
  // Needed even when the lock was already held, because the previous operation's Unlock left the
  // gate.
  if (!sessionOnly) EnterWriting();
  return true;
}

bool Tx::LockSX(bool* waited, bool sessionOnly) {
  if (waited != nullptr) *waited = false;
  if (state_ == TxLock::Closed) return Refuse(Error::kTxError, "The transaction is closed.");
  if (!WriteAllowed(sessionOnly)) return false;
  // Two shared holders show why waited matters: the first to upgrade is queued (2 is not 0 + 1),
  // the second is granted at once (2 == 1 + 1), and the first wakes after the second has written.
  if (state_ != TxLock::Exclusive && !Acquire(true, waited)) return false;
  if (!sessionOnly) EnterWriting();
  return true;
}

bool Tx::Unlock() {
  if (state_ != TxLock::Shared && state_ != TxLock::Exclusive) {
    if (state_ == TxLock::Closed) return Refuse(Error::kTxError, "The transaction is closed.");
    return Refuse(Error::kTxError, "The transaction lock is not held.");
  }
  // The operation ends here, whether or not the lock stays held.
  LeaveWriting();
  // With Begin, LockS, Unlock, LockX, Unlock, the state goes Shared, then Exclusive, and stays
  // there until Commit.
  if (!autocommit_) return true;
  lock_->Unlock();
  state_ = TxLock::Unlocked;
  return true;
}

void Tx::ForceRelease() {
  LeaveWriting();
  if (state_ != TxLock::Shared && state_ != TxLock::Exclusive) return;
  lock_->Unlock();
  state_ = TxLock::Unlocked;
}

}  // namespace kuvcore
