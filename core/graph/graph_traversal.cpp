// GraphImpl: the traversal and edge queries: the neighbours and the edges of
// a node or of a set of nodes, one edge and the edges between two nodes.
// All run under the shared lock over one edge type's relations (tails,
// heads, materialised neighbours) and its edge clusters.
//
// Which relation a walk of edges reads: heads for a directed type unless
// the direction is outgoing (2), tails otherwise; an undirected type keeps
// every incident edge in tails (a loop also once in heads). The peer of an
// edge seen from the node: for a directed type its head when outgoing, else
// its tail; for an undirected one the end that is not the node (a loop
// gives the node). Materialised neighbours: the in-neighbour relation for a
// directed type asked ingoing (1), the out-neighbour relation otherwise.
//
// Results: a node's own stored set (its materialised neighbours, its edges)
// is handed out as a registered view; everything built by a walk is a new
// bitmap of the session's temporary store, its clusters gathered first
// (ClusterAccumulator, spilling to the session's temporary structures) and
// written once. A set given to the set forms must come from a session of
// this database: only then is what they read under this database's lock.
#include "core/graph/graph_impl.h"

#include <cerrno>
#include <memory>
#include <new>

#include "core/base/error.h"
#include "core/base/trace.h"
#include "core/graph/objects.h"
#include "core/index/bitmap.h"
#include "core/index/cluster_accumulator.h"
#include "core/structures/edge_clusters.h"
#include "core/structures/elink.h"

namespace kuvcore {

namespace {

unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }
void* P(const void* p) { return const_cast<void*>(p); }

ELink* WalkRelation(const Schema::TypeData* t, int direction) {
  return t->IsDirected() && direction != Graph::Outgoing ? t->GetHeads() : t->GetTails();
}

ELink* NeighborRelation(const Schema::TypeData* t, int direction) {
  return t->IsDirected() && direction == Graph::Ingoing ? t->GetInNeighbors() : t->GetOutNeighbors();
}

uint64_t PeerOf(const Schema::TypeData* t, const Graph::Edge& ends, uint64_t node, int direction) {
  if (t->IsDirected()) return direction == Graph::Outgoing ? ends.head : ends.tail;
  return ends.tail == node ? ends.head : ends.tail;
}

// A node's set in a relation: its id (kNone when it has none) into id;
// false with errno when the relation could not be read.
bool SetOf(ELink* relation, uint64_t node, uint64_t& id) {
  errno = 0;
  id = relation->GetBitmap(node, nullptr);
  return id != Bitmap::kNone || errno == 0;
}

}  // namespace

// ---- shared steps -------------------------------------------------------------

Schema::TypeData* GraphImpl::EdgeTypeOf(Tx* tx, uint64_t type, const wchar_t* missing, const wchar_t* notEdge) {
  Schema::TypeData* t = GetTypeData(tx, type);
  if (t == nullptr || !t->IsEdge()) {
    LogFormat(LogLevel::kSevere, t == nullptr ? missing : notEdge, U(type));
    return Error::Set(Error::kInvalidType), nullptr;
  }
  if (t->GetTails() == nullptr || t->GetHeads() == nullptr || t->GetClusters() == nullptr ||
      (t->HasNeighbors() && (t->GetOutNeighbors() == nullptr || (t->IsDirected() && t->GetInNeighbors() == nullptr)))) {
    return Error::Set(Error::kNullPointer), nullptr;  // structures not open
  }
  return t;
}

bool GraphImpl::CheckNodeSet(Tx* tx, Objects* nodes, const char* query) {
  if (nodes == nullptr) return Error::Fail(Error::kNullPointer);
  // Another database's set is not under this lock, and its temporary store
  // is not this database's.
  Tx* owner = dynamic_cast<Tx*>(nodes->GetSession());
  if (owner == nullptr || owner->GetTxLock() != tx->GetTxLock()) {
    LogFormat(LogLevel::kSevere, L"The %s failed because the set of nodes belongs to another database.", query);
    return Error::Fail(Error::kInvalidArgument);
  }
  return true;
}

