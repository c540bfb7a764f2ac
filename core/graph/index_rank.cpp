// IndexRank: the record, its rank store and reading a node's list.
#include "core/graph/index_rank.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "core/base/error.h"
#include "core/base/record.h"
#include "core/graph/cached_collection.h"
#include "core/graph/tx.h"
#include "core/storage/structure_parts.h"
#include "core/structures/part_helpers.h"

namespace kuvcore {

// Keeps the ranked lists of nodes in a RankScore store, described by a small locked record holding
// the data type, the length limit and the store's sid. An index is either created whole from a
// type and a limit or built empty and attached by Init, which locks the record and has Open check
// it before the store is opened. Extract then reads a node's list under the transaction's shared
// lock, and the remaining calls mostly pass through to the store.
const char* const IndexRank::LOGGER_NAME = "RankIndex";

namespace {

bool RankedType(uint32_t type) { return type == kIntType || type == kDoubleType || type == kLongType; }

}  // namespace

IndexRank::IndexRank() : GraphIndex(nullptr, kNoSid) {}

IndexRank::IndexRank(Pool* pool, StructureMngr* mngr, DataType type, uint32_t maxLength)
    : GraphIndex(mngr, kNoSid) {
  if (Create(pool, type, maxLength)) return;
  // errno carries the reason to the caller, so it is held across the two marking calls.
  const int code = errno;
  SetRemoved();  // the destructor gives back what was made
  SetFailed();
  errno = code;
}

bool IndexRank::Create(Pool* pool, DataType type, uint32_t maxLength) {
  if (!RankedType(type)) return Error::Fail(Error::kInvalidDataType);
  if (maxLength == 0) return Error::Fail(Error::kInvalidArgument);
  // A limit above kMaxLength is shortened, not refused: kMaxLength + 5 is stored as kMaxLength,
  // which is also the largest value Open accepts.
  if (maxLength > RankScore::kMaxLength) maxLength = RankScore::kMaxLength;
  record_ = parts::LockHeader(mngr_, true, Record::kBytes, sid_, lock_, catalogue::kLoggerName);
  if (record_ == nullptr) {
    lock_ = nullptr;
    return false;
  }
  std::memset(record_, 0, Record::kBytes);
  // Until a store exists the record names none, the one sid value Open refuses outright.
  rec::StoreU64(record_, Record::kOffScore, kNoSid);
  rec::StoreU32(record_, Record::kOffDataType, type);
  rec::StoreU32(record_, Record::kOffMaxLength, maxLength);
  RankScore* score = new (std::nothrow) RankScore(pool, mngr_, kNoSid, type, maxLength);
  if (score == nullptr) return Error::Fail(Error::kOutOfMemory);
  if (!score->IsOk()) {
    parts::ClosePart(score, true);  // its records go back
    return false;
  }
  score_ = score;
  rec::StoreU64(record_, Record::kOffScore, score_->GetSid());
  mngr_->MarkDirty(lock_);
  return true;
}

bool IndexRank::Init(Pool* pool, StructureMngr* mngr, uint64_t sid) {
  // A second Init would overwrite the held lock and store pointer, so an attached index refuses it
  // and keeps its state.
  if (record_ != nullptr) return Error::Fail(Error::kInvalidArgument);
  mngr_ = mngr;
  sid_ = sid;
  record_ = parts::LockRecord(mngr, sid, Record::kBytes, lock_, catalogue::kLoggerName, "rank index record", nullptr);
  if (record_ == nullptr) {
    lock_ = nullptr;
    return false;
  }
  return Open(pool);
}

bool IndexRank::Open(Pool* pool) {
  const uint32_t type = rec::LoadU32(record_, Record::kOffDataType);
  const uint32_t maxLength = rec::LoadU32(record_, Record::kOffMaxLength);
  const uint64_t scoreSid = rec::LoadU64(record_, Record::kOffScore);
  if (!RankedType(type)) return parts::Damaged(LOGGER_NAME, "Damaged rank index: data type %u", type);
  if (maxLength == 0 || maxLength > RankScore::kMaxLength) {
    return parts::Damaged(LOGGER_NAME, "Damaged rank index: maxLength %u", maxLength);
  }
  if (scoreSid == kNoSid) return parts::Damaged(LOGGER_NAME, "Damaged rank index: no rank store");
  RankScore* score = new (std::nothrow) RankScore(pool, mngr_, scoreSid, static_cast<DataType>(type), maxLength);
  if (score == nullptr) return Error::Fail(Error::kOutOfMemory);
  if (!score->IsOk()) {
    parts::ClosePart(score, false);
    return false;
  }
  // Owned from here on, so a length mismatch below leaves the store to the destructor, not to
  // ClosePart.
  score_ = score;
  if (score_->GetMaxLength() != maxLength) {
    return parts::Damaged(LOGGER_NAME, "Damaged rank index: maxLength %u, its store's %u", maxLength,
                          score_->GetMaxLength());
  }
  return true;
}

IndexRank::~IndexRank() {
  if (score_ != nullptr) {
    // The store needs its own removed mark before deletion to go along with a removed index; it is
    // deleted while this record is still locked.
    if (IsRemoved()) score_->SetRemoved();
    delete score_;
    score_ = nullptr;
  }
  if (lock_ != nullptr) mngr_->Unlock(lock_);
  lock_ = nullptr;
}

DataType IndexRank::GetDataType() const {
  return record_ == nullptr ? kNullType : static_cast<DataType>(rec::LoadU32(record_, Record::kOffDataType));
}

uint32_t IndexRank::GetMaxLength() const {
  return record_ == nullptr ? 0 : rec::LoadU32(record_, Record::kOffMaxLength);
}

uint32_t IndexRank::Extract(Tx* tx, uint64_t node, uint32_t max, Entry* out) {
  if (tx == nullptr || score_ == nullptr || (max != 0 && out == nullptr)) {
    return Error::Set(Error::kNullPointer), 0;
  }
  if (max == 0) return 0;
  if (!tx->LockS()) return 0;
  // Zero entries can mean an empty list or a failure. Clearing errno first lets the caller tell
  // them apart, and the saved code outlives the unlock.
  errno = 0;
  const uint32_t n = score_->Select(node, max, out);
  const int code = errno;
  tx->Unlock();
  errno = code;
  return n;
}

uint64_t IndexRank::Count() const { return score_ == nullptr ? 0 : score_->Count(); }

uint64_t IndexRank::Bytes() const { return score_ == nullptr ? 0 : score_->Bytes(); }

uint64_t IndexRank::Allocated() const { return score_ == nullptr ? 0 : score_->Allocated(); }

void IndexRank::GetStructures(Structures& stats) const {
  if (score_ != nullptr) score_->GetStructures(stats);
}

void IndexRank::Backup(SerializeOut* out) {
  if (score_ != nullptr) score_->Backup(out);
}

bool IndexRank::Restore(SerializeIn* in) {
  // Restore needs an open store to fill and fails without one, whereas Backup then writes nothing.
  if (score_ == nullptr) return Error::Fail(Error::kNullPointer);
  return score_->Restore(in);
}

}  // namespace kuvcore
