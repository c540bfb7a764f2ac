// Segments over a pool of two frames and a manager whose directory blocks
// hold four extent numbers, so that a dozen extents span several blocks and
// every page access may evict and read back.
#include <cerrno>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/record.h"
#include "core/storage/extent.h"
#include "core/storage/segment.h"
#include "core/storage/segment_eraser_persistent.h"
#include "storage/storage_env.h"

namespace kuvcore {
namespace {

using kuvtest::LogCapture;
using kuvtest::MemMngr;
using kuvtest::PoolEnv;

// Segments opened again by sid also come up with a type and page size of 0, so these arguments
// matter only when a segment is created.
const uint64_t kType = MakeExtentType(kKindSequence);

// Each test's segments keep their records in mngr_ and their pages in the pool of env_. Both are
// reached through raw pointers, so a segment must be gone before the environment it uses; as
// locals of the test body, segments die before the fixture's members.
class SegmentTest : public ::testing::Test {
 protected:
  // With kNoSid a new segment is created. With the sid of an existing one that segment is opened,
  // and pageSize may be 0 because the stored header supplies it.
  std::unique_ptr<Segment> Make(uint32_t pageSize, uint64_t sid = kNoSid) {
    std::unique_ptr<Segment> s(new Segment(&mngr_, sid, env_.pool.get(), pageSize, kType));
    return s;
  }
  // Gives the pin back at once, since the pool has only two frames. Returns kNoPage, or whatever
  // Alloc left in page, after reporting a failure. EXPECT is used because ASSERT cannot return
  // from a function with a result.
  uint64_t AllocPage(Segment* s) {
    Extent* e = nullptr;
    uint64_t page = Segment::kNoPage;
    void* p = s->Alloc(e, true, page);
    EXPECT_NE(p, nullptr);
    if (p != nullptr) s->Unpin(e);
    return page;
  }
  // The value goes to offset 8 because the first eight bytes of a page hold the free list link
  // once it is freed.
  void WritePage(Segment* s, uint64_t page, uint64_t value) {
    Extent* e = nullptr;
    void* p = s->Pin(page, true, e);
    ASSERT_NE(p, nullptr);
    rec::StoreU64(p, 8, value);
    s->Unpin(e);
  }
  uint64_t ReadPage(Segment* s, uint64_t page) {
    Extent* e = nullptr;
    void* p = s->Pin(page, false, e);
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return 0;
    uint64_t v = rec::LoadU64(p, 8);
    s->Unpin(e);
    return v;
  }

  MemMngr mngr_{32};  // four entries per directory block
  PoolEnv env_{2};
};

TEST_F(SegmentTest, PageLayoutByPageSize) {
  struct Case {
    // In each case slot times perExtent is 65520: 4368 * 15, 65520 * 1 and 16 * 4095. The last
    // page size is rounded up from 10 to a slot of 16.
    uint32_t pageSize, slot, perExtent;
  } cases[] = {{4368, 4368, 15}, {65520, 65520, 1}, {10, 16, 4095}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pageSize);
    auto s = Make(c.pageSize);
    ASSERT_TRUE(s->IsOk());
    EXPECT_EQ(s->GetSlotSize(), c.slot);
    EXPECT_EQ(s->GetPagesPerExtent(), c.perExtent);
    EXPECT_EQ(s->GetPageSize(), c.pageSize);
    // One page more than an extent holds, to cross into a second extent: 16 and 2 pages for the
    // first two cases. The third would need 4096, so it stops at 20 and stays in one extent.
    uint32_t n = c.perExtent > 20 ? 20 : c.perExtent + 1;
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_EQ(AllocPage(s.get()), i);
      EXPECT_EQ(s->CountExtents(), i / c.perExtent + 1);
    }
    EXPECT_EQ(s->CountPages(), n);
  }
}

