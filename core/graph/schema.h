// Schema: the catalogue of a graph as one schema holds it: its oid
// generator and its three collections (types, attributes, indexes), with
// the stored records of the entries and their in-memory holders. The
// persistent schema (schema_persistent.h) owns its generator; a session's
// schema (schema_tx.h) borrows the persistent one's.
//
// Stored records, little-endian, read and written only through the
// accessors below (offsets are the stored layout):
//   Schema::Slot (32 bytes, the first part of the graph's record): sids of
//     the oid generator's header and of the type, attribute and index
//     collection headers, all ones in a new graph;
//   TypeDataStorage (112 bytes), AttrDataStorage (32), IndexDataStorage (24).
//
// A holder keeps its data record locked for its whole life, so reading or
// writing a field never pins a page; a change reaches the file once the
// holder's MarkDirty has been called.
#ifndef KUVCORE_GRAPH_SCHEMA_H_
#define KUVCORE_GRAPH_SCHEMA_H_

#include <cstdint>
#include <map>

#include "core/base/record.h"
#include "core/graph/cached_collection.h"
#include "core/storage/structure.h"
#include "core/storage/structure_mngr.h"
#include "core/structures/link.h"
#include "core/structures/map_link.h"

namespace kuvcore {

class EdgeClusters;
class ELink;
class Extent;
class GraphIndex;
class OidGenerator;
class Pool;
class StructureMngr;

class Schema {
 public:
  // The schema's part of the graph's stored record.
  struct Slot {
    static constexpr uint32_t kBytes = 32;
    static constexpr uint32_t kOffOidGenerator = 0;
    static constexpr uint32_t kOffTypes = 8;
    static constexpr uint32_t kOffAttributes = 16;
    static constexpr uint32_t kOffIndexes = 24;
  };

  enum TypeFlags : uint32_t {
    TYPE_EDGE = 0x01,
    TYPE_DIRECTED = 0x02,
    TYPE_RESTRICTED = 0x08,  // offsets 40 and 48 name the end types
    TYPE_NEIGHBORS = 0x10,   // neighbour sets are materialised
  };

  enum AttrFlags : uint32_t {
    ATTR_MAP = 0x01,  // a text attribute: its values live in a map link
    ATTR_UNIQUE = 0x10,
    ATTR_INDEXED = 0x20,
  };

  struct TypeDataStorage {
    static constexpr uint32_t kBytes = 112;
    static constexpr uint32_t kOffTails = 0;
    static constexpr uint32_t kOffHeads = 8;
    static constexpr uint32_t kOffClusters = 16;
    static constexpr uint32_t kOffOutNeighbors = 24;
    static constexpr uint32_t kOffInNeighbors = 32;
    static constexpr uint32_t kOffTailType = 40;
    static constexpr uint32_t kOffHeadType = 48;
    static constexpr uint32_t kOffId = 72;
    static constexpr uint32_t kOffObjects = 80;
    static constexpr uint32_t kOffBlock = 88;
    static constexpr uint32_t kOffUsed = 96;
    static constexpr uint32_t kOffFlags = 104;
    // Zeroes and all ones in the five structure sids.
    static void Init(uint8_t* record);
  };

  struct AttrDataStorage {
    static constexpr uint32_t kBytes = 32;
    static constexpr uint32_t kOffStore = 0;
    static constexpr uint32_t kOffOwner = 8;
    static constexpr uint32_t kOffFlags = 16;
    static constexpr uint32_t kOffDataType = 24;
    // Zeroes and all ones in the value store sid.
    static void Init(uint8_t* record);
  };

  struct IndexDataStorage {
    static constexpr uint32_t kBytes = 24;
    static constexpr uint32_t kOffSlot = 0;
    static constexpr uint32_t kOffAttribute = 8;
    static constexpr uint32_t kOffKind = 16;
    // Zeroes and all ones in the slot sid.
    static void Init(uint8_t* record);
  };

  template <class S>
  class CachedData;
  class CachedIndexable;
  class TypeData;
  class AttrData;
  class IndexData;

  virtual ~Schema() = default;
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  Pool* GetPool() const { return pool_; }
  StructureMngr* GetStructureMngr() const { return mngr_; }
  OidGenerator* GetOidGenerator() const { return generator_; }
  CachedCollection<TypeData>* GetTypes() const { return types_; }
  CachedCollection<AttrData>* GetAttributes() const { return attributes_; }
  CachedCollection<IndexData>* GetIndexes() const { return indexes_; }

 protected:
  Schema(Pool* pool, StructureMngr* mngr) : pool_(pool), mngr_(mngr) {}
  // Deletes the collections: indexes, attributes, types, so that index
  // holders leave their attributes' index maps before the attributes go.
  void DeleteCollections();

