// GraphImpl: the engine's graph object, the implementation of Graph. It
// owns the stored catalogue (SchemaPersistent) and the GraphSlot record
// with the node and edge counts; every session of its database shares it
// and passes itself as the Tx of each operation.
//
// GraphSlot (48 bytes, little-endian, locked for the graph's life):
//    0 Schema::Slot (32 bytes): sids of the oid generator and of the type,
//      attribute and index collections
//   32 u64 node count   40 u64 edge count
//
// Calling order of every traced operation: trace begin; the text checks
// made before locking; the lock (LockS, LockX, or LockS then LockSX before
// the first write); the _NoLock body; Unlock on every path; trace return.
// Bad input is refused before the first write, with its message and code.
//
// The counts are mirrored in 64-bit atomics beside the record, written
// together with it under the exclusive lock: Nodes and Edges read them
// without the lock, and a plain 64-bit read of the record could tear on the
// 32-bit build.
//
// The operations are split over one source file each by what they do:
// graph_impl.cpp (the object and its shared routines), graph_types.cpp,
// graph_objects.cpp, graph_attributes.cpp, graph_values.cpp,
// graph_select.cpp, graph_traversal.cpp, graph_rank.cpp, graph_dump.cpp,
// graph_backup.cpp.
#ifndef KUVCORE_GRAPH_GRAPH_IMPL_H_
#define KUVCORE_GRAPH_GRAPH_IMPL_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "core/base/log.h"
#include "core/graph/graph.h"
#include "core/graph/schema.h"
#include "core/graph/schema_persistent.h"
#include "core/graph/schema_tx.h"
#include "core/graph/tx.h"
#include "core/structures/rank_score.h"

namespace kuvcore {

class Bitmap;
class ClusterAccumulator;
class Cache;
class ELink;
class Extent;
class IndexAutomaticRankEdgeAttribute;
class Link;
class Pool;
class RankValueTable;
class SerializeIn;
class SerializeOut;
class StructureMngr;
class TextStreamManager;

class GraphImpl : public Graph, public LogProducer {
 public:
  static const char* const LOGGER_NAME;  // "Graph"

  // The stored record of the graph.
  struct GraphSlot {
    static constexpr uint32_t kBytes = 48;
    static constexpr uint32_t kOffSchema = 0;
    static constexpr uint32_t kOffNodes = 32;
    static constexpr uint32_t kOffEdges = 40;
  };

  // The edges between two nodes as FindEdges builds them, before they
  // become an object set: a bitmap of store (kNone: none), owned (in the
  // session's temporary store) or viewed.
  struct EdgeSet {
    Bitmap* store = nullptr;
    uint64_t bitmap = ~uint64_t{0};
    bool owned = false;
  };

  // Nothing is stored until Init.
  GraphImpl(Cache* cache, uint64_t id, Pool* pool);
  // Deletes the catalogue (closing every structure), then unlocks the
  // GraphSlot, which a temporary manager also releases.
  ~GraphImpl() override;

  // Creates (slotSid kNoSid) or reopens the GraphSlot and the catalogue,
  // which a reopening opens with every structure. False with errno and a
  // SEVERE line; the destructor then gives back what was built.
  bool Init(StructureMngr* mngr, uint64_t slotSid);

  SchemaPersistent* GetSchema() const { return schema_; }
  uint64_t GetSlotSid() const { return slot_sid_; }
  Cache* GetCache() const { return cache_; }
  Pool* GetPool() const { return pool_; }
  StructureMngr* GetStructureMngr() const { return mngr_; }

  // The catalogue's storage: bytes in use (inUse) or allocated.
  uint64_t Bytes(bool inUse) const;
  // Both counts recomputed from the types' object sets (after a restore).
  void UpdateCount();

  // Backup (graph_backup.cpp). Export writes the "schema" object under the
  // session's shared lock when the writer is ready; false with errno when
  // the lock is refused, or when the writer went bad. Import makes the
  // catalogue the reader's listener for the "schema" object (no lock: the
  // database is being restored and no session uses it).
  bool Export(Tx* tx, SerializeOut* out);
  bool Import(SerializeIn* in);

