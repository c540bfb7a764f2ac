// Allocation failure while a rank index is made: NewIndex runs with its
// n-th allocation failing, for n = 0, 1, 2, ... until it runs clean. A
// failed creation reports a code, leaves no index, no catalogue entry and,
// for a session index, no record of the session's manager, and releases
// the lock; one that succeeds despite a failure ranks every node right.
// No log consumer is set: a consumer's own allocations would fail too.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "common/failing_alloc.h"
#include "common/test_util.h"
#include "core/base/value.h"
#include "core/graph/db_graph_impl.h"
#include "core/graph/graph_pool.h"
#include "core/graph/index_automatic_rank_edge_attribute.h"
#include "core/graph/kuv.h"
#include "core/graph/session.h"
#include "core/storage/structure_mngr_temp.h"
#include "graph/graph_env.h"

namespace kuvcore {
namespace {

namespace failing = kuvtest::failing_alloc;

TEST(RankIndexMemoryTest, AFailedCreationLeavesNothing) {
  kuvtest::TempDir dir;
  KUV kuv(kuvtest::SmallConfig(4));
  GraphPool* db = kuv.Create(kuvtest::Wide(dir.File("memory.kuv")).c_str(), L"memory");
  ASSERT_NE(db, nullptr);
  Session* s = db->NewSession();
  ASSERT_NE(s, nullptr);
  Graph* g = s->GetDbGraph();
  DbGraphImpl* impl = db->GetGraphImpl();
  const uint64_t node = g->NewNodeType(s, L"N");
  const uint64_t edge = g->NewEdgeType(s, L"E", true, false);
  const uint64_t w = g->NewAttribute(s, L"w", kLongType, Graph::Basic, edge);
  const uint64_t mine = g->NewAttribute(s, kLongType, Graph::Basic, edge);
  ASSERT_NE(mine, 0u);
  std::vector<uint64_t> nodes;
  for (int i = 0; i < 30; ++i) nodes.push_back(g->NewNode(s, node));
  // Node i has i edges valued 0 .. i - 1 towards node 0.
  for (int i = 0; i < 30; ++i) {
    for (int j = 0; j < i; ++j) {
      const uint64_t e = g->NewEdge(s, nodes[i], nodes[0], edge);
      Value v;
      v.SetLong(j);
      ASSERT_TRUE(g->SetAttribute(s, e, w, v));
      ASSERT_TRUE(g->SetAttribute(s, e, mine, v));
    }
  }
  const auto* mngr = static_cast<const StructureMngrTemp*>(s->GetStructureMngr());

  for (bool temporary : {true, false}) {
    SCOPED_TRACE(temporary ? "session index" : "persistent index");
    const uint64_t attribute = temporary ? mine : w;
    bool clean = false;
    int failures = 0;
    for (long n = 0; !clean && n < 5000; ++n) {
      const uint32_t records = mngr->CountRecords();
      failing::Arm(n);
      errno = 0;
      const uint64_t id = g->NewIndexAutomaticRankEdgeAttribute(s, L"r", temporary, attribute, 2, false, false, 4,
                                                                 nullptr);
      const int code = errno;
      failing::Disarm();
      clean = !failing::Fired();
      ASSERT_EQ(s->GetState(), TxLock::Unlocked);
      if (id == 0) {
        ++failures;
        EXPECT_NE(code, 0) << "allocation " << n;
        EXPECT_EQ(g->FindIndex(s, L"r"), 0u);
        std::vector<uint64_t> ids;
        g->GetIndexes(s, ids);
        EXPECT_TRUE(ids.empty());
        EXPECT_EQ(mngr->CountRecords(), records) << "allocation " << n;
        continue;
      }
      IndexAutomaticRankEdgeAttribute* r = impl->GetRankIndex(impl->GetIndexData(s, id));
      ASSERT_NE(r, nullptr);
      for (int i = 0; i < 30; ++i) {
        RankScore::RANK_DATA out[4];
        const uint32_t k = r->Extract(s, nodes[i], 4, out);
        ASSERT_EQ(k, static_cast<uint32_t>(i < 4 ? i : 4)) << "allocation " << n;
        for (uint32_t j = 0; j < k; ++j) EXPECT_EQ(out[j].GetLong(), i - 1 - static_cast<int64_t>(j));
      }
      ASSERT_TRUE(g->RemoveIndex(s, id));
    }
    EXPECT_TRUE(clean);
    EXPECT_GT(failures, 3);
  }
  delete s;
  delete db;
}

}  // namespace
}  // namespace kuvcore
