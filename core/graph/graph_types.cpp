// GraphImpl: the type operations: creating node and edge types, finding,
// describing and listing them, and removing a type with what it owns.
// Types are always created in the persistent catalogue; the look-ups also
// honour the session's ids.
#include "core/graph/graph_impl.h"

#include <cerrno>
#include <new>

#include "core/base/error.h"
#include "core/base/trace.h"
#include "core/index/bitmap.h"
#include "core/structures/edge_clusters.h"
#include "core/structures/elink.h"
#include "core/structures/oid_generator.h"
#include "core/structures/part_helpers.h"

namespace kuvcore {

namespace {

using TypeIterator = SchemaTx::Iterator<Schema::TypeData>;
using AttrIterator = SchemaTx::Iterator<Schema::AttrData>;

// Turns a failed push_back into kOutOfMemory and false, so that no exception leaves GetTypes while
// it still holds the shared lock.
bool Append(std::vector<uint64_t>* ids, uint64_t id) {
  try {
    ids->push_back(id);
  } catch (const std::bad_alloc&) {
    return Error::Fail(Error::kOutOfMemory);
  }
  return true;
}

// The members of an edge link's set for node; false with errno on a read
// failure.
bool HasEdges(ELink* link, uint64_t node, bool& has) {
  uint64_t n = 0;
  // A count of 0 can mean a node without edges or a set that could not be read; clearing errno
  // first lets the return value tell the two apart.
  errno = 0;
  link->GetBitmap(node, &n);
  has = n > 0;
  return errno == 0;
}

}  // namespace

// Returns the new type's id, or 0 when the name is refused, the lock is not obtained or the type
// can not be added.
uint64_t GraphImpl::NewNodeType(Tx* tx, const wchar_t* name) {
  KUVTRACE_BEGIN(trace::kGraphNewNodeType, KUVTRACE_PTR, static_cast<void*>(this), KUVTRACE_PTR,
                 static_cast<void*>(tx), KUVTRACE_WSTRING, name, KUVTRACE_END);
  uint64_t id = 0;
  // The name is checked before the lock is asked for, and the body runs only when LockX succeeded,
  // so Unlock is never called for a lock that was not taken.
  if (CheckName(name) && LockX(tx)) {
    id = NewNodeType_NoLock(tx, name);
    Unlock(tx);
  }
  KUVTRACE_RETURN(trace::kGraphNewNodeType, KUVTRACE_U64, static_cast<unsigned long long>(id), KUVTRACE_END);
  return id;
}

uint64_t GraphImpl::NewNodeType_NoLock(Tx* tx, const wchar_t* name) {
  uint64_t id = 0;
  // AddType returning null with errno still 0 is read as a name already in use, which is logged
  // and set below as kTypeExists. With errno set, the failure was another one and its code is left
  // for the caller.
  errno = 0;
  if (tx->GetSchema()->AddType(name, false, 0, id) != nullptr) return id;
  if (errno == 0) {
    LogFormat(LogLevel::kSevere, L"The new node type  \"%ls\" can not be created because it already exists.",
              name);
    Error::Set(Error::kTypeExists);
  }
  return 0;
}

// End types of 0 and 0 make an unrestricted type. The locking and the name check happen further
// down, in CreateEdgeType.
uint64_t GraphImpl::NewEdgeType(Tx* tx, const wchar_t* name, bool directed, bool neighbors) {
  KUVTRACE_BEGIN(trace::kGraphNewEdgeType, KUVTRACE_PTR, static_cast<void*>(this), KUVTRACE_PTR,
                 static_cast<void*>(tx), KUVTRACE_WSTRING, name, KUVTRACE_BOOL, directed ? 1 : 0, KUVTRACE_BOOL,
                 neighbors ? 1 : 0, KUVTRACE_END);
  const uint64_t id = NewEdgeType(tx, name, directed, 0, 0, neighbors);
  KUVTRACE_RETURN(trace::kGraphNewEdgeType, KUVTRACE_U64, static_cast<unsigned long long>(id), KUVTRACE_END);
  return id;
}

uint64_t GraphImpl::NewRestrictedEdgeType(Tx* tx, const wchar_t* name, uint64_t tailType, uint64_t headType,
                                          bool neighbors) {
  KUVTRACE_BEGIN(trace::kGraphNewRestrictedEdgeType, KUVTRACE_PTR, static_cast<void*>(this), KUVTRACE_PTR,
                 static_cast<void*>(tx), KUVTRACE_WSTRING, name, KUVTRACE_U64,
                 static_cast<unsigned long long>(tailType), KUVTRACE_U64, static_cast<unsigned long long>(headType),
                 KUVTRACE_BOOL, neighbors ? 1 : 0, KUVTRACE_END);
  // Restricted types are always directed; end types of 0 are refused, not
  // taken for an unrestricted type.
  const uint64_t id = CreateEdgeType(tx, name, true, tailType, headType, neighbors, true);
  KUVTRACE_RETURN(trace::kGraphNewRestrictedEdgeType, KUVTRACE_U64, static_cast<unsigned long long>(id),
                  KUVTRACE_END);
  return id;
}

// One end type other than 0 is enough to ask for a restricted type. With tailType 5 and headType
// 0, restricted is true, so CreateEdgeType refuses the call with kInvalidDestination (if type 5
// exists) instead of quietly dropping the restriction.
uint64_t GraphImpl::NewEdgeType(Tx* tx, const wchar_t* name, bool directed, uint64_t tailType,
                                uint64_t headType, bool neighbors) {
  return CreateEdgeType(tx, name, directed, tailType, headType, neighbors, tailType != 0 || headType != 0);
}

// Tests the end types and creates the type under one exclusive lock, so an end type found here can
// not be removed before the new type refers to it. The source is tested first: with both ends
// invalid the error is kInvalidSource.
uint64_t GraphImpl::CreateEdgeType(Tx* tx, const wchar_t* name, bool directed, uint64_t tailType,
                                   uint64_t headType, bool neighbors, bool restricted) {
  if (!CheckName(name) || !LockX(tx)) return 0;
  uint64_t id = 0;
  // Only the end types' existence is tested, not their kind.
  if (restricted && (tailType == 0 || GetTypeData(tx, tailType) == nullptr)) {
    LogFormat(LogLevel::kSevere, L"Invalid source type (%llu) creating a new restricted edge type.",
              static_cast<unsigned long long>(tailType));
    Error::Set(Error::kInvalidSource);
  } else if (restricted && (headType == 0 || GetTypeData(tx, headType) == nullptr)) {
    LogFormat(LogLevel::kSevere, L"Invalid destination type (%llu) creating a new restricted edge type.",
              static_cast<unsigned long long>(headType));
    Error::Set(Error::kInvalidDestination);
  } else {
    id = NewEdgeType_NoLock(tx, name, directed, restricted ? tailType : 0, restricted ? headType : 0, neighbors);
  }
  Unlock(tx);
  return id;
}

// Adds the catalogue entry first and then opens its structures one by one, each step running only
// while ok holds. The caller must hold the exclusive lock. The result is the id of a type with all
// its structures, or 0 with errno telling why.
uint64_t GraphImpl::NewEdgeType_NoLock(Tx* tx, const wchar_t* name, bool directed, uint64_t tailType,
                                       uint64_t headType, bool neighbors) {
  // TYPE_RESTRICTED is left out here and added only once the edge structures exist, together with
  // the two end types.
  const uint32_t flags = Schema::TYPE_EDGE | (directed ? Schema::TYPE_DIRECTED : 0u) |
                         (neighbors ? Schema::TYPE_NEIGHBORS : 0u);
  uint64_t id = 0;
  errno = 0;
  Schema::TypeData* t = tx->GetSchema()->AddType(name, false, flags, id);
  if (t == nullptr) {
    if (errno == 0) {
      LogFormat(LogLevel::kSevere,
                L"The new edge type named \"%ls\" can not be created because it already exists.", name);
      Error::Set(Error::kTypeExists);
    }
    return 0;
  }
  // These fields get a defined value before anything can fail. A type without materialised
  // neighbours keeps both links null, and RemoveType_NoLock relies on that null to skip them.
  t->SetTailType(0);
  t->SetHeadType(0);
  t->SetOutNeighbors(nullptr);
  t->SetInNeighbors(nullptr);
  // Each structure goes into the holder as soon as it exists, so that a
  // failed one removes the entry with what was made.
  bool ok = true;
  EdgeClusters* clusters = parts::OpenPart<EdgeClusters>(pool_, mngr_, kNoSid, true, LOGGER_NAME, "edge clusters");
  t->SetClusters(clusters);
  ok = clusters != nullptr;
  if (ok) {
    ELink* heads = parts::OpenPart<ELink>(pool_, mngr_, kNoSid, true, LOGGER_NAME, "heads link");
    t->SetHeads(heads);
    ok = heads != nullptr;
  }
  if (ok) {
    ELink* tails = parts::OpenPart<ELink>(pool_, mngr_, kNoSid, true, LOGGER_NAME, "tails link");
    t->SetTails(tails);
    ok = tails != nullptr;
  }
  if (ok) {
    // The structures were opened with kNoSid, so their ids are known only now; they are copied
    // into the entry before it is marked dirty.
    t->SetTailsSid(t->GetTails()->GetSid());
    t->SetHeadsSid(t->GetHeads()->GetSid());
    t->SetClustersSid(clusters->GetSid());
    // CreateEdgeType passes either two existing types or two zeros, so testing for one end other
    // than 0 is enough to recognise a restricted type.
    if (tailType != 0 || headType != 0) {
      t->SetFlags(flags | Schema::TYPE_RESTRICTED);
      t->SetTailType(tailType);
      t->SetHeadType(headType);
    }
  }
  if (ok && neighbors) {
    // Only a directed type gets an in-neighbour link. For an undirected one the traversals read
    // the out-neighbour link whatever the direction, so a second link would never be consulted.
    if (directed) {
      ELink* in = parts::OpenPart<ELink>(pool_, mngr_, kNoSid, true, LOGGER_NAME, "in-neighbour link");
      t->SetInNeighbors(in);
      ok = in != nullptr;
      if (ok) t->SetInNeighborsSid(in->GetSid());
    }
    if (ok) {
      ELink* out = parts::OpenPart<ELink>(pool_, mngr_, kNoSid, true, LOGGER_NAME, "out-neighbour link");
      t->SetOutNeighbors(out);
      ok = out != nullptr;
      if (ok) t->SetOutNeighborsSid(out->GetSid());
    }
  }
  t->MarkDirty();
  if (ok) return id;
  // Never a type without its structures: the entry goes with what was made.
  const int code = errno;
  DropTypeEntry_NoLock(tx, id, t);
  errno = code;
  return 0;
}

uint64_t GraphImpl::FindType(Tx* tx, const wchar_t* name) {
  KUVTRACE_BEGIN(trace::kGraphFindType, KUVTRACE_PTR, static_cast<void*>(this), KUVTRACE_PTR,
                 static_cast<void*>(tx), KUVTRACE_WSTRING, name, KUVTRACE_END);
  uint64_t id = 0;
  if (CheckName(name) && LockS(tx)) {
    id = tx->GetSchema()->FindType(name);
    Unlock(tx);
  }
  KUVTRACE_RETURN(trace::kGraphFindType, KUVTRACE_U64, static_cast<unsigned long long>(id), KUVTRACE_END);
  return id;
}

// Both outputs are optional. The name is decoded first, and when that fails the objects are not
// counted and data stays as it was.
bool GraphImpl::GetType(Tx* tx, uint64_t type, Type* data, String* name) {
  KUVTRACE_BEGIN(trace::kGraphGetType, KUVTRACE_PTR, static_cast<void*>(this), KUVTRACE_PTR,
                 static_cast<void*>(tx), KUVTRACE_U64, static_cast<unsigned long long>(type), KUVTRACE_PTR,
                 static_cast<void*>(data), KUVTRACE_PTR, static_cast<void*>(name), KUVTRACE_END);
  bool ok = false;
  if (LockS(tx)) {
    Schema::TypeData* t = GetTypeData(tx, type);
    if (t == nullptr) {
      LogFormat(LogLevel::kSevere, L"Can not get the type %llu because it does not exist.",
                static_cast<unsigned long long>(type));
      Error::Set(Error::kInvalidType);
    } else {
      ok = true;
      if (name != nullptr) ok = catalogue::DecodeName(GetTypeName(tx, type), *name);
      if (ok && data != nullptr) {
        // A type without objects also counts 0, so only errno separates an empty type from a
        // failed read.
        errno = 0;
        const uint64_t objects = schema_->GetOidGenerator()->GetObjectStore()->Count(t->GetObjects());
        ok = objects != 0 || errno == 0;
        // The description is built in a local and copied out only when the count succeeded, so the
        // caller's data is never changed by a failed call.
        Type d;
        d.node = !t->IsEdge();
        d.edge = t->IsEdge();
        d.directed = t->IsDirected();
        d.restricted = t->IsRestricted();
        d.neighbors = t->HasNeighbors();
        d.objects = objects;
        d.tail = d.restricted ? t->GetTailType() : 0;
        d.head = d.restricted ? t->GetHeadType() : 0;
        if (ok) *data = d;
      }
    }
    Unlock(tx);
  }
  KUVTRACE_RETURN(trace::kGraphGetType, KUVTRACE_BOOL, ok ? 1 : 0, KUVTRACE_END);
  return ok;
}

// Either list may be null, and types of that kind are then skipped. The lists are emptied before
// the lock is asked for, so a refused lock leaves them empty rather than with old ids. There is no
// return value: a failed Append ends the walk and shows only in errno.
void GraphImpl::GetTypes(Tx* tx, std::vector<uint64_t>* nodeTypes, std::vector<uint64_t>* edgeTypes) {
  KUVTRACE_BEGIN(trace::kGraphGetTypes, KUVTRACE_PTR, static_cast<void*>(this), KUVTRACE_PTR,
                 static_cast<void*>(tx), KUVTRACE_PTR, static_cast<void*>(nodeTypes), KUVTRACE_PTR,
                 static_cast<void*>(edgeTypes), KUVTRACE_END);
  if (nodeTypes != nullptr) nodeTypes->clear();
  if (edgeTypes != nullptr) edgeTypes->clear();
  if (LockS(tx)) {
    // The iterator is given the session's types and the persistent ones, so both end up in the
    // same two lists.
    TypeIterator it(tx->GetSchema()->GetTypes(), schema_->GetTypes());
    uint64_t id = 0;
    bool ok = true;
    while (ok && it.HasNext()) {
      Schema::TypeData* t = it.Next(id);
      std::vector<uint64_t>* ids = t->IsEdge() ? edgeTypes : nodeTypes;
      if (ids != nullptr) ok = Append(ids, id);
    }
    Unlock(tx);
  }
  KUVTRACE_RETURN(trace::kGraphGetTypes, KUVTRACE_END);
}

// Refuses 0 and the global type before taking the lock; every other id is judged by
// RemoveType_NoLock under the exclusive lock.
bool GraphImpl::RemoveType(Tx* tx, uint64_t type) {
  if (type == 0 || type == GLOBAL_TYPE) {
    if (IsLoggable(LogLevel::kSevere)) LogSevere("Only a valid and not global type can be removed.");
    return Error::Fail(Error::kInvalidType);
  }
  if (!LockX(tx)) return false;
  const bool ok = RemoveType_NoLock(tx, type);
  Unlock(tx);
  return ok;
}

// Makes all its refusals before it changes anything: attributes of the type, edge types that
// depend on it, then open views. Only after these does it reset global attribute values, drop the
// entry and lower the graph's counters. Keep new checks above the first ResetObjAttr, or a refused
// removal would already have lost values.
bool GraphImpl::RemoveType_NoLock(Tx* tx, uint64_t type) {
  const unsigned long long shown = type;
  Schema::TypeData* t = GetTypeData(tx, type);
  if (t == nullptr) {
    LogFormat(LogLevel::kSevere, L"The invalid type %llu can not be removed.", shown);
    return Error::Fail(Error::kInvalidType);
  }
  SchemaTx* session = tx->GetSchema();
  bool globals = false;
  {
    AttrIterator it(session->GetAttributes(), schema_->GetAttributes());
    uint64_t id = 0;
    while (it.HasNext()) {
      const uint64_t owner = it.Next(id)->GetOwner();
      if (owner == type) {
        LogFormat(LogLevel::kSevere, L"The type %llu can not be removed because it still has attributes.", shown);
        return Error::Fail(Error::kInvalidArgument);
      }
      // Remembers whether any global attribute exists at all; without one the pass that resets
      // values object by object is skipped.
      globals = globals || owner == GLOBAL_TYPE;
    }
  }
  Bitmap* objects = schema_->GetOidGenerator()->GetObjectStore();
  // Unrestricted edge types that have at least one edge. Their ends can be nodes of any type, so
  // the type's nodes must be looked up in each of them.
  std::vector<Schema::TypeData*> edged;
  {
    TypeIterator it(session->GetTypes(), schema_->GetTypes());
    uint64_t id = 0;
    while (it.HasNext()) {
      Schema::TypeData* u = it.Next(id);
      if (u == t || !u->IsEdge()) continue;
      // A restricted type is decided by its declared ends alone: naming this type blocks the
      // removal even when it has no edges, and otherwise its edges can not touch this type's
      // nodes.
      if (u->IsRestricted()) {
        if (u->GetTailType() == type || u->GetHeadType() == type) {
          LogFormat(LogLevel::kSevere,
                    L"The type %llu can not be removed because it is still used by restricted edge types.", shown);
          return Error::Fail(Error::kInvalidArgument);
        }
        continue;
      }
      // An unread count must not pass for an edge type without edges, since that type would then
      // be left out of the node check below.
      errno = 0;
      const uint64_t n = objects->Count(u->GetObjects());
      if (n == 0 && errno != 0) return false;
      if (n > 0) {
        try {
          edged.push_back(u);
        } catch (const std::bad_alloc&) {
          return Error::Fail(Error::kOutOfMemory);
        }
      }
    }
  }
  errno = 0;
  const uint64_t count = objects->Count(t->GetObjects());
  if (count == 0 && errno != 0) return false;
  // Only node types need this: the objects of an edge type are edges, not ends of edges. The cost
  // is two set look-ups for each node and edge type, so 1000 nodes against 3 edge types take up to
  // 6000, ending at the first edge found.
  if (!t->IsEdge() && count > 0 && !edged.empty()) {
    Bitmap::Iterator nodes(objects, t->GetObjects());
    while (nodes.NextBit_NoLock() != 0) {
      const uint64_t node = nodes.Current();
      for (Schema::TypeData* u : edged) {
        bool tails = false;
        bool heads = false;
        // Both relations are asked because a directed edge that arrives at the node is found in
        // heads, while one that leaves it is found in tails.
        if (!HasEdges(u->GetTails(), node, tails) || !HasEdges(u->GetHeads(), node, heads)) return false;
        if (tails || heads) {
          LogFormat(LogLevel::kSevere,
                    L"The type %llu can not be removed because it is still used by unrestricted edge types.",
                    shown);
          return Error::Fail(Error::kInvalidArgument);
        }
      }
    }
    // NextBit_NoLock gives 0 at the end and also on a failure. Without this test, nodes that were
    // never reached would count as having no edges.
    if (nodes.Failed()) return false;
  }
  // Object sets read the stores in place: while one views the type's
  // objects or any of its edge structures, those must stay.
  bool viewed = objects->ViewCount(t->GetObjects()) > 0;
  for (ELink* link : {t->GetTails(), t->GetHeads(), t->GetOutNeighbors(), t->GetInNeighbors()}) {
    viewed = viewed || (link != nullptr && link->GetBitmapStore()->ViewCount() > 0);
  }
  if (viewed) {
    LogFormat(LogLevel::kSevere, L"The type %llu can not be removed because object sets still view it.", shown);
    return Error::Fail(Error::kTemporaryStillOpen);
  }
  // Values of global attributes go with the objects, else selections on
  // them would return dead oids.
  if (globals && count > 0) {
    // This runs while the entry still exists, because ResetObjAttr is given t and the object
    // bitmap is still needed to find the objects.
    Bitmap::Iterator it(objects, t->GetObjects());
    while (it.NextBit_NoLock() != 0) {
      if (!ResetObjAttr(tx, GLOBAL_TYPE, t, it.Current())) return false;
    }
    if (it.Failed()) return false;
  }
  // Read now because DropTypeEntry_NoLock deletes the holder, after which t must not be used.
  const bool edge = t->IsEdge();
  if (!DropTypeEntry_NoLock(tx, type, t)) return false;
  if (edge) {
    // The count is made signed before it is negated, so 5 removed edges add -5; negating the
    // unsigned value would give a huge positive number.
    AddEdges(-static_cast<int64_t>(count));
  } else {
    AddNodes(-static_cast<int64_t>(count));
  }
  return true;
}

// Shared by RemoveType_NoLock and by the failure path of NewEdgeType_NoLock, so it must cope with
// an entry whose structures are only partly there. On success data is gone and the caller may not
// touch it again.
bool GraphImpl::DropTypeEntry_NoLock(Tx* tx, uint64_t type, Schema::TypeData* data) {
  // Taken out first, since Remove deletes the holder that stores it.
  const uint64_t objects = data->GetObjects();
  // The id itself tells which collection holds the entry: ids with SESSION_ID_BIT live in the
  // session's catalogue, the others in the persistent one.
  CachedCollection<Schema::TypeData>* types =
      (type & SESSION_ID_BIT) != 0 ? tx->GetSchema()->GetTypes() : schema_->GetTypes();
  // The holder is deleted as removed: its edge structures give back their
  // storage.
  if (!types->Remove(type)) {
    // A failure that left no errno is reported as an unknown type; a code already set is kept.
    if (errno == 0) Error::Set(Error::kInvalidType);
    return false;
  }
  OidGenerator* generator = schema_->GetOidGenerator();
  // The object bitmap lives in the generator's store, not in the holder, so it has to be destroyed
  // separately. An entry without one has kNone here.
  if (objects != Bitmap::kNone) generator->GetObjectStore()->Destroy_NoLock(objects);
  // Every block of the type, so that no backup names a type that is gone.
  generator->ClearOwner(type);
  return true;
}

}  // namespace kuvcore
