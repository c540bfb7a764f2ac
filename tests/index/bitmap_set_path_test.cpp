// The set path a temporary store keeps pinned between sets: a temporary and
// a persistent store (which keeps none) see the same operations and must end
// with the same blocks at the same addresses, the same counts and heap use,
// whatever comes between the sets; the pins go with the store's next other
// operation or DropPath.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "index/bitmap_test_env.h"

namespace kuvtest {
namespace {

std::string Structure(Bitmap* bm, uint64_t id) {
  FILE* f = std::tmpfile();
  if (f == nullptr) return "no tmpfile";
  bm->Dump(id, f);
  std::string out(static_cast<size_t>(std::ftell(f)), '\0');
  std::rewind(f);
  size_t got = std::fread(&out[0], 1, out.size(), f);
  std::fclose(f);
  out.resize(got);
  return out;
}

TEST(BitmapSetPathTest, KeptPathWritesWhatSingleSetsWrite) {
  BitmapEnv temp(6, true), plain(6);
  std::mt19937_64 rng(5);
  const int kSlots = 3;
  std::vector<uint64_t> t(kSlots), p(kSlots);
  std::vector<Model> m(kSlots);
  for (int i = 0; i < kSlots; ++i) t[i] = temp.bm->Create(), p[i] = plain.bm->Create();
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    const int i = static_cast<int>(rng() % kSlots);
    const uint64_t start = rng() % 3000000;
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2: {  // a run of sets: ascending, dense or spread, with repeats
        const uint64_t n = 1 + rng() % 3000, gap = 1 + rng() % 70;
        for (uint64_t k = 0; k < n; ++k) {
          const uint64_t x = rng() % 4 ? start + k * gap : start + rng() % (n * gap + 1);
          ASSERT_EQ(temp.bm->Set_NoLock(t[i], x), plain.bm->Set_NoLock(p[i], x));
          m[i].insert(x);
        }
        break;
      }
      case 3: {  // sets alternating between two bitmaps
        const int j = (i + 1) % kSlots;
        for (uint64_t k = 0; k < 200; ++k) {
          const int s = k % 2 ? i : j;
          const uint64_t x = start + k * 40;
          ASSERT_EQ(temp.bm->Set_NoLock(t[s], x), plain.bm->Set_NoLock(p[s], x));
          m[s].insert(x);
        }
        break;
      }
      case 4: {  // resets and tests between sets
        for (int k = 0; k < 50; ++k) {
          const uint64_t x = m[i].empty() || rng() % 3 == 0 ? rng() % 3000000 : *m[i].lower_bound(rng() % 3000000 / 2);
          if (rng() % 2) {
            ASSERT_EQ(temp.bm->Reset_NoLock(t[i], x), plain.bm->Reset_NoLock(p[i], x));
            m[i].erase(x);
          } else {
            ASSERT_EQ(temp.bm->Test_NoLock(t[i], x), m[i].count(x) == 1);
          }
          const uint64_t y = start + static_cast<uint64_t>(k);
          ASSERT_EQ(temp.bm->Set_NoLock(t[i], y), plain.bm->Set_NoLock(p[i], y));
          m[i].insert(y);
        }
        break;
      }
      case 5: {  // a walk begun between sets, continued after more sets
        Bitmap::Iterator it(temp.bm.get(), t[i]);
        it.NextBit_NoLock();
        const uint64_t x = start | 1;
        ASSERT_EQ(temp.bm->Set_NoLock(t[i], x), plain.bm->Set_NoLock(p[i], x));
        m[i].insert(x);
        while (it.NextBit_NoLock()) ASSERT_TRUE(m[i].count(it.Current()));
        break;
      }
      case 6: {  // in place union from another slot
        const int j = static_cast<int>(rng() % kSlots);
        temp.bm->Combine(Bitmap::kUnion, t[i], temp.bm.get(), t[j]);
        plain.bm->Combine(Bitmap::kUnion, p[i], plain.bm.get(), p[j]);
        m[i].insert(m[j].begin(), m[j].end());
        break;
      }
      default: {  // a fresh bitmap in the slot
        ASSERT_TRUE(temp.bm->Destroy_NoLock(t[i]));
        ASSERT_TRUE(plain.bm->Destroy_NoLock(p[i]));
        t[i] = temp.bm->Create(), p[i] = plain.bm->Create();
        m[i].clear();
        break;
      }
    }
    for (int k = 0; k < kSlots; ++k) {
      ASSERT_EQ(Structure(temp.bm.get(), t[k]), Structure(plain.bm.get(), p[k])) << k;
      ASSERT_EQ(temp.bm->Count(t[k]), m[k].size());
    }
    ASSERT_EQ(temp.bm->Bytes(), plain.bm->Bytes());
    ASSERT_EQ(temp.Pinned(), 0u);  // the walks above dropped the path
  }
  for (int k = 0; k < kSlots; ++k) {
    EXPECT_EQ(Elements(temp.bm.get(), t[k]), ToVector(m[k]));
    EXPECT_TRUE(temp.bm->Check(t[k]));
  }
}

TEST(BitmapSetPathTest, PinsLastUntilTheNextOtherOperation) {
  BitmapEnv temp(6, true), plain(6);
  uint64_t a = temp.bm->Create(), pa = plain.bm->Create();
  for (uint64_t x = 0; x < 20000; x += 3) {
    temp.bm->Set_NoLock(a, x);
    plain.bm->Set_NoLock(pa, x);
  }
  EXPECT_EQ(plain.Pinned(), 0u);  // a persistent store keeps nothing
  EXPECT_GT(temp.Pinned(), 0u);
  EXPECT_LE(temp.Pinned(), 3u);  // node page, L1 block, level-2 block
  temp.bm->DropPath();
  EXPECT_EQ(temp.Pinned(), 0u);
  temp.bm->Set_NoLock(a, 30001);
  EXPECT_GT(temp.Pinned(), 0u);
  EXPECT_EQ(temp.bm->Count(a), 6667u + 1);  // reading the count drops it too
  EXPECT_EQ(temp.Pinned(), 0u);
  temp.bm->Set_NoLock(a, 30004);
  temp.bm.reset();  // and so does the store's end
  EXPECT_EQ(temp.Pinned(), 0u);
}

}  // namespace
}  // namespace kuvtest
