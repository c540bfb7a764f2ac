// Opening a stored structure, the same way for every one: its header
// record and the parts whose sids the record keeps (page segments and
// sub-structures); also the report of a value read from a file that
// cannot be right.
//
// OpenStructure takes the parts as slots, in the order they are opened:
//   Part(p, offset, what)    a sub-structure T, built as T(pool, mngr, sid)
//   Pages(s, offset, ...)    a page segment of one page size and extent type
//   Fill(f)                  f(header) sets the other fields of a new header
//   Check(f)                 f(header) checks a reopened header against the
//                            parts opened before it (false with errno set)
// Creating (sid kNoSid): the record is allocated and locked, the parts'
// sid fields set to kNoSid and the Fill slots run, every part created,
// and once all are there their sids stored and the record marked dirty.
// Reopening: the record is checked and locked, each part reopened from its stored sid
// (kNoSid there is damage: the part was lost, it is not new) and the Check
// slots run. When anything fails the result is null with errno set and
// nothing is left behind: the parts opened are closed (given back when
// new, kept as stored when reopened), the record unlocked, and a new
// record released (sid back to kNoSid).
#ifndef KUVCORE_STORAGE_STRUCTURE_PARTS_H_
#define KUVCORE_STORAGE_STRUCTURE_PARTS_H_

#include <cerrno>
#include <cstdint>
#include <new>

#include "core/base/error.h"
#include "core/base/record.h"
#include "core/storage/structure_mngr.h"

