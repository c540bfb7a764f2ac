// The buddy heap over a pool of two frames: the stored vectors, growth in
// place and by moving, refusal of bad addresses, and a random model test
// with byte patterns, a full check after every step and a reopen.
#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/record.h"
#include "core/storage/buddy_mem.h"
#include "core/storage/extent.h"
#include "core/storage/segment.h"
#include "storage/storage_env.h"

namespace kuvcore {
namespace {

using kuvtest::LogCapture;
using kuvtest::MemMngr;
using kuvtest::PoolEnv;

class BuddyMemTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(kNoSid); }
  void Open(uint64_t sid) {
    heap_.reset(new BuddyMem(env_.pool.get(), &mngr_, sid));
    ASSERT_TRUE(heap_->IsOk());
  }
  void Reopen() {
    uint64_t sid = heap_->GetSid();
    heap_.reset();
    env_.Reopen();
    Open(sid);
  }
  uint64_t Alloc(uint32_t bytes, uint8_t fill) {
    uint64_t a = BuddyMem::kNoAddress;
    Extent* e = nullptr;
    uint8_t* p = static_cast<uint8_t*>(heap_->Alloc(bytes, a, e));
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return a;
    std::fill(p, p + bytes, fill);
    heap_->UnpinPage(e);
    return a;
  }
  // Whether the block holds bytes of fill.
  bool Holds(uint64_t a, uint32_t bytes, uint8_t fill) {
    Extent* e = nullptr;
    uint32_t room = 0;
    uint8_t* p = static_cast<uint8_t*>(heap_->Pin(a, false, e, &room));
    if (p == nullptr || room < bytes) return false;
    bool ok = std::all_of(p, p + bytes, [fill](uint8_t b) { return b == fill; });
    heap_->UnpinPage(e);
    return ok;
  }
  uint64_t Head(uint32_t list) {
    Extent* e = nullptr;
    uint8_t* slot = static_cast<uint8_t*>(mngr_.Lock(heap_->GetSid(), e));
    uint64_t h = rec::LoadU64(slot, BuddyMem::Slot::kOffHeads + 8 * list);
    mngr_.Unlock(e);
    return h;
  }

  MemMngr mngr_{65516};
  PoolEnv env_{2};
  std::unique_ptr<BuddyMem> heap_;
};

TEST_F(BuddyMemTest, CalcWords) {
  struct {
    uint32_t bytes, words;
  } cases[] = {{1, 4}, {12, 4}, {13, 5}, {16, 5}, {17, 6}, {65516, 16380}};
  for (auto c : cases) EXPECT_EQ(BuddyMem::CalcWords(c.bytes), c.words) << c.bytes;
}

TEST_F(BuddyMemTest, FirstSmallBlockTakesTheCutEndOfPageZero) {
  uint64_t a = Alloc(4, 0xAB);
  EXPECT_EQ(a, 16377u);
  const uint32_t offsets[] = {0, 8192, 12288, 14336, 15360, 15872, 16128, 16256, 16320, 16352, 16368};
  for (uint32_t list = 12; list >= 2; --list) EXPECT_EQ(Head(list), offsets[12 - list]) << list;
  EXPECT_EQ(Head(13), BuddyMem::kNoAddress);
  EXPECT_EQ(Head(1), BuddyMem::kNoAddress);
  EXPECT_EQ(heap_->Bytes(), 16u);
  EXPECT_TRUE(heap_->Check());

  EXPECT_TRUE(heap_->Release(a));
  EXPECT_EQ(Head(13), 0u);
  for (uint32_t list = 0; list < 13; ++list) EXPECT_EQ(Head(list), BuddyMem::kNoAddress);
  EXPECT_EQ(heap_->Bytes(), 0u);
  EXPECT_TRUE(heap_->Check());
}

