// Bitmap stores in a database file: bitmaps of every level written through
// a pool of two frames, the file closed and reopened from the store's sid,
// and the same fixture opened by the build of the other pointer width.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "index/bitmap_test_env.h"
#include "index/file_round_trip.h"
#include "storage/db_env.h"

namespace kuvtest {
namespace {

const char* const kFixture = "bitmap_store.kuv";
const int kBitmaps = 6;

// The same contents on every build: oids of bitmap i.
Model Contents(int i) {
  std::mt19937_64 rng(1000 + i);
  Model m;
  switch (i) {
    case 0: break;                                       // empty
    case 1: m.insert(123456789); break;                  // level 0
    case 2: while (m.size() < 5000) m.insert(rng() % 100000); break;
    case 3: for (uint64_t b = 0; b < 9000; ++b) m.insert(b * 96 + rng() % 32); break;  // level 2
    case 4: for (uint64_t b = 0; b < 8190; ++b) m.insert(b * 8189 * 32 + 31); break;  // level 3
    default: m.insert((uint64_t{1} << 37) - 33); m.insert(64); break;
  }
  return m;
}

void Populate(TestDb& db) {
  Bitmap bm(db.pool(), db.dynamic(), kuvcore::kNoSid);
  ASSERT_TRUE(bm.IsOk());
  for (int i = 0; i < kBitmaps; ++i) {
    uint64_t id = FromModel(&bm, Contents(i));
    ASSERT_EQ(id, uint64_t(i + 1));
  }
  // A destroyed bitmap leaves its node on the free list.
  uint64_t gone = FromModel(&bm, Contents(2));
  ASSERT_TRUE(bm.Destroy_NoLock(gone));
  db.header()->SetGraphRoot(bm.GetSid());
}

void Verify(TestDb& db) {
  Bitmap bm(db.pool(), db.dynamic(), db.header()->GetGraphRoot());
  ASSERT_TRUE(bm.IsOk());
  EXPECT_EQ(bm.Count(), uint64_t(kBitmaps));
  const int levels[kBitmaps] = {0, 0, 1, 2, 3, 1};
  for (int i = 0; i < kBitmaps; ++i) {
    SCOPED_TRACE(i);
    Model m = Contents(i);
    uint64_t id = uint64_t(i + 1);
    ASSERT_TRUE(bm.Check(id));
    EXPECT_EQ(LevelOf(&bm, id), levels[i]);
    EXPECT_EQ(bm.Count(id), m.size());
    ASSERT_EQ(Elements(&bm, id), ToVector(m));
  }
  EXPECT_TRUE(bm.BuddyMem::Check());
  EXPECT_EQ(bm.Create(), uint64_t(kBitmaps + 1));
}

KUV_FILE_ROUND_TRIP_TESTS(BitmapFileTest, kFixture)

}  // namespace
}  // namespace kuvtest
