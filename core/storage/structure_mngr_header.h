// StructureMngrHeader: the four fixed records of the header area of extent
// 0, which serve only the database's dynamic heap: sid 0 its BuddyMem::Slot,
// sid 1 its segment's header, sid 2 that segment's directory table and sid
// 3 its one directory block (at most 8096 extent numbers). Any other sid,
// a second block or a larger one is refused.
#ifndef KUVCORE_STORAGE_STRUCTURE_MNGR_HEADER_H_
#define KUVCORE_STORAGE_STRUCTURE_MNGR_HEADER_H_

#include <atomic>
#include <cstdint>

#include "core/storage/segment.h"
#include "core/storage/structure_mngr.h"

namespace kuvcore {

class DbHeader;

class StructureMngrHeader : public StructureMngr {
 public:
  static constexpr uint32_t kSlots = 4;
  static constexpr uint32_t kAreaBytes = 64952;
  static const uint32_t kSlotOffsets[kSlots];  // 0, 128, 176, 184
  static constexpr uint32_t kStateOpen = 2;       // the block not yet handed out
  static constexpr uint32_t kStateAllocated = 3;

  explicit StructureMngrHeader(DbHeader* header);
  ~StructureMngrHeader() override = default;

  // Only once per opening, only sid 3.
  uint64_t Alloc(uint32_t size) override;
  // Only sid 3, up to MaxSize(); nothing moves.
  void* Resize(uint64_t& sid, Extent*& handle, uint32_t size) override;
  // Sids 0 to 3 only.
  void* Lock(uint64_t sid, Extent*& handle) override;
  // Marks extent 0 dirty.
  void MarkDirty(Extent* handle) override;
  void Unlock(Extent*& handle) override;
  // The four records live as long as the file.
  void Release(uint64_t) override {}
  bool IsTemp() const override { return false; }
  uint32_t MaxSize() const override { return kAreaBytes - kSlotOffsets[3]; }
  void ReleaseSegment(uint64_t sid, BasicSegment* segment, bool removed) override;
  bool IsEmpty() const override { return false; }
  bool IsUpgrading(uint32_t&) const override { return false; }
  uint32_t GetRecordCapacity(uint64_t sid) override;

  // Writes the records of a new file's heap: slot 0 empty with segment sid
  // 1, slot 1 the segment header of an empty kind-3 segment of 65520-byte
  // pages with directory-table sid 2.
  void InitNewArea();
  // Checks the sids the area's records store (segment 1, table 2, block 3)
  // and the heap's extent count before the heap is opened over them; false
  // with code 4 and a SEVERE line for a corrupted file.
  bool CheckArea() const;
  uint8_t* GetArea() const { return area_; }
  uint32_t GetLockCount(uint32_t slot) const { return locks_[slot].load(); }
  uint64_t GetState() const { return state_.load(); }

 private:
  DbHeader* header_;
  uint8_t* area_;
  // Changed under a shared transaction lock by concurrent readers.
  std::atomic<uint32_t> locks_[kSlots];
  std::atomic<uint64_t> state_{kStateOpen};
};

}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_STRUCTURE_MNGR_HEADER_H_
