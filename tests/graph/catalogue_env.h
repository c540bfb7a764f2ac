// Helpers of the catalogue tests: a database whose graph the test plays
// (a schema slot in the dynamic manager, named by the header's graph root,
// with the persistent schema over it) and session schemas over it, stored
// names read back, and a structure manager that refuses chosen requests
// over a real one, to drive the failure paths.
#ifndef KUVCORE_TESTS_GRAPH_CATALOGUE_ENV_H_
#define KUVCORE_TESTS_GRAPH_CATALOGUE_ENV_H_

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "core/base/error.h"
#include "core/base/record.h"
#include "core/base/string.h"
#include "core/graph/cached_collection.h"
#include "core/graph/index_automatic_rank_edge_attribute.h"
#include "core/graph/schema_persistent.h"
#include "core/graph/schema_tx.h"
#include "core/storage/cache_config.h"
#include "core/storage/database_storage.h"
#include "core/storage/db_header.h"
#include "core/storage/pool_persistent.h"
#include "core/storage/pool_temporary.h"
#include "core/storage/structure_mngr.h"
#include "core/storage/structure_mngr_dynamic.h"
#include "core/storage/structure_mngr_temp.h"
#include "core/structures/edge_clusters.h"
#include "core/structures/elink.h"

namespace kuvtest {

// Plays the graph of a database: a 32-byte schema slot locked in the
// dynamic manager, its sid in the header's graph root, and the persistent
// schema over it, built between the storage's opening steps as the
// database builds its graph (so an upgrade is under way while it opens).
class SchemaDb {
 public:
  // False with errno; the object is then only to be closed.
  bool Create(const std::string& path, uint32_t frames = 2) { return Build(path, true, frames); }
  bool Open(const std::string& path, uint32_t frames = 2) { return Build(path, false, frames); }
  // The schema with its records stays written; a second call does nothing.
  void Close() {
    schema.reset();
    if (lock_ != nullptr) storage->GetDynamicMngr()->Unlock(lock_);
    slot = nullptr;
    if (storage) storage->Close();
    storage.reset();
  }
  ~SchemaDb() { Close(); }

  kuvcore::StructureMngrDynamic* mngr() const { return storage->GetDynamicMngr(); }
  void MarkSlotDirty() { mngr()->MarkDirty(lock_); }
  kuvcore::Pool* pool() const { return storage->GetPool(); }

  std::unique_ptr<kuvcore::DatabaseStorage> storage;
  std::unique_ptr<kuvcore::SchemaPersistent> schema;
  uint8_t* slot = nullptr;
  uint64_t slot_sid = kuvcore::kNoSid;

 private:
  bool Build(const std::string& path, bool create, uint32_t frames) {
    kuvcore::CacheConfig c;
    c.SetPoolPersistentMinSize(1);
    c.SetPoolPersistentMaxSize(frames);
    c.SetPoolTemporalMinSize(1);
    c.SetPoolTemporalMaxSize(frames);
    storage.reset(new kuvcore::DatabaseStorage("TestDb", kuvcore::StorageConfig(), c, kuvcore::EraserConfig()));
    storage->SetMemoryForBudget(uint64_t{4} << 30);
    kuvcore::String wpath;
    wpath.Set(path.c_str());
    bool upgrading = false;
    if (!(create ? storage->Create(wpath) : storage->Open(wpath, false, upgrading))) return false;
    if (!storage->Init(create, upgrading)) return false;
    kuvcore::StructureMngr* m = storage->GetDynamicMngr();
    slot_sid = create ? m->Alloc(kuvcore::Schema::Slot::kBytes) : storage->GetHeader()->GetGraphRoot();
    slot = slot_sid == kuvcore::kNoSid ? nullptr : static_cast<uint8_t*>(m->Lock(slot_sid, lock_));
    if (slot == nullptr) return false;
    if (create) {
      for (uint32_t off = 0; off < kuvcore::Schema::Slot::kBytes; off += 8)
        kuvcore::rec::StoreU64(slot, off, kuvcore::kNoSid);
      storage->GetHeader()->SetGraphRoot(slot_sid);
    }
    schema.reset(new kuvcore::SchemaPersistent(pool(), m, slot));
    if (!schema->IsOk() || (!create && !schema->Init())) {
      int code = errno;
      schema.reset();
      errno = code;
      return false;
    }
    m->MarkDirty(lock_);
    if (create) {
      storage->FinishCreate(L"test");
    } else {
      storage->FinishOpen(upgrading);
    }
    return true;
  }

  kuvcore::Extent* lock_ = nullptr;
};

// A session's schema over a SchemaDb's schema (or another persistent
// schema in its storage): its own pool and temporary manager.
class SessionSchema {
 public:
  explicit SessionSchema(SchemaDb& db, kuvcore::SchemaPersistent* over = nullptr) : db_(db) {
    if (!db.storage->OpenSession(pool_, mngr_)) return;
    tx.reset(new kuvcore::SchemaTx(over != nullptr ? over : db.schema.get(), pool_, mngr_));
  }
  ~SessionSchema() {
    tx.reset();
    db_.storage->CloseSession(pool_, mngr_);
  }
  bool IsOk() const { return tx && tx->IsOk(); }
  kuvcore::StructureMngrTemp* mngr() const { return mngr_; }

  std::unique_ptr<kuvcore::SchemaTx> tx;

