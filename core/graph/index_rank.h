// IndexRank: an index whose content is one ranked list per node, kept in a
// RankScore; the rank indexes of the graph derive from it and decide what
// the lists hold (index_automatic_rank_edge_attribute.h).
//
// Stored record (24 bytes, little-endian, locked while the index is open):
//    0 u64 sid of the RankScore header
//    8 u32 data type of the ranked values (1 int, 3 double, 6 long)
//   16 u32 maxLength, 1 to 4093            (12, 20: unused, written 0)
//
// Reopening checks the record before anything follows it: a data type or
// maxLength out of range, or a rank store whose own maxLength differs,
// fails with code 4 and a SEVERE line.
//
// No lock of its own: Extract takes the session's transaction lock shared;
// the upkeep that changes the lists runs under the exclusive lock (or, for
// a session's own index, in the session's thread).
#ifndef KUVCORE_GRAPH_INDEX_RANK_H_
#define KUVCORE_GRAPH_INDEX_RANK_H_

#include <cstdint>

#include "core/base/data_type.h"
#include "core/graph/graph_index.h"
#include "core/structures/rank_score.h"

namespace kuvcore {

class Pool;
class Tx;

class IndexRank : public GraphIndex {
 public:
  using Entry = RankScore::RANK_DATA;

  struct Record {
    static constexpr uint32_t kBytes = 24;
    static constexpr uint32_t kOffScore = 0;
    static constexpr uint32_t kOffDataType = 8;
    static constexpr uint32_t kOffMaxLength = 16;
  };

  static const char* const LOGGER_NAME;  // "RankIndex"

  // Creates the record and a new rank store of type (1, 3 or 6) with
  // maxLength capped at 4093 (0 is refused with 20). Test IsOk(): a failed
  // creation has marked itself removed, so deleting it gives back what it
  // took.
  IndexRank(Pool* pool, StructureMngr* mngr, DataType type, uint32_t maxLength);
  // Holds nothing until Init.
  IndexRank();
  ~IndexRank() override;

  // Reopens the index whose record sid names. False with errno.
  bool Init(Pool* pool, StructureMngr* mngr, uint64_t sid);

  // Copies the first min(max, n) entries of the node's list to out under
  // the session's shared transaction lock; 0 without a list (errno 0), for
  // max 0, and on failure (errno: 24 without a session, 4 for a damaged
  // list, or the lock's code).
  uint32_t Extract(Tx* tx, uint64_t node, uint32_t max, Entry* out);

  // The rank store's.
  uint64_t Count() const override;
  uint64_t Bytes() const override;
  uint64_t Allocated() const override;
  void GetStructures(Structures& stats) const override;

  // The "ranks" object of the rank store.
  void Backup(SerializeOut* out) override;
  bool Restore(SerializeIn* in) override;

  RankScore* GetRankScore() const { return score_; }
  DataType GetDataType() const;
  uint32_t GetMaxLength() const;

 private:
  bool Create(Pool* pool, DataType type, uint32_t maxLength);
  bool Open(Pool* pool);

  uint8_t* record_ = nullptr;
  RankScore* score_ = nullptr;
};

}  // namespace kuvcore

#endif  // KUVCORE_GRAPH_INDEX_RANK_H_
