// Edge links, edge clusters and the oid generator in a database file: filled
// through a pool of two frames, closed, reopened from their sids and
// compared; and the same fixture opened by the build of the other pointer
// width.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "core/base/record.h"
#include "core/structures/edge_clusters.h"
#include "core/structures/elink.h"
#include "core/structures/oid_generator.h"
#include "index/file_round_trip.h"
#include "storage/db_env.h"

namespace kuvtest {
namespace {

using kuvcore::Bitmap;
using kuvcore::EdgeClusters;
using kuvcore::EdgeEnds;
using kuvcore::ELink;
using kuvcore::kNoSid;
using kuvcore::OidGenerator;

const char* const kFixture = "edge_structures.kuv";
const uint32_t kRootBytes = 24;

// The same contents on every build: edge e of block 1 + e / 1000 at slot
// e % 1000 from tail 2^39 + e to head e + 1024, a few of them removed.
uint64_t EdgeOid(uint64_t e) { return (2 + e / 1000) * 1024 + e % 1000; }
uint64_t Tail(uint64_t e) { return (uint64_t{1} << 39) + e; }
bool Removed(uint64_t e) { return e % 7 == 3; }
const uint64_t kEdges = 5000;

std::map<uint64_t, std::set<uint64_t>> Sets() {
  std::map<uint64_t, std::set<uint64_t>> sets;
  for (uint64_t e = 0; e < kEdges; ++e) {
    if (!Removed(e)) sets[1024 + e % 300].insert(EdgeOid(e));
  }
  sets[1024 + 400];  // an emptied key
  return sets;
}

void Populate(TestDb& db) {
  kuvcore::Pool* pool = db.pool();
  kuvcore::StructureMngr* mngr = db.dynamic();
  ELink link(pool, mngr, kNoSid);
  EdgeClusters clusters(pool, mngr, kNoSid);
  OidGenerator gen(pool, mngr, kNoSid);
  ASSERT_TRUE(link.IsOk() && clusters.IsOk() && gen.IsOk());
  for (uint64_t e = 0; e < kEdges; ++e) {
    EdgeEnds ends;
    ends.tail = Tail(e);
    ends.head = e + 1024;
    ASSERT_TRUE(clusters.Set(EdgeOid(e), &ends));
    ASSERT_TRUE(link.Set(1024 + e % 300, EdgeOid(e)));
  }
  ASSERT_TRUE(link.Set(1024 + 400, 4096));
  ASSERT_TRUE(link.Reset(4096, 1024 + 400));
  for (uint64_t e = 0; e < kEdges; ++e) {
    if (!Removed(e)) continue;
    EdgeEnds none;
    ASSERT_TRUE(clusters.Set(EdgeOid(e), &none));
    ASSERT_TRUE(link.Reset(EdgeOid(e), 1024 + e % 300));
  }
  for (uint64_t b = 0; b < 9000; ++b) ASSERT_NE(0u, gen.AppendBlock(2 + b % 3));
  uint64_t objects = gen.GetObjectStore()->Create();
  for (uint64_t e = 0; e < kEdges; ++e) ASSERT_TRUE(gen.GetObjectStore()->Set_NoLock(objects, EdgeOid(e)));
  // The sids go into a root record named by the header's graph root.
  uint64_t root = mngr->Alloc(kRootBytes);
  ASSERT_NE(kNoSid, root);
  kuvcore::Extent* lock = nullptr;
  uint8_t* rec = static_cast<uint8_t*>(mngr->Lock(root, lock));
  ASSERT_NE(nullptr, rec);
  kuvcore::rec::StoreU64(rec, 0, link.GetSid());
  kuvcore::rec::StoreU64(rec, 8, clusters.GetSid());
  kuvcore::rec::StoreU64(rec, 16, gen.GetSid());
  mngr->MarkDirty(lock);
  mngr->Unlock(lock);
  db.header()->SetGraphRoot(root);
}

void Verify(TestDb& db) {
  kuvcore::Pool* pool = db.pool();
  kuvcore::StructureMngr* mngr = db.dynamic();
  kuvcore::Extent* lock = nullptr;
  uint8_t* rec = static_cast<uint8_t*>(mngr->Lock(db.header()->GetGraphRoot(), lock));
  ASSERT_NE(nullptr, rec);
  ELink link(pool, mngr, kuvcore::rec::LoadU64(rec, 0));
  EdgeClusters clusters(pool, mngr, kuvcore::rec::LoadU64(rec, 8));
  OidGenerator gen(pool, mngr, kuvcore::rec::LoadU64(rec, 16));
  mngr->Unlock(lock);
  ASSERT_TRUE(link.IsOk() && clusters.IsOk() && gen.IsOk());

  auto sets = Sets();
  uint64_t pairs = 0;
  for (const auto& kv : sets) {
    std::vector<uint64_t> walked;
    ELink::Iterator it(&link, kv.first);
    for (uint64_t m = it.Current(); m != Bitmap::kNone; m = it.Next()) walked.push_back(m);
    ASSERT_EQ(std::vector<uint64_t>(kv.second.begin(), kv.second.end()), walked) << kv.first;
    pairs += kv.second.size();
  }
  EXPECT_EQ(pairs, link.Count());
  EXPECT_EQ(sets.size(), link.GetBitmapStore()->Count());

  EXPECT_EQ(5u, clusters.Count());
  for (uint64_t e = 0; e < kEdges; ++e) {
    EdgeEnds ends;
    ASSERT_TRUE(clusters.Get(EdgeOid(e), &ends));
    ASSERT_EQ(Removed(e) ? 0 : Tail(e), ends.tail) << e;
    ASSERT_EQ(Removed(e) ? 0 : e + 1024, ends.head) << e;
  }

  ASSERT_EQ(9000u, gen.Count());
  for (uint64_t b = 1; b <= 9000; b += 997) EXPECT_EQ(2 + (b - 1) % 3, gen.TypeOf(b * 1024 + 5)) << b;
  EXPECT_EQ(kEdges, gen.GetObjectStore()->Count(1));
  EXPECT_TRUE(gen.GetObjectStore()->Test_NoLock(1, EdgeOid(kEdges - 1)));
}

KUV_FILE_ROUND_TRIP_TESTS(EdgeStructuresFileTest, kFixture)

}  // namespace
}  // namespace kuvtest
