// BasicSegment: a source of fixed-size pages over whole extents of one pool.
// Implemented by the page segments and by the one-extent segment over the
// database header.
#ifndef KUVCORE_STORAGE_BASIC_SEGMENT_H_
#define KUVCORE_STORAGE_BASIC_SEGMENT_H_

#include <cstdint>

namespace kuvcore {

class Extent;
class Pool;
class StructureMngr;

class BasicSegment {
 public:
  BasicSegment() = default;
  BasicSegment(const BasicSegment&) = delete;
  BasicSegment& operator=(const BasicSegment&) = delete;
  virtual ~BasicSegment() = default;

  virtual Pool* GetPool() const = 0;
  virtual StructureMngr* GetStructureMngr() const = 0;
  virtual uint32_t CountExtents() const = 0;
  // Pages in use.
  virtual uint64_t CountPages() const = 0;
  virtual uint32_t CountAllocatedExtents() const = 0;
  // Pages the extents can hold.
  virtual uint64_t CountAllocatedPages() const = 0;
  virtual uint32_t GetPageSize() const = 0;
  // Bytes of the extents held.
  virtual uint64_t Allocated() const = 0;
  // Whether the pool is a session pool.
  virtual bool IsTemp() const = 0;
  // Gives every page back, keeping the extents.
  virtual void Clear() = 0;
  // A new page: its number and its extent's handle are always returned
  // through the references; the result is the page's address when
  // keepPinned (pinned for writing, to be unpinned with Unpin of extent),
  // else null. Failure: page all ones, null, errno set.
  virtual void* Alloc(Extent*& extent, bool keepPinned, uint64_t& page) = 0;
  virtual void Free(uint64_t page) = 0;
  // The page's address, pinned under the returned handle; null with errno
  // when the pin failed (the handle is then not pinned).
  virtual void* Pin(uint64_t page, bool dirty, Extent*& extent) = 0;
  virtual void Unpin(Extent* extent) = 0;
  virtual void SetDirty(Extent* extent) = 0;
  // Called by the pool inside its critical section, possibly from another
  // thread: hands each dirty extent to Pool::Flush(Extent*, ExtentHeader*)
  // and returns how many were handed over.
  virtual uint64_t Flush() = 0;
  // Called by the pool outside its critical section, possibly from another
  // thread: pins and unpins every extent. The pool keeps the segment and its
  // handles alive meanwhile (Pool::Clear and Pool::RemoveSegment wait for the
  // walk), but the segment must read its handle list inside the pool's
  // critical section, since its owner may append to it concurrently.
  virtual uint64_t PreLoad() = 0;
  // Extent kind in the low 32 bits, the marker 0x0F0F0F0F in the high ones.
  virtual uint64_t GetExtentType() const = 0;
  virtual void ReleaseOneExtent() = 0;
  virtual void StartRelease() = 0;
  virtual void StartDelete() = 0;

  // A constructor that failed (its header record or first pin could not be
  // had) leaves IsOk() false with the code in errno; see structure.h.
  bool IsOk() const { return ok_; }

 protected:
  void SetFailed() { ok_ = false; }

 private:
  bool ok_ = true;
};

}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_BASIC_SEGMENT_H_
