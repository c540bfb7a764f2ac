// Instantiations of the trees with 8-byte keys.
#include "core/index/bplus_tree_impl.h"

namespace kuvcore {

// The engine's instantiation brings its cursors with it.
#define KUV_BPLUS_TREE(K, V, C)                          \
  template class BPlusTreeCore<TypedKeyPolicy<K, V, C>>; \
  template class BPlusTree<K, V, C>;

KUV_BPLUS_TREE(long long, unsigned long long, Compare<long long>)
KUV_BPLUS_TREE(unsigned long long, unsigned long long, Compare<unsigned long long>)
KUV_BPLUS_TREE(double, unsigned long long, Compare<double>)
KUV_BPLUS_TREE(unsigned long long, LOBBlockData, Compare<unsigned long long>)

#undef KUV_BPLUS_TREE

}  // namespace kuvcore
