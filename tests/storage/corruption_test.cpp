// Damaged database files at the storage level: a file holding a heap of
// blocks, a segment of pages, records in the dynamic heap and a chain of
// freed extents is corrupted in many seeded ways (bytes, extent headers,
// the header record and area, records and directories, any word that
// addresses something), then reopened through a pool of three frames and
// read and written along every path. Nothing may crash, hang or trip the
// sanitizers, and every failure must carry a code.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "core/base/record.h"
#include "core/storage/buddy_mem.h"
#include "core/storage/segment.h"
#include "storage/corruption_env.h"
#include "storage/db_env.h"

namespace kuvtest {
namespace {

using kuvcore::BuddyMem;
using kuvcore::Extent;
using kuvcore::kNoSid;
using kuvcore::Segment;
namespace rec = kuvcore::rec;

const uint32_t kBlocks = 150;
const uint32_t kPages = 40;
const uint32_t kPageBytes = 4368;
const uint64_t kPageType = kuvcore::MakeExtentType(kuvcore::kKindBTree);
// Root record: heap sid, segment sid, sid of the record listing the blocks.
const uint32_t kRootBytes = 24;
const uint32_t kFrames = 3;

uint32_t BlockSize(uint32_t i) { return 4 + (i * 2654435761u) % 6000; }
uint8_t BlockByte(uint32_t i, uint32_t j) { return static_cast<uint8_t>(i * 31 + j * 7); }
bool Released(uint32_t i) { return i % 7 == 3; }

// The database every case starts from.
void Populate(TestDb& db) {
  kuvcore::StructureMngr* m = db.dynamic();
  uint64_t root = m->Alloc(kRootBytes);
  ASSERT_NE(root, kNoSid);
  BuddyMem heap(db.pool(), m, kNoSid);
  ASSERT_TRUE(heap.IsOk());
  std::vector<uint64_t> addresses;
  for (uint32_t i = 0; i < kBlocks; ++i) {
    uint64_t a;
    Extent* e;
    uint8_t* p = static_cast<uint8_t*>(heap.Alloc(BlockSize(i), a, e));
    ASSERT_NE(p, nullptr);
    for (uint32_t j = 0; j < BlockSize(i); ++j) p[j] = BlockByte(i, j);
    heap.UnpinPage(e);
    addresses.push_back(a);
  }
  for (uint32_t i = 0; i < kBlocks; ++i)
    if (Released(i)) {
      ASSERT_TRUE(heap.Release(addresses[i]));
    }
  Segment* seg = new Segment(m, kNoSid, db.pool(), kPageBytes, kPageType);
  ASSERT_TRUE(seg->IsOk());
  for (uint32_t p = 0; p < kPages; ++p) {
    Extent* e;
    uint64_t page;
    uint8_t* q = static_cast<uint8_t*>(seg->Alloc(e, true, page));
    ASSERT_NE(q, nullptr);
    for (uint32_t k = 0; k < kPageBytes / 8; ++k) rec::StoreU64(q, 8 * k, (uint64_t{p} << 32) | k);
    seg->Unpin(e);
  }
  seg->Free(5);
  seg->Free(17);
  uint64_t list = m->Alloc(kBlocks * 8);
  ASSERT_NE(list, kNoSid);
  Extent* h;
  uint8_t* r = static_cast<uint8_t*>(m->Lock(list, h));
  ASSERT_NE(r, nullptr);
  for (uint32_t i = 0; i < kBlocks; ++i) rec::StoreU64(r, 8 * i, addresses[i]);
  m->MarkDirty(h);
  m->Unlock(h);
  r = static_cast<uint8_t*>(m->Lock(root, h));
  ASSERT_NE(r, nullptr);
  rec::StoreU64(r, 0, heap.GetSid());
  rec::StoreU64(r, 8, seg->GetSid());
  rec::StoreU64(r, 16, list);
  m->MarkDirty(h);
  m->Unlock(h);
  db.header()->SetGraphRoot(root);
  uint64_t segSid = seg->GetSid();
  m->ReleaseSegment(segSid, seg, false);
  // A removed heap leaves its extents on the chain of freed extents.
  {
    BuddyMem gone(db.pool(), m, kNoSid);
    ASSERT_TRUE(gone.IsOk());
    for (int i = 0; i < 3; ++i) {
      uint64_t a;
      Extent* e;
      ASSERT_NE(gone.Alloc(65516, a, e), nullptr);
      gone.UnpinPage(e);
    }
    gone.SetRemoved();
  }
  ASSERT_NE(db.header()->GetTopFreeExtent(), 0xFFFFFFFFu);
}

// Reads and writes everything reachable from the root. With strict, the
// file is undamaged and everything must be found as written. With remove,
// the heap and the segment are removed at the end.
void Exercise(TestDb& db, Tally& t, bool strict, uint64_t fileBytes, bool remove) {
  kuvcore::StructureMngr* m = db.dynamic();
  uint64_t root = db.header()->GetGraphRoot();
  Extent* h = nullptr;
  errno = 0;
  uint8_t* r = static_cast<uint8_t*>(m->Lock(root, h));
  if (!t.Op(r != nullptr, "root lock")) return;
  uint64_t heapSid = rec::LoadU64(r, 0), segSid = rec::LoadU64(r, 8), list = rec::LoadU64(r, 16);
  m->Unlock(h);

  errno = 0;
  bool sound = db.dynamic()->GetHeap()->Check();
  if (strict) { EXPECT_TRUE(sound); }

  // The heap: every listed block, then allocations and releases.
  {
    errno = 0;
    BuddyMem heap(db.pool(), m, heapSid);
    if (t.Op(heap.IsOk(), "heap open")) {
      errno = 0;
      sound = heap.Check();
      if (strict) { EXPECT_TRUE(sound); }
      std::vector<uint64_t> addresses;
      errno = 0;
      uint8_t* l = static_cast<uint8_t*>(m->Lock(list, h));
      if (t.Op(l != nullptr, "list lock")) {
        uint32_t room = m->GetRecordCapacity(list);
        for (uint32_t i = 0; i < kBlocks && 8 * i + 8 <= room; ++i) addresses.push_back(rec::LoadU64(l, 8 * i));
        m->Unlock(h);
      }
      uint32_t found = 0;
      for (uint32_t i = 0; i < addresses.size(); ++i) {
        Extent* e;
        uint32_t bytes = 0;
        errno = 0;
        uint8_t* p = static_cast<uint8_t*>(heap.Pin(addresses[i], false, e, &bytes));
        if (strict) { EXPECT_EQ(p != nullptr, !Released(i)) << i; }
        if (p == nullptr) {
          if (!Released(i)) t.Op(false, "block pin");
          continue;
        }
        ++found;
        volatile uint32_t sum = 0;
        for (uint32_t j = 0; j < bytes; ++j) sum = sum + p[j];
        if (strict) {
          EXPECT_GE(bytes, BlockSize(i));
          for (uint32_t j = 0; j < BlockSize(i); ++j) ASSERT_EQ(p[j], BlockByte(i, j));
        }
        heap.UnpinPage(e);
        errno = 0;
        heap.BlockBytes(addresses[i]);
      }
      if (strict) { EXPECT_GT(found, kBlocks / 2); }
      // Grow a few blocks, free a few, take new ones.
      for (uint32_t i = 0; i < addresses.size(); i += 11) {
        Extent* e;
        uint64_t a = addresses[i];
        errno = 0;
        if (heap.Pin(a, true, e) == nullptr) continue;
        errno = 0;
        void* q = heap.Realloc(BlockSize(i) * 2 + 100, a, e);
        t.Op(q != nullptr, "realloc");
        heap.UnpinPage(e);
      }
      for (uint32_t i = 1; i < addresses.size(); i += 13) {
        errno = 0;
        bool ok = heap.Release(addresses[i]);
        if (strict) {
          EXPECT_EQ(ok, !Released(i));
        } else if (!Released(i)) {
          t.Op(ok, "release");
        }
      }
      for (uint32_t s : {16u, 500u, 9000u, 65516u}) {
        uint64_t a;
        Extent* e;
        errno = 0;
        void* q = heap.Alloc(s, a, e);
        if (t.Op(q != nullptr, "alloc")) heap.UnpinPage(e);
      }
      errno = 0;
      heap.Check();
      // Removal gives the extents its directory names to the free chain.
      if (remove) heap.SetRemoved();
    }
  }

  // The segment: its pages, then a page taken and pages freed.
  {
    errno = 0;
    Segment* seg = new Segment(m, segSid, db.pool(), 0, 0);
    if (t.Op(seg->IsOk(), "segment open")) {
      uint64_t pages = seg->CountAllocatedPages();
      if (strict) {
        EXPECT_EQ(seg->CountPages(), kPages - 2);
        EXPECT_EQ(seg->GetPageSize(), kPageBytes);
      }
      uint32_t size = seg->GetPageSize();
      uint64_t limit = fileBytes / (size == 0 ? 1 : size) + 16;
      for (uint64_t p = 0; p < pages && p < limit; ++p) {
        Extent* e;
        errno = 0;
        uint8_t* q = static_cast<uint8_t*>(seg->Pin(p, false, e));
        if (q == nullptr) {
          if (strict) { EXPECT_TRUE(p == 5 || p == 17) << p; }
          continue;
        }
        if (strict && p < kPages) { EXPECT_EQ(rec::LoadU64(q, 8), (p << 32) | 1); }
        volatile uint64_t sum = 0;
        for (uint32_t k = 0; k + 8 <= size && k < 65520; k += 512) sum = sum + rec::LoadU64(q, k);
        seg->Unpin(e);
      }
      for (int i = 0; i < 3; ++i) {
        Extent* e;
        uint64_t page = 0;
        errno = 0;
        void* q = seg->Alloc(e, true, page);
        if (t.Op(q != nullptr, "page alloc")) seg->Unpin(e);
      }
      seg->Free(0);
      seg->Free(pages + 3);
      seg->Free(~uint64_t{0});
    }
    m->ReleaseSegment(segSid, seg, remove && seg->IsOk());
  }

  // A new heap takes the freed extents first: the chain is followed.
  {
    errno = 0;
    BuddyMem fresh(db.pool(), m, kNoSid);
    if (t.Op(fresh.IsOk(), "new heap")) {
      for (int i = 0; i < 5; ++i) {
        uint64_t a;
        Extent* e;
        errno = 0;
        void* q = fresh.Alloc(65516, a, e);
        if (!t.Op(q != nullptr, "new heap alloc")) break;
        fresh.UnpinPage(e);
      }
      fresh.SetRemoved();
    }
  }
  errno = 0;
  db.dynamic()->GetHeap()->Check();
}

class StorageCorruptionTest : public CorruptionTest<kFrames> {
 protected:
  static void SetUpTestSuite() {
    TempDir dir;
    std::string path = dir.File("pristine.kuv");
    Build(path, Populate);
    if (HasFatalFailure()) return;
    image_ = new std::vector<uint8_t>(ReadBytes(path));
  }
  static void TearDownTestSuite() {
    delete image_;
    image_ = nullptr;
  }

