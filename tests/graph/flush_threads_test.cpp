// A database flushed over and over while a session writes: the flush takes
// no transaction lock, and after the close every record holds the writer's
// last round.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "core/base/record.h"
#include "core/graph/graph_pool.h"
#include "core/graph/kuv.h"
#include "core/graph/session.h"
#include "core/storage/db_header.h"
#include "core/storage/structure_mngr.h"
#include "core/storage/structure_mngr_dynamic.h"
#include "graph/graph_env.h"

namespace kuvcore {
namespace {

constexpr int kRecords = 24;
constexpr uint32_t kRecordBytes = 6000;
constexpr uint32_t kRounds = 300;

void WriteRound(StructureMngr* m, const std::vector<uint64_t>& sids, uint32_t round) {
  for (uint64_t sid : sids) {
    Extent* h = nullptr;
    uint8_t* r = static_cast<uint8_t*>(m->Lock(sid, h));
    ASSERT_NE(r, nullptr);
    for (uint32_t i = 0; i < kRecordBytes; i += 4) rec::StoreU32(r, i, round ^ i);
    m->MarkDirty(h);
    m->Unlock(h);
  }
}

TEST(FlushThreadsTest, FlushBesideAWritingSession) {
  kuvtest::TempDir dir;
  std::string path = dir.File("f.kuv");
  std::vector<uint64_t> sids;
  uint64_t list = kNoSid;
  {
    KUV kuv(kuvtest::SmallConfig(3));  // few frames: writes evict as well
    GraphPool* db = kuv.Create(kuvtest::Wide(path), nullptr);
    ASSERT_NE(db, nullptr);
    StructureMngr* m = db->GetStorage().GetDynamicMngr();
    for (int i = 0; i < kRecords; ++i) sids.push_back(m->Alloc(kRecordBytes));
    // The list of records, found again after the reopen.
    list = m->Alloc(8 * kRecords);
    Extent* h = nullptr;
    uint8_t* r = static_cast<uint8_t*>(m->Lock(list, h));
    ASSERT_NE(r, nullptr);
    for (int i = 0; i < kRecords; ++i) rec::StoreU64(r, 8 * i, sids[i]);
    m->MarkDirty(h);
    m->Unlock(h);

    Session* s = db->NewSession();
    ASSERT_NE(s, nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread writer([&] {
      for (uint32_t round = 1; round <= kRounds; ++round) {
        if (!s->LockX()) ++failures;
        WriteRound(m, sids, round);
        if (!s->Unlock()) ++failures;
      }
      done = true;
    });
    std::thread flusher([&] {
      while (!done.load()) {
        if (!db->Flush()) ++failures;
      }
    });
    writer.join();
    flusher.join();
    EXPECT_EQ(failures.load(), 0);
    delete s;
    delete db;
  }
  KUV kuv(kuvtest::SmallConfig(3));
  GraphPool* db = kuv.Open(kuvtest::Wide(path), true);
  ASSERT_NE(db, nullptr);
  StructureMngr* m = db->GetStorage().GetDynamicMngr();
  Extent* h = nullptr;
  uint8_t* records = static_cast<uint8_t*>(m->Lock(list, h));
  ASSERT_NE(records, nullptr);
  for (int i = 0; i < kRecords; ++i) {
    SCOPED_TRACE(i);
    Extent* e = nullptr;
    uint8_t* r = static_cast<uint8_t*>(m->Lock(rec::LoadU64(records, 8 * i), e));
    ASSERT_NE(r, nullptr);
    for (uint32_t j = 0; j < kRecordBytes; j += 4) ASSERT_EQ(rec::LoadU32(r, j), kRounds ^ j);
    m->Unlock(e);
  }
  m->Unlock(h);
  delete db;
}

// Inside an explicit transaction the writer passes the write gate for each
// operation, not for the whole transaction: a flush between two operations
// goes through while the transaction still holds the lock, and one that
// starts during an operation waits for its end.
TEST(FlushThreadsTest, FlushWaitsForAnOperationNotATransaction) {
  kuvtest::TempDir dir;
  KUV kuv(kuvtest::SmallConfig(3));
  GraphPool* db = kuv.Create(kuvtest::Wide(dir.File("t.kuv")), nullptr);
  ASSERT_NE(db, nullptr);
  StructureMngr* m = db->GetStorage().GetDynamicMngr();
  std::vector<uint64_t> sids(1, m->Alloc(kRecordBytes));
  Session* s = db->NewSession();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Begin());
  ASSERT_TRUE(s->LockX());
  WriteRound(m, sids, 1);
  std::atomic<bool> flushed{false};
  std::thread flusher([&] {
    EXPECT_TRUE(db->Flush());
    flushed = true;
  });
  // Inside the operation: the flush waits.
  for (int i = 0; i < 50; ++i) std::this_thread::yield();
  EXPECT_FALSE(flushed.load());
  ASSERT_TRUE(s->Unlock());  // the operation ends; the lock stays held
  flusher.join();
  EXPECT_TRUE(flushed.load());
  EXPECT_EQ(s->GetState(), TxLock::Exclusive);
  ASSERT_TRUE(s->LockX());  // the next operation of the transaction
  WriteRound(m, sids, 2);
  ASSERT_TRUE(s->Unlock());
  EXPECT_TRUE(db->Flush());
  ASSERT_TRUE(s->Commit());
  delete s;
  delete db;
}

}  // namespace
}  // namespace kuvcore
