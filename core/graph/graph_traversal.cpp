// GraphImpl: the traversal and edge queries (neighbours and edges of a node
// or of a set, one edge or the edges between two nodes). The edge-set
// search of FindEdges is built; the other queries fail with code 1 until
// they are.
#include "core/graph/graph_impl.h"

#include <cerrno>

#include "core/base/error.h"
#include "core/index/bitmap.h"
#include "core/structures/elink.h"

namespace kuvcore {

bool GraphImpl::FindEdge(Tx*, uint64_t, uint64_t, uint64_t, bool, uint64_t& edge) {
  edge = 0;
  return NotAvailable("FindEdge");
}

Objects* GraphImpl::FindEdges(Tx*, uint64_t, uint64_t, uint64_t, uint32_t) {
  return NotAvailable("FindEdges"), nullptr;
}

Objects* GraphImpl::Explode(Tx*, uint64_t, uint64_t, int) { return NotAvailable("Explode"), nullptr; }

Objects* GraphImpl::Explode(Tx*, Objects*, uint64_t, int) { return NotAvailable("Explode"), nullptr; }

Objects* GraphImpl::Neighbors(Tx*, uint64_t, uint64_t, int, bool) { return NotAvailable("Neighbors"), nullptr; }

Objects* GraphImpl::Neighbors(Tx*, Objects*, uint64_t, int, bool) { return NotAvailable("Neighbors"), nullptr; }

Objects* GraphImpl::FindEdges_NoLock(Tx* tx, uint64_t tail, uint64_t head, uint64_t type, uint32_t limit) {
  EdgeSet set;
  if (!FindEdgeSet_NoLock(tx, tail, head, type, limit, set)) return nullptr;
  // Seam: the set becomes an object set (owning or viewing it) once object
  // sets exist.
  if (set.owned) set.store->Destroy_NoLock(set.bitmap);
  return NotAvailable("FindEdges"), nullptr;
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
