// The transaction lock between threads: the hand-over order with counter
// probes, upgrades of explicit transactions, many sessions mixing lock
// calls and transactions under a guard that sees every holder, and signals
// delivered to waiting threads.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "core/graph/graph_pool.h"
#include "core/graph/kuv.h"
#include "core/graph/session.h"
#include "graph/graph_env.h"

namespace kuvcore {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for a state the other threads reach; a deadlock ends the process
// with a message rather than hang the run.
void Await(const std::function<bool()>& reached, const char* what) {
  // The deadline uses the steady clock, so a change of the system time during the run neither
  // shortens nor stretches the 60 seconds.
  auto end = Clock::now() + std::chrono::seconds(60);
  while (!reached()) {
    if (Clock::now() > end) {
      std::fprintf(stderr, "deadlock: never reached %s\n", what);
      // A failed assertion would not be enough here: leaving the test body runs ~Worker, which
      // joins a thread that is still blocked, and the run would hang there.
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Gives each test a new database in its own temporary directory. Sessions are kept in creation
// order, and some tests rely on it by addressing them as sessions_[i] instead of keeping a
// pointer.
class TxLockThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = kuv_.Create(kuvtest::Wide(dir_.File("t.kuv")), nullptr);
    ASSERT_NE(db_, nullptr);
    lock_ = db_->GetTxLock();
  }
  void TearDown() override {
    // Sessions go before the pool that made them. Workers are locals of the test bodies, so their
    // threads are already joined at this point.
    for (Session* s : sessions_) delete s;
    delete db_;
  }
  // Appends to a plain vector without a lock, so call it from the test's main thread, as all tests
  // here do, and hand the pointer to the other threads.
  Session* NewSession() {
    Session* s = db_->NewSession();
    EXPECT_NE(s, nullptr);
    sessions_.push_back(s);
    return s;
  }
  // Reads all counts in one snapshot. Tests that compare several fields take one copy, since two
  // calls may see different moments.
  TxLock::Counters C() { return lock_->GetCounters(); }

  kuvtest::TempDir dir_;
  KUV kuv_{kuvtest::SmallConfig()};
  GraphPool* db_ = nullptr;
  TxLock* lock_ = nullptr;
  std::vector<Session*> sessions_;
};

// A session working on its own thread; done tells that its call returned.
struct Worker {
  Worker(Session* s, std::function<bool(Session*)> call)
      : thread([this, s, call] {
          // The result is stored before done is set, so whoever sees done as true may read ok, and
          // may also use the session again because the worker has finished its call on it.
          ok = call(s);
          done = true;
        }) {}
  // Blocks until the call returns, so a test must release whatever the worker waits for before the
  // Worker leaves its scope.
  ~Worker() { thread.join(); }
  std::atomic<bool> done{false};
  std::atomic<bool> ok{false};
  // Declared last on purpose: members are initialised in declaration order, so done and ok exist
  // before the thread that writes them starts.
  std::thread thread;
};

// Two shared holders stay, a writer queues, then a reader queues behind it. The late reader would
// fit beside the shared holders, but has to wait until the writer has come and gone.
TEST_F(TxLockThreadsTest, WritersAreServedBeforeNewReaders) {
  Session* a = NewSession();
  Session* b = NewSession();
  Session* c = NewSession();
  Session* d = NewSession();
  Session* e = NewSession();
  ASSERT_TRUE(a->LockS());
  ASSERT_TRUE(b->LockS());
  ASSERT_TRUE(c->LockS());  // granted at once beside two holders
  EXPECT_EQ(C().shared, 3u);
  ASSERT_TRUE(c->Unlock());

  Worker writer(d, [](Session* s) { return s->LockX(); });
  // Waiting for the counter fixes the order of arrival. Without it the reader's thread could ask
  // first and be granted beside a and b.
  Await([&] { return C().waitingExclusive == 1; }, "the writer waiting");
  Worker reader(e, [](Session* s) { return s->LockS(); });
  Await([&] { return C().waitingShared == 1; }, "the late reader waiting");
  EXPECT_FALSE(writer.done);
  ASSERT_TRUE(a->Unlock());
  EXPECT_FALSE(writer.done);  // one holder is left
  ASSERT_TRUE(b->Unlock());
  Await([&] { return writer.done.load(); }, "the writer granted");
  EXPECT_TRUE(writer.ok);
  EXPECT_TRUE(C().exclusive);
  // Stable without a wait: d holds the lock exclusively until the Unlock below, so the reader
  // cannot be granted in between.
  EXPECT_FALSE(reader.done);
  // The worker's thread took this lock and the test's thread gives it back; the hold belongs to
  // the session, not to the thread.
  ASSERT_TRUE(d->Unlock());
  Await([&] { return reader.done.load(); }, "the reader granted");
  TxLock::Counters k = C();
  EXPECT_EQ(k.shared, 1u);
  EXPECT_EQ(k.waitingShared + k.waitingExclusive, 0u);
  ASSERT_TRUE(e->Unlock());
}

TEST_F(TxLockThreadsTest, WaitingReadersAreGrantedTogether) {
  Session* w = NewSession();
  ASSERT_TRUE(w->LockX());
  std::vector<std::unique_ptr<Worker>> readers;
  // Workers are held by pointer because their atomic members make them impossible to move or copy
  // when the vector grows.
  for (int i = 0; i < 4; ++i) readers.emplace_back(new Worker(NewSession(), [](Session* s) { return s->LockS(); }));
  Await([&] { return C().waitingShared == 4; }, "four readers waiting");
  ASSERT_TRUE(w->Unlock());
  // No reader unlocks before this loop ends, so if the release woke just one of them, the others
  // would stay blocked and Await would abort.
  for (auto& r : readers) Await([&] { return r->done.load(); }, "a reader granted");
  EXPECT_EQ(C().shared, 4u);
  // Starts at 1 because sessions_[0] is the writer w, which has already unlocked; 1 to 4 are the
  // readers.
  for (size_t i = 1; i < sessions_.size(); ++i) ASSERT_TRUE(sessions_[i]->Unlock());
  EXPECT_EQ(C().shared, 0u);
}

// Both transactions hold the lock shared and both want it exclusively, so neither could go on if
// each waited for the other to let go. The second one to ask is granted beside the first, whose
// shared hold is parked in its waiting upgrade, and the first follows after the commit.
TEST_F(TxLockThreadsTest, ExplicitReadersThatBothWriteGoOneAfterTheOther) {
  Session* a = NewSession();
  Session* b = NewSession();
  ASSERT_TRUE(a->Begin());
  ASSERT_TRUE(b->Begin());
  ASSERT_TRUE(a->LockS());
  ASSERT_TRUE(b->LockS());
  // Declared before the Worker that writes it, so it outlives the join in ~Worker even when an
  // assertion leaves the test early.
  std::atomic<bool> waited{false};
  Worker first(a, [&](Session* s) {
    bool w = false;
    bool ok = s->LockSX(&w);
    waited = w;
    return ok;
  });
  Await([&] { return C().upgraders == 1; }, "the first upgrade waiting");
  // Starts as true so that the check below proves LockSX wrote false, rather than left the
  // variable alone.
  bool w = true;
  ASSERT_TRUE(b->LockSX(&w));  // every other holder waits to upgrade
  EXPECT_FALSE(w);
  EXPECT_FALSE(first.done);
  // There is no Unlock before it: the commit itself gives up the exclusive hold and so lets the
  // first upgrade through.
  ASSERT_TRUE(b->Commit());
  Await([&] { return first.done.load(); }, "the first upgrade granted");
  EXPECT_TRUE(first.ok);
  EXPECT_TRUE(waited);
  EXPECT_EQ(a->GetState(), TxLock::Exclusive);
  ASSERT_TRUE(a->Commit());
  TxLock::Counters k = C();
  EXPECT_EQ(k.shared + k.upgraders + k.waitingExclusive, 0u);
  EXPECT_FALSE(k.exclusive);

  // A lone shared holder upgrades at once.
  ASSERT_TRUE(a->LockS());
  ASSERT_TRUE(a->LockSX(&w));
  EXPECT_FALSE(w);
  ASSERT_TRUE(a->Unlock());
}

TEST_F(TxLockThreadsTest, ManySessionsNeverMeetAWriterBesideAnyone) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  std::atomic<int> readers{0}, writers{0}, violations{0};
  std::atomic<int> finished{0};
  std::vector<Session*> s;
  for (int i = 0; i < kThreads; ++i) s.push_back(NewSession());
  // The guard keeps its own count of who is inside, independent of the lock's counters. Each side
  // announces itself before it looks for the other, so when a reader and a writer overlap at least
  // one of them sees it; looking first could let both pass unnoticed.
  auto hold = [&](TxLock::State state) {
    if (state == TxLock::Exclusive) {
      if (writers.fetch_add(1) != 0 || readers.load() != 0) ++violations;
      // Gives other threads a chance to run while this one is counted as inside, which makes an
      // overlap likelier to be seen.
      std::this_thread::yield();
      writers.fetch_sub(1);
    } else {
      readers.fetch_add(1);
      if (writers.load() != 0) ++violations;
      std::this_thread::yield();
      readers.fetch_sub(1);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A fixed seed per thread, 1 for thread 0 and 7920 for thread 1, repeats the same requests
      // in every run; how the threads interleave still varies.
      std::mt19937 rng(t * 7919 + 1);
      Session* x = s[t];
      for (int r = 0; r < kRounds; ++r) {
        bool tx = rng() % 4 == 0;
        if (tx && !x->Begin()) ++violations;
        // An explicit transaction makes one to three lock requests before its commit; outside one,
        // each round makes a single request.
        int ops = tx ? 1 + rng() % 3 : 1;
        for (int o = 0; o < ops; ++o) {
          switch (rng() % 3) {
            case 0: if (!x->LockS()) ++violations; break;
            case 1: if (!x->LockX()) ++violations; break;
            default:
              if (!x->LockS()) ++violations;
              // The guard is told the state the session reports, not the one just requested. It
              // has also left its reader count again before LockSX, or the upgraded session would
              // count itself as a reader beside a writer.
              hold(x->GetState());
              if (!x->LockSX()) ++violations;
          }
          hold(x->GetState());
          if (!x->Unlock()) ++violations;
        }
        if (tx && !x->Commit()) ++violations;
        if (x->GetState() != TxLock::Unlocked) ++violations;
      }
      ++finished;
    });
  }
  // Comes before the joins because join has no time limit: a stuck thread ends in Await's message
  // instead of a silent hang.
  Await([&] { return finished.load() == kThreads; }, "every session finished");
  for (auto& th : threads) th.join();
  EXPECT_EQ(violations.load(), 0);
  TxLock::Counters k = C();
  EXPECT_EQ(k.shared + k.upgraders + k.waitingExclusive + k.waitingShared, 0u);
  EXPECT_FALSE(k.exclusive);
}

