// EdgeClusters: an edge type's endpoint store, the tail and head of every
// edge oid of the type. It keeps one cluster of 1024 slots per oid block
// that ever held an edge of the type, the slots in one sequence and the
// clusters indexed by block number.
//
// Stored header record (16 bytes, little-endian):
//   0 u64 sid of the block index (u32 block -> 1-based first slot)
//   8 u64 sid of the slot sequence (10-byte PackedEdge elements)
//
// PackedEdge (10 bytes): 0 u32 tail bits 0-31, 4 u8 tail bits 32-39,
// 5 u32 head bits 0-31, 9 u8 head bits 32-39. A slot whose tail is 0 is
// empty: its edge never existed or was removed.
//
// Invariants: a cluster's 1024 slots are consecutive in the sequence;
// clusters are never moved or removed; a new cluster's slots are zeros.
// Edge oids lie in 1024 .. the largest oid an object set holds, ends in
// 40 bits, and an edge has both ends or none: Set refuses anything else
// (error 12), so every store can be written to a backup and read back.
//
// No lock: Set runs under the exclusive transaction lock, Get under the
// shared one.
#ifndef KUVCORE_STRUCTURES_EDGE_CLUSTERS_H_
#define KUVCORE_STRUCTURES_EDGE_CLUSTERS_H_

#include <cstdint>
#include <set>

#include "core/base/serialize/serialize_in.h"
#include "core/index/bplus_tree.h"
#include "core/index/sequence.h"
#include "core/storage/structure.h"
#include "core/structures/edge_ends.h"

namespace kuvcore {

class Pool;
class SerializeOut;
class StructureMngr;

class EdgeClusters : public RemovableStructure, private SerializeIn::Listener {
 public:
  using PackedEdge = ByteRecord<10>;
  using Slots = Sequence<PackedEdge>;
  using BlockIndex = BPlusTree<unsigned int, unsigned long long, Compare<unsigned int>>;

  static constexpr uint32_t kSlotBytes = 16;
  struct Slot {
    static constexpr uint32_t kOffIndex = 0;
    static constexpr uint32_t kOffSlots = 8;
  };
  // The largest end a slot keeps.
  static constexpr uint64_t kMaxEnd = (uint64_t{1} << 40) - 1;

  // The restore state: the oid the next element stands for (0 outside an
  // array), the end of the open array's block, and the blocks seen.
  class SerializeInData : public SerializeIn::Listener::Data {
   public:
    explicit SerializeInData(SerializeIn* in) : Data(in) {}
    uint64_t edge = 0;
    uint64_t end = 0;
    std::set<uint64_t> blocks;
  };

  // sid kNoSid creates a new store; any other sid reopens it. Test IsOk().
  EdgeClusters(Pool* pool, StructureMngr* mngr, uint64_t sid);
  ~EdgeClusters() override;

  // Records the ends in the edge's slot, making the block's cluster when it
  // has none; (0, 0) empties the slot. False with errno: 24 for null ends,
  // 12 for an edge oid or an end out of range or only one end 0, 4 for a
  // damaged index entry, else the storage's code.
  bool Set(uint64_t edge, const EdgeEnds* ends);
  // The ends from the edge's slot; (0, 0) for an empty slot or a block
  // without cluster (true). False with (0, 0) and errno on failure: 24 for
  // null ends, 4 when the index names slots outside the sequence.
  bool Get(uint64_t edge, EdgeEnds* ends);

  // Packs the low 40 bits of each end.
  static void SetPackedEdge(PackedEdge* slot, uint64_t tail, uint64_t head);
  // Unpacks both ends (upper 24 bits 0).
  static void GetPackedEdge(const PackedEdge* slot, uint64_t& tail, uint64_t& head);

  // Writes one array per cluster into the "edges" object the caller opened:
  // named by the block's first oid in hexadecimal, holding "T:H" for each
  // edge and ":N" for each run of N empty slots. A read failure clears the
  // writer's ok flag.
  void Export(SerializeOut* out);
  // Makes the store the reader's listener until the end of the object
  // whose name the caller consumed. False (reader's ok flag cleared) when
  // the push failed.
  bool Import(SerializeIn* in);

  BlockIndex* GetBlockIndex() const { return index_; }
  Slots* GetSlots() const { return slots_; }

  // Clusters (entries of the block index).
  uint64_t Count() const override;
  // Block index plus slot sequence.
  uint64_t Bytes() const override;
  uint64_t Allocated() const override;
  void GetStructures(Structures& stats) const override;

 private:
  bool OnSerializeBeginObject(Data* data, const wchar_t* name) override;
  bool OnSerializeEndObject(Data* data) override;
  bool OnSerializeAttribute(Data* data, const wchar_t* name, Value* value) override;
  bool OnSerializeBeginArray(Data* data, const wchar_t* name) override;
  bool OnSerializeEndArray(Data* data) override;
  bool OnSerializeElement(Data* data, Value& value, const unsigned char* text,
                          unsigned length) override;

  // The first slot of block's cluster: 1 found, 0 none, -1 failure (a
  // first slot whose cluster lies outside the sequence is damage, 4).
  int FindCluster(uint64_t block, uint64_t& first);
  // Whether an index entry's first slot leaves the whole cluster inside the
  // sequence; false with errno 4 and a SEVERE line when it does not.
  bool CheckCluster(uint64_t block, uint64_t value, uint64_t& first);
  // Appends a zeroed cluster for block and enters it in the index.
  bool AddCluster(uint64_t block, uint64_t& first);

  uint8_t* slot_ = nullptr;
  BlockIndex* index_ = nullptr;
  Slots* slots_ = nullptr;
};

}  // namespace kuvcore

#endif  // KUVCORE_STRUCTURES_EDGE_CLUSTERS_H_
