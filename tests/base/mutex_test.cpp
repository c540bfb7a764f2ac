// Mutex: mutual exclusion of a read-modify-write shared by threads.
#include "core/base/mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace kuvcore;

TEST(Mutex, GuardedCounterLosesNoIncrement) {
  Mutex m;
  volatile long counter = 0;  // plain read-modify-write: only the mutex protects it
  const int kThreads = 8, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % 2) {
          MutexLock hold(m);
          counter = counter + 1;
        } else {
          m.Lock();
          counter = counter + 1;
          m.Unlock();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}
