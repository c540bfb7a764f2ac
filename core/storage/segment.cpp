// Segment: page allocation over the extents of one pool, with the extent
// directory kept in header records of the segment's structure manager.
#include "core/storage/segment.h"

#include <cstring>
#include <new>

#include "core/base/error.h"
#include "core/base/log.h"
#include "core/base/record.h"
#include "core/storage/extent.h"
#include "core/storage/pool.h"
#include "core/storage/structure_mngr.h"

namespace kuvcore {

namespace {

const char* const kLoggerName = "Segment";

void LogSevere(const char* message) {
  LogProducer log(kLoggerName, LogMngr::Get(kLoggerName));
  if (log.IsLoggable(LogLevel::kSevere)) log.LogSevere(message);
}

// Largest extent number a storage hands out.
const uint64_t kMaxExtentNumber = 0xFFFFFFFEu;

}  // namespace

// A constructor cannot return an error, so a failed Init marks the object failed. The destructor
// still runs on it and undoes whatever part of Init was done.
Segment::Segment(StructureMngr* mngr, uint64_t sid, Pool* pool, uint32_t pageSize,
                 uint64_t extentType)
    : mngr_(mngr), pool_(pool), sid_(kNoSid) {
  if (!Init(sid, pageSize, extentType)) SetFailed();
}

Segment::Segment(StructureMngr* mngr, uint64_t sid, Pool* pool, uint32_t pageSize,
                 uint64_t extentType, bool released)
    : mngr_(mngr), pool_(pool), sid_(kNoSid) {
  // Set before Init, because Init ends by adding the segment to the pool, from where it can be
  // seen with this flag.
  released_.store(released);
  if (!Init(sid, pageSize, extentType)) SetFailed();
}

// The error is set last, so that nothing the logging does to errno can hide it from the caller.
void Segment::Fail(const char* message) const {
  LogSevere(message);
  Error::Set(Error::kInvalidDatabaseFormat);
}

bool Segment::Init(uint64_t sid, uint32_t pageSize, uint64_t extentType) {
  // Directory entries are 8 bytes, so this is how many fit in one record. The same limit holds for
  // a block and for the table of blocks, which bounds a segment to the square of it in extents.
  block_capacity_ = mngr_->MaxSize() / 8;
  if (block_capacity_ == 0) return Error::Fail(Error::kInvalidArgument);
  if (sid == kNoSid) {
    if (pageSize == 0 || pageSize > kExtentPayloadBytes) {
      return Error::Fail(Error::kInvalidArgument);
    }
    uint64_t hsid = mngr_->Alloc(kHeaderBytes);
    if (hsid == kNoSid) return false;
    header_ = static_cast<uint8_t*>(mngr_->Lock(hsid, header_lock_));
    if (header_ == nullptr) {
      int err = errno;
      mngr_->Release(hsid);
      errno = err;
      return false;
    }
    // Set only once the header is locked: the destructor releases sid_ only when header_ is not
    // null.
    sid_ = hsid;
    uint64_t tsid = mngr_->Alloc(8);
    if (tsid != kNoSid) {
      table_ = static_cast<uint8_t*>(mngr_->Lock(tsid, table_lock_));
      if (table_ == nullptr) {
        int err = errno;
        mngr_->Release(tsid);
        errno = err;
      }
    }
    if (table_ == nullptr) {
      // Give the header back: the owner never learns this sid.
      int err = errno;
      mngr_->Unlock(header_lock_);
      header_ = nullptr;
      mngr_->Release(sid_);
      sid_ = kNoSid;
      errno = err;
      return false;
    }
    rec::StoreU64(table_, 0, kNoSid);
    rec::StoreU64(header_, kOffTable, tsid);
    rec::StoreU64(header_, kOffPagesInUse, 0);
    rec::StoreU64(header_, kOffFirstFree, kNoPage);
    rec::StoreU64(header_, kOffExtentType, extentType);
    rec::StoreU32(header_, kOffNumExtents, 0);
    rec::StoreU32(header_, 36, 0);
    rec::StoreU32(header_, kOffPageSize, pageSize);
    rec::StoreU32(header_, 44, 0);
    mngr_->MarkDirty(header_lock_);
    mngr_->MarkDirty(table_lock_);
  } else {
    sid_ = sid;
    // The capacity is checked before the lock, so that no header field is read past the end of a
    // record that is too short.
    if (mngr_->GetRecordCapacity(sid) < kHeaderBytes) {
      Fail("Invalid segment header record.");
      return false;
    }
    header_ = static_cast<uint8_t*>(mngr_->Lock(sid, header_lock_));
    if (header_ == nullptr) return false;
    // For an existing segment the stored page size replaces the argument, and the stored extent
    // type is the one checked; the extentType argument is not used.
    pageSize = rec::LoadU32(header_, kOffPageSize);
    if (pageSize == 0 || pageSize > kExtentPayloadBytes ||
        static_cast<uint32_t>(GetExtentType() >> 32) != kExtentMarker) {
      Fail("Invalid segment header: page size or extent type.");
      return false;
    }
  }
  // Slots are rounded up to a multiple of 8, so a page of 100 bytes takes 104. Even the smallest
  // page can then hold the 8-byte free list link at its start, and every slot starts at a multiple
  // of 8 within the payload.
  slot_size_ = (pageSize + 7) & ~7u;
  pages_per_extent_ = kExtentPayloadBytes / slot_size_;
  if (sid != kNoSid && !OpenDirectory()) return false;

  // Registration comes last, when header, directory and extents are complete, since the pool can
  // reach the segment from here on.
  pool_->EnterCriticalSection();
  bool added = pool_->AddSegment(this);
  pool_->LeaveCriticalSection();
  if (!added) {
    // A new segment's records go back with it: its owner never learns its sid.
    if (sid == kNoSid) released_.store(true);
    return Error::Fail(Error::kOutOfMemory);
  }
  registered_ = true;
  return true;
}

// Rebuilds blocks_ and extents_ from the stored directory. On failure it returns with whatever was
// locked or created so far; the destructor unlocks and deletes it.
bool Segment::OpenDirectory() {
  uint64_t tsid = rec::LoadU64(header_, kOffTable);
  uint32_t n = CountExtents();
  uint32_t P = block_capacity_;
  // Rounded up: with 1000 entries to a block, 2500 extents need 3 blocks.
  uint64_t nblocks = (static_cast<uint64_t>(n) + P - 1) / P;
  uint64_t pages = static_cast<uint64_t>(n) * pages_per_extent_;
  uint64_t first = rec::LoadU64(header_, kOffFirstFree);
  // Records may be larger than the count needs, as removing extents does not shrink them, so only
  // a shortage is an error. The table has room for one entry even with no extents.
  if (nblocks > P || mngr_->GetRecordCapacity(tsid) < (nblocks > 0 ? nblocks : 1) * 8 ||
      rec::LoadU64(header_, kOffPagesInUse) > pages || (first != kNoPage && first >= pages)) {
    Fail("Invalid segment header: extent count or free page out of range.");
    return false;
  }
  table_ = static_cast<uint8_t*>(mngr_->Lock(tsid, table_lock_));
  if (table_ == nullptr) return false;
  try {
    // Reserving here means that no push_back below can throw, which would lose a locked block or a
    // new extent before the destructor knows of it.
    blocks_.reserve(nblocks);
    extents_.reserve(n);
  } catch (const std::bad_alloc&) {
    return Error::Fail(Error::kOutOfMemory);
  }
  for (uint64_t b = 0; b < nblocks; ++b) {
    uint64_t bsid = rec::LoadU64(table_, b * 8);
    // The last block holds the remainder, 500 in the case of 2500 extents and 1000 entries, or a
    // full block when the remainder is zero.
    uint32_t entries = (b + 1 < nblocks || n % P == 0) ? P : n % P;
    if (bsid == kNoSid || mngr_->GetRecordCapacity(bsid) < static_cast<uint64_t>(entries) * 8) {
      Fail("Invalid segment directory block.");
      return false;
    }
    Block blk{nullptr, nullptr};
    blk.data = static_cast<uint8_t*>(mngr_->Lock(bsid, blk.lock));
    if (blk.data == nullptr) return false;
    blocks_.push_back(blk);
    for (uint32_t i = 0; i < entries; ++i) {
      uint64_t number = rec::LoadU64(blk.data, static_cast<size_t>(i) * 8);
      if (number > kMaxExtentNumber) {
        Fail("Invalid segment directory: extent number out of range.");
        return false;
      }
      Extent* e = CreateExtent();
      if (e == nullptr) return false;
      e->SetNumber(number);
      extents_.push_back(e);
    }
  }
  return true;
}

Segment::~Segment() {
  // From here on Flush returns without writing anything.
  deleted_.store(true);
  if (registered_) {
    pool_->EnterCriticalSection();
    pool_->RemoveSegment(this);
    pool_->LeaveCriticalSection();
  }
  for (Extent* e : extents_) DestroyExtent(e, false);
  extents_.clear();
  // The records name the segment's extents, so they are erased only after ReleaseOneExtent has
  // removed the last one. Otherwise they stay for a later opening.
  bool erase = released_.load() && CountExtents() == 0;
  // Records go in the order block, table, header, because each one's sid is read from the next.
  // blocks_ keeps its size through the loop, as DropPending finds the pending entry by it.
  for (size_t b = 0; b < blocks_.size(); ++b) {
    mngr_->Unlock(blocks_[b].lock);
    if (erase) mngr_->Release(rec::LoadU64(table_, b * 8));
  }
  DropPending();
  if (table_ != nullptr) {
    uint64_t tsid = rec::LoadU64(header_, kOffTable);
    mngr_->Unlock(table_lock_);
    if (erase) mngr_->Release(tsid);
  }
  if (header_ != nullptr) {
    mngr_->Unlock(header_lock_);
    if (erase) mngr_->Release(sid_);
  }
}

uint64_t Segment::CountPages() const {
  return header_ != nullptr ? rec::LoadU64(header_, kOffPagesInUse) : 0;
}

uint32_t Segment::GetPageSize() const {
  return header_ != nullptr ? rec::LoadU32(header_, kOffPageSize) : 0;
}

uint64_t Segment::Allocated() const { return static_cast<uint64_t>(CountExtents()) * kExtentBytes; }

bool Segment::IsTemp() const { return pool_->IsTemp(); }

// With 1000 entries to a block, extent 2500 is entry 500 of block 2.
uint64_t Segment::GetExtentNumber(uint32_t i) const {
  if (i >= CountExtents()) return Extent::kNoNumber;
  return rec::LoadU64(blocks_[i / block_capacity_].data,
                      static_cast<size_t>(i % block_capacity_) * 8);
}

Extent* Segment::CreateExtent() {
  Extent* e = new (std::nothrow) Extent(this);
  if (e == nullptr) {
    Error::Set(Error::kOutOfMemory);
    return nullptr;
  }
  pool_->Init(e);
  return e;
}

// The pool must let go of the extent before the delete, since its frame table and list may still
// refer to it.
void Segment::DestroyExtent(Extent* extent, bool release) {
  pool_->Clear(extent, release);
  delete extent;
}


void Segment::FailPage() const { Fail("Invalid page number in a segment."); }

bool Segment::CheckPage(uint64_t page, const char* what) const {
  if (page < CountAllocatedPages()) return true;
  Fail(what);
  return false;
}

// Makes room for one more entry without changing the extent count, so a failure, or a success that
// is never followed by AddExtentId, leaves the directory valid. With 4 entries to a block and 6
// extents, the last block is resized to 24 bytes for its third entry.
bool Segment::GrowDirectory() {
  uint32_t n = CountExtents();
  // One more would wrap the 32-bit count to zero.
  if (n == ~static_cast<uint32_t>(0)) return Error::Fail(Error::kOutOfMemory);
  uint32_t k = n % block_capacity_;
  size_t nblocks = blocks_.size();
  if (k != 0) {
    Block& last = blocks_.back();
    uint64_t bsid = rec::LoadU64(table_, (nblocks - 1) * 8);
    void* p = mngr_->Resize(bsid, last.lock, (k + 1) * 8);
    if (p == nullptr) return false;
    last.data = static_cast<uint8_t*>(p);
    // Resize may move the record and change its sid, in which case the table must name the new
    // one.
    if (bsid != rec::LoadU64(table_, (nblocks - 1) * 8)) {
      rec::StoreU64(table_, (nblocks - 1) * 8, bsid);
      mngr_->MarkDirty(table_lock_);
    }
    return true;
  }
  // A block left by an earlier Alloc that failed after this step is used again.
  if (pending_.data != nullptr) return true;
  if (nblocks >= block_capacity_) return Error::Fail(Error::kOutOfMemory);
  try {
    // Lets AddExtentId append the block without a throw, at a time when the extent is already
    // placed.
    blocks_.reserve(nblocks + 1);
  } catch (const std::bad_alloc&) {
    return Error::Fail(Error::kOutOfMemory);
  }
  // The first block needs no resize: Init made the table with one entry.
  if (nblocks > 0) {
    uint64_t tsid = rec::LoadU64(header_, kOffTable);
    void* t = mngr_->Resize(tsid, table_lock_, static_cast<uint32_t>((nblocks + 1) * 8));
    if (t == nullptr) return false;
    table_ = static_cast<uint8_t*>(t);
    if (tsid != rec::LoadU64(header_, kOffTable)) {
      rec::StoreU64(header_, kOffTable, tsid);
      mngr_->MarkDirty(header_lock_);
    }
  }
  uint64_t bsid = mngr_->Alloc(8);
  if (bsid == kNoSid) return false;
  Block blk{nullptr, nullptr};
  blk.data = static_cast<uint8_t*>(mngr_->Lock(bsid, blk.lock));
  if (blk.data == nullptr) {
    int err = errno;
    mngr_->Release(bsid);
    errno = err;
    return false;
  }
  rec::StoreU64(table_, nblocks * 8, bsid);
  mngr_->MarkDirty(table_lock_);
  pending_ = blk;
  return true;
}

// Must follow a successful GrowDirectory at the same extent count. It has no way to report
// failure, and needs none, as the space is already there.
void Segment::AddExtentId(uint64_t number) {
  uint32_t n = CountExtents();
  uint32_t k = n % block_capacity_;
  if (k == 0) {
    blocks_.push_back(pending_);  // capacity reserved by GrowDirectory
    pending_ = Block{nullptr, nullptr};
  }
  Block& last = blocks_.back();
  rec::StoreU64(last.data, static_cast<size_t>(k) * 8, number);
  mngr_->MarkDirty(last.lock);
  StoreExtentCount(n + 1);
  mngr_->MarkDirty(header_lock_);
  mngr_->MarkDirty(table_lock_);
}

// The pending block holds no extent, so it is released even when the segment's other records stay.
// Its table entry is the one just after those of blocks_.
void Segment::DropPending() {
  if (pending_.data == nullptr || table_ == nullptr) return;
  const size_t at = blocks_.size() * 8;
  mngr_->Unlock(pending_.lock);
  mngr_->Release(rec::LoadU64(table_, at));
  rec::StoreU64(table_, at, kNoSid);
  mngr_->MarkDirty(table_lock_);
  pending_ = Block{nullptr, nullptr};
}

void Segment::RemoveLastExtentId() {
  uint32_t n = CountExtents();
  if (n == 0) return;
  uint32_t k = (n - 1) % block_capacity_;
  // The entry removed is the only one in its block, so the block goes too: with 4 entries to a
  // block, this happens going from 5 extents to 4.
  if (k == 0 && !blocks_.empty()) {
    DropPending();  // its table entry follows the block that goes now
    size_t b = blocks_.size() - 1;
    mngr_->Unlock(blocks_[b].lock);
    mngr_->Release(rec::LoadU64(table_, b * 8));
    rec::StoreU64(table_, b * 8, kNoSid);
    blocks_.pop_back();
  }
  StoreExtentCount(n - 1);
  mngr_->MarkDirty(header_lock_);
  mngr_->MarkDirty(table_lock_);
}

void Segment::StoreExtentCount(uint32_t n) {
  // The pool's statistics read the count inside its critical section.
  pool_->EnterCriticalSection();
  rec::StoreU32(header_, kOffNumExtents, n);
  pool_->LeaveCriticalSection();
}

// With keepPinned false the result is nullptr on success as well, so the caller must look at page,
// which stays kNoPage on failure. With keepPinned true the caller owes an Unpin of extent.
void* Segment::Alloc(Extent*& extent, bool keepPinned, uint64_t& page) {
  page = kNoPage;
  extent = nullptr;
  uint64_t head = rec::LoadU64(header_, kOffFirstFree);
  uint8_t* p;
  Extent* e;
  uint64_t result;
  if (head == kNoPage) {
    // Directory first, then the pin that places the extent, then the entry:
    // a failure on the way leaves no placed extent unrecorded.
    if (!GrowDirectory()) return nullptr;
    e = CreateExtent();
    if (e == nullptr) return nullptr;
    bool appended = true;
    // PreLoad copies extents_ inside this section, and an append may move the array.
    pool_->EnterCriticalSection();
    try {
      extents_.push_back(e);
    } catch (const std::bad_alloc&) {
      appended = false;
    }
    pool_->LeaveCriticalSection();
    if (!appended) {
      DestroyExtent(e, false);
      Error::Set(Error::kOutOfMemory);
      return nullptr;
    }
    p = PinExtent(e, true);
    if (p == nullptr) {
      int err = errno;
      pool_->EnterCriticalSection();
      extents_.pop_back();
      pool_->LeaveCriticalSection();
      // The pin may have failed before or after the extent got its number; only a numbered one is
      // released.
      DestroyExtent(e, e->HasNumber());
      errno = err;
      return nullptr;
    }
    // A fresh frame still holds what it held before (another extent's
    // bytes, or memory never written): none of it may reach the file.
    std::memset(p, 0, kExtentPayloadBytes);
    uint32_t n = CountExtents();
    AddExtentId(e->GetNumber());
    result = static_cast<uint64_t>(n) * pages_per_extent_;
    uint64_t next = kNoPage;
    // Links the new extent's other pages in ascending order, keeping the first for the caller.
    // With 4 pages to an extent and 2 extents before, the result is 8, slot 3 ends the list, slots
    // 2 and 1 store 11 and 10, and the head becomes 9.
    for (uint32_t s = pages_per_extent_ - 1; s >= 1; --s) {
      rec::StoreU64(p, static_cast<size_t>(s) * slot_size_, next);
      next = result + s;
    }
    rec::StoreU64(header_, kOffFirstFree, next);
  } else {
    if (!CheckPage(head, "Invalid segment free list: page out of range.")) return nullptr;
    e = extents_[head / pages_per_extent_];
    uint8_t* base = PinExtent(e, true);
    if (base == nullptr) return nullptr;
    p = base + (head % pages_per_extent_) * slot_size_;
    uint64_t next = rec::LoadU64(p, 0);
    // The link is checked before it becomes the head, so a bad one leaves the header as it was.
    if (next != kNoPage && next >= CountAllocatedPages()) {
      pool_->Unpin(e);
      Fail("Invalid segment free list: page out of range.");
      return nullptr;
    }
    rec::StoreU64(header_, kOffFirstFree, next);
    result = head;
  }
  rec::StoreU64(header_, kOffPagesInUse, CountPages() + 1);
  mngr_->MarkDirty(header_lock_);
  page = result;
  extent = e;
  if (!keepPinned) {
    pool_->Unpin(e);
    return nullptr;
  }
  return p;
}

// The page goes to the front of the free list, its first 8 bytes overwritten by the link, so the
// next Alloc returns it. If the pin fails nothing changes and the page still counts as in use.
void Segment::Free(uint64_t page) {
  if (!CheckPage(page, "Invalid page number freed in a segment.")) return;
  Extent* e = nullptr;
  uint8_t* p = static_cast<uint8_t*>(Pin(page, true, e));
  if (p == nullptr) return;
  rec::StoreU64(p, 0, rec::LoadU64(header_, kOffFirstFree));
  pool_->Unpin(e);
  rec::StoreU64(header_, kOffFirstFree, page);
  uint64_t used = CountPages();
  rec::StoreU64(header_, kOffPagesInUse, used > 0 ? used - 1 : 0);
  mngr_->MarkDirty(header_lock_);
}

// Makes the pages free but keeps the extents. Walking from the last page to the first leaves the
// list ascending, so Alloc starts again at the lowest page linked.
void Segment::Clear() {
  uint64_t head = kNoPage;
  uint32_t n = CountExtents();
  uint64_t linked = 0;
  for (uint32_t i = n; i-- > 0;) {
    uint8_t* p = PinExtent(extents_[i], true);
    if (p == nullptr) break;  // the pages before stay out of the list
    for (uint32_t s = pages_per_extent_; s-- > 0;) {
      rec::StoreU64(p, static_cast<size_t>(s) * slot_size_, head);
      head = static_cast<uint64_t>(i) * pages_per_extent_ + s;
    }
    pool_->Unpin(extents_[i]);
    linked += pages_per_extent_;
  }
  rec::StoreU64(header_, kOffFirstFree, head);
  // Pages that could not be linked count as in use: with 3 extents of 4 pages and a failed pin on
  // extent 0, 8 are linked, 4 remain in use and the head is page 4.
  rec::StoreU64(header_, kOffPagesInUse, CountAllocatedPages() - linked);
  mngr_->MarkDirty(header_lock_);
}


void Segment::SetDirty(Extent* extent) { extent->SetDirty(); }

// Returns how many extents were found dirty, whatever the pool's Flush answered for them.
uint64_t Segment::Flush() {
  if (released_.load() || deleted_.load()) return 0;
  uint64_t count = 0;
  for (Extent* e : extents_) {
    if (e->IsDirty()) {
      pool_->Flush(e, nullptr);
      ++count;
    }
  }
  return count;
}

// Copies the list inside the critical section and pins outside it, so the section is not held
// across the loads. The copy holds bare pointers, so the extents must outlive the walk. If the
// copy fails, nothing is loaded and the result is 0.
uint64_t Segment::PreLoad() {
  std::vector<Extent*> copy;
  pool_->EnterCriticalSection();
  try {
    copy = extents_;
  } catch (const std::bad_alloc&) {
    copy.clear();
  }
  pool_->LeaveCriticalSection();
  uint64_t type = GetExtentType();
  for (Extent* e : copy) {
    if (pool_->Pin(e, false, type) != nullptr) pool_->Unpin(e);
  }
  return copy.size();
}

// Takes the last extent, as directory entries are found by position. The entry is removed before
// the extent is released, so the directory does not name an extent already given back. The free
// list and page count are not adjusted, so this is for a segment from which no more pages are
// allocated.
void Segment::ReleaseOneExtent() {
  if (CountExtents() == 0 || extents_.empty()) return;
  pool_->EnterCriticalSection();
  Extent* e = extents_.back();
  extents_.pop_back();
  pool_->LeaveCriticalSection();
  RemoveLastExtentId();
  DestroyExtent(e, true);
}

}  // namespace kuvcore