TEST_F(SegmentTest, FreedPagesComeBackLastFirstAndClearRestartsAtZero) {
  auto s = Make(4368);
  for (int i = 0; i < 20; ++i) AllocPage(s.get());
  s->Free(3);
  s->Free(7);
  EXPECT_EQ(s->CountPages(), 18u);
  // The free list is a stack: 7 was freed last and comes back first, then 3.
  EXPECT_EQ(AllocPage(s.get()), 7u);
  EXPECT_EQ(AllocPage(s.get()), 3u);
  s->Clear();
  EXPECT_EQ(s->CountPages(), 0u);
  // Thirty pages fill exactly the two extents of 15 pages that the first 20 allocations made.
  for (uint64_t i = 0; i < 30; ++i) {
    EXPECT_EQ(AllocPage(s.get()), i);
    EXPECT_EQ(s->CountPages(), i + 1);
  }
  EXPECT_EQ(s->CountExtents(), 2u);  // Clear kept the extents
}

TEST_F(SegmentTest, AllocWithoutKeepingPinnedStillNamesThePage) {
  auto s = Make(65520);
  Extent* e = nullptr;
  uint64_t page = Segment::kNoPage;
  // A null result is no failure here: page tells whether the allocation worked. The extent is
  // named but not pinned, so the caller must not unpin it.
  EXPECT_EQ(s->Alloc(e, false, page), nullptr);
  EXPECT_EQ(page, 0u);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->GetPinCount(), 0u);
}

TEST_F(SegmentTest, DirectoryOverSeveralBlocksSurvivesReopen) {
  auto s = Make(65520);
  const uint32_t kExtents = 13;  // blocks of 4, 4, 4 and 1
  for (uint32_t i = 0; i < kExtents; ++i) {
    ASSERT_EQ(AllocPage(s.get()), i);
    WritePage(s.get(), i, 1000 + i);
  }
  EXPECT_EQ(s->CountDirectoryBlocks(), 4u);
  std::vector<uint64_t> numbers;
  // Taken while the segment is open, to compare with what the reopened directory yields.
  for (uint32_t i = 0; i < kExtents; ++i) numbers.push_back(s->GetExtentNumber(i));
  uint64_t sid = s->GetSid();
  uint32_t records = mngr_.CountRecords();  // header, table and four blocks
  EXPECT_EQ(records, 6u);
  s->StartDelete();
  // The segment holds a raw pointer to the pool, so it goes before the environment is reopened;
  // the next Make fetches the pool afresh.
  s.reset();
  env_.Reopen();

  s = Make(0, sid);
  ASSERT_TRUE(s->IsOk());
  EXPECT_EQ(s->CountExtents(), kExtents);
  EXPECT_EQ(s->CountDirectoryBlocks(), 4u);
  for (uint32_t i = 0; i < kExtents; ++i) {
    EXPECT_EQ(s->GetExtentNumber(i), numbers[i]);
    EXPECT_EQ(ReadPage(s.get(), i), 1000 + i);
  }
  // Growing after the reopen goes on in the last block.
  EXPECT_EQ(AllocPage(s.get()), kExtents);
  // The fourth block held one entry and now holds two, 4 + 4 + 4 + 2 for 14 extents.
  EXPECT_EQ(s->CountDirectoryBlocks(), 4u);

  // Erasing gives every extent back, last first, and every record with it.
  std::vector<uint32_t> before = env_.data.released;
  // Erase takes over the segment, hence release() and not get().
  SegmentEraserPersistent::Erase(s.release());
  std::vector<uint32_t> released(env_.data.released.begin() + before.size(),
                                 env_.data.released.end());
  ASSERT_EQ(released.size(), kExtents + 1u);
  // released[0] is the extent added after the reopen, whose number was not noted. The noted ones
  // follow backwards: i = 12 is at released[1], i = 0 at released[13].
  for (uint32_t i = 0; i < kExtents; ++i) EXPECT_EQ(released[kExtents - i], numbers[i]);
  EXPECT_EQ(mngr_.CountRecords(), 0u);
}

TEST_F(SegmentTest, ErasedExtentsAreReusedByTheNextSegment) {
  auto a = Make(65520);
  for (int i = 0; i < 6; ++i) AllocPage(a.get());
  std::vector<uint64_t> numbers;
  for (uint32_t i = 0; i < 6; ++i) numbers.push_back(a->GetExtentNumber(i));
  uint32_t count = env_.data.GetNumExtents();
  SegmentEraserPersistent::Erase(a.release());
  auto b = Make(65520);
  for (int i = 0; i < 6; ++i) AllocPage(b.get());
  EXPECT_EQ(env_.data.GetNumExtents(), count);  // the file did not grow
  // The numbers come back in the order the first segment had them, although erasing released them
  // last first.
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(b->GetExtentNumber(i), numbers[i]);
}

