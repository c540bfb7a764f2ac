// Sequence<T>: an append-only array of fixed-size elements numbered from 1,
// kept in whole 65520-byte pages of its own segment (extent kind 7), as many
// elements to a page as fit whole. Elements are read and overwritten in
// place by number and never removed.
//
// Stored header record (24 bytes, little-endian):
//   0 u64 elements appended   8 u64 capacity (pages x elements per page)
//  16 u64 segment sid
//
// Element numbers are checked against the count before they address a
// page: 0 or a number above the count fails with errno 4 and a SEVERE line.
// Element types describe their stored form through SequenceElement<T>.
#ifndef KUVCORE_INDEX_SEQUENCE_H_
#define KUVCORE_INDEX_SEQUENCE_H_

#include <cstdint>
#include <cstring>

#include "core/base/record.h"
#include "core/storage/extent.h"
#include "core/storage/structure.h"

namespace kuvcore {

class Extent;
class Pool;
class Segment;

// The stored form of an element: kBytes, Load and Store.
template <class T>
struct SequenceElement;

template <>
struct SequenceElement<unsigned long long> {
  static constexpr uint32_t kBytes = 8;
  static unsigned long long Load(const uint8_t* p) { return rec::LoadU64(p, 0); }
  static void Store(uint8_t* p, unsigned long long v) { rec::StoreU64(p, 0, v); }
};

// An element that is a record of N bytes laid out by its user (the 10-byte
// edge records, the 256-byte large-object blocks).
template <uint32_t N>
struct ByteRecord {
  uint8_t bytes[N];
};

template <uint32_t N>
struct SequenceElement<ByteRecord<N>> {
  static constexpr uint32_t kBytes = N;
  static ByteRecord<N> Load(const uint8_t* p) {
    ByteRecord<N> r;
    std::memcpy(r.bytes, p, N);
    return r;
  }
  static void Store(uint8_t* p, const ByteRecord<N>& r) { std::memcpy(p, r.bytes, N); }
};

// The element-size-independent part.
class SequenceBase : public RemovableStructure {
 public:
  // The header record's layout.
  struct Slot {
    static constexpr uint32_t kBytes = 24;
    static constexpr uint32_t kOffCount = 0;
    static constexpr uint32_t kOffCapacity = 8;
    static constexpr uint32_t kOffSegment = 16;
  };
  static constexpr uint32_t kSlotBytes = Slot::kBytes;
  static constexpr uint32_t kPageBytes = 65520;
  static constexpr uint64_t kExtentType = MakeExtentType(kKindSequence);

  ~SequenceBase() override;

  uint64_t Count() const override;
  // Elements x element size.
  uint64_t Bytes() const override;
  uint64_t Allocated() const override;
  // Adds count, bytes and allocated bytes to the group of other structures.
  void GetStructures(Structures& stats) const override;

  uint64_t GetCapacity() const;
  uint32_t GetElementSize() const { return element_size_; }
  uint32_t GetElementsPerPage() const { return per_page_; }
  uint32_t GetPageSize() const { return kPageBytes; }
  Segment* GetSegment() const { return segment_; }

  // Appends one element, written from element when given (else its bytes
  // are left as they are); its number, or 0 on failure.
  uint64_t AppendBytes(const uint8_t* element);
  // Element i's address, its page pinned (for writing when asked) until
  // Unpin(pinned); null on failure, nothing pinned.
  uint8_t* Pin(uint64_t i, bool forWrite, Extent*& pinned);
  void Unpin(Extent* pinned);

 protected:
  // sid kNoSid creates an empty sequence; any other sid reopens it.
  SequenceBase(Pool* pool, StructureMngr* mngr, uint64_t sid, uint32_t elementSize);

 private:
  // A reopened header's count and capacity against the segment's pages;
  // false (damage, errno 4) when they cannot be.
  bool CheckCount(const uint8_t* header) const;

  uint8_t* slot_ = nullptr;
  uint32_t element_size_;
  uint32_t per_page_;
  uint32_t page_size_ = kPageBytes;
  Segment* segment_ = nullptr;
};

template <class T>
class Sequence : public SequenceBase {
 public:
  using Element = SequenceElement<T>;
  static constexpr uint32_t kElementBytes = Element::kBytes;
  static constexpr uint32_t kElementsPerPage = kPageBytes / kElementBytes;

  // sid kNoSid creates an empty sequence; any other sid reopens it. Test IsOk().
  Sequence(Pool* pool, StructureMngr* mngr, uint64_t sid)
      : SequenceBase(pool, mngr, sid, kElementBytes) {}

  // The new element's number, or 0 on failure.
  uint64_t Append(const T* element = nullptr);
  // Copies element i out; false on failure.
  bool Read(uint64_t i, T& out);
  // Overwrites element i in place; false on failure.
  bool Write(uint64_t i, const T& value);
};

template <class T>
uint64_t Sequence<T>::Append(const T* element) {
  if (element == nullptr) return AppendBytes(nullptr);
  uint8_t bytes[kElementBytes];
  Element::Store(bytes, *element);
  return AppendBytes(bytes);
}

template <class T>
bool Sequence<T>::Read(uint64_t i, T& out) {
  Extent* e = nullptr;
  uint8_t* p = Pin(i, false, e);
  if (p == nullptr) return false;
  out = Element::Load(p);
  Unpin(e);
  return true;
}

template <class T>
bool Sequence<T>::Write(uint64_t i, const T& value) {
  Extent* e = nullptr;
  uint8_t* p = Pin(i, true, e);
  if (p == nullptr) return false;
  Element::Store(p, value);
  Unpin(e);
  return true;
}

extern template class Sequence<unsigned long long>;
extern template class Sequence<ByteRecord<10>>;
extern template class Sequence<ByteRecord<256>>;

}  // namespace kuvcore

#endif  // KUVCORE_INDEX_SEQUENCE_H_
