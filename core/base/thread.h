// A joinable worker thread with a virtual body. The owner stops it in this
// order: RequestStop, Join, destroy; the body polls IsStopRequested. Starting
// a running thread, failing to create the system thread and destroying a
// thread whose body still runs stop the process at once.
#ifndef KUVCORE_BASE_THREAD_H_
#define KUVCORE_BASE_THREAD_H_

#include <pthread.h>

#include <atomic>

namespace kuvcore {

class Thread {
 public:
  Thread();
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Runs Run on a new system thread.
  void Start();
  // Waits for the body to end. Returns at once when the thread was never
  // started or has been joined already.
  void Join();

  // Written by the owner, read by the body.
  void RequestStop() { stop_.store(true, std::memory_order_release); }
  bool IsStopRequested() const { return stop_.load(std::memory_order_acquire); }
  // Set by Start, cleared by the worker once Run has returned.
  bool IsRunning() const { return running_.load(std::memory_order_acquire); }

 protected:
  // The body of the thread.
  virtual void Run() = 0;

 private:
  static void* EntryPoint(void* self);

  std::atomic<bool> stop_;
  std::atomic<bool> running_;
  pthread_t thread_;
  bool joinable_;  // a system thread exists that nobody has joined yet
};

}  // namespace kuvcore

#endif  // KUVCORE_BASE_THREAD_H_
