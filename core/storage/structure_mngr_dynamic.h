// StructureMngrDynamic: every persistent structure's header record, as a
// block of the database's dynamic heap (a BuddyMem whose own records are the
// header area's). A record's sid is its block's heap address, checked by
// the heap before it is followed.
#ifndef KUVCORE_STORAGE_STRUCTURE_MNGR_DYNAMIC_H_
#define KUVCORE_STORAGE_STRUCTURE_MNGR_DYNAMIC_H_

#include <cstdint>

#include "core/storage/segment.h"
#include "core/storage/structure_mngr.h"

namespace kuvcore {

class BuddyMem;
class Pool;
class SegmentEraser;

class StructureMngrDynamic : public StructureMngr {
 public:
  static constexpr uint32_t kMaxRecordBytes = 65516;

  // The heap is reopened from sid 0 of the header manager. upgrading is the
  // previous format number when this opening upgrades the file, else 0.
  // Test IsOk(): false (errno set) when the heap could not be opened.
  StructureMngrDynamic(Pool* pool, StructureMngr* headerMngr, uint32_t upgrading = 0);
  // Deletes the heap (its segment goes to the header manager).
  ~StructureMngrDynamic() override;

  bool IsOk() const { return heap_ != nullptr; }
  void SetEraser(SegmentEraser* eraser) { eraser_ = eraser; }
  SegmentEraser* GetEraser() const { return eraser_; }
  BuddyMem* GetHeap() const { return heap_; }
  Pool* GetPool() const { return pool_; }

  uint64_t Alloc(uint32_t size) override;
  void* Resize(uint64_t& sid, Extent*& handle, uint32_t size) override;
  void* Lock(uint64_t sid, Extent*& handle) override;
  void MarkDirty(Extent* handle) override;
  void Unlock(Extent*& handle) override;
  void Release(uint64_t sid) override;
  bool IsTemp() const override { return false; }
  uint32_t MaxSize() const override { return kMaxRecordBytes; }
  // Removed: to the eraser; else the segment object is only deleted.
  void ReleaseSegment(uint64_t sid, BasicSegment* segment, bool removed) override;
  bool IsEmpty() const override;
  bool IsUpgrading(uint32_t& version) const override;
  // Ends the upgrade once every structure opened during it has converted
  // its records: IsUpgrading answers false from now on.
  void ClearUpgrading() { upgrading_ = 0; }
  uint32_t GetRecordCapacity(uint64_t sid) override;

 private:
  Pool* pool_;
  BuddyMem* heap_ = nullptr;
  SegmentEraser* eraser_ = nullptr;
  uint32_t upgrading_;
};

}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_STRUCTURE_MNGR_DYNAMIC_H_
