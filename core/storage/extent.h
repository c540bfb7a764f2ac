// Extent: the in-memory handle of one 64 KiB extent of a segment, and
// ExtentHeader: the 16 bytes every extent starts with on disk and in its
// frame (kind, marker 0x0F0F0F0F, time of the last write in microseconds).
#ifndef KUVCORE_STORAGE_EXTENT_H_
#define KUVCORE_STORAGE_EXTENT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kuvcore {

class BasicSegment;

constexpr uint32_t kExtentBytes = 65536;
constexpr uint32_t kExtentHeaderBytes = 16;
constexpr uint32_t kExtentPayloadBytes = kExtentBytes - kExtentHeaderBytes;  // 65520
constexpr uint32_t kExtentMarker = 0x0F0F0F0F;

// Extent kinds kept in the extent header.
enum ExtentKind : uint32_t {
  kKindBTree = 1,
  kKindBuddyHeap = 3,
  kKindStringPool = 5,
  kKindBitmap = 6,
  kKindSequence = 7,
  kKindStringTree = 8,
  kKindDbHeader = 9,
  kKindFreed = 0xFFFFFFFF,
};

// The extent type a segment pins with: kind low, marker high.
constexpr uint64_t MakeExtentType(uint32_t kind) {
  return (static_cast<uint64_t>(kExtentMarker) << 32) | kind;
}
constexpr uint32_t ExtentTypeKind(uint64_t type) { return static_cast<uint32_t>(type); }

// Value form of the stored extent header, read from and written to a frame
// through the record helper.
struct ExtentHeader {
  uint32_t kind = 0;
  uint32_t marker = kExtentMarker;
  uint64_t time = 0;  // microseconds since the epoch; 0 when never written

  static ExtentHeader Load(const void* frame);
  void Store(void* frame) const;
  uint64_t Type() const { return (static_cast<uint64_t>(marker) << 32) | kind; }
  // The first 8 bytes of a frame as an extent type.
  static uint64_t TypeOf(const void* frame);
  static uint32_t KindOf(const void* frame);
  // Stamps a write time into a frame's header.
  static void StoreTime(void* frame, uint64_t micros);
};

// One cache line per handle: threads pinning different extents never share
// a line.
class alignas(64) Extent {
 public:
  static constexpr uint64_t kNoNumber = ~static_cast<uint64_t>(0);
  static constexpr uint32_t kNoSlot = ~static_cast<uint32_t>(0);

  // A handle with no place in the file yet, not in memory, not pinned.
  explicit Extent(BasicSegment* owner) : owner_(owner) {}
  Extent(const Extent&) = delete;
  Extent& operator=(const Extent&) = delete;
  virtual ~Extent() = default;

  BasicSegment* GetOwner() const { return owner_; }
  uint32_t GetSequence() const { return sequence_; }
  // The extent's number in the storage, kNoNumber until its first pin.
  uint64_t GetNumber() const { return number_; }
  bool HasNumber() const { return number_ != kNoNumber; }
  // Only for a handle that is not in memory: the segment restores the number
  // from its directory when it reopens.
  void SetNumber(uint64_t number) { number_ = number; }
  uint32_t GetPinCount() const {
    const uint32_t s = state_.load(std::memory_order_relaxed);
    return (s & kAbsent) != 0 ? 0 : s & kPinMask;
  }
  bool InMemory() const { return slot_ != kNoSlot; }
  uint32_t GetSlot() const { return slot_; }
  bool IsDirty() const { return dirty_.load(std::memory_order_relaxed); }
  // Marks a pinned extent dirty (the pinner may call it without the pool's
  // critical section; a flush of another thread reads it).
  void SetDirty() { dirty_.store(true, std::memory_order_relaxed); }
  // Forgets the changes of a pinned extent, so that its unpin and clear
  // write nothing (the database header over a file that missed writes).
  void SetClean() { dirty_.store(false, std::memory_order_relaxed); }
  // The 65536-byte frame while in memory (extent header at its start).
  uint8_t* GetFrame() const { return frame_; }
  // The payload, 16 bytes past the frame's start.
  uint8_t* GetPayload() const { return frame_ + kExtentHeaderBytes; }

 private:
  friend class PoolPersistent;

  // state_: the pin count, and kAbsent while the extent is not in memory or
  // the pool is taking it out (a pin then waits for the pool's lock): a pin
  // of an extent in memory adds one without any lock. kLogged: an unpin
  // since the pool last ordered its list is waiting in an unpin log.
  static constexpr uint32_t kAbsent = 0x80000000u;
  static constexpr uint32_t kLogged = 0x40000000u;
  static constexpr uint32_t kPinMask = 0x3FFFFFFFu;

  BasicSegment* owner_;
  uint8_t* frame_ = nullptr;
  // When it was last unpinned (Platform::Ticks), written before the unpin.
  std::atomic<uint64_t> unpinned_at_{0};
  uint64_t number_ = kNoNumber;
  // Neighbours in the pool's list of extents in memory, least recently
  // unpinned first, as frame slots.
  uint32_t older_ = kNoSlot;
  uint32_t newer_ = kNoSlot;
  std::atomic<uint32_t> state_{kAbsent};
  uint32_t slot_ = kNoSlot;
  uint32_t sequence_ = 0;
  std::atomic<bool> dirty_{false};
};

static_assert(sizeof(Extent) == 64, "an extent handle fills one cache line");

}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_EXTENT_H_
