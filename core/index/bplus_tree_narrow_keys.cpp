// Instantiations of the trees with keys of up to 4 bytes.
#include "core/index/bplus_tree_impl.h"

namespace kuvcore {

// The engine's instantiation brings its cursors with it.
#define KUV_BPLUS_TREE(K, V, C)                          \
  template class BPlusTreeCore<TypedKeyPolicy<K, V, C>>; \
  template class BPlusTree<K, V, C>;

KUV_BPLUS_TREE(int, unsigned long long, Compare<int>)
KUV_BPLUS_TREE(unsigned int, unsigned long long, Compare<unsigned int>)
KUV_BPLUS_TREE(unsigned int, unsigned int, Compare<unsigned int>)
KUV_BPLUS_TREE(bool, unsigned long long, CompareBool)

#undef KUV_BPLUS_TREE

}  // namespace kuvcore
