// The header area's lock counts, changed by readers in several threads at
// once under a shared transaction lock.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/storage/structure_mngr_header.h"
#include "storage/db_env.h"

namespace kuvcore {
namespace {

TEST(HeaderAreaThreadsTest, LockCountsStayExactUnderConcurrentReaders) {
  kuvtest::TempDir dir;
  kuvtest::TestDb db;
  ASSERT_TRUE(db.Open(dir.File("h.kuv"), true));
  StructureMngrHeader m(db.header());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&m] {
      for (int i = 0; i < 20000; ++i) {
        Extent* h = nullptr;
        m.Lock(i % 4, h);
        m.Unlock(h);
      }
    });
  }
  Extent* held = nullptr;
  m.Lock(1, held);
  for (auto& t : threads) t.join();
  for (uint32_t s = 0; s < 4; ++s) EXPECT_EQ(m.GetLockCount(s), s == 1 ? 1u : 0u);
}

}  // namespace
}  // namespace kuvcore