  // ======== Graph, in slot order ========================================
  void Dump(Tx* tx, FILE* out) override;
  uint64_t GetId(Tx* tx) override { return id_; }
  uint64_t Nodes(Tx* tx) override { return nodes_.load(std::memory_order_acquire); }
  uint64_t Edges(Tx* tx) override { return edges_.load(std::memory_order_acquire); }
  uint64_t NewNodeType(Tx* tx, const wchar_t* name) override;
  uint64_t NewEdgeType(Tx* tx, const wchar_t* name, bool directed, bool neighbors) override;
  uint64_t NewRestrictedEdgeType(Tx* tx, const wchar_t* name, uint64_t tailType, uint64_t headType,
                                 bool neighbors) override;
  uint64_t FindType(Tx* tx, const wchar_t* name) override;
  bool GetType(Tx* tx, uint64_t type, Type* data, String* name) override;
  uint64_t NewAttribute(Tx* tx, const wchar_t* name, DataType dataType, AttributeKind kind,
                        uint64_t owner) override;
  uint64_t NewAttribute(Tx* tx, DataType dataType, AttributeKind kind, uint64_t owner) override;
  bool GetAttribute(Tx* tx, uint64_t attribute, Attribute* data, String* name) override;
  uint32_t FindAttributes(Tx* tx, uint64_t owner, std::vector<uint64_t>& ids) override;
  bool FindAttribute(Tx* tx, uint64_t owner, const wchar_t* name, uint64_t& attribute) override;
  bool RemoveAttribute(Tx* tx, uint64_t attribute) override;
  bool IndexAttribute(Tx* tx, uint64_t attribute, AttributeKind kind) override;
  bool GetAttributeStatistics(Tx* tx, uint64_t attribute, AttributeStatistics* stats,
                              bool basicOnly) override;
  bool GetAttributeIntervalCount(Tx* tx, uint64_t attribute, Value& low, bool lowIncluded, Value& high,
                                 bool highIncluded, uint64_t& count) override;
  bool RemoveType(Tx* tx, uint64_t type) override;
  Values* GetValues(Tx* tx, uint64_t attribute, Order order) override;
  uint64_t NewNode(Tx* tx, uint64_t type) override;
  uint64_t GetObjectType(Tx* tx, uint64_t oid) override;
  bool Drop(Tx* tx, uint64_t oid) override;
  void GetTypes(Tx* tx, std::vector<uint64_t>* nodeTypes, std::vector<uint64_t>* edgeTypes) override;
  uint64_t NewEdge(Tx* tx, uint64_t tail, uint64_t head, uint64_t type) override;
  uint64_t NewEdge(Tx* tx, uint64_t tailAttribute, Value& tailValue, uint64_t headAttribute,
                   Value& headValue, uint64_t type) override;
  bool GetEdge(Tx* tx, uint64_t edge, Edge& ends) override;
  uint64_t GetEdgePeer(Tx* tx, uint64_t edge, uint64_t node) override;
  bool FindEdge(Tx* tx, uint64_t tail, uint64_t head, uint64_t type, bool alsoReversed,
                uint64_t& edge) override;
  bool SetAttribute(Tx* tx, uint64_t oid, uint64_t attribute, Value& value) override;
  bool GetAttribute(Tx* tx, uint64_t oid, uint64_t attribute, Value& value) override;
  uint32_t GetAttributes(Tx* tx, uint64_t oid, std::vector<uint64_t>& ids,
                         std::vector<Value*>* values) override;
  bool FindObject(Tx* tx, uint64_t attribute, Value& value, uint64_t& oid) override;
  Objects* Select(Tx* tx, uint64_t type) override;
  Objects* Select(Tx* tx, uint64_t attribute, Operation op, const Value& value) override;
  Objects* Select(Tx* tx, uint64_t attribute, Operation op, const Value& low, const Value& high) override;
  Objects* FindEdges(Tx* tx, uint64_t tail, uint64_t head, uint64_t type, uint32_t limit) override;
  Objects* Explode(Tx* tx, uint64_t node, uint64_t type, int direction) override;
  Objects* Explode(Tx* tx, Objects* nodes, uint64_t type, int direction) override;
  Objects* Neighbors(Tx* tx, uint64_t node, uint64_t type, int direction, bool firstOnly) override;
  Objects* Neighbors(Tx* tx, Objects* nodes, uint64_t type, int direction, bool firstOnly) override;
  uint64_t NewIndexAutomaticRankEdgeAttribute(Tx* tx, const wchar_t* name, bool temporary,
                                              uint64_t attribute, int direction, bool reverse,
                                              bool neighbors, uint32_t maxLength,
                                              volatile double* progress) override;
  uint64_t CheckNode(Tx* tx, uint64_t oid, String& name) override;
  void GetIndexes(Tx* tx, std::vector<uint64_t>& ids) override;
  uint64_t FindIndex(Tx* tx, const wchar_t* name) override;
  bool GetIndex(Tx* tx, uint64_t index, Index* data, String* name) override;
  bool RemoveIndex(Tx* tx, uint64_t index) override;