 private:
  SchemaDb& db_;
  kuvcore::PoolTemporary* pool_ = nullptr;
  kuvcore::StructureMngrTemp* mngr_ = nullptr;
};

// Gives an edge type made through AddType the structures a graph creates
// with it (tails, heads, clusters and, by its flags, neighbour links) in
// the schema's pool and manager, so that the schema reopens it.
inline bool AddEdgeStructures(kuvcore::Schema* schema, kuvcore::Schema::TypeData* t) {
  using kuvcore::ELink;
  kuvcore::Pool* p = schema->GetPool();
  kuvcore::StructureMngr* m = schema->GetStructureMngr();
  t->SetTails(new ELink(p, m, kuvcore::kNoSid));
  t->SetHeads(new ELink(p, m, kuvcore::kNoSid));
  t->SetClusters(new kuvcore::EdgeClusters(p, m, kuvcore::kNoSid));
  t->SetTailsSid(t->GetTails()->GetSid());
  t->SetHeadsSid(t->GetHeads()->GetSid());
  t->SetClustersSid(t->GetClusters()->GetSid());
  if (t->HasNeighbors()) {
    t->SetOutNeighbors(new ELink(p, m, kuvcore::kNoSid));
    t->SetOutNeighborsSid(t->GetOutNeighbors()->GetSid());
    if (t->IsDirected()) {
      t->SetInNeighbors(new ELink(p, m, kuvcore::kNoSid));
      t->SetInNeighborsSid(t->GetInNeighbors()->GetSid());
    }
  }
  t->MarkDirty();
  return t->GetTails()->IsOk() && t->GetHeads()->IsOk() && t->GetClusters()->IsOk();
}

// Gives an index entry made through Add the rank index a graph creates
// with it (outgoing, maxLength 4, ranking values of type), owned by the
// entry, so that the schema reopens it.
inline bool AddRankIndex(kuvcore::Schema* schema, kuvcore::Schema::IndexData* x, kuvcore::DataType type) {
  auto* index = new kuvcore::IndexAutomaticRankEdgeAttribute(schema->GetPool(), schema->GetStructureMngr(), type,
                                                             4, 2, false, false);
  if (!index->IsOk()) {
    delete index;
    return false;
  }
  x->SetSlotSid(index->GetSid());
  x->SetIndex(index);
  x->MarkDirty();
  return true;
}

inline std::wstring NameOf(const unsigned char* stored) {
  kuvcore::String s;
  if (stored == nullptr || !kuvcore::catalogue::DecodeName(stored, s)) return L"<none>";
  return std::wstring(s.c_str(), s.Length());
}

// Passes everything to a real manager; allocations, locks and resizes can
// be made to fail from a given request on (errno 36, as a refusal).
class FailingMngr : public kuvcore::StructureMngr {
 public:
  explicit FailingMngr(kuvcore::StructureMngr* real) : real_(real) {}

  // Fail the n-th allocation from now (1 = the next), and with sticky
  // every later allocation and resize too; 0 switches it off.
  void FailAlloc(int n, bool sticky = false) {
    alloc_countdown_ = n;
    sticky_ = sticky;
    failing_ = false;
  }
  // Ends a sticky failure.
  void Heal() { FailAlloc(0); }

  uint64_t Alloc(uint32_t size) override {
    if (Refuse()) return kuvcore::kNoSid;
    return real_->Alloc(size);
  }
  void* Resize(uint64_t& sid, kuvcore::Extent*& handle, uint32_t size) override {
    if (failing_) return kuvcore::Error::Set(kuvcore::Error::kOutOfMemory), nullptr;
    return real_->Resize(sid, handle, size);
  }
  void* Lock(uint64_t sid, kuvcore::Extent*& handle) override { return real_->Lock(sid, handle); }
  void MarkDirty(kuvcore::Extent* handle) override { real_->MarkDirty(handle); }
  void Unlock(kuvcore::Extent*& handle) override { real_->Unlock(handle); }
  void Release(uint64_t sid) override { real_->Release(sid); }
  bool IsTemp() const override { return real_->IsTemp(); }
  uint32_t MaxSize() const override { return real_->MaxSize(); }
  void ReleaseSegment(uint64_t sid, kuvcore::BasicSegment* segment, bool removed) override {
    real_->ReleaseSegment(sid, segment, removed);
  }
  bool IsEmpty() const override { return real_->IsEmpty(); }
  bool IsUpgrading(uint32_t& version) const override { return real_->IsUpgrading(version); }
  uint32_t GetRecordCapacity(uint64_t sid) override { return real_->GetRecordCapacity(sid); }

 private:
  bool Refuse() {
    if (failing_) return kuvcore::Error::Set(kuvcore::Error::kOutOfMemory), true;
    if (alloc_countdown_ > 0 && --alloc_countdown_ == 0) {
      failing_ = sticky_;
      kuvcore::Error::Set(kuvcore::Error::kOutOfMemory);
      return true;
    }
    return false;
  }

  kuvcore::StructureMngr* real_;
  int alloc_countdown_ = 0;
  bool sticky_ = false;
  bool failing_ = false;
};

// Gives an attribute made through Add the value store a graph creates with
// it (a text link, flagged ATTR_MAP, for text; else a link of its kind), so
// that the schema reopens it.
inline bool AddValueStore(kuvcore::Schema* schema, kuvcore::Schema::AttrData* a) {
  if (a->GetDataType() == kuvcore::kTextType) a->SetFlags(a->GetFlags() | kuvcore::Schema::ATTR_MAP);
  const bool ok = a->OpenStore(schema->GetPool());
  a->MarkDirty();
  return ok;
}

}  // namespace kuvtest

#endif  // KUVCORE_TESTS_GRAPH_CATALOGUE_ENV_H_