TEST_F(BuddyMemTest, LargestBlocksTakeAPageEach) {
  uint64_t a = Alloc(65516, 1);
  uint64_t b = Alloc(65516, 2);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 16385u);
  EXPECT_EQ(heap_->Bytes(), 2u * 16380 * 4);
  EXPECT_EQ(heap_->AllocatedUnits(), 2u * 16384);
  uint64_t c = 0;
  Extent* e = nullptr;
  errno = 0;
  EXPECT_EQ(heap_->Alloc(65517, c, e), nullptr);
  EXPECT_EQ(c, 0u);
  EXPECT_TRUE(heap_->Check());
  EXPECT_TRUE(Holds(a, 65516, 1));
  EXPECT_TRUE(Holds(b, 65516, 2));
}

// 60-byte blocks are order 3 (16 words). The first takes the page's cut
// end; the ones after it are placed as the splits below lay them out.
// Two frames serve many pages: a new page must not keep the bytes of the
// extent its frame held before, or they would reach the file.
TEST_F(BuddyMemTest, NewPagesStartZeroed) {
  for (int i = 0; i < 3; ++i) Alloc(65516, 0xEE);
  uint64_t a = Alloc(4, 0x11);
  ASSERT_EQ(a, 3u * 16384 + 16377);
  Extent* e = nullptr;
  const uint8_t* page = static_cast<const uint8_t*>(heap_->GetSegment()->Pin(3, false, e));
  ASSERT_NE(page, nullptr);
  const uint32_t size = heap_->GetSegment()->GetPageSize();
  size_t stale = std::count(page, page + size, 0xEE);
  heap_->GetSegment()->Unpin(e);
  EXPECT_EQ(stale, 0u);
}

TEST_F(BuddyMemTest, ReallocGrowsInPlaceOrMoves) {
  Extent* e = nullptr;
  ASSERT_EQ(Alloc(60, 0), 16353u);

  // Upper buddy free: the block keeps its address.
  uint64_t b = Alloc(60, 7);
  ASSERT_EQ(b, 16321u);  // its upper buddy 16336 went to list 3
  ASSERT_NE(heap_->Pin(b, false, e), nullptr);
  ASSERT_NE(heap_->Realloc(120, b, e), nullptr);
  heap_->UnpinPage(e);
  EXPECT_EQ(b, 16321u);
  EXPECT_EQ(heap_->BlockBytes(b), 31u * 4);
  EXPECT_TRUE(Holds(b, 60, 7));
  EXPECT_TRUE(heap_->Check());

  // Lower buddy free: the payload moves down within the page.
  uint64_t c = Alloc(60, 1);
  uint64_t d = Alloc(60, 2);
  ASSERT_EQ(c, 16257u);
  ASSERT_EQ(d, 16273u);  // c's upper buddy
  ASSERT_TRUE(heap_->Release(c));
  ASSERT_NE(heap_->Pin(d, false, e), nullptr);
  ASSERT_NE(heap_->Realloc(120, d, e), nullptr);
  heap_->UnpinPage(e);
  EXPECT_EQ(d, 16257u);
  EXPECT_TRUE(Holds(d, 60, 2));
  EXPECT_TRUE(heap_->Check());

  // No free buddy: a new block, the old one freed.
  uint64_t f = Alloc(60, 3);
  uint64_t g = Alloc(60, 4);
  ASSERT_EQ(f, 16289u);
  ASSERT_EQ(g, 16305u);  // f's upper buddy, in use
  uint64_t before = heap_->Bytes();
  ASSERT_NE(heap_->Pin(f, false, e), nullptr);
  uint64_t moved = f;
  ASSERT_NE(heap_->Realloc(120, moved, e), nullptr);
  heap_->UnpinPage(e);
  EXPECT_NE(moved, f);
  EXPECT_TRUE(Holds(moved, 60, 3));
  EXPECT_TRUE(Holds(g, 60, 4));
  EXPECT_EQ(heap_->Bytes(), before - 16 * 4 + 32 * 4);
  EXPECT_EQ(heap_->BlockBytes(f), 0u);  // free now
  EXPECT_TRUE(heap_->Check());
}