  // ======== shared routines (graph_impl.cpp) ============================
  // The transaction lock through the session (tx.h); a null session or one
  // without a schema is refused with code 24.
  bool LockS(Tx* tx);
  bool LockX(Tx* tx, bool sessionOnly = false);
  bool LockSX(Tx* tx, bool* waited = nullptr, bool sessionOnly = false);
  bool Unlock(Tx* tx);

  // The catalogue look-up of an id: the session's catalogue for ids with
  // SESSION_ID_BIT, the persistent one otherwise; null for an id that names
  // no live entry (0, 1, holes, ids whose upper 32 bits are not 0).
  Schema::TypeData* GetTypeData(Tx* tx, uint64_t type) const;
  Schema::AttrData* GetAttrData(Tx* tx, uint64_t attribute) const;
  Schema::IndexData* GetIndexData(Tx* tx, uint64_t index) const;
  // The stored name of a type (null when the id names none).
  const unsigned char* GetTypeName(Tx* tx, uint64_t type) const;
  // The stored catalogue name of an attribute (null when the id names
  // none).
  const unsigned char* GetAttrName(Tx* tx, uint64_t attribute) const;

  // The owner type of oid's block; 0 (SEVERE, code 12) when it has none:
  // block 0, a block past the sequence, an unowned block, an oid above
  // what object sets hold.
  uint64_t GetObjType_NoLock(Tx* tx, uint64_t oid);
  // Whether oid is a live object (a live node with nodeOnly); type gets its
  // type id, or 0. False: SEVERE, code 12 (type keeps an edge type's id
  // when nodeOnly refused an edge).
  bool CheckObj_NoLock(Tx* tx, uint64_t oid, uint64_t& type, bool nodeOnly);
  // The ends of an edge of type from its edge clusters; (0, 0) for an
  // edge without slot. False with errno when the clusters cannot be read.
  bool GetEdge_NoLock(uint64_t edge, Schema::TypeData* type, Edge& ends);
  // Records a new edge in its type's links and clusters. False with errno
  // when a structure refused; what was recorded is taken back then.
  bool SetEdgeData(Tx* tx, Schema::TypeData* type, uint64_t edge, uint64_t tail, uint64_t head);
  // The catalogue name of an attribute of type named name: name itself for
  // the global type, else "//" type name "//" name. Returns out's text.
  const wchar_t* MakeAttrName(Tx* tx, uint64_t type, const wchar_t* name, String& out);
  // The reverse: cuts the "//" owner "//" prefix off a catalogue name of an
  // attribute owned by type (not global), in place.
  void CutAttrName(Tx* tx, uint64_t type, String& name);
  // Whether name may name a type, attribute or index: not null, no code
  // point above 0x10FFFF. Else LogInvalidUnicodeString and code 20.
  bool CheckName(const wchar_t* name);
  void LogInvalidUnicodeString(const wchar_t* name);
  // A value as messages show it (its stream output in the C locale);
  // empty when memory runs out.
  static std::string ShowValue(const Value& value);

