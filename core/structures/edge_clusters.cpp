// Edge clusters: the header and its parts, slot reads and writes, and the
// store's part of a backup document.
#include "core/structures/edge_clusters.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <new>

#include "core/base/error.h"
#include "core/base/record.h"
#include "core/base/serialize/serialize_out.h"
#include "core/base/value.h"
#include "core/storage/structure_parts.h"
#include "core/structures/oid_block.h"
#include "core/structures/part_helpers.h"

namespace kuvcore {

namespace {

// Finds an edge's ends in two steps: the block index gives the first slot of the cluster for the
// edge's oid block, and the slot number within the block is added to reach the packed ends in the
// sequence. Set makes a missing cluster, while Get reads a missing one as no edge. Export walks
// the index and writes each cluster as an array, and Import feeds such arrays back through Set.
// These calls use both parts without a null test, so the constructor must have succeeded first;
// the destructor and the size methods cope with null parts.
const char* const kLoggerName = "EdgeClusters";
const uint64_t kAllOnes = ~uint64_t{0};

}  // namespace

// sid_ is passed by reference and receives the sid of a new record. On failure OpenStructure
// leaves the parts and lock_ null, so the destructor has nothing left to undo.
EdgeClusters::EdgeClusters(Pool* pool, StructureMngr* mngr, uint64_t sid) : RemovableStructure(mngr, sid) {
  slot_ = parts::OpenStructure(pool, mngr, kSlotBytes, sid_, lock_, kLoggerName,
                               parts::Part(index_, Slot::kOffIndex, "edge cluster index"),
                               parts::Part(slots_, Slot::kOffSlots, "edge cluster slots"));
  if (slot_ == nullptr) SetFailed();
}

// For a removed store, closing the parts gives their storage back; the header record is only
// unlocked here, after both parts are gone.
EdgeClusters::~EdgeClusters() {
  parts::ClosePart(slots_, IsRemoved());
  parts::ClosePart(index_, IsRemoved());
  if (lock_ != nullptr) mngr_->Unlock(lock_);
}

uint64_t EdgeClusters::Count() const { return index_ == nullptr ? 0 : index_->Count(); }

uint64_t EdgeClusters::Bytes() const {
  return (index_ == nullptr ? 0 : index_->Bytes()) + (slots_ == nullptr ? 0 : slots_->Bytes());
}

uint64_t EdgeClusters::Allocated() const {
  return (index_ == nullptr ? 0 : index_->Allocated()) + (slots_ == nullptr ? 0 : slots_->Allocated());
}

void EdgeClusters::GetStructures(Structures& stats) const {
  if (index_ != nullptr) index_->GetStructures(stats);
  if (slots_ != nullptr) slots_->GetStructures(stats);
}

// A tail of 0x0123456789 is kept as 0x23456789 in bytes 0-3 and 0x01 in byte 4. Higher bits are
// dropped without notice, which is why Set compares both ends with kMaxEnd first.
void EdgeClusters::SetPackedEdge(PackedEdge* slot, uint64_t tail, uint64_t head) {
  uint8_t* p = slot->bytes;
  rec::StoreU32(p, 0, static_cast<uint32_t>(tail));
  p[4] = static_cast<uint8_t>(tail >> 32);
  rec::StoreU32(p, 5, static_cast<uint32_t>(head));
  p[9] = static_cast<uint8_t>(head >> 32);
}

void EdgeClusters::GetPackedEdge(const PackedEdge* slot, uint64_t& tail, uint64_t& head) {
  const uint8_t* p = slot->bytes;
  // The high byte is widened to 64 bits before the shift; as a plain int it could not be shifted
  // by 32.
  tail = rec::LoadU32(p, 0) | (uint64_t{p[4]} << 32);
  head = rec::LoadU32(p, 5) | (uint64_t{p[9]} << 32);
}

int EdgeClusters::FindCluster(uint64_t block, uint64_t& first) {
  unsigned long long value = 0;
  int r = parts::FindValue(index_, static_cast<unsigned int>(block), value);
  if (r <= 0) return r;
  return CheckCluster(block, value, first) ? 1 : -1;
}

bool EdgeClusters::CheckCluster(uint64_t block, uint64_t value, uint64_t& first) {
  // The cluster's slots must all lie in the sequence before any is read.
  const uint64_t count = slots_->Count();
  // The first two tests keep the unsigned subtraction from wrapping. With 2048 slots in the
  // sequence, a cluster at slot 1025 leaves 2048 - 1025 + 1 = 1024 and passes; one at 1026 leaves
  // 1023 and is damage.
  if (value == 0 || value > count || count - value + 1 < OID_BLOCK_SIZE) {
    return parts::Damaged(kLoggerName, "Damaged edge clusters: block %" PRIu64 " at slot %" PRIu64 " of %" PRIu64,
                          block, value, count);
  }
  first = value;
  return true;
}

// The index entry is made last, so the index never names a cluster that is not fully appended and
// zeroed. After an earlier failure the slots already appended stay outside any cluster, and the
// next call starts behind them.
bool EdgeClusters::AddCluster(uint64_t block, uint64_t& first) {
  // Appended without bytes, then zeroed a page at a time: a slot's bytes
  // are whatever its page held before.
  const uint64_t start = slots_->Count() + 1;
  for (uint64_t i = 0; i < OID_BLOCK_SIZE; ++i) {
    if (slots_->Append(nullptr) == 0) return false;
  }
  bool zeroed = parts::VisitElements(slots_, start, OID_BLOCK_SIZE, true,
                                     [](uint8_t* p, uint64_t k, uint32_t size) {
                                       std::memset(p, 0, static_cast<size_t>(k) * size);
                                       return true;
                                     });
  if (!zeroed) return false;
  unsigned long long value = start;
  if (!index_->Insert(static_cast<unsigned int>(block), &value)) return false;
  first = start;
  return true;
}

bool EdgeClusters::Set(uint64_t edge, const EdgeEnds* ends) {
  if (ends == nullptr) return Error::Fail(Error::kNullPointer);
  const uint64_t tail = ends->tail, head = ends->head;
  // Checked before any cluster is made, so a refused call changes nothing. An edge with only a
  // head would read back as an empty slot, since tail 0 marks one.
  if (!oid_block::IsObjectOid(edge) || tail > kMaxEnd || head > kMaxEnd || (tail == 0) != (head == 0)) {
    return Error::Fail(Error::kInvalidObject);
  }
  const uint64_t block = oid_block::BlockOf(edge);
  uint64_t first = 0;
  int found = FindCluster(block, first);
  if (found < 0) return false;
  if (found == 0 && !AddCluster(block, first)) return false;
  PackedEdge packed;
  SetPackedEdge(&packed, tail, head);
  // Slot numbers in a block start at 0 and sequence positions at 1, with first already 1-based:
  // slot 3 of a cluster at 1025 is element 1028.
  return slots_->Write(first + oid_block::SlotOf(edge), packed);
}

bool EdgeClusters::Get(uint64_t edge, EdgeEnds* ends) {
  if (ends == nullptr) return Error::Fail(Error::kNullPointer);
  ends->tail = 0;
  ends->head = 0;
  // No cluster can hold an oid Set refuses.
  if (!oid_block::IsObjectOid(edge)) return true;
  uint64_t first = 0;
  int found = FindCluster(oid_block::BlockOf(edge), first);
  // A block without cluster (0) is a successful answer of no edge; only -1 is a failure. The ends
  // were zeroed above, so both return (0, 0).
  if (found <= 0) return found == 0;
  PackedEdge packed;
  if (!slots_->Read(first + oid_block::SlotOf(edge), packed)) return false;
  uint64_t tail, head;
  GetPackedEdge(&packed, tail, head);
  if (tail != 0) {
    ends->tail = tail;
    ends->head = head;
  }
  return true;
}

// ---- backup -----------------------------------------------------------------

void EdgeClusters::Export(SerializeOut* out) {
  if (!out->IsOk() || index_->IsEmpty()) return;
  BlockIndex::Iterator it(index_);
  while (out->IsOk() && it.HasCurrent()) {
    const uint64_t block = it.Current();
    const uint64_t value = BlockIndex::LoadValue(it.CurrentValue());
    // The iterator moves on before the block is written, because EndArray must be told whether
    // another array follows. Block and value are therefore copied first.
    it.Scan();
    const bool moreBlocks = it.HasCurrent();
    uint64_t first = 0;
    if (!CheckCluster(block, value, first)) {
      out->SetOk(false);
      break;
    }
    out->BeginArray(out->ToHex(oid_block::FirstOidOf(block)));
    // run and slot live outside the visitor because it may be called several times for one
    // cluster, and a run of empty slots can cross from one call to the next.
    uint64_t run = 0;     // empty slots since the last element written
    uint64_t slot = 0;    // slot number within the block
    bool read = parts::VisitElements(slots_, first, OID_BLOCK_SIZE, false,
                                     [&](uint8_t* p, uint64_t k, uint32_t size) {
                                       for (uint64_t i = 0; i < k && out->IsOk(); ++i, ++slot) {
                                         uint64_t tail, head;
                                         GetPackedEdge(reinterpret_cast<const PackedEdge*>(p + i * size), tail,
                                                       head);
                                         if (tail == 0) {
                                           ++run;
                                           continue;
                                         }
                                         if (run > 0) out->AddElem(0, run, true);
                                         run = 0;
                                         // The last argument says whether more elements follow.
                                         // After an edge that holds unless it sits in the block's
                                         // last slot, as later empty slots are written as a run.
                                         // Two empty slots, the edge 7:9 and 1021 empty slots give
                                         // ":2", "7:9" and ":1021".
                                         out->AddElem(tail, head, slot + 1 < OID_BLOCK_SIZE);
                                       }
                                       return out->IsOk();
                                     });
    if (!read) {
      out->SetOk(false);
      break;
    }
    if (run > 0) out->AddElem(0, run, false);
    out->EndArray(moreBlocks);
  }
  // The loop also ends when the iterator fails, so running out of blocks is not by itself success.
  if (it.Failed()) out->SetOk(false);
}

bool EdgeClusters::Import(SerializeIn* in) { return parts::PushListener<SerializeInData>(in, this); }

bool EdgeClusters::OnSerializeBeginArray(Data* base, const wchar_t* name) {
  SerializeInData* data = static_cast<SerializeInData*>(base);
  uint64_t oid = 0;
  if (name == nullptr || !SerializeIn::ExtractHex(name, oid)) return false;
  if (!oid_block::IsObjectOid(oid) || oid_block::SlotOf(oid) != 0) return false;
  const uint64_t block = oid_block::BlockOf(oid);
  uint64_t first = 0;
  // A block given twice, or one that has a cluster already.
  if (data->blocks.count(block) != 0 || FindCluster(block, first) != 0) return false;
  try {
    data->blocks.insert(block);
  } catch (const std::bad_alloc&) {
    return Error::Fail(Error::kOutOfMemory);
  }
  data->edge = oid;
  data->end = oid + OID_BLOCK_SIZE;
  return true;
}

bool EdgeClusters::OnSerializeElement(Data* base, Value& value, const unsigned char* text, unsigned length) {
  SerializeInData* data = static_cast<SerializeInData*>(base);
  if (value.GetType() != kStringType || data->edge == 0) return false;
  const char* first = reinterpret_cast<const char*>(text);
  uint64_t a, b;
  if (!SerializeIn::Extract(first, first + length, a, b)) return false;
  // "+" and "*" are forms of bitmap clusters, never of ends or runs.
  if (a == kAllOnes || b == kAllOnes) return false;
  // edge never passes end, so this cannot wrap. After 1000 slots room is 24: a run of 24 fills the
  // block, a run of 25 is refused.
  const uint64_t room = data->end - data->edge;
  if (a == 0) {
    if (b > room) return false;
    // A run is only skipped, not written: its slots are zeros if the block gets a cluster, and
    // read as empty if it gets none.
    data->edge += b;
    return true;
  }
  // Without the test of room, an element too many would be stored in the next block's cluster.
  if (b == 0 || room == 0) return false;
  EdgeEnds ends;
  ends.tail = a;
  ends.head = b;
  if (!Set(data->edge, &ends)) return false;
  ++data->edge;
  return true;
}

bool EdgeClusters::OnSerializeEndArray(Data* base) {
  SerializeInData* data = static_cast<SerializeInData*>(base);
  // An array may stop short of its block's end; the slots left over stay empty. Edge 0 makes
  // OnSerializeElement refuse elements until the next array begins.
  data->edge = 0;
  data->end = 0;
  return true;
}

bool EdgeClusters::OnSerializeEndObject(Data* base) {
  base->GetIn()->Pop();  // deletes data
  return true;
}

// The object holds nothing but arrays, so a nested object is refused here and an attribute below.
bool EdgeClusters::OnSerializeBeginObject(Data*, const wchar_t*) { return false; }

bool EdgeClusters::OnSerializeAttribute(Data*, const wchar_t*, Value*) { return false; }

}  // namespace kuvcore