  Pool* pool_;
  StructureMngr* mngr_;
  OidGenerator* generator_ = nullptr;
  CachedCollection<TypeData>* types_ = nullptr;
  CachedCollection<AttrData>* attributes_ = nullptr;
  CachedCollection<IndexData>* indexes_ = nullptr;
};

// Keeps one stored record of layout S locked for the holder's life. sid
// kNoSid allocates, initialises and marks a new record dirty. Destroying
// unlocks the record, and releases it when the manager is temporary or the
// holder was removed. Test IsOk().
template <class S>
class Schema::CachedData : public Removable {
 public:
  static constexpr uint32_t kRecordBytes = S::kBytes;

  CachedData(StructureMngr* mngr, uint64_t sid);
  virtual ~CachedData();
  CachedData(const CachedData&) = delete;
  CachedData& operator=(const CachedData&) = delete;

  bool IsOk() const { return record_ != nullptr; }
  uint64_t GetSid() const { return sid_; }
  StructureMngr* GetStructureMngr() const { return mngr_; }
  uint8_t* GetRecord() const { return record_; }
  void MarkDirty() { mngr_->MarkDirty(lock_); }

 protected:
  uint64_t Load64(uint32_t off) const { return rec::LoadU64(record_, off); }
  uint32_t Load32(uint32_t off) const { return rec::LoadU32(record_, off); }
  void Store64(uint32_t off, uint64_t v) { rec::StoreU64(record_, off, v); }
  void Store32(uint32_t off, uint32_t v) { rec::StoreU32(record_, off, v); }

 private:
  StructureMngr* mngr_;
  uint64_t sid_ = kNoSid;
  Extent* lock_ = nullptr;
  uint8_t* record_ = nullptr;
};

// The rank indexes registered on a type or an attribute, with their ids.
class Schema::CachedIndexable {
 public:
  using IndexMap = std::map<IndexData*, uint64_t>;

  // False with errno 36 when memory runs out.
  bool RegisterIndex(IndexData* index, uint64_t id);
  void UnregisterIndex(IndexData* index) { indexes_.erase(index); }
  const IndexMap& GetIndexMap() const { return indexes_; }

 protected:
  // Empties the map; the indexes in it forget this owner, so none is left
  // pointing at a holder that is gone.
  void ClearIndexMap();

