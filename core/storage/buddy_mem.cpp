// BuddyMem: allocation, splitting, merging and the consistency check of the
// buddy heap. Page words are read and written through the record helper.
#include "core/storage/buddy_mem.h"

#include <cstring>
#include <new>

#include "core/base/error.h"
#include "core/base/log.h"
#include "core/base/record.h"
#include "core/storage/extent.h"
#include "core/storage/pool.h"
#include "core/storage/segment.h"

namespace kuvcore {

namespace {

// Hands out variable-size blocks from segment pages by the buddy scheme. An order-n block spans 2
// << n words and starts with a header word: its order, plus kFreeBit while free. Free blocks are
// chained in lists whose heads sit, with the allocated word count, in the locked header record.
// Alloc takes a list head or a new page and lets Particiona split it; Release merges through
// FindLargestBuddy and pushes the result. A block may reach past the page's end, so its real size
// comes from BlockUsefulUnits.
const char* const kLoggerName = "BuddyMem";

// Links followed past a list's head when a buddy is unlinked.
const int kUnlinkReach = 10;

inline uint32_t Word(const uint8_t* page, uint32_t offset) {
  return rec::LoadU32(page, static_cast<size_t>(offset) * 4);
}
inline void SetWord(uint8_t* page, uint32_t offset, uint32_t value) {
  rec::StoreU32(page, static_cast<size_t>(offset) * 4, value);
}
// The link fills words 2 and 3 of a free block and word 1 stays unused, so a free block needs at
// least 4 words.
inline uint64_t Next(const uint8_t* page, uint32_t offset) {
  return rec::LoadU64(page, static_cast<size_t>(offset + 2) * 4);
}
inline void SetNext(uint8_t* page, uint32_t offset, uint64_t next) {
  rec::StoreU64(page, static_cast<size_t>(offset + 2) * 4, next);
}
// Order 1 is 4 words, order 2 is 8, order 3 is 16.
inline uint32_t SizeOf(uint32_t order) { return 2u << order; }
inline uint64_t PageOf(uint64_t address) { return address / BuddyMem::kAddressWords; }
inline uint32_t OffsetOf(uint64_t address) {
  return static_cast<uint32_t>(address % BuddyMem::kAddressWords);
}
inline uint64_t AddressOf(uint64_t page, uint32_t offset) {
  return page * BuddyMem::kAddressWords + offset;
}

// Smallest order whose blocks hold words (at least 1).
uint32_t OrderFor(uint32_t words) {
  // Order 0 would be 2 words, too small for a header and a link, so the search starts at 1. A
  // request of 5 words gets order 2.
  uint32_t order = 1;
  while (SizeOf(order) < words) ++order;
  return order;
}

}  // namespace

void BuddyMem::Slot::Init(void* record) {
  rec::StoreU64(record, kOffAllocated, 0);
  for (uint32_t i = 0; i < kLists; ++i) rec::StoreU64(record, kOffHeads + 8 * i, kNoAddress);
  rec::StoreU64(record, kOffSegment, kNoSid);
}

void BuddyMem::InitSlot(void* record, uint64_t segmentSid) {
  Slot::Init(record);
  // Must follow Slot::Init, which sets the segment sid to kNoSid.
  rec::StoreU64(record, Slot::kOffSegment, segmentSid);
}

// Leaves the heap without a header record; until Init attaches one, Alloc, Release, Realloc and
// Pin fail on the null slot_.
BuddyMem::BuddyMem(Pool* pool) : RemovableStructure(nullptr, kNoSid), pool_(pool) {}

BuddyMem::BuddyMem(Pool* pool, StructureMngr* mngr, uint64_t sid)
    : RemovableStructure(nullptr, kNoSid), pool_(pool) {
  if (!Init(mngr, sid)) SetFailed();
}

BuddyMem::~BuddyMem() {
  // The segment goes first because its sid is read from the header record, which the unlock below
  // gives up.
  if (segment_ != nullptr) {
    mngr_->ReleaseSegment(rec::LoadU64(slot_, Slot::kOffSegment), segment_, IsRemoved());
    segment_ = nullptr;
  }
  if (slot_ != nullptr) {
    mngr_->Unlock(lock_);
    slot_ = nullptr;
  }
}

void BuddyMem::Corrupt(const char* message) const {
  LogProducer log(kLoggerName, LogMngr::Get(kLoggerName));
  if (log.IsLoggable(LogLevel::kSevere)) log.LogSevere(message);
  // Set after logging, so that nothing the logging does can replace the code the caller sees.
  Error::Set(Error::kInvalidDatabaseFormat);
}

bool BuddyMem::Init(StructureMngr* mngr, uint64_t sid) {
  mngr_ = mngr;
  bool create = sid == kNoSid;
  if (create) {
    sid = mngr->Alloc(Slot::kBytes);
    if (sid == kNoSid) return false;
  } else {
    // Checked before the record is used, since heads and counters are read at fixed offsets up to
    // Slot::kBytes.
    if (mngr->GetRecordCapacity(sid) < Slot::kBytes) {
      Corrupt("Invalid heap header record.");
      return false;
    }
  }
  sid_ = sid;
  slot_ = static_cast<uint8_t*>(mngr->Lock(sid, lock_));
  if (slot_ == nullptr) {
    if (create) SetRemoved();  // the record goes back with the object
    return false;
  }
  if (create) Slot::Init(slot_);
  // A temporary heap lives in memory only: its segment comes with its first
  // page, so that an empty one costs a record alone.
  if (mngr->IsTemp() && rec::LoadU64(slot_, Slot::kOffSegment) == kNoSid) return true;
  if (!OpenSegment()) {
    if (create) SetRemoved();
    return false;
  }
  return true;
}

bool BuddyMem::OpenSegment() {
  const uint64_t stored = rec::LoadU64(slot_, Slot::kOffSegment);
  Segment* seg = new (std::nothrow) Segment(mngr_, stored, pool_, kExtentPayloadBytes, kExtentType);
  if (seg == nullptr) return Error::Fail(Error::kOutOfMemory);
  if (!seg->IsOk()) {
    // Deleting the segment may change errno, and the caller needs the code of the failed open.
    int err = errno;
    delete seg;
    errno = err;
    return false;
  }
  // Kept before the checks below, so that a segment refused there is still released by the
  // destructor.
  segment_ = seg;
  if (seg->GetPageSize() != kExtentPayloadBytes || seg->GetPagesPerExtent() != 1) {
    Corrupt("Invalid heap segment: wrong page size.");
    return false;
  }
  // A new segment is known only by this sid: reopening the heap and the destructor both read it
  // from the header record.
  if (stored == kNoSid) {
    rec::StoreU64(slot_, Slot::kOffSegment, seg->GetSid());
    MarkSlotDirty();
  }
  return true;
}

// Payload rounded up to words, plus the header word, and never under the 4 words a free block
// needs. 12 bytes take 4 words, 13 take 5.
uint32_t BuddyMem::CalcWords(uint32_t bytes) { return bytes < 13 ? 4 : (bytes + 3) / 4 + 1; }

// Words of a block that lie inside the page. Fewer than 4 words left at the page's end count as 0,
// because no free node fits there.
uint32_t BuddyMem::BlockUsefulUnits(uint32_t offset, uint32_t size) {
  if (offset + size <= kPageWords) return size;
  if (offset > kPageWords - 4) return 0;
  return kPageWords - offset;
}

// The highest list whose full block size the units still reach, so a block cut by the page's end
// is listed by what it can hold. 8 to 15 units go to list 2, 16 go to list 3.
uint32_t BuddyMem::ListFor(uint32_t units) {
  if (units < 4) return 0;
  uint32_t log2 = 0;
  while ((units >> (log2 + 1)) != 0) ++log2;
  return log2 - 1;
}

// Zero while a temporary heap has no segment yet, so ValidWord then refuses every address.
uint64_t BuddyMem::Pages() const { return segment_ != nullptr ? segment_->CountAllocatedPages() : 0; }

uint64_t BuddyMem::Head(uint32_t list) const { return rec::LoadU64(slot_, Slot::kOffHeads + 8 * list); }

void BuddyMem::SetHead(uint32_t list, uint64_t address) {
  rec::StoreU64(slot_, Slot::kOffHeads + 8 * list, address);
}

void BuddyMem::MarkSlotDirty() { mngr_->MarkDirty(lock_); }

bool BuddyMem::IsTemp() const { return pool_ != nullptr && pool_->IsTemp(); }

uint64_t BuddyMem::AllocatedUnits() const { return Pages() * kAddressWords; }

uint64_t BuddyMem::AllocatedWords() const {
  return slot_ != nullptr ? rec::LoadU64(slot_, Slot::kOffAllocated) : 0;
}

// Counts whole blocks, with their headers and rounding, not the bytes callers asked for.
uint64_t BuddyMem::Bytes() const { return AllocatedWords() * 4; }

uint64_t BuddyMem::Allocated() const { return segment_ != nullptr ? segment_->Allocated() : 0; }

// Addresses step by kAddressWords from page to page, but only the first kPageWords offsets of each
// step are words of the page.
bool BuddyMem::ValidWord(uint64_t address) const {
  return PageOf(address) < Pages() && OffsetOf(address) < kPageWords;
}

uint8_t* BuddyMem::PinPage(uint64_t page, bool dirty, Extent*& extent) {
  extent = nullptr;
  if (page >= Pages()) {
    Corrupt("Invalid heap address: page out of range.");
    return nullptr;
  }
  return static_cast<uint8_t*>(segment_->Pin(page, dirty, extent));
}

// A list link is followed only to a node that passes this: free bit set, order in range, offset
// aligned to the block size and room for the link inside the page.
bool BuddyMem::ValidFreeNode(const uint8_t* page, uint32_t offset) const {
  if (offset >= kPageWords) return false;
  uint32_t h = Word(page, offset);
  uint32_t order = h & ~kFreeBit;
  return (h & kFreeBit) != 0 && order <= kMaxOrder && offset % SizeOf(order) == 0 &&
         BlockUsefulUnits(offset, SizeOf(order)) >= 4;
}

// userOffset is the word after the header, as Alloc returns it, so 0 cannot belong to a block. On
// success the header's offset and the order come back.
bool BuddyMem::ValidLiveBlock(const uint8_t* page, uint32_t userOffset, uint32_t* offset,
                              uint32_t* order) const {
  if (userOffset == 0 || userOffset >= kPageWords) return false;
  uint32_t start = userOffset - 1;
  uint32_t h = Word(page, start);
  // Order 0 is never handed out: it also marks the header of a block that
  // was merged into its buddy, so a second release of it is refused.
  if ((h & kFreeBit) != 0 || h == 0 || h > kMaxOrder || start % SizeOf(h) != 0 ||
      BlockUsefulUnits(start, SizeOf(h)) < 4) {
    return false;
  }
  *offset = start;
  *order = h;
  return true;
}

// Marks the block free and makes it the head of the list. The caller picks the list, since a cut
// block belongs in a lower one than its order says. The page must be pinned for writing.
void BuddyMem::Push(uint8_t* page, uint64_t pageNo, uint32_t offset, uint32_t order,
                    uint32_t list) {
  SetWord(page, offset, kFreeBit | order);
  SetNext(page, offset, Head(list));
  SetHead(list, AddressOf(pageNo, offset));
  MarkSlotDirty();
}

// Takes a node off a list, or with dryRun only tells whether that would work. The lists are singly
// linked, so the node before it has to be found by walking, and the walk is kept short. False
// therefore also means the node lies too deep; FindLargestBuddy then stops merging and the buddy
// stays a free block of its own.
bool BuddyMem::Unlink(uint32_t list, uint64_t address, bool dryRun) {
  Extent* e = nullptr;
  uint64_t head = Head(list);
  if (head == address) {
    uint8_t* p = PinPage(PageOf(address), false, e);
    if (p == nullptr) return false;
    uint64_t next = Next(p, OffsetOf(address));
    segment_->Unpin(e);
    // Checked before the head is changed, so that a bad link never becomes the list's head.
    if (next != kNoAddress && !ValidWord(next)) return false;
    if (!dryRun) {
      SetHead(list, next);
      MarkSlotDirty();
    }
    return true;
  }
  uint64_t node = head;
  for (int i = 0; i < kUnlinkReach && node != kNoAddress; ++i) {
    if (!ValidWord(node)) return false;
    uint8_t* p = PinPage(PageOf(node), false, e);
    if (p == nullptr) return false;
    uint32_t off = OffsetOf(node);
    if (!ValidFreeNode(p, off)) {
      segment_->Unpin(e);
      return false;
    }
    uint64_t next = Next(p, off);
    if (next == address) {
      if (!dryRun) {
        Extent* be = nullptr;
        uint8_t* bp = PinPage(PageOf(address), false, be);
        if (bp == nullptr) {
          segment_->Unpin(e);
          return false;
        }
        SetNext(p, off, Next(bp, OffsetOf(address)));
        segment_->Unpin(be);
        // The page was pinned for reading only, as most walked nodes are not changed; the one
        // whose link was rewritten is marked here.
        segment_->SetDirty(e);
      }
      segment_->Unpin(e);
      return true;
    }
    segment_->Unpin(e);
    node = next;
  }
  return false;
}

// Halves a block until it has the target order, and pushes the half not kept each time. The kept
// part always holds words. From 32 words at offset 0 with target order 2, offset 16 goes to list
// 3, offset 8 to list 2, and offsets 0 to 7 are kept.
uint32_t BuddyMem::Particiona(uint8_t* page, uint64_t pageNo, uint32_t* offset, uint32_t order,
                              uint32_t target, uint32_t words) {
  uint32_t off = *offset;
  while (order > target) {
    uint32_t size = SizeOf(order);
    uint32_t half = size / 2;
    if (BlockUsefulUnits(off, size) == size) {
      Push(page, pageNo, off + half, order - 1, order - 1);
    } else {
      uint32_t upper = BlockUsefulUnits(off + half, half);
      // The upper half has no room for a free node, so the block keeps its larger order; only the
      // useful words count for it.
      if (upper < 4) break;
      if (upper < words) {
        Push(page, pageNo, off + half, order - 1, ListFor(upper));
      } else {
        // The cut upper half is large enough for the request, so it is used up and the whole lower
        // half stays free for larger ones.
        Push(page, pageNo, off, order - 1, order - 1);
        off += half;
      }
    }
    --order;
    SetWord(page, off, order);
  }
  *offset = off;
  return order;
}

// Climbs order by order, joining the block with its free buddy until the limit is reached, the
// buddy is in use or split, or it cannot be unlinked. An order-2 block at offset 8 has its buddy
// at offset 0, and together they form order 3 at offset 0. With dryRun nothing is written, and
// offset and order show what a real run would reach.
uint32_t BuddyMem::FindLargestBuddy(uint8_t* page, uint64_t pageNo, uint32_t* offset,
                                    uint32_t order, uint32_t limit, bool dryRun) {
  uint32_t cur = *offset;
  while (order < limit) {
    uint32_t size = SizeOf(order);
    uint32_t buddy;
    // Not aligned to the doubled size means this is the upper half, so the buddy lies below;
    // otherwise it lies above.
    if (cur % (2 * size) != 0) {
      buddy = cur - size;
    } else {
      if (BlockUsefulUnits(cur, size) < size || BlockUsefulUnits(cur + size, size) == 0) {
        ++order;  // no buddy inside the page
        continue;
      }
      buddy = cur + size;
    }
    // The whole word must match: a buddy that is free but split further has a smaller order in its
    // header and cannot be joined.
    if (Word(page, buddy) != (kFreeBit | order)) break;
    uint32_t units = BlockUsefulUnits(buddy, size);
    // A cut buddy was pushed by its useful words, so it has to be looked for in that list.
    if (!Unlink(units == size ? order : ListFor(units), AddressOf(pageNo, buddy), dryRun)) break;
    if (!dryRun) {
      SetWord(page, buddy, 0);
      SetWord(page, cur, 0);
    }
    if (buddy < cur) cur = buddy;
    ++order;
  }
  if (!dryRun) SetWord(page, cur, order);
  *offset = cur;
  return order;
}

// Returns the payload with its page pinned for writing; the caller gives the pin back through
// extent. The address names the word after the header, which is the form Release, Realloc and Pin
// expect.
void* BuddyMem::Alloc(uint32_t bytes, uint64_t& address, Extent*& extent) {
  if (slot_ == nullptr || bytes > kMaxBytes) {
    Error::Set(Error::kInvalidArgument);
    return nullptr;
  }
  uint32_t words = CalcWords(bytes);
  uint32_t target = OrderFor(words);
  // Blocks in list n hold at least 2 << n words, so the first list from the target order on that
  // is not empty fits.
  uint32_t list = target;
  while (list <= kMaxOrder && Head(list) == kNoAddress) ++list;
  Extent* e = nullptr;
  uint8_t* p;
  uint64_t pageNo;
  uint32_t off;
  uint32_t order;
  if (list <= kMaxOrder) {
    uint64_t head = Head(list);
    if (!ValidWord(head)) {
      Corrupt("Invalid heap free list: address out of range.");
      return nullptr;
    }
    pageNo = PageOf(head);
    off = OffsetOf(head);
    p = PinPage(pageNo, true, e);
    if (p == nullptr) return nullptr;
    bool valid = ValidFreeNode(p, off) &&
                 BlockUsefulUnits(off, SizeOf(Word(p, off) & ~kFreeBit)) >= words;
    // The link is read and checked before the head moves on, so a damaged block leaves the list as
    // it was.
    uint64_t next = valid ? Next(p, off) : kNoAddress;
    if (!valid || (next != kNoAddress && !ValidWord(next))) {
      segment_->Unpin(e);
      Corrupt("Invalid heap free list: bad block.");
      return nullptr;
    }
    order = Word(p, off) & ~kFreeBit;
    SetHead(list, next);
  } else {
    p = segment_ != nullptr || OpenSegment()
            ? static_cast<uint8_t*>(segment_->Alloc(e, true, pageNo))
            : nullptr;
    if (p == nullptr) {
      int err = errno;
      LogProducer log(kLoggerName, LogMngr::Get(kLoggerName));
      if (log.IsLoggable(LogLevel::kSevere)) log.LogSevere("The heap could not get a new page.");
      errno = err;
      return nullptr;
    }
    // A reused frame still holds another extent's bytes: clear them so
    // free space never carries stale data to the file.
    std::memset(p, 0, segment_->GetPageSize());
    off = 0;
    order = kMaxOrder;
  }
  // Clears the free bit. This is needed here because Particiona writes no header when it does not
  // split.
  SetWord(p, off, order);
  if (order > target) order = Particiona(p, pageNo, &off, order, target, words);
  // Counts the useful words of the block, not the words asked for; Release subtracts the same
  // measure.
  rec::StoreU64(slot_, Slot::kOffAllocated,
                AllocatedWords() + BlockUsefulUnits(off, SizeOf(order)));
  MarkSlotDirty();
  address = AddressOf(pageNo, off + 1);
  extent = e;
  return p + static_cast<size_t>(off + 1) * 4;
}

bool BuddyMem::Release(uint64_t address) {
  if (slot_ == nullptr || !ValidWord(address)) {
    Corrupt("Invalid heap address released.");
    return false;
  }
  uint64_t pageNo = PageOf(address);
  Extent* e = nullptr;
  uint8_t* p = PinPage(pageNo, true, e);
  if (p == nullptr) return false;
  uint32_t off;
  uint32_t order;
  if (!ValidLiveBlock(p, OffsetOf(address), &off, &order)) {
    segment_->Unpin(e);
    Corrupt("Release of a heap block that is free or invalid.");
    return false;
  }
  // Taken before merging, since the buddies joined below were already counted as free.
  uint32_t units = BlockUsefulUnits(off, SizeOf(order));
  order = FindLargestBuddy(p, pageNo, &off, order, kMaxOrder, false);
  uint32_t merged = BlockUsefulUnits(off, SizeOf(order));
  // A whole free page stays in the top list even though the page's end may cut its block; Alloc
  // and CheckBlock look for it there.
  uint32_t list = order == kMaxOrder ? kMaxOrder
                  : merged == SizeOf(order) ? order
                                            : ListFor(merged);
  Push(p, pageNo, off, order, list);
  segment_->Unpin(e);
  uint64_t allocated = AllocatedWords();
  rec::StoreU64(slot_, Slot::kOffAllocated, allocated > units ? allocated - units : 0);
  MarkSlotDirty();
  return true;
}

// On entry extent may hold the caller's pin of the old block. On success that pin is dropped and
// extent holds the new one; on failure the block, address and the caller's pin stay as they were.
void* BuddyMem::Realloc(uint32_t bytes, uint64_t& address, Extent*& extent) {
  if (slot_ == nullptr || bytes > kMaxBytes) {
    Error::Set(Error::kInvalidArgument);
    return nullptr;
  }
  if (!ValidWord(address)) {
    Corrupt("Invalid heap address reallocated.");
    return nullptr;
  }
  uint64_t pageNo = PageOf(address);
  Extent* e = nullptr;
  uint8_t* p = PinPage(pageNo, true, e);
  if (p == nullptr) return nullptr;
  uint32_t off;
  uint32_t order;
  if (!ValidLiveBlock(p, OffsetOf(address), &off, &order)) {
    segment_->Unpin(e);
    Corrupt("Reallocation of a heap block that is free or invalid.");
    return nullptr;
  }
  uint32_t old = BlockUsefulUnits(off, SizeOf(order));
  uint32_t words = CalcWords(bytes);
  // A block is never shrunk: it stays in place with its address whenever its words suffice.
  if (old >= words) {
    if (extent != nullptr) segment_->Unpin(extent);
    extent = e;
    return p + static_cast<size_t>(off + 1) * 4;
  }
  uint32_t target = OrderFor(words);
  // A dry run first: the heap is changed only once growing in place is
  // known to succeed, so that a failed move leaves the block as it was.
  uint32_t moff = off;
  uint32_t limit = target;
  uint32_t m = FindLargestBuddy(p, pageNo, &moff, order, limit, true);
  // A block cut by the page's end can reach the target order and still hold too few words, so the
  // limit is raised one order at a time.
  while (BlockUsefulUnits(moff, SizeOf(m)) < words && limit < kMaxOrder) {
    m = FindLargestBuddy(p, pageNo, &moff, m, ++limit, true);
  }
  if (BlockUsefulUnits(moff, SizeOf(m)) >= words) {
    moff = off;
    limit = target;
    // Repeats the steps of the dry run with the same limits, so that it ends at the same block.
    m = FindLargestBuddy(p, pageNo, &moff, order, limit, false);
    while (BlockUsefulUnits(moff, SizeOf(m)) < words && limit < kMaxOrder) {
      m = FindLargestBuddy(p, pageNo, &moff, m, ++limit, false);
    }
    // Joining a lower buddy moves the start down. Old and new payload may overlap, hence memmove;
    // the header word is not part of the old - 1 words.
    if (moff != off) {
      std::memmove(p + static_cast<size_t>(moff + 1) * 4, p + static_cast<size_t>(off + 1) * 4,
                   static_cast<size_t>(old - 1) * 4);
    }
    uint32_t mu = BlockUsefulUnits(moff, SizeOf(m));
    uint32_t half = SizeOf(m) / 2;
    // Happens when a cut block at the page's end was joined with its lower buddy: the payload now
    // fits in the lower half, so the upper half goes back to the lists if a free node fits in it.
    if (m > target && half >= words && mu > half && mu - half >= 4) {
      Push(p, pageNo, moff + half, m - 1, ListFor(mu - half));
      --m;
    }
    SetWord(p, moff, m);
    uint64_t allocated = AllocatedWords() + BlockUsefulUnits(moff, SizeOf(m));
    rec::StoreU64(slot_, Slot::kOffAllocated, allocated > old ? allocated - old : 0);
    MarkSlotDirty();
    if (extent != nullptr) segment_->Unpin(extent);
    address = AddressOf(pageNo, moff + 1);
    extent = e;
    return p + static_cast<size_t>(moff + 1) * 4;
  }
  uint64_t naddr = kNoAddress;
  Extent* ne = nullptr;
  // The old block stays pinned and live until the copy is done, so a failed allocation loses
  // nothing.
  uint8_t* np = static_cast<uint8_t*>(Alloc(bytes, naddr, ne));
  if (np == nullptr) {
    int err = errno;
    segment_->Unpin(e);
    errno = err;
    return nullptr;
  }
  std::memcpy(np, p + static_cast<size_t>(off + 1) * 4, static_cast<size_t>(old - 1) * 4);
  segment_->Unpin(e);
  Release(address);
  if (extent != nullptr) segment_->Unpin(extent);
  address = naddr;
  extent = ne;
  return np;
}

// Refuses addresses that do not name a live block. The size given in bytes is what the block can
// hold, without its header, and may exceed what was asked for: a request of 13 bytes in an 8-word
// block reports 28.
void* BuddyMem::Pin(uint64_t address, bool dirty, Extent*& extent, uint32_t* bytes) {
  extent = nullptr;
  if (slot_ == nullptr || !ValidWord(address)) {
    Corrupt("Invalid heap address.");
    return nullptr;
  }
  Extent* e = nullptr;
  // ValidWord checked the page against the segment's pages.
  uint8_t* p = static_cast<uint8_t*>(segment_->Pin(PageOf(address), dirty, e));
  if (p == nullptr) return nullptr;
  uint32_t off;
  uint32_t order;
  if (!ValidLiveBlock(p, OffsetOf(address), &off, &order)) {
    segment_->Unpin(e);
    Corrupt("Invalid heap address: no live block there.");
    return nullptr;
  }
  if (bytes != nullptr) *bytes = (BlockUsefulUnits(off, SizeOf(order)) - 1) * 4;
  extent = e;
  return p + static_cast<size_t>(off + 1) * 4;
}

// Zero means failure only, as a live block has at least 4 words and so 12 payload bytes.
uint32_t BuddyMem::BlockBytes(uint64_t address) {
  Extent* e = nullptr;
  uint32_t bytes = 0;
  if (Pin(address, false, e, &bytes) == nullptr) return 0;
  segment_->Unpin(e);
  return bytes;
}

void BuddyMem::UnpinPage(Extent* extent) { segment_->Unpin(extent); }

void BuddyMem::SetDirty(Extent* extent) { segment_->SetDirty(extent); }

// Keeps the segment's pages and makes each one a single free block of the top order. Each page is
// put in front of the list, so the last one becomes the head.
void BuddyMem::Clear() {
  if (slot_ == nullptr) return;
  for (uint32_t i = 0; i < kLists; ++i) SetHead(i, kNoAddress);
  uint64_t pages = Pages();
  for (uint64_t pg = 0; pg < pages; ++pg) {
    Extent* e = nullptr;
    uint8_t* p = PinPage(pg, true, e);
    if (p == nullptr) break;
    SetWord(p, 0, kFreeBit | kMaxOrder);
    SetNext(p, 0, Head(kMaxOrder));
    SetHead(kMaxOrder, AddressOf(pg, 0));
    segment_->Unpin(e);
  }
  rec::StoreU64(slot_, Slot::kOffAllocated, 0);
  MarkSlotDirty();
}

bool BuddyMem::CheckScan(uint32_t list, uint64_t address) {
  uint64_t node = Head(list);
  // No free block is under 4 words, which bounds the nodes a list can have; a list that runs in a
  // circle ends here.
  uint64_t steps = Pages() * (kPageWords / 4) + 1;
  while (node != kNoAddress && steps-- > 0) {
    if (node == address) return true;
    if (!ValidWord(node)) return false;
    Extent* e = nullptr;
    uint8_t* p = PinPage(PageOf(node), false, e);
    if (p == nullptr) return false;
    bool valid = ValidFreeNode(p, OffsetOf(node));
    if (valid) node = Next(p, OffsetOf(node));
    segment_->Unpin(e);
    if (!valid) return false;
  }
  return false;
}

namespace {

// The tree walk of one pinned page; blocks found free and either whole-page
// or cut are collected for the list scan.
struct PageWalk {
  const uint8_t* page;
  uint64_t allocated = 0;
  uint32_t listed[64][2];
  uint32_t nlisted = 0;

