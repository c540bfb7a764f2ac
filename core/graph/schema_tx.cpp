// SchemaTx: the session's catalogue over the persistent one, type creation
// and object allocation.
#include "core/graph/schema_tx.h"

#include <cerrno>
#include <cinttypes>
#include <new>

#include "core/base/error.h"
#include "core/index/bitmap.h"
#include "core/storage/structure_parts.h"
#include "core/structures/oid_block.h"
#include "core/structures/oid_generator.h"

namespace kuvcore {

namespace {

const char* const kLoggerName = "Schema";

template <class T>
CachedCollection<T>* NewSessionCollection(Pool* pool, StructureMngr* mngr) {
  CachedCollection<T>* c = new (std::nothrow) CachedCollection<T>(pool, mngr, kNoSid, true);
  if (c == nullptr) {
    Error::Set(Error::kOutOfMemory);
  } else if (!c->IsOk()) {
    int code = errno;
    delete c;
    c = nullptr;
    errno = code;
  }
  return c;
}

template <class T>
uint64_t FindIn(const CachedCollection<T>* session, const CachedCollection<T>* persistent,
                const wchar_t* name) {
  uint64_t id = session != nullptr ? session->Find(name) : 0;
  if (id == 0 && persistent != nullptr) id = persistent->Find(name);
  return id;
}

template <class T>
T* GetIn(const CachedCollection<T>* session, const CachedCollection<T>* persistent, uint64_t id) {
  const CachedCollection<T>* c = (id & SESSION_ID_BIT) != 0 ? session : persistent;
  return c != nullptr ? c->Get(id) : nullptr;
}

}  // namespace

SchemaTx::SchemaTx(SchemaPersistent* persistent, Pool* pool, StructureMngr* mngr)
    : Schema(pool, mngr), persistent_(persistent) {
  if (persistent == nullptr || !persistent->IsOk()) {
    ok_ = Error::Fail(Error::kNullPointer);
    return;
  }
  generator_ = persistent->GetOidGenerator();
  types_ = NewSessionCollection<TypeData>(pool, mngr);
  if (types_ != nullptr) attributes_ = NewSessionCollection<AttrData>(pool, mngr);
  if (attributes_ != nullptr) indexes_ = NewSessionCollection<IndexData>(pool, mngr);
  if (indexes_ == nullptr) ok_ = false;
}

SchemaTx::~SchemaTx() {
  generator_ = nullptr;  // the persistent schema's
  DeleteCollections();
}

uint64_t SchemaTx::FindType(const wchar_t* name) const {
  return FindIn(types_, persistent_->GetTypes(), name);
}

uint64_t SchemaTx::FindAttribute(const wchar_t* name) const {
  return FindIn(attributes_, persistent_->GetAttributes(), name);
}

uint64_t SchemaTx::FindIndex(const wchar_t* name) const {
  return FindIn(indexes_, persistent_->GetIndexes(), name);
}

Schema::TypeData* SchemaTx::GetType(uint64_t id) const { return GetIn(types_, persistent_->GetTypes(), id); }

Schema::AttrData* SchemaTx::GetAttribute(uint64_t id) const {
  return GetIn(attributes_, persistent_->GetAttributes(), id);
}

Schema::IndexData* SchemaTx::GetIndex(uint64_t id) const {
  return GetIn(indexes_, persistent_->GetIndexes(), id);
}

Schema::TypeData* SchemaTx::AddType(const wchar_t* name, bool temporary, uint32_t flags, uint64_t& id) {
  if (!ok_) return Error::Set(Error::kNullPointer), nullptr;
  CachedCollection<TypeData>* c = temporary ? types_ : persistent_->GetTypes();
  uint64_t newId = 0;
  TypeData* type = c->Add(name, newId);
  if (type == nullptr) return nullptr;  // errno 0 for a name in use
  type->SetFlags(flags);
  type->SetId(newId);
  // The object set first: unlike a block, it can be given back.
  Bitmap* store = generator_->GetObjectStore();
  const uint64_t objects = store->Create();
  const uint64_t block = objects == Bitmap::kNone ? 0 : generator_->AppendBlock(newId);
  if (block == 0) {
    int code = errno;
    if (objects != Bitmap::kNone) store->Destroy_NoLock(objects);
    c->Remove(newId);
    errno = code;
    return nullptr;
  }
  type->SetObjects(objects);
  type->SetCurrentBlock(block);
  type->SetUsedSlots(0);
  type->MarkDirty();
  id = newId;
  return type;
}

uint64_t SchemaTx::NewObject(TypeData* type) {
  if (!ok_ || type == nullptr) return Error::Set(Error::kNullPointer), 0;
  Bitmap* store = generator_->GetObjectStore();
  uint32_t used = type->GetUsedSlots();
  uint64_t block = type->GetCurrentBlock();
  if (used >= OID_BLOCK_SIZE) {
    // AppendBlock refuses a block whose oids would pass kMaxOid before it
    // changes anything; a new block's first oid is always below it.
    block = generator_->AppendBlock(type->GetId());
    if (block == 0) return 0;
    type->SetCurrentBlock(block);
    type->SetUsedSlots(0);
    type->MarkDirty();
    used = 0;
  }
  const uint64_t oid = oid_block::FirstOidOf(block) + used;
  if (!oid_block::IsObjectOid(oid)) {
    // The last block's top oids lie beyond what object sets hold.
    parts::LogSevere(kLoggerName, "No oid left for type %" PRIu64 ": oid %" PRIu64 " cannot be held.",
                     type->GetId(), oid);
    return Error::Set(Error::kOperationFailed), 0;
  }
  errno = 0;
  const bool added = store->Set_NoLock(type->GetObjects(), oid);
  if (!added && errno != 0) {
    const int code = errno;
    parts::LogSevere(kLoggerName, "The oid %" PRIu64 " of type %" PRIu64 " can not be set in its object set.",
                     oid, type->GetId());
    errno = code;
    return 0;  // no slot used
  }
  type->SetUsedSlots(used + 1);
  type->MarkDirty();
  if (added) return oid;
  // Only a record left behind its set gets here: that oid is taken (and
  // its slot stays used), so the type record is damaged.
  parts::LogSevere(kLoggerName, "The oid %" PRIu64 " of type %" PRIu64 " is in use already.", oid, type->GetId());
  return Error::Set(Error::kInvalidDatabaseFormat), 0;
}

}  // namespace kuvcore