 private:
  IndexMap indexes_;
};

class Schema::TypeData : public Schema::CachedData<Schema::TypeDataStorage>,
                         public Schema::CachedIndexable {
 public:
  using Storage = TypeDataStorage;

  TypeData(StructureMngr* mngr, uint64_t sid) : CachedData(mngr, sid) {}
  ~TypeData() override;

  uint64_t GetTailsSid() const { return Load64(Storage::kOffTails); }
  void SetTailsSid(uint64_t sid) { Store64(Storage::kOffTails, sid); }
  uint64_t GetHeadsSid() const { return Load64(Storage::kOffHeads); }
  void SetHeadsSid(uint64_t sid) { Store64(Storage::kOffHeads, sid); }
  uint64_t GetClustersSid() const { return Load64(Storage::kOffClusters); }
  void SetClustersSid(uint64_t sid) { Store64(Storage::kOffClusters, sid); }
  uint64_t GetOutNeighborsSid() const { return Load64(Storage::kOffOutNeighbors); }
  void SetOutNeighborsSid(uint64_t sid) { Store64(Storage::kOffOutNeighbors, sid); }
  uint64_t GetInNeighborsSid() const { return Load64(Storage::kOffInNeighbors); }
  void SetInNeighborsSid(uint64_t sid) { Store64(Storage::kOffInNeighbors, sid); }
  uint64_t GetTailType() const { return Load64(Storage::kOffTailType); }
  void SetTailType(uint64_t type) { Store64(Storage::kOffTailType, type); }
  uint64_t GetHeadType() const { return Load64(Storage::kOffHeadType); }
  void SetHeadType(uint64_t type) { Store64(Storage::kOffHeadType, type); }
  uint64_t GetId() const { return Load64(Storage::kOffId); }
  void SetId(uint64_t id) { Store64(Storage::kOffId, id); }
  // The type's object set in the oid generator's bitmap store.
  uint64_t GetObjects() const { return Load64(Storage::kOffObjects); }
  void SetObjects(uint64_t bitmap) { Store64(Storage::kOffObjects, bitmap); }
  uint64_t GetCurrentBlock() const { return Load64(Storage::kOffBlock); }
  void SetCurrentBlock(uint64_t block) { Store64(Storage::kOffBlock, block); }
  uint32_t GetUsedSlots() const { return Load32(Storage::kOffUsed); }
  void SetUsedSlots(uint32_t used) { Store32(Storage::kOffUsed, used); }
  uint32_t GetFlags() const { return Load32(Storage::kOffFlags); }
  void SetFlags(uint32_t flags) { Store32(Storage::kOffFlags, flags); }

  bool IsEdge() const { return (GetFlags() & TYPE_EDGE) != 0; }
  bool IsDirected() const { return (GetFlags() & TYPE_DIRECTED) != 0; }
  bool IsRestricted() const { return (GetFlags() & TYPE_RESTRICTED) != 0; }
  bool HasNeighbors() const { return (GetFlags() & TYPE_NEIGHBORS) != 0; }

  // The open structures of an edge type; none for node types and until
  // they are opened or created.
  ELink* GetTails() const { return tails_; }
  void SetTails(ELink* link) { tails_ = link; }
  ELink* GetHeads() const { return heads_; }
  void SetHeads(ELink* link) { heads_ = link; }
  EdgeClusters* GetClusters() const { return clusters_; }
  void SetClusters(EdgeClusters* clusters) { clusters_ = clusters; }
  ELink* GetOutNeighbors() const { return out_neighbors_; }
  void SetOutNeighbors(ELink* link) { out_neighbors_ = link; }
  ELink* GetInNeighbors() const { return in_neighbors_; }
  void SetInNeighbors(ELink* link) { in_neighbors_ = link; }

 private:
  ELink* tails_ = nullptr;
  ELink* heads_ = nullptr;
  EdgeClusters* clusters_ = nullptr;
  ELink* out_neighbors_ = nullptr;
  ELink* in_neighbors_ = nullptr;
};

class Schema::AttrData : public Schema::CachedData<Schema::AttrDataStorage>,
                         public Schema::CachedIndexable {
 public:
  using Storage = AttrDataStorage;

  AttrData(StructureMngr* mngr, uint64_t sid) : CachedData(mngr, sid) {}
  // Closes the value store (marked removed first when the attribute was).
  ~AttrData() override;

  uint64_t GetStoreSid() const { return Load64(Storage::kOffStore); }
  void SetStoreSid(uint64_t sid) { Store64(Storage::kOffStore, sid); }
  uint64_t GetOwner() const { return Load64(Storage::kOffOwner); }
  void SetOwner(uint64_t type) { Store64(Storage::kOffOwner, type); }
  uint32_t GetFlags() const { return Load32(Storage::kOffFlags); }
  void SetFlags(uint32_t flags) { Store32(Storage::kOffFlags, flags); }
  uint32_t GetDataType() const { return Load32(Storage::kOffDataType); }
  void SetDataType(uint32_t type) { Store32(Storage::kOffDataType, type); }

  bool IsMap() const { return (GetFlags() & ATTR_MAP) != 0; }
  // 0 basic, 1 unique, 2 indexed.
  int GetKind() const {
    uint32_t f = GetFlags();
    return (f & ATTR_INDEXED) != 0 ? 2 : ((f & ATTR_UNIQUE) != 0 ? 1 : 0);
  }

  // The open value store: a link or, with ATTR_MAP, a map link.
  RemovableStructure* GetStore() const { return store_; }
  void SetStore(RemovableStructure* store) { store_ = store; }
  // Opens the value store the record names or, for a new record (store
  // sid kNoSid), creates it in pool and the record's manager and writes its
  // sid into the record. False with errno; a store made here is given back.
  bool OpenStore(Pool* pool);
  // The store as an attribute link; null for a text attribute.
  Link* GetLink() const { return IsMap() ? nullptr : static_cast<Link*>(store_); }
  // The store as a text link; null for any other attribute.
  MapLink* GetMapLink() const { return IsMap() ? static_cast<MapLink*>(store_) : nullptr; }
  // Whether the record lives in a session's temporary manager.
  bool IsSession() const { return GetStructureMngr()->IsTemp(); }

 private:
  RemovableStructure* store_ = nullptr;
};

class Schema::IndexData : public Schema::CachedData<Schema::IndexDataStorage> {
 public:
  using Storage = IndexDataStorage;

  IndexData(StructureMngr* mngr, uint64_t sid) : CachedData(mngr, sid) {}
  // Leaves the index map of the attribute it is registered on and deletes
  // its index, marked removed first when the entry was removed.
  ~IndexData() override;

  uint64_t GetSlotSid() const { return Load64(Storage::kOffSlot); }
  void SetSlotSid(uint64_t sid) { Store64(Storage::kOffSlot, sid); }
  uint64_t GetAttribute() const { return Load64(Storage::kOffAttribute); }
  void SetAttribute(uint64_t attribute) { Store64(Storage::kOffAttribute, attribute); }
  uint32_t GetKind() const { return Load32(Storage::kOffKind); }
  void SetKind(uint32_t kind) { Store32(Storage::kOffKind, kind); }

  // The open index, which the holder owns; none for an index of an
  // unknown kind.
  GraphIndex* GetIndex() const { return index_; }
  void SetIndex(GraphIndex* index) { index_ = index; }
  // The index map this index is entered in (its attribute's), or none.
  CachedIndexable* GetOwnerMap() const { return owner_; }
  // Enters the index in map under id (after leaving any earlier one);
  // false with errno 36 when memory runs out.
  bool RegisterWith(CachedIndexable* map, uint64_t id);

 private:
  friend class CachedIndexable;

  GraphIndex* index_ = nullptr;
  CachedIndexable* owner_ = nullptr;
};

}  // namespace kuvcore

#endif  // KUVCORE_GRAPH_SCHEMA_H_
