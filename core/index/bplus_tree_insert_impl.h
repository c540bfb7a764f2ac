// B+ tree engine: pages, the segment, search and insertion.
// Included only by the files that instantiate the trees.
#ifndef KUVCORE_INDEX_BPLUS_TREE_INSERT_IMPL_H_
#define KUVCORE_INDEX_BPLUS_TREE_INSERT_IMPL_H_

#include <cerrno>
#include <cstring>
#include <new>

#include "core/base/error.h"
#include "core/index/bplus_tree_core.h"
#include "core/storage/segment.h"
#include "core/storage/structure_parts.h"

namespace kuvcore {

// Moves n keys with their values to slot `to` of dst. dst may be this very page: the insertions
// below open a gap by shifting the tail one slot up, and memmove allows that overlap. Neither
// page's count changes here, so the caller has to set them.
template <class P>
void BPlusTreeCore<P>::LeafPage::MoveTo(LeafPage& dst, uint32_t to, uint32_t from, uint32_t n) const {
  if (n == 0) return;
  std::memmove(dst.p_ + Layout::kOffKeys + to * P::kKeyBytes, p_ + Layout::kOffKeys + from * P::kKeyBytes,
               n * P::kKeyBytes);
  std::memmove(dst.p_ + Layout::kOffValues + to * P::kValueBytes,
               p_ + Layout::kOffValues + from * P::kValueBytes, n * P::kValueBytes);
}

// The key and the child of a slot move together, so a separator stays with the child it leads to.
// The 4 is the size of a stored child page number.
template <class P>
void BPlusTreeCore<P>::NodePage::MoveTo(NodePage& dst, uint32_t to, uint32_t from, uint32_t n) const {
  if (n == 0) return;
  std::memmove(dst.p_ + Layout::kOffKeys + to * P::kKeyBytes, p_ + Layout::kOffKeys + from * P::kKeyBytes,
               n * P::kKeyBytes);
  std::memmove(dst.p_ + Layout::kOffChildren + to * 4, p_ + Layout::kOffChildren + from * 4, n * 4);
}

// ---- segment and pages ------------------------------------------------------

template <class P>
bool BPlusTreeCore<P>::CheckRoot(const uint8_t* header) const {
  // kNoPage as root stands for the empty tree and passes. Any other root must lie below the
  // segment's allocated page count, so segment_ must be set before the call.
  const uint32_t root = rec::LoadU32(header, P::kOffRoot);
  return root == kNoPage || root < segment_->CountAllocatedPages() || bplus::Corrupt("root page", root);
}

template <class P>
void BPlusTreeCore<P>::CloseSegment(uint64_t segmentSid) {
  if (segment_ == nullptr) return;
  mngr_->ReleaseSegment(segmentSid, segment_, IsRemoved());
  segment_ = nullptr;
}

template <class P>
void BPlusTreeCore<P>::MarkSlotDirty() {
  mngr_->MarkDirty(lock_);
}

template <class P>
uint8_t* BPlusTreeCore<P>::NewPage(uint32_t& page, Extent*& extent) {
  uint64_t p = Segment::kNoPage;
  uint8_t* a = static_cast<uint8_t*>(segment_->Alloc(extent, true, p));
  if (a == nullptr) return nullptr;
  // kNoPage itself is refused too, since it marks a missing page in links and child slots.
  if (p >= kNoPage) {  // page numbers are stored in 32 bits
    segment_->Unpin(extent);
    segment_->Free(p);
    Error::Set(Error::kOutOfMemory);
    return nullptr;
  }
  page = static_cast<uint32_t>(p);
  return a;
}

// kNoPage can stand in a child slot: AppendNode's split puts it in slot 0 of the new right page.
// Following such a slot is reported as corruption and does not reach the segment.
template <class P>
uint8_t* BPlusTreeCore<P>::PinPage(uint32_t page, bool forWrite, Extent*& extent) {
  if (page == kNoPage) {
    bplus::Corrupt("page number", page);
    return nullptr;
  }
  return static_cast<uint8_t*>(segment_->Pin(page, forWrite, extent));
}

template <class P>
void BPlusTreeCore<P>::UnpinPage(Extent* extent) {
  segment_->Unpin(extent);
}

template <class P>
void BPlusTreeCore<P>::SetPageDirty(Extent* extent) {
  segment_->SetDirty(extent);
}

// Pins a page and checks its level against what the descent expects. kRootLevel accepts 1 to
// kMaxLevels, so a leaf is refused as a starting page. Further down each step demands exactly one
// level less, which also ends a descent through a damaged child link that leads back up. On
// failure nothing stays pinned.
template <class P>
uint8_t* BPlusTreeCore<P>::PinLevel(uint32_t page, bool forWrite, Extent*& extent, uint32_t level) {
  uint8_t* a = PinPage(page, forWrite, extent);
  if (a == nullptr) return nullptr;
  uint32_t lv = rec::LoadU32(a, Layout::kOffLevel);
  bool ok = level == kRootLevel ? (lv >= 1 && lv <= kMaxLevels) : lv == level;
  if (!ok) {
    segment_->Unpin(extent);
    bplus::Corrupt("page level", lv);
    return nullptr;
  }
  return a;
}

// ---- positions in a page ------------------------------------------------------

template <class P>
bool BPlusTreeCore<P>::LeafSearch(const LeafPage& leaf, uint32_t n, const Probe& key, uint32_t& pos,
                                  Search& s, bool forInsert) {
  // The search proper sits in LeafSearchIn so that its several returns all pass through EndPage.
  policy_.BeginPage(s, 0);
  const bool found = LeafSearchIn(leaf, n, key, pos, s, forInsert || P::kCheapCompare);
  policy_.EndPage(s);
  return found;
}

// Sets pos to the match, or to the slot where the key would go, from 0 to n. With keys 10, 20, 30,
// 40 and probe 25, halving alone tries 30 (hi = 2), then 20 (lo = 2), and ends with pos 2. A
// comparison can fail, so callers ask P::Failed before they use the result.
template <class P>
bool BPlusTreeCore<P>::LeafSearchIn(const LeafPage& leaf, uint32_t n, const Probe& key, uint32_t& pos,
                                    Search& s, bool edges) {
  if (n == 0) {
    pos = 0;
    return false;
  }
  if (!edges) {
    // Halving alone: where a comparison costs a read elsewhere, the two
    // edge comparisons pay off only for appends.
    PrefetchKeys(leaf.Data(), n);
    uint32_t lo = 0, hi = n;  // keys below lo are smaller, keys from hi on larger
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      // Both keys the next step may compare are asked for before this one
      // is read: their reads overlap this comparison's.
      if (mid > lo) policy_.Prefetch(s, leaf.KeyAt(lo + (mid - lo) / 2));
      if (mid + 1 < hi) policy_.Prefetch(s, leaf.KeyAt(mid + 1 + (hi - mid - 1) / 2));
      int c = policy_.Compare(s, key, leaf.KeyAt(mid));
      if (c == 0) {
        pos = mid;
        return true;
      }
      if (c < 0) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    pos = lo;
    return false;
  }
  // First key, then last key (ascending loads cost two comparisons), then halving.
  int c = policy_.Compare(s, key, leaf.KeyAt(0));
  if (c <= 0) {
    pos = 0;
    return c == 0;
  }
  if (n == 1) {
    pos = 1;
    return false;
  }
  c = policy_.Compare(s, key, leaf.KeyAt(n - 1));
  if (c >= 0) {
    pos = c == 0 ? n - 1 : n;
    return c == 0;
  }
  PrefetchKeys(leaf.Data(), n);  // the edges did not decide: halving reads on
  // Slots 0 and n - 1 are already compared and need no second look. n - 1 is still a possible
  // result, for a key between the last two.
  uint32_t lo = 1, hi = n - 1;  // keys below lo are smaller, key hi is larger
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    c = policy_.Compare(s, key, leaf.KeyAt(mid));
    if (c == 0) {
      pos = mid;
      return true;
    }
    if (c < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  pos = lo;
  return false;
}

template <class P>
void BPlusTreeCore<P>::PrefetchKeys(const uint8_t* page, uint32_t n) {
  // A halving search reads keys one dependent load after another: ask for
  // all their lines at once, so that the misses overlap.
  const uint8_t* p = page + Layout::kOffKeys;
  const size_t bytes = size_t{n} * P::kKeyBytes;
  for (size_t at = 0; at < bytes; at += 64) __builtin_prefetch(p + at);
}

template <class P>
uint32_t BPlusTreeCore<P>::NodeSearch(const NodePage& node, uint32_t c, const Probe& key, bool& exact,
                                      Search& s) {
  policy_.BeginPage(s, node.Level());
  const uint32_t i = NodeSearchIn(node, c, key, exact, s);
  policy_.EndPage(s);
  return i;
}

// Returns the last slot whose key is not above the probe, or 0 when the probe is below KeyAt(1).
// The key of slot 0 is not compared. With 10, 20, 30, 40 in slots 1 to 4 and probe 25, the two
// edges leave lo = 1 and hi = 4; then 20 moves lo to 2, 30 moves hi to 3, and child 2 is taken.
template <class P>
uint32_t BPlusTreeCore<P>::NodeSearchIn(const NodePage& node, uint32_t c, const Probe& key, bool& exact,
                                        Search& s) {
  exact = false;
  if (c <= 1) return 0;
  int r = policy_.Compare(s, key, node.KeyAt(1));
  if (r < 0) return 0;
  if (r == 0) {
    exact = true;
    return 1;
  }
  if (c == 2) return 1;
  r = policy_.Compare(s, key, node.KeyAt(c - 1));
  if (r >= 0) {
    exact = r == 0;
    return c - 1;
  }
  PrefetchKeys(node.Data(), c);
  uint32_t lo = 1, hi = c - 1;  // key lo is smaller, key hi larger
  // Unlike in a leaf, lo is itself a possible answer, so it moves to mid and not past it. The loop
  // must then stop when lo and hi are neighbours, or it would not end.
  while (hi - lo > 1) {
    uint32_t mid = lo + (hi - lo) / 2;
    r = policy_.Compare(s, key, node.KeyAt(mid));
    if (r == 0) {
      exact = true;
      return mid;
    }
    if (r < 0) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return lo;
}

// ---- search -------------------------------------------------------------------

template <class P>
uint64_t BPlusTreeCore<P>::Find(FindData& d) {
  d.value = nullptr;
  d.pinned = nullptr;
  d.failed = false;
  if (IsEmpty() || !P::ValidProbe(d.key)) return kAbsent;
  // A caller may name another inner page to start from. With wantData set, FindAt leaves the
  // leaf's number in d.page, and PinLevel refuses a leaf as a start, so page has to be reset
  // before the same FindData is used again.
  if (d.page == kNoPage) d.page = GetRoot();
  Search s(policy_);
  return FindAt(d, kRootLevel, s);
}

// kAbsent is returned both for a key that is not there and for a failure; d.failed tells them
// apart.
template <class P>
uint64_t BPlusTreeCore<P>::FindAt(FindData& d, uint32_t level, Search& s) {
  uint32_t page = d.page;
  for (uint32_t depth = 0;; ++depth) {
    Extent* e = nullptr;
    uint8_t* a = PinLevel(page, false, e, level);
    if (a == nullptr) {
      d.failed = true;
      return kAbsent;
    }
    uint32_t lv = rec::LoadU32(a, Layout::kOffLevel);
    if (lv > 0) {
      NodePage node(a);
      uint32_t c = node.Count();
      bool exact = false;
      uint32_t i = c == 0 ? 0 : NodeSearch(node, c, d.key, exact, s);
      if (c == 0 || P::Failed(s)) {
        UnpinPage(e);
        if (c == 0) bplus::Corrupt("inner page without children", page);
        d.failed = true;
        return kAbsent;
      }
      // An inner key equal to the probe answers a plain lookup without reaching the leaf. With
      // wantData the walk goes on, because values stand in the leaves.
      if (exact && !d.wantData) {
        uint64_t r = P::Bits(node.KeyAt(i));
        UnpinPage(e);
        return r;
      }
      page = node.Child(i);
      UnpinPage(e);
      level = lv - 1;
      continue;
    }
    LeafPage leaf(a);
    uint32_t pos = 0;
    bool found = LeafSearch(leaf, leaf.Count(), d.key, pos, s);
    if (P::Failed(s)) {
      UnpinPage(e);
      d.failed = true;
      return kAbsent;
    }
    if (d.wantData) d.page = page;
    if (!found) {
      UnpinPage(e);
      return kAbsent;
    }
    uint64_t r = P::Bits(leaf.KeyAt(pos));
    // d.value points into the page, so the page stays pinned and the caller must unpin d.pinned.
    // For a write it is marked dirty here, ahead of the caller's change.
    if (d.wantData) {
      d.value = leaf.ValueAt(pos);
      d.pinned = e;
      if (d.forWrite) SetPageDirty(e);
    } else {
      UnpinPage(e);
    }
    return r;
  }
}

template <class P>
uint8_t* BPlusTreeCore<P>::GetDataProbe(const Probe& key, bool forWrite, Extent*& pinned) {
  pinned = nullptr;
  FindData d;
  d.key = key;
  d.wantData = true;
  d.forWrite = forWrite;
  Find(d);
  pinned = d.pinned;
  return d.value;
}

template <class P>
bool BPlusTreeCore<P>::ExistsProbe(const Probe& key, uint64_t* out) {
  FindData d;
  d.key = key;
  // wantData takes the search down to the leaf, so the answer rests on a leaf entry and not on a
  // separator.
  d.wantData = true;
  uint64_t r = Find(d);
  if (d.pinned != nullptr) UnpinPage(d.pinned);
  if (out != nullptr) *out = d.value != nullptr ? r : kAbsent;
  return d.value != nullptr;
}

template <class P>
uint64_t BPlusTreeCore<P>::GetMinBits() {
  if (IsEmpty()) return kAbsent;
  uint32_t page = GetRoot();
  uint32_t level = kRootLevel;
  for (;;) {
    Extent* e = nullptr;
    uint8_t* a = PinLevel(page, false, e, level);
    if (a == nullptr) return kAbsent;
    uint32_t lv = rec::LoadU32(a, Layout::kOffLevel);
    if (lv == 0) {
      LeafPage leaf(a);
      if (leaf.Count() > 0) {
        uint64_t r = P::Bits(leaf.KeyAt(0));
        UnpinPage(e);
        return r;
      }
      // The empty sentinel: its next leaf holds the smallest key.
      uint32_t next = leaf.Next();
      UnpinPage(e);
      if (next == kNoPage) return kAbsent;
      a = PinLevel(next, false, e, 0);
      if (a == nullptr) return kAbsent;
      LeafPage second(a);
      uint64_t r = second.Count() > 0 ? P::Bits(second.KeyAt(0)) : kAbsent;
      UnpinPage(e);
      return r;
    }
    NodePage node(a);
    uint32_t child = node.Child(0);
    // A page made by splitting an inner page has kNoPage in slot 0; its smallest child is then in
    // slot 1.
    if (child == kNoPage && node.Count() > 1) child = node.Child(1);
    UnpinPage(e);
    page = child;
    level = lv - 1;
  }
}

// ---- insertion ------------------------------------------------------------------

template <class P>
bool BPlusTreeCore<P>::Reserve(Reservation& r, uint32_t n) {
  r.count = 0;
  r.used = 0;
  // The most an insertion can ask for is one leaf, kMaxLevels inner pages and a new root, which
  // makes kMaxLevels + 2.
  if (n > kMaxLevels + 2) return bplus::Corrupt("tree height", n);
  for (uint32_t j = 0; j < n; ++j) {
    Extent* e = nullptr;
    uint64_t p = Segment::kNoPage;
    segment_->Alloc(e, false, p);
    if (p == Segment::kNoPage || p >= kNoPage) {
      // The code is saved first, because the frees below may change errno.
      int code = p == Segment::kNoPage ? errno : static_cast<int>(Error::kOutOfMemory);
      if (p != Segment::kNoPage) segment_->Free(p);
      GiveBack(r);
      errno = code;
      return false;
    }
    r.pages[r.count++] = static_cast<uint32_t>(p);
  }
  return true;
}

// Frees only what was not taken: with 3 reserved and 1 used, pages[2] and then pages[1] go back,
// while pages[0] stays in the tree. The cleared counts make a second call do nothing, as when
// AppendLeaf gives back after a failed MakeKey and CompleteAppend does so again.
template <class P>
void BPlusTreeCore<P>::GiveBack(Reservation& r) {
  // Last taken first back, so that the free list is as before.
  while (r.count > r.used) segment_->Free(r.pages[--r.count]);
  r.count = 0;
  r.used = 0;
}

template <class P>
uint8_t* BPlusTreeCore<P>::TakeReserved(InsertData& d, uint32_t& page, Extent*& extent) {
  if (reserve_.used < reserve_.count) {
    page = reserve_.pages[reserve_.used++];
    return PinPage(page, true, extent);
  }
  return NewPage(page, extent);
}

// Runs both halves of an insertion: Append changes leaves and inner pages, CompleteAppend raises
// the root and the key count. A key already present keeps its value, and stored is written only on
// success.
template <class P>
bool BPlusTreeCore<P>::InsertProbe(const Probe& key, const Value* value, bool* existed, Key* stored) {
  if (existed != nullptr) *existed = false;
  if (!P::ValidProbe(key)) return Error::Fail(Error::kInvalidArgument);
  InsertData d;
  d.key = key;
  d.value = value;
  if (!IsEmpty()) d.page = GetRoot();
  Append(d);
  if (!CompleteAppend(d)) return false;
  if (existed != nullptr) *existed = d.existed;
  if (stored != nullptr) *stored = d.stored;
  return true;
}

// CompleteAppend must follow, after a failure too: pages left over stay in reserve_, and the next
// Append may reset its counts without freeing them.
template <class P>
uint64_t BPlusTreeCore<P>::Append(InsertData& d) {
  d.split = 0;
  d.existed = false;
  d.failed = false;
  d.counted = false;
  Search s(policy_);
  if (!P::ValidProbe(d.key)) {
    d.failed = true;
    Error::Set(Error::kInvalidArgument);
    return kAbsent;
  }
  if (IsEmpty()) {
    if (!InsertEmpty(d, s)) {
      d.failed = true;
      return kAbsent;
    }
    return P::Bits(d.stored);
  }
  if (!d.existed && KeyCount() == 0xFFFFFFFFu) {  // the stored count is 32 bits
    d.failed = true;
    Error::Set(Error::kInvalidArgument);
    return kAbsent;
  }
  d.page = GetRoot();
  d.fullAbove = 0;
  d.allFull = true;
  reserve_.count = reserve_.used = 0;
  return AppendAt(d, kRootLevel, s);
}

template <class P>
bool BPlusTreeCore<P>::CompleteAppend(InsertData& d) {
  if (d.failed) {
    GiveBack(reserve_);
    return false;
  }
  if (d.split) {
    // The root split: a new root one level higher over both halves.
    uint32_t page = kNoPage;
    Extent* e = nullptr;
    uint8_t* a = TakeReserved(d, page, e);
    if (a == nullptr) {
      GiveBack(reserve_);
      return false;
    }
    NodePage root(a);
    root.SetLevel(d.level + 1);
    root.SetCount(2);
    // The old root keeps its page and becomes child 0, the new right half becomes child 1. A root
    // of level 2 thus gets a parent of level 3, and probes from the separator upwards go to child
    // 1.
    root.SetChild(0, GetRoot());
    root.SetKey(1, d.separator);
    root.SetChild(1, d.newPage);
    SetPageDirty(e);
    UnpinPage(e);
    SetRoot(page);
    MarkSlotDirty();
    d.split = 0;
  }
  GiveBack(reserve_);
  // InsertEmpty has already stored a count of 1 and set counted; without this test the first key
  // would be counted twice.
  if (!d.existed && !d.counted) {
    SetKeyCount(KeyCount() + 1);
    MarkSlotDirty();
    d.counted = true;
  }
  return true;
}

template <class P>
bool BPlusTreeCore<P>::InsertEmpty(InsertData& d, Search& s) {
  // Sentinel leaf E, key leaf K and a level-1 root over both, taken in
  // that order.
  if (!Reserve(reserve_, 3)) return false;
  Key k{};
  if (!policy_.MakeKey(s, d.key, k)) {
    GiveBack(reserve_);
    return false;
  }
  uint32_t pe = reserve_.pages[0], pk = reserve_.pages[1], pr = reserve_.pages[2];
  Extent* e = nullptr;
  uint8_t* a = PinPage(pe, true, e);
  if (a == nullptr) {
    GiveBack(reserve_);
    return false;
  }
  // The sentinel holds no key at first. A later key below k is led here through slot 0 of the
  // root.
  LeafPage sentinel(a);
  sentinel.Init();
  sentinel.SetPrev(kNoPage);
  sentinel.SetNext(pk);
  UnpinPage(e);
  a = PinPage(pk, true, e);
  if (a == nullptr) {
    GiveBack(reserve_);
    return false;
  }
  LeafPage leaf(a);
  leaf.Init();
  leaf.SetCount(1);
  leaf.SetKey(0, k);
  if (d.value != nullptr) {
    P::StoreValue(leaf.ValueAt(0), *d.value);
  } else {
    std::memset(leaf.ValueAt(0), 0, P::kValueBytes);
  }
  leaf.SetPrev(pe);
  leaf.SetNext(kNoPage);
  UnpinPage(e);
  a = PinPage(pr, true, e);
  if (a == nullptr) {
    GiveBack(reserve_);
    return false;
  }
  NodePage root(a);
  root.SetLevel(1);
  root.SetCount(2);
  root.SetChild(0, pe);
  root.SetKey(1, k);
  root.SetChild(1, pk);
  UnpinPage(e);
  // The three pages belong to the tree from here on. They were used without raising reserve_.used,
  // so without this reset the GiveBack in CompleteAppend would free them.
  reserve_.count = reserve_.used = 0;
  SetRoot(pr);
  SetKeyCount(1);
  MarkSlotDirty();
  d.existed = false;
  d.counted = true;
  d.stored = k;
  d.level = 1;
  return true;
}

template <class P>
uint64_t BPlusTreeCore<P>::AppendAt(InsertData& d, uint32_t level, Search& s) {
  d.split = 0;
  d.existed = false;
  Extent* e = nullptr;
  uint8_t* a = PinLevel(d.page, false, e, level);
  if (a == nullptr) {
    d.failed = true;
    return kAbsent;
  }
  d.level = rec::LoadU32(a, Layout::kOffLevel);
  return d.level == 0 ? AppendLeaf(d, a, e, s) : AppendNode(d, a, e, s);
}

// The page stays pinned during the recursion, so that a child's new separator can be entered on
// the way back up.
template <class P>
uint64_t BPlusTreeCore<P>::AppendNode(InsertData& d, uint8_t* a, Extent* e, Search& s) {
  NodePage node(a);
  uint32_t c = node.Count();
  uint32_t lv = d.level;
  bool exact = false;
  uint32_t i = c == 0 ? 0 : NodeSearch(node, c, d.key, exact, s);
  if (c == 0 || P::Failed(s)) {
    UnpinPage(e);
    if (c == 0) bplus::Corrupt("inner page without children", d.page);
    d.failed = true;
    return kAbsent;
  }
  if (exact) {
    d.existed = true;
    d.stored = node.KeyAt(i);
    UnpinPage(e);
    return P::Bits(d.stored);
  }
  bool full = c == Layout::kMaxChildren;
  InsertData sub;
  sub.page = node.Child(i);
  sub.key = d.key;
  sub.value = d.value;
  // Counts the unbroken run of full pages directly above the child, since a split climbs only
  // through full pages. A page with room resets it: for full, not full, full from the root down,
  // the leaf sees fullAbove 1 and allFull false.
  sub.fullAbove = full ? d.fullAbove + 1 : 0;
  sub.allFull = d.allFull && full;
  uint64_t r = AppendAt(sub, lv - 1, s);
  d.existed = sub.existed;
  d.stored = sub.stored;
  d.failed = sub.failed;
  if (sub.failed || !sub.split) {
    UnpinPage(e);
    return r;
  }
  // The child split: its new page and separator go in at index i + 1,
  // after this page splits when it is full.
  SetPageDirty(e);
  NodePage target = node;
  Extent* te = e;
  uint32_t at = i + 1;
  if (full) {
    uint32_t np = kNoPage;
    Extent* ne = nullptr;
    uint8_t* na = TakeReserved(d, np, ne);
    if (na == nullptr) {
      UnpinPage(e);
      d.failed = true;
      return kAbsent;
    }
    const uint32_t h = Layout::kNodeKeep;
    NodePage right(na);
    right.SetLevel(lv);
    // Slot 0 without a child plus the S - 1 - h entries moved from slot h on make S - h. The first
    // moved key lands in slot 1 and is also handed up as the separator. Probes sent here by that
    // separator are not below it, so NodeSearch does not choose the childless slot 0.
    right.SetCount(S - h);
    right.SetChild(0, kNoPage);
    std::memset(na + Layout::kOffKeys, 0, P::kKeyBytes);  // slot 0 carries no meaning
    node.MoveTo(right, 1, h, S - 1 - h);
    node.SetCount(h);
    d.split = 1;
    d.newPage = np;
    d.separator = right.KeyAt(1);
    SetPageDirty(ne);
    // Old slot h is now slot 1 on the right, so old slot i is i - h + 1 there and the new entry
    // goes one further. If h were 4, i = 5 would give at = 3, while i = 3 would append at slot 4
    // of the left page.
    if (i >= h) {
      UnpinPage(e);
      target = right;
      te = ne;
      at = i - h + 2;
    } else {
      UnpinPage(ne);
    }
  }
  uint32_t cnt = target.Count();
  target.MoveTo(target, at + 1, at, cnt - at);
  target.SetKey(at, sub.separator);
  target.SetChild(at, sub.newPage);
  target.SetCount(cnt + 1);
  UnpinPage(te);
  return r;
}

template <class P>
uint64_t BPlusTreeCore<P>::AppendLeaf(InsertData& d, uint8_t* a, Extent* e, Search& s) {
  LeafPage leaf(a);
  uint32_t n = leaf.Count();
  uint32_t pos = 0;
  bool found = LeafSearch(leaf, n, d.key, pos, s, true);
  if (P::Failed(s)) {
    UnpinPage(e);
    d.failed = true;
    return kAbsent;
  }
  if (found) {
    d.existed = true;
    d.stored = leaf.KeyAt(pos);
    UnpinPage(e);
    return P::Bits(d.stored);
  }
  // Absent. Every page the insertion may need is taken before anything
  // changes: this leaf's split, one per full page above it, a new root.
  const bool full = n == L;
  // A full leaf under two full pages, with a root above them that has room, needs 1 + 2 = 3 pages.
  // If those two are all the inner levels, the new root makes it 4. A leaf with room reserves
  // nothing.
  if (full && !Reserve(reserve_, 1 + d.fullAbove + (d.allFull ? 1 : 0))) {
    UnpinPage(e);
    d.failed = true;
    return kAbsent;
  }
  // The key is made only once the pages are secured, so that a lack of pages is found before
  // MakeKey runs.
  Key k{};
  if (!policy_.MakeKey(s, d.key, k)) {
    GiveBack(reserve_);
    UnpinPage(e);
    d.failed = true;
    return kAbsent;
  }
  d.existed = false;
  d.stored = k;
  LeafPage target = leaf;
  Extent* te = e;
  uint32_t at = pos;
  if (full) {
    uint32_t np = kNoPage;
    Extent* ne = nullptr;
    uint8_t* na = TakeReserved(d, np, ne);
    uint32_t oldNext = leaf.Next();
    Extent* xe = nullptr;
    uint8_t* xa = nullptr;
    if (na != nullptr && oldNext != kNoPage) {
      xa = PinLevel(oldNext, true, xe, 0);
      if (xa == nullptr) UnpinPage(ne);
    }
    if (na == nullptr || (oldNext != kNoPage && xa == nullptr)) {
      UnpinPage(e);
      d.failed = true;
      return kAbsent;
    }
    const uint32_t h = Layout::kLeafKeep;
    const uint32_t r = Layout::kLeafMove;
    LeafPage right(na);
    right.Init();
    leaf.MoveTo(right, 0, h, r);
    right.SetCount(r);
    // The new page is linked in between this leaf and its old successor. Both neighbours must be
    // changed as well, or the chain would differ between its two directions.
    right.SetPrev(d.page);
    right.SetNext(oldNext);
    if (xa != nullptr) {
      LeafPage(xa).SetPrev(np);
      UnpinPage(xe);
    }
    leaf.SetNext(np);
    leaf.SetCount(h);
    d.split = 1;
    d.newPage = np;
    d.separator = right.KeyAt(0);
    SetPageDirty(e);
    SetPageDirty(ne);
    // At pos == h the key is above all keys kept on the left and below the separator already
    // copied from the right page, so it must go to the end of the left page. If h were 4, pos 4
    // would stay left in slot 4, and pos 6 would become slot 2 on the right.
    if (pos > h) {
      UnpinPage(e);
      target = right;
      te = ne;
      at = pos - h;
    } else {
      UnpinPage(ne);
    }
  }
  SetPageDirty(te);
  uint32_t cnt = target.Count();
  target.MoveTo(target, at + 1, at, cnt - at);
  target.SetKey(at, k);
  if (d.value != nullptr) {
    P::StoreValue(target.ValueAt(at), *d.value);
  } else {
    // Without a value the bytes are cleared, as the slot may still hold those of an entry that was
    // shifted or moved away.
    std::memset(target.ValueAt(at), 0, P::kValueBytes);
  }
  target.SetCount(cnt + 1);
  UnpinPage(te);
  return P::Bits(k);
}

}  // namespace kuvcore

#endif  // KUVCORE_INDEX_BPLUS_TREE_INSERT_IMPL_H_
