// Sequences: the header record, growth by whole pages and checked element
// addressing.
#include "core/index/sequence.h"

#include <cerrno>
#include <cinttypes>
#include <new>

#include "core/base/error.h"
#include "core/storage/segment.h"
#include "core/storage/structure_parts.h"

namespace kuvcore {

namespace {

const char* const kLoggerName = "Sequence";

bool Corrupt(const char* what, uint64_t value, uint64_t count) {
  return parts::Damaged(kLoggerName, "Damaged sequence: %s %" PRIu64 " of %" PRIu64, what, value, count);
}

}  // namespace

// The division rounds down, so an element never straddles two pages: 256-byte elements go 255 to a
// page and leave its last 240 bytes unused. The element size is not in the header record, so a
// sequence must be reopened with the size it was created with.
SequenceBase::SequenceBase(Pool* pool, StructureMngr* mngr, uint64_t sid, uint32_t elementSize)
    : RemovableStructure(mngr, sid), element_size_(elementSize), per_page_(kPageBytes / elementSize) {
  slot_ = parts::OpenStructure(
      pool, mngr, kSlotBytes, sid_, lock_, kLoggerName,
      parts::Fill([](uint8_t* h) {
        rec::StoreU64(h, Slot::kOffCount, 0);
        rec::StoreU64(h, Slot::kOffCapacity, 0);
      }),
      parts::Pages(segment_, Slot::kOffSegment, kPageBytes, kExtentType, "Damaged sequence"),
      parts::Check([this](const uint8_t* h) { return CheckCount(h); }));
  if (slot_ == nullptr) SetFailed();
}

bool SequenceBase::CheckCount(const uint8_t* header) const {
  // Pages are taken only as the sequence grows: the capacity is the pages,
  // and the count has passed into the last one (or fills the one before,
  // when the element's write failed after the page was taken).
  uint64_t count = rec::LoadU64(header, Slot::kOffCount), capacity = rec::LoadU64(header, Slot::kOffCapacity);
  // With 255 elements a page and two pages, the capacity must be 510 and the count from 255 to
  // 510; 254 is refused, since the second page is taken only once the first is full.
  if (capacity != segment_->CountPages() * per_page_ || count > capacity || count + per_page_ < capacity) {
    return Corrupt("element count", count, capacity);
  }
  return true;
}

SequenceBase::~SequenceBase() {
  // The segment goes first because its sid is read from the header record, which is held through
  // lock_.
  if (segment_ != nullptr) {
    mngr_->ReleaseSegment(rec::LoadU64(slot_, Slot::kOffSegment), segment_, IsRemoved());
  }
  if (lock_ != nullptr) mngr_->Unlock(lock_);
}

// A sequence that failed to open counts 0 elements, so Pin refuses every number before it touches
// segment_.
uint64_t SequenceBase::Count() const { return slot_ == nullptr ? 0 : rec::LoadU64(slot_, Slot::kOffCount); }

uint64_t SequenceBase::GetCapacity() const {
  return slot_ == nullptr ? 0 : rec::LoadU64(slot_, Slot::kOffCapacity);
}

uint64_t SequenceBase::Bytes() const { return Count() * element_size_; }

uint64_t SequenceBase::Allocated() const { return segment_ == nullptr ? 0 : segment_->Allocated(); }

void SequenceBase::GetStructures(Structures& stats) const {
  stats.o.count += static_cast<int64_t>(Count());
  stats.o.bytes += Bytes();
  stats.o.allocated += Allocated();
}

uint64_t SequenceBase::AppendBytes(const uint8_t* element) {
  uint64_t count = Count(), capacity = GetCapacity();
  if (count == capacity) {
    Extent* e = nullptr;
    uint64_t page = ~uint64_t{0};
    segment_->Alloc(e, false, page);
    if (page == ~uint64_t{0}) return 0;
    // Stored before the element is written, so the capacity matches the pages even if the pin
    // below fails; the next append then finds room and uses this page.
    capacity += per_page_;
    rec::StoreU64(slot_, Slot::kOffCapacity, capacity);
    mngr_->MarkDirty(lock_);
  }
  const uint64_t number = count + 1;
  if (element != nullptr) {
    // Written while its page is pinned, before the count admits it.
    Extent* e = nullptr;
    // The old count is the new element's zero-based index: with 255 a page, count 255 gives page
    // 1, offset 0, and the element becomes number 256.
    uint8_t* page = static_cast<uint8_t*>(segment_->Pin(count / per_page_, true, e));
    if (page == nullptr) return 0;
    std::memcpy(page + (count % per_page_) * element_size_, element, element_size_);
    segment_->Unpin(e);
  }
  rec::StoreU64(slot_, Slot::kOffCount, number);
  mngr_->MarkDirty(lock_);
  return number;
}

uint8_t* SequenceBase::Pin(uint64_t i, bool forWrite, Extent*& pinned) {
  pinned = nullptr;
  const uint64_t count = Count();
  if (i == 0 || i > count) {
    Corrupt("element number", i, count);
    return nullptr;
  }
  Extent* e = nullptr;
  // Numbers start at 1, hence the subtraction: of 256-byte elements, number 255 lies in page 0 at
  // byte 65024 and number 256 opens page 1.
  uint8_t* page = static_cast<uint8_t*>(segment_->Pin((i - 1) / per_page_, forWrite, e));
  if (page == nullptr) return nullptr;
  pinned = e;
  return page + ((i - 1) % per_page_) * element_size_;
}

void SequenceBase::Unpin(Extent* pinned) {
  if (pinned != nullptr) segment_->Unpin(pinned);
}

// The header declares these three instantiations extern, so other sources link against the ones
// made here.
template class Sequence<unsigned long long>;
template class Sequence<ByteRecord<10>>;
template class Sequence<ByteRecord<256>>;

}  // namespace kuvcore
