// StructureMngr: the allocator of structure header records. Every stored
// structure obtains, locks, marks dirty, resizes and releases its header
// record through one, naming the record by its structure identifier (sid).
#ifndef KUVCORE_STORAGE_STRUCTURE_MNGR_H_
#define KUVCORE_STORAGE_STRUCTURE_MNGR_H_

#include <cstdint>

namespace kuvcore {

class BasicSegment;
class Extent;

// The sid that names no record. A structure built with it creates itself.
constexpr uint64_t kNoSid = ~static_cast<uint64_t>(0);

class StructureMngr {
 public:
  StructureMngr() = default;
  StructureMngr(const StructureMngr&) = delete;
  StructureMngr& operator=(const StructureMngr&) = delete;
  virtual ~StructureMngr() = default;

  // A new record of at least size bytes (contents not initialised); kNoSid
  // with errno on failure.
  virtual uint64_t Alloc(uint32_t size) = 0;
  // Grows the record to at least size bytes, keeping its contents. The record
  // may move: sid and handle are updated in place and the caller stores the
  // new sid wherever it kept the old one. The record stays locked under the
  // returned handle. Null with errno on failure (record unchanged).
  virtual void* Resize(uint64_t& sid, Extent*& handle, uint32_t size) = 0;
  // The record's bytes, addressable until Unlock; null with errno when the
  // record cannot be reached (its page could not be pinned).
  virtual void* Lock(uint64_t sid, Extent*& handle) = 0;
  virtual void MarkDirty(Extent* handle) = 0;
  virtual void Unlock(Extent*& handle) = 0;
  virtual void Release(uint64_t sid) = 0;
  virtual bool IsTemp() const = 0;
  // The largest record size.
  virtual uint32_t MaxSize() const = 0;
  // Disposes of a structure's segment when the structure is destroyed;
  // removed is the structure's removed flag. The segment object is deleted
  // in every case.
  virtual void ReleaseSegment(uint64_t sid, BasicSegment* segment, bool removed) = 0;
  virtual bool IsEmpty() const = 0;
  // True during an opening that upgrades a file; version is then the
  // previous format number.
  virtual bool IsUpgrading(uint32_t& version) const = 0;
  // Bytes the record sid holds; 0 when sid names no live record. Segments
  // and heaps check the counts they read from the file against it before
  // they follow them.
  virtual uint32_t GetRecordCapacity(uint64_t sid) = 0;
};

}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_STRUCTURE_MNGR_H_