  // ======== bodies (their Parts' files) =================================
  // Types (graph_types.cpp).
  uint64_t NewNodeType_NoLock(Tx* tx, const wchar_t* name);
  // The creator of edge types: restricted when tailType or headType is not 0.
  uint64_t NewEdgeType(Tx* tx, const wchar_t* name, bool directed, uint64_t tailType, uint64_t headType,
                       bool neighbors);
  // Its steps with the restriction told apart from the end types (a
  // restricted type with an end type of 0 is refused): the text check, the
  // lock, the restriction tests, the body.
  uint64_t CreateEdgeType(Tx* tx, const wchar_t* name, bool directed, uint64_t tailType, uint64_t headType,
                          bool neighbors, bool restricted);
  // The entry, its record and structures; the lock is held.
  uint64_t NewEdgeType_NoLock(Tx* tx, const wchar_t* name, bool directed, uint64_t tailType,
                              uint64_t headType, bool neighbors);
  bool RemoveType_NoLock(Tx* tx, uint64_t type);

  // Objects (graph_objects.cpp).
  uint64_t NewNode_NoLock(Tx* tx, uint64_t type);
  uint64_t NewEdge_NoLock(Tx* tx, uint64_t tail, uint64_t head, uint64_t type);
  uint64_t NewEdgeByValues_NoLock(Tx* tx, uint64_t tailAttribute, Value& tailValue, uint64_t headAttribute,
                                  Value& headValue, uint64_t type);
  bool Drop_NoLock(Tx* tx, uint64_t oid);

  // Traversal (graph_traversal.cpp). FindEdgeSet_NoLock is FindEdges_NoLock
  // before the set is wrapped: its checks, messages and codes.
  Objects* FindEdges_NoLock(Tx* tx, uint64_t tail, uint64_t head, uint64_t type, uint32_t limit);
  bool FindEdgeSet_NoLock(Tx* tx, uint64_t tail, uint64_t head, uint64_t type, uint32_t limit,
                          EdgeSet& out);
  bool FindEdge_NoLock(Tx* tx, uint64_t tail, uint64_t head, uint64_t type, bool alsoReversed, uint64_t& edge);
  Objects* Neighbors_NoLock(Tx* tx, uint64_t node, uint64_t type, int direction, bool firstOnly);
  // The set forms of Neighbors (edges false) and Explode (edges true).
  Objects* WalkSet(Tx* tx, Objects* nodes, uint64_t type, int direction, bool firstOnly, bool edges);
  // The edge type of a traversal with its open structures; null with code
  // 16 and the message (missing or notEdge, given the type) when it is
  // missing or no edge type.
  Schema::TypeData* EdgeTypeOf(Tx* tx, uint64_t type, const wchar_t* missing, const wchar_t* notEdge);
  // Whether a set may be walked by this session's query: not null (24) and
  // made by a session of this database (else SEVERE, 20).
  bool CheckNodeSet(Tx* tx, Objects* nodes, const char* query);
  // Adds the peers of node's edges of type t in the walk's relation, in
  // ascending edge order (only the first with firstOnly); false with errno.
  bool CollectPeers(Schema::TypeData* t, uint64_t node, int direction, bool firstOnly, ClusterAccumulator& peers);

  // Attribute definitions (graph_attributes.cpp).
  uint64_t DoNewAttribute(Tx* tx, uint64_t owner, const wchar_t* name, DataType dataType,
                          AttributeKind kind, bool session, Pool* pool);
  uint64_t NewAttribute_NoLock(uint64_t owner, const wchar_t* name, DataType dataType, AttributeKind kind,
                               bool session, Pool* pool, Tx* tx);
  bool FindAttribute_NoLock(Tx* tx, const wchar_t* name, uint64_t owner, uint64_t& attribute);
  bool GetAttribute_NoLock(Tx* tx, uint64_t attribute, Attribute* data, String* name);

  // Attribute values (graph_values.cpp). ResetObjAttr takes away every
  // value oid holds for attributes owned by type or global, with the rank
  // upkeep; false with errno when a store refused.
  bool GetAttribute_NoLock(Tx* tx, uint64_t oid, uint64_t attribute, Value& value);
  // A text value's new stream is recorded with streams when given.
  bool GetAttribute_NoLock(uint64_t oid, Schema::AttrData* attribute, Value& value,
                           TextStreamManager* streams = nullptr);
  uint32_t GetAttributes_NoLock(Tx* tx, uint64_t oid, uint64_t type, std::vector<uint64_t>& ids,
                                std::vector<Value*>* values);
  bool ResetObjAttr(Tx* tx, uint64_t type, Schema::TypeData* typeData, uint64_t oid);
  // The object holding value in a unique or indexed attribute (indexed:
  // the smallest such oid); oid 0 when none holds it. False with errno
  // when the store could not be read.
  bool FindHolder_NoLock(Schema::AttrData* attribute, const Value& value, uint64_t& oid);

