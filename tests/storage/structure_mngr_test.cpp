// The three structure managers: record semantics of each, the fixed sids
// of the header area, and the dynamic heap's last extent.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/base/record.h"
#include "core/storage/buddy_mem.h"
#include "storage/db_env.h"
#include "storage/storage_env.h"

namespace kuvcore {
namespace {

using kuvtest::LogCapture;
using kuvtest::TestDb;

TEST(StructureMngrTempTest, ResizeKeepsBytesAndLiveCount) {
  StructureMngrTemp m(nullptr);
  EXPECT_TRUE(m.IsEmpty());
  uint64_t sid = m.Alloc(16);
  ASSERT_NE(sid, kNoSid);
  EXPECT_EQ(m.CountRecords(), 1u);
  Extent* h = nullptr;
  uint8_t* p = static_cast<uint8_t*>(m.Lock(sid, h));
  std::memcpy(p, "0123456789abcdef", 16);
  uint64_t same = sid;
  EXPECT_EQ(m.Resize(same, h, 10), p);  // no larger than the capacity
  uint8_t* q = static_cast<uint8_t*>(m.Resize(same, h, 4000));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(same, sid);  // sid and handle unchanged
  EXPECT_EQ(std::memcmp(q, "0123456789abcdef", 16), 0);
  EXPECT_EQ(m.GetRecordCapacity(sid), 4000u);
  m.Unlock(h);
  EXPECT_EQ(h, nullptr);
  m.Release(sid);
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_EQ(m.Resize(same, h, 65517), nullptr);  // beyond MaxSize, refused before use
}

// Random records of every size against a model of their bytes: small ones
// come from the manager's chunks and are reused, larger ones stand alone,
// growth moves bytes but never a sid. Records left alive go with the
// manager (the sanitizer build checks that nothing leaks).
TEST(StructureMngrTempTest, RecordsKeepTheirBytesAgainstAModel) {
  StructureMngrTemp m(nullptr);
  std::mt19937 rng(12345);
  std::map<uint64_t, std::vector<uint8_t>> model;
  auto fill = [&](uint64_t sid, uint32_t size) {
    Extent* h = nullptr;
    uint8_t* p = static_cast<uint8_t*>(m.Lock(sid, h));
    std::vector<uint8_t>& bytes = model[sid];
    bytes.resize(size);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    if (size > 0) std::memcpy(p, bytes.data(), size);  // an empty vector's data may be null
    m.Unlock(h);
  };
  auto holds = [](const void* p, const std::vector<uint8_t>& bytes, size_t n) {
    return n == 0 || std::memcmp(p, bytes.data(), n) == 0;
  };
  auto size = [&] {
    switch (rng() % 4) {
      case 0: return static_cast<uint32_t>(rng() % 17);
      case 1: return static_cast<uint32_t>(rng() % 200);
      case 2: return static_cast<uint32_t>(400 + rng() % 200);  // either side of the chunks' limit
      default: return static_cast<uint32_t>(rng() % 5000);
    }
  };
  for (int step = 0; step < 20000; ++step) {
    const uint32_t op = rng() % 8;
    if (op < 3 || model.empty()) {
      const uint32_t n = size();
      uint64_t sid = m.Alloc(n);
      ASSERT_NE(sid, kNoSid);
      ASSERT_EQ(model.count(sid), 0u) << "a live record handed out twice";
      EXPECT_EQ(m.GetRecordCapacity(sid), n > 0 ? n : 1u);
      fill(sid, n);
      continue;
    }
    auto it = model.begin();
    std::advance(it, rng() % model.size());
    const uint64_t sid = it->first;
    if (op < 5) {
      m.Release(sid);
      model.erase(it);
    } else if (op < 7) {
      const uint32_t old = static_cast<uint32_t>(it->second.size());
      const uint32_t n = old + rng() % 300;
      uint64_t same = sid;
      Extent* h = nullptr;
      m.Lock(sid, h);
      uint8_t* p = static_cast<uint8_t*>(m.Resize(same, h, n));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(same, sid);
      ASSERT_TRUE(holds(p, it->second, old)) << "growth lost bytes";
      EXPECT_GE(m.GetRecordCapacity(sid), n);
      m.Unlock(h);
      if (n > old) fill(sid, n);
    } else {
      Extent* h = nullptr;
      const uint8_t* p = static_cast<const uint8_t*>(m.Lock(sid, h));
      ASSERT_TRUE(holds(p, it->second, it->second.size()));
      m.Unlock(h);
    }
    ASSERT_EQ(m.CountRecords(), model.size());
  }
  for (auto& [sid, bytes] : model) {
    Extent* h = nullptr;
    const uint8_t* p = static_cast<const uint8_t*>(m.Lock(sid, h));
    ASSERT_TRUE(holds(p, bytes, bytes.size()));
    m.Unlock(h);
  }
}

TEST(StructureMngrTempTest, TemporaryHeapGivesBackEverythingWhateverItsFlag) {
  kuvtest::PoolEnv env(2);
  EraserConfig config;
  SegmentEraserTemporary eraser(config);
  StructureMngrTemp m(&eraser);
  {
    BuddyMem heap(env.pool.get(), &m, kNoSid);
    ASSERT_TRUE(heap.IsOk());
    // No page yet: no segment either, and no address is valid.
    EXPECT_EQ(heap.GetSegment(), nullptr);
    EXPECT_EQ(m.CountRecords(), 1u);
    uint64_t a;
    Extent* e;
    errno = 0;
    EXPECT_EQ(heap.Pin(1, false, e), nullptr);
    EXPECT_EQ(errno, 4);
    ASSERT_NE(heap.Alloc(65516, a, e), nullptr);
    heap.UnpinPage(e);
    ASSERT_NE(heap.Alloc(65516, a, e), nullptr);
    heap.UnpinPage(e);
    EXPECT_FALSE(m.IsEmpty());
  }  // not removed
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_EQ(env.data.released.size(), 2u);
  EXPECT_EQ(env.holes.CountFree(), 2u);
}

class HeaderAreaTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db_.Open(dir_.File("h.kuv"), true)); }
  kuvtest::TempDir dir_;
  TestDb db_;
};