TEST_F(SegmentTest, ErasingAnEmptySegmentFreesItsRecords) {
  auto s = Make(4368);
  // Header and table only: a directory block is added with the first extent that needs one.
  EXPECT_EQ(mngr_.CountRecords(), 2u);
  SegmentEraserPersistent::Erase(s.release());
  EXPECT_EQ(mngr_.CountRecords(), 0u);
}

TEST_F(SegmentTest, FailedPinOfANewExtentLeavesNothingUnrecorded) {
  PoolEnv one(1);
  auto s = std::make_unique<Segment>(&mngr_, kNoSid, one.pool.get(), 65520, kType);
  // One page per extent, so four pages fill the first directory block and the next needs a second.
  for (uint32_t i = 0; i < 4; ++i) {
    Extent* e = nullptr;
    uint64_t page;
    ASSERT_NE(s->Alloc(e, true, page), nullptr);
    s->Unpin(e);  // dirty: the next new extent must write it back first
  }
  uint32_t fileExtents = one.data.GetNumExtents();
  one.data.fail_writes = true;
  Extent* e = nullptr;
  // Starts at a valid page number, so that the check below proves the failed Alloc set kNoPage
  // itself.
  uint64_t page = 0;
  EXPECT_EQ(s->Alloc(e, true, page), nullptr);  // needs a fifth extent and a second block
  EXPECT_EQ(page, Segment::kNoPage);
  EXPECT_EQ(s->CountExtents(), 4u);
  // The extent number taken for the failed attempt must not leave the file longer.
  EXPECT_EQ(one.data.GetNumExtents(), fileExtents);
  one.data.fail_writes = false;
  EXPECT_EQ(AllocPage(s.get()), 4u);  // the prepared block serves the retry
  EXPECT_EQ(s->CountDirectoryBlocks(), 2u);
  EXPECT_EQ(s->CountExtents(), 5u);
  uint64_t sid = s->GetSid();
  s.reset();
  s = std::make_unique<Segment>(&mngr_, sid, one.pool.get(), 0, 0);
  ASSERT_TRUE(s->IsOk());
  EXPECT_EQ(s->CountExtents(), 5u);
}

// A directory block prepared for an extent whose pin failed holds no entry:
// neither closing nor erasing the segment may leave it behind as a record.
TEST_F(SegmentTest, BlockPreparedForAFailedExtentIsNotLeftBehind) {
  for (bool erase : {false, true}) {
    SCOPED_TRACE(erase ? "erased" : "closed");
    PoolEnv one(1);
    // A manager of its own for each round, so the record counts start from zero.
    MemMngr mngr(32);
    auto s = std::make_unique<Segment>(&mngr, kNoSid, one.pool.get(), 65520, kType);
    for (uint32_t i = 0; i < 4; ++i) {
      Extent* e = nullptr;
      uint64_t page;
      ASSERT_NE(s->Alloc(e, true, page), nullptr);
      s->Unpin(e);
    }
    one.data.fail_writes = true;
    Extent* e = nullptr;
    uint64_t page;
    ASSERT_EQ(s->Alloc(e, true, page), nullptr);
    one.data.fail_writes = false;
    ASSERT_EQ(mngr.CountRecords(), 4u);  // header, table, full block, prepared block
    uint64_t sid = s->GetSid();
    if (erase) {
      SegmentEraserPersistent::Erase(s.release());
      EXPECT_EQ(mngr.CountRecords(), 0u);
      continue;
    }
    s->StartDelete();
    s.reset();
    // Closing dropped the prepared block, leaving header, table and the full block.
    EXPECT_EQ(mngr.CountRecords(), 3u);
    s = std::make_unique<Segment>(&mngr, sid, one.pool.get(), 0, 0);
    ASSERT_TRUE(s->IsOk());
    EXPECT_EQ(s->CountExtents(), 4u);
    Extent* e5 = nullptr;
    ASSERT_NE(s->Alloc(e5, true, page), nullptr);  // a fresh block serves the fifth
    s->Unpin(e5);
    EXPECT_EQ(page, 4u);
    EXPECT_EQ(s->CountDirectoryBlocks(), 2u);
    SegmentEraserPersistent::Erase(s.release());
    EXPECT_EQ(mngr.CountRecords(), 0u);
  }
}