  // Visits the blocks of a page from the largest order down. A header equal to the expected order
  // ends the descent; a smaller one means the block was split, so both halves are walked; a larger
  // one is damage.
  bool Walk(uint32_t off, uint32_t order) {
    uint32_t units = BuddyMem::BlockUsefulUnits(off, SizeOf(order));
    // A half wholly past the page's end has no header to read and counts as fine.
    if (units == 0) return true;
    uint32_t h = Word(page, off);
    uint32_t horder = h & ~BuddyMem::kFreeBit;
    if (horder == order) {
      if (units < 4) return false;
      if ((h & BuddyMem::kFreeBit) == 0) {
        allocated += units;
      } else if (order == BuddyMem::kMaxOrder || units < SizeOf(order)) {
        if (nlisted == 64) return false;
        listed[nlisted][0] = off;
        listed[nlisted][1] = order;
        ++nlisted;
      }
      return true;
    }
    if (order == 0 || horder > order) return false;
    return Walk(off, order - 1) && Walk(off + SizeOf(order) / 2, order - 1);
  }
};

}  // namespace

bool BuddyMem::CheckBlock(uint64_t page, uint32_t offset, uint32_t order, uint64_t& allocated) {
  if (order > kMaxOrder || offset >= kPageWords || offset % SizeOf(order) != 0) return false;
  Extent* e = nullptr;
  uint8_t* p = PinPage(page, false, e);
  if (p == nullptr) return false;
  PageWalk walk;
  walk.page = p;
  bool ok = walk.Walk(offset, order);
  segment_->Unpin(e);
  if (!ok) return false;
  allocated += walk.allocated;
  // Only whole-page and cut blocks are looked up, because their list is not plain from the header
  // alone; the others are covered by the sums in Check.
  for (uint32_t i = 0; i < walk.nlisted; ++i) {
    uint32_t off = walk.listed[i][0];
    uint32_t ord = walk.listed[i][1];
    uint32_t list = ord == kMaxOrder ? kMaxOrder : ListFor(BlockUsefulUnits(off, SizeOf(ord)));
    if (!CheckScan(list, AddressOf(page, off))) return false;
  }
  return true;
}

// Compares three views of the heap: the free lists, the block headers in the pages and the stored
// count of allocated words. It changes nothing and returns false at the first mismatch.
bool BuddyMem::Check() {
  if (slot_ == nullptr) return false;
  uint64_t pages = Pages();
  uint64_t freeUnits = 0;
  uint64_t maxNodes = pages * (kPageWords / 4) + 1;
  for (uint32_t i = 0; i < kLists; ++i) {
    uint64_t node = Head(i);
    uint64_t steps = 0;
    while (node != kNoAddress) {
      if (++steps > maxNodes || !ValidWord(node)) return false;
      Extent* e = nullptr;
      uint8_t* p = PinPage(PageOf(node), false, e);
      if (p == nullptr) return false;
      uint32_t off = OffsetOf(node);
      bool valid = ValidFreeNode(p, off);
      uint32_t order = Word(p, off) & ~kFreeBit;
      uint64_t next = valid ? Next(p, off) : kNoAddress;
      segment_->Unpin(e);
      if (!valid) return false;
      uint32_t units = BlockUsefulUnits(off, SizeOf(order));
      // A block may sit in a list below its order only when the page's end cuts it. If 12 words of
      // an order-3 block are left, it belongs in list 2, and 12 is under the 16 words of order 3.
      if (order != i && !(order > i && units < SizeOf(i + 1) && order != kMaxOrder)) return false;
      if (next != kNoAddress && !ValidWord(next)) return false;
      freeUnits += units;
      node = next;
    }
  }
  // Free and allocated blocks together must cover every word of every page, so a lost block or one
  // listed twice shows up in this sum.
  if (freeUnits + AllocatedWords() != pages * kPageWords) return false;
  uint64_t allocated = 0;
  for (uint64_t pg = 0; pg < pages; ++pg) {
    if (!CheckBlock(pg, 0, kMaxOrder, allocated)) return false;
  }
  return allocated == AllocatedWords();
}

}  // namespace kuvcore
