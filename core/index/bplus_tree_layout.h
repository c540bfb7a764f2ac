// Page layout of the B+ trees, derived from the key and value widths alone:
// a 4368-byte page starting with u32 level and u32 count; a leaf then holds
// L keys at 8, L values at the next 4-byte boundary and the previous and
// next leaf links; an inner page holds S key slots at 8 (slot 0 unused) and
// S u32 child numbers at the next 4-byte boundary. L and S are the largest
// counts that fit. Offsets are the same on every build since fields are
// placed by byte widths, never by a compiler's struct layout.
#ifndef KUVCORE_INDEX_BPLUS_TREE_LAYOUT_H_
#define KUVCORE_INDEX_BPLUS_TREE_LAYOUT_H_

#include <cstdint>

namespace kuvcore {

template <uint32_t KeyBytes, uint32_t ValueBytes>
struct PageLayout {
  static constexpr uint32_t kPageBytes = 4368;
  static constexpr uint32_t kKeyBytes = KeyBytes;
  static constexpr uint32_t kValueBytes = ValueBytes;
  static constexpr uint32_t kOffLevel = 0;
  static constexpr uint32_t kOffCount = 4;
  static constexpr uint32_t kOffKeys = 8;

  static constexpr uint32_t Align4(uint32_t x) { return (x + 3) & ~3u; }

  static constexpr uint32_t LeafEnd(uint32_t n) {
    return Align4(Align4(kOffKeys + n * KeyBytes) + n * ValueBytes) + 8;
  }
  static constexpr uint32_t LeafCapacity() {
    uint32_t n = 1;
    while (LeafEnd(n + 1) <= kPageBytes) ++n;
    return n;
  }
  static constexpr uint32_t NodeEnd(uint32_t s) { return Align4(kOffKeys + s * KeyBytes) + 4 * s; }
  static constexpr uint32_t NodeSlots() {
    uint32_t s = 3;
    while (NodeEnd(s + 1) <= kPageBytes) ++s;
    return s;
  }

  // Leaf: capacity, field offsets and the split (kept / moved entries).
  static constexpr uint32_t kLeafCapacity = LeafCapacity();
  static constexpr uint32_t kOffValues = Align4(kOffKeys + kLeafCapacity * KeyBytes);
  static constexpr uint32_t kOffPrev = Align4(kOffValues + kLeafCapacity * ValueBytes);
  static constexpr uint32_t kOffNext = kOffPrev + 4;
  static constexpr uint32_t kLeafMove = kLeafCapacity / 2;
  static constexpr uint32_t kLeafKeep = kLeafCapacity - kLeafMove;

  // Inner page: slots, children offset, most children before a split and
  // the split (children kept; the new page's count, its child 0 included).
  static constexpr uint32_t kNodeSlots = NodeSlots();
  static constexpr uint32_t kOffChildren = Align4(kOffKeys + kNodeSlots * KeyBytes);
  static constexpr uint32_t kMaxChildren = kNodeSlots - 1;
  static constexpr uint32_t kNodeKeep = (kNodeSlots - 1) / 2 + 1;
  static constexpr uint32_t kNodeMove = kNodeSlots - kNodeKeep;

  static_assert(kOffNext + 4 <= kPageBytes, "leaf fields overflow the page");
  static_assert(kOffChildren + 4 * kNodeSlots <= kPageBytes, "inner fields overflow the page");
};

// One row of the table of instantiations: what a layout must come to.
struct PageLayoutRow {
  uint32_t leaf_capacity, leaf_keep, leaf_move, values, prev, next;
  uint32_t slots, max_children, node_keep, node_move, children;
};

template <class Layout>
constexpr bool LayoutIs(const PageLayoutRow& r) {
  return Layout::kLeafCapacity == r.leaf_capacity && Layout::kLeafKeep == r.leaf_keep &&
         Layout::kLeafMove == r.leaf_move && Layout::kOffValues == r.values &&
         Layout::kOffPrev == r.prev && Layout::kOffNext == r.next &&
         Layout::kNodeSlots == r.slots && Layout::kMaxChildren == r.max_children &&
         Layout::kNodeKeep == r.node_keep && Layout::kNodeMove == r.node_move &&
         Layout::kOffChildren == r.children;
}

}  // namespace kuvcore

#endif  // KUVCORE_INDEX_BPLUS_TREE_LAYOUT_H_