// Corrupted stored values are refused with code 4, before anything reads
// through them.
TEST_F(SegmentTest, CorruptedHeaderOrDirectoryIsRefused) {
  LogCapture capture;
  auto s = Make(65520);
  // Six extents of one page each: four entries in the first block, two in the second.
  for (int i = 0; i < 6; ++i) AllocPage(s.get());
  uint64_t sid = s->GetSid();
  s->StartDelete();
  s.reset();
  Extent* h = nullptr;
  // The records are edited in place, after the segment is closed. The header starts with the sid
  // of the table, and the table's second entry, at offset 8, is the sid of the second block.
  uint8_t* header = static_cast<uint8_t*>(mngr_.Lock(sid, h));
  uint8_t* table = static_cast<uint8_t*>(mngr_.Lock(rec::LoadU64(header, 0), h));
  uint8_t* block1 = static_cast<uint8_t*>(mngr_.Lock(rec::LoadU64(table, 8), h));

  // Each value lies just outside what six extents in two blocks allow: 9 extents exceed 2 * 4
  // entries, 20 would need five blocks, page 6 follows the last page 5, and 7 pages exceed 6. The
  // flag u32 gives the width of the field, so that a store does not spill into its neighbour.
  struct Case {
    const char* what;
    uint8_t* where;
    size_t offset;
    uint64_t value;
    bool u32;
  } cases[] = {
      {"extent count beyond the blocks", header, Segment::kOffNumExtents, 9, true},
      {"extent count beyond the table", header, Segment::kOffNumExtents, 4 * 5, true},
      {"entry of 2^32", block1, 8, uint64_t{1} << 32, false},
      {"page size 0", header, Segment::kOffPageSize, 0, true},
      {"free page out of range", header, Segment::kOffFirstFree, 6, false},
      {"pages in use beyond the extents", header, Segment::kOffPagesInUse, 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The old value is kept and put back, so every case meets one corruption alone.
    uint64_t old = c.u32 ? rec::LoadU32(c.where, c.offset) : rec::LoadU64(c.where, c.offset);
    if (c.u32) rec::StoreU32(c.where, c.offset, static_cast<uint32_t>(c.value));
    else rec::StoreU64(c.where, c.offset, c.value);
    errno = 0;
    auto r = Make(0, sid);
    EXPECT_FALSE(r->IsOk());
    EXPECT_EQ(errno, 4);
    // The refused segment is destroyed while the value is still corrupt, so closing has to cope
    // with it too.
    r->StartDelete();
    r.reset();
    if (c.u32) rec::StoreU32(c.where, c.offset, static_cast<uint32_t>(old));
    else rec::StoreU64(c.where, c.offset, old);
  }
  EXPECT_TRUE(capture.HasSevere());

  // Opens again once all values are restored, so the refused attempts did no damage to the
  // records.
  auto r = Make(0, sid);
  ASSERT_TRUE(r->IsOk());
  // A page number beyond the extents is never pinned.
  Extent* e = nullptr;
  errno = 0;
  EXPECT_EQ(r->Pin(6, false, e), nullptr);
  EXPECT_EQ(errno, 4);
  EXPECT_EQ(e, nullptr);
  // A free list whose link leaves the segment stops the allocation.
  r->Free(2);
  void* p = r->Pin(2, true, e);
  ASSERT_NE(p, nullptr);
  // Page 2 is the head of the free list and its link now names page 99 of a segment with six
  // pages. Alloc has to read that link to find the next head.
  rec::StoreU64(p, 0, 99);
  r->Unpin(e);
  errno = 0;
  uint64_t page;
  EXPECT_EQ(r->Alloc(e, true, page), nullptr);
  EXPECT_EQ(errno, 4);
  EXPECT_EQ(page, Segment::kNoPage);
  // Six pages less the freed one: the refused allocation was not counted.
  EXPECT_EQ(r->CountPages(), 5u);
  r->StartDelete();
}

}  // namespace
}  // namespace kuvcore