TEST_F(BuddyMemTest, FailedReallocLeavesTheOldBlock) {
  uint64_t a = Alloc(4, 9);  // the cut end, 16377
  uint64_t b = Alloc(4, 8);  // in a's lower buddy: a cannot grow in place
  ASSERT_EQ(a, 16377u);
  ASSERT_EQ(b, 16369u);
  Alloc(65516, 1);  // page 1, left dirty in the pool's second frame
  uint64_t bytes = heap_->Bytes();
  Extent* hold = nullptr;
  ASSERT_NE(heap_->Pin(a, false, hold), nullptr);
  // A new page needs page 1's frame, whose write-back fails.
  env_.data.fail_writes = true;
  uint64_t c = a;
  Extent* e = hold;
  EXPECT_EQ(heap_->Realloc(60000, c, e), nullptr);
  EXPECT_EQ(c, a);
  EXPECT_EQ(e, hold);
  EXPECT_EQ(hold->GetPinCount(), 1u);  // the caller's pin is kept
  heap_->UnpinPage(hold);
  env_.data.fail_writes = false;
  EXPECT_EQ(heap_->Bytes(), bytes);
  EXPECT_EQ(heap_->AllocatedUnits(), 2u * 16384);
  EXPECT_TRUE(Holds(a, 4, 9));
  EXPECT_TRUE(Holds(b, 4, 8));
  EXPECT_TRUE(heap_->Check());
}

TEST_F(BuddyMemTest, BadAddressesAreRefused) {
  LogCapture capture;
  uint64_t a = Alloc(100, 5);
  uint64_t b = Alloc(4, 6);
  ASSERT_TRUE(heap_->Release(b));
  uint64_t bytes = heap_->Bytes();
  const uint64_t bad[] = {
      b,                // already free
      16384 * 5 + 1,    // page beyond the heap
      16381,            // offset past the page's words in page 0
      a + 1,            // inside a live block
      0,                // the header word of page 0
      BuddyMem::kNoAddress,
  };
  for (uint64_t x : bad) {
    SCOPED_TRACE(x);
    errno = 0;
    EXPECT_FALSE(heap_->Release(x));
    EXPECT_EQ(errno, 4);
    Extent* e = nullptr;
    errno = 0;
    EXPECT_EQ(heap_->Pin(x, false, e), nullptr);
    EXPECT_EQ(errno, 4);
    uint64_t y = x;
    errno = 0;
    EXPECT_EQ(heap_->Realloc(200, y, e), nullptr);
    EXPECT_EQ(y, x);
  }
  EXPECT_EQ(heap_->Bytes(), bytes);
  EXPECT_TRUE(heap_->Check());
  EXPECT_TRUE(Holds(a, 100, 5));
  EXPECT_TRUE(capture.HasSevere());
  // A block released twice after merging with its buddy is refused too.
  uint64_t c = Alloc(60, 1);
  ASSERT_TRUE(heap_->Release(c));
  EXPECT_FALSE(heap_->Release(c));
  EXPECT_TRUE(heap_->Check());
}

TEST_F(BuddyMemTest, CorruptedFreeListIsNotFollowed) {
  LogCapture capture;
  Alloc(4, 1);
  Extent* e = nullptr;
  uint8_t* slot = static_cast<uint8_t*>(mngr_.Lock(heap_->GetSid(), e));
  rec::StoreU64(slot, BuddyMem::Slot::kOffHeads + 8 * 2, 16384 * 7);  // page 7 does not exist
  uint64_t a = 0;
  Extent* x = nullptr;
  errno = 0;
  EXPECT_EQ(heap_->Alloc(4, a, x), nullptr);
  EXPECT_EQ(errno, 4);
  rec::StoreU64(slot, BuddyMem::Slot::kOffHeads + 8 * 2, 16000);  // not a free block
  errno = 0;
  EXPECT_EQ(heap_->Alloc(4, a, x), nullptr);
  EXPECT_EQ(errno, 4);
  EXPECT_FALSE(heap_->Check());
  mngr_.Unlock(e);
}

