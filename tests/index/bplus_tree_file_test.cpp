// Trees, the string tree and sequences in a database file: written through
// a pool of two frames, closed and reopened from their sids, and the same
// fixture opened by the build of the other pointer width.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/base/utf8.h"
#include "core/index/bplus_tree.h"
#include "core/index/bplus_tree_utf8.h"
#include "core/index/sequence.h"
#include "index/file_round_trip.h"
#include "storage/db_env.h"

namespace kuvtest {
namespace {

using kuvcore::BPlusTree;
using kuvcore::Compare;
using kuvcore::CompareBool;
using kuvcore::Sequence;

const char* const kFixture = "bplus_trees.kuv";
const int kKeys = 3000;

// Key i of each tree, the same on every build.
// Odd multipliers: distinct keys, scattered over the whole range.
template <class K>
K KeyOf(int i) {
  // The product is taken in unsigned arithmetic, where overflow wraps; an odd factor modulo a
  // power of two maps different i to different keys. Only then is it cast to K, so signed keys
  // come out negative as well.
  if (sizeof(K) == 4) return static_cast<K>(static_cast<uint32_t>(i) * 2654435761u);
  return static_cast<K>(static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull);
}
template <>
double KeyOf<double>(int i) {
  // Runs from -375.0 at i = 0 through 0.0 at i = 1500 to 374.75. Quarters are exact in binary, so
  // a key computed again in a later run matches the stored one bit for bit.
  return (i - kKeys / 2) * 0.25;
}
template <>
bool KeyOf<bool>(int i) {
  // Only two distinct keys for 3000 values of i, which is why VerifyTree handles bool apart.
  return i % 2 == 1;
}
std::string TextOf(int i) {
  char buf[48];
  // 7919 shares no factor with 3000, so the leading number is different for each i and the texts
  // arrive out of order: i = 1 gives 1919, i = 2 gives 838. The escapes are a three-byte and a
  // four-byte UTF-8 character.
  std::snprintf(buf, sizeof buf, "%d-\xE4\xB8\xAD-%x-\xF0\x9F\x98\x80", (i * 7919) % kKeys, i);
  return buf;
}

template <class K, class V, class C>
uint64_t WriteTree(TestDb& db) {
  BPlusTree<K, V, C> t(db.pool(), db.dynamic(), kuvcore::kNoSid);
  EXPECT_TRUE(t.IsOk());
  for (int i = 0; i < kKeys; ++i) {
    V v = static_cast<V>(i);
    t.Insert(KeyOf<K>(i), &v);
  }
  // Takes out i = 0, 3, 6 and so on, 1000 of the 3000 keys; VerifyTree relies on the same rule of
  // i % 3.
  for (int i = 0; i < kKeys; i += 3) t.RemoveKey(KeyOf<K>(i));
  return t.GetSid();
}

template <class K, class V, class C>
void VerifyTree(TestDb& db, uint64_t sid) {
  using Tree = BPlusTree<K, V, C>;
  Tree t(db.pool(), db.dynamic(), sid);
  ASSERT_TRUE(t.IsOk());
  std::string why;
  ASSERT_TRUE(t.CheckStructure(&why)) << why;
  size_t expect = 0;
  for (int i = 0; i < kKeys; ++i) {
    K k = KeyOf<K>(i);
    // With repeated keys, presence no longer follows i % 3: i = 1 is not removed itself, but its
    // key true goes with i = 3.
    if (sizeof(K) == 1) continue;  // bool: checked below
    V v{};
    // Removed keys are looked up too and must be missing, so expect ends at 2000 for the trees
    // with distinct keys.
    ASSERT_EQ(t.GetValue(k, v), i % 3 != 0) << i;
    if (i % 3 != 0) {
      EXPECT_EQ(v, static_cast<V>(i));
      ++expect;
    }
  }
  if (sizeof(K) == 1) expect = 0;  // false went with i = 0, true with i = 3
  EXPECT_EQ(t.Count(), expect);
}

void Populate(TestDb& db) {
  Sequence<unsigned long long> dir(db.pool(), db.dynamic(), kuvcore::kNoSid);
  ASSERT_TRUE(dir.IsOk());
  // The position in this array is the contract with Verify, which reads the sids back by index and
  // opens each with the matching key and value types. A new structure needs the same slot in both.
  // The last two slots are filled in below.
  unsigned long long sids[] = {
      WriteTree<int, unsigned long long, Compare<int>>(db),
      WriteTree<unsigned int, unsigned long long, Compare<unsigned int>>(db),
      WriteTree<long long, unsigned long long, Compare<long long>>(db),
      WriteTree<unsigned long long, unsigned long long, Compare<unsigned long long>>(db),
      WriteTree<double, unsigned long long, Compare<double>>(db),
      WriteTree<bool, unsigned long long, CompareBool>(db),
      WriteTree<unsigned int, unsigned int, Compare<unsigned int>>(db),
      0,
      0,
  };
  {
    kuvcore::BPlusTreeUTF8<unsigned long long> t(db.pool(), db.dynamic(), kuvcore::kNoSid);
    ASSERT_TRUE(t.IsOk());
    for (int i = 0; i < kKeys; ++i) {
      kuvcore::UTF8 text(TextOf(i).c_str());
      unsigned long long v = i;
      ASSERT_NE(t.Append(text.GetData(), nullptr, &v), 0u);
    }
    sids[7] = t.GetSid();
  }
  {
    Sequence<unsigned long long> seq(db.pool(), db.dynamic(), kuvcore::kNoSid);
    ASSERT_TRUE(seq.IsOk());
    // Append returns the position of the new entry, counted from 1, so each value equals its own
    // position and Verify can check one against the other.
    for (unsigned long long i = 1; i <= 9000; ++i) ASSERT_EQ(seq.Append(&i), i);
    sids[8] = seq.GetSid();
  }
  for (unsigned long long s : sids) dir.Append(&s);
  // The header keeps only the sid of the directory; the nine structures are reached through it
  // after the file is reopened.
  db.header()->SetGraphRoot(dir.GetSid());
}

void Verify(TestDb& db) {
  Sequence<unsigned long long> dir(db.pool(), db.dynamic(), db.header()->GetGraphRoot());
  ASSERT_TRUE(dir.IsOk());
  ASSERT_EQ(dir.Count(), 9u);
  unsigned long long s[9];
  // Sequence positions start at 1 and the array at 0, so s[0] comes from position 1.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(dir.Read(i + 1, s[i]));
  VerifyTree<int, unsigned long long, Compare<int>>(db, s[0]);
  VerifyTree<unsigned int, unsigned long long, Compare<unsigned int>>(db, s[1]);
  VerifyTree<long long, unsigned long long, Compare<long long>>(db, s[2]);
  VerifyTree<unsigned long long, unsigned long long, Compare<unsigned long long>>(db, s[3]);
  VerifyTree<double, unsigned long long, Compare<double>>(db, s[4]);
  VerifyTree<bool, unsigned long long, CompareBool>(db, s[5]);
  VerifyTree<unsigned int, unsigned int, Compare<unsigned int>>(db, s[6]);
  {
    kuvcore::BPlusTreeUTF8<unsigned long long> t(db.pool(), db.dynamic(), s[7]);
    ASSERT_TRUE(t.IsOk());
    std::string why;
    ASSERT_TRUE(t.CheckStructure(&why)) << why;
    ASSERT_EQ(t.Count(), uint64_t(kKeys));
    for (int i = 0; i < kKeys; ++i) {
      kuvcore::UTF8 text(TextOf(i).c_str());
      kuvcore::Extent* e = nullptr;
      // On success v points into a page pinned through e, so the value is loaded before UnpinPage.
      // Unpinning in each round keeps the lookups from using up the frames of a small pool.
      uint8_t* v = t.GetDataByText(text.GetData(), false, e);
      ASSERT_NE(v, nullptr) << i;
      EXPECT_EQ(t.LoadValue(v), uint64_t(i));
      t.UnpinPage(e);
    }
  }
  Sequence<unsigned long long> seq(db.pool(), db.dynamic(), s[8]);
  ASSERT_TRUE(seq.IsOk());
  ASSERT_EQ(seq.Count(), 9000u);
  for (unsigned long long i = 1; i <= 9000; ++i) {
    unsigned long long v = 0;
    ASSERT_TRUE(seq.Read(i, v));
    ASSERT_EQ(v, i);
  }
}

KUV_FILE_ROUND_TRIP_TESTS(BPlusTreeFileTest, kFixture)

}  // namespace
}  // namespace kuvtest