TEST_F(HeaderAreaTest, OnlyTheFourSlotsAreServed) {
  // The dynamic heap holds slots 0 to 2 and has allocated no block yet.
  StructureMngrHeader m(db_.header());
  uint8_t* area = db_.header()->GetHeaderArea();
  Extent* h = nullptr;
  const uint32_t offsets[] = {0, 128, 176, 184};
  for (uint64_t sid = 0; sid < 4; ++sid) EXPECT_EQ(m.Lock(sid, h), area + offsets[sid]) << sid;
  LogCapture capture;
  for (uint64_t sid : {uint64_t{4}, uint64_t{1000}, kNoSid}) {
    errno = 0;
    EXPECT_EQ(m.Lock(sid, h), nullptr) << sid;
    EXPECT_EQ(errno, 4);
  }
  EXPECT_TRUE(capture.HasSevere());
  EXPECT_EQ(m.MaxSize(), 64768u);
  EXPECT_EQ(m.Alloc(64769), kNoSid);
  EXPECT_EQ(m.Alloc(8), 3u);
  EXPECT_EQ(m.Alloc(8), kNoSid);  // once per opening
  uint64_t sid = 3;
  EXPECT_EQ(m.Resize(sid, h, 64768), area + 184);
  EXPECT_EQ(m.Resize(sid, h, 64776), nullptr);
  sid = 2;
  EXPECT_EQ(m.Resize(sid, h, 16), nullptr);  // no second directory block
}

TEST_F(HeaderAreaTest, DynamicRecordsMoveWhenResized) {
  StructureMngrDynamic* d = db_.dynamic();
  uint64_t a = d->Alloc(20);
  uint64_t b = d->Alloc(20);  // a's upper buddy: a cannot grow in place
  Extent* h = nullptr;
  uint8_t* p = static_cast<uint8_t*>(d->Lock(a, h));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "record-a", 8);
  d->MarkDirty(h);
  uint64_t moved = a;
  uint8_t* q = static_cast<uint8_t*>(d->Resize(moved, h, 200));
  ASSERT_NE(q, nullptr);
  EXPECT_NE(moved, a);
  EXPECT_EQ(std::memcmp(q, "record-a", 8), 0);
  d->Unlock(h);
  EXPECT_EQ(d->GetRecordCapacity(a), 0u);  // the old sid names no record now
  d->Release(moved);
  d->Release(b);
  EXPECT_TRUE(d->IsEmpty());
  uint32_t v = 0;
  EXPECT_FALSE(d->IsUpgrading(v));
  StructureMngrDynamic up(db_.pool(), db_.header_mngr(), 9);
  ASSERT_TRUE(up.IsOk());
  EXPECT_TRUE(up.IsUpgrading(v));
  EXPECT_EQ(v, 9u);
}

// The heap's segment records at most 8096 extents in the header area. A
// file whose heap has them all (fabricated: the extents are never read)
// refuses the allocation that needs another, without stopping.
TEST(DynamicHeapTest, The8097thExtentFailsTheAllocation) {
  kuvtest::TempDir dir;
  std::string path = dir.File("full.kuv");
  {
    TestDb db;
    ASSERT_TRUE(db.Open(path, true));
  }
  std::vector<uint8_t> f;
  {
    std::ifstream in(path, std::ios::binary);
    f.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_EQ(f.size(), 65536u);
  uint8_t* seg = f.data() + 712;
  rec::StoreU64(seg, 8, 8096);        // pages in use
  rec::StoreU32(seg, 32, 8096);       // extents
  rec::StoreU64(f.data(), 760, 3);    // the directory block
  for (uint32_t i = 0; i < 8096; ++i) rec::StoreU64(f.data(), 768 + 8 * i, 1000 + i);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
  }
  TestDb db;
  ASSERT_TRUE(db.Open(path, false));
  EXPECT_EQ(db.dynamic()->GetHeap()->GetSegment()->CountExtents(), 8096u);
  LogCapture capture;
  errno = 0;
  EXPECT_EQ(db.dynamic()->Alloc(16), kNoSid);
  EXPECT_EQ(errno, 36);
  EXPECT_TRUE(capture.HasSevere());
  EXPECT_EQ(db.data()->GetNumExtents(), 1u);  // no extent was taken
  EXPECT_EQ(db.dynamic()->GetHeap()->GetSegment()->CountExtents(), 8096u);
}

}  // namespace
}  // namespace kuvcore