bool GraphImpl::CollectPeers(Schema::TypeData* t, uint64_t node, int direction, bool firstOnly,
                             ClusterAccumulator& peers) {
  ELink* relation = WalkRelation(t, direction);
  uint64_t id = Bitmap::kNone;
  if (!SetOf(relation, node, id)) return false;
  if (id == Bitmap::kNone) return true;
  Bitmap::Clusters clusters(relation->GetBitmapStore(), id);
  Edge ends;
  uint32_t bits = 0;
  for (uint32_t base = clusters.Next_NoLock(bits); base != Bitmap::kNoBase; base = clusters.Next_NoLock(bits)) {
    while (bits != 0) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(bits));
      bits &= bits - 1;
      const uint64_t edge = uint64_t{base} * 32 + bit;
      if (!GetEdge_NoLock(edge, t, ends)) return false;
      const uint64_t peer = PeerOf(t, ends, node, direction);
      if (peer != 0 && !peers.Set(peer)) return false;  // 0: a slot without ends
      if (firstOnly) return true;
    }
  }
  return !clusters.Failed();
}

// ---- neighbours ---------------------------------------------------------------------

Objects* GraphImpl::Neighbors(Tx* tx, uint64_t node, uint64_t type, int direction, bool firstOnly) {
  KUVTRACE_BEGIN(trace::kGraphNeighbors, KUVTRACE_PTR, P(this), KUVTRACE_PTR, P(tx), KUVTRACE_U64, U(node),
                 KUVTRACE_U64, U(type), KUVTRACE_I32, direction, KUVTRACE_BOOL, firstOnly ? 1 : 0, KUVTRACE_END);
  Objects* result = nullptr;
  if (LockS(tx)) {
    result = Neighbors_NoLock(tx, node, type, direction, firstOnly);
    Unlock(tx);
  }
  KUVTRACE_RETURN(trace::kGraphNeighbors, KUVTRACE_PTR, P(result), KUVTRACE_END);
  return result;
}

Objects* GraphImpl::Neighbors_NoLock(Tx* tx, uint64_t node, uint64_t type, int direction, bool firstOnly) {
  uint64_t nodeType = 0;
  if (!CheckObj_NoLock(tx, node, nodeType, true)) {
    LogFormat(LogLevel::kSevere, L"Neighbors failed because the node (%llu) is not valid.", U(node));
    return Error::Set(Error::kInvalidNode), nullptr;
  }
  Schema::TypeData* t = EdgeTypeOf(tx, type, L"Neighbors failed because the edgetype (%llu) does not exist.",
                                   L"Neighbors failed because the edgetype (%llu) is not an edge type.");
  if (t == nullptr) return nullptr;
  if (t->HasNeighbors()) {
    ELink* relation = NeighborRelation(t, direction);
    uint64_t id = Bitmap::kNone;
    if (!SetOf(relation, node, id)) return nullptr;
    if (id == Bitmap::kNone) return NewResultSet(tx, nullptr, Bitmap::kNone);
    return NewResultSet(tx, relation->GetBitmapStore(), id);
  }
  ClusterAccumulator peers(tx->GetSessionPool(), tx->GetStructureMngr());
  if (!CollectPeers(t, node, direction, firstOnly, peers)) return nullptr;
  return AccumulatedSet(tx, peers);
}

Objects* GraphImpl::Neighbors(Tx* tx, Objects* nodes, uint64_t type, int direction, bool firstOnly) {
  KUVTRACE_BEGIN(trace::kGraphNeighborsSet, KUVTRACE_PTR, P(this), KUVTRACE_PTR, P(tx), KUVTRACE_PTR, P(nodes),
                 KUVTRACE_U64, U(type), KUVTRACE_I32, direction, KUVTRACE_BOOL, firstOnly ? 1 : 0, KUVTRACE_END);
  Objects* result = nullptr;
  if (LockS(tx)) {
    result = WalkSet(tx, nodes, type, direction, firstOnly, false);
    Unlock(tx);
  }
  KUVTRACE_RETURN(trace::kGraphNeighborsSet, KUVTRACE_PTR, P(result), KUVTRACE_END);
  return result;
}

// ---- edges of a node or a set ------------------------------------------------------------

