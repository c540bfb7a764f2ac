// Schema: the stored records' initial contents and the holders' life.
#include "core/graph/schema.h"

#include <cstring>
#include <new>

#include "core/base/error.h"
#include "core/graph/graph_index.h"
#include "core/storage/structure_parts.h"
#include "core/structures/edge_clusters.h"
#include "core/structures/elink.h"
#include "core/structures/part_helpers.h"

namespace kuvcore {

void Schema::TypeDataStorage::Init(uint8_t* record) {
  std::memset(record, 0, kBytes);
  // The loop covers offsets 0 to 32 in steps of 8, the five structure sids. The end types at 40
  // and 48 and all later fields stay zero.
  for (uint32_t off = kOffTails; off <= kOffInNeighbors; off += 8) rec::StoreU64(record, off, kNoSid);
}

void Schema::AttrDataStorage::Init(uint8_t* record) {
  std::memset(record, 0, kBytes);
  rec::StoreU64(record, kOffStore, kNoSid);
}

void Schema::IndexDataStorage::Init(uint8_t* record) {
  std::memset(record, 0, kBytes);
  rec::StoreU64(record, kOffSlot, kNoSid);
}

void Schema::DeleteCollections() {
  delete indexes_;
  indexes_ = nullptr;
  delete attributes_;
  attributes_ = nullptr;
  delete types_;
  types_ = nullptr;
}

template <class S>
Schema::CachedData<S>::CachedData(StructureMngr* mngr, uint64_t sid) : mngr_(mngr), sid_(sid) {
  const bool creating = sid == kNoSid;
  // A new record's sid comes back in sid_ even when the step after its allocation fails, which is
  // what the test below relies on. An existing record that cannot be locked is not marked removed.
  uint8_t* record = parts::LockHeader(mngr, creating, S::kBytes, sid_, lock_, catalogue::kLoggerName, "data record");
  if (record == nullptr) {
    lock_ = nullptr;
    if (creating && sid_ != kNoSid) SetRemoved();  // give the new record back
    return;
  }
  record_ = record;
  if (creating) {
    S::Init(record_);
    mngr_->MarkDirty(lock_);
  }
}

template <class S>
Schema::CachedData<S>::~CachedData() {
  // The lock goes before the release of the same record. This runs after the derived destructor,
  // so the structures a holder owns are closed while its record is still locked.
  if (lock_ != nullptr) mngr_->Unlock(lock_);
  if (sid_ != kNoSid && (IsRemoved() || mngr_->IsTemp())) mngr_->Release(sid_);
}

template class Schema::CachedData<Schema::TypeDataStorage>;
template class Schema::CachedData<Schema::AttrDataStorage>;
template class Schema::CachedData<Schema::IndexDataStorage>;

bool Schema::CachedIndexable::RegisterIndex(IndexData* index, uint64_t id) {
  try {
    // Registering an index again replaces its id rather than adding a second entry.
    indexes_[index] = id;
  } catch (const std::bad_alloc&) {
    return Error::Fail(Error::kOutOfMemory);
  }
  return true;
}

void Schema::CachedIndexable::ClearIndexMap() {
  // With owner_ null, an index holder destroyed later skips UnregisterIndex and does not touch
  // this map.
  for (const auto& kv : indexes_) kv.first->owner_ = nullptr;
  indexes_.clear();
}

// A removed type gives back the storage of every edge structure.
Schema::TypeData::~TypeData() {
  const bool removed = IsRemoved();
  parts::ClosePart(tails_, removed);
  parts::ClosePart(heads_, removed);
  parts::ClosePart(clusters_, removed);
  parts::ClosePart(out_neighbors_, removed);
  parts::ClosePart(in_neighbors_, removed);
  ClearIndexMap();
}

Schema::AttrData::~AttrData() {
  if (store_ != nullptr) {
    if (IsRemoved()) store_->SetRemoved();
    delete store_;
    store_ = nullptr;
  }
  ClearIndexMap();
}

bool Schema::AttrData::OpenStore(Pool* pool) {
  if (store_ != nullptr) return true;
  const uint64_t sid = GetStoreSid();
  const bool creating = sid == kNoSid;
  // Data type, map flag and kind are read from the record, so for a new attribute they must be set
  // before this call; a freshly initialised record would give a basic link of data type 0.
  const DataType type = static_cast<DataType>(GetDataType());
  RemovableStructure* store =
      IsMap() ? static_cast<RemovableStructure*>(new (std::nothrow) MapLink(pool, type, GetStructureMngr(), sid))
              : new (std::nothrow) Link(pool, type, static_cast<Link::Type>(GetKind()), GetStructureMngr(), sid);
  if (store == nullptr) return Error::Fail(Error::kOutOfMemory);
  if (!store->IsOk()) {
    // Only a store being created is closed as removed; one that already existed keeps its storage
    // when opening fails.
    parts::ClosePart(store, creating);
    return false;
  }
  store_ = store;
  if (creating) {
    SetStoreSid(store->GetSid());
    MarkDirty();
  }
  return true;
}

bool Schema::IndexData::RegisterWith(CachedIndexable* map, uint64_t id) {
  // The old map is left first, so a null map just unregisters, and a failed registration leaves
  // the index in no map.
  if (owner_ != nullptr) owner_->UnregisterIndex(this);
  owner_ = nullptr;
  if (map == nullptr) return true;
  if (!map->RegisterIndex(this, id)) return false;
  owner_ = map;
  return true;
}

// A removed entry's index gives back all its storage.
Schema::IndexData::~IndexData() {
  if (owner_ != nullptr) owner_->UnregisterIndex(this);
  owner_ = nullptr;
  parts::ClosePart(index_, IsRemoved());
}

}  // namespace kuvcore
