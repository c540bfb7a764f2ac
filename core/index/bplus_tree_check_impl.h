// B+ tree engine: the structural check of a whole tree.
// Included only by the files that instantiate the trees.
#ifndef KUVCORE_INDEX_BPLUS_TREE_CHECK_IMPL_H_
#define KUVCORE_INDEX_BPLUS_TREE_CHECK_IMPL_H_

#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "core/index/bplus_tree_insert_impl.h"

namespace kuvcore {

// Walks a whole tree and reports whether its pages, keys and links agree. CheckStructure turns a
// failed allocation into an error around CheckAll, which starts CheckAt at the root. CheckAt
// recurses in key order, passing each child the key range it must stay within and getting back the
// subtree's smallest key to compare with the separator. CheckState is shared by the whole descent
// and gathers the key total, the leaves in order, the pages seen and the fault text. The header
// count and the leaf chain are compared last, because they need the complete totals and leaf list.
template <class P>
struct BPlusTreeCore<P>::CheckState {
  explicit CheckState(const P& policy) : search(policy) {}
  Search search;
  std::string text;
  uint64_t keys = 0;
  std::vector<uint32_t> leaves;
  std::set<uint32_t> seen;

  bool Fail(const char* what, uint32_t page) {
    text = std::string(what) + " (page " + std::to_string(page) + ")";
    return false;
  }
};

template <class P>
bool BPlusTreeCore<P>::CheckStructure(std::string* problem) {
  try {
    return CheckAll(problem);
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the tree, so no fault text is given and errno
    // carries the reason.
    if (problem != nullptr) problem->clear();
    return Error::Fail(Error::kOutOfMemory);
  }
}

template <class P>
bool BPlusTreeCore<P>::CheckAll(std::string* problem) {
  CheckState st(policy_);
  bool ok = true;
  if (GetRoot() == kNoPage) {
    if (KeyCount() != 0) ok = st.Fail("empty tree with a key count", KeyCount());
  } else {
    Key min{};
    bool hasMin = false;
    ok = CheckAt(st, GetRoot(), kRootLevel, true, nullptr, nullptr, min, hasMin);
    if (ok && st.keys != KeyCount()) ok = st.Fail("key count differs from the leaves", KeyCount());
    // The chain, forwards and backwards, visits exactly the leaves in order.
    for (size_t j = 0; ok && j < st.leaves.size(); ++j) {
      Extent* e = nullptr;
      uint8_t* a = PinLevel(st.leaves[j], false, e, 0);
      if (a == nullptr) return st.Fail("leaf unreadable", st.leaves[j]);
      LeafPage leaf(a);
      // For leaves 4, 9, 6 in key order, page 9 must link back to 4 and on to 6; the two ends must
      // hold kNoPage.
      uint32_t want_prev = j == 0 ? kNoPage : st.leaves[j - 1];
      uint32_t want_next = j + 1 == st.leaves.size() ? kNoPage : st.leaves[j + 1];
      if (leaf.Prev() != want_prev) ok = st.Fail("previous-leaf link", st.leaves[j]);
      if (leaf.Next() != want_next) ok = st.Fail("next-leaf link", st.leaves[j]);
      UnpinPage(e);
    }
  }
  // Key comparisons return only an order, so a key that could not be read is remembered in the
  // search state and asked for here.
  if (ok && P::Failed(st.search)) ok = st.Fail("key unreadable", 0);
  if (!ok && problem != nullptr) *problem = st.text;
  return ok;
}

template <class P>
bool BPlusTreeCore<P>::CheckAt(CheckState& st, uint32_t page, uint32_t level, bool leftmost,
                               const Key* low, const Key* high, Key& min, bool& hasMin) {
  // Catches a page shared by two parents as well as a cycle.
  if (!st.seen.insert(page).second) return st.Fail("page reached twice", page);
  // Taken before the pin, so that a refused allocation leaves no pin behind.
  // Not a vector of Key: a vector<bool> hands out no addresses.
  std::unique_ptr<Key[]> keys(new Key[Layout::kMaxChildren + 1]);
  std::vector<uint32_t> children;
  children.reserve(Layout::kMaxChildren);
  Extent* e = nullptr;
  uint8_t* a = PinLevel(page, false, e, level);
  if (a == nullptr) return st.Fail("page unreadable or of a wrong level", page);
  const bool isRoot = level == kRootLevel;
  uint32_t lv = rec::LoadU32(a, Layout::kOffLevel);
  // Read directly because the page classes clamp Count() to the capacity, which would hide an
  // excessive value.
  uint32_t raw = rec::LoadU32(a, Layout::kOffCount);
  hasMin = false;
  if (lv == 0) {
    LeafPage leaf(a);
    bool ok = true;
    if (raw > L) ok = st.Fail("leaf count above capacity", page);
    if (ok && raw == 0 && !leftmost) ok = st.Fail("empty leaf that is not the leftmost", page);
    for (uint32_t j = 0; ok && j < raw; ++j) {
      Key k = leaf.KeyAt(j);
      if (j > 0 && policy_.CompareKeys(st.search, leaf.KeyAt(j - 1), k) >= 0) ok = st.Fail("leaf keys out of order", page);
      // The range includes low and excludes high: between 10 and 20, key 10 passes and key 20
      // fails. A null bound leaves that side open.
      if (low != nullptr && policy_.CompareKeys(st.search, k, *low) < 0) ok = st.Fail("leaf key below its range", page);
      if (high != nullptr && policy_.CompareKeys(st.search, k, *high) >= 0) ok = st.Fail("leaf key above its range", page);
    }
    if (ok && raw > 0) {
      min = leaf.KeyAt(0);
      hasMin = true;
    }
    st.keys += raw;
    UnpinPage(e);
    // Appended after the unpin, so an allocation that throws here leaves no pin behind.
    st.leaves.push_back(page);
    return ok;
  }
  // Copy what is needed and unpin before descending: a tree's pins stay few.
  NodePage node(a);
  uint32_t c = raw;
  bool ok = true;
  if (c > Layout::kMaxChildren) ok = st.Fail("inner count above capacity", page);
  if (ok && c < 2) ok = st.Fail(isRoot ? "root with fewer than two children" : "inner page with fewer than two children", page);
  if (ok) {
    for (uint32_t j = 0; j < c; ++j) {
      keys[j] = node.KeyAt(j);
      children.push_back(node.Child(j));
    }
  }
  UnpinPage(e);
  if (!ok) return false;
  // Child 0 exists only along the tree's left edge; elsewhere its slot must be kNoPage and the
  // loop below skips it.
  if (leftmost && children[0] == kNoPage) return st.Fail("leftmost page without child 0", page);
  if (!leftmost && children[0] != kNoPage) return st.Fail("split page with a child 0", page);
  // Slot 0 has no separator to check, so the first pair compared is keys 1 and 2.
  for (uint32_t j = 2; j < c; ++j) {
    if (policy_.CompareKeys(st.search, keys[j - 1], keys[j]) >= 0) return st.Fail("inner keys out of order", page);
  }
  for (uint32_t j = leftmost ? 0 : 1; j < c; ++j) {
    // With separators 10 and 20 and an upper bound of 30, child 1 gets 10 to 20 and child 2 gets
    // 20 to 30. The outermost children inherit the page's own bounds.
    const Key* lo = j == 0 ? low : &keys[j];
    const Key* hi = j + 1 == c ? high : &keys[j + 1];
    Key cmin{};
    bool chas = false;
    if (!CheckAt(st, children[j], lv - 1, leftmost && j == 0, lo, hi, cmin, chas)) return false;
    if (j >= 1) {
      if (!chas) return st.Fail("empty subtree under a separator", children[j]);
      // Compares bit patterns, so the separator must be the very key stored in the leaf, not
      // merely one that sorts equal.
      if (P::Bits(cmin) != P::Bits(keys[j])) return st.Fail("separator is not the subtree minimum", page);
    }
    // Children come in ascending order, so the first one with keys supplies the minimum. If the
    // leftmost leaf is empty, that is child 1's.
    if (chas && !hasMin) {
      min = cmin;
      hasMin = true;
    }
  }
  return true;
}

}  // namespace kuvcore

#endif  // KUVCORE_INDEX_BPLUS_TREE_CHECK_IMPL_H_