Objects* GraphImpl::Explode(Tx* tx, uint64_t node, uint64_t type, int direction) {
  KUVTRACE_BEGIN(trace::kGraphExplode, KUVTRACE_PTR, P(this), KUVTRACE_PTR, P(tx), KUVTRACE_U64, U(node),
                 KUVTRACE_U64, U(type), KUVTRACE_I32, direction, KUVTRACE_END);
  Objects* result = nullptr;
  if (LockS(tx)) {
    uint64_t nodeType = 0;
    Schema::TypeData* t = nullptr;
    if (!CheckObj_NoLock(tx, node, nodeType, true)) {
      LogFormat(LogLevel::kSevere, L"Explode failed because the node (%llu) is not valid", U(node));
      Error::Set(Error::kInvalidNode);
    } else if ((t = EdgeTypeOf(tx, type, L"Explode failed because the edgetype (%llu) does not exist.",
                               L"Explode failed because the edgetype (%llu) is not an edge type.")) != nullptr) {
      ELink* relation = WalkRelation(t, direction);
      uint64_t id = Bitmap::kNone;
      // No set: an empty view.
      if (SetOf(relation, node, id)) result = NewResultSet(tx, relation->GetBitmapStore(), id);
    }
    Unlock(tx);
  }
  KUVTRACE_RETURN(trace::kGraphExplode, KUVTRACE_PTR, P(result), KUVTRACE_END);
  return result;
}

Objects* GraphImpl::Explode(Tx* tx, Objects* nodes, uint64_t type, int direction) {
  KUVTRACE_BEGIN(trace::kGraphExplodeSet, KUVTRACE_PTR, P(this), KUVTRACE_PTR, P(tx), KUVTRACE_PTR, P(nodes),
                 KUVTRACE_U64, U(type), KUVTRACE_I32, direction, KUVTRACE_END);
  Objects* result = nullptr;
  if (LockS(tx)) {
    result = WalkSet(tx, nodes, type, direction, false, true);
    Unlock(tx);
  }
  KUVTRACE_RETURN(trace::kGraphExplodeSet, KUVTRACE_PTR, P(result), KUVTRACE_END);
  return result;
}

Objects* GraphImpl::WalkSet(Tx* tx, Objects* nodes, uint64_t type, int direction, bool firstOnly, bool edges) {
  Schema::TypeData* t =
      edges ? EdgeTypeOf(tx, type, L"The explode failed because the edgetype (%llu) does not exist.",
                         L"The explode failed because the edgetype (%llu) is not an edge type.")
            : EdgeTypeOf(tx, type, L"The neighbors failed because the edgetype (%llu) does not exist.",
                         L"The neighbors failed because the edgetype (%llu) is not an edge type.");
  if (t == nullptr || !CheckNodeSet(tx, nodes, edges ? "explode" : "neighbors")) return nullptr;
  const wchar_t* invalid = edges ? L"The explode failed because the node (%llu) is not valid."
                           : !t->HasNeighbors() ? L"The neighbors failed because the node (%llu) is not valid."
                           : t->IsDirected()
                               ? L"The neighbors with directed edgetype (%llu) failed because the node (%llu) is not valid."
                               : L"The neighbors with edgetype (%llu) failed because the node (%llu) is not valid.";
  const bool namesType = !edges && t->HasNeighbors();
  // Whole stored sets are merged for edges and materialised neighbours;
  // peers are read edge by edge otherwise.
  ELink* merged = edges ? WalkRelation(t, direction) : t->HasNeighbors() ? NeighborRelation(t, direction) : nullptr;

  ClusterAccumulator acc(tx->GetSessionPool(), tx->GetStructureMngr());
  std::unique_ptr<Objects::Iterator> it(nodes->GetIterator());
  if (it == nullptr) return nullptr;
  while (it->HasNext()) {
    const uint64_t node = it->Next();
    uint64_t nodeType = 0;
    if (!CheckObj_NoLock(tx, node, nodeType, true)) {
      if (errno != Error::kInvalidObject) return nullptr;  // a page could not be read
      if (namesType) {
        LogFormat(LogLevel::kSevere, invalid, U(type), U(node));
      } else {
        LogFormat(LogLevel::kSevere, invalid, U(node));
      }
      return Error::Set(Error::kInvalidNode), nullptr;
    }
    if (merged != nullptr) {
      uint64_t id = Bitmap::kNone;
      if (!SetOf(merged, node, id)) return nullptr;
      if (id != Bitmap::kNone && !acc.AddBitmap(merged->GetBitmapStore(), id)) return nullptr;
      continue;
    }
    if (!CollectPeers(t, node, direction, firstOnly, acc)) return nullptr;
  }
  if (it->Failed()) return nullptr;
  return AccumulatedSet(tx, acc);
}

// ---- edges between two nodes ------------------------------------------------------------------

