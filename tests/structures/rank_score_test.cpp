// The rank store: its list operations and refusals, lists damaged in the
// file, a model test of a small rank index against a brute-force top-k
// under random edge and value changes with reopens through few frames, and
// a database file shared by both builds.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/base/record.h"
#include "core/base/serialize/serialize_out_json.h"
#include "index/file_round_trip.h"
#include "storage/db_env.h"
#include "structures/rank_env.h"

namespace kuvtest {
namespace {

using kuvcore::DataType;
using kuvcore::kDoubleType;
using kuvcore::kIntType;
using kuvcore::kLongType;

// Exercises RankScore, which keeps one ranked list of (value, oid) entries per node, from single
// calls up to whole database files. Helpers build the lists, and the tests then check return
// values, errno and the stored bytes. Some tests write a bad count or maxLength straight into
// storage and expect errno 4 and a severe log entry. The random test drives a MiniIndex over a
// store and checks it after each change to an existing edge. Populate and Verify are a pair: both
// derive their lists from ListOf, so a change to one of the three must be matched in the others.
std::vector<Entry> Ints(std::initializer_list<std::pair<int, uint64_t>> l) {
  std::vector<Entry> out;
  for (auto& p : l) out.push_back(MakeEntry(Bits(kIntType, p.first), p.second));
  return out;
}

TEST(RankScoreTest, MaxLengthAndTypes) {
  PoolEnv env;
  MemMngr mngr(65516);
  // Each pair is the length asked for and the length kept: 5000 is cut to 4093, while 4093 and 1
  // stay as they are.
  for (auto c : {std::make_pair(5000u, 4093u), std::make_pair(4093u, 4093u), std::make_pair(1u, 1u)}) {
    RankScore s(env.pool.get(), &mngr, kuvcore::kNoSid, kLongType, c.first);
    ASSERT_TRUE(s.IsOk());
    EXPECT_EQ(c.second, s.GetMaxLength());
    RankScore again(env.pool.get(), &mngr, s.GetSid(), kLongType, 7);  // the stored one holds
    s.SetRemoved();
    ASSERT_TRUE(again.IsOk());
    EXPECT_EQ(c.second, again.GetMaxLength());
  }
  // Taken before the two refused constructions, so the comparison at the end shows that neither
  // left a record behind.
  const uint32_t records = mngr.CountRecords();
  RankScore zero(env.pool.get(), &mngr, kuvcore::kNoSid, kIntType, 0);
  EXPECT_FALSE(zero.IsOk());
  EXPECT_EQ(20, errno);
  RankScore strings(env.pool.get(), &mngr, kuvcore::kNoSid, kuvcore::kStringType, 5);
  EXPECT_FALSE(strings.IsOk());
  EXPECT_EQ(11, errno);
  EXPECT_EQ(records, mngr.CountRecords());
}

// A stored maxLength outside 1 .. kMaxLength is damage: list counts are
// held against it, and one that large would let a list's byte size wrap.
TEST(RankScoreTest, DamagedMaxLengthIsRefused) {
  // The values sit just below and just above the range, then far beyond it. With 0x10000001
  // entries of 16 bytes, a 32-bit size wraps to 16, and with the 4-byte count the list would seem
  // to need 20 bytes, the size of a single entry.
  for (uint32_t bad : {0u, RankScore::kMaxLength + 1, 0x10000001u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(bad);
    PoolEnv env;
    MemMngr mngr(65516);
    uint64_t sid;
    {
      // The inner scope ends this store before its header is changed, so the store opened later
      // has to read the maxLength from the record.
      RankScore s(env.pool.get(), &mngr, kuvcore::kNoSid, kLongType, 8);
      ASSERT_TRUE(s.IsOk());
      sid = s.GetSid();
    }
    kuvcore::Extent* lock = nullptr;
    uint8_t* header = static_cast<uint8_t*>(mngr.Lock(sid, lock));
    ASSERT_NE(nullptr, header);
    kuvcore::rec::StoreU32(header, RankScore::kOffMaxLength, bad);
    mngr.Unlock(lock);
    LogCapture log;
    errno = 0;
    RankScore again(env.pool.get(), &mngr, sid, kLongType, 8);
    EXPECT_FALSE(again.IsOk());
    EXPECT_EQ(4, errno);
    EXPECT_TRUE(log.HasSevere());
  }
}

TEST(RankScoreTest, ListOperations) {
  RankEnv e(kIntType, 3);
  RankScore& s = *e.store;
  // Every slot starts as all ones, so a slot that Select did not write can be recognized
  // afterwards.
  std::vector<Entry> out(4, MakeEntry(~0ull, ~0ull));
  EXPECT_FALSE(s.HasRank(1024));
  EXPECT_EQ(0u, s.Select(1024, 3, out.data()));
  EXPECT_FALSE(s.Remove(1024, 2048));

  // Item 2048 is in the list twice with different values, as two parallel edges to one neighbor
  // would put it there. The three entries also make the list full, since maxLength is 3.
  auto three = Ints({{9, 2048}, {7, 2049}, {7, 2048}});
  ASSERT_TRUE(s.Insert(1024, three.data(), 3));
  EXPECT_EQ(1u, s.Count());
  EXPECT_EQ(2u, s.Select(1024, 2, out.data()));  // only the first max
  EXPECT_EQ(2049u, out[1].oid);
  EXPECT_EQ(~0ull, out[2].oid);  // nothing past max

  // Refusals change nothing.
  EXPECT_FALSE(s.Insert(1024, three.data(), 1));
  EXPECT_EQ(20, errno);
  EXPECT_FALSE(s.Insert(1025, three.data(), 0));
  EXPECT_FALSE(s.Insert(1025, three.data(), 4));
  EXPECT_FALSE(s.Update(1025, three.data(), 1));
  EXPECT_EQ(20, errno);
  EXPECT_FALSE(s.HasRank(1025));
  EXPECT_EQ(3u, e.List(1024).size());

  // An item not in the list changes nothing; any item of a full list drops
  // it whole for the caller to rebuild.
  EXPECT_FALSE(s.Remove(1024, 4096));
  EXPECT_EQ(3u, e.List(1024).size());
  // True does not mean that something was removed but that the list is gone and must be rebuilt. A
  // full list may have left out entries that now belong in it, which the store cannot know.
  EXPECT_TRUE(s.Remove(1024, 2049));
  EXPECT_FALSE(s.HasRank(1024));

  // Shorter lists lose the first entry naming the item; the last one drops
  // the list without a rebuild.
  auto two = Ints({{9, 2048}, {7, 2048}});
  ASSERT_TRUE(s.Insert(1024, two.data(), 2));
  // The entry with 9 comes first and is taken out, leaving the 7. The result is false because a
  // list of two, shorter than maxLength, had already held everything.
  EXPECT_FALSE(s.Remove(1024, 2048));
  ASSERT_EQ(1u, e.List(1024).size());
  EXPECT_EQ(7, e.List(1024)[0].GetInt());
  EXPECT_FALSE(s.Remove(1024, 2048));
  EXPECT_FALSE(s.HasRank(1024));
  EXPECT_EQ(0u, s.Count());

  // With a value: the entry of that item and value, not its parallel one.
  ASSERT_TRUE(s.Insert(1024, two.data(), 2));
  // No entry pairs 2048 with 5, so nothing goes. The next call matches the second entry and leaves
  // the 9, where a call without a value would have taken the 9.
  EXPECT_FALSE(s.Remove(1024, 2048, Bits(kIntType, 5)));
  EXPECT_FALSE(s.Remove(1024, 2048, Bits(kIntType, 7)));
  EXPECT_EQ(9, e.List(1024)[0].GetInt());
  EXPECT_TRUE(e.store->GetHeap()->Check());
}

// The link keeps one of the two zeros for both, so an entry placed with
// one is the edge's entry for the other.
TEST(RankScoreTest, EitherZeroMatchesADoubleEntry) {
  RankEnv e(kDoubleType, 4);
  RankScore& s = *e.store;
  const std::vector<Entry> list = {MakeEntry(Bits(kDoubleType, 1.0), 2048), MakeEntry(Bits(kDoubleType, -0.0), 2049),
                                   MakeEntry(Bits(kDoubleType, 0.0), 2050)};
  // Three entries stay below the maxLength of 4, so each Remove edits the list instead of dropping
  // it. It returns false whether or not it found an entry, so only the remaining list shows what
  // matched.
  ASSERT_TRUE(s.Insert(1024, list.data(), 3));
  EXPECT_FALSE(s.Remove(1024, 2049, Bits(kDoubleType, 0.0)));
  EXPECT_FALSE(s.Remove(1024, 2050, Bits(kDoubleType, -0.0)));
  EXPECT_FALSE(s.Remove(1024, 2048, Bits(kDoubleType, 2.0)));  // another number stays
  ASSERT_EQ(1u, e.List(1024).size());
  EXPECT_EQ(2048u, e.List(1024)[0].oid);
}

TEST(RankScoreTest, UpdateGrowsListsInPlaceOrMoved) {
  RankEnv e(kLongType, 200);
  std::vector<Entry> list;
  for (uint64_t node = 1024; node < 1034; ++node) {
    list.assign(1, MakeEntry(Bits(kLongType, 1), node));
    ASSERT_TRUE(e.store->Insert(node, list.data(), 1));
  }
  // Lengths go 2, 5, 8 and so on up to exactly 200, the maxLength. All ten lists grow by one step
  // before any grows again, from 36 to 3204 bytes each.
  for (uint32_t n = 2; n <= 200; n += 3) {
    for (uint64_t node = 1024; node < 1034; ++node) {
      list.clear();
      // Falling values keep the list highest first. The oid carries both node and position, so
      // entry 3 of node 1024 is 1024003 and a list stored under the wrong node would show.
      for (uint32_t i = 0; i < n; ++i) list.push_back(MakeEntry(Bits(kLongType, -double(i)), node * 1000 + i));
      ASSERT_TRUE(e.store->Update(node, list.data(), n));
    }
  }
  e.Reopen();
  for (uint64_t node = 1024; node < 1034; ++node) {
    std::vector<Entry> got = e.List(node);
    // Here list still holds what was built for the last node. Only its length is used, as the oids
    // are worked out again for each node.
    ASSERT_EQ(list.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(node * 1000 + i, got[i].oid);
  }
  EXPECT_TRUE(e.store->GetHeap()->Check());
}

TEST(RankScoreTest, IntEntriesStoreNoHighBytes) {
  RankEnv e(kIntType, 4);
  Entry dirty = MakeEntry(0xDEADBEEFFFFFFFF9ull, 2048);  // -7 in the low 32 bits
  ASSERT_TRUE(e.store->Insert(1024, &dirty, 1));
  unsigned long long address = 0;
  ASSERT_TRUE(e.store->GetKeyTree()->GetValue(1024, address));
  kuvcore::Extent* x = nullptr;
  const uint8_t* block = static_cast<const uint8_t*>(e.store->GetHeap()->Pin(address, false, x));
  ASSERT_NE(nullptr, block);
  // A block is a 32-bit count followed by entries of 16 bytes: the value at offset 4 and the oid
  // at 12 for the first one. For an int the upper half of the value, at offset 8, must be zero, so
  // the high bits of the input are dropped.
  EXPECT_EQ(1u, kuvcore::rec::LoadU32(block, 0));
  EXPECT_EQ(0xFFFFFFF9u, kuvcore::rec::LoadU32(block, 4));
  EXPECT_EQ(0u, kuvcore::rec::LoadU32(block, 8));
  EXPECT_EQ(2048u, kuvcore::rec::LoadU64(block, 12));
  e.store->GetHeap()->UnpinPage(x);
  std::vector<Entry> got = e.List(1024);
  EXPECT_EQ(0xFFFFFFF9ull, got[0].value);
  EXPECT_EQ(-7, got[0].GetInt());
}

// A list whose count does not fit its bounds, as a damaged file gives it.
TEST(RankScoreTest, DamagedListsAreRefused) {
  // Each count breaks a different bound: 0 is no list, 9 is above the maxLength of 8, and 4 is
  // within it but needs 68 bytes, more than the block has.
  for (uint32_t bad : {0u, 4u, 9u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(bad);
    RankEnv e(kDoubleType, 8);
    auto list = std::vector<Entry>{MakeEntry(Bits(kDoubleType, 1), 2048), MakeEntry(Bits(kDoubleType, 0), 2049),
                                   MakeEntry(Bits(kDoubleType, -1), 2050)};
    ASSERT_TRUE(e.store->Insert(1024, list.data(), 3));
    unsigned long long address = 0;
    ASSERT_TRUE(e.store->GetKeyTree()->GetValue(1024, address));
    kuvcore::Extent* x = nullptr;
    uint32_t bytes = 0;
    uint8_t* block = static_cast<uint8_t*>(e.store->GetHeap()->Pin(address, true, x, &bytes));
    ASSERT_NE(nullptr, block);
    ASSERT_LT(4 + 16 * 3u, bytes);
    ASSERT_GT(4 + 16 * 4u, bytes);  // 4 entries would pass the block: 4 is beyond it
    kuvcore::rec::StoreU32(block, 0, bad);
    e.store->GetHeap()->UnpinPage(x);
    e.Reopen();
    LogCapture log;
    std::vector<Entry> out(8);
    errno = 0;
    EXPECT_EQ(0u, e.store->Select(1024, 8, out.data()));
    EXPECT_EQ(4, errno);
    EXPECT_TRUE(log.HasSevere());
    errno = 0;
    // False alone would look like an ordinary removal, so errno is what reports the damage. The
    // list also stays in place, as HasRank shows, until an Update replaces it.
    EXPECT_FALSE(e.store->Remove(1024, 2048));
    EXPECT_EQ(4, errno);
    EXPECT_TRUE(e.store->HasRank(1024));
    // A new list replaces the damaged one.
    ASSERT_TRUE(e.store->Update(1024, list.data(), 2));
    EXPECT_EQ(2u, e.List(1024).size());
  }
}

// ---- a rank index over random edges, against the brute force -----------------

uint64_t RandomValue(std::mt19937& rng, DataType type) {
  // The tables are short so that ties are frequent, and they hold the extremes of each type. The
  // modulus of each draw must equal its table's length.
  static const double kInts[] = {-3, -2, -1, 0, 1, 2, 3, -2147483648.0, 2147483647.0};
  static const double kDoubles[] = {-2, -1, -0.0, 0.0, 1, 2, 1e300, -std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::quiet_NaN()};
  // 2^53 + 1 and 2^53 become the same number as doubles, so a comparison that went through double
  // would wrongly tie them. For the same reason the value is set with SetLong rather than through
  // Bits, which is given doubles elsewhere.
  static const int64_t kLongs[] = {-3, 0, 3, INT64_MIN, INT64_MAX, (int64_t{1} << 53) + 1, int64_t{1} << 53};
  if (type == kIntType) return Bits(type, kInts[rng() % 9]);
  if (type == kDoubleType) return Bits(type, kDoubles[rng() % 10]);
  Entry e;
  e.SetLong(kLongs[rng() % 7]);
  return e.value;
}

TEST(RankScoreTest, RandomIndexAgainstBruteForce) {
  uint32_t seed = 1;
  for (DataType type : {kIntType, kLongType, kDoubleType}) {
    for (bool reverse : {false, true}) {
      for (bool neighbors : {false, true}) {
        for (uint32_t m : {1u, 2u, 3u, 50u}) {
          SCOPED_TRACE(testing::Message() << "type " << type << (reverse ? " reversed" : "")
                                          << (neighbors ? " neighbors" : "") << " m " << m);
          // Each combination has its own fixed seed, so a failing one repeats exactly, provided
          // the order of the loops stays the same.
          std::mt19937 rng(seed++);
          RankEnv e(type, m, 2);
          MiniIndex index(e.store.get(), reverse, neighbors);
          // Edge ids are not reused. With 900 steps they end below 2948, clear of the heads that
          // start at 4096.
          uint64_t next_edge = 2048;
          auto expect_all = [&] {
            for (uint64_t node = 1024; node < 1030; ++node) index.Expect(node);
          };
          for (int step = 0; step < 900; ++step) {
            auto& edges = index.Edges();
            unsigned op = rng() % 10;
            // Of ten draws, three add an edge, four set a value, two reset one and one removes an
            // edge. With no edges left the step has to add.
            if (edges.empty() || op < 3) {
              // Six nodes and four heads make parallel edges common, which the neighbor lists must
              // keep apart. An add goes straight to the next step, past the checks and the reopen
              // below.
              index.AddEdge(next_edge++, 1024 + rng() % 6, 4096 + rng() % 4);
              continue;
            }
            auto it = edges.begin();
            std::advance(it, rng() % edges.size());
            // Both ids are copied out of the map first, because RemoveEdge may end the entry that
            // it points to while node is still needed for the check.
            uint64_t edge = it->first, node = it->second.node;
            if (op < 7) {
              index.Set(edge, RandomValue(rng, type));
            } else if (op < 9) {
              index.Reset(edge);
            } else {
              index.RemoveEdge(edge);
            }
            // A fatal failure inside a helper returns only from that helper, so the test has to
            // ask for it here to stop.
            if (HasFatalFailure()) return;
            index.Expect(node);
            if (HasFatalFailure()) return;
            if (step % 300 == 299) {
              expect_all();
              e.Reopen();
              // Reopen replaces the store object, so the index must get the new pointer before it
              // is used again.
              index.SetStore(e.store.get());
              expect_all();
              ASSERT_TRUE(e.store->GetHeap()->Check());
              if (HasFatalFailure()) return;
            }
          }
        }
      }
    }
  }
}

// ---- in a database file, and across the builds ------------------------------

const char* const kFixture = "rank_score.kuv";
// The position in this table is also the slot of the type's store id in the root record, so the
// order must be the same when writing and reading.
const DataType kTypes[] = {kIntType, kLongType, kDoubleType};

// Node i's list in the store of type t.
std::vector<Entry> ListOf(DataType t, uint64_t node) {
  std::vector<Entry> list;
  // Lengths run from 1 to 40: node 1024 gets 25 entries and node 1039 a full 40.
  for (uint64_t i = 0; i <= node % 40; ++i) {
    // The value falls by one with each entry, so the list is already highest first. Node 1024
    // starts at 2, since 1024 % 7 is 2, and goes on with 1, 0, -1.
    int64_t v = static_cast<int64_t>(node % 7) - static_cast<int64_t>(i);
    Entry e = MakeEntry(Bits(t, t == kDoubleType ? v * 0.25 : double(v)), (node << 8) + i);
    if (t == kLongType) e.SetLong(v * 4000000000LL);  // beyond 32 bits
    list.push_back(e);
  }
  return list;
}

void Populate(TestDb& db) {
  // Room for three store ids of 8 bytes, one for each type.
  uint64_t record = db.dynamic()->Alloc(24);
  kuvcore::Extent* lock = nullptr;
  uint8_t* sids = static_cast<uint8_t*>(db.dynamic()->Lock(record, lock));
  ASSERT_NE(nullptr, sids);
  for (int k = 0; k < 3; ++k) {
    RankScore s(db.pool(), db.dynamic(), kuvcore::kNoSid, kTypes[k], 40);
    ASSERT_TRUE(s.IsOk());
    for (uint64_t node = 1024; node < 1400; ++node) {
      std::vector<Entry> list = ListOf(kTypes[k], node);
      ASSERT_TRUE(s.Insert(node, list.data(), static_cast<uint32_t>(list.size())));
    }
    // Removes the first entry, whose oid is node << 8, from every fifth node. Each full list is
    // among them, because node % 40 == 39 implies node % 5 == 4, so those lists are dropped whole
    // and not rebuilt.
    for (uint64_t node = 1024; node < 1400; node += 5) s.Remove(node, node << 8);
    kuvcore::rec::StoreU64(sids, 8 * k, s.GetSid());
  }
  db.dynamic()->MarkDirty(lock);
  db.dynamic()->Unlock(lock);
  // The graph root is how Verify finds the record with the store ids.
  db.header()->SetGraphRoot(record);
}

void Verify(TestDb& db) {
  kuvcore::Extent* lock = nullptr;
  const uint8_t* sids = static_cast<const uint8_t*>(db.dynamic()->Lock(db.header()->GetGraphRoot(), lock));
  ASSERT_NE(nullptr, sids);
  for (int k = 0; k < 3; ++k) {
    // The length 1 passed here must have no effect, as the 40 stored with the list store holds.
    RankScore s(db.pool(), db.dynamic(), kuvcore::rec::LoadU64(sids, 8 * k), kTypes[k], 1);
    ASSERT_TRUE(s.IsOk());
    EXPECT_EQ(40u, s.GetMaxLength());
    for (uint64_t node = 1024; node < 1400; ++node) {
      std::vector<Entry> want = ListOf(kTypes[k], node);
      // Starting at 1024 in steps of 5 gives just the nodes with remainder 4. Node 1024 is left
      // with 24 of its 25 entries, node 1039 with none.
      if (node % 5 == 4) {
        // Remove took the first entry; a full list went whole.
        if (want.size() == 40) {
          want.clear();
        } else {
          want.erase(want.begin());
        }
      }
      std::vector<Entry> got(40);
      got.resize(s.Select(node, 40, got.data()));
      ASSERT_EQ(want.size(), got.size()) << node;
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(want[i].value, got[i].value) << node;
        ASSERT_EQ(want[i].oid, got[i].oid) << node;
      }
    }
    EXPECT_TRUE(s.GetHeap()->Check());
  }
  db.dynamic()->Unlock(lock);
}

KUV_FILE_ROUND_TRIP_TESTS(RankScoreFileTest, kFixture)

}  // namespace
}  // namespace kuvtest
