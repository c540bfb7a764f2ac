// B+ tree engine: removal. Pages may run far below half full: a
// leaf is repaired only when it is emptied, an inner page only when it is
// left with one child, and entries move between siblings only under a
// parent of exactly two children; every other repair drops the page.
// Included only by the files that instantiate the trees.
#ifndef KUVCORE_INDEX_BPLUS_TREE_REMOVE_IMPL_H_
#define KUVCORE_INDEX_BPLUS_TREE_REMOVE_IMPL_H_

#include "core/index/bplus_tree_insert_impl.h"

namespace kuvcore {

template <class P>
bool BPlusTreeCore<P>::RemoveProbe(const Probe& key, bool* removed) {
  if (removed != nullptr) *removed = false;
  if (IsEmpty() || KeyCount() == 0 || !P::ValidProbe(key)) return true;
  RemoveData q;
  q.page = GetRoot();
  q.key = key;
  Remove(q);
  if (q.removed) {
    SetKeyCount(KeyCount() - 1);
    MarkSlotDirty();
    if (removed != nullptr) *removed = true;
  }
  if (q.failed) return false;
  if (q.underflow) return ShrinkRoot();
  return true;
}

template <class P>
void BPlusTreeCore<P>::Remove(RemoveData& q) {
  q.removed = false;
  q.underflow = 0;
  q.newFirst = false;
  q.failed = false;
  if (IsEmpty()) return;
  if (q.page == kNoPage) q.page = GetRoot();
  Search s(policy_);
  RemoveAt(q, kRootLevel, s);
}

template <class P>
void BPlusTreeCore<P>::RemoveAt(RemoveData& q, uint32_t level, Search& s) {
  q.removed = false;
  q.underflow = 0;
  q.newFirst = false;
  Extent* e = nullptr;
  uint8_t* a = PinLevel(q.page, false, e, level);
  if (a == nullptr) {
    q.failed = true;
    return;
  }
  uint32_t lv = rec::LoadU32(a, Layout::kOffLevel);
  if (lv == 0) {
    LeafPage leaf(a);
    uint32_t n = leaf.Count();
    uint32_t f = 0;
    bool found = LeafSearch(leaf, n, q.key, f, s);
    if (P::Failed(s)) q.failed = true;
    if (found && !q.failed) {
      q.removed = true;
      SetPageDirty(e);
      if (n == 1) {
        leaf.SetCount(0);  // the entry itself stays in place
        q.underflow = 1;
      } else {
        leaf.MoveTo(leaf, f, f + 1, n - 1 - f);
        leaf.SetCount(n - 1);
        if (f == 0) {
          q.newFirst = true;
          q.newFirstKey = leaf.KeyAt(0);
        }
      }
    }
    UnpinPage(e);
    return;
  }
  NodePage node(a);
  uint32_t c = node.Count();
  bool exact = false;
  uint32_t d = c == 0 ? 0 : NodeSearch(node, c, q.key, exact, s);
  if (c == 0 || P::Failed(s)) {
    if (c == 0) bplus::Corrupt("inner page without children", q.page);
    UnpinPage(e);
    q.failed = true;
    return;
  }
  RemoveData sub;
  sub.page = node.Child(d);
  sub.key = q.key;
  RemoveAt(sub, lv - 1, s);
  q.removed = sub.removed;
  q.failed = sub.failed;
  if (sub.newFirst) {
    // The child's smallest key changed: it is this page's separator for
    // the child, and this page's own smallest key when the child is child 1.
    SetPageDirty(e);
    node.SetKey(d, sub.newFirstKey);
    if (d == 1) {
      q.newFirst = true;
      q.newFirstKey = sub.newFirstKey;
    }
  }
  if (sub.underflow && !q.failed) {
    SetPageDirty(e);
    bool ok = lv == 1 ? RemoveLeafUnderflow(node, d, q) : RemoveNodeUnderflow(node, d, q);
    if (!ok) q.failed = true;
  }
  UnpinPage(e);
}

template <class P>
bool BPlusTreeCore<P>::RemoveLeafUnderflow(NodePage& parent, uint32_t i, RemoveData& q) {
  const uint32_t c = parent.Count();
  const uint32_t pb = parent.Child(i);
  const uint32_t pa = i > 0 ? parent.Child(i - 1) : kNoPage;
  const uint32_t pc = i + 1 < c ? parent.Child(i + 1) : kNoPage;
  Extent *ea = nullptr, *eb = nullptr, *ec = nullptr;
  uint8_t* b = PinLevel(pb, false, eb, 0);
  if (b == nullptr) return false;
  uint8_t* a = nullptr;
  uint8_t* cc = nullptr;
  if (c == 2) {  // siblings lend only under a parent of two children
    if (pa != kNoPage && (a = PinLevel(pa, false, ea, 0)) == nullptr) {
      UnpinPage(eb);
      return false;
    }
    if (pc != kNoPage && (cc = PinLevel(pc, false, ec, 0)) == nullptr) {
      if (a != nullptr) UnpinPage(ea);
      UnpinPage(eb);
      return false;
    }
  }
  LeafPage lb(b);
  bool done = false;
  if (a != nullptr && LeafPage(a).Count() > 1) {
    LeafPage la(a);
    uint32_t h = la.Count(), m = h / 2;
    la.MoveTo(lb, 0, h - m, m);
    lb.SetCount(m);
    la.SetCount(h - m);
    SetPageDirty(ea);
    SetPageDirty(eb);
    parent.SetKey(i, lb.KeyAt(0));
    done = true;
  } else if (cc != nullptr && LeafPage(cc).Count() > 1) {
    LeafPage lc(cc);
    uint32_t h = lc.Count(), m = h / 2;
    lc.MoveTo(lb, 0, 0, m);
    lc.MoveTo(lc, 0, m, h - m);
    lb.SetCount(m);
    lc.SetCount(h - m);
    SetPageDirty(eb);
    SetPageDirty(ec);
    parent.SetKey(i, lb.KeyAt(0));
    parent.SetKey(i + 1, lc.KeyAt(0));
    done = true;
  }
  if (a != nullptr) UnpinPage(ea);
  if (cc != nullptr) UnpinPage(ec);
  UnpinPage(eb);
  if (done) {
    if (i == 1) {
      q.newFirst = true;
      q.newFirstKey = parent.KeyAt(1);
    }
    return true;
  }
  // Drop the emptied leaf.
  parent.MoveTo(parent, i, i + 1, c - 1 - i);
  parent.SetCount(c - 1);
  if (!FreeLeaf(pb)) return false;
  if (c - 1 == 1) q.underflow = 1;
  if (i < 2 && c - 1 > 1) {
    q.newFirst = true;
    q.newFirstKey = parent.KeyAt(1);
  }
  return true;
}

template <class P>
bool BPlusTreeCore<P>::RemoveNodeUnderflow(NodePage& parent, uint32_t i, RemoveData& q) {
  const uint32_t c = parent.Count();
  const uint32_t lv = parent.Level() - 1;
  const uint32_t pb = parent.Child(i);
  const uint32_t pa = i > 0 ? parent.Child(i - 1) : kNoPage;
  const uint32_t pc = i + 1 < c ? parent.Child(i + 1) : kNoPage;
  Extent *ea = nullptr, *eb = nullptr, *ec = nullptr;
  uint8_t* b = PinLevel(pb, false, eb, lv);
  if (b == nullptr) return false;
  uint8_t* a = nullptr;
  uint8_t* cc = nullptr;
  // The right sibling is needed to lend, and to take over a dropped child 0.
  if (c == 2 && pa != kNoPage && (a = PinLevel(pa, false, ea, lv)) == nullptr) {
    UnpinPage(eb);
    return false;
  }
  if ((c == 2 || i == 0) && pc != kNoPage && (cc = PinLevel(pc, false, ec, lv)) == nullptr) {
    if (a != nullptr) UnpinPage(ea);
    UnpinPage(eb);
    return false;
  }
  NodePage nb(b);
  bool dropped = false;
  if (c == 2 && a != nullptr && NodePage(a).Count() > 2) {
    NodePage na(a);
    uint32_t h = na.Count(), m = h / 2, r = h - m;
    na.MoveTo(nb, 1, r, m);
    nb.SetCount(m + 1);
    na.SetCount(r);
    SetPageDirty(ea);
    SetPageDirty(eb);
    parent.SetKey(i, nb.KeyAt(1));
  } else if (c == 2 && cc != nullptr && NodePage(cc).Count() > 2) {
    NodePage nc(cc);
    uint32_t g = nc.Count(), m = g / 2;
    nc.MoveTo(nb, 1, 1, m);
    nc.MoveTo(nc, 1, m + 1, g - m - 1);
    nb.SetCount(m + 1);
    nc.SetCount(g - m);
    SetPageDirty(eb);
    SetPageDirty(ec);
    parent.SetKey(i, nb.KeyAt(1));
    parent.SetKey(i + 1, nc.KeyAt(1));
  } else {
    if (i == 0 && nb.Child(0) != kNoPage) {
      // The leftmost page of its level goes: its right sibling inherits its
      // only child and becomes the leftmost page.
      if (cc == nullptr) {
        if (a != nullptr) UnpinPage(ea);
        UnpinPage(eb);
        return bplus::Corrupt("leftmost inner page without a sibling", pb);
      }
      NodePage nc(cc);
      nc.SetChild(0, nb.Child(0));
      std::memcpy(cc + Layout::kOffKeys, b + Layout::kOffKeys, P::kKeyBytes);
      SetPageDirty(ec);
    }
    parent.MoveTo(parent, i, i + 1, c - 1 - i);
    parent.SetCount(c - 1);
    dropped = true;
  }
  if (a != nullptr) UnpinPage(ea);
  if (cc != nullptr) UnpinPage(ec);
  UnpinPage(eb);
  if (dropped) segment_->Free(pb);
  uint32_t left = parent.Count();
  if (left == 1) q.underflow = 1;
  if (i < 2 && left > 1) {
    q.newFirst = true;
    q.newFirstKey = parent.KeyAt(1);
  }
  return true;
}

template <class P>
bool BPlusTreeCore<P>::ShrinkRoot() {
  const uint32_t rootPage = GetRoot();
  Extent* e = nullptr;
  uint8_t* a = PinLevel(rootPage, false, e, kRootLevel);
  if (a == nullptr) return false;
  NodePage root(a);
  const uint32_t lv = root.Level();
  const uint32_t only = root.Child(0);
  if (lv == 1 && KeyCount() == 0) {
    // The only child is the empty leftmost leaf: the tree is empty again.
    UnpinPage(e);
    if (!FreeLeaf(only)) return false;
    segment_->Free(rootPage);
    SetRoot(kNoPage);
    MarkSlotDirty();
    return true;
  }
  if (lv > 1) {
    UnpinPage(e);
    segment_->Free(rootPage);
    SetRoot(only);
    MarkSlotDirty();
    return true;
  }
  // A level-1 root over the one leaf that holds every key: a new sentinel
  // leaf in front of it keeps the root an inner page of two children.
  Extent* le = nullptr;
  uint8_t* la = PinLevel(only, true, le, 0);
  if (la == nullptr) {
    UnpinPage(e);
    return false;
  }
  LeafPage leaf(la);
  if (leaf.Count() == 0) {
    UnpinPage(le);
    UnpinPage(e);
    return bplus::Corrupt("key count of an empty tree", KeyCount());
  }
  uint32_t np = kNoPage;
  Extent* ne = nullptr;
  uint8_t* na = NewPage(np, ne);
  if (na == nullptr) {
    UnpinPage(le);
    UnpinPage(e);
    return false;
  }
  LeafPage sentinel(na);
  sentinel.Init();
  sentinel.SetPrev(kNoPage);
  sentinel.SetNext(only);
  leaf.SetPrev(np);
  root.SetChild(0, np);
  root.SetKey(1, leaf.KeyAt(0));
  root.SetChild(1, only);
  root.SetCount(2);
  SetPageDirty(e);
  UnpinPage(ne);
  UnpinPage(le);
  UnpinPage(e);
  return true;
}

template <class P>
bool BPlusTreeCore<P>::FreeLeaf(uint32_t page) {
  Extent* e = nullptr;
  uint8_t* a = PinLevel(page, false, e, 0);
  if (a == nullptr) return false;
  uint32_t prev = LeafPage(a).Prev();
  uint32_t next = LeafPage(a).Next();
  UnpinPage(e);
  if (prev != kNoPage) {
    a = PinLevel(prev, true, e, 0);
    if (a == nullptr) return false;
    LeafPage(a).SetNext(next);
    UnpinPage(e);
  }
  if (next != kNoPage) {
    a = PinLevel(next, true, e, 0);
    if (a == nullptr) return false;
    LeafPage(a).SetPrev(prev);
    UnpinPage(e);
  }
  segment_->Free(page);
  return true;
}

}  // namespace kuvcore

#endif  // KUVCORE_INDEX_BPLUS_TREE_REMOVE_IMPL_H_
