// The platform's counting semaphore: posts are counted, and a wait that
// signals interrupt goes on waiting and leaves the caller's errno alone.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "core/base/platform.h"

namespace kuvcore {
namespace {

std::atomic<int> g_delivered{0};
void OnSignal(int) { g_delivered.fetch_add(1); }

TEST(SemaphoreThreadsTest, PostsAreCountedAndSignalsDoNotEndAWait) {
  Semaphore sem;
  ASSERT_TRUE(sem.IsOk());
  ASSERT_TRUE(sem.Post());
  ASSERT_TRUE(sem.Post());
  EXPECT_TRUE(sem.Wait());
  EXPECT_TRUE(sem.Wait());

  struct sigaction sa = {}, old = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);  // no SA_RESTART
  std::atomic<bool> woken{false};
  std::atomic<int> errnoAfter{0};
  std::thread waiter([&] {
    errno = 777;
    bool ok = sem.Wait();
    errnoAfter = errno;
    woken = ok;
  });
  while (g_delivered.load() < 20) {
    pthread_kill(waiter.native_handle(), SIGUSR2);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_FALSE(woken);
  ASSERT_TRUE(sem.Post());
  waiter.join();
  EXPECT_TRUE(woken);
  EXPECT_EQ(errnoAfter.load(), 777);
  sigaction(SIGUSR2, &old, nullptr);
}

}  // namespace
}  // namespace kuvcore
