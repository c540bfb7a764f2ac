// StructureMngrTemp: the header records of a session's temporary
// structures, kept in process memory. A record's sid is its address; its
// segments go to the database's temporary eraser whatever their flag.
#ifndef KUVCORE_STORAGE_STRUCTURE_MNGR_TEMP_H_
#define KUVCORE_STORAGE_STRUCTURE_MNGR_TEMP_H_

#include <atomic>
#include <cstdint>

#include "core/base/mutex.h"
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
  bool IsEmpty() const override { return live_.load() == 0; }
  bool IsUpgrading(uint32_t&) const override { return false; }
  uint32_t GetRecordCapacity(uint64_t sid) override;

  uint32_t CountRecords() const { return live_.load(); }
  SegmentEraser* GetEraser() const { return eraser_; }

 private:
  struct Record {
    uint32_t locks;
    uint8_t* buffer;
    uint32_t capacity;
    Record* prev;
    Record* next;
  };
  static Record* RecordOf(uint64_t sid) {
    return reinterpret_cast<Record*>(static_cast<uintptr_t>(sid));
  }

  std::atomic<uint32_t> live_{0};
  SegmentEraser* eraser_;
  // Every live record, for the destructor.
  Mutex mutex_;
  Record* records_ = nullptr;
};

}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_STRUCTURE_MNGR_TEMP_H_