// Requests racing without pauses, so that grants and releases taken without
// the mutex meet the ones that wait: a probe reading the counters all along
// must never see a waiter beside a free lock (a release that missed it) or
// broken books, the guard never a writer beside anyone, and every thread
// must finish. Each row mixes its own kinds of request.
TEST_F(TxLockThreadsTest, RacingRequestsKeepTheBooksAndWakeEveryWaiter) {
  enum Kind { kRead, kWrite, kUpgrade, kExplicitUpgrade };
  struct Row {
    const char* name;
    std::vector<Kind> kinds;  // drawn at random by every thread
  };
  const Row rows[] = {
      {"readers and one kind of writer", {kRead, kRead, kRead, kWrite}},
      {"writers only", {kWrite}},
      {"upgraders beside readers", {kRead, kUpgrade}},
      {"upgrades in explicit transactions", {kExplicitUpgrade, kRead, kWrite}},
      {"everything", {kRead, kWrite, kUpgrade, kExplicitUpgrade}},
  };
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  // The rows share these sessions, so each row has to leave them unlocked and outside a
  // transaction for the next one.
  std::vector<Session*> s;
  for (int i = 0; i < kThreads; ++i) s.push_back(NewSession());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::atomic<int> readers{0}, writers{0}, violations{0}, broken{0};
    std::atomic<int> finished{0};
    std::atomic<bool> stop{false};
    auto hold = [&](TxLock::State state) {
      if (state == TxLock::Exclusive) {
        if (writers.fetch_add(1) != 0 || readers.load() != 0) ++violations;
        writers.fetch_sub(1);
      } else {
        readers.fetch_add(1);
        if (writers.load() != 0) ++violations;
        readers.fetch_sub(1);
      }
    };
    std::thread probe([&] {
      while (!stop.load()) {
        TxLock::Counters k = C();
        const uint32_t waiting = k.waitingShared + k.waitingExclusive;
        // An upgrader is counted three times over, as a shared holder, as a waiting writer and as
        // an upgrader, so the last count can exceed neither of the others.
        if (k.upgraders > k.shared || k.upgraders > k.waitingExclusive) ++broken;
        // The one company an exclusive holder may have is upgraders parked on their shared hold:
        // one parked upgrader gives shared 1 and upgraders 1, while shared 2 and upgraders 1 would
        // mean an active reader.
        if (k.exclusive && k.shared != k.upgraders) ++broken;
        if (!k.exclusive && k.shared == 0 && waiting != 0) ++broken;
        // Readers wait because of a writer, holding or waiting. With neither present they should
        // already have been granted.
        if (k.waitingShared != 0 && !k.exclusive && k.waitingExclusive == 0) ++broken;
      }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(t * 104729 + 17);
        Session* x = s[t];
        for (int r = 0; r < kRounds; ++r) {
          // Each entry is equally likely, so a repeated kind weighs more: the first row draws a
          // read three times in four.
          switch (row.kinds[rng() % row.kinds.size()]) {
            case kRead:
              if (!x->LockS()) ++violations;
              break;
            case kWrite:
              if (!x->LockX()) ++violations;
              break;
            case kUpgrade:
              if (!x->LockS()) ++violations;
              hold(x->GetState());
              if (!x->LockSX()) ++violations;
              break;
            case kExplicitUpgrade:
              if (!x->Begin() || !x->LockS()) ++violations;
              hold(x->GetState());
              if (!x->Unlock() || !x->LockX()) ++violations;
              hold(x->GetState());
              if (!x->Unlock() || !x->Commit()) ++violations;
              // Skips the shared hold and Unlock below the switch, since this case has already
              // done both and has committed.
              continue;
          }
          hold(x->GetState());
          if (!x->Unlock()) ++violations;
        }
        ++finished;
      });
    }
    Await([&] { return finished.load() == kThreads; }, "every session finished");
    for (auto& th : threads) th.join();
    // The probe stops after the workers are joined, so it watches the row to its end, and it is
    // joined itself before broken is read.
    stop = true;
    probe.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(broken.load(), 0);
    TxLock::Counters k = C();
    EXPECT_EQ(k.shared + k.upgraders + k.waitingExclusive + k.waitingShared, 0u);
    EXPECT_FALSE(k.exclusive);
  }
}

