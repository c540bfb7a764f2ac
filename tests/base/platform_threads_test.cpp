// The platform's waits under signals: posts to the counting semaphore are
// counted, and a semaphore wait or a sleep that signals interrupt goes on
// (the caller's errno left alone).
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

// Raised by the handler in the signalled thread and read by the main one. It is never reset, so
// the sleep test counts from the value it finds.
std::atomic<int> g_delivered{0};
void OnSignal(int) { g_delivered.fetch_add(1); }

TEST(SemaphoreThreadsTest, PostsAreCountedAndSignalsDoNotEndAWait) {
  Semaphore sem;
  ASSERT_TRUE(sem.IsOk());
  // Two posts come before any wait. If they merged into one, the second Wait would block.
  ASSERT_TRUE(sem.Post());
  ASSERT_TRUE(sem.Post());
  EXPECT_TRUE(sem.Wait());
  EXPECT_TRUE(sem.Wait());

  struct sigaction sa = {}, old = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // Without SA_RESTART a signal can make a blocking system call return early with EINTR, the case
  // that Wait has to absorb.
  ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);  // no SA_RESTART
  std::atomic<bool> woken{false};
  std::atomic<int> errnoAfter{0};
  std::thread waiter([&] {
    // errno belongs to each thread, so it is planted and read back inside the waiter.
    errno = 777;
    bool ok = sem.Wait();
    errnoAfter = errno;
    woken = ok;
  });
  // Counts deliveries, not sends, because equal signals that are pending at once merge.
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

TEST(SleepThreadsTest, SignalsDoNotCutASleepShort) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);  // no SA_RESTART
  const int before = g_delivered.load();
  std::atomic<bool> done{false};
  std::atomic<int> errnoAfter{0};
  std::chrono::steady_clock::duration slept{};
  std::thread sleeper([&] {
    errno = 777;
    auto start = std::chrono::steady_clock::now();
    Platform::SleepMillis(300);
    // A plain variable is enough, as it is read only after join.
    slept = std::chrono::steady_clock::now() - start;
    errnoAfter = errno;
    done = true;
  });
  // Checking done ends the loop if the sleep returns too early, and the delivery count below then
  // fails.
  while (g_delivered.load() < before + 20 && !done.load()) {
    pthread_kill(sleeper.native_handle(), SIGUSR2);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  sleeper.join();
  EXPECT_GE(g_delivered.load(), before + 20);
  EXPECT_GE(slept, std::chrono::milliseconds(300));
  EXPECT_EQ(errnoAfter.load(), 777);
  sigaction(SIGUSR2, &old, nullptr);
}

}  // namespace
}  // namespace kuvcore
