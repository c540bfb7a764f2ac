// Free-extent managers of the database file (a chain through the freed
// extents) and of the temporary file (an in-memory list).
#include "core/storage/storage_mngr.h"

#include <cstring>
#include <new>

#include "core/base/error.h"
#include "core/base/record.h"
#include "core/storage/extent.h"
#include "core/storage/storage.h"

namespace kuvcore {

StorageMngrPersistent::StorageMngrPersistent(StorageObserver* observer, Storage* storage)
    : observer_(observer), storage_(storage), buffer_(new (std::nothrow) uint8_t[kExtentBytes]) {
  if (buffer_ == nullptr) Error::Set(Error::kOutOfMemory);
}

StorageMngrPersistent::~StorageMngrPersistent() { delete[] buffer_; }

void StorageMngrPersistent::CutChain(uint32_t n, const wchar_t* why) {
  storage_->LogFormat(LogLevel::kSevere,
                      L"Damaged chain of free extents in the file \"%ls\": extent %u %ls; "
                      L"the rest of the chain is not reused.",
                      storage_->GetFilePath().c_str(), n, why);
  observer_->SetTopFreeExtent(kNoFreeExtent);
}

bool StorageMngrPersistent::GetFree(uint32_t& n) {
  if (buffer_ == nullptr) return false;
  const uint32_t top = observer_->GetTopFreeExtent();
  if (top == kNoFreeExtent) return false;
  // The chain comes from the file: check the head before handing it out.
  if (top == 0 || top >= storage_->GetNumExtents()) {
    CutChain(top, L"lies outside the file");
    return false;
  }
  if (popped_.count(top) != 0) {
    CutChain(top, L"was handed out already");
    return false;
  }
  int saved = errno;
  if (!storage_->Lock(buffer_, top, false)) return false;  // logged; chain kept
  if (rec::LoadU32(buffer_, 0) != kKindFreed || rec::LoadU32(buffer_, 4) != kExtentMarker) {
    storage_->Unlock(buffer_, top, false);
    CutChain(top, L"is not a freed extent");
    errno = saved;
    return false;
  }
  try {
    popped_.insert(top);
  } catch (const std::bad_alloc&) {
    // Without the record a damaged chain could hand this extent out twice.
    storage_->Unlock(buffer_, top, false);
    return false;
  }
  observer_->SetTopFreeExtent(rec::LoadU32(buffer_, kFreedNextOffset));
  storage_->Unlock(buffer_, top, false);
  n = top;
  return true;
}

void StorageMngrPersistent::Release(uint32_t n) {
  if (buffer_ == nullptr) return;
  if (n == 0 || n >= storage_->GetNumExtents()) {
    storage_->LogFormat(LogLevel::kSevere, L"Extent %u of the file \"%ls\" cannot be freed.", n,
                        storage_->GetFilePath().c_str());
    return;
  }
  storage_->Lock(buffer_, n, true);
  std::memset(buffer_, 0, kExtentBytes);
  rec::StoreU32(buffer_, 0, kKindFreed);
  rec::StoreU32(buffer_, 4, kExtentMarker);
  rec::StoreU32(buffer_, kFreedNextOffset, observer_->GetTopFreeExtent());
  if (!storage_->Unlock(buffer_, n, true)) return;  // logged; extent stays unused
  observer_->SetTopFreeExtent(n);
  popped_.erase(n);
}

bool StorageMngrTemporary::GetFree(uint32_t& n) {
  MutexLock lock(mutex_);
  if (free_.empty()) return false;
  n = free_.back();
  free_.pop_back();
  return true;
}

void StorageMngrTemporary::Release(uint32_t n) {
  MutexLock lock(mutex_);
  try {
    free_.push_back(n);
  } catch (const std::bad_alloc&) {
    // The extent is forgotten: the temporary file only grows by it.
  }
}

size_t StorageMngrTemporary::CountFree() {
  MutexLock lock(mutex_);
  return free_.size();
}

}  // namespace kuvcore
