// ClusterAccumulator: gathers the oids of many single oids and bitmaps, in
// any order, and writes their union once as a new bitmap, appending its
// clusters in ascending order. The clusters (base, 32 bits) wait in memory,
// up to a bound; past it they are sorted and merged into a BitmapTree on
// the given (temporary) pool and manager, so that a large union does not
// hold its size in memory. It lives for one operation.
#ifndef KUVCORE_INDEX_CLUSTER_ACCUMULATOR_H_
#define KUVCORE_INDEX_CLUSTER_ACCUMULATOR_H_

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace kuvcore {

class Bitmap;
class BitmapTree;
class Pool;
class StructureMngr;

class ClusterAccumulator {
 public:
  // Clusters kept in memory before they go to the tree.
  static constexpr size_t kDefaultBuffered = size_t{1} << 16;

  ClusterAccumulator(Pool* pool, StructureMngr* mngr, size_t buffered = kDefaultBuffered);
  ~ClusterAccumulator();
  ClusterAccumulator(const ClusterAccumulator&) = delete;
  ClusterAccumulator& operator=(const ClusterAccumulator&) = delete;

  // Each false with errno on failure: 12 for an oid no bitmap holds, 36
  // when memory runs out, else the storage's code.
  bool Set(uint64_t oid);
  bool AddCluster(uint32_t base, uint32_t bits);
  // Every element of bitmap id of store (none for all ones).
  bool AddBitmap(Bitmap* store, uint64_t id);

  // A new bitmap of store holding everything gathered; its id, or all ones
  // with errno on failure (no bitmap left behind).
  uint64_t ToBitmap(Bitmap* store);

 private:
  using Pair = std::pair<uint32_t, uint32_t>;
  // Sorts the buffer by base and ORs the bits of equal bases together.
  void Compact();
  // Moves the buffer into the tree (made on first use).
  bool Spill();

  Pool* pool_;
  StructureMngr* mngr_;
  size_t buffered_;
  std::vector<Pair> pairs_;
  std::unique_ptr<BitmapTree> tree_;
};

}  // namespace kuvcore

#endif  // KUVCORE_INDEX_CLUSTER_ACCUMULATOR_H_
