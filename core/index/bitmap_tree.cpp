// BitmapTree: merging clusters and writing the union out in base order.
#include "core/index/bitmap_tree.h"

#include <cerrno>

#include "core/base/error.h"
#include "core/index/bitmap.h"

namespace kuvcore {

// Collects cluster bits in a B+ tree keyed by base, then writes them out as one bitmap. Single
// oids and whole bitmaps both go through Merge, which ORs into a stored value or inserts a new
// pair, so order and duplicates do not matter. ToBitmap then walks the keys in order and only
// reads the tree.
BitmapTree::~BitmapTree() = default;

bool BitmapTree::Merge(uint32_t base, uint32_t bits) {
  Extent* e = nullptr;
  uint8_t* slot = Lookup(base, true, e);
  if (slot != nullptr) {
    // Base 7 holding 0x5 and merged with 0x6 becomes 0x7; the key count does not change.
    StoreValue(slot, LoadValue(slot) | bits);
    UnpinPage(e);
    return true;
  }
  unsigned int value = bits;
  return Insert(base, &value);
}

bool BitmapTree::Set(uint64_t oid) {
  if (!Bitmap::IsValidOid(oid)) return Error::Fail(Error::kInvalidObject);
  return Merge(Bitmap::GetBase(oid), Bitmap::GetMask(oid));
}

bool BitmapTree::AddBitmap(Bitmap* store, uint64_t id) {
  Bitmap::Clusters clusters(store, id);
  uint32_t bits = 0;
  for (uint32_t base = clusters.Next_NoLock(bits); base != Bitmap::kNoBase;
       base = clusters.Next_NoLock(bits)) {
    if (bits != 0 && !Merge(base, bits)) return false;
  }
  // kNoBase ends the loop on a failure too, so Failed decides; clusters merged before it stay in
  // the tree.
  return !clusters.Failed();
}

uint64_t BitmapTree::ToBitmap(Bitmap* store) {
  uint64_t id = store->Create();
  if (id == Bitmap::kNone) return Bitmap::kNone;
  bool ok = true;
  {
    // Ascending bases: every cluster is appended after the last one.
    Iterator it(this);
    for (; ok && it.HasCurrent(); it.Scan()) {
      uint32_t bits = LoadValue(it.CurrentValue());
      if (bits != 0) ok = store->AddCluster_NoLock(id, it.Current(), bits);
    }
    if (it.Failed()) ok = false;
  }
  if (!ok) {
    // Destroying the partial bitmap may overwrite errno, so the first failure's code is carried
    // across it.
    int code = errno;
    store->Destroy_NoLock(id);
    errno = code;
    return Bitmap::kNone;
  }
  return id;
}

uint32_t BitmapTree::GetBits(uint32_t base) {
  unsigned int bits = 0;
  return GetValue(base, bits) ? bits : 0;
}

}  // namespace kuvcore
