// Thread start, entry point, join and the invariant checks.
#include "core/base/thread.h"

#include <cstdlib>

#include "core/base/platform.h"

namespace kuvcore {

Thread::Thread() : stop_(false), running_(false), thread_(), joinable_(false) {}

Thread::~Thread() {
  if (running_.load(std::memory_order_acquire)) std::abort();
  // The body has returned; reap the system thread so it does not linger.
  if (joinable_) pthread_join(thread_, nullptr);
}

void Thread::Start() {
  if (running_.load(std::memory_order_acquire)) std::abort();
  if (joinable_) Join();  // an earlier run that ended but was never joined
  running_.store(true, std::memory_order_release);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) std::abort();
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
  int rc = pthread_create(&thread_, &attr, &Thread::EntryPoint, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) std::abort();
  joinable_ = true;
  Platform::YieldProcessor();
}

void* Thread::EntryPoint(void* self) {
  Thread* thread = static_cast<Thread*>(self);
  thread->Run();
  thread->running_.store(false, std::memory_order_release);
  return nullptr;
}

void Thread::Join() {
  if (!joinable_) return;
  pthread_join(thread_, nullptr);
  joinable_ = false;
}

}  // namespace kuvcore
