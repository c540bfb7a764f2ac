// GraphImpl: the node and edge operations: creating nodes and edges,
// dropping objects, their types and an edge's ends.
#include "core/graph/graph_impl.h"

#include <cerrno>
#include <string>

#include "core/base/error.h"
#include "core/base/trace.h"
#include "core/index/bitmap.h"
#include "core/structures/edge_clusters.h"
#include "core/structures/elink.h"
#include "core/structures/oid_generator.h"

namespace kuvcore {

namespace {

// Casts to the exact type that the %llu formats and the KUVTRACE_U64 arguments are written for;
// uint64_t is a different type on some platforms, and a variable argument list does not convert
// it.
unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

// Takes the exclusive lock and leaves the checks to NewNode_NoLock. Its early returns come back
// here, so they can skip neither Unlock nor the closing trace record. The result is 0 when the
// lock is not obtained or the node is not created.
uint64_t GraphImpl::NewNode(Tx* tx, uint64_t type) {
  KUVTRACE_BEGIN(trace::kGraphNewNode, KUVTRACE_PTR, static_cast<void*>(this), KUVTRACE_PTR,
                 static_cast<void*>(tx), KUVTRACE_U64, U(type), KUVTRACE_END);
  uint64_t oid = 0;
  if (LockX(tx)) {
    oid = NewNode_NoLock(tx, type);
    Unlock(tx);
  }
  KUVTRACE_RETURN(trace::kGraphNewNode, KUVTRACE_U64, U(oid), KUVTRACE_END);
  return oid;
}

// The caller must already hold the exclusive lock. A missing type and an edge type are refused
// with the same error code, kInvalidType; just the log text tells them apart.
uint64_t GraphImpl::NewNode_NoLock(Tx* tx, uint64_t type) {
  Schema::TypeData* t = GetTypeData(tx, type);
  if (t == nullptr || t->IsEdge()) {
    LogFormat(LogLevel::kSevere,
              t == nullptr ? L"The type (%llu) can not be used for a new node because it does not exist."
                           : L"A new node of the type (%llu) can not be created because it is not a node type.",
              U(type));
    // The comma expression sets the error first and then yields 0, the value that stands for no
    // object.
    return Error::Set(Error::kInvalidType), 0;
  }
  // The allocation edges take too, so that its refusals hold for both.
  const uint64_t oid = tx->GetSchema()->NewObject(t);
  if (oid == 0) return 0;
  // Counted after the oid is known to be non-zero, so a refused allocation leaves the node count
  // as it was.
  AddNodes(1);
  return oid;
}

uint64_t GraphImpl::NewEdge(Tx* tx, uint64_t tail, uint64_t head, uint64_t type) {
  KUVTRACE_BEGIN(trace::kGraphNewEdge, KUVTRACE_PTR, static_cast<void*>(this), KUVTRACE_PTR,
                 static_cast<void*>(tx), KUVTRACE_U64, U(tail), KUVTRACE_U64, U(head), KUVTRACE_U64, U(type),
                 KUVTRACE_END);
  uint64_t oid = 0;
  if (LockX(tx)) {
    oid = NewEdge_NoLock(tx, tail, head, type);
    Unlock(tx);
  }
  KUVTRACE_RETURN(trace::kGraphNewEdge, KUVTRACE_U64, U(oid), KUVTRACE_END);
  return oid;
}

// Checks the tail, then the head, then the type, so with several bad arguments the error names the
// first in that order. The two CheckObj_NoLock calls also fill tailType and headType, which the
// restricted check below needs.
uint64_t GraphImpl::NewEdge_NoLock(Tx* tx, uint64_t tail, uint64_t head, uint64_t type) {
  uint64_t tailType = 0;
  uint64_t headType = 0;
  if (!CheckObj_NoLock(tx, tail, tailType, true)) {
    LogFormat(LogLevel::kSevere, L"Invalid source node (%llu) for a new edge.", U(tail));
    return Error::Set(Error::kInvalidSource), 0;
  }
  if (!CheckObj_NoLock(tx, head, headType, true)) {
    LogFormat(LogLevel::kSevere, L"Invalid destination node (%llu) for a new edge.", U(head));
    return Error::Set(Error::kInvalidDestination), 0;
  }
  Schema::TypeData* t = GetTypeData(tx, type);
  if (t == nullptr || !t->IsEdge()) {
    LogFormat(LogLevel::kSevere, t == nullptr ? L"The edge type %llu does not exist." : L"The type %llu is not an edge type.",
              U(type));
    return Error::Set(Error::kInvalidType), 0;
  }
  // A restricted type fixes the node type of both ends. With tail type 5 and head type 7, a tail
  // of type 5 and a head of type 5 pass the first test and fail the second with
  // kInvalidDestination.
  if (t->IsRestricted()) {
    if (tailType != t->GetTailType()) {
      LogFormat(LogLevel::kSevere, L"The source node %llu is not valid for this restricted edge type.", U(tail));
      return Error::Set(Error::kInvalidSource), 0;
    }
    if (headType != t->GetHeadType()) {
      LogFormat(LogLevel::kSevere, L"The destination node %llu is not valid for this restricted edge type.",
                U(head));
      return Error::Set(Error::kInvalidDestination), 0;
    }
  }
  return CreateEdge_NoLock(tx, t, tail, head);
}

// The shared last step of both ways to create an edge. It does not check the ends or the type, so
// callers must have done that. The edge count rises only after the ends are stored.
uint64_t GraphImpl::CreateEdge_NoLock(Tx* tx, Schema::TypeData* type, uint64_t tail, uint64_t head) {
  const uint64_t edge = tx->GetSchema()->NewObject(type);
  if (edge == 0) return 0;
  // The new oid already belongs to the type's objects here, so a failure has to take it out again.
  // The errno of the failure is kept across that Reset_NoLock, which could overwrite it.
  if (!SetEdgeData(tx, type, edge, tail, head)) {
    // The oid stays used; the edge never was.
    const int code = errno;
    schema_->GetOidGenerator()->GetObjectStore()->Reset_NoLock(type->GetObjects(), edge);
    errno = code;
    return 0;
  }
  AddEdges(1);
  return edge;
}

uint64_t GraphImpl::NewEdge(Tx* tx, uint64_t tailAttribute, Value& tailValue, uint64_t headAttribute,
                            Value& headValue, uint64_t type) {
  KUVTRACE_BEGIN(trace::kGraphNewEdgeByValues, KUVTRACE_PTR, static_cast<void*>(this), KUVTRACE_PTR,
                 static_cast<void*>(tx), KUVTRACE_U64, U(tailAttribute), KUVTRACE_VALUE, &tailValue, KUVTRACE_U64,
                 U(headAttribute), KUVTRACE_VALUE, &headValue, KUVTRACE_U64, U(type), KUVTRACE_END);
  uint64_t oid = 0;
  if (LockX(tx)) {
    oid = NewEdgeByValues_NoLock(tx, tailAttribute, tailValue, headAttribute, headValue, type);
    Unlock(tx);
  }
  KUVTRACE_RETURN(trace::kGraphNewEdgeByValues, KUVTRACE_U64, U(oid), KUVTRACE_END);
  return oid;
}

// Finds the ends by attribute value instead of by oid. Both attributes, the edge type and its
// restrictions are checked before the first lookup, so a bad schema argument costs no search.
// Index 0 is the source and 1 the destination in ends, required and found alike; the loops depend
// on that order.
uint64_t GraphImpl::NewEdgeByValues_NoLock(Tx* tx, uint64_t tailAttribute, Value& tailValue,
                                           uint64_t headAttribute, Value& headValue, uint64_t type) {
  struct End {
    uint64_t id;
    const Value& value;
    Schema::AttrData* data;
    const wchar_t* name;  // "source" or "destination"
    const wchar_t* invalid;
    unsigned code;
  };
  End ends[2] = {
      {tailAttribute, tailValue, GetAttrData(tx, tailAttribute), L"source",
       L"Invalid source attribute (%llu) for a new edge.", Error::kInvalidSource},
      {headAttribute, headValue, GetAttrData(tx, headAttribute), L"destination",
       L"Invalid destination attribute (%llu) for a new edge.", Error::kInvalidDestination},
  };
  for (const End& e : ends) {
    if (e.data == nullptr) {
      LogFormat(LogLevel::kSevere, e.invalid, U(e.id));
      return Error::Set(e.code), 0;
    }
    if (e.data->IsMap()) {
      LogFormat(LogLevel::kSevere, L"The %ls attribute (%llu) for a new edge is not a link.", e.name, U(e.id));
      return Error::Set(Error::kInvalidAttribute), 0;
    }
    // Kind 0 is the one the message calls BASIC. It is refused with kNotIndexed, since the end has
    // to be found from its value.
    if (e.data->GetKind() == 0) {
      LogFormat(LogLevel::kSevere, L"The %ls attribute (%llu) for a new edge is BASIC.", e.name, U(e.id));
      return Error::Set(Error::kNotIndexed), 0;
    }
  }
  Schema::TypeData* t = GetTypeData(tx, type);
  if (t == nullptr || !t->IsEdge()) {
    LogFormat(LogLevel::kSevere,
              t == nullptr ? L"Invalid edge type (%llu) for a new edge."
                           : L"The given edge type (%llu) for a new edge is not an edge type.",
              U(type));
    return Error::Set(Error::kInvalidType), 0;
  }
  if (t->IsRestricted()) {
    // The owner type of an attribute stands in for the node's type, so the restriction is tested
    // without an object. With required types 5 and 7 and two attributes owned by type 5, the loop
    // passes at i = 0 and fails at i = 1 with kInvalidDestination.
    const uint64_t required[2] = {t->GetTailType(), t->GetHeadType()};
    for (int i = 0; i < 2; ++i) {
      const uint64_t owner = ends[i].data->GetOwner();
      if (owner != required[i]) {
        LogFormat(LogLevel::kSevere,
                  L"The %ls attribute type %llu is not the required type (%llu) for a new edge of the %llu restricted "
                  L"edge type.",
                  ends[i].name, U(owner), U(required[i]), U(type));
        return Error::Set(ends[i].code), 0;
      }
    }
  }
  uint64_t found[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    // Two outcomes are kept apart: false means the lookup itself failed and no further error is
    // set here, while true with found[i] still 0 means that no object holds the value.
    if (!FindHolder_NoLock(ends[i].data, ends[i].value, found[i])) return 0;
    if (found[i] == 0) {
      LogFormat(LogLevel::kSevere, L"The %ls object (attribute %llu , value %s) for a new edge does not exist.",
                ends[i].name, U(ends[i].id), ShowValue(ends[i].value).c_str());
      return Error::Set(ends[i].code), 0;
    }
  }
  // The objects found must be live nodes, as NewEdge's ends are: an edge
  // or a stale holder never becomes an end.
  for (int i = 0; i < 2; ++i) {
    // The type is needed by the call but not compared again; for a restricted edge type the
    // attribute's owner was matched above.
    uint64_t ignored = 0;
    if (!CheckObj_NoLock(tx, found[i], ignored, true)) {
      LogFormat(LogLevel::kSevere,
                i == 0 ? L"Invalid source node (%llu) for a new edge." : L"Invalid destination node (%llu) for a new edge.",
                U(found[i]));
      return Error::Set(ends[i].code), 0;
    }
  }
  return CreateEdge_NoLock(tx, t, found[0], found[1]);
}

bool GraphImpl::Drop(Tx* tx, uint64_t oid) {
  KUVTRACE_BEGIN(trace::kGraphDrop, KUVTRACE_PTR, static_cast<void*>(this), KUVTRACE_PTR,
                 static_cast<void*>(tx), KUVTRACE_U64, U(oid), KUVTRACE_END);
  bool ok = false;
  if (LockX(tx)) {
    ok = Drop_NoLock(tx, oid);
    Unlock(tx);
  }
  KUVTRACE_RETURN(trace::kGraphDrop, KUVTRACE_BOOL, ok ? 1 : 0, KUVTRACE_END);
  return ok;
}

// Passes false where edge creation passes true, because an edge is as valid here as a node. The
// type found by the check then selects the way to drop.
bool GraphImpl::Drop_NoLock(Tx* tx, uint64_t oid) {
  uint64_t type = 0;
  if (!CheckObj_NoLock(tx, oid, type, false)) return false;
  Schema::TypeData* t = GetTypeData(tx, type);
  return t->IsEdge() ? DropEdge_NoLock(tx, oid, type, t) : DropNode_NoLock(tx, oid, type, t);
}

// Works in two phases. Up to the attribute removal a failure returns at once; after it the
// remaining steps all run, and errno reports the first that failed. A tail of 0 means no recorded
// ends: the neighbour and link steps are skipped, but attributes and object still go.
bool GraphImpl::DropEdge_NoLock(Tx* tx, uint64_t edge, uint64_t type, Schema::TypeData* data) {
  Edge ends;
  if (!GetEdge_NoLock(edge, data, ends)) return false;
  const bool recorded = ends.tail != 0;
  // The neighbour count comes before the first write: a count that fails
  // leaves the edge whole, where taking it for 0 would leave a stale
  // neighbour.
  bool last = false;
  if (recorded && data->HasNeighbors()) {
    // Only a count of exactly 1 matters, so a limit of 2 is enough. A result of 1 means this edge
    // is the last between its ends and the neighbour entries must go; 2 means another edge still
    // needs them.
    const uint64_t n = CountEdges_NoLock(tx, ends.tail, ends.head, type, 2);
    if (n == ~uint64_t{0}) return false;
    last = n == 1;
  }
  if (!ResetObjAttr(tx, type, data, edge)) return false;
  bool ok = true;
  int code = 0;
  if (last && !UnsetNeighbors(data, ends)) code = errno, ok = false;
  // The test of ok stands last so that UnsetEdgeData runs even after a neighbour failure, while
  // code keeps the earlier errno.
  if (recorded && !UnsetEdgeData(data, edge, ends) && ok) code = errno, ok = false;
  // Cleared so that a false from Reset_NoLock can be read: with errno still 0 the edge was not in
  // the set, which leaves the count alone and is no failure; any other errno is one.
  errno = 0;
  if (schema_->GetOidGenerator()->GetObjectStore()->Reset_NoLock(data->GetObjects(), edge)) {
    AddEdges(-1);
  } else if (errno != 0 && ok) {
    code = errno;
    ok = false;
  }
  if (!ok) errno = code;
  return ok;
}

// Drops the edges that end at the node before the node itself, going through the edge types and
// both links of each. A failure stops the walk, and edges dropped before it are not put back here.
bool GraphImpl::DropNode_NoLock(Tx* tx, uint64_t node, uint64_t type, Schema::TypeData* data) {
  SchemaTx::Iterator<Schema::TypeData> types(tx->GetSchema()->GetTypes(), schema_->GetTypes());
  uint64_t id = 0;
  while (types.HasNext()) {
    Schema::TypeData* u = types.Next(id);
    if (!u->IsEdge()) continue;
    // A directed loop is listed under the node in both links. Dropping it during the tails walk
    // also takes it out of heads, so the second walk does not meet it again.
    for (ELink* link : {u->GetTails(), u->GetHeads()}) {
      if (link == nullptr) return Error::Fail(Error::kNullPointer);
      ELink::Iterator it(link, node);
      if (it.Failed()) return false;
      // The next member is fetched before the drop takes the current one
      // out of the set being walked.
      for (uint64_t e = it.Current(); e != Bitmap::kNone;) {
        const uint64_t next = it.Next();
        if (!DropEdge_NoLock(tx, e, id, u)) return false;
        e = next;
      }
      // Asked again after the loop so that a broken walk is not taken for a finished one; going on
      // would remove a node that edges may still name.
      if (it.Failed()) return false;
    }
  }
  // The node is counted out only once it goes.
  if (!ResetObjAttr(tx, type, data, node)) return false;
  errno = 0;
  if (!schema_->GetOidGenerator()->GetObjectStore()->Reset_NoLock(data->GetObjects(), node)) {
    // Stricter than DropEdge_NoLock: a node that was not in its type's set is an error here,
    // reported as kInvalidObject when errno gives no other cause.
    return errno == 0 ? Error::Fail(Error::kInvalidObject) : false;
  }
  AddNodes(-1);
  return true;
}

uint64_t GraphImpl::GetObjectType(Tx* tx, uint64_t oid) {
  KUVTRACE_BEGIN(trace::kGraphGetObjectType, KUVTRACE_PTR, static_cast<void*>(this), KUVTRACE_PTR,
                 static_cast<void*>(tx), KUVTRACE_U64, U(oid), KUVTRACE_END);
  uint64_t type = 0;
  if (LockS(tx)) {
    // Set back to 0 because the failed check may have written to type, and 0 is the answer for no
    // valid object.
    if (!CheckObj_NoLock(tx, oid, type, false)) type = 0;
    Unlock(tx);
  }
  KUVTRACE_RETURN(trace::kGraphGetObjectType, KUVTRACE_U64, U(type), KUVTRACE_END);
  return type;
}

// Needs just the shared lock. A node's oid is refused with kInvalidType. When the lock, the object
// check or the edge test fails, ends keeps what the caller had in it.
bool GraphImpl::GetEdge(Tx* tx, uint64_t edge, Edge& ends) {
  KUVTRACE_BEGIN(trace::kGraphGetEdge, KUVTRACE_PTR, static_cast<void*>(this), KUVTRACE_PTR,
                 static_cast<void*>(tx), KUVTRACE_U64, U(edge), KUVTRACE_PTR, static_cast<void*>(&ends),
                 KUVTRACE_END);
  bool ok = false;
  if (LockS(tx)) {
    uint64_t type = 0;
    if (CheckObj_NoLock(tx, edge, type, false)) {
      Schema::TypeData* t = GetTypeData(tx, type);
      if (!t->IsEdge()) {
        LogFormat(LogLevel::kSevere, L"Can not get the edge %llu because it is not an edge.", U(edge));
        Error::Set(Error::kInvalidType);
      } else {
        ok = GetEdge_NoLock(edge, t, ends);
      }
    }
    Unlock(tx);
  }
  KUVTRACE_RETURN(trace::kGraphGetEdge, KUVTRACE_BOOL, ok ? 1 : 0, KUVTRACE_END);
  return ok;
}

// Takes no lock itself, since GetEdge locks and unlocks. For an edge from 4 to 6, node 4 gives 6,
// node 6 gives 4, and node 5 gives 0 with kInvalidEdge. A loop from 4 to 4 gives 4.
uint64_t GraphImpl::GetEdgePeer(Tx* tx, uint64_t edge, uint64_t node) {
  KUVTRACE_BEGIN(trace::kGraphGetEdgePeer, KUVTRACE_PTR, static_cast<void*>(this), KUVTRACE_PTR,
                 static_cast<void*>(tx), KUVTRACE_U64, U(edge), KUVTRACE_U64, U(node), KUVTRACE_END);
  uint64_t peer = 0;
  Edge ends;
  if (GetEdge(tx, edge, ends)) {
    if (ends.tail == node) {
      peer = ends.head;
    } else if (ends.head == node) {
      peer = ends.tail;
    } else {
      LogFormat(LogLevel::kSevere, L"Incorrect edge (%llu) or node (%llu) to get the peer.", U(edge), U(node));
      Error::Set(Error::kInvalidEdge);
    }
  }
  KUVTRACE_RETURN(trace::kGraphGetEdgePeer, KUVTRACE_U64, U(peer), KUVTRACE_END);
  return peer;
}

// Returns ~0 for a failure, because 0 is a valid count; callers must test for it before using the
// number.
uint64_t GraphImpl::CountEdges_NoLock(Tx* tx, uint64_t tail, uint64_t head, uint64_t type, uint32_t limit) {
  EdgeSet set;
  if (!FindEdgeSet_NoLock(tx, tail, head, type, limit, set)) return ~uint64_t{0};
  if (set.bitmap == Bitmap::kNone) return 0;
  errno = 0;
  uint64_t n = set.store->Count(set.bitmap);
  // Saved before Destroy_NoLock can change it. A count of 0 is a failure only together with a
  // non-zero errno.
  const int code = errno;
  // An owned set was made for this call and is released here; one that is not owned must stay.
  if (set.owned) set.store->Destroy_NoLock(set.bitmap);
  if (n == 0 && code != 0) {
    errno = code;
    return ~uint64_t{0};
  }
  return n;
}

// Removes the edge from the links and then blanks its cluster entry. All three steps run even if
// one fails, as the call stands before ok in each expression.
bool GraphImpl::UnsetEdgeData(Schema::TypeData* type, uint64_t edge, const Edge& ends) {
  ELink* tails = type->GetTails();
  ELink* heads = type->GetHeads();
  EdgeClusters* clusters = type->GetClusters();
  if (tails == nullptr || heads == nullptr || clusters == nullptr) return Error::Fail(Error::kNullPointer);
  // Reset is false with errno 0 for a key without a set: nothing to take.
  auto reset = [](ELink* link, uint64_t member, uint64_t key) {
    return link->Reset(member, key) || errno == 0;
  };
  const bool directed = type->IsDirected();
  bool ok = reset(tails, edge, ends.tail);
  // A directed edge from 4 to 6 leaves tails under 4 and heads under 6. An undirected one leaves
  // tails under both 4 and 6. A loop on 4 leaves tails and heads under 4, directed or not.
  if (directed || ends.tail == ends.head) {
    ok = reset(heads, edge, ends.head) && ok;
  } else {
    ok = reset(tails, edge, ends.head) && ok;
  }
  Edge none;
  ok = clusters->Set(edge, &none) && ok;
  return ok;
}

// To be called only when the last edge between the two ends goes. For a directed edge from 4 to 6
// it takes 6 from the out set of 4 and 4 from the in set of 6; an undirected type keeps both
// entries in the out link.
bool GraphImpl::UnsetNeighbors(Schema::TypeData* type, const Edge& ends) {
  ELink* out = type->GetOutNeighbors();
  ELink* in = type->IsDirected() ? type->GetInNeighbors() : out;
  if (out == nullptr || in == nullptr) return Error::Fail(Error::kNullPointer);
  bool ok = out->Reset(ends.head, ends.tail) || errno == 0;
  ok = (in->Reset(ends.tail, ends.head) || errno == 0) && ok;
  return ok;
}

}  // namespace kuvcore
