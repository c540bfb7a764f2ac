// The mutex behind every lock of the engine: one POSIX mutex with default
// attributes (not recursive, no error checking). Owners lock and unlock
// around each guarded step, or hold a MutexLock for a scope.
#ifndef KUVCORE_BASE_MUTEX_H_
#define KUVCORE_BASE_MUTEX_H_

#include <pthread.h>

namespace kuvcore {

class Mutex {
 public:
  Mutex() { pthread_mutex_init(&mutex_, nullptr); }
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() { pthread_mutex_lock(&mutex_); }
  void Unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

// Holds a Mutex from construction to the end of the scope.
class MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() { mutex_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace kuvcore

#endif  // KUVCORE_BASE_MUTEX_H_