  static std::vector<uint8_t>* image_;
};
std::vector<uint8_t>* StorageCorruptionTest::image_ = nullptr;

TEST_F(StorageCorruptionTest, UndamagedFileReadsBack) {
  ASSERT_NE(image_, nullptr);
  ASSERT_GT(image_->size(), 6u * kuvcore::kExtentBytes);
  std::string context = "undamaged";
  Tally t(&context, true);
  std::unique_ptr<TestDb> db = OpenImage(*image_, t);
  ASSERT_NE(db, nullptr);
  Exercise(*db, t, true, image_->size(), true);
}

TEST_F(StorageCorruptionTest, SeededDamageNeverCrashes) {
  ASSERT_NE(image_, nullptr);
  Run run = RunSeeds(*image_, 20, 600, 4, [](TestDb& db, Tally& t, uint64_t bytes, uint32_t seed, bool again) {
    Exercise(db, t, false, bytes, again || seed % 3 == 1);
  });
  // The damage reached the readers: some files are refused, many logs.
  EXPECT_GT(run.refused, 0u);
  EXPECT_GT(log_.severe.load(), 0u);
}

// A new extent takes a frame that held another extent, or memory never
// written: what the new owner leaves untouched must reach the file as
// zeros, never as those old bytes.
TEST(NewExtentTest, UnwrittenBytesReachTheFileAsZeros) {
  TempDir dir;
  std::string path = dir.File("zeros.kuv");
  std::vector<uint32_t> fresh;
  {
    TestDb db;
    ASSERT_TRUE(db.Open(path, true, 2));
    kuvcore::StructureMngr* m = db.dynamic();
    Segment* full = new Segment(m, kNoSid, db.pool(), kuvcore::kExtentPayloadBytes, kPageType);
    ASSERT_TRUE(full->IsOk());
    for (int i = 0; i < 4; ++i) {
      Extent* e;
      uint64_t page;
      uint8_t* q = static_cast<uint8_t*>(full->Alloc(e, true, page));
      ASSERT_NE(q, nullptr);
      std::memset(q, 0xAB, kuvcore::kExtentPayloadBytes);
      full->Unpin(e);
    }
    m->ReleaseSegment(full->GetSid(), full, false);
    Segment* sparse = new Segment(m, kNoSid, db.pool(), kPageBytes, kPageType);
    ASSERT_TRUE(sparse->IsOk());
    // Every page taken, only the first of each extent written.
    const uint32_t per = sparse->GetPagesPerExtent();
    for (uint32_t i = 0; i < 3 * per; ++i) {
      Extent* e;
      uint64_t page;
      uint8_t* q = static_cast<uint8_t*>(sparse->Alloc(e, true, page));
      ASSERT_NE(q, nullptr);
      if (page % per == 0) rec::StoreU64(q, 0, 1);
      sparse->Unpin(e);
    }
    for (uint32_t i = 0; i < sparse->CountExtents(); ++i) {
      fresh.push_back(static_cast<uint32_t>(sparse->GetExtentNumber(i)));
    }
    m->ReleaseSegment(sparse->GetSid(), sparse, false);
  }
  std::vector<uint8_t> bytes = ReadBytes(path);
  ASSERT_EQ(fresh.size(), 3u);
  for (uint32_t n : fresh) {
    SCOPED_TRACE(n);
    // The payload: the extent header's write time may hold any byte.
    const uint8_t* x = bytes.data() + size_t{n} * kuvcore::kExtentBytes + kuvcore::kExtentHeaderBytes;
    EXPECT_EQ(std::count(x, x + kuvcore::kExtentPayloadBytes, 0xAB), 0);
  }
  // The header extent past its used directory entries.
  const uint8_t* h = bytes.data() + 4096;
  EXPECT_EQ(std::count(h, h + (kuvcore::kExtentBytes - 4096), 0), kuvcore::kExtentBytes - 4096);
}

}  // namespace
}  // namespace kuvtest
