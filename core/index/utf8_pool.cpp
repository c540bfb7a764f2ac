// UTF8Pool: growth, checked access and comparison of pooled texts.
#include "core/index/utf8_pool.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <new>

#include "core/base/error.h"
#include "core/base/record.h"
#include "core/base/utf8.h"
#include "core/storage/segment.h"
#include "core/storage/structure_parts.h"

namespace kuvcore {

namespace {

// Stores texts one after another in a paged segment and hands out ids from which a text's place is
// computed, not looked up. Allocate appends at the bytes used and takes a new page when the text
// would not fit. Reading goes through Place, which turns an id into page and offset, then a pin,
// then TextAt, which checks the bytes; Locate joins these steps for GetPtr and Compare. The bytes
// used and the capacity live in the header record, which stays locked until the destructor.
const char* const kLoggerName = "UTF8Pool";

bool Corrupt(const char* what, uint64_t value) {
  return parts::Damaged(kLoggerName, "Damaged string pool: %s %" PRIu64, what, value);
}

}  // namespace

UTF8Pool::UTF8Pool(Pool* pool, StructureMngr* mngr, uint64_t sid) : RemovableStructure(mngr, sid) {
  // CheckUsed reads segment_, so the segment has to be open by the time the check runs.
  slot_ = parts::OpenStructure(
      pool, mngr, kSlotBytes, sid_, lock_, kLoggerName,
      parts::Fill([](uint8_t* h) {
        rec::StoreU64(h, Slot::kOffUsed, 0);
        rec::StoreU64(h, Slot::kOffCapacity, 0);
      }),
      parts::Pages(segment_, Slot::kOffSegment, kPageBytes, kExtentType, "Damaged string pool"),
      parts::Check([this](const uint8_t* h) { return CheckUsed(h); }));
  if (slot_ == nullptr) SetFailed();
}

bool UTF8Pool::CheckUsed(const uint8_t* header) const {
  // Pages are taken only as the pool grows: the capacity is the pages.
  uint64_t used = rec::LoadU64(header, Slot::kOffUsed), capacity = rec::LoadU64(header, Slot::kOffCapacity);
  // Two pages must go with a capacity of 131040. Allocate derives the number of the next page from
  // the capacity, so the two may not drift apart.
  if (capacity != segment_->CountPages() * kPageBytes || used > capacity) return Corrupt("bytes used", used);
  return true;
}

UTF8Pool::~UTF8Pool() {
  // The segment's sid is read from the header record, so the segment goes before the record is
  // unlocked.
  if (segment_ != nullptr) {
    mngr_->ReleaseSegment(rec::LoadU64(slot_, Slot::kOffSegment), segment_, IsRemoved());
  }
  if (lock_ != nullptr) mngr_->Unlock(lock_);
}

// Includes the page ends that Allocate skipped, not just the bytes of texts.
uint64_t UTF8Pool::Bytes() const { return slot_ == nullptr ? 0 : rec::LoadU64(slot_, Slot::kOffUsed); }

uint64_t UTF8Pool::GetCapacity() const {
  return slot_ == nullptr ? 0 : rec::LoadU64(slot_, Slot::kOffCapacity);
}

uint64_t UTF8Pool::Allocated() const { return segment_ == nullptr ? 0 : segment_->Allocated(); }

void UTF8Pool::GetStructures(Structures& stats) const {
  stats.s.bytes += Bytes();
  stats.s.allocated += Allocated();
}

uint64_t UTF8Pool::Allocate(const unsigned char* text) {
  UTF8 measure(text);  // over the caller's bytes, no copy
  const uint64_t size = static_cast<uint64_t>(measure.Size());
  if (size > kPageBytes) {
    // Nothing may be written past a page's end.
    parts::LogSevere(kLoggerName, "Text too long for the string pool: bytes %" PRIu64, size);
    Error::Set(Error::kInvalidArgument);
    return 0;
  }
  uint64_t used = rec::LoadU64(slot_, Slot::kOffUsed), capacity = rec::LoadU64(slot_, Slot::kOffCapacity);
  // With 65500 of 65520 bytes used, a 30-byte text opens page 1: the bytes used jump to 65520 and
  // the text gets id 65521.
  if (used + size > capacity) {
    // The rest of the last page stays unused.
    Extent* e = nullptr;
    uint64_t page = Segment::kNoPage;
    segment_->Alloc(e, false, page);
    if (page == Segment::kNoPage) return 0;
    // Place finds a page by dividing the offset by the page size, so page numbers must follow on
    // without gaps.
    if (page != capacity / kPageBytes) {
      Corrupt("page", page);
      return 0;
    }
    used = capacity;
    capacity += kPageBytes;
    // Recorded before the pin below: if that fails, the header still matches the segment's pages
    // and the next call can fill this page.
    rec::StoreU64(slot_, Slot::kOffUsed, used);
    rec::StoreU64(slot_, Slot::kOffCapacity, capacity);
    mngr_->MarkDirty(lock_);
  }
  const uint64_t offset = used;
  Extent* e = nullptr;
  uint8_t* page = static_cast<uint8_t*>(segment_->Pin(offset / kPageBytes, true, e));
  if (page == nullptr) return 0;
  std::memcpy(page + offset % kPageBytes, text, static_cast<size_t>(size));
  segment_->Unpin(e);
  // Moved on only after the copy, so a failed pin uses up no bytes and gives out no id.
  rec::StoreU64(slot_, Slot::kOffUsed, offset + size);
  mngr_->MarkDirty(lock_);
  return offset + 1;
}

// Id 65521 with 65550 bytes used is offset 65520: page 1, offset 0 and, cut at the bytes used, 30
// bytes left.
bool UTF8Pool::Place(uint64_t id, uint64_t* page, size_t* offset, size_t* left) const {
  const uint64_t used = Bytes();
  if (id == 0 || id > used) return Corrupt("string id", id);
  const uint64_t at = id - 1;
  const uint64_t inPage = at % kPageBytes;
  uint64_t rest = kPageBytes - inPage;
  if (rest > used - at) rest = used - at;
  *page = at / kPageBytes;
  *offset = static_cast<size_t>(inPage);
  *left = static_cast<size_t>(rest);
  return true;
}

const uint8_t* UTF8Pool::PinPage(uint64_t page, Extent*& pinned) {
  pinned = nullptr;
  return static_cast<const uint8_t*>(segment_->Pin(page, false, pinned));
}

const unsigned char* UTF8Pool::TextAt(const uint8_t* page, uint64_t id, size_t offset, size_t left,
                                      uint32_t* count, unsigned* prefix, size_t* avail) const {
  const unsigned char* text = page + offset;
  if (!utf8::FitsStored(text, left, count, prefix)) {
    Corrupt("text at string id", id);
    return nullptr;
  }
  *avail = left;
  return text;
}

const unsigned char* UTF8Pool::Locate(uint64_t id, bool forWrite, Extent*& pinned, uint32_t* count,
                                     unsigned* prefix, size_t* avail) {
  pinned = nullptr;
  uint64_t pageNo;
  size_t offset, left;
  if (!Place(id, &pageNo, &offset, &left)) return nullptr;
  // Raised before the caller can write, so prefixes kept under the old count no longer match. If
  // the pin then fails, the only cost is that they are read again.
  if (forWrite) changes_.fetch_add(1, std::memory_order_acq_rel);
  Extent* e = nullptr;
  uint8_t* page = static_cast<uint8_t*>(segment_->Pin(pageNo, forWrite, e));
  if (page == nullptr) return nullptr;
  const unsigned char* text = TextAt(page, id, offset, left, count, prefix, avail);
  if (text == nullptr) {
    segment_->Unpin(e);
    return nullptr;
  }
  pinned = e;
  return text;
}

const unsigned char* UTF8Pool::GetPtr(uint64_t id, bool forWrite, Extent*& pinned) {
  uint32_t count;
  unsigned prefix;
  size_t avail;
  return Locate(id, forWrite, pinned, &count, &prefix, &avail);
}

void UTF8Pool::Unpin(Extent* pinned) {
  if (pinned != nullptr) segment_->Unpin(pinned);
}

int UTF8Pool::Compare(const unsigned char* text, uint64_t id, bool& ok) {
  utf8::PreparedText key;
  utf8::Prepare(text, &key);
  return Compare(key, id, ok);
}

int UTF8Pool::Compare(const utf8::PreparedText& key, uint64_t id, bool& ok) {
  Extent* e = nullptr;
  uint32_t count;
  unsigned prefix;
  size_t avail;
  const unsigned char* stored = Locate(id, false, e, &count, &prefix, &avail);
  if (stored == nullptr) {
    ok = false;
    return 0;
  }
  // The characters start after the count prefix, so the readable bytes shrink by it too. The page
  // stays pinned until the comparison is done, as stored points into it.
  int r = utf8::ComparePrepared(key, stored + prefix, count, avail - prefix);
  segment_->Unpin(e);
  ok = true;
  return r;
}

}  // namespace kuvcore
