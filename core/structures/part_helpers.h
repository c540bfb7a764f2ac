// Steps the attribute, edge and oid structures share over their parts
// (opening them is core/storage/structure_parts.h): a key-tree look-up that
// tells an absent key from a failed read, walking a run of sequence
// elements a page at a time, and starting a restore listener.
#ifndef KUVCORE_STRUCTURES_PART_HELPERS_H_
#define KUVCORE_STRUCTURES_PART_HELPERS_H_

#include <cerrno>
#include <cstdint>
#include <new>

#include "core/base/error.h"
#include "core/base/serialize/serialize_in.h"
#include "core/index/sequence.h"
#include "core/storage/structure.h"
#include "core/storage/structure_parts.h"

namespace kuvcore {

namespace parts {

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
