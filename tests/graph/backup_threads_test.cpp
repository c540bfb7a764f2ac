// Backups while another session writes: each backup holds the shared lock
// while the graph writes its part, so every document is one state of the
// graph: it restores, and its counts lie between those before and after.
// A storage dump runs beside the writer too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "graph/backup_env.h"

namespace kuvtest {
namespace {

TEST(BackupThreadsTest, BackupsBesideAWriter) {
  TempDir dir;
  BackupDb db(8);
  ASSERT_TRUE(db.Create(dir.File("a.kuv")));
  kuvcore::Graph* g = db.g();
  const uint64_t node = g->NewNodeType(db.s(), L"node");
  const uint64_t edge = g->NewEdgeType(db.s(), L"edge", true, true);
  const uint64_t first = g->NewNode(db.s(), node);
  kuvcore::Session* writer = db.NewSession();
  ASSERT_NE(nullptr, writer);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> written{0};
  std::thread t([&] {
    uint64_t last = first;
    // A node and its edge in one transaction: a backup sees both or none.
    while (!stop.load()) {
      if (!writer->Begin()) break;
      const uint64_t n = g->NewNode(writer, node);
      const bool ok = n != 0 && g->NewEdge(writer, last, n, edge) != 0;
      if (!writer->Commit() || !ok) break;
      last = n;
      written.fetch_add(1);
    }
  });
  for (int i = 0; i < 4; ++i) {
    const uint64_t before = g->Nodes(db.s());
    const std::string doc = dir.File("b" + std::to_string(i) + ".gz");
    ASSERT_TRUE(db.Backup(doc));
    const uint64_t after = g->Nodes(db.s());
    ASSERT_TRUE(db.db()->DumpStorage(db.s(), Wide(dir.File("dump.txt")).c_str()));
    BackupDb copy;
    ASSERT_TRUE(copy.Restore(dir.File("c" + std::to_string(i) + ".kuv"), doc));
    const uint64_t nodes = copy.g()->Nodes(copy.s());
    EXPECT_LE(before, nodes);
    EXPECT_GE(after, nodes);
    // Every node but the first came with its edge.
    EXPECT_EQ(nodes - 1, copy.g()->Edges(copy.s()));
  }
  stop.store(true);
  t.join();
  EXPECT_GT(written.load(), 0u);
}

}  // namespace
}  // namespace kuvtest
