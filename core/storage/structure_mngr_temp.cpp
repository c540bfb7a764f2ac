// StructureMngrTemp: records in process memory.
#include "core/storage/structure_mngr_temp.h"

#include <cstring>
#include <new>

#include "core/base/error.h"
#include "core/storage/segment_eraser.h"
#include "core/storage/segment_eraser_persistent.h"

namespace kuvcore {

StructureMngrTemp::StructureMngrTemp(SegmentEraser* eraser) : eraser_(eraser) {}

StructureMngrTemp::~StructureMngrTemp() {
  while (records_ != nullptr) {
    Record* r = records_;
    records_ = r->next;
    delete[] r->buffer;
    delete r;
  }
}

uint64_t StructureMngrTemp::Alloc(uint32_t size) {
  if (size > kMaxRecordBytes) {
    Error::Set(Error::kInvalidArgument);
    return kNoSid;
  }
  Record* r = new (std::nothrow) Record{0, nullptr, size, nullptr, nullptr};
  uint8_t* buffer = r != nullptr ? new (std::nothrow) uint8_t[size > 0 ? size : 1] : nullptr;
  if (buffer == nullptr) {
    delete r;
    Error::Set(Error::kOutOfMemory);
    return kNoSid;
  }
  r->buffer = buffer;
  {
    MutexLock lock(mutex_);
    r->next = records_;
    if (records_ != nullptr) records_->prev = r;
    records_ = r;
  }
  live_.fetch_add(1);
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(r));
}

void* StructureMngrTemp::Resize(uint64_t& sid, Extent*& handle, uint32_t size) {
  if (sid == kNoSid || size > kMaxRecordBytes) {
    Error::Set(Error::kInvalidArgument);
    return nullptr;
  }
  Record* r = RecordOf(sid);
  if (r->capacity < size) {
    uint8_t* buffer = new (std::nothrow) uint8_t[size];
    if (buffer == nullptr) {
      Error::Set(Error::kOutOfMemory);
      return nullptr;
    }
    std::memcpy(buffer, r->buffer, r->capacity);
    delete[] r->buffer;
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
  {
    MutexLock lock(mutex_);
    if (r->prev != nullptr) r->prev->next = r->next;
    else records_ = r->next;
    if (r->next != nullptr) r->next->prev = r->prev;
  }
  delete[] r->buffer;
  delete r;
  live_.fetch_sub(1);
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
