// Definitions of the typed trees' own members (construction, destruction,
// statistics, the public operations) and of the whole engine. Included only
// by the files that instantiate the trees.
#ifndef KUVCORE_INDEX_BPLUS_TREE_IMPL_H_
#define KUVCORE_INDEX_BPLUS_TREE_IMPL_H_

#include "core/index/bplus_tree.h"
#include "core/index/bplus_tree_check_impl.h"
#include "core/index/bplus_tree_insert_impl.h"
#include "core/index/bplus_tree_iter_impl.h"
#include "core/index/bplus_tree_remove_impl.h"
#include "core/storage/structure_parts.h"

namespace kuvcore {

// Opens the structure through parts::OpenStructure. The fill step writes an empty tree: root
// kNoPage, count 0. CheckRoot compares the root with segment_, so the segment has to be open when
// that check runs. A null slot_ marks the tree as failed.
template <class K, class V, class C>
BPlusTree<K, V, C>::BPlusTree(Pool* pool, StructureMngr* mngr, uint64_t sid) : Core(mngr, sid) {
  this->slot_ = parts::OpenStructure(
      pool, mngr, kSlotBytes, this->sid_, this->lock_, bplus::kLoggerName,
      parts::Fill([](uint8_t* h) {
        rec::StoreU32(h, Slot::kOffRoot, Core::kNoPage);
        rec::StoreU32(h, Slot::kOffCount, 0);
      }),
      parts::Pages(this->segment_, Slot::kOffSegment, Core::kPageBytes, kExtentType, "Damaged B+ tree"),
      parts::Check([this](const uint8_t* h) { return this->CheckRoot(h); }));
  if (this->slot_ == nullptr) this->SetFailed();
}

// The segment's sid is read out of the slot, so the segment is closed before the lock is given up.
// After a failed open slot_ is null and that step is skipped.
template <class K, class V, class C>
BPlusTree<K, V, C>::~BPlusTree() {
  if (this->slot_ != nullptr) this->CloseSegment(rec::LoadU64(this->slot_, Slot::kOffSegment));
  if (this->lock_ != nullptr) this->mngr_->Unlock(this->lock_);
}

template <class K, class V, class C>
uint64_t BPlusTree<K, V, C>::Bytes() const {
  return this->segment_ == nullptr ? 0 : this->segment_->CountPages() * Core::kPageBytes;
}

template <class K, class V, class C>
uint64_t BPlusTree<K, V, C>::Allocated() const {
  return this->segment_ == nullptr ? 0 : this->segment_->Allocated();
}

// Adds to the totals, so one Structures can sum several trees.
template <class K, class V, class C>
void BPlusTree<K, V, C>::GetStructures(Structures& stats) const {
  stats.m.count += static_cast<int64_t>(Count());
  stats.m.bytes += Bytes();
  stats.m.allocated += Allocated();
}

// Returns the bits of the stored key whether it is new or was already there; a key already there
// keeps its old value.
template <class K, class V, class C>
uint64_t BPlusTree<K, V, C>::Append(const K& key, bool* existed, const V* value) {
  K stored{};
  if (!this->InsertProbe(key, value, existed, &stored)) return Core::kAbsent;
  return KeyBits(stored);
}

template <class K, class V, class C>
bool BPlusTree<K, V, C>::GetValue(const K& key, V& out) {
  Extent* e = nullptr;
  uint8_t* p = this->GetDataProbe(key, false, e);
  if (p == nullptr) return false;
  // p points into the pinned page, so the value is read before the unpin.
  out = LoadValue(p);
  this->UnpinPage(e);
  return true;
}

// Overwrites only: an absent key yields false and is not inserted.
template <class K, class V, class C>
bool BPlusTree<K, V, C>::SetValue(const K& key, const V& value) {
  Extent* e = nullptr;
  uint8_t* p = this->GetDataProbe(key, true, e);
  if (p == nullptr) return false;
  StoreValue(p, value);
  this->UnpinPage(e);
  return true;
}

}  // namespace kuvcore

#endif  // KUVCORE_INDEX_BPLUS_TREE_IMPL_H_
