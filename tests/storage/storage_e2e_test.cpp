// End to end, in the database object's place: a database file and its
// temporary companion are created, structures are allocated in the dynamic
// heap and their pages written through a pool of three frames, the file is
// closed and reopened and everything is found again. The same fixture is
// left for the other pointer width's build, which opens it (KUV_CROSS_DIR).
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/base/record.h"
#include "core/storage/buddy_mem.h"
#include "core/storage/segment.h"
#include "storage/db_env.h"

namespace kuvcore {
namespace {

using kuvtest::TestDb;

const uint32_t kBlocks = 300;
const uint32_t kPages = 40;
const uint64_t kTreeType = MakeExtentType(kKindBTree);
const char* const kFixture = "storage_e2e.kuv";

// Root record: heap sid, segment sid, sid of the record listing the blocks.
const uint32_t kRootBytes = 24;

uint32_t BlockSize(uint32_t i) {
  std::mt19937 rng(7 + i);
  return 4 + rng() % 6000;
}
uint8_t BlockByte(uint32_t i, uint32_t j) { return static_cast<uint8_t>(i * 31 + j * 7); }
uint64_t PageWord(uint32_t p, uint32_t k) { return (uint64_t{p} << 32) | (k * 2654435761u); }

void Populate(TestDb& db) {
  StructureMngr* m = db.dynamic();
  uint64_t root = m->Alloc(kRootBytes);
  ASSERT_NE(root, kNoSid);
  auto heap = std::make_unique<BuddyMem>(db.pool(), m, kNoSid);
  ASSERT_TRUE(heap->IsOk());
  uint64_t list = m->Alloc(kBlocks * 8);
  ASSERT_NE(list, kNoSid);
  std::vector<uint64_t> addresses;
  for (uint32_t i = 0; i < kBlocks; ++i) {
    uint64_t a;
    Extent* e;
    uint8_t* p = static_cast<uint8_t*>(heap->Alloc(BlockSize(i), a, e));
    ASSERT_NE(p, nullptr);
    for (uint32_t j = 0; j < BlockSize(i); ++j) p[j] = BlockByte(i, j);
    heap->UnpinPage(e);
    addresses.push_back(a);
  }
  auto seg = std::make_unique<Segment>(m, kNoSid, db.pool(), 4368, kTreeType);
  ASSERT_TRUE(seg->IsOk());
  for (uint32_t p = 0; p < kPages; ++p) {
    Extent* e;
    uint64_t page;
    uint8_t* q = static_cast<uint8_t*>(seg->Alloc(e, true, page));
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(page, p);
    for (uint32_t k = 0; k < 4368 / 8; ++k) rec::StoreU64(q, 8 * k, PageWord(p, k));
    seg->Unpin(e);
  }
  Extent* h;
  uint8_t* r = static_cast<uint8_t*>(m->Lock(list, h));
  ASSERT_NE(r, nullptr);
  for (uint32_t i = 0; i < kBlocks; ++i) rec::StoreU64(r, 8 * i, addresses[i]);
  m->MarkDirty(h);
  m->Unlock(h);
  r = static_cast<uint8_t*>(m->Lock(root, h));
  rec::StoreU64(r, 0, heap->GetSid());
  rec::StoreU64(r, 8, seg->GetSid());
  rec::StoreU64(r, 16, list);
  m->MarkDirty(h);
  m->Unlock(h);
  db.header()->SetGraphRoot(root);
  // Closing without removal keeps everything in the file.
  uint64_t segSid = seg->GetSid();
  m->ReleaseSegment(segSid, seg.release(), false);
  heap.reset();
  // A session comes and goes meanwhile; none of it reaches the database.
  ASSERT_TRUE(db.OpenSession());
  {
    BuddyMem temp(db.session_pool, db.session_mngr, kNoSid);
    ASSERT_TRUE(temp.IsOk());
    for (int i = 0; i < 20; ++i) {
      uint64_t a;
      Extent* e;
      ASSERT_NE(temp.Alloc(30000, a, e), nullptr);
      temp.UnpinPage(e);
    }
  }
  db.CloseSession();
}

void Verify(TestDb& db) {
  StructureMngr* m = db.dynamic();
  uint64_t root = db.header()->GetGraphRoot();
  Extent* h;
  uint8_t* r = static_cast<uint8_t*>(m->Lock(root, h));
  ASSERT_NE(r, nullptr);
  uint64_t heapSid = rec::LoadU64(r, 0), segSid = rec::LoadU64(r, 8), list = rec::LoadU64(r, 16);
  m->Unlock(h);
  BuddyMem heap(db.pool(), m, heapSid);
  ASSERT_TRUE(heap.IsOk());
  EXPECT_TRUE(heap.Check());
  EXPECT_TRUE(db.dynamic()->GetHeap()->Check());
  r = static_cast<uint8_t*>(m->Lock(list, h));
  ASSERT_NE(r, nullptr);
  for (uint32_t i = 0; i < kBlocks; ++i) {
    Extent* e;
    uint32_t room = 0;
    uint8_t* p = static_cast<uint8_t*>(heap.Pin(rec::LoadU64(r, 8 * i), false, e, &room));
    ASSERT_NE(p, nullptr) << i;
    ASSERT_GE(room, BlockSize(i));
    for (uint32_t j = 0; j < BlockSize(i); ++j) ASSERT_EQ(p[j], BlockByte(i, j)) << i << " " << j;
    heap.UnpinPage(e);
  }
  m->Unlock(h);
  auto seg = std::make_unique<Segment>(m, segSid, db.pool(), 0, 0);
  ASSERT_TRUE(seg->IsOk());
  EXPECT_EQ(seg->CountPages(), kPages);
  EXPECT_EQ(seg->GetExtentType(), kTreeType);
  for (uint32_t p = 0; p < kPages; ++p) {
    Extent* e;
    uint8_t* q = static_cast<uint8_t*>(seg->Pin(p, false, e));
    ASSERT_NE(q, nullptr);
    for (uint32_t k = 0; k < 4368 / 8; ++k) ASSERT_EQ(rec::LoadU64(q, 8 * k), PageWord(p, k));
    seg->Unpin(e);
  }
  m->ReleaseSegment(segSid, seg.release(), false);
}

TEST(StorageEndToEndTest, CloseReopenFindsEverything) {
  kuvtest::TempDir dir;
  std::string path = dir.File("db.kuv");
  {
    TestDb db;
    ASSERT_TRUE(db.Open(path, true, 3, L"e2e"));
    Populate(db);
    if (HasFatalFailure()) return;
  }
  struct stat st;
  EXPECT_EQ(stat((path + ".tmp").c_str(), &st), -1);  // the companion went with the close
  TestDb db;
  ASSERT_TRUE(db.Open(path, false, 3));
  EXPECT_EQ(std::wstring(db.header()->GetAlias().c_str()), L"e2e");
  Verify(db);
  if (HasFatalFailure()) return;
  // Removing the heap gives its extents to the next structure.
  uint64_t root = db.header()->GetGraphRoot();
  Extent* h;
  uint8_t* r = static_cast<uint8_t*>(db.dynamic()->Lock(root, h));
  uint64_t heapSid = rec::LoadU64(r, 0);
  db.dynamic()->Unlock(h);
  uint32_t before = db.data()->GetNumExtents();
  {
    BuddyMem heap(db.pool(), db.dynamic(), heapSid);
    ASSERT_TRUE(heap.IsOk());
    heap.SetRemoved();
  }
  EXPECT_NE(db.header()->GetTopFreeExtent(), 0xFFFFFFFFu);
  BuddyMem fresh(db.pool(), db.dynamic(), kNoSid);
  uint64_t a;
  Extent* e;
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(fresh.Alloc(65516, a, e), nullptr);
    fresh.UnpinPage(e);
  }
  EXPECT_EQ(db.data()->GetNumExtents(), before);
}

// The fixture for the other width's build: written by every build, read
// from the other width's folder when an earlier build of the run left it.
TEST(StorageEndToEndTest, CrossBuildWritesFixture) {
  if (kuvtest::CrossDir().empty()) GTEST_SKIP() << "KUV_CROSS_DIR not set";
  kuvtest::TempDir dir;
  std::string path = dir.File(kFixture);
  {
    TestDb db;
    ASSERT_TRUE(db.Open(path, true, 3, L"cross"));
    Populate(db);
    if (HasFatalFailure()) return;
  }
  ASSERT_TRUE(kuvtest::PublishCrossFixture(path, kFixture));
}

TEST(StorageEndToEndTest, CrossBuildReadsOtherWidthsFixture) {
  std::string other = std::string(kuvtest::BuildBits()) == "32" ? "64" : "32";
  std::string fixture = kuvtest::OtherWidthFixture(kFixture);
  if (fixture.empty()) GTEST_SKIP() << "no fixture from the " << other << "-bit build yet";
  kuvtest::TempDir dir;
  std::string path = dir.File(kFixture);
  ASSERT_TRUE(kuvtest::CopyFile(fixture, path));
  TestDb db;
  ASSERT_TRUE(db.Open(path, false, 3));
  EXPECT_EQ(std::wstring(db.header()->GetAlias().c_str()), L"cross");
  uint8_t endian, word, os;
  db.header()->GetBuildPlatform(endian, word, os);
  EXPECT_EQ(word, other == "64" ? 1 : 0);  // written by the other width
  Verify(db);
}

}  // namespace
}  // namespace kuvcore