  // Selections (graph_select.cpp).
  Objects* Select_NoLock(Tx* tx, uint64_t attribute, Operation op, const Value& low, const Value& high);
  // A new bitmap of the session's temporary store holding every oid whose
  // value qualifies; all ones with errno on failure (1, SEVERE, for a
  // pattern that cannot be used).
  uint64_t SelectOp(Tx* tx, Link* link, Operation op, const Value& low, const Value& high);
  Objects* Select(Tx* tx, Link* link, Operation op, const Value& low, const Value& high);
  // The objects of every type that hold no value of a global attribute.
  Objects* WithoutValue(Tx* tx, Link* link);
  bool GetAttributeStatistics_NoLock(Tx* tx, uint64_t attribute, AttributeStatistics& stats, bool basicOnly);
  bool IntervalCount_NoLock(Tx* tx, uint64_t attribute, const Value& low, bool lowIncluded, const Value& high,
                            bool highIncluded, uint64_t& count);
  // The owner type's record of an attribute that is not global; null with
  // SEVERE and code 4 when the catalogue has none (a damaged file).
  Schema::TypeData* OwnerTypeOf(Tx* tx, uint64_t attribute, Schema::AttrData* a);

  // Result sets of the queries (graph_select.cpp), registered with the
  // session: over bitmap of store, owned when store is the session's
  // temporary store (or null: a new empty set), else a registered view (all
  // ones: an empty one). Null with errno when the set cannot be made; an
  // owned bitmap is given back then.
  Objects* NewResultSet(Tx* tx, Bitmap* store, uint64_t bitmap);
  // The accumulated clusters written as a new owned set.
  Objects* AccumulatedSet(Tx* tx, ClusterAccumulator& acc);
  // The view of a type's object set.
  Objects* TypeSet(Tx* tx, Schema::TypeData* type);

  // Rank upkeep (graph_rank.cpp); the caller holds the exclusive lock, or
  // the shared one for a session's own index. GetRankIndex: the open rank
  // index of an index entry (kind 0), null for an entry without one.
  // RankSet fills one entry for an edge holding value and returns its oid
  // (0 when the edge's ends cannot be read for a neighbors index). RankNode
  // builds a node's list from scratch; false with errno when a store
  // refused (the attribute operations go on regardless). DropRank takes
  // the edge's entry out of its node's list and returns the node (0 when
  // the edge has no ends).
  IndexAutomaticRankEdgeAttribute* GetRankIndex(Schema::IndexData* index) const;
  uint64_t RankSet(IndexAutomaticRankEdgeAttribute* index, RankScore::RANK_DATA* entry, uint64_t edge,
                   Value& value, Schema::TypeData* edgeType);
  bool RankNode(Tx* tx, IndexAutomaticRankEdgeAttribute* index, uint64_t node, Schema::TypeData* edgeType,
                Schema::AttrData* attribute, uint64_t excludedEdge);
  void RankUpdate(IndexAutomaticRankEdgeAttribute* index, uint64_t edge, Value& value, uint64_t node,
                  Schema::TypeData* edgeType);
  uint64_t DropRank(Tx* tx, IndexAutomaticRankEdgeAttribute* index, uint64_t edge,
                    Schema::TypeData* edgeType, Schema::AttrData* attribute);
  // NewIndexAutomaticRankEdgeAttribute after its checks: the index, its
  // catalogue entry and the first ranking; 0 with errno, nothing left, on
  // failure.
  uint64_t NewRankIndex_NoLock(Tx* tx, const wchar_t* name, bool temporary, uint64_t attribute,
                               Schema::AttrData* a, Schema::TypeData* edgeType, int direction, bool reverse,
                               bool neighbors, uint32_t maxLength, volatile double* progress);
  // Ranks every node of a new index; progress goes from 0 towards 100.
  bool RankAll(Tx* tx, IndexAutomaticRankEdgeAttribute* index, Schema::TypeData* edgeType,
               Schema::AttrData* attribute, volatile double* progress);
  // RankNode over the node's edge set (set in store), taking the values
  // the table covers from it (may be null); walked gets the number of
  // edges walked.
  bool RankEdgeSet(Tx* tx, IndexAutomaticRankEdgeAttribute* index, uint64_t node, Bitmap* store, uint64_t set,
                   Schema::TypeData* edgeType, Schema::AttrData* attribute, uint64_t excludedEdge,
                   const RankValueTable* table, uint64_t& walked);