bool GraphImpl::FindEdge(Tx* tx, uint64_t tail, uint64_t head, uint64_t type, bool alsoReversed, uint64_t& edge) {
  KUVTRACE_BEGIN(trace::kGraphFindEdge, KUVTRACE_PTR, P(this), KUVTRACE_PTR, P(tx), KUVTRACE_U64, U(tail),
                 KUVTRACE_U64, U(head), KUVTRACE_U64, U(type), KUVTRACE_BOOL, alsoReversed ? 1 : 0, KUVTRACE_PTR,
                 P(&edge), KUVTRACE_END);
  edge = 0;
  bool ok = LockS(tx);
  if (ok) {
    ok = FindEdge_NoLock(tx, tail, head, type, alsoReversed, edge);
    Unlock(tx);
  }
  KUVTRACE_RETURN(trace::kGraphFindEdge, KUVTRACE_BOOL, ok ? 1 : 0, KUVTRACE_U64, U(edge), KUVTRACE_END);
  return ok;
}

bool GraphImpl::FindEdge_NoLock(Tx* tx, uint64_t tail, uint64_t head, uint64_t type, bool alsoReversed,
                                uint64_t& edge) {
  uint64_t endType = 0;
  if (!CheckObj_NoLock(tx, tail, endType, true)) {
    LogFormat(LogLevel::kSevere, L"Can not find the edge because the source node (%llu) is not valid.", U(tail));
    return Error::Fail(Error::kInvalidSource);
  }
  if (!CheckObj_NoLock(tx, head, endType, true)) {
    LogFormat(LogLevel::kSevere, L"Can not find the edge because the destination node (%llu) is not valid.",
              U(head));
    return Error::Fail(Error::kInvalidDestination);
  }
  Schema::TypeData* t =
      EdgeTypeOf(tx, type, L"Can not find the edge because the edge type (%llu) does not exist.",
                 L"Can not find the edge because the given edge type (%llu) is not an edge type.");
  if (t == nullptr) return false;
  ELink* tails = t->GetTails();
  ELink* heads = t->GetHeads();
  if (!t->IsDirected() && tail == head) {
    // The node's smallest loop.
    uint64_t first = Bitmap::kNone;
    errno = 0;
    if (heads->Exists(tail, &first)) {
      if (first != Bitmap::kNone) edge = first;
      return true;
    }
    return errno == 0;
  }
  ELink* b = t->IsDirected() ? heads : tails;
  // The first edge in both the tail's set in a and the head's set in b.
  auto common = [&](ELink* a, uint64_t from, ELink* other, uint64_t to, uint64_t& found) {
    found = Bitmap::kNone;
    uint64_t ida = Bitmap::kNone;
    uint64_t idb = Bitmap::kNone;
    if (!SetOf(a, from, ida) || !SetOf(other, to, idb)) return false;
    if (ida == Bitmap::kNone || idb == Bitmap::kNone) return true;
    errno = 0;
    found = a->GetBitmapStore()->FindCommon(ida, other->GetBitmapStore(), idb);
    return found != Bitmap::kNone || errno == 0;
  };
  uint64_t found = Bitmap::kNone;
  if (!common(tails, tail, b, head, found)) return false;
  if (found == Bitmap::kNone && t->IsDirected() && alsoReversed && !common(tails, head, heads, tail, found)) {
    return false;
  }
  if (found != Bitmap::kNone) edge = found;
  return true;
}

Objects* GraphImpl::FindEdges(Tx* tx, uint64_t tail, uint64_t head, uint64_t type, uint32_t limit) {
  KUVTRACE_BEGIN(trace::kGraphFindEdges, KUVTRACE_PTR, P(this), KUVTRACE_PTR, P(tx), KUVTRACE_U64, U(tail),
                 KUVTRACE_U64, U(head), KUVTRACE_U64, U(type), KUVTRACE_U32, static_cast<unsigned>(limit),
                 KUVTRACE_END);
  Objects* result = nullptr;
  if (LockS(tx)) {
    result = FindEdges_NoLock(tx, tail, head, type, limit);
    Unlock(tx);
  }
  KUVTRACE_RETURN(trace::kGraphFindEdges, KUVTRACE_PTR, P(result), KUVTRACE_END);
  return result;
}

