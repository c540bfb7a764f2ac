// StructureMngrHeader: the fixed records of the header area.
#include "core/storage/structure_mngr_header.h"

#include "core/base/error.h"
#include "core/base/log.h"
#include "core/base/record.h"
#include "core/storage/buddy_mem.h"
#include "core/storage/db_header.h"

namespace kuvcore {

// Serves four records at fixed places in the header area, so locking is plain address arithmetic
// and no record moves. The slot number is both the sid and, cast to a pointer, the lock handle.
// InitNewArea links the records of a new file, and CheckArea tests those links before a heap is
// opened over them. Alloc gives out the directory block, the one record that is requested rather
// than preset.
const uint32_t StructureMngrHeader::kSlotOffsets[kSlots] = {0, 128, 176, 184};

namespace {

const char* const kLoggerName = "StructureMngrHeader";
// Each size reaches to the next slot's offset: 0 + 128 = 128, 128 + 48 = 176, 176 + 8 = 184. The
// last ends the area: 184 + 64768 = 64952.
const uint32_t kSlotBytes[StructureMngrHeader::kSlots] = {128, 48, 8, 64768};

// The sentinel handle of an unlocked slot.
Extent* const kNoHandle = reinterpret_cast<Extent*>(~static_cast<uintptr_t>(0));

void Refuse(const char* message, unsigned code) {
  LogProducer log(kLoggerName, LogMngr::Get(kLoggerName));
  if (log.IsLoggable(LogLevel::kSevere)) log.LogSevere(message);
  // Set after logging, so that nothing done there can replace the code.
  Error::Set(code);
}

}  // namespace

StructureMngrHeader::StructureMngrHeader(DbHeader* header)
    : header_(header), area_(header->GetHeaderArea()) {
  for (auto& l : locks_) l.store(0);
}

void StructureMngrHeader::InitNewArea() {
  BuddyMem::InitSlot(area_ + kSlotOffsets[0], 1);
  uint8_t* seg = area_ + kSlotOffsets[1];
  rec::StoreU64(seg, Segment::kOffTable, 2);
  rec::StoreU64(seg, Segment::kOffPagesInUse, 0);
  rec::StoreU64(seg, Segment::kOffFirstFree, Segment::kNoPage);
  rec::StoreU64(seg, Segment::kOffExtentType, BuddyMem::kExtentType);
  rec::StoreU32(seg, Segment::kOffNumExtents, 0);
  rec::StoreU32(seg, 36, 0);
  rec::StoreU32(seg, Segment::kOffPageSize, 65520);
  rec::StoreU32(seg, 44, 0);
  // All ones is kNoSid: the table names no directory block yet, since the segment has no extents.
  rec::StoreU64(area_ + kSlotOffsets[2], 0, ~static_cast<uint64_t>(0));
  header_->MarkDirty();
}

bool StructureMngrHeader::CheckArea() const {
  const uint8_t* seg = area_ + kSlotOffsets[1];
  uint32_t extents = rec::LoadU32(seg, Segment::kOffNumExtents);
  // The block holds 8-byte entries, so 64768 / 8 = 8096 extents pass and 8097 are refused. The
  // table's entry must be 3 only when there are extents, because a new area still holds kNoSid
  // there.
  if (rec::LoadU64(area_ + kSlotOffsets[0], BuddyMem::Slot::kOffSegment) != 1 ||
      rec::LoadU64(seg, Segment::kOffTable) != 2 || extents > MaxSize() / 8 ||
      (extents > 0 && rec::LoadU64(area_ + kSlotOffsets[2], 0) != 3)) {
    Refuse("Invalid database header area.", Error::kInvalidDatabaseFormat);
    return false;
  }
  return true;
}

uint64_t StructureMngrHeader::Alloc(uint32_t size) {
  uint64_t expected = kStateOpen;
  // The size is tested first, so an oversized request does not use up the single allocation. The
  // exchange lets one caller win if several try at once.
  if (size > MaxSize() || !state_.compare_exchange_strong(expected, kStateAllocated)) {
    Refuse("The header area has no further record to give.", Error::kOutOfMemory);
    return kNoSid;
  }
  return 3;
}

void* StructureMngrHeader::Resize(uint64_t& sid, Extent*& handle, uint32_t size) {
  if (sid != 3 || size > MaxSize()) {
    // The heap's directory is this one block: its 8097th extent ends here.
    Refuse("The database's record heap is full: its directory holds no further extent.",
           Error::kOutOfMemory);
    return nullptr;
  }
  // The lock count is left alone: the caller's lock carries on under the same handle value.
  handle = reinterpret_cast<Extent*>(static_cast<uintptr_t>(sid));
  return area_ + kSlotOffsets[3];
}

void* StructureMngrHeader::Lock(uint64_t sid, Extent*& handle) {
  if (sid >= kSlots) {
    Refuse("Invalid header area record identifier.", Error::kInvalidDatabaseFormat);
    return nullptr;
  }
  locks_[sid].fetch_add(1);
  handle = reinterpret_cast<Extent*>(static_cast<uintptr_t>(sid));
  return area_ + kSlotOffsets[sid];
}

void StructureMngrHeader::MarkDirty(Extent*) { header_->MarkDirty(); }

void StructureMngrHeader::Unlock(Extent*& handle) {
  uintptr_t slot = reinterpret_cast<uintptr_t>(handle);
  if (slot < kSlots && locks_[slot].load() > 0) locks_[slot].fetch_sub(1);
  // Slot 0 has the null pointer as its handle, so null cannot stand for unlocked. The sentinel
  // lies above every slot number, so a repeated Unlock changes no count.
  handle = kNoHandle;
}

void StructureMngrHeader::ReleaseSegment(uint64_t, BasicSegment* segment, bool) {
  if (segment == nullptr) return;
  segment->StartDelete();
  delete segment;
}

uint32_t StructureMngrHeader::GetRecordCapacity(uint64_t sid) {
  return sid < kSlots ? kSlotBytes[sid] : 0;
}

}  // namespace kuvcore