  // Dumps (graph_dump.cpp). WriteDump is Dump (the graph's part of the
  // storage dump) and DumpData the data dump; each false, nothing written,
  // when the shared lock is refused (errno).
  bool WriteDump(Tx* tx, FILE* out);
  bool DumpData(Tx* tx, FILE* out);
  void DumpDataRelated(Tx* tx, FILE* out, uint64_t node, Schema::TypeData* edgeType,
                       const wchar_t* edgeTypeName, bool outgoing);

 protected:
  // The number in the next anonymous attribute's name (from 1, shared by
  // every session, wrapping modulo 2^32).
  uint32_t NextAnonymous() { return anonymous_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Sets the number last handed out (tests reach the counter's upper half).
  void SetAnonymous(uint32_t last) { anonymous_.store(last, std::memory_order_relaxed); }
  // Fails an operation that is not built yet: SEVERE, code 1.
  bool NotAvailable(const char* operation) const;

  // The counts, record and mirror together; the caller holds the
  // exclusive lock.
  void AddNodes(int64_t change);
  void AddEdges(int64_t change);

  // Takes a type out of the catalogue with what the type owns: its entry
  // (its holder deleted as removed, with its edge structures), its object
  // set and the owner of each of its blocks. False with errno, nothing
  // changed, when the entry could not be removed.
  bool DropTypeEntry_NoLock(Tx* tx, uint64_t type, Schema::TypeData* data);
  // The neighbour count of an edge drop and of an edge recording's undo:
  // the edges of type from tail to head, at most limit; all ones with
  // errno on failure.
  uint64_t CountEdges_NoLock(Tx* tx, uint64_t tail, uint64_t head, uint64_t type, uint32_t limit);
  // Takes an edge out of its type's tails and heads links and empties its
  // clusters slot (the object set and the counts are the caller's).
  bool UnsetEdgeData(Schema::TypeData* type, uint64_t edge, const Edge& ends);
  // Takes the ends out of each other's neighbour sets.
  bool UnsetNeighbors(Schema::TypeData* type, const Edge& ends);
  // Drops one edge of a known type whose ends are read: the body a node
  // drop runs for each of its edges.
  bool DropEdge_NoLock(Tx* tx, uint64_t edge, uint64_t type, Schema::TypeData* data);
  // Drops a live node: its edges of every edge type first, then its values
  // and itself; a failed edge drop stops it with the node in place.
  bool DropNode_NoLock(Tx* tx, uint64_t node, uint64_t type, Schema::TypeData* data);
  // Allocation, recording and counting of a new edge whose checks passed.
  uint64_t CreateEdge_NoLock(Tx* tx, Schema::TypeData* type, uint64_t tail, uint64_t head);

 private:
  void SetCounts(uint64_t nodes, uint64_t edges);

  Pool* pool_;
  StructureMngr* mngr_ = nullptr;
  uint64_t slot_sid_;
  uint8_t* slot_ = nullptr;
  Extent* slot_lock_ = nullptr;
  Cache* cache_;
  uint64_t id_;
  std::atomic<uint32_t> anonymous_{0};
  SchemaPersistent* schema_ = nullptr;
  std::atomic<uint64_t> nodes_{0};
  std::atomic<uint64_t> edges_{0};
};

}  // namespace kuvcore

#endif  // KUVCORE_GRAPH_GRAPH_IMPL_H_
