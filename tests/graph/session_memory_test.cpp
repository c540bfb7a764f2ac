// Allocation failure while a session is built: this binary replaces the
// global allocation functions (failing_alloc.h) so that the n-th
// allocation after arming fails. A new session failing at any of its
// allocations is refused with a code, throws nothing, and leaves the
// cache's granted frames, the session count and the temporary file's free
// extents as they were.
#include <gtest/gtest.h>

#include <cerrno>

#include "common/failing_alloc.h"
#include "common/test_util.h"
#include "core/graph/graph_pool.h"
#include "core/graph/kuv.h"
#include "core/graph/session.h"
#include "core/storage/cache.h"
#include "core/storage/storage_mngr.h"
#include "graph/graph_env.h"

namespace kuvcore {
namespace {

namespace failing = kuvtest::failing_alloc;

TEST(SessionMemoryTest, EveryFailedAllocationLeavesNothingBehind) {
  kuvtest::TempDir dir;
  KUV kuv(kuvtest::SmallConfig());
  GraphPool* db = kuv.Create(kuvtest::Wide(dir.File("m.kuv")), nullptr);
  ASSERT_NE(db, nullptr);
  // Warm the temporary file's free list and the cache's books once.
  delete db->NewSession();
  const uint32_t granted = db->GetCache()->GetGrantedFrames();
  const size_t freeExtents = db->GetStorage().GetTempHoles()->CountFree();
  const uint32_t pools = db->GetCache()->CountPools();
  long points = 0;
  for (long k = 0;; ++k) {
    SCOPED_TRACE(k);
    ASSERT_LT(k, 10000);
    Session* s = nullptr;
    bool threw = false;
    errno = 0;
    failing::Arm(k);
    try {
      s = db->NewSession();
    } catch (...) {
      threw = true;
    }
    bool fired = failing::Fired();
    failing::Disarm();
    ASSERT_FALSE(threw);
    if (s == nullptr) {
      ASSERT_TRUE(fired);
      EXPECT_EQ(errno, 36);
      ++points;
    }
    delete s;
    EXPECT_EQ(db->CountSessions(), 0u);
    EXPECT_EQ(db->GetCache()->GetGrantedFrames(), granted);
    EXPECT_EQ(db->GetCache()->CountPools(), pools);
    EXPECT_EQ(db->GetStorage().GetTempHoles()->CountFree(), freeExtents);
    if (!fired) break;  // every allocation of a session was passed
  }
  EXPECT_GE(points, 3);  // pool, manager, bitmaps at least
  delete db;
}

}  // namespace
}  // namespace kuvcore