Objects* GraphImpl::FindEdges_NoLock(Tx* tx, uint64_t tail, uint64_t head, uint64_t type, uint32_t limit) {
  EdgeSet set;
  if (!FindEdgeSet_NoLock(tx, tail, head, type, limit, set)) return nullptr;
  // None found: a new empty set; an owned bitmap goes to the set, a viewed
  // one (all the loops) is registered.
  return NewResultSet(tx, set.store, set.bitmap);
}

namespace {

// A new bitmap of temp holding the largest limit members of id (which
// holds n > limit); kNone with errno on failure.
uint64_t LargestMembers(Bitmap* store, uint64_t id, uint64_t n, uint32_t limit, Bitmap* temp) {
  const uint64_t copy = temp->Create();
  if (copy == Bitmap::kNone) return Bitmap::kNone;
  Bitmap::Iterator it(store, id);
  uint64_t skip = n - limit;
  bool failed = false;
  while (!failed && it.NextBit_NoLock() != 0) {
    if (skip > 0) {
      --skip;
      continue;
    }
    errno = 0;
    failed = !temp->Set_NoLock(copy, it.Current()) && errno != 0;
  }
  if (failed || it.Failed()) {
    const int code = errno;
    temp->Destroy_NoLock(copy);
    errno = code;
    return Bitmap::kNone;
  }
  return copy;
}

}  // namespace

bool GraphImpl::FindEdgeSet_NoLock(Tx* tx, uint64_t tail, uint64_t head, uint64_t type, uint32_t limit,
                                   EdgeSet& out) {
  out = EdgeSet();
  uint64_t tailType = 0;
  uint64_t headType = 0;
  if (!CheckObj_NoLock(tx, tail, tailType, true)) {
    LogFormat(LogLevel::kSevere, L"Can not find edges because the source node (%llu) is not valid.",
              static_cast<unsigned long long>(tail));
    return Error::Fail(Error::kInvalidSource);
  }
  if (!CheckObj_NoLock(tx, head, headType, true)) {
    LogFormat(LogLevel::kSevere, L"Can not find edges because the destination node (%llu) is not valid.",
              static_cast<unsigned long long>(head));
    return Error::Fail(Error::kInvalidDestination);
  }
  Schema::TypeData* t = GetTypeData(tx, type);
  if (t == nullptr || !t->IsEdge()) {
    LogFormat(LogLevel::kSevere,
              t == nullptr ? L"Can not find edges because the edgetype (%llu) does not exist."
                           : L"Can not find edges because the edgetype (%llu) is not an edge type.",
              static_cast<unsigned long long>(type));
    return Error::Fail(Error::kInvalidType);
  }
  if (limit == 0) return true;
  if (t->IsRestricted() && (tailType != t->GetTailType() || headType != t->GetHeadType())) return true;
  ELink* tails = t->GetTails();
  ELink* heads = t->GetHeads();
  if (tails == nullptr || heads == nullptr) return Error::Fail(Error::kNullPointer);
  Bitmap* temp = tx->GetTempBitmap();
  if (temp == nullptr) return Error::Fail(Error::kNullPointer);
  if (!t->IsDirected() && tail == head) {
    // The node's loops: the largest limit of them.
    uint64_t n = 0;
    const uint64_t loops = heads->GetBitmap(tail, &n);
    if (loops == Bitmap::kNone) return errno == 0;
    if (n <= limit) {
      out.store = heads->GetBitmapStore();
      out.bitmap = loops;
      return true;
    }
    const uint64_t copy = LargestMembers(heads->GetBitmapStore(), loops, n, limit, temp);
    if (copy == Bitmap::kNone) return false;
    out.store = temp;
    out.bitmap = copy;
    out.owned = true;
    return true;
  }
  ELink* b = t->IsDirected() ? heads : tails;
  const uint64_t fromTail = tails->GetBitmap(tail, nullptr);
  if (fromTail == Bitmap::kNone) return errno == 0;
  const uint64_t toHead = b->GetBitmap(head, nullptr);
  if (toHead == Bitmap::kNone) return errno == 0;
  const uint64_t both = Bitmap::DoCombine_NoLock(Bitmap::kIntersection, temp, tails->GetBitmapStore(), fromTail,
                                                 b->GetBitmapStore(), toHead, limit);
  if (both == Bitmap::kNone) return false;
  out.store = temp;
  out.bitmap = both;
  out.owned = true;
  return true;
}

}  // namespace kuvcore
