// Sessions and transactions on one thread: counts and closing, the
// transaction state table with the lock's counters, a session pool the
// budget cannot hold, and the session's temporary structures.
#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/graph/db_graph_impl.h"
#include "core/graph/graph.h"
#include "core/graph/graph_pool.h"
#include "core/graph/kuv.h"
#include "core/graph/schema_tx.h"
#include "core/graph/session.h"
#include "core/index/bitmap.h"
#include "core/storage/cache.h"
#include "core/storage/pool.h"
#include "graph/graph_env.h"

namespace kuvcore {
namespace {

using kuvtest::Wide;

// Gives each test a fresh database and a captured log. Tests delete their own sessions before they
// end, because TearDown deletes the database while kuv_, the directory and the log still exist.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("s.kuv");
    db_ = kuv_.Create(Wide(path_), nullptr);
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override { delete db_; }

  kuvtest::ScopedLog scoped_;  // before the producers, which keep their consumer
  kuvtest::TempDir dir_;
  std::string path_;
  KUV kuv_{kuvtest::SmallConfig()};
  GraphPool* db_ = nullptr;
};

// Session t is deleted early, so just one session is left when the database itself is asked
// whether it can close.
TEST_F(SessionTest, CountsAndClosing) {
  kuvtest::LogLines& log = scoped_.log;
  Session* s = db_->NewSession();
  ASSERT_NE(s, nullptr);
  Session* t = db_->NewSession();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(db_->CountSessions(), 2u);
  GraphPool::Statistics st;
  db_->GetStatistics(st);
  EXPECT_EQ(st.sessions, 2u);
  delete t;

  // Each case brings the session into a state that blocks closing, names the expected code and
  // message, and then undoes it so that the next case starts clean. The casts on the null pointers
  // select the Objects or the Values overload of Register.
  struct {
    void (*arrange)(Session*);
    unsigned code;
    const char* message;
    void (*undo)(Session*);
  } cases[] = {
      {[](Session* x) { ASSERT_TRUE(x->Begin()); ASSERT_TRUE(x->LockS()); ASSERT_TRUE(x->Unlock()); },
       35, "The transaction can not be closed.", [](Session* x) { ASSERT_TRUE(x->Commit()); }},
      {[](Session* x) { x->Register(static_cast<Objects*>(nullptr)); }, 5,
       "Objects references still active when closing.",
       [](Session* x) { x->Unregister(static_cast<Objects*>(nullptr)); }},
      {[](Session* x) { x->Register(static_cast<Values*>(nullptr)); }, 5,
       "Values references still active when closing.",
       [](Session* x) { x->Unregister(static_cast<Values*>(nullptr)); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    c.arrange(s);
    // Cleared in each pass, since two cases expect the same code 5 and a value left by the earlier
    // one would hide a missing one.
    errno = 0;
    EXPECT_FALSE(s->CanClose());
    EXPECT_EQ(errno, static_cast<int>(c.code));
    EXPECT_EQ(log.At(LogLevel::kSevere).back(), c.message);
    // CanClose must succeed again after the undo, which shows that the refusal came from the
    // arranged state and changed nothing itself.
    c.undo(s);
    EXPECT_TRUE(s->CanClose());
  }
  // An explicit transaction that took no lock may close.
  ASSERT_TRUE(s->Begin());
  // Begin alone leaves the session unlocked. The first case above differs in its LockS, whose lock
  // outlasts Unlock until Commit.
  EXPECT_TRUE(s->CanClose());
  ASSERT_TRUE(s->Commit());

  errno = 0;
  EXPECT_FALSE(db_->CanClose());
  EXPECT_EQ(errno, 30);
  EXPECT_EQ(log.At(LogLevel::kSevere).back(), "There are 1 sessions still active.");
  delete s;
  EXPECT_EQ(db_->CountSessions(), 0u);
  EXPECT_TRUE(db_->CanClose());
}

// One step of the state table: the call, its result, the state, the mode
// and the lock's books after it.
enum Op { kBegin, kCommit, kLockS, kLockX, kLockSX, kUnlock };
// State and mode are read from the session, while shared and exclusive are read from the
// database's lock, so a step fails if the two disagree.
struct Step {
  Op op;
  bool ok;
  TxLock::State state;
  bool autocommit;
  uint32_t shared;
  bool exclusive;
};

// Every Op returns inside the switch; the final return only serves a value outside the enum.
bool Apply(Session* s, Op op) {
  switch (op) {
    case kBegin: return s->Begin();
    case kCommit: return s->Commit();
    case kLockS: return s->LockS();
    case kLockX: return s->LockX();
    case kLockSX: return s->LockSX();
    case kUnlock: return s->Unlock();
  }
  return false;
}

TEST_F(SessionTest, TransactionStateTable) {
  Session* s = db_->NewSession();
  ASSERT_NE(s, nullptr);
  using S = TxLock;
  // The rows run in order on one session, each starting from what the row before left, so moving
  // or inserting one changes what later rows must expect. A refused step repeats the state and
  // counters of its predecessor: the second kLockS fails and shared stays 1. An upgrade moves the
  // hold across, from shared 1 to shared 0 with exclusive set.
  const Step steps[] = {
      // autocommit: each operation takes and gives back
      {kLockS, true, S::Shared, true, 1, false},
      {kLockS, false, S::Shared, true, 1, false},  // a second hold would leak
      {kLockSX, true, S::Exclusive, true, 0, true},
      {kLockSX, true, S::Exclusive, true, 0, true},
      {kLockX, false, S::Exclusive, true, 0, true},  // would wait on itself
      {kLockS, false, S::Exclusive, true, 0, true},
      {kBegin, false, S::Exclusive, true, 0, true},  // a lock is held
      {kUnlock, true, S::Unlocked, true, 0, false},
      {kUnlock, false, S::Unlocked, true, 0, false},  // nothing to give back
      {kCommit, false, S::Unlocked, true, 0, false},
      {kLockX, true, S::Exclusive, true, 0, true},
      {kUnlock, true, S::Unlocked, true, 0, false},
      // explicit: the lock stays until commit, a write upgrades it
      {kBegin, true, S::Unlocked, false, 0, false},
      {kBegin, false, S::Unlocked, false, 0, false},
      {kLockS, true, S::Shared, false, 1, false},
      {kLockS, true, S::Shared, false, 1, false},
      {kUnlock, true, S::Shared, false, 1, false},
      {kLockSX, true, S::Exclusive, false, 0, true},
      {kLockX, true, S::Exclusive, false, 0, true},
      {kLockS, true, S::Exclusive, false, 0, true},
      {kUnlock, true, S::Exclusive, false, 0, true},
      {kCommit, true, S::Unlocked, true, 0, false},
      {kBegin, true, S::Unlocked, false, 0, false},
      {kLockX, true, S::Exclusive, false, 0, true},
      {kCommit, true, S::Unlocked, true, 0, false},
  };
  int i = 0;
  for (const Step& st : steps) {
    // The trace shows the zero-based row number, so a failure at 17 is the kLockSX upgrade inside
    // the explicit transaction.
    SCOPED_TRACE(i++);
    errno = 0;
    EXPECT_EQ(Apply(s, st.op), st.ok);
    if (!st.ok) EXPECT_EQ(errno, 34);
    EXPECT_EQ(s->GetState(), st.state);
    EXPECT_EQ(s->IsAutocommit(), st.autocommit);
    // This session is the only one on the database, so the counters describe its holds alone.
    TxLock::Counters c = db_->GetTxLock()->GetCounters();
    EXPECT_EQ(c.shared, st.shared);
    EXPECT_EQ(c.exclusive, st.exclusive);
    // With one thread nobody may be left queued, and an upgrade must have finished by the time its
    // call returns.
    EXPECT_EQ(c.waitingShared + c.waitingExclusive + c.upgraders, 0u);
  }
  delete s;
}

TEST_F(SessionTest, CommitWritesNothing) {
  // Flushing first puts whatever creation left in memory into the file, so those writes cannot be
  // mistaken for writes by the commit.
  ASSERT_TRUE(db_->Flush());
  const std::vector<uint8_t> before = kuvtest::ReadBytes(path_);
  Session* s = db_->NewSession();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Begin());
  ASSERT_TRUE(s->LockS());
  ASSERT_TRUE(s->LockSX());
  ASSERT_TRUE(s->Commit());
  // The whole file is compared byte for byte. The transaction reached the exclusive lock but
  // changed no data, and opening the session also falls inside the compared span.
  EXPECT_EQ(kuvtest::ReadBytes(path_), before);
  delete s;
}

TEST_F(SessionTest, TemporaryStructuresAndGraph) {
  Session* s = db_->NewSession();
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->GetTempBitmap(), nullptr);
  EXPECT_NE(s->GetSessionPool(), nullptr);
  EXPECT_NE(s->GetStructureMngr(), nullptr);
  // A session that made no object set holds no segment: its empty stores
  // are records alone.
  EXPECT_EQ(s->GetSessionPool()->CountSegments(), 0u);
  Bitmap* b = s->GetTempBitmap();
  uint64_t id = b->Create();
  for (uint64_t oid = 1024; oid < 5000; oid += 3) b->Set_NoLock(id, oid);
  // Adding 2 before dividing by 3 rounds up: (5000 - 1024 + 2) / 3 is 1326, for the oids 1024,
  // 1027 and so on up to 4999.
  EXPECT_EQ(b->Count(id), (5000u - 1024u + 2) / 3);
  EXPECT_EQ(s->GetDbGraph(), db_->GetGraph());
  ASSERT_NE(s->GetDbGraph(), nullptr);
  ASSERT_NE(s->GetSchema(), nullptr);
  // The graph is the database's own, shared by its sessions, while the session's schema is a
  // separate object layered over the persistent one.
  EXPECT_EQ(s->GetSchema()->GetPersistent(), db_->GetGraphImpl()->GetSchema());
  delete s;  // its extents go back to the temporary file
}

TEST(SessionBudgetTest, SessionPoolTheBudgetCannotHold) {
  kuvtest::TempDir dir;
  KUVConfig config;
  config.GetCacheConfig().SetCacheMaxSize(1);  // 16 frames
  config.GetCacheConfig().SetPoolPersistentMinSize(8);
  // The persistent pool's minimum of 8 leaves at most 8 of the 16 frames, fewer than the 16 a
  // session pool asks for. The database can therefore be created, but no session can.
  config.GetCacheConfig().SetPoolTemporalMinSize(16);
  kuvtest::ScopedLog scoped;
  KUV kuv(config);
  GraphPool* db = kuv.Create(Wide(dir.File("b.kuv")), nullptr);
  ASSERT_NE(db, nullptr);
  // Taken after Create, so it includes what the database itself was granted; a refused session
  // must bring the figure back to this.
  uint32_t granted = db->GetCache()->GetGrantedFrames();
  errno = 0;
  EXPECT_EQ(db->NewSession(), nullptr);
  EXPECT_EQ(errno, 36);
  EXPECT_TRUE(scoped.log.Has("Tx|60|Error creating a session pool."));
  EXPECT_EQ(db->CountSessions(), 0u);
  EXPECT_EQ(db->GetCache()->GetGrantedFrames(), granted);
  // Built by hand, it still counts until deleted.
  Session* s = new Session(db, db->GetTempEraser());
  // Init fails for the same lack of frames, yet the session stays counted until its destructor
  // runs. Whoever builds a session by hand must therefore delete it even when Init fails, and
  // CanClose allows that.
  EXPECT_FALSE(s->Init());
  EXPECT_EQ(db->CountSessions(), 1u);
  EXPECT_TRUE(s->CanClose());
  delete s;
  EXPECT_EQ(db->CountSessions(), 0u);
  delete db;
}

}  // namespace
}  // namespace kuvcore
