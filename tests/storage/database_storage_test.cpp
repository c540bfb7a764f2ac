// A database's storage: the file must still be what was checked once the
// storage holds its lock, a session's temporary side comes and goes without
// leaving frames behind, and a failed open leaves no temporary file.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/test_util.h"
#include "core/base/record.h"
#include "core/storage/cache.h"
#include "core/storage/database_storage.h"
#include "core/storage/pool_temporary.h"
#include "core/storage/structure_mngr_temp.h"
#include "storage/db_env.h"

namespace kuvcore {
namespace {

void Patch(const std::string& path, long offset, uint32_t value) {
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  uint8_t b[4];
  rec::StoreU32(b, 0, value);
  std::fseek(f, offset, SEEK_SET);
  std::fwrite(b, 1, 4, f);
  std::fclose(f);
}

bool Exists(const std::string& path) {
  std::ifstream in(path);
  return in.good();
}

TEST(DatabaseStorageTest, FileChangedBeforeTheLockIsRefused) {
  kuvtest::TempDir dir;
  std::string path = dir.File("d.kuv");
  {
    kuvtest::TestDb db;
    ASSERT_TRUE(db.Open(path, true));
  }
  struct {
    long offset;
    uint32_t value;
  } cases[] = {{32, DbHeader::kPreviousMagic}, {40, 7}};  // magic, extent count
  for (auto& c : cases) {
    SCOPED_TRACE(c.offset);
    DatabaseStorage db("TestDb", StorageConfig(), CacheConfig(), EraserConfig());
    db.SetMemoryForBudget(kuvtest::TestDb::kMemory);
    String wpath;
    wpath.Set(path.c_str());
    bool upgrading = true;
    ASSERT_TRUE(db.Open(wpath, false, upgrading));
    EXPECT_FALSE(upgrading);
    std::ifstream in(path, std::ios::binary);
    std::vector<char> before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint32_t old = rec::LoadU32(before.data(), c.offset);
    Patch(path, c.offset, c.value);  // another writer between the reading and the lock
    errno = 0;
    EXPECT_FALSE(db.Init(false, upgrading));
    EXPECT_EQ(errno, 4);
    db.Close();
    EXPECT_FALSE(Exists(path + ".tmp"));
    Patch(path, c.offset, old);
  }
}

TEST(DatabaseStorageTest, SessionSideGivesBackItsFrames) {
  kuvtest::TempDir dir;
  kuvtest::TestDb db;
  ASSERT_TRUE(db.Open(dir.File("s.kuv"), true));
  uint32_t granted = db.cache()->GetGrantedFrames();
  uint32_t pools = db.cache()->CountPools();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(db.OpenSession());
    EXPECT_EQ(db.cache()->CountPools(), pools + 1);
    db.CloseSession();
    EXPECT_EQ(db.cache()->CountPools(), pools);
    EXPECT_EQ(db.cache()->GetGrantedFrames(), granted);
  }
  EXPECT_EQ(std::wstring(DatabaseStorage::TempPath(String(L"/a/b.kuv")).c_str()), L"/a/b.kuv.tmp");
}

}  // namespace
}  // namespace kuvcore
