// A database flushed by one thread while another writes: tree inserts and
// bitmap sets, each an operation behind the write gate, beside a thread that
// flushes the whole database (pools, then the header) in a loop. No page may
// be read by the flush while the writer changes it, and the file afterwards
// holds every change.
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/index/bitmap.h"
#include "core/index/bplus_tree.h"
#include "storage/db_env.h"

namespace kuvtest {
namespace {

using Tree = kuvcore::BPlusTree<unsigned long long, unsigned long long, kuvcore::Compare<unsigned long long>>;
using kuvcore::Bitmap;

unsigned long long KeyOf(int i) { return static_cast<unsigned long long>(i) * 0x9E3779B97F4A7C15ull; }

TEST(FlushThreadsTest, FlushBesideAWriterWritesWholePages) {
  TempDir dir;
  const std::string path = dir.File("flush.kuv");
  // At least this many operations, and on until the flusher has run a few
  // times beside them.
  const int kOps = 6000;
  int ops = 0;
  uint64_t treeSid, bitmapSid, bitmapId;
  {
    TestDb db;
    ASSERT_TRUE(db.Open(path, true, 8));
    Tree tree(db.pool(), db.dynamic(), kuvcore::kNoSid);
    Bitmap bm(db.pool(), db.dynamic(), kuvcore::kNoSid);
    ASSERT_TRUE(tree.IsOk());
    ASSERT_TRUE(bm.IsOk());
    bitmapId = bm.Create();
    ASSERT_NE(bitmapId, Bitmap::kNone);
    treeSid = tree.GetSid();
    bitmapSid = bm.GetSid();
    std::atomic<bool> done{false};
    std::atomic<int> flushes{0};
    std::thread flusher([&] {
      while (!done) {
        EXPECT_TRUE(db.Flush());
        ++flushes;
        std::this_thread::yield();
      }
    });
    for (; ops < kOps || (flushes.load() < 3 && ops < 100 * kOps); ++ops) {
      kuvcore::WriteGate::Writer writing(db.cache()->GetWriteGate());
      unsigned long long v = ops;
      ASSERT_TRUE(tree.Insert(KeyOf(ops), &v));
      ASSERT_TRUE(bm.Set_NoLock(bitmapId, 1024 + static_cast<uint64_t>(ops) * 37));
    }
    done = true;
    flusher.join();
    EXPECT_GE(flushes.load(), 3);
  }
  TestDb db;
  ASSERT_TRUE(db.Open(path, false, 8));
  Tree tree(db.pool(), db.dynamic(), treeSid);
  Bitmap bm(db.pool(), db.dynamic(), bitmapSid);
  ASSERT_TRUE(tree.IsOk());
  ASSERT_TRUE(bm.IsOk());
  std::string why;
  ASSERT_TRUE(tree.CheckStructure(&why)) << why;
  EXPECT_EQ(tree.Count(), uint64_t(ops));
  EXPECT_EQ(bm.Count(bitmapId), uint64_t(ops));
  for (int i = 0; i < ops; i += 97) {
    unsigned long long v = ~0ull;
    ASSERT_TRUE(tree.GetValue(KeyOf(i), v));
    EXPECT_EQ(v, static_cast<unsigned long long>(i));
    EXPECT_TRUE(bm.Test_NoLock(bitmapId, 1024 + static_cast<uint64_t>(i) * 37));
  }
}

}  // namespace
}  // namespace kuvtest
