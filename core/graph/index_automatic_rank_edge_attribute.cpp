// IndexAutomaticRankEdgeAttribute: its own record over the IndexRank part
// and the upkeep's scratch.
#include "core/graph/index_automatic_rank_edge_attribute.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "core/base/error.h"
#include "core/base/record.h"
#include "core/graph/cached_collection.h"
#include "core/storage/structure_parts.h"

namespace kuvcore {

// Ties two stored records into one rank index: the base part keeps the data type, the length limit
// and the lists, while the record here adds direction, order and the neighbors flag and names the
// base record by sid. Creation builds the base first and then runs CreateRecord; reopening goes
// the other way, since OpenRecord must read the base's sid before Init can run. Both set order_
// last, because it needs the base's data type. The list buffer and the selection are made on first
// use and kept until destruction.
IndexAutomaticRankEdgeAttribute::IndexAutomaticRankEdgeAttribute(Pool* pool, StructureMngr* mngr, DataType type,
                                                                 uint32_t maxLength, int direction, bool reverse,
                                                                 bool neighbors)
    : IndexRank(pool, mngr, type, maxLength) {
  if (!IsOk()) return;  // the IndexRank part failed and is marked removed
  if (CreateRecord(direction, reverse, neighbors)) return;
  const int code = errno;
  SetRemoved();
  SetFailed();
  errno = code;
}

IndexAutomaticRankEdgeAttribute::IndexAutomaticRankEdgeAttribute(Pool* pool, StructureMngr* mngr, uint64_t sid)
    : IndexRank() {
  // The default base constructor leaves the manager null, so it is set before the lock is taken
  // and for the destructor's unlock.
  mngr_ = mngr;
  own_sid_ = sid;
  own_ = parts::LockRecord(mngr, sid, Record::kBytes, own_lock_, catalogue::kLoggerName, "rank index slot", nullptr);
  if (own_ == nullptr) {
    own_lock_ = nullptr;
    SetFailed();
    return;
  }
  if (!OpenRecord(pool)) SetFailed();
}

bool IndexAutomaticRankEdgeAttribute::CreateRecord(int direction, bool reverse, bool neighbors) {
  if (direction != 1 && direction != 2) return Error::Fail(Error::kInvalidArgument);
  own_ = parts::LockHeader(mngr_, true, Record::kBytes, own_sid_, own_lock_, catalogue::kLoggerName);
  if (own_ == nullptr) {
    own_lock_ = nullptr;
    return false;
  }
  std::memset(own_, 0, Record::kBytes);
  rec::StoreU64(own_, Record::kOffRank, IndexRank::GetSid());
  rec::StoreU32(own_, Record::kOffDirection, static_cast<uint32_t>(direction));
  own_[Record::kOffReverse] = reverse ? 1 : 0;
  own_[Record::kOffNeighbors] = neighbors ? 1 : 0;
  mngr_->MarkDirty(own_lock_);
  direction_ = direction;
  neighbors_ = neighbors;
  order_ = RankOrder(GetDataType(), reverse);
  return true;
}

bool IndexAutomaticRankEdgeAttribute::OpenRecord(Pool* pool) {
  const uint32_t direction = rec::LoadU32(own_, Record::kOffDirection);
  const uint8_t reverse = own_[Record::kOffReverse];
  const uint8_t neighbors = own_[Record::kOffNeighbors];
  if (direction != 1 && direction != 2) {
    return parts::Damaged(LOGGER_NAME, "Damaged rank index slot: direction %u", direction);
  }
  if (reverse > 1 || neighbors > 1) {
    return parts::Damaged(LOGGER_NAME, "Damaged rank index slot: flags %u, %u", reverse, neighbors);
  }
  if (!Init(pool, mngr_, rec::LoadU64(own_, Record::kOffRank))) return false;
  direction_ = static_cast<int>(direction);
  neighbors_ = neighbors != 0;
  order_ = RankOrder(GetDataType(), reverse != 0);
  return true;
}

IndexAutomaticRankEdgeAttribute::~IndexAutomaticRankEdgeAttribute() {
  delete selection_;
  delete[] buffer_;
  if (own_lock_ != nullptr) mngr_->Unlock(own_lock_);
  own_lock_ = nullptr;
  // A creation that failed before its record was made still has kNoSid and releases nothing. A
  // failed reopening sets only the failed mark, so under a lasting manager its record stays
  // stored.
  if (mngr_ != nullptr && own_sid_ != kNoSid && (mngr_->IsTemp() || IsRemoved())) mngr_->Release(own_sid_);
}

IndexRank::Entry* IndexAutomaticRankEdgeAttribute::GetListBuffer() {
  // Widening to size_t before adding 2 keeps the sum from wrapping in 32 bits; a limit of 10 gives
  // 12 entries.
  if (buffer_ == nullptr) buffer_ = new (std::nothrow) Entry[static_cast<size_t>(GetMaxLength()) + 2];
  if (buffer_ == nullptr) Error::Set(Error::kOutOfMemory);
  return buffer_;
}

RankSelection* IndexAutomaticRankEdgeAttribute::GetSelection() {
  if (selection_ == nullptr) {
    RankSelection* s = new (std::nothrow) RankSelection(order_, GetMaxLength());
    if (s == nullptr || !s->Init()) {
      delete s;
      return Error::Set(Error::kOutOfMemory), nullptr;
    }
    // Kept only once Init has succeeded, so a failed try leaves null and the next call starts
    // afresh.
    selection_ = s;
  }
  // Callers share one selection, so a second call discards what the first one gathered.
  selection_->Reset();
  return selection_;
}

}  // namespace kuvcore