namespace kuvcore {

class Extent;
class Pool;
class Segment;

namespace parts {

// Logs the formatted message at SEVERE through the named logger.
void LogSevere(const char* logger, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same, then leaves errno 4 (damaged stored data); returns false.
bool Damaged(const char* logger, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Locks a record whose sid was read from the file, once it is known to
// name a live record of at least minBytes: a smaller one would have its
// fields read from its neighbours. The record's size goes to capacity when
// given. Null with errno on failure (4 and a SEVERE line under logger,
// what naming the record, for a bad sid).
uint8_t* LockRecord(StructureMngr* mngr, uint64_t sid, uint32_t minBytes, Extent*& lock, const char* logger,
                    const char* what, uint32_t* capacity = nullptr);

// Locks a structure's header record of the given size: a new one when
// creating (its sid goes to sid), else the stored one, checked as
// LockRecord checks it. Null with errno on failure; sid then still names
// a record that was allocated, which the caller gives back.
uint8_t* LockHeader(StructureMngr* mngr, bool creating, uint32_t bytes, uint64_t& sid, Extent*& lock,
                    const char* logger, const char* what = "header record");

// The segment of a structure, created when creating, else reopened from
// segmentSid, which must name a segment of this page size and extent type
// (damage is reported under logger, kind naming the structure). Null with
// errno on failure, with nothing left behind.
Segment* OpenSegment(StructureMngr* mngr, Pool* pool, uint64_t segmentSid, uint32_t pageSize,
                     uint64_t extentType, bool creating, const char* logger, const char* kind);

// Deletes the segment object of a structure that failed to open; what is
// stored stays as it is. errno is kept.
void DropSegment(Segment* segment);

// Makes a part (creating) or reopens it from sid, which a stored header
// must hold: kNoSid there means the part was lost, not that it is new. Null
// with errno on failure; a part made here is given back.
template <class T>
T* OpenPart(Pool* pool, StructureMngr* mngr, uint64_t sid, bool creating, const char* logger,
            const char* what) {
  if (!creating && sid == kNoSid) {
    Damaged(logger, "%s: no sid", what);
    return nullptr;
  }
  T* part = new (std::nothrow) T(pool, mngr, creating ? kNoSid : sid);
  if (part == nullptr) {
    Error::Set(Error::kOutOfMemory);
    return nullptr;
  }
  if (!part->IsOk()) {
    int code = errno;
    if (creating) part->SetRemoved();
    delete part;
    errno = code;
    return nullptr;
  }
  return part;
}

// Deletes a part; remove gives its storage back (a structure being
// removed, or one whose creation failed). errno is kept.
template <class T>
void ClosePart(T*& part, bool remove) {
  if (part == nullptr) return;
  int code = errno;
  if (remove) part->SetRemoved();
  delete part;
  part = nullptr;
  errno = code;
}

// ---- the slots of OpenStructure ------------------------------------------------
//
// Each slot answers four steps: Prepare (a new header, before any part is
// made), Open, Store (a new header, once every part is there) and Close
// (undoing an opening that failed; remove when the structure was new).

// A sub-structure: where the header keeps its sid, and what to call it in
// a damage report.
template <class T>
struct PartSlot {
  T*& part;
  uint32_t offset;
  const char* what;

  void Prepare(uint8_t* header) const { rec::StoreU64(header, offset, kNoSid); }
  bool Open(Pool* pool, StructureMngr* mngr, const uint8_t* header, bool creating, const char* logger) const {
    part = OpenPart<T>(pool, mngr, rec::LoadU64(header, offset), creating, logger, what);
    return part != nullptr;
  }
  void Store(uint8_t* header) const { rec::StoreU64(header, offset, part->GetSid()); }
  void Close(StructureMngr*, bool remove) const { ClosePart(part, remove); }
};

template <class T>
PartSlot<T> Part(T*& part, uint32_t offset, const char* what) {
  return PartSlot<T>{part, offset, what};
}

// A page segment: where the header keeps its sid, its page size and extent
// type, and the words that begin its damage reports.
struct PagesSlot {
  Segment*& segment;
  uint32_t offset;
  uint32_t pageSize;
  uint64_t extentType;
  const char* kind;

  void Prepare(uint8_t* header) const { rec::StoreU64(header, offset, kNoSid); }
  bool Open(Pool* pool, StructureMngr* mngr, const uint8_t* header, bool creating, const char* logger) const;
  void Store(uint8_t* header) const;
  void Close(StructureMngr* mngr, bool remove) const;
};

inline PagesSlot Pages(Segment*& segment, uint32_t offset, uint32_t pageSize, uint64_t extentType,
                       const char* kind) {
  return PagesSlot{segment, offset, pageSize, extentType, kind};
}

// The other fields of a new header: fill(header).
template <class F>
struct FillSlot {
  F fill;

  void Prepare(uint8_t* header) const { fill(header); }
  bool Open(Pool*, StructureMngr*, const uint8_t*, bool, const char*) const { return true; }
  void Store(uint8_t*) const {}
  void Close(StructureMngr*, bool) const {}
};

template <class F>
FillSlot<F> Fill(F fill) {
  return FillSlot<F>{fill};
}

// A reopened header checked against the parts before it: check(header),
// false with errno set (damage is reported by the check).
template <class F>
struct CheckSlot {
  F check;

  void Prepare(uint8_t*) const {}
  bool Open(Pool*, StructureMngr*, const uint8_t* header, bool creating, const char*) const {
    return creating || check(header);
  }
  void Store(uint8_t*) const {}
  void Close(StructureMngr*, bool) const {}
};

template <class F>
CheckSlot<F> Check(F check) {
  return CheckSlot<F>{check};
}

// Unlocks a header whose opening failed and releases it when it was new
// (sid back to kNoSid). errno is kept.
void GiveBackHeader(StructureMngr* mngr, bool creating, uint64_t& sid, Extent*& lock);

// Opens (sid a record) or creates (sid kNoSid) a structure's header record
// of the given size and its parts, as the file comment says. The record's
// bytes, locked under lock for the structure's life; or null with errno
// and nothing left behind (damage is reported under logger).
template <class... S>
uint8_t* OpenStructure(Pool* pool, StructureMngr* mngr, uint32_t bytes, uint64_t& sid, Extent*& lock,
                       const char* logger, const S&... slots) {
  const bool creating = sid == kNoSid;
  uint8_t* header = LockHeader(mngr, creating, bytes, sid, lock, logger);
  if (header != nullptr) {
    if (creating) (slots.Prepare(header), ...);
    bool ok = true;
    ((ok = ok && slots.Open(pool, mngr, header, creating, logger)), ...);
    if (ok) {
      if (creating) {
        (slots.Store(header), ...);
        mngr->MarkDirty(lock);
      }
      return header;
    }
    (slots.Close(mngr, creating), ...);
  }
  GiveBackHeader(mngr, creating, sid, lock);
  return nullptr;
}

}  // namespace parts
}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_STRUCTURE_PARTS_H_