// At namespace scope because a signal handler receives nothing but the signal number. It is atomic
// since several threads may run the handler at once.
std::atomic<int> g_signals{0};
void CountSignal(int) { g_signals.fetch_add(1); }

// Three sessions wait behind an exclusive holder while their threads are hit by signals. An
// interrupted wait has to resume: it may not be taken for a grant, change the order of service or
// leave its mark on errno.
TEST_F(TxLockThreadsTest, SignalsLetNoWaiterThrough) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = CountSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a wait returns interrupted
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  Session* w = NewSession();
  ASSERT_TRUE(w->LockX());
  std::atomic<int> errnoKept{0};
  auto wait = [&](bool exclusive) {
    // The flag is captured by value because the parameter is gone once the outer lambda returns;
    // errnoKept lives in the test body, so a reference is enough.
    return [&, exclusive](Session* s) {
      // errno is separate for each thread, so it is set here on the waiting thread. Finding the
      // same value afterwards shows that the interrupted waits did not leak their own error to the
      // caller.
      errno = 4242;
      bool ok = exclusive ? s->LockX() : s->LockS();
      if (errno == 4242) ++errnoKept;
      return ok;
    };
  };
  std::vector<std::unique_ptr<Worker>> waiters;
  // Creation order matters below: sessions_[0] is the holder, 1 and 2 are the readers and 3 is the
  // writer.
  waiters.emplace_back(new Worker(NewSession(), wait(false)));
  waiters.emplace_back(new Worker(NewSession(), wait(false)));
  waiters.emplace_back(new Worker(NewSession(), wait(true)));
  Await([&] { return C().waitingShared == 2 && C().waitingExclusive == 1; }, "three waiting");
  for (int round = 0; round < 200; ++round) {
    for (auto& x : waiters) pthread_kill(x->thread.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // Fewer than the 600 signals sent may arrive, because a signal already pending for a thread
  // absorbs further ones of its kind. The check therefore asks for three handler runs, not an
  // exact count.
  Await([&] { return g_signals.load() >= 3; }, "signals delivered");
  for (auto& x : waiters) EXPECT_FALSE(x->done);
  ASSERT_TRUE(w->Unlock());  // the writer first, then both readers
  Await([&] { return waiters[2]->done.load(); }, "the writer granted");
  EXPECT_FALSE(waiters[0]->done);
  ASSERT_TRUE(sessions_[3]->Unlock());
  Await([&] { return waiters[0]->done && waiters[1]->done; }, "the readers granted");
  EXPECT_EQ(errnoKept.load(), 3);
  ASSERT_TRUE(sessions_[1]->Unlock());
  ASSERT_TRUE(sessions_[2]->Unlock());
  // Joins the threads before the old handler returns, so none of them is left to meet SIGUSR1
  // without CountSignal.
  waiters.clear();
  sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
}  // namespace kuvcore
