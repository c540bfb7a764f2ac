// UTF8Pool: growth, checked access and comparison of pooled texts.
#include "core/index/utf8_pool.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/base/error.h"
#include "core/base/log.h"
#include "core/base/record.h"
#include "core/base/utf8.h"
#include "core/storage/segment.h"

namespace kuvcore {

namespace {

const char* const kLoggerName = "UTF8Pool";

void LogSevere(const char* what, uint64_t value) {
  LogProducer log(kLoggerName, LogMngr::Get(kLoggerName));
  if (log.IsLoggable(LogLevel::kSevere)) {
    char msg[160];
    std::snprintf(msg, sizeof msg, "%s %" PRIu64, what, value);
    log.LogSevere(msg);
  }
}

bool Corrupt(const char* what, uint64_t value) {
  LogSevere(what, value);
  return Error::Fail(Error::kInvalidDatabaseFormat);
}

}  // namespace

UTF8Pool::UTF8Pool(Pool* pool, StructureMngr* mngr, uint64_t sid) : RemovableStructure(mngr, sid) {
  const bool creating = sid == kNoSid;
  if (creating) {
    sid_ = mngr->Alloc(kSlotBytes);
    if (sid_ == kNoSid) {
      SetFailed();
      return;
    }
  }
  slot_ = static_cast<uint8_t*>(mngr->Lock(sid_, lock_));
  if (slot_ == nullptr) {
    if (creating) SetRemoved();
    SetFailed();
    return;
  }
  if (creating) {
    rec::StoreU64(slot_, 0, 0);
    rec::StoreU64(slot_, 8, 0);
    rec::StoreU64(slot_, 16, kNoSid);
  }
  Segment* seg = new (std::nothrow) Segment(mngr, rec::LoadU64(slot_, 16), pool, kPageBytes, kExtentType);
  bool ok = seg != nullptr && seg->IsOk();
  if (seg == nullptr) Error::Set(Error::kOutOfMemory);
  if (ok && !creating) {
    // Pages are taken only as the pool grows: the capacity is the pages.
    uint64_t used = rec::LoadU64(slot_, 0), capacity = rec::LoadU64(slot_, 8);
    if (seg->GetPageSize() != kPageBytes || seg->GetExtentType() != kExtentType) {
      ok = Corrupt("Damaged string pool: segment of another kind", seg->GetExtentType());
    } else if (capacity != seg->CountPages() * kPageBytes || used > capacity) {
      ok = Corrupt("Damaged string pool: bytes used", used);
    }
  }
  if (!ok) {
    int code = errno;
    if (seg != nullptr) {
      seg->StartDelete();
      delete seg;
    }
    errno = code;
    if (creating) SetRemoved();
    SetFailed();
    return;
  }
  segment_ = seg;
  if (creating) {
    rec::StoreU64(slot_, 16, segment_->GetSid());
    mngr->MarkDirty(lock_);
  }
}

UTF8Pool::~UTF8Pool() {
  if (segment_ != nullptr) mngr_->ReleaseSegment(rec::LoadU64(slot_, 16), segment_, IsRemoved());
  if (lock_ != nullptr) mngr_->Unlock(lock_);
}

uint64_t UTF8Pool::Bytes() const { return slot_ == nullptr ? 0 : rec::LoadU64(slot_, 0); }

uint64_t UTF8Pool::GetCapacity() const { return slot_ == nullptr ? 0 : rec::LoadU64(slot_, 8); }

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
    LogSevere("Text too long for the string pool: bytes", size);
    Error::Set(Error::kInvalidArgument);
    return 0;
  }
  uint64_t used = rec::LoadU64(slot_, 0), capacity = rec::LoadU64(slot_, 8);
  if (used + size > capacity) {
    // The rest of the last page stays unused.
    Extent* e = nullptr;
    uint64_t page = Segment::kNoPage;
    segment_->Alloc(e, false, page);
    if (page == Segment::kNoPage) return 0;
    if (page != capacity / kPageBytes) {
      Corrupt("Damaged string pool: page", page);
      return 0;
    }
    used = capacity;
    capacity += kPageBytes;
    rec::StoreU64(slot_, 0, used);
    rec::StoreU64(slot_, 8, capacity);
    mngr_->MarkDirty(lock_);
  }
  const uint64_t offset = used;
  Extent* e = nullptr;
  uint8_t* page = static_cast<uint8_t*>(segment_->Pin(offset / kPageBytes, true, e));
  if (page == nullptr) return 0;
  std::memcpy(page + offset % kPageBytes, text, static_cast<size_t>(size));
  segment_->Unpin(e);
  rec::StoreU64(slot_, 0, offset + size);
  mngr_->MarkDirty(lock_);
  return offset + 1;
}

const unsigned char* UTF8Pool::GetPtr(uint64_t id, bool forWrite, Extent*& pinned) {
  pinned = nullptr;
  const uint64_t used = Bytes();
  if (id == 0 || id > used) {
    Corrupt("Damaged string pool: string id", id);
    return nullptr;
  }
  const uint64_t offset = id - 1;
  const uint64_t inPage = offset % kPageBytes;
  uint64_t avail = kPageBytes - inPage;
  if (avail > used - offset) avail = used - offset;
  Extent* e = nullptr;
  uint8_t* page = static_cast<uint8_t*>(segment_->Pin(offset / kPageBytes, forWrite, e));
  if (page == nullptr) return nullptr;
  const unsigned char* text = page + inPage;
  if (UTF8::CheckedSize(text, static_cast<size_t>(avail)) < 0) {
    segment_->Unpin(e);
    Corrupt("Damaged string pool: text at string id", id);
    return nullptr;
  }
  pinned = e;
  return text;
}

void UTF8Pool::Unpin(Extent* pinned) {
  if (pinned != nullptr) segment_->Unpin(pinned);
}

int UTF8Pool::Compare(const unsigned char* text, uint64_t id, bool& ok) {
  Extent* e = nullptr;
  const unsigned char* stored = GetPtr(id, false, e);
  if (stored == nullptr) {
    ok = false;
    return 0;
  }
  int r = UTF8::Compare(text, stored);
  segment_->Unpin(e);
  ok = true;
  return r;
}

}  // namespace kuvcore
