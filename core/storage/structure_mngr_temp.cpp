// StructureMngrTemp: records in process memory, small ones cut from chunks.
#include "core/storage/structure_mngr_temp.h"

#include <cstring>
#include <new>

#include "core/base/error.h"
#include "core/storage/segment_eraser.h"
#include "core/storage/segment_eraser_persistent.h"

namespace kuvcore {

// Keeps records in process memory, with a record's address as both its sid and its lock handle.
// Live records form a doubly linked list, so Release unlinks one without a search and the
// destructor finds those left over. Blocks up to 512 bytes are cut from chunks and reused through
// a free list per size class; larger ones are allocated singly. Bytes that outgrow their block
// move to a separate buffer while the record stays put.
StructureMngrTemp::StructureMngrTemp(SegmentEraser* eraser)
    : eraser_(eraser), cut_(first_chunk_), left_(sizeof first_chunk_) {}

StructureMngrTemp::~StructureMngrTemp() {
  // Records go before chunks, because small records lie inside the chunks and their separate
  // buffers can be reached only through them.
  while (records_ != nullptr) {
    Record* r = records_;
    records_ = r->next;
    if (r->buffer != r->Inline()) delete[] r->buffer;
    if (r->size_class == 0) ::operator delete(r);
  }
  while (chunks_ != nullptr) {
    void* c = chunks_;
    // The link to the next chunk is stored in this one, so it is read before the memory is freed.
    std::memcpy(&chunks_, c, sizeof chunks_);
    ::operator delete(c);
  }
}

void* StructureMngrTemp::TakeSmall(size_t sizeClass) {
  Record* r = free_[sizeClass];
  if (r != nullptr) {
    free_[sizeClass] = r->next;
    return r;
  }
  const size_t bytes = sizeClass * kGrain;
  if (left_ < bytes) {
    // What is left of the old chunk stays unused: small, and freed with it.
    uint8_t* c = static_cast<uint8_t*>(::operator new(kChunkBytes, std::nothrow));
    // Nothing has changed yet, so the old chunk can still serve smaller blocks.
    if (c == nullptr) return nullptr;
    std::memcpy(c, &chunks_, sizeof chunks_);
    chunks_ = c;
    // The first 16 bytes are set aside for the chunk link, which leaves 4096 - 16 = 4080 to cut.
    cut_ = c + kGrain;
    left_ = kChunkBytes - kGrain;
  }
  void* block = cut_;
  cut_ += bytes;
  left_ -= bytes;
  return block;
}

uint64_t StructureMngrTemp::Alloc(uint32_t size) {
  if (size > kMaxRecordBytes) {
    Error::Set(Error::kInvalidArgument);
    return kNoSid;
  }
  const uint32_t capacity = size > 0 ? size : 1;
  // With 8-byte pointers the header takes 48 bytes. A 100-byte record then needs 148, rounded to
  // 160, class 10; a 500-byte one needs 548, rounded to 560, which exceeds 512 and gives class 0.
  const size_t block = (kHeader + capacity + kGrain - 1) / kGrain * kGrain;
  const size_t sizeClass = block <= kMaxSmallBlock ? block / kGrain : 0;
  void* p = sizeClass != 0 ? TakeSmall(sizeClass) : ::operator new(block, std::nothrow);
  if (p == nullptr) {
    Error::Set(Error::kOutOfMemory);
    return kNoSid;
  }
  Record* r = static_cast<Record*>(p);
  // A reused block still holds old values, its next being the free-list link, so every field is
  // set again.
  r->locks = 0;
  r->capacity = capacity;
  r->buffer = r->Inline();
  r->prev = nullptr;
  r->next = records_;
  r->size_class = static_cast<uint32_t>(sizeClass);
  if (records_ != nullptr) records_->prev = r;
  records_ = r;
  CountLive(1);
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(r));
}

void* StructureMngrTemp::Resize(uint64_t& sid, Extent*& handle, uint32_t size) {
  if (sid == kNoSid || size > kMaxRecordBytes) {
    Error::Set(Error::kInvalidArgument);
    return nullptr;
  }
  Record* r = RecordOf(sid);
  // Rounding leaves slack: the 100-byte record in a 160-byte block can grow to 160 - 48 = 112 in
  // place. The class test must precede the subtraction, which would wrap around for class 0.
  if (r->capacity < size && r->buffer == r->Inline() && r->size_class != 0 &&
      size <= r->size_class * kGrain - kHeader) {
    r->capacity = size;  // the block has room for it
  } else if (r->capacity < size) {
    // The record stays where it is (its sid and every lock on it hold);
    // only its bytes move.
    uint8_t* buffer = new (std::nothrow) uint8_t[size];
    if (buffer == nullptr) {
      Error::Set(Error::kOutOfMemory);
      return nullptr;
    }
    // The copy needs the old capacity, so capacity and buffer are replaced only after it.
    std::memcpy(buffer, r->buffer, r->capacity);
    if (r->buffer != r->Inline()) delete[] r->buffer;
    r->buffer = buffer;
    r->capacity = size;
  }
  handle = reinterpret_cast<Extent*>(r);
  return r->buffer;
}

void* StructureMngrTemp::Lock(uint64_t sid, Extent*& handle) {
  if (sid == kNoSid) {
    Error::Set(Error::kInvalidArgument);
    return nullptr;
  }
  Record* r = RecordOf(sid);
  ++r->locks;
  handle = reinterpret_cast<Extent*>(r);
  return r->buffer;
}

void StructureMngrTemp::Unlock(Extent*& handle) {
  if (handle != nullptr) --reinterpret_cast<Record*>(handle)->locks;
  handle = nullptr;
}

void StructureMngrTemp::Release(uint64_t sid) {
  if (sid == kNoSid) return;
  Record* r = RecordOf(sid);
  if (r->prev != nullptr) r->prev->next = r->next;
  else records_ = r->next;
  if (r->next != nullptr) r->next->prev = r->prev;
  if (r->buffer != r->Inline()) delete[] r->buffer;
  if (r->size_class != 0) {
    // The class number stays in the freed block and next becomes its free-list link, so the latest
    // block released is the first reused.
    r->next = free_[r->size_class];
    free_[r->size_class] = r;
  } else {
    ::operator delete(r);
  }
  CountLive(-1);
}

void StructureMngrTemp::ReleaseSegment(uint64_t sid, BasicSegment* segment, bool) {
  if (segment == nullptr) return;
  if (eraser_ != nullptr) {
    eraser_->ReleaseSegment(sid, segment);
  } else {
    SegmentEraserPersistent::Erase(segment);
  }
}

uint32_t StructureMngrTemp::GetRecordCapacity(uint64_t sid) {
  return sid == kNoSid ? 0 : RecordOf(sid)->capacity;
}

}  // namespace kuvcore
