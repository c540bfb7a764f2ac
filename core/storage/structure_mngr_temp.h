// StructureMngrTemp: the header records of a session's temporary
// structures, kept in process memory. A record's sid is its address; its
// segments go to the database's temporary eraser whatever their flag.
//
// A session opens with a handful of small records and drops them all when
// it closes, so small records come from chunks the manager owns (the first
// one inside the manager itself): no allocation per record, and a released
// one is kept for the next record of its size class. Larger records are
// allocated one by one. One thread at a time uses a manager, like the
// session pool beside it: it takes no lock.
#ifndef KUVCORE_STORAGE_STRUCTURE_MNGR_TEMP_H_
#define KUVCORE_STORAGE_STRUCTURE_MNGR_TEMP_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/storage/segment.h"
#include "core/storage/structure_mngr.h"

namespace kuvcore {

class SegmentEraser;

class StructureMngrTemp : public StructureMngr {
 public:
  static constexpr uint32_t kMaxRecordBytes = 65516;

  explicit StructureMngrTemp(SegmentEraser* eraser);
  // Frees the records still alive: the session that owned them has gone,
  // and a structure whose construction failed halfway may have left some.
  ~StructureMngrTemp() override;

  uint64_t Alloc(uint32_t size) override;
  void* Resize(uint64_t& sid, Extent*& handle, uint32_t size) override;
  void* Lock(uint64_t sid, Extent*& handle) override;
  void MarkDirty(Extent*) override {}
  void Unlock(Extent*& handle) override;
  void Release(uint64_t sid) override;
  bool IsTemp() const override { return true; }
  uint32_t MaxSize() const override { return kMaxRecordBytes; }
  void ReleaseSegment(uint64_t sid, BasicSegment* segment, bool removed) override;
  bool IsEmpty() const override { return live_.load(std::memory_order_relaxed) == 0; }
  bool IsUpgrading(uint32_t&) const override { return false; }
  uint32_t GetRecordCapacity(uint64_t sid) override;

  uint32_t CountRecords() const { return live_.load(std::memory_order_relaxed); }
  SegmentEraser* GetEraser() const { return eraser_; }

 private:
  // A record's header; its bytes follow it (inline) until a Resize beyond
  // them gives it a buffer of its own.
  struct Record {
    uint32_t locks;
    uint32_t capacity;
    uint8_t* buffer;
    Record* prev;
    Record* next;
    // Size class of a block from the chunks, 0 for a record allocated on
    // its own.
    uint32_t size_class;
    uint8_t* Inline() { return reinterpret_cast<uint8_t*>(this) + kHeader; }
  };
  static constexpr size_t kGrain = 16;
  static constexpr size_t kHeader = (sizeof(Record) + kGrain - 1) / kGrain * kGrain;
  // Blocks up to this size (header included) come from the chunks.
  static constexpr size_t kMaxSmallBlock = 512;
  static constexpr size_t kClasses = kMaxSmallBlock / kGrain + 1;
  static constexpr size_t kChunkBytes = 4096;
  static constexpr size_t kInlineChunkBytes = 640;

  static Record* RecordOf(uint64_t sid) {
    return reinterpret_cast<Record*>(static_cast<uintptr_t>(sid));
  }
  // A block of size_class * kGrain bytes; null when memory ran out.
  void* TakeSmall(size_t sizeClass);
  // Only the owning thread changes it; others may read it.
  void CountLive(int delta) {
    live_.store(live_.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  }

  std::atomic<uint32_t> live_{0};
  SegmentEraser* eraser_;
  // Every live record, for the destructor.
  Record* records_ = nullptr;
  // Released small blocks by size class, linked through next.
  Record* free_[kClasses] = {};
  // The chunk being cut and what is left of it; extra chunks are linked
  // through their first word.
  uint8_t* cut_;
  size_t left_;
  void* chunks_ = nullptr;
  alignas(kGrain) uint8_t first_chunk_[kInlineChunkBytes];
};

}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_STRUCTURE_MNGR_TEMP_H_
