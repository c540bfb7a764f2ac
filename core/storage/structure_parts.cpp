// Header records, page segments and damage reports of the stored structures.
#include "core/storage/structure_parts.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "core/base/error.h"
#include "core/base/log.h"
#include "core/base/record.h"
#include "core/storage/segment.h"
#include "core/storage/structure.h"

namespace kuvcore {
namespace parts {

namespace {

// Checks and locks a structure's header record, or allocates a new one, opens its page segments,
// and undoes both when an opening fails. A failure travels up as null or false with its reason in
// errno, so the cleanup helpers and LogSevere save errno and put it back. Damaged instead sets the
// code itself.
void LogSevereV(const char* logger, const char* format, va_list args) {
  LogProducer log(logger, LogMngr::Get(logger));
  if (!log.IsLoggable(LogLevel::kSevere)) return;
  char msg[256];
  std::vsnprintf(msg, sizeof msg, format, args);  // integers and texts only
  log.LogSevere(msg);
}

}  // namespace

void LogSevere(const char* logger, const char* format, ...) {
  // Formatting and logging may change errno; a caller that logs on its way out of a failure must
  // still return the code it had.
  int code = errno;
  va_list args;
  va_start(args, format);
  LogSevereV(logger, format, args);
  va_end(args);
  errno = code;
}

bool Damaged(const char* logger, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogSevereV(logger, format, args);
  va_end(args);
  // Set after the logging, so nothing the logger does to errno can replace the damage code.
  return Error::Fail(Error::kInvalidDatabaseFormat);
}

uint8_t* LockRecord(StructureMngr* mngr, uint64_t sid, uint32_t minBytes, Extent*& lock, const char* logger,
                    const char* what, uint32_t* capacity) {
  lock = nullptr;
  const uint32_t bytes = sid == kNoSid ? 0 : mngr->GetRecordCapacity(sid);
  // kNoSid counts as 0 bytes and ends here too. The test for 0 matters when minBytes is 0, which
  // the first comparison would let through.
  if (bytes < minBytes || bytes == 0) {
    Damaged(logger, "%s: no record of %u bytes at %" PRIu64, what, minBytes, sid);
    return nullptr;
  }
  uint8_t* p = static_cast<uint8_t*>(mngr->Lock(sid, lock));
  if (p == nullptr) {
    lock = nullptr;
    return nullptr;
  }
  if (capacity != nullptr) *capacity = bytes;
  return p;
}

uint8_t* LockHeader(StructureMngr* mngr, bool creating, uint32_t bytes, uint64_t& sid, Extent*& lock,
                    const char* logger, const char* what) {
  if (!creating) return LockRecord(mngr, sid, bytes, lock, logger, what);
  lock = nullptr;
  sid = mngr->Alloc(bytes);
  // sid is still kNoSid here, so GiveBackHeader finds nothing to release. If the Lock below fails
  // instead, sid names the new record and GiveBackHeader releases it.
  if (sid == kNoSid) return nullptr;
  uint8_t* p = static_cast<uint8_t*>(mngr->Lock(sid, lock));
  if (p == nullptr) lock = nullptr;
  return p;
}

Segment* OpenSegment(StructureMngr* mngr, Pool* pool, uint64_t segmentSid, uint32_t pageSize,
                     uint64_t extentType, bool creating, const char* logger, const char* kind) {
  // A stored structure always recorded its segment: none would make a new,
  // empty one in place of the lost pages.
  if (!creating && segmentSid == kNoSid) {
    Damaged(logger, "%s: no page segment", kind);
    return nullptr;
  }
  Segment* seg = new (std::nothrow) Segment(mngr, creating ? kNoSid : segmentSid, pool, pageSize, extentType);
  if (seg == nullptr) {
    Error::Set(Error::kOutOfMemory);
    return nullptr;
  }
  bool ok = seg->IsOk();
  if (ok && !creating && (seg->GetPageSize() != pageSize || seg->GetExtentType() != extentType)) {
    // Damaged returns false, which sends a mismatch through the same cleanup as a segment that did
    // not open; DropSegment keeps its errno.
    ok = Damaged(logger, "%s: page segment of another kind %" PRIu64, kind, seg->GetExtentType());
  }
  if (!ok) {
    DropSegment(seg);
    return nullptr;
  }
  return seg;
}

void DropSegment(Segment* segment) {
  if (segment == nullptr) return;
  int code = errno;
  segment->StartDelete();
  delete segment;
  errno = code;
}

// segment refers to the structure's own pointer, so a const slot can still set it. That pointer
// must start out null: after a failure OpenStructure closes every slot, also those it never
// reached.
bool PagesSlot::Open(Pool* pool, StructureMngr* mngr, const uint8_t* header, bool creating,
                     const char* logger) const {
  segment = OpenSegment(mngr, pool, rec::LoadU64(header, offset), pageSize, extentType, creating, logger, kind);
  return segment != nullptr;
}

void PagesSlot::Store(uint8_t* header) const { rec::StoreU64(header, offset, segment->GetSid()); }

void PagesSlot::Close(StructureMngr* mngr, bool remove) const {
  if (segment == nullptr) return;
  int code = errno;
  if (remove) {
    mngr->ReleaseSegment(segment->GetSid(), segment, true);
  } else {
    DropSegment(segment);
  }
  segment = nullptr;
  errno = code;
}

// sid alone cannot tell a new record from a stored one once LockHeader has filled it in, so
// creating decides whether it is released. The record is unlocked before its release.
void GiveBackHeader(StructureMngr* mngr, bool creating, uint64_t& sid, Extent*& lock) {
  int code = errno;
  if (lock != nullptr) mngr->Unlock(lock);
  lock = nullptr;
  if (creating && sid != kNoSid) {
    mngr->Release(sid);
    sid = kNoSid;
  }
  errno = code;
}

}  // namespace parts
}  // namespace kuvcore
