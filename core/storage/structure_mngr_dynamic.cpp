// StructureMngrDynamic: header records in the dynamic heap.
#include "core/storage/structure_mngr_dynamic.h"

#include <new>

#include "core/base/error.h"
#include "core/base/log.h"
#include "core/storage/buddy_mem.h"
#include "core/storage/segment_eraser.h"
#include "core/storage/segment_eraser_persistent.h"
#include "core/storage/structure_mngr_header.h"

namespace kuvcore {

// Serves header records as blocks of a BuddyMem heap, turning the manager's calls into heap calls.
// The constructor opens the heap over the header manager's records and sets heap_ only once it is
// usable, so a null heap_ marks a failed opening, which Alloc, Resize and Lock report as failure.
// Lock pins the block and Unlock unpins it, with the pinned extent as the handle between them.
StructureMngrDynamic::StructureMngrDynamic(Pool* pool, StructureMngr* headerMngr,
                                           uint32_t upgrading)
    : pool_(pool), upgrading_(upgrading) {
  StructureMngrHeader* area = dynamic_cast<StructureMngrHeader*>(headerMngr);
  // The stored sids and extent count are checked before the heap follows them. A manager of
  // another type gives a null cast and skips the check.
  if (area != nullptr && !area->CheckArea()) return;
  BuddyMem* heap = new (std::nothrow) BuddyMem(pool, headerMngr, 0);
  if (heap == nullptr) {
    Error::Set(Error::kOutOfMemory);
    return;
  }
  if (!heap->IsOk()) {
    // The code of the failed opening is kept across the delete, so that the caller still finds it
    // in errno.
    int err = errno;
    delete heap;
    errno = err;
    return;
  }
  heap_ = heap;
}

StructureMngrDynamic::~StructureMngrDynamic() { delete heap_; }

uint64_t StructureMngrDynamic::Alloc(uint32_t size) {
  uint64_t address = kNoSid;
  Extent* e = nullptr;
  if (heap_ == nullptr || heap_->Alloc(size, address, e) == nullptr) {
    int err = errno;
    LogProducer log("StructureMngrDynamic", LogMngr::Get("StructureMngrDynamic"));
    if (log.IsLoggable(LogLevel::kSevere)) log.LogSevere("A structure record could not be allocated.");
    errno = err;
    return kNoSid;
  }
  // The heap hands the block back pinned, but callers get only the sid and lock the record
  // themselves, so the pin is dropped here.
  heap_->UnpinPage(e);
  return address;
}

void* StructureMngrDynamic::Resize(uint64_t& sid, Extent*& handle, uint32_t size) {
  if (heap_ == nullptr) return Error::Fail(Error::kNullPointer), nullptr;
  return heap_->Realloc(size, sid, handle);
}

void* StructureMngrDynamic::Lock(uint64_t sid, Extent*& handle) {
  if (heap_ == nullptr) return Error::Fail(Error::kNullPointer), nullptr;
  return heap_->Pin(sid, false, handle);
}

void StructureMngrDynamic::MarkDirty(Extent* handle) {
  if (handle != nullptr) heap_->SetDirty(handle);
}

void StructureMngrDynamic::Unlock(Extent*& handle) {
  // heap_ is not tested: a non-null handle must come from an earlier Lock or Resize, which need
  // the heap.
  if (handle != nullptr) heap_->UnpinPage(handle);
  handle = nullptr;
}

void StructureMngrDynamic::Release(uint64_t sid) {
  if (heap_ != nullptr && sid != kNoSid) heap_->Release(sid);
}

void StructureMngrDynamic::ReleaseSegment(uint64_t sid, BasicSegment* segment, bool removed) {
  if (segment == nullptr) return;
  // A structure that is merely closed loses the segment object alone. A removed one passes it to
  // the eraser, or has it erased here when no eraser is set.
  if (!removed) {
    segment->StartDelete();
    delete segment;
  } else if (eraser_ != nullptr) {
    eraser_->ReleaseSegment(sid, segment);
  } else {
    SegmentEraserPersistent::Erase(segment);
  }
}

bool StructureMngrDynamic::IsEmpty() const { return heap_ == nullptr || heap_->Bytes() == 0; }

bool StructureMngrDynamic::IsUpgrading(uint32_t& version) const {
  if (upgrading_ == 0) return false;
  version = upgrading_;
  return true;
}

uint32_t StructureMngrDynamic::GetRecordCapacity(uint64_t sid) {
  return heap_ != nullptr ? heap_->BlockBytes(sid) : 0;
}

}  // namespace kuvcore
