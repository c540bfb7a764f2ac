// Segment erasers and their configuration: a removed persistent structure
// leaves its extents on the file's free chain for the next structure, and a
// session's manager and pool go with the temporary eraser.
#include <cerrno>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/base/properties.h"
#include "core/base/record.h"
#include "core/storage/buddy_mem.h"
#include "core/storage/restore_disposer.h"
#include "core/storage/segment.h"
#include "core/base/serialize/serialize_in_json.h"
#include "core/base/string.h"
#include "storage/db_env.h"

namespace kuvcore {
namespace {

using kuvtest::TestDb;

TEST(EraserConfigTest, DefaultsLoadAndPrint) {
  EraserConfig c;
  Properties none;
  c.Load(none);
  EXPECT_EQ(c.GetNoSegmentsSleepTime(), 2000);
  EXPECT_EQ(c.GetSegmentExtentSleepTime(), 10);
  std::ostringstream out;
  c.Print(out);
  EXPECT_EQ(out.str(), "kuv.eraser.idleSleepTime=2000msecs kuv.eraser.afterExtentSleepTime=10msecs");
  Properties p;
  p.Set(L"kuv.eraser.idleSleepTime", L"-5");  // signed: a negative time is a value
  p.Set(L"kuv.eraser.afterExtentSleepTime", L"x");  // not a number: kept
  c.Load(p);
  EXPECT_EQ(c.GetNoSegmentsSleepTime(), -5);
  EXPECT_EQ(c.GetSegmentExtentSleepTime(), 10);
  EraserConfig copy(c);
  EXPECT_EQ(copy.GetNoSegmentsSleepTime(), -5);
}

TEST(SegmentEraserTest, RemovedStructureExtentsAreReused) {
  kuvtest::TempDir dir;
  TestDb db;
  ASSERT_TRUE(db.Open(dir.File("e.kuv"), true, 3));
  std::vector<uint64_t> numbers;
  {
    BuddyMem heap(db.pool(), db.dynamic(), kNoSid);
    ASSERT_TRUE(heap.IsOk());
    for (int i = 0; i < 5; ++i) {
      uint64_t a;
      Extent* e;
      ASSERT_NE(heap.Alloc(65516, a, e), nullptr);
      heap.UnpinPage(e);
    }
    for (uint32_t i = 0; i < 5; ++i) numbers.push_back(heap.GetSegment()->GetExtentNumber(i));
    heap.SetRemoved();
  }
  uint32_t fileExtents = db.data()->GetNumExtents();
  EXPECT_EQ(db.header()->GetTopFreeExtent(), numbers.front());  // freed last first
  EXPECT_TRUE(db.dynamic()->IsEmpty());                        // its records went too
  Segment seg(db.dynamic(), kNoSid, db.pool(), 65520, MakeExtentType(kKindSequence));
  ASSERT_TRUE(seg.IsOk());
  for (uint32_t i = 0; i < 5; ++i) {
    Extent* e;
    uint64_t page;
    ASSERT_NE(seg.Alloc(e, true, page), nullptr);
    seg.Unpin(e);
    EXPECT_EQ(seg.GetExtentNumber(i), numbers[i]);
  }
  EXPECT_EQ(db.data()->GetNumExtents(), fileExtents);
  EXPECT_EQ(db.header()->GetTopFreeExtent(), 0xFFFFFFFFu);
  seg.StartDelete();
}

TEST(SegmentEraserTest, TemporaryEraserDisposesOfASession) {
  kuvtest::TempDir dir;
  TestDb db;
  ASSERT_TRUE(db.Open(dir.File("t.kuv"), true));
  db.temp_eraser()->ReleaseStructureMngr(nullptr);
  db.temp_eraser()->ReleasePool(nullptr);
  ASSERT_TRUE(db.OpenSession());
  uint32_t pools = db.cache()->CountPools();
  {
    BuddyMem heap(db.session_pool, db.session_mngr, kNoSid);
    ASSERT_TRUE(heap.IsOk());
    uint64_t a;
    Extent* e;
    ASSERT_NE(heap.Alloc(100, a, e), nullptr);
    heap.UnpinPage(e);
  }
  EXPECT_TRUE(db.session_mngr->IsEmpty());
  EXPECT_EQ(db.temp_holes()->CountFree(), 1u);
  db.CloseSession();
  EXPECT_EQ(db.cache()->CountPools(), pools - 1);
}

// The restore reader owns its session's pool and manager: when it goes they
// reach the temporary eraser, manager first, and the pool leaves the cache.
TEST(SegmentEraserTest, RestoreReaderDisposesOfItsSession) {
  kuvtest::TempDir dir;
  TestDb db;
  ASSERT_TRUE(db.Open(dir.File("r.kuv"), true));
  ASSERT_TRUE(db.OpenSession());
  uint32_t pools = db.cache()->CountPools();
  {
    BuddyMem heap(db.session_pool, db.session_mngr, kNoSid);
    ASSERT_TRUE(heap.IsOk());
    uint64_t a;
    Extent* e;
    ASSERT_NE(heap.Alloc(100, a, e), nullptr);
    heap.UnpinPage(e);
  }
  RestoreDisposer disposer(db.temp_eraser());
  String missing;
  missing.Set(dir.File("absent.json.gz").c_str());
  {
    SerializeInJSON in(missing.c_str(), db.session_pool, db.session_mngr, &disposer);
    EXPECT_FALSE(in.IsOk());  // nothing to read, but the session still goes
  }
  db.session_pool = nullptr;
  db.session_mngr = nullptr;
  EXPECT_EQ(db.cache()->CountPools(), pools - 1);
}

TEST(SegmentEraserTest, PersistentEraserDeletesOnlyWhatItWasGiven) {
  kuvtest::TempDir dir;
  TestDb db;
  ASSERT_TRUE(db.Open(dir.File("p.kuv"), true));
  EraserConfig cfg;
  // Marked: the eraser deletes its own manager when it goes.
  auto* temp = new StructureMngrTemp(nullptr);
  auto* eraser = new SegmentEraserPersistent(cfg, temp, kNoSid, db.pool());
  eraser->ReleaseStructureMngr(nullptr);
  delete eraser;  // leak checkers see the manager freed
  // Not marked: nothing of the database is touched.
  auto* other = new SegmentEraserPersistent(cfg, db.dynamic(), kNoSid, db.pool());
  delete other;
  EXPECT_TRUE(db.dynamic()->IsOk());
}

}  // namespace
}  // namespace kuvcore
