// The table of tree instantiations, checked against the layout each one
// derives from its key and value widths, and the damage report shared by
// every tree.
#include "core/index/bplus_tree.h"

#include <cinttypes>

#include "core/storage/structure_parts.h"

namespace kuvcore {

const char* const bplus::kLoggerName = "BPlusTree";

namespace {

// Key bytes, value bytes; leaf capacity, kept, moved, values at, previous
// and next leaf at; inner slots, most children, kept, new page count,
// children at.
constexpr PageLayoutRow kInt = {362, 181, 181, 1456, 4352, 4356, 545, 544, 273, 272, 2188};
constexpr PageLayoutRow kWide = {272, 136, 136, 2184, 4360, 4364, 363, 362, 182, 181, 2912};
constexpr PageLayoutRow kBool = {483, 242, 241, 492, 4356, 4360, 872, 871, 436, 436, 880};
constexpr PageLayoutRow kBitmap = {544, 272, 272, 2184, 4360, 4364, 545, 544, 273, 272, 2188};
constexpr PageLayoutRow kLob = {136, 68, 68, 1096, 4360, 4364, 363, 362, 182, 181, 2912};

template <class K, class V, class C>
using LayoutOf = typename BPlusTree<K, V, C>::Layout;

static_assert(LayoutIs<LayoutOf<int, unsigned long long, Compare<int>>>(kInt), "int tree");
static_assert(LayoutIs<LayoutOf<unsigned int, unsigned long long, Compare<unsigned int>>>(kInt),
              "unsigned int tree");
static_assert(LayoutIs<LayoutOf<long long, unsigned long long, Compare<long long>>>(kWide),
              "long long tree");
static_assert(LayoutIs<LayoutOf<unsigned long long, unsigned long long, Compare<unsigned long long>>>(kWide),
              "unsigned long long tree");
static_assert(LayoutIs<LayoutOf<double, unsigned long long, Compare<double>>>(kWide), "double tree");
static_assert(LayoutIs<LayoutOf<bool, unsigned long long, CompareBool>>(kBool), "bool tree");
static_assert(LayoutIs<LayoutOf<unsigned int, unsigned int, Compare<unsigned int>>>(kBitmap),
              "bitmap tree");
static_assert(LayoutIs<LayoutOf<unsigned long long, LOBBlockData, Compare<unsigned long long>>>(kLob),
              "large-object key tree");
// The string tree keeps 8-byte string ids and 8-byte values.
static_assert(LayoutIs<PageLayout<8, 8>>(kWide), "string tree");

}  // namespace

bool bplus::Corrupt(const char* what, uint64_t value) {
  return parts::Damaged(kLoggerName, "Damaged B+ tree: %s %" PRIu64, what, value);
}

}  // namespace kuvcore
