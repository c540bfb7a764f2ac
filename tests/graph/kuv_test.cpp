// The engine instance: its log lines from start to shutdown, its list of
// databases and the closing of what is left open.
#include <gtest/gtest.h>

#include <regex>

#include "common/test_util.h"
#include "core/graph/graph_pool.h"
#include "core/graph/kuv.h"
#include "core/graph/session.h"
#include "graph/graph_env.h"

namespace kuvcore {
namespace {

using kuvtest::Wide;

// The engine's and the databases' lines only.
std::vector<std::string> EngineLines(kuvtest::LogLines& log) {
  std::vector<std::string> out;
  // Searching backwards from position 0 can match only at the start of the line, which makes this
  // a prefix test.
  for (const std::string& l : log.Lines())
    if (l.rfind("KUV|", 0) == 0 || l.rfind("GraphPool|", 0) == 0) out.push_back(l);
  return out;
}

TEST(KUVTest, LogsFromStartToShutdownAndClosesInOpeningOrder) {
  kuvtest::TempDir dir;
  std::string a = dir.File("a.kuv"), b = dir.File("b.kuv");
  kuvtest::ScopedLog scoped;
  {
    // The inner scope destroys the engine before the log is read: its destructor closes both
    // databases, which the test never deletes, and writes the shutdown line.
    KUV kuv(kuvtest::SmallConfig());
    ASSERT_NE(kuv.Create(Wide(a), L"first"), nullptr);
    // With a null name the database is called after its file without the extension, here 'b' for
    // b.kuv.
    ASSERT_NE(kuv.Create(Wide(b), nullptr), nullptr);
    EXPECT_EQ(kuv.CountGraphPools(), 2u);
  }
  std::vector<std::string> lines = EngineLines(scoped.log);
  // One start line, one configuration line, two creations, a closed and a removed line for each of
  // two databases, and one shutdown make 1 + 1 + 2 + 4 + 1 = 9. It is an ASSERT because the
  // indexing below reaches lines[8].
  ASSERT_EQ(lines.size(), 9u);
  const std::string stamp = "[ 0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("KUV\\|40\\|\\*\\* START \\*\\* " + stamp)))
      << lines[0];
  EXPECT_EQ(lines[1].rfind("KUV|30|Configuration [kuv.io.pool.frame.size=1extents ", 0), 0u)
      << lines[1];
  EXPECT_EQ(lines[1].back(), ']');
  EXPECT_EQ(lines[2], "KUV|40|GraphPool 'first' has been created at " + a);
  EXPECT_EQ(lines[3], "KUV|40|GraphPool 'b' has been created at " + b);
  EXPECT_EQ(lines[4], "GraphPool|40|Closed " + a);
  EXPECT_EQ(lines[5], "GraphPool|50|Removed " + a + ".tmp");
  EXPECT_EQ(lines[6], "GraphPool|40|Closed " + b);
  EXPECT_EQ(lines[7], "GraphPool|50|Removed " + b + ".tmp");
  EXPECT_TRUE(std::regex_match(lines[8], std::regex("KUV\\|40\\|\\*\\* SHUTDOWN \\*\\* " + stamp)))
      << lines[8];
  EXPECT_FALSE(kuvtest::Exists(a + ".tmp"));
  EXPECT_FALSE(kuvtest::Exists(b + ".tmp"));

  // Logging off: not a line.
  kuvtest::ScopedLog off(LogLevel::kOff);
  {
    KUV kuv(kuvtest::SmallConfig());
    GraphPool* db = kuv.Open(Wide(a), false);
    ASSERT_NE(db, nullptr);
    delete db;
  }
  EXPECT_TRUE(off.log.Lines().empty());
}

TEST(KUVTest, FailedOpensLeaveNothingListed) {
  kuvtest::TempDir dir;
  std::string path = dir.File("g.kuv");
  KUV kuv(kuvtest::SmallConfig());
  // Cleared first, so that the 3 checked below must come from this call and not from an earlier
  // one.
  errno = 0;
  EXPECT_EQ(kuv.Open(Wide(dir.File("missing.kuv")), false), nullptr);
  EXPECT_EQ(errno, 3);
  EXPECT_EQ(kuv.CountGraphPools(), 0u);

  GraphPool* db = kuv.Create(Wide(path), nullptr);
  ASSERT_NE(db, nullptr);
  errno = 0;
  EXPECT_EQ(kuv.Open(Wide(path), true), nullptr);  // held under its lock
  EXPECT_EQ(errno, 3);
  // The refused second open must neither add an entry nor drop the one already open.
  EXPECT_EQ(kuv.CountGraphPools(), 1u);
  EXPECT_TRUE(kuvtest::Exists(path + ".tmp"));  // the open one's companion stays

  // While a session lives neither the database nor the engine may close.
  Session* s = db->NewSession();
  ASSERT_NE(s, nullptr);
  errno = 0;
  EXPECT_FALSE(kuv.CanClose());
  EXPECT_EQ(errno, 30);
  EXPECT_FALSE(db->CanClose());
  // The session goes first, then the database, then the engine; only with the session gone does
  // CanClose turn true.
  delete s;
  EXPECT_TRUE(kuv.CanClose());
  delete db;
  // Deleting a database directly also takes it off the engine's list.
  EXPECT_EQ(kuv.CountGraphPools(), 0u);
}

TEST(KUVTest, FailedRestoreLeavesTheNewFileClosed) {
  kuvtest::TempDir dir;
  std::string path = dir.File("r.kuv");
  KUV kuv(kuvtest::SmallConfig());
  // The dump file was never created, so Restore fails, yet the target database exists by then: the
  // Open below finds it without any Create in between.
  EXPECT_EQ(kuv.Restore(Wide(path), Wide(dir.File("none.json.gz"))), nullptr);
  EXPECT_EQ(kuv.CountGraphPools(), 0u);
  EXPECT_FALSE(kuvtest::Exists(path + ".tmp"));
  GraphPool* db = kuv.Open(Wide(path), true);  // a database, and no longer locked
  ASSERT_NE(db, nullptr);
  delete db;
}

}  // namespace
}  // namespace kuvcore
