// Round trips of a seeded graph through backup documents: backup, restore,
// backup again; the restored graph answers as the source did (also after a
// reopen through few frames), the second document is the first once ids
// are mapped (python's json module compares them and checks each one's
// form and counts), a restore of the second gives it back byte for byte;
// and across builds, both widths write the same text and each restores the
// other's document.
#include <gtest/gtest.h>

#include <string>

#include "graph/backup_env.h"

namespace kuvtest {
namespace {

const uint64_t kSeed = 27;
const int kNodes = 3000;
const int kEdges = 7000;

// The counts the document reader prints for a snapshot: each type's
// objects in name order, nodes then edges.
std::string Counts(const Snapshot& s) {
  std::string nodes, edges;
  for (const auto& t : s.types) {
    std::string& to = t.second.compare(0, 4, "node") == 0 ? nodes : edges;
    // The reader prints names as the document has them (UTF-8).
    to += (to.empty() ? "" : " ") + t.first + "=" + std::to_string(s.objects.at(t.first).size());
  }
  // Then the ranked lists of all indexes.
  size_t lists = 0;
  for (const auto& r : s.ranks) lists += r.first.find('/') != std::string::npos ? 1 : 0;
  return nodes + " " + edges + " ranks=" + std::to_string(lists);
}

TEST(BackupRoundTripTest, BackupRestoreBackup) {
  TempDir dir;
  Snapshot source;
  {
    BackupDb db;
    ASSERT_TRUE(db.Create(dir.File("a.kuv"), L"round"));
    BuildGraph(db, kSeed, kNodes, kEdges);
    if (HasFatalFailure()) return;
    source = Take(db);
    ASSERT_TRUE(db.Backup(dir.File("first.gz")));
  }
  ASSERT_EQ(source.types.size(), 8u);
  // Five persistent indexes, each with lists; the session's stays out.
  for (const char* index : {"since out", "weight in", "weight best", "stars \xc3\xa9", "stars in"}) {
    ASSERT_EQ(1u, source.ranks.count(index)) << index;
    const std::string lists = index + std::string("/");
    const auto first = source.ranks.lower_bound(lists);
    EXPECT_TRUE(first != source.ranks.end() && first->first.compare(0, lists.size(), lists) == 0) << index;
  }
  {
    BackupDb copy(2);
    ASSERT_TRUE(copy.Restore(dir.File("b.kuv"), dir.File("first.gz")));
    EXPECT_TRUE(source == Take(copy)) << Describe(source) << Describe(Take(copy));
    ASSERT_TRUE(copy.Backup(dir.File("second.gz")));
  }
  {
    BackupDb reopened(2);
    ASSERT_TRUE(reopened.Open(dir.File("b.kuv")));
    EXPECT_TRUE(source == Take(reopened));
  }
  BackupDb third(2);
  ASSERT_TRUE(third.Restore(dir.File("c.kuv"), dir.File("second.gz")));
  ASSERT_TRUE(third.Backup(dir.File("third.gz")));
  const std::string second = ReadGzip(dir.File("second.gz"));
  EXPECT_EQ(second, ReadGzip(dir.File("third.gz")));
  // Types were renumbered: the documents differ as texts.
  EXPECT_NE(ReadGzip(dir.File("first.gz")), second);

  if (!HavePython()) GTEST_SKIP() << "no python3";
  for (const char* doc : {"first.gz", "second.gz"}) {
    SCOPED_TRACE(doc);
    const std::string got = RunPython(dir, kDocumentReader, std::string("check ") + dir.File(doc) + " round");
    EXPECT_EQ(Counts(source), got);
  }
  const std::string same =
      RunPython(dir, kDocumentReader, "compare " + dir.File("first.gz") + " " + dir.File("second.gz"));
  // The session attribute stays out.
  EXPECT_EQ("equal types=8 attributes=19", same);
}

// One width writes the seeded graph's document; the other compares it with
// its own and restores it.
TEST(BackupCrossBuildTest, WritesTheDocument) {
  if (CrossDir().empty()) GTEST_SKIP() << "KUV_CROSS_DIR not set";
  TempDir dir;
  BackupDb db;
  ASSERT_TRUE(db.Create(dir.File("a.kuv"), L"round"));
  BuildGraph(db, kSeed, kNodes, kEdges);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(db.Backup(dir.File("graph_backup.gz")));
  ASSERT_TRUE(PublishCrossFixture(dir.File("graph_backup.gz"), "graph_backup.gz"));
}

TEST(BackupCrossBuildTest, RestoresTheOtherWidthsDocument) {
  const std::string other = OtherWidthFixture("graph_backup.gz");
  if (other.empty()) GTEST_SKIP() << "no document from the other width's build";
  TempDir dir;
  Snapshot source;
  {
    BackupDb db;
    ASSERT_TRUE(db.Create(dir.File("a.kuv"), L"round"));
    BuildGraph(db, kSeed, kNodes, kEdges);
    if (HasFatalFailure()) return;
    source = Take(db);
    ASSERT_TRUE(db.Backup(dir.File("own.gz")));
  }
  EXPECT_EQ(ReadGzip(dir.File("own.gz")), ReadGzip(other));
  ASSERT_TRUE(CopyFile(other, dir.File("other.gz")));
  BackupDb copy;
  ASSERT_TRUE(copy.Restore(dir.File("b.kuv"), dir.File("other.gz")));
  EXPECT_TRUE(source == Take(copy));
}

}  // namespace
}  // namespace kuvtest
