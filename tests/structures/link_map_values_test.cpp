// The value map against a std::map model in a database file: random sets
// and removals over dense and sparse oids (group edges, 2^32, the top oid)
// for every vid width, the stored layout of groups, and the file reopened
// through two frames and by the other pointer width's build.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/index/sequence.h"
#include "core/storage/structure_mngr.h"
#include "core/structures/link_map_values.h"
#include "index/file_round_trip.h"
#include "storage/db_env.h"

namespace kuvtest {
namespace {

using Map = kuvcore::Link::MapValues;
using Model = std::map<uint64_t, uint64_t>;

const uint64_t kTop = Map::kMaxOid;

uint64_t Mask(uint32_t width) { return width == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1; }

bool Get(Map& map, uint64_t oid, uint64_t& vid) {
  unsigned char b[8] = {};
  bool failed = true;
  bool has = map.Get(oid, b, &failed);
  EXPECT_FALSE(failed) << oid;
  vid = 0;
  std::memcpy(&vid, b, map.GetWidth());  // little-endian host
  return has;
}

bool Set(Map& map, uint64_t oid, uint64_t vid) {
  unsigned char b[8];
  std::memcpy(b, &vid, 8);
  return map.Set(oid, b);
}

// Every model oid reads back its vid, its neighbours read nothing unless
// held, and the walk yields exactly the model in order.
void ExpectMatches(Map& map, const Model& model) {
  for (const auto& kv : model) {
    uint64_t vid = 0;
    ASSERT_TRUE(Get(map, kv.first, vid)) << kv.first;
    EXPECT_EQ(vid, kv.second) << kv.first;
    for (uint64_t n : {kv.first - 1, kv.first + 1}) {
      if (n > kTop) continue;
      uint64_t v = 0;
      EXPECT_EQ(Get(map, n, v), model.count(n) != 0) << n;
    }
  }
  Map::Iterator it(&map);
  auto m = model.begin();
  while (it.HasNext()) {
    unsigned char b[8] = {};
    uint64_t oid = it.Next(b);
    ASSERT_NE(m, model.end()) << "extra oid " << oid;
    EXPECT_EQ(oid, m->first);
    uint64_t vid = 0;
    std::memcpy(&vid, b, map.GetWidth());
    EXPECT_EQ(vid, m->second) << oid;
    ++m;
  }
  EXPECT_FALSE(it.Failed());
  EXPECT_EQ(m, model.end());
}

// Oids that hit group edges, large group keys and the top of the range,
// plus dense runs.
std::vector<uint64_t> Oids(std::mt19937_64& rng) {
  std::vector<uint64_t> oids = {0,          1,        63,         64,         127,          128,
                                130,        131,      1023,       1024,       4095,         4096,
                                1ull << 32, (1ull << 32) + 63, (1ull << 32) + 64, kTop - 64, kTop - 63,
                                kTop - 1,   kTop};
  for (uint64_t i = 5000; i < 6500; ++i) oids.push_back(i);
  for (int i = 0; i < 400; ++i) oids.push_back(rng() % (kTop + 1));
  return oids;
}

// One step of the random walk: set oid to vid, or remove it (remove true).
struct Step {
  uint64_t oid;
  uint64_t vid;
  bool remove;
};

// The walk of a seed, in three phases; the same on every build.
std::vector<std::vector<Step>> Walk(uint32_t width, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> oids = Oids(rng);
  std::vector<std::vector<Step>> phases(3);
  for (auto& phase : phases) {
    for (int i = 0; i < 3000; ++i) {
      uint64_t oid = oids[rng() % oids.size()];
      bool remove = rng() % 4 == 0;
      phase.push_back({oid, rng() & Mask(width), remove});
    }
  }
  return phases;
}

void Apply(const Step& s, Model& model) {
  if (s.remove) {
    model.erase(s.oid);
  } else {
    model[s.oid] = s.vid;
  }
}

Model ModelOf(uint32_t width, unsigned seed) {
  Model model;
  for (const auto& phase : Walk(width, seed))
    for (const Step& s : phase) Apply(s, model);
  return model;
}

// Runs the walk on a new map (its sid to sid), checking after each phase.
void RunModel(TestDb& db, uint32_t width, unsigned seed, uint64_t& sid) {
  Map map(db.pool(), width, db.dynamic(), kuvcore::kNoSid);
  ASSERT_TRUE(map.IsOk());
  sid = map.GetSid();
  Model model;
  for (const auto& phase : Walk(width, seed)) {
    for (const Step& s : phase) {
      ASSERT_TRUE(s.remove ? map.Remove(s.oid) : Set(map, s.oid, s.vid)) << s.oid;
      Apply(s, model);
    }
    ExpectMatches(map, model);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(LinkMapValuesTest, ModelForEveryWidth) {
  for (uint32_t width : {1u, 4u, 8u}) {
    SCOPED_TRACE(width);
    TempDir dir;
    uint64_t sid = kuvcore::kNoSid;
    {
      TestDb db;
      ASSERT_TRUE(db.Open(dir.File("map.kuv"), true, 2));
      RunModel(db, width, 17 + width, sid);
      if (HasFailure()) return;
    }
    TestDb db;
    ASSERT_TRUE(db.Open(dir.File("map.kuv"), false, 2));
    Map map(db.pool(), width, db.dynamic(), sid);
    ASSERT_TRUE(map.IsOk());
    ExpectMatches(map, ModelOf(width, 17 + width));
  }
}

TEST(LinkMapValuesTest, OidsPastTheRangeAreRefused) {
  TempDir dir;
  TestDb db;
  ASSERT_TRUE(db.Open(dir.File("map.kuv"), true, 2));
  Map map(db.pool(), 8, db.dynamic(), kuvcore::kNoSid);
  ASSERT_TRUE(map.IsOk());
  ASSERT_TRUE(Set(map, kTop, 7));
  for (uint64_t oid : {kTop + 1, uint64_t{1} << 38, ~uint64_t{0}}) {
    errno = 0;
    EXPECT_FALSE(Set(map, oid, 9)) << oid;
    EXPECT_EQ(errno, 12);
    errno = 0;
    EXPECT_FALSE(map.Remove(oid));
    EXPECT_EQ(errno, 12);
    uint64_t vid = 0;
    EXPECT_FALSE(Get(map, oid, vid));
  }
  // Group key 2^32 - 1 would wrap onto group 0 if cut: nothing moved there.
  uint64_t vid = 0;
  EXPECT_FALSE(Get(map, 0, vid));
  EXPECT_TRUE(Get(map, kTop, vid));
  EXPECT_EQ(vid, 7u);
  EXPECT_EQ(map.Count(), 1u);
}

TEST(LinkMapValuesTest, WidthZeroAndBadWidths) {
  TempDir dir;
  TestDb db;
  ASSERT_TRUE(db.Open(dir.File("map.kuv"), true, 2));
  Map none(db.pool(), 0, db.dynamic(), kuvcore::kNoSid);
  ASSERT_TRUE(none.IsOk());
  EXPECT_EQ(none.GetWordsPerGroup(), 1u);
  errno = 0;
  EXPECT_FALSE(Set(none, 5, 1));
  EXPECT_EQ(errno, 20);
  uint64_t vid = 0;
  EXPECT_FALSE(Get(none, 5, vid));
  EXPECT_FALSE(Map::Iterator(&none).HasNext());
  for (uint32_t width : {2u, 3u, 16u}) {
    errno = 0;
    Map bad(db.pool(), width, db.dynamic(), kuvcore::kNoSid);
    EXPECT_FALSE(bad.IsOk());
    EXPECT_EQ(errno, 20);
  }
}

// Reads 1-based word k of the stored word sequence of the map at sid.
struct StoredWords {
  StoredWords(TestDb& db, uint64_t mapSid) {
    kuvcore::Extent* lock = nullptr;
    auto* rec = static_cast<uint8_t*>(db.dynamic()->Lock(mapSid, lock));
    EXPECT_NE(rec, nullptr);
    uint64_t sid = kuvcore::rec::LoadU64(rec, Map::Slot::kOffWords);
    db.dynamic()->Unlock(lock);
    seq.reset(new kuvcore::Sequence<unsigned long long>(db.pool(), db.dynamic(), sid));
    EXPECT_TRUE(seq->IsOk());
  }
  uint64_t operator[](uint64_t k) {
    unsigned long long v = 0;
    EXPECT_TRUE(seq->Read(k, v)) << k;
    return v;
  }
  std::unique_ptr<kuvcore::Sequence<unsigned long long>> seq;
};

TEST(LinkMapValuesTest, StoredGroupLayout) {
  TempDir dir;
  TestDb db;
  ASSERT_TRUE(db.Open(dir.File("map.kuv"), true, 2));
  uint64_t sid4, sid8, sid1;
  {
    // Width 4: oid 130 makes group 2 at word 1, its vid in bytes 0-3 of
    // word 3 (1-based); oid 131 shares that word and makes no group.
    Map map(db.pool(), 4, db.dynamic(), kuvcore::kNoSid);
    ASSERT_TRUE(map.IsOk());
    sid4 = map.GetSid();
    ASSERT_TRUE(Set(map, 130, 0x11223344));
    ASSERT_TRUE(Set(map, 131, 0xAABBCCDD));
    EXPECT_EQ(map.Count(), 1u);
  }
  {
    // Width 8: the second group starts at word 66.
    Map map(db.pool(), 8, db.dynamic(), kuvcore::kNoSid);
    ASSERT_TRUE(map.IsOk());
    sid8 = map.GetSid();
    ASSERT_TRUE(Set(map, 64 * 5 + 3, 0x0102030405060708ull));
    ASSERT_TRUE(Set(map, 64, 42));
    EXPECT_EQ(map.Count(), 2u);
    // Emptying a group keeps it and its bytes.
    uint64_t bytes = map.Bytes();
    ASSERT_TRUE(map.Remove(64));
    EXPECT_EQ(map.Count(), 2u);
    EXPECT_EQ(map.Bytes(), bytes);
    uint64_t vid = 0;
    EXPECT_FALSE(Get(map, 64, vid));
    ASSERT_TRUE(Set(map, 127, 9));
    EXPECT_EQ(map.Count(), 2u);
    // Removing in a group that never existed changes nothing.
    ASSERT_TRUE(map.Remove(64 * 100));
    EXPECT_EQ(map.Count(), 2u);
  }
  {
    Map map(db.pool(), 1, db.dynamic(), kuvcore::kNoSid);
    ASSERT_TRUE(map.IsOk());
    sid1 = map.GetSid();
    ASSERT_TRUE(Set(map, 9, 0xAB));  // member 9: word 3, byte 1
  }
  StoredWords w4(db, sid4);
  EXPECT_EQ(w4.seq->Count(), 33u);
  EXPECT_EQ(w4[1], (uint64_t{1} << 2) | (uint64_t{1} << 3));
  EXPECT_EQ(w4[3], 0xAABBCCDD11223344ull);
  StoredWords w8(db, sid8);
  EXPECT_EQ(w8.seq->Count(), 130u);
  EXPECT_EQ(w8[1], uint64_t{1} << 3);
  EXPECT_EQ(w8[5], 0x0102030405060708ull);
  EXPECT_EQ(w8[66], uint64_t{1} << 63);  // 64 removed, 127 set
  EXPECT_EQ(w8[67], 42u);                 // the removed member's bytes stay
  EXPECT_EQ(w8[66 + 64], 9u);
  StoredWords w1(db, sid1);
  EXPECT_EQ(w1.seq->Count(), 9u);
  EXPECT_EQ(w1[3], 0xAB00u);
}

TEST(LinkMapValuesTest, EmptyWalks) {
  TempDir dir;
  TestDb db;
  ASSERT_TRUE(db.Open(dir.File("map.kuv"), true, 2));
  Map map(db.pool(), 4, db.dynamic(), kuvcore::kNoSid);
  ASSERT_TRUE(map.IsOk());
  EXPECT_FALSE(Map::Iterator(&map).HasNext());
  for (uint64_t oid : {3u, 64u, 200u}) ASSERT_TRUE(Set(map, oid, 1));
  for (uint64_t oid : {3u, 64u, 200u}) ASSERT_TRUE(map.Remove(oid));
  Map::Iterator it(&map);
  EXPECT_FALSE(it.HasNext());
  EXPECT_FALSE(it.Failed());
}

// The file round trip: maps of each width written with a fixed seed.
const char* const kFixture = "link_map_values.kuv";

void Populate(TestDb& db) {
  kuvcore::Sequence<unsigned long long> dir(db.pool(), db.dynamic(), kuvcore::kNoSid);
  ASSERT_TRUE(dir.IsOk());
  for (uint32_t width : {1u, 4u, 8u}) {
    uint64_t sid = kuvcore::kNoSid;
    RunModel(db, width, 5 + width, sid);
    ASSERT_FALSE(::testing::Test::HasFailure());
    unsigned long long s = sid;
    dir.Append(&s);
  }
  db.header()->SetGraphRoot(dir.GetSid());
}

void Verify(TestDb& db) {
  kuvcore::Sequence<unsigned long long> dir(db.pool(), db.dynamic(), db.header()->GetGraphRoot());
  ASSERT_TRUE(dir.IsOk());
  ASSERT_EQ(dir.Count(), 3u);
  uint32_t widths[] = {1, 4, 8};
  for (int k = 0; k < 3; ++k) {
    unsigned long long sid = 0;
    ASSERT_TRUE(dir.Read(k + 1, sid));
    Map map(db.pool(), widths[k], db.dynamic(), sid);
    ASSERT_TRUE(map.IsOk());
    ExpectMatches(map, ModelOf(widths[k], 5 + widths[k]));
  }
}

KUV_FILE_ROUND_TRIP_TESTS(LinkMapValuesFileTest, kFixture)

}  // namespace
}  // namespace kuvtest
