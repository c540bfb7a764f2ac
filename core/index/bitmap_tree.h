// BitmapTree: gathers clusters of oids from many bitmaps and single oids, in
// any order, and writes their union as one new bitmap in ascending order,
// so that the result is built by appending. A B+ tree from cluster base to
// the OR of the bits gathered for it; it lives for one operation, on the
// session's temporary structures, and adds no data of its own.
#ifndef KUVCORE_INDEX_BITMAP_TREE_H_
#define KUVCORE_INDEX_BITMAP_TREE_H_

#include <cstdint>

#include "core/index/bplus_tree.h"

namespace kuvcore {

class Bitmap;

class BitmapTree : private BPlusTree<unsigned int, unsigned int, Compare<unsigned int>> {
 public:
  using Tree = BPlusTree<unsigned int, unsigned int, Compare<unsigned int>>;

  // An empty tree (sid kNoSid), or the one stored at sid. Test IsOk().
  BitmapTree(Pool* pool, StructureMngr* mngr, uint64_t sid = kNoSid) : Tree(pool, mngr, sid) {}
  ~BitmapTree() override;

  using Tree::Allocated;
  using Tree::Bytes;
  using Tree::Count;
  using Tree::GetSid;
  using Tree::GetStructures;
  using Tree::IsOk;
  using Tree::IsRemoved;
  using Tree::SetRemoved;

  // Adds one oid; false on failure (errno 12 for an oid beyond 37 bits).
  bool Set(uint64_t oid);
  // Adds every element of bitmap id of the store; false on failure.
  bool AddBitmap(Bitmap* store, uint64_t id);
  // ORs one cluster's bits in (bits 0 adds nothing); false on failure.
  bool AddCluster(uint32_t base, uint32_t bits) { return bits == 0 || Merge(base, bits); }
  // A new bitmap of the store holding every oid gathered; its id, or all
  // ones on failure (no bitmap is left behind). The tree is left as it was.
  uint64_t ToBitmap(Bitmap* store);

  // The bits gathered for a cluster base (0 when none); for checks.
  uint32_t GetBits(uint32_t base);
  bool CheckStructure(std::string* problem) { return Tree::CheckStructure(problem); }

 private:
  // ORs bits into the base's value, inserting the pair when absent.
  bool Merge(uint32_t base, uint32_t bits);
};

}  // namespace kuvcore

#endif  // KUVCORE_INDEX_BITMAP_TREE_H_
