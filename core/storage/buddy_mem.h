// BuddyMem: a heap of power-of-two blocks of 4-byte words kept in the
// 65520-byte pages of one segment (extent kind 3). A block is named by its
// heap address: page × 16384 + word offset. The first word of a block is its
// header (bit 31 free, low bits the order); the user's address points one
// word past it. Free blocks are on 14 singly linked lists whose heads live
// in the heap's 128-byte header record (BuddyMem::Slot).
//
// Every address read from the file or handed in by a caller is checked
// before it is followed; a bad one fails with code 4 and a SEVERE line.
#ifndef KUVCORE_STORAGE_BUDDY_MEM_H_
#define KUVCORE_STORAGE_BUDDY_MEM_H_

#include <cstdint>

#include "core/storage/extent.h"
#include "core/storage/structure.h"

namespace kuvcore {

class Extent;
class Pool;
class Segment;

class BuddyMem : public RemovableStructure {
 public:
  // The header record, little-endian:
  //   0 u64 allocated words   8 + 8i u64 head of list i (i = 0..13)
  // 120 u64 sid of the data segment's header record
  class Slot {
   public:
    static constexpr uint32_t kBytes = 128;
    static constexpr uint32_t kOffAllocated = 0;
    static constexpr uint32_t kOffHeads = 8;
    static constexpr uint32_t kOffSegment = 120;
    // Allocated 0, every head and the segment sid all ones.
    static void Init(void* record);
  };

  static constexpr uint32_t kPageWords = 16380;     // words in a page
  static constexpr uint32_t kAddressWords = 16384;  // address stride of a page
  static constexpr uint32_t kMaxOrder = 13;
  static constexpr uint32_t kLists = 14;
  static constexpr uint32_t kMaxBytes = 65516;
  static constexpr uint32_t kFreeBit = 0x80000000u;
  static constexpr uint64_t kNoAddress = ~static_cast<uint64_t>(0);
  static constexpr uint64_t kExtentType = MakeExtentType(kKindBuddyHeap);

  // A heap not yet bound to a record; Init binds it.
  explicit BuddyMem(Pool* pool);
  // Init(mngr, sid); test IsOk().
  BuddyMem(Pool* pool, StructureMngr* mngr, uint64_t sid);
  ~BuddyMem() override;

  // sid kNoSid creates the record and the data segment; any other sid
  // reopens them. In a temporary manager a heap without pages has no
  // segment yet: its first page creates it. False with errno on failure.
  bool Init(StructureMngr* mngr, uint64_t sid);
  // Initialises a record in place with the given segment sid.
  static void InitSlot(void* record, uint64_t segmentSid);

  // Words of the block for bytes, its header included.
  static uint32_t CalcWords(uint32_t bytes);
  // Words of a block of the given size at a word offset that lie inside
  // the page.
  static uint32_t BlockUsefulUnits(uint32_t offset, uint32_t size);

  // A block of at least bytes (at most 65516): its payload, pinned for
  // writing under extent; its address in address. Null with errno (the
  // address untouched) on failure.
  void* Alloc(uint32_t bytes, uint64_t& address, Extent*& extent);
  // Frees the block; a bad or already free address is refused (false,
  // code 4).
  bool Release(uint64_t address);
  // Grows the block the caller holds pinned under extent; returns the
  // payload of the block now holding the data, pinned in place of the
  // caller's pin, with address and extent updated. On failure: null with
  // errno, the old block allocated as it was and the caller's pin kept.
  void* Realloc(uint32_t bytes, uint64_t& address, Extent*& extent);
  // The payload of the live block at address, pinned (marked dirty when
  // dirty); with bytes, the payload's size in bytes is stored there. Null
  // with errno 4 when address names no live block.
  void* Pin(uint64_t address, bool dirty, Extent*& extent, uint32_t* bytes = nullptr);
  void UnpinPage(Extent* extent);
  void SetDirty(Extent* extent);
  // Payload bytes of the live block at address; 0 when it names none.
  uint32_t BlockBytes(uint64_t address);

  // Empties the heap, keeping its pages.
  void Clear();
  bool IsTemp() const;
  uint64_t AllocatedUnits() const;
  uint64_t AllocatedWords() const;
  // Null while a temporary heap has no page.
  Segment* GetSegment() const { return segment_; }
  Pool* GetPool() const { return pool_; }

  uint64_t Count() const override { return 0; }
  uint64_t Bytes() const override;
  uint64_t Allocated() const override;
  void GetStructures(Structures&) const override {}

  // Consistency of the whole heap; false at the first violation.
  bool Check();
  // The page walked as a tree of halves from the block (offset, order):
  // adds the useful units of the allocated blocks to allocated.
  bool CheckBlock(uint64_t page, uint32_t offset, uint32_t order, uint64_t& allocated);
  // Whether address is on list.
  bool CheckScan(uint32_t list, uint64_t address);

 private:
  uint64_t Pages() const;
  // The data segment named in the header record, created when it names
  // none; false with errno.
  bool OpenSegment();
  uint64_t Head(uint32_t list) const;
  void SetHead(uint32_t list, uint64_t address);
  void MarkSlotDirty();
  // List of a free block with that many useful units.
  static uint32_t ListFor(uint32_t units);
  // Whether address names a word of an existing page.
  bool ValidWord(uint64_t address) const;
  // The page's payload, pinned; null when the page is out of range or the
  // pin failed.
  uint8_t* PinPage(uint64_t page, bool dirty, Extent*& extent);
  // Checks a free-list node: a free block header at a fitting place.
  bool ValidFreeNode(const uint8_t* page, uint32_t offset) const;
  // Checks the user address of a live block; stores its start and order.
  bool ValidLiveBlock(const uint8_t* page, uint32_t userOffset, uint32_t* offset,
                      uint32_t* order) const;
  void Push(uint8_t* page, uint64_t pageNo, uint32_t offset, uint32_t order, uint32_t list);
  // Removes the block at address from list; false when it is not within
  // reach (the head and ten links) or the list is unreadable.
  bool Unlink(uint32_t list, uint64_t address, bool dryRun);
  // Halves the block at *offset from order down to target for a request of
  // words; returns the final order (above target when halving stopped).
  uint32_t Particiona(uint8_t* page, uint64_t pageNo, uint32_t* offset, uint32_t order,
                      uint32_t target, uint32_t words);
  // Merges the block at *offset with its free buddies while its order is
  // below limit; returns the merged order. A dry run changes nothing.
  uint32_t FindLargestBuddy(uint8_t* page, uint64_t pageNo, uint32_t* offset, uint32_t order,
                            uint32_t limit, bool dryRun);
  void Corrupt(const char* message) const;

  Segment* segment_ = nullptr;
  Pool* pool_;
  uint8_t* slot_ = nullptr;
};

}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_BUDDY_MEM_H_
