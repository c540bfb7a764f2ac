// UTF8Pool: the string tree's append-only heap of texts in the stored form
// (count prefix, then UTF-8), packed in 65520-byte pages of its own segment
// (extent kind 5). A text never crosses a page and is never freed or moved:
// its string id, the 1-based byte offset in the pool, stays valid for the
// pool's life.
//
// Stored header record (24 bytes, little-endian):
//   0 u64 bytes used   8 u64 capacity (pages x 65520)   16 u64 segment sid
//
// Ids and texts read back are checked: an id must name a byte below the
// bytes used, and the text there must be well formed and end inside its
// page; otherwise the access fails with errno 4 and a SEVERE line.
#ifndef KUVCORE_INDEX_UTF8_POOL_H_
#define KUVCORE_INDEX_UTF8_POOL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/base/utf8.h"
#include "core/storage/extent.h"
#include "core/storage/structure.h"

namespace kuvcore {

class Extent;
class Pool;
class Segment;

class UTF8Pool : public RemovableStructure {
 public:
  // The header record's layout.
  struct Slot {
    static constexpr uint32_t kBytes = 24;
    static constexpr uint32_t kOffUsed = 0;
    static constexpr uint32_t kOffCapacity = 8;
    static constexpr uint32_t kOffSegment = 16;
  };
  static constexpr uint32_t kSlotBytes = Slot::kBytes;
  static constexpr uint32_t kPageBytes = 65520;
  static constexpr uint64_t kExtentType = MakeExtentType(kKindStringPool);

  // sid kNoSid creates an empty pool; any other sid reopens it. Test IsOk().
  UTF8Pool(Pool* pool, StructureMngr* mngr, uint64_t sid);
  ~UTF8Pool() override;

  uint64_t Count() const override { return 0; }
  // Bytes used.
  uint64_t Bytes() const override;
  uint64_t Allocated() const override;
  // Adds 0, bytes used and Allocated to the stored-text group.
  void GetStructures(Structures& stats) const override;

  uint64_t GetCapacity() const;
  Segment* GetSegment() const { return segment_; }

  // Adds a stored-form text; its string id, or 0 on failure (errno 20 for
  // a text of more than one page, with a SEVERE line).
  uint64_t Allocate(const unsigned char* text);
  // The id's text, its page pinned (for writing when asked) until
  // Unpin(pinned); null on failure, nothing pinned. A pin for writing raises
  // the pool's change count.
  const unsigned char* GetPtr(uint64_t id, bool forWrite, Extent*& pinned);
  // How often texts may have been written in place (in memory only): what
  // is kept of a text read at one count holds while the count stays.
  uint64_t Changes() const { return changes_.load(std::memory_order_acquire); }

  // The steps of GetPtr for callers that read several texts of one page:
  // Place checks an id and finds its page, the offset of its text there
  // and the pooled bytes readable from it in the page; PinPage pins a page
  // for reading; TextAt checks the text at its place in a pinned page and
  // gives its count characters, prefix bytes and the bytes readable. Each
  // fails as GetPtr does (null or false, errno, SEVERE for damage).
  bool Place(uint64_t id, uint64_t* page, size_t* offset, size_t* left) const;
  const uint8_t* PinPage(uint64_t page, Extent*& pinned);
  const unsigned char* TextAt(const uint8_t* page, uint64_t id, size_t offset, size_t left, uint32_t* count,
                              unsigned* prefix, size_t* avail) const;
  void Unpin(Extent* pinned);
  // Order of a stored-form text against the id's text (code points, then
  // length); ok false on failure (result then 0).
  int Compare(const unsigned char* text, uint64_t id, bool& ok);
  // The same for a text prepared once for many comparisons.
  int Compare(const utf8::PreparedText& key, uint64_t id, bool& ok);

 private:
  // A reopened header's bytes used and capacity against the segment's
  // pages; false (damage, errno 4) when they cannot be.
  bool CheckUsed(const uint8_t* header) const;
  // GetPtr's work, also giving the text's count, prefix bytes and the bytes
  // readable from its start within its page.
  const unsigned char* Locate(uint64_t id, bool forWrite, Extent*& pinned, uint32_t* count, unsigned* prefix,
                              size_t* avail);

  uint8_t* slot_ = nullptr;
  Segment* segment_ = nullptr;
  std::atomic<uint64_t> changes_{0};
};

}  // namespace kuvcore

#endif  // KUVCORE_INDEX_UTF8_POOL_H_
