// Structure, Removable and RemovableStructure: the bases of every stored
// structure; Structures: the statistics record they add their numbers to.
//
// Creating and reopening: a structure built with sid kNoSid allocates its
// header record through its manager, locks it, fills it and builds its parts
// (each also from kNoSid), then stores their sids and marks the record
// dirty. Any other sid reopens: lock the record, build each part from the
// sid stored in it. The record stays locked for the life of the object.
// parts::OpenStructure (structure_parts.h) is this protocol.
//
// Failed construction: a constructor cannot return a failure, and a pin or
// a record lock can fail. Every structure (and every segment, see
// basic_segment.h) therefore reports it the same way: the constructor calls
// SetFailed(), leaving IsOk() false and the error code in errno, and stops
// building. The owner tests IsOk() right after construction and, when it is
// false, deletes the object and passes the failure on. Destructors cope with
// a partly built object: parts never built are null, a record never
// allocated has sid kNoSid, a lock never taken has a null handle.
//
// Destroying: the derived destructor disposes of its parts (segments through
// StructureMngr::ReleaseSegment with the removed flag, sub-structures after
// setting their removed flag when its own is set) and unlocks its record;
// ~RemovableStructure then releases the record when the manager is
// temporary or the structure was removed.
#ifndef KUVCORE_STORAGE_STRUCTURE_H_
#define KUVCORE_STORAGE_STRUCTURE_H_

#include <cstdint>
#include <cstdio>

#include "core/storage/structure_mngr.h"

namespace kuvcore {

class Extent;

// Counts, bytes in use and bytes allocated of four groups of structures:
// B bitmap stores, S stored text, M B+ tree pages, O other paged structures.
struct Structures {
  struct Group {
    int64_t count = 0;
    uint64_t bytes = 0;
    uint64_t allocated = 0;
  };
  Group b;
  Group s;
  Group m;
  Group o;

  // Writes "[B=n/xKB/yKB, S=..., M=..., O=...]\n" (KB rounded up); with
  // reset, then zeroes all twelve numbers. Returns reset.
  bool Dump(FILE* file, bool reset);
  void Reset() { b = s = m = o = Group(); }
};

class Structure {
 public:
  Structure(const Structure&) = delete;
  Structure& operator=(const Structure&) = delete;
  virtual ~Structure() = default;

  virtual uint64_t GetSid() const { return sid_; }
  // Elements or keys.
  virtual uint64_t Count() const = 0;
  // Bytes in use.
  virtual uint64_t Bytes() const = 0;
  // Bytes of the extents the structure holds.
  virtual uint64_t Allocated() const = 0;
  virtual void GetStructures(Structures& stats) const = 0;

  // False when the constructor failed; errno then holds the code.
  bool IsOk() const { return ok_; }
  StructureMngr* GetStructureMngr() const { return mngr_; }

 protected:
  Structure(StructureMngr* mngr, uint64_t sid) : mngr_(mngr), sid_(sid) {}
  void SetFailed() { ok_ = false; }

  StructureMngr* mngr_;
  uint64_t sid_;             // header record; kNoSid while none
  Extent* lock_ = nullptr;   // lock handle of the header record

 private:
  bool ok_ = true;
};

// Set by the owner when the structure's stored data is to be discarded
// rather than kept; the owner then destroys the structure.
class Removable {
 public:
  bool IsRemoved() const { return removed_; }
  void SetRemoved(bool removed = true) { removed_ = removed; }

 private:
  bool removed_ = false;
};

class RemovableStructure : public Structure, public Removable {
 public:
  // Releases the header record when the manager is temporary or the
  // structure was removed; a persistent structure closed without removal
  // keeps its record. The derived destructor has unlocked it already.
  ~RemovableStructure() override;

 protected:
  RemovableStructure(StructureMngr* mngr, uint64_t sid) : Structure(mngr, sid) {}
};

}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_STRUCTURE_H_
