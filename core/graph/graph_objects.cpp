// GraphImpl: the node and edge operations: creating nodes and edges,
// dropping objects, their types and an edge's ends.
#include "core/graph/graph_impl.h"

#include <cerrno>

#include "core/base/error.h"
#include "core/index/bitmap.h"
#include "core/structures/edge_clusters.h"
#include "core/structures/elink.h"

namespace kuvcore {

uint64_t GraphImpl::NewNode(Tx*, uint64_t) { return NotAvailable("NewNode"), 0; }

uint64_t GraphImpl::GetObjectType(Tx*, uint64_t) { return NotAvailable("GetObjectType"), 0; }

bool GraphImpl::Drop(Tx*, uint64_t) { return NotAvailable("Drop"); }

uint64_t GraphImpl::NewEdge(Tx*, uint64_t, uint64_t, uint64_t) { return NotAvailable("NewEdge"), 0; }

uint64_t GraphImpl::NewEdge(Tx*, uint64_t, Value&, uint64_t, Value&, uint64_t) {
  return NotAvailable("NewEdge"), 0;
}

bool GraphImpl::GetEdge(Tx*, uint64_t, Edge& ends) {
  ends = Edge();
  return NotAvailable("GetEdge");
}

uint64_t GraphImpl::GetEdgePeer(Tx*, uint64_t, uint64_t) { return NotAvailable("GetEdgePeer"), 0; }

uint64_t GraphImpl::NewNode_NoLock(Tx*, uint64_t) { return NotAvailable("NewNode"), 0; }

uint64_t GraphImpl::NewEdge_NoLock(Tx*, uint64_t, uint64_t, uint64_t) { return NotAvailable("NewEdge"), 0; }

uint64_t GraphImpl::NewEdgeByValues_NoLock(Tx*, uint64_t, Value&, uint64_t, Value&, uint64_t) {
  return NotAvailable("NewEdge"), 0;
}

bool GraphImpl::Drop_NoLock(Tx*, uint64_t) { return NotAvailable("Drop"); }

bool GraphImpl::DropEdge_NoLock(Tx*, uint64_t, uint64_t, Schema::TypeData*) { return NotAvailable("Drop"); }

uint64_t GraphImpl::CountEdges_NoLock(Tx* tx, uint64_t tail, uint64_t head, uint64_t type, uint32_t limit) {
  EdgeSet set;
  if (!FindEdgeSet_NoLock(tx, tail, head, type, limit, set)) return ~uint64_t{0};
  if (set.bitmap == Bitmap::kNone) return 0;
  errno = 0;
  uint64_t n = set.store->Count(set.bitmap);
  const int code = errno;
  if (set.owned) set.store->Destroy_NoLock(set.bitmap);
  if (n == 0 && code != 0) {
    errno = code;
    return ~uint64_t{0};
  }
  return n;
}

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
  if (directed || ends.tail == ends.head) {
    ok = reset(heads, edge, ends.head) && ok;
  } else {
    ok = reset(tails, edge, ends.head) && ok;
  }
  Edge none;
  ok = clusters->Set(edge, &none) && ok;
  return ok;
}

bool GraphImpl::UnsetNeighbors(Schema::TypeData* type, const Edge& ends) {
  ELink* out = type->GetOutNeighbors();
  ELink* in = type->IsDirected() ? type->GetInNeighbors() : out;
  if (out == nullptr || in == nullptr) return Error::Fail(Error::kNullPointer);
  bool ok = out->Reset(ends.head, ends.tail) || errno == 0;
  ok = (in->Reset(ends.tail, ends.head) || errno == 0) && ok;
  return ok;
}

}  // namespace kuvcore
