// Steps the edge and oid structures share over their parts: opening a
// structure's header record and the parts whose sids it keeps, a key-tree
// look-up that tells an absent key from a failed read, walking a run of
// sequence elements a page at a time, and starting a restore listener.
#ifndef KUVCORE_STRUCTURES_PART_HELPERS_H_
#define KUVCORE_STRUCTURES_PART_HELPERS_H_

#include <cerrno>
#include <cstdint>
#include <new>

#include "core/base/error.h"
#include "core/base/record.h"
#include "core/base/serialize/serialize_in.h"
#include "core/index/sequence.h"
#include "core/index/structure_parts.h"
#include "core/storage/structure.h"

namespace kuvcore {

class Pool;

namespace parts {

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

// A part of a structure: where the header keeps its sid, and what to call
// it in a damage report.
template <class T>
struct PartSlot {
  T*& part;
  uint32_t offset;
  const char* what;
};

template <class T>
PartSlot<T> Part(T*& part, uint32_t offset, const char* what) {
  return PartSlot<T>{part, offset, what};
}

// Locks a structure's header record and opens its parts from the sids it
// keeps. Creating (sid kNoSid): allocates the record, makes every part and
// stores their sids, marking the record dirty. The record's bytes, or null
// with errno when the record or a part could not be had: parts opened here
// are closed again (given back when creating); the record stays locked
// under lock for the caller's destructor, and a new one is the caller's to
// give back.
template <class... T>
uint8_t* OpenStructure(Pool* pool, StructureMngr* mngr, uint32_t bytes, uint64_t& sid, Extent*& lock,
                       const char* logger, PartSlot<T>... parts) {
  const bool creating = sid == kNoSid;
  uint8_t* slot = LockHeader(mngr, creating, bytes, sid, lock);
  if (slot == nullptr) return nullptr;
  if (creating) (rec::StoreU64(slot, parts.offset, kNoSid), ...);
  bool ok = true;
  ((ok = ok && (parts.part = OpenPart<T>(pool, mngr, rec::LoadU64(slot, parts.offset), creating, logger,
                                         parts.what)) != nullptr),
   ...);
  if (!ok) {
    (ClosePart(parts.part, creating), ...);
    return nullptr;
  }
  if (creating) {
    (rec::StoreU64(slot, parts.offset, parts.part->GetSid()), ...);
    mngr->MarkDirty(lock);
  }
  return slot;
}

// The value of key in a tree: 1 found (in value), 0 absent, -1 a page
// could not be read (errno set).
template <class Tree, class K, class V>
int FindValue(Tree* tree, const K& key, V& value) {
  typename Tree::FindData d;
  d.key = key;
  d.wantData = true;
  tree->Find(d);
  if (d.failed) return -1;
  if (d.value == nullptr) return 0;
  value = Tree::LoadValue(d.value);
  tree->UnpinPage(d.pinned);
  return 1;
}

// Calls visit(bytes, k, size) for elements first .. first + n - 1 of a sequence,
// each page's share at once (k elements at bytes, pinned for writing when
// asked). Stops when visit returns false. False when a page could not be
// pinned (errno set).
template <class Visit>
bool VisitElements(SequenceBase* seq, uint64_t first, uint64_t n, bool forWrite, Visit visit) {
  const uint64_t perPage = seq->GetElementsPerPage();
  const uint32_t size = seq->GetElementSize();
  while (n > 0) {
    Extent* pinned = nullptr;
    uint8_t* p = seq->Pin(first, forWrite, pinned);
    if (p == nullptr) return false;
    uint64_t k = perPage - (first - 1) % perPage;
    if (k > n) k = n;
    bool more = visit(p, k, size);
    seq->Unpin(pinned);
    if (!more) return true;
    first += k;
    n -= k;
  }
  return true;
}

// Makes listener, with a new restore state D(in, args...), the reader's
// current listener. False when memory or the push failed (the reader's ok
// flag is then cleared).
template <class D, class... A>
bool PushListener(SerializeIn* in, SerializeIn::Listener* listener, A... args) {
  D* data = new (std::nothrow) D(in, args...);
  if (data == nullptr) {
    in->SetOk(false);
    return Error::Fail(Error::kOutOfMemory);
  }
  return in->Push(listener, data);
}

}  // namespace parts
}  // namespace kuvcore

#endif  // KUVCORE_STRUCTURES_PART_HELPERS_H_
