// Segment: hands out fixed-size pages over whole extents of one pool. Its
// header, directory table and directory blocks (the extent numbers in the
// segment's order) are header records of a structure manager and stay
// locked while the segment object lives; one extent handle per extent is
// built when the segment opens, without reading any extent.
//
// Stored header record (48 bytes, little-endian):
//   0 u64 directory-table sid      8 u64 pages in use
//  16 u64 first free page          24 u64 extent type
//  32 u32 number of extents        40 u32 page size
#ifndef KUVCORE_STORAGE_SEGMENT_H_
#define KUVCORE_STORAGE_SEGMENT_H_

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/base/record.h"
#include "core/storage/basic_segment.h"
#include "core/storage/extent.h"
#include "core/storage/pool.h"

namespace kuvcore {

class Segment final : public BasicSegment {
 public:
  static constexpr uint32_t kHeaderBytes = 48;
  static constexpr uint32_t kOffTable = 0;
  static constexpr uint32_t kOffPagesInUse = 8;
  static constexpr uint32_t kOffFirstFree = 16;
  static constexpr uint32_t kOffExtentType = 24;
  static constexpr uint32_t kOffNumExtents = 32;
  static constexpr uint32_t kOffPageSize = 40;

  static constexpr uint64_t kNoPage = ~static_cast<uint64_t>(0);

  // sid kNoSid creates the segment (with page size and type); any other sid
  // reopens it from its header, whose stored values count. Test IsOk().
  Segment(StructureMngr* mngr, uint64_t sid, Pool* pool, uint32_t pageSize, uint64_t extentType);
  // As above, starting in the released state.
  Segment(StructureMngr* mngr, uint64_t sid, Pool* pool, uint32_t pageSize, uint64_t extentType,
          bool released);
  ~Segment() override;

  // The header record's sid, stored by the owner in its own record.
  uint64_t GetSid() const { return sid_; }

  Pool* GetPool() const override { return pool_; }
  StructureMngr* GetStructureMngr() const override { return mngr_; }
  uint32_t CountExtents() const override {
    return header_ != nullptr ? rec::LoadU32(header_, kOffNumExtents) : 0;
  }
  uint64_t CountPages() const override;
  uint32_t CountAllocatedExtents() const override { return CountExtents(); }
  uint64_t CountAllocatedPages() const override {
    return static_cast<uint64_t>(CountExtents()) * pages_per_extent_;
  }
  uint32_t GetPageSize() const override;
  uint64_t Allocated() const override;
  bool IsTemp() const override;
  void Clear() override;
  void* Alloc(Extent*& extent, bool keepPinned, uint64_t& page) override;
  void Free(uint64_t page) override;
  void* Pin(uint64_t page, bool dirty, Extent*& extent) override;
  void Unpin(Extent* extent) override;
  void SetDirty(Extent* extent) override;
  uint64_t Flush() override;
  uint64_t PreLoad() override;
  uint64_t GetExtentType() const override {
    return header_ != nullptr ? rec::LoadU64(header_, kOffExtentType) : 0;
  }
  void ReleaseOneExtent() override;
  void StartRelease() override { released_.store(true); }
  void StartDelete() override { deleted_.store(true); }

  uint32_t GetPagesPerExtent() const { return pages_per_extent_; }
  uint32_t GetSlotSize() const { return slot_size_; }
  // Entries per directory block (the manager's MaxSize() / 8).
  uint32_t GetBlockCapacity() const { return block_capacity_; }
  uint32_t CountDirectoryBlocks() const { return static_cast<uint32_t>(blocks_.size()); }
  // The extent number of the segment's i-th extent (its directory entry).
  uint64_t GetExtentNumber(uint32_t i) const;

 private:
  struct Block {
    uint8_t* data;
    Extent* lock;
  };

  bool Init(uint64_t sid, uint32_t pageSize, uint64_t extentType);
  bool OpenDirectory();
  // The payload of a pinned handle; null when the pool refused the pin.
  uint8_t* PinExtent(Extent* extent, bool dirty);
  Extent* CreateExtent();
  void DestroyExtent(Extent* extent, bool release);
  // Makes room in the directory for one more entry before the extent is
  // placed; a new block, when one is needed, is allocated and entered in the
  // table as pending_, counted only once the extent is recorded.
  bool GrowDirectory();
  // Records a placed extent in the room GrowDirectory made.
  void AddExtentId(uint64_t number);
  void StoreExtentCount(uint32_t n);
  void RemoveLastExtentId();
  // Gives back a block prepared for an extent that was never placed; its
  // table entry (just past the blocks in use) names nothing afterwards.
  void DropPending();
  bool CheckPage(uint64_t page, const char* what) const;
  void Fail(const char* message) const;
  // Pin's refusal of a page past the extents, kept out of line.
  void FailPage() const;

  StructureMngr* mngr_;
  Pool* pool_;
  uint32_t block_capacity_ = 0;
  uint64_t sid_;
  Extent* header_lock_ = nullptr;
  uint8_t* header_ = nullptr;
  Extent* table_lock_ = nullptr;
  uint8_t* table_ = nullptr;
  std::vector<Block> blocks_;
  // A block entered in the table for the next extent whose pin failed;
  // kept for the next attempt (the header area hands out its block once).
  Block pending_{nullptr, nullptr};
  uint32_t pages_per_extent_ = 1;
  uint32_t slot_size_ = 0;
  std::atomic<bool> released_{false};
  std::atomic<bool> deleted_{false};
  bool registered_ = false;
  // Changed only inside the pool's critical section (a flush walks it).
  std::vector<Extent*> extents_;
};

// Every structure pins and unpins its pages through here: inline, so that
// the holders of a Segment* call the pool directly.
inline uint8_t* Segment::PinExtent(Extent* extent, bool dirty) {
  uint8_t* frame = static_cast<uint8_t*>(pool_->Pin(extent, dirty, GetExtentType()));
  return frame != nullptr ? frame + kExtentHeaderBytes : nullptr;
}

inline void* Segment::Pin(uint64_t page, bool dirty, Extent*& extent) {
  extent = nullptr;
  if (page >= CountAllocatedPages()) {
    FailPage();
    return nullptr;
  }
  // Most segments hold one page per extent: no division then.
  uint64_t index = page;
  uint64_t offset = 0;
  if (pages_per_extent_ != 1) {
    index = page / pages_per_extent_;
    offset = (page - index * pages_per_extent_) * slot_size_;
  }
  Extent* e = extents_[index];
  uint8_t* p = PinExtent(e, dirty);
  if (p == nullptr) return nullptr;
  extent = e;
  return p + offset;
}

inline void Segment::Unpin(Extent* extent) { pool_->Unpin(extent); }

}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_SEGMENT_H_
