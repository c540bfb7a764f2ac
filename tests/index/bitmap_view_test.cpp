// Views of stored bitmaps: counted per bitmap and per store, released
// explicitly or by destruction, detached when their bitmap or store goes,
// and never seeing a later bitmap that reuses the id.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "index/bitmap_test_env.h"

namespace kuvtest {
namespace {

using View = Bitmap::ViewHandle;

TEST(BitmapViewTest, ViewsAreCountedPerBitmapAndPerStore) {
  BitmapEnv t;
  uint64_t a = t.bm->Create(), b = t.bm->Create();
  View v1, v2, v3, empty;
  ASSERT_TRUE(v1.Attach(t.bm.get(), a));
  ASSERT_TRUE(v2.Attach(t.bm.get(), a));
  ASSERT_TRUE(v3.Attach(t.bm.get(), b));
  ASSERT_TRUE(empty.Attach(t.bm.get(), Bitmap::kNone));  // no bitmap: nothing counted
  EXPECT_EQ(t.bm->ViewCount(a), 2u);
  EXPECT_EQ(t.bm->ViewCount(b), 1u);
  EXPECT_EQ(t.bm->ViewCount(), 3u);
  EXPECT_TRUE(v1.Live());
  EXPECT_FALSE(empty.Live());
  EXPECT_FALSE(empty.Detached());

  v2.Attach(t.bm.get(), b);  // moves: counted once, under b
  EXPECT_EQ(t.bm->ViewCount(a), 1u);
  EXPECT_EQ(t.bm->ViewCount(b), 2u);
  v1.Release();
  v1.Release();  // repeated: nothing more
  EXPECT_EQ(t.bm->ViewCount(a), 0u);
  EXPECT_EQ(t.bm->ViewCount(), 2u);
  {
    View scoped;
    ASSERT_TRUE(scoped.Attach(t.bm.get(), a));
    EXPECT_EQ(t.bm->ViewCount(), 3u);
  }
  EXPECT_EQ(t.bm->ViewCount(), 2u);
  EXPECT_EQ(t.bm->ViewCount(12345), 0u);
}

TEST(BitmapViewTest, DestroyDetachesOnlyItsBitmapsViewsAndAReusedIdIsNotSeen) {
  BitmapEnv t;
  uint64_t a = t.bm->Create(), b = t.bm->Create();
  t.bm->Set_NoLock(a, 77);
  View va1, va2, vb;
  ASSERT_TRUE(va1.Attach(t.bm.get(), a));
  ASSERT_TRUE(va2.Attach(t.bm.get(), a));
  ASSERT_TRUE(vb.Attach(t.bm.get(), b));
  ASSERT_TRUE(t.bm->Destroy_NoLock(a));
  EXPECT_TRUE(va1.Detached());
  EXPECT_TRUE(va2.Detached());
  EXPECT_FALSE(va1.Live());
  EXPECT_TRUE(vb.Live());
  EXPECT_EQ(t.bm->ViewCount(a), 0u);
  EXPECT_EQ(t.bm->ViewCount(), 1u);

  // The id comes back for a new bitmap: the old views stay detached.
  uint64_t again = t.bm->Create();
  ASSERT_EQ(again, a);
  EXPECT_TRUE(va1.Detached());
  View fresh;
  ASSERT_TRUE(fresh.Attach(t.bm.get(), again));
  EXPECT_EQ(t.bm->ViewCount(again), 1u);
  va1.Release();  // a detached view releases without touching the new one
  EXPECT_EQ(t.bm->ViewCount(again), 1u);
  EXPECT_FALSE(va1.Detached());
}

TEST(BitmapViewTest, StoreDestructionDetachesEveryViewAndLaterReleasesAreSafe) {
  BitmapEnv t;
  std::vector<std::unique_ptr<View>> views;
  for (int i = 0; i < 5; ++i) {
    uint64_t id = t.bm->Create();
    for (int j = 0; j <= i; ++j) {
      views.emplace_back(new View);
      ASSERT_TRUE(views.back()->Attach(t.bm.get(), id));
    }
  }
  EXPECT_EQ(t.bm->ViewCount(), 15u);
  t.bm.reset();
  for (auto& v : views) EXPECT_TRUE(v->Detached());
  views[0]->Release();
  views.clear();  // the rest release in their destructors, after the store
}

}  // namespace
}  // namespace kuvtest