TEST_F(BuddyMemTest, ClearKeepsThePages) {
  for (int i = 0; i < 5; ++i) Alloc(40000, static_cast<uint8_t>(i));
  EXPECT_EQ(heap_->AllocatedUnits(), 5u * 16384);
  heap_->Clear();
  EXPECT_EQ(heap_->Bytes(), 0u);
  EXPECT_EQ(Head(13), 4u * 16384);
  EXPECT_TRUE(heap_->Check());
  for (int i = 0; i < 5; ++i) Alloc(65516, 1);
  EXPECT_EQ(heap_->AllocatedUnits(), 5u * 16384);
}

// Random allocations, releases and growths against a map of live blocks:
// contents, disjointness and Check() after every step, then a reopen that
// finds the same state.
TEST_F(BuddyMemTest, RandomOperationsMatchAModel) {
  struct Live {
    uint32_t bytes;
    uint8_t fill;
  };
  std::map<uint64_t, Live> live;
  std::mt19937 rng(20240611);
  auto randomSize = [&rng]() -> uint32_t {
    return rng() % 10 == 0 ? 4 + rng() % 30000 : 4 + rng() % 4093;
  };
  uint8_t nextFill = 1;
  for (int step = 0; step < 1500; ++step) {
    SCOPED_TRACE(step);
    uint32_t op = rng() % 10;
    if (live.empty() || op < 5) {
      uint32_t bytes = randomSize();
      uint8_t fill = nextFill++;
      uint64_t a = Alloc(bytes, fill);
      ASSERT_EQ(live.count(a), 0u);
      live[a] = {bytes, fill};
    } else {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      if (op < 8) {
        ASSERT_TRUE(heap_->Release(it->first));
        live.erase(it);
      } else {
        uint64_t a = it->first;
        Live l = it->second;
        Extent* e = nullptr;
        ASSERT_NE(heap_->Pin(a, false, e), nullptr);
        uint32_t bytes = std::min<uint32_t>(l.bytes + 1 + rng() % 8000, BuddyMem::kMaxBytes);
        uint8_t* p = static_cast<uint8_t*>(heap_->Realloc(bytes, a, e));
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(std::all_of(p, p + l.bytes, [&l](uint8_t b) { return b == l.fill; }));
        std::fill(p, p + bytes, l.fill);
        heap_->SetDirty(e);
        heap_->UnpinPage(e);
        live.erase(it);
        ASSERT_EQ(live.count(a), 0u);
        live[a] = {bytes, l.fill};
      }
    }
    ASSERT_TRUE(heap_->Check());
    // Live blocks never overlap: each payload ends before the next begins.
    uint64_t end = 0;
    for (auto& kv : live) {
      ASSERT_GE(kv.first, end);
      uint32_t room = heap_->BlockBytes(kv.first);
      ASSERT_GE(room, kv.second.bytes);
      end = kv.first + room / 4 + 1;  // the next block's header word follows
    }
  }
  uint64_t words = heap_->Bytes();
  uint64_t units = heap_->AllocatedUnits();
  for (auto& kv : live) ASSERT_TRUE(Holds(kv.first, kv.second.bytes, kv.second.fill));
  Reopen();
  EXPECT_EQ(heap_->Bytes(), words);
  EXPECT_EQ(heap_->AllocatedUnits(), units);
  EXPECT_TRUE(heap_->Check());
  for (auto& kv : live) EXPECT_TRUE(Holds(kv.first, kv.second.bytes, kv.second.fill));
  for (auto& kv : live) ASSERT_TRUE(heap_->Release(kv.first));
  EXPECT_EQ(heap_->Bytes(), 0u);
  EXPECT_TRUE(heap_->Check());
}

}  // namespace
}  // namespace kuvcore
