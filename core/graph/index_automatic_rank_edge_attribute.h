// IndexAutomaticRankEdgeAttribute: the automatic rank index of a numeric
// attribute of a directed edge type. For every node it keeps the best
// valued edges on one side of it (its outgoing edges for direction 2, its
// incoming ones for 1), highest value first or, reversed, lowest first, at
// most maxLength; with neighbors the entries name the other end of each
// edge instead of the edge. The graph keeps the lists up to date as values
// change and edges go (graph_rank.cpp).
//
// Stored record (32 bytes, little-endian, locked while the index is open;
// the catalogue's index record names it):
//    0 u64 sid of the IndexRank record
//    8 u32 direction: 2 outgoing, 1 ingoing
//   16 u8  reverse: 0 highest first, 1 lowest first
//   24 u8  neighbors: 0 entries name edges, 1 the other end
//   (12, 17-23, 25-31: unused, written 0)
// Reopening refuses a direction other than 1 or 2 and flags other than 0
// or 1 with code 4 and a SEVERE line.
//
// The upkeep's scratch (a list buffer and a selection) lives here, so that
// changing a value allocates nothing. It is used only under the exclusive
// transaction lock, or by the one session that owns a temporary index.
#ifndef KUVCORE_GRAPH_INDEX_AUTOMATIC_RANK_EDGE_ATTRIBUTE_H_
#define KUVCORE_GRAPH_INDEX_AUTOMATIC_RANK_EDGE_ATTRIBUTE_H_

#include <cstdint>

#include "core/graph/index_rank.h"
#include "core/structures/rank_order.h"

namespace kuvcore {

class IndexAutomaticRankEdgeAttribute : public IndexRank {
 public:
  struct Record {
    static constexpr uint32_t kBytes = 32;
    static constexpr uint32_t kOffRank = 0;
    static constexpr uint32_t kOffDirection = 8;
    static constexpr uint32_t kOffReverse = 16;
    static constexpr uint32_t kOffNeighbors = 24;
  };

  // Creates the index (its IndexRank part of type and maxLength, then its
  // own record) in pool and mngr. Test IsOk(): a failed creation is marked
  // removed, so deleting it gives back what it took.
  IndexAutomaticRankEdgeAttribute(Pool* pool, StructureMngr* mngr, DataType type, uint32_t maxLength,
                                  int direction, bool reverse, bool neighbors);
  // Reopens the index whose own record sid names. Test IsOk().
  IndexAutomaticRankEdgeAttribute(Pool* pool, StructureMngr* mngr, uint64_t sid);
  // Unlocks the own record, released when the manager is temporary or the
  // index was removed; then the IndexRank part goes.
  ~IndexAutomaticRankEdgeAttribute() override;

  // The sid of the own record, which the catalogue keeps.
  uint64_t GetSid() const override { return own_sid_; }

  // 2 outgoing or 1 ingoing.
  int GetDirection() const { return direction_; }
  bool IsReverse() const { return order_.IsReverse(); }
  bool HasNeighbors() const { return neighbors_; }
  // The order of the lists.
  const RankOrder& GetOrder() const { return order_; }

  // maxLength + 2 entries for reading and changing one list; null (36)
  // when memory runs out.
  Entry* GetListBuffer();
  // The bounded selection that builds a list from a node's edges, reset;
  // null (36) when memory runs out.
  RankSelection* GetSelection();

 private:
  bool CreateRecord(int direction, bool reverse, bool neighbors);
  bool OpenRecord(Pool* pool);

  uint64_t own_sid_ = kNoSid;
  Extent* own_lock_ = nullptr;
  uint8_t* own_ = nullptr;
  int direction_ = 2;
  bool neighbors_ = false;
  RankOrder order_{kIntType, false};
  Entry* buffer_ = nullptr;
  RankSelection* selection_ = nullptr;
};

}  // namespace kuvcore

#endif  // KUVCORE_GRAPH_INDEX_AUTOMATIC_RANK_EDGE_ATTRIBUTE_H_
