// Thread: start and join, the stop flag, and the invariant checks that stop
// the process.
#include "core/base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <unistd.h>

using namespace kuvcore;

namespace {

// Counts its runs; with poll set it loops until asked to stop.
class Worker : public Thread {
 public:
  explicit Worker(bool poll = false) : poll_(poll) {}
  ~Worker() override {}
  std::atomic<int> runs{0};
  std::atomic<bool> inside{false};

 protected:
  void Run() override {
    inside = true;
    while (poll_ && !IsStopRequested()) usleep(100);
    runs++;
  }

 private:
  bool poll_;
};

// Blocks until released, so its body is surely still running.
class Blocked : public Thread {
 public:
  std::atomic<bool> release{false};
  ~Blocked() override {}

 protected:
  void Run() override {
    while (!release) usleep(100);
  }
};

}  // namespace

TEST(Thread, StartJoinRunsTheBodyOnce) {
  Worker w;
  EXPECT_FALSE(w.IsRunning());
  w.Start();
  w.Join();
  EXPECT_EQ(w.runs, 1);
  EXPECT_FALSE(w.IsRunning());
  w.Join();  // joined already: returns at once
  // A finished thread may be started again.
  w.Start();
  w.Join();
  EXPECT_EQ(w.runs, 2);
}

TEST(Thread, OwnerStopsAPollingBody) {
  Worker w(true);
  w.Start();
  while (!w.inside) usleep(100);
  EXPECT_TRUE(w.IsRunning());
  EXPECT_EQ(w.runs, 0);
  w.RequestStop();
  w.Join();
  EXPECT_EQ(w.runs, 1);
  EXPECT_FALSE(w.IsRunning());
}

TEST(Thread, JoinWithoutStartAndDestroyWithoutJoin) {
  { Worker never; never.Join(); }
  {
    Worker w;
    w.Start();
    while (w.IsRunning()) usleep(100);
  }  // body done, never joined: destruction reaps it and does not stop
}

TEST(ThreadDeathTest, InvariantChecksAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Blocked b;
        b.Start();
        b.Start();
      },
      "");
  EXPECT_DEATH(
      {
        Blocked* b = new Blocked;
        b->Start();
        delete b;  // body still running
      },
      "");
}
