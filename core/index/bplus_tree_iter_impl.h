// B+ tree engine: the ascending and descending cursors.
// Included only by the files that instantiate the trees.
#ifndef KUVCORE_INDEX_BPLUS_TREE_ITER_IMPL_H_
#define KUVCORE_INDEX_BPLUS_TREE_ITER_IMPL_H_

#include "core/index/bplus_tree_insert_impl.h"

namespace kuvcore {

// Walks the leaf chain in key order, forward with Iterator and backward with BackIterator. Start
// descends from the root to one leaf and keeps just that leaf pinned; extent_ holds the pin and
// leaf_ points into the pinned page, so the two are set and cleared together. Iterator stays one
// key ahead: Scan copies a key to current_ and leaves position_ one past it. BackIterator has no
// key waiting and finds each one within Next. A page that cannot be pinned or a broken chain sets
// failed_, which tells an error from a plain end.
template <class P>
BPlusTreeCore<P>::Iterator::Iterator(BPlusTreeCore* tree) : tree_(tree) {
  Start(false, Probe{});
}

template <class P>
BPlusTreeCore<P>::Iterator::Iterator(BPlusTreeCore* tree, const Probe& start) : tree_(tree) {
  if (P::ValidProbe(start)) Start(true, start);
}

template <class P>
BPlusTreeCore<P>::Iterator::~Iterator() {
  Stop();
}

// May be called again at any time: the null extent_ makes a second call do nothing, and the null
// leaf_ ends the loops in Scan and SkipThrough.
template <class P>
void BPlusTreeCore<P>::Iterator::Stop() {
  if (extent_ != nullptr) tree_->UnpinPage(extent_);
  extent_ = nullptr;
  leaf_ = nullptr;
}

template <class P>
void BPlusTreeCore<P>::Iterator::Start(bool fromKey, const Probe& start) {
  if (tree_->IsEmpty()) return;
  Search s(tree_->policy_);
  uint32_t page = tree_->GetRoot();
  uint32_t level = kRootLevel;
  for (;;) {
    Extent* e = nullptr;
    uint8_t* a = tree_->PinLevel(page, false, e, level);
    if (a == nullptr) {
      failed_ = true;
      return;
    }
    uint32_t lv = rec::LoadU32(a, Layout::kOffLevel);
    if (lv == 0) {
      extent_ = e;
      leaf_ = a;
      break;
    }
    NodePage node(a);
    uint32_t child;
    if (fromKey) {
      bool exact = false;
      child = node.Child(tree_->NodeSearch(node, node.Count(), start, exact, s));
    } else {
      child = node.Child(0);
      // Slot 0 can be without a page; the smallest keys are then under child 1.
      if (child == kNoPage && node.Count() > 1) child = node.Child(1);
    }
    // The child number is already copied out, so the page is released before the error check and
    // both paths give the pin back.
    tree_->UnpinPage(e);
    if (P::Failed(s)) {
      failed_ = true;
      return;
    }
    page = child;
    level = lv - 1;
  }
  position_ = 0;
  if (fromKey) {
    LeafPage leaf(leaf_);
    uint32_t pos = 0;
    tree_->LeafSearch(leaf, leaf.Count(), start, pos, s);  // the first key not below start
    if (P::Failed(s)) {
      failed_ = true;
      Stop();
      return;
    }
    position_ = pos;
  }
  Scan();
}

template <class P>
void BPlusTreeCore<P>::Iterator::Scan() {
  has_current_ = false;
  // The loop passes over leaves without entries, such as the sentinel that ShrinkRoot puts in
  // front of the first keys.
  while (leaf_ != nullptr) {
    LeafPage leaf(leaf_);
    if (position_ < leaf.Count()) {
      current_ = leaf.KeyAt(position_);
      ++position_;
      has_current_ = true;
      return;
    }
    // The link must be read before Stop, which gives up the page it lies in.
    uint32_t next = leaf.Next();
    Stop();
    if (next == kNoPage) return;
    // A sound chain has no more links than there are allocated pages, so exceeding that number
    // means the links form a loop.
    if (++hops_ > tree_->segment_->CountAllocatedPages()) {
      bplus::Corrupt("leaf chain", next);
      failed_ = true;
      return;
    }
    Extent* e = nullptr;
    uint8_t* a = tree_->PinLevel(next, false, e, 0);
    if (a == nullptr) {
      failed_ = true;
      return;
    }
    extent_ = e;
    leaf_ = a;
    position_ = 0;
  }
}

// Counts the keys from the current one through bound, bound included, and makes the first key
// above it current. Each leaf is searched once instead of being stepped through. After a failure
// the result covers only the leaves already passed, and failed_ is set.
template <class P>
uint64_t BPlusTreeCore<P>::Iterator::SkipThrough(const Probe& bound) {
  uint64_t n = 0;
  Search s(tree_->policy_);
  while (has_current_ && leaf_ != nullptr) {
    LeafPage leaf(leaf_);
    const uint32_t count = leaf.Count();
    uint32_t above = 0;
    if (tree_->LeafSearch(leaf, count, bound, above, s)) ++above;  // the first key above bound
    if (P::Failed(s)) {
      failed_ = true;
      has_current_ = false;
      Stop();
      return n;
    }
    const uint32_t at = position_ - 1;  // the current key
    if (above <= at) return n;
    // With the current key at index 3 and bound found at index 6, above is 7 and 7 - 3 = 4 keys
    // are counted.
    n += above - at;
    // On to the first key above bound: in this leaf, or the next one's first.
    position_ = above;
    Scan();
    // If above equals count, the rest of this leaf was counted and Scan has moved on, so the next
    // leaf has to be searched as well.
    if (above < count) return n;
  }
  return n;
}

// The pointer leads into the pinned leaf, so it holds only until the cursor leaves that leaf.
template <class P>
const uint8_t* BPlusTreeCore<P>::Iterator::CurrentValue() const {
  if (!has_current_ || leaf_ == nullptr || position_ == 0) return nullptr;
  return LeafPage(leaf_).ValueAt(position_ - 1);
}

template <class P>
BPlusTreeCore<P>::BackIterator::BackIterator(BPlusTreeCore* tree) : tree_(tree) {
  Start(false, Probe{});
}

template <class P>
BPlusTreeCore<P>::BackIterator::BackIterator(BPlusTreeCore* tree, const Probe& start) : tree_(tree) {
  if (P::ValidProbe(start)) {
    Start(true, start);
  } else {
    ended_ = true;
  }
}

template <class P>
void BPlusTreeCore<P>::BackIterator::Start(bool fromKey, const Probe& start) {
  if (tree_->IsEmpty()) return;
  total_ = tree_->KeyCount();
  if (total_ == 0) return;
  Search s(tree_->policy_);
  uint32_t page = tree_->GetRoot();
  uint32_t level = kRootLevel;
  for (;;) {
    Extent* e = nullptr;
    uint8_t* a = tree_->PinLevel(page, false, e, level);
    if (a == nullptr) {
      failed_ = ended_ = true;
      return;
    }
    uint32_t lv = rec::LoadU32(a, Layout::kOffLevel);
    if (lv == 0) {
      extent_ = e;
      leaf_ = a;
      break;
    }
    NodePage node(a);
    uint32_t c = node.Count();
    uint32_t child;
    if (fromKey) {
      bool exact = false;
      child = node.Child(tree_->NodeSearch(node, c, start, exact, s));
    } else {
      // An inner page with no children must not compute 0 - 1, which would wrap to a huge slot
      // number.
      child = node.Child(c == 0 ? 0 : c - 1);
    }
    tree_->UnpinPage(e);
    if (P::Failed(s)) {
      failed_ = ended_ = true;
      return;
    }
    page = child;
    level = lv - 1;
  }
  if (!fromKey) return;
  // position_ counts the keys taken from the leaf's end: the first Next
  // yields the key at index count - 1 - position_.
  LeafPage leaf(leaf_);
  const uint32_t n = leaf.Count();
  uint32_t pos = 0;
  // In a leaf of 10, 20, 30, 40, 50, start 30 is found at pos 2 and gives position_ 5 - 1 - 2 = 2;
  // start 35 is not found, pos is 3 and position_ is 5 - 3 = 2. Either way Next yields index 2,
  // the key 30.
  bool found = tree_->LeafSearch(leaf, n, start, pos, s);
  if (P::Failed(s)) {
    failed_ = ended_ = true;
    tree_->UnpinPage(extent_);
    extent_ = nullptr;
    leaf_ = nullptr;
    return;
  }
  // The last key not above start: pos itself, or the one before it (in an
  // earlier leaf when pos is 0: position_ n moves there).
  position_ = found ? n - 1 - pos : n - pos;
}

template <class P>
BPlusTreeCore<P>::BackIterator::~BackIterator() {
  if (extent_ != nullptr) tree_->UnpinPage(extent_);
}

// The result points to current_, which the next call overwrites.
template <class P>
const typename BPlusTreeCore<P>::Key* BPlusTreeCore<P>::BackIterator::Next(uint64_t* bits) {
  if (!HasNext() || leaf_ == nullptr) return nullptr;
  if (position_ >= LeafPage(leaf_).Count()) {
    // This leaf is used up: back to the previous leaf with entries. The
    // leftmost leaf ends the walk even when fewer keys than counted remain.
    do {
      uint32_t prev = LeafPage(leaf_).Prev();
      tree_->UnpinPage(extent_);
      extent_ = nullptr;
      leaf_ = nullptr;
      if (prev == kNoPage) {
        ended_ = true;
        return nullptr;
      }
      if (++hops_ > tree_->segment_->CountAllocatedPages()) {
        bplus::Corrupt("leaf chain", prev);
        failed_ = ended_ = true;
        return nullptr;
      }
      Extent* e = nullptr;
      uint8_t* a = tree_->PinLevel(prev, false, e, 0);
      if (a == nullptr) {
        failed_ = ended_ = true;
        return nullptr;
      }
      extent_ = e;
      leaf_ = a;
    } while (LeafPage(leaf_).Count() == 0);
    position_ = 1;
  } else {
    ++position_;
  }
  LeafPage leaf(leaf_);
  current_ = leaf.KeyAt(leaf.Count() - position_);
  if (bits != nullptr) *bits = P::Bits(current_);
  ++returned_;
  return &current_;
}

}  // namespace kuvcore

#endif  // KUVCORE_INDEX_BPLUS_TREE_ITER_IMPL_H_
