// Bitmap combination: the cluster writes, union, intersection and
// difference into a new bitmap or in place, copies between stores and the
// search for a common element. Merges walk clusters, one word per 32 oids.
#include <cstring>

#include "core/base/error.h"
#include "core/index/bitmap.h"
#include "core/index/bitmap_bits.h"

namespace kuvcore {

using namespace bitmap_block;

namespace {
// Walks clusters in ascending base order and writes results through a Writer, which keeps the L1
// block it last used pinned, with its level-2 parent if there is one, so that neighbouring writes
// skip the descent. The Writer tries that block first, turns to the store's WriteCluster when no
// block covers the base, and relinks a block that moved. New bitmaps are merged cluster by
// cluster, with whole stretches copied where one side is alone; in-place operations change A under
// its pinned node, or build the result aside and hand its blocks over. Cleanup saves errno first,
// so callers see the original failure.
inline unsigned HighBit(uint32_t v) { return 31u - static_cast<unsigned>(__builtin_clz(v)); }

bool ValidOp(int op) {
  return op == Bitmap::kUnion || op == Bitmap::kIntersection || op == Bitmap::kDifference;
}
}  // namespace

// ---- cluster writes -------------------------------------------------------------

void Bitmap::Writer::Drop() {
  if (l1_ != nullptr) store_->UnpinPage(l1_extent_);
  if (up_ != nullptr) store_->UnpinPage(up_extent_);
  l1_ = up_ = nullptr;
  l1_extent_ = up_extent_ = nullptr;
}

void Bitmap::Writer::DropL1() {
  if (l1_ != nullptr) store_->UnpinPage(l1_extent_);
  l1_ = nullptr;
  l1_extent_ = nullptr;
}

// Returns 1 with the L1 block for base pinned, 0 when the tree has no entry for it, and -1 when a
// block cannot be pinned. The level-2 block stays pinned with its key and entry, which Follow and
// the block's limit need. In a level-1 tree the loop does not run: the root is the L1 block and
// up_ stays null.
int Bitmap::Writer::Locate(uint32_t base) {
  const uint8_t level = node_->Level();
  if (level == 0) return 0;
  // The shortcut holds for level 2 alone: in a taller tree, a key missing from this block may lie
  // under another level-2 block, so the search must start at the root again.
  if (up_ != nullptr && level == 2) {
    // The root of a level-2 tree stays pinned: one lookup in it.
    DropL1();
    const uint64_t key = KeyAt(base, 2);
    const int32_t i = FindL2Plus(up_, up_n_, key);
    if (i < 0) return 0;
    entry_ = static_cast<uint32_t>(i);
    key_ = key;
    return PinChild(L2Child(up_, entry_));
  }
  Drop();
  uint64_t address = node_->Root();
  for (uint8_t l = level; l >= 2; --l) {
    Extent* ext;
    uint32_t n;
    uint8_t* b = store_->PinL2(address, false, ext, n);
    if (b == nullptr) {
      Drop();
      return -1;
    }
    const uint64_t key = KeyAt(base, l);
    int32_t i = FindL2Plus(b, n, key);
    if (i < 0) {
      store_->UnpinPage(ext);
      return 0;
    }
    address = L2Child(b, static_cast<uint32_t>(i));
    if (l > 2) {
      store_->UnpinPage(ext);
      continue;
    }
    up_extent_ = ext;
    up_ = b;
    up_n_ = n;
    entry_ = static_cast<uint32_t>(i);
    key_ = key;
  }
  return PinChild(address);
}

int Bitmap::Writer::PinChild(uint64_t address) {
  uint32_t n;
  l1_ = store_->PinL1(address, false, l1_extent_, n, &room_);
  if (l1_ == nullptr) {
    int code = errno;
    Drop();
    errno = code;
    return -1;
  }
  l1_address_ = address;
  // Below a level-2 entry the block ends with its key's range.
  const uint64_t end = up_ != nullptr ? (key_ + 1) * kL2Span : kEndBase;
  // Key 3 ends at 4 x 8189 = 32756. The topmost key, 524480, would end at 4294974909, which does
  // not fit 32 bits, so the limit is capped at the end base before the cast.
  limit_ = end < kEndBase ? static_cast<uint32_t>(end) : kEndBase;
  return 1;
}

Bitmap::PutResult Bitmap::Writer::PutCached(uint32_t base, uint32_t bits, PutMode mode) {
  // Only a block with a parent has a bounded range: base 8189 has key 1 and must leave the block
  // of key 0. Without a parent the one L1 block takes any base.
  if (l1_ != nullptr && up_ != nullptr && KeyAt(base, 2) != key_) DropL1();
  if (l1_ == nullptr) {
    int found = Locate(base);
    if (found != 1) return found == 0 ? PutResult::kMiss : PutResult::kFail;
  }
  int32_t change;
  const uint64_t before = l1_address_;
  PutResult r = store_->PutInL1(l1_, room_, l1_address_, l1_extent_, base, bits, mode, change);
  // Relinking comes before the result is looked at, so that a block which moved is reachable even
  // if the put then reports failure.
  Follow(before);
  if (r == PutResult::kDone) node_->AddCount(change);
  if (r == PutResult::kFail) {
    int code = errno;
    Drop();
    errno = code;
  }
  return r;
}

// Returns 1 when the cluster was changed, 0 when the put found nothing to change and -1 on
// failure.
int Bitmap::Writer::Write(uint32_t base, uint32_t bits, PutMode mode) {
  switch (PutCached(base, bits, mode)) {
    case PutResult::kDone:
      return 1;
    case PutResult::kPresent:
      return 0;
    case PutResult::kFail:
      return -1;
    default:
      // No block for the base yet, level 0 or a full root: the store's own
      // write grows the tree; the next write locates the block again.
      Drop();
      return store_->WriteCluster(node_, base, bits, mode);
  }
}

// Points whatever refers to the L1 block at its new address: the level-2 entry, or the node's root
// when there is no parent. Skipping this after a move would leave the tree naming the old address.
void Bitmap::Writer::Follow(uint64_t before) {
  if (l1_address_ == before) return;
  if (up_ != nullptr) {
    SetL2Child(up_, entry_, l1_address_);
    store_->SetDirty(up_extent_);
  } else {
    node_->SetRoot(l1_address_);
  }
}

// Appends pairs from the walk's current L1 block to the pinned one, as far as below, the key's
// range, the quota and the block capacity allow. Copying nothing is no failure: true comes back,
// the walk stays where it was, and the caller goes on with single writes. False means that the
// block could not grow.
bool Bitmap::Writer::CopyRun(Clusters& from, uint32_t below, uint64_t& quota) {
  Clusters::State& src = from.l1_;
  if (l1_ == nullptr || from.base_ == kNoBase || from.level_ == 0) return true;
  // Below a level-2 entry the block ends with its key's range.
  if (up_ != nullptr) {
    const uint64_t end = (key_ + 1) * kL2Span;
    if (end < below) below = static_cast<uint32_t>(end);
  }
  uint32_t n = L1Count(l1_);
  if (n == 0 || L1Base(l1_, n - 1) >= from.base_) return true;  // not an append
  const uint32_t first = src.next - 1;  // the walk's current cluster
  // Locals, not members: the block stores may alias anything.
  const uint8_t* in = src.block;
  const uint32_t inEnd = src.n;
  uint8_t* out = l1_;
  uint64_t left = quota, added = 0;
  uint32_t fit = (room_ - 4) / 8;  // pairs the block has room for
  bool ok = true;
  uint32_t i = first;
  while (i < inEnd && n < kL1Capacity) {
    // Pair i decides first, as one write of it would: the block grows only
    // for a pair that goes in.
    const uint32_t base = L1Base(in, i), bits = L1Bits(in, i);
    if (base >= below) break;
    if (bits == 0) {  // the walk skips zero pairs
      ++i;
      continue;
    }
    if (Bits(bits) > left) break;
    if (n == fit) {
      const uint64_t before = l1_address_;
      // n is passed along because the count stored in the block is still the old one until the
      // copy ends.
      out = store_->GrowL1(out, n, room_, l1_address_, l1_extent_);
      if (out == nullptr) {
        out = l1_;
        ok = false;
        break;
      }
      l1_ = out;
      Follow(before);
      fit = (room_ - 4) / 8;
    }
    // The stretch from pair i that fits without growing, up to the first
    // pair that stops the copy, goes over as stored in one move.
    uint32_t to = inEnd - i;
    if (to > kL1Capacity - n) to = kL1Capacity - n;
    // With 100 source pairs left, n = 3 and fit = 4, one pair is moved; the next round then finds
    // n equal to fit and grows the block.
    if (to > fit - n) to = fit - n;
    uint32_t stop;
    // Pair i has already passed these same tests, so stop is at least i + 1 and the loop advances.
    const uint64_t c = bitmap_bits::CountPairs(in, i, i + to, below, left, &stop);
    std::memcpy(out + 4 + 8 * size_t{n}, in + 4 + 8 * size_t{i}, 8 * size_t{stop - i});
    n += stop - i;
    added += c;
    left -= c;
    i = stop;
  }
  if (i == first) return ok;
  // Reached after a failed growth too: the pairs copied before it are recorded, so the block's
  // count, the node's count, the quota and the walk's position stay in step.
  quota = left;
  SetL1Count(out, n);
  store_->SetDirty(l1_extent_);
  node_->AddCount(static_cast<int64_t>(added));
  src.next = i;
  from.NextCluster();
  return ok;
}

// The all-ones base is the end marker of a walk: it holds no cluster.
bool Bitmap::Writer::AddClusterSlow(uint32_t base, uint32_t bits) {
  if (bits == 0) return false;
  if (base == kEndBase) return Error::Fail(Error::kInvalidObject);
  return Write(base, bits, PutMode::kUnion) == 1;
}

bool Bitmap::Writer::SetCluster(uint32_t base, uint32_t bits) {
  if (base == kEndBase) return Error::Fail(Error::kInvalidObject);
  return Write(base, bits, PutMode::kUpdate) == 1;
}

bool Bitmap::Writer::UnionCluster(uint32_t base, uint32_t bits) {
  if (base == kEndBase) return Error::Fail(Error::kInvalidObject);
  return Write(base, bits, PutMode::kUnion) == 1;
}

// The Writer lives for this one write; a loop over many clusters should hold its own to profit
// from the pinned block.
bool Bitmap::AddCluster(Node* node, uint32_t base, uint32_t bits) {
  return Writer(this, node).AddCluster(base, bits);
}

bool Bitmap::SetCluster(Node* node, uint32_t base, uint32_t bits) {
  return Writer(this, node).SetCluster(base, bits);
}

bool Bitmap::UnionCluster(Node* node, uint32_t base, uint32_t bits) {
  return Writer(this, node).UnionCluster(base, bits);
}

namespace {
template <typename F>
bool WithNode(Bitmap* store, uint64_t id, F&& f) {
  Extent* ext;
  Bitmap::Node* node = store->PinNode(id, true, ext);
  if (node == nullptr) return false;
  bool r = f(node);
  int code = errno;
  store->UnpinNode(ext);
  errno = code;
  return r;
}
}  // namespace

bool Bitmap::AddCluster_NoLock(uint64_t id, uint32_t base, uint32_t bits) {
  // SetCluster has no such test, because zero bits are how DoCombine empties a cluster.
  if (bits == 0) return false;
  return WithNode(this, id, [&](Node* n) { return AddCluster(n, base, bits); });
}

bool Bitmap::SetCluster(uint64_t id, uint32_t base, uint32_t bits) {
  return WithNode(this, id, [&](Node* n) { return SetCluster(n, base, bits); });
}

bool Bitmap::UnionCluster(uint64_t id, uint32_t base, uint32_t bits) {
  return WithNode(this, id, [&](Node* n) { return UnionCluster(n, base, bits); });
}

// ---- new-bitmap combination -------------------------------------------------------

uint64_t Bitmap::DoCombine_NoLock(int op, Bitmap* result, Bitmap* a, uint64_t idA, Bitmap* b,
                                  uint64_t idB, uint32_t limit) {
  if (!ValidOp(op)) {
    Error::Set(Error::kInvalidArgument);
    return kNone;
  }
  uint64_t id = result->Create();
  if (id == kNone) return kNone;
  Extent* ext;
  Node* node = result->PinNode(id, true, ext);
  if (node == nullptr) return kNone;
  bool ok = true;
  {
    // The walks and the Writer live in an inner scope, so they are gone before the node the Writer
    // refers to is unpinned.
    Clusters ca(a, a ? idA : kNone);
    Clusters cb(b, b ? idB : kNone);
    Writer out(result, node);
    // A quota of 64 bits: no limit must not cut results above 2^32.
    uint64_t quota = limit ? limit : ~uint64_t{0};
    uint32_t bitsA, bitsB;
    uint32_t baseA = ca.Next_NoLock(bitsA);
    uint32_t baseB = cb.Next_NoLock(bitsB);
    while ((baseA != kNoBase || baseB != kNoBase) && quota != 0) {
      uint32_t base = 0, bits = 0;
      bool advA = false, advB = false;
      if (baseB == kNoBase) {
        if (op == kIntersection) break;
        base = baseA, bits = bitsA, advA = true;
      } else if (baseA == kNoBase) {
        if (op != kUnion) break;
        base = baseB, bits = bitsB, advB = true;
      } else if (baseA < baseB) {
        if (op != kIntersection) base = baseA, bits = bitsA;
        else ca.SkipTo(baseB);  // nothing of A below B's base is kept
        advA = true;
      } else if (baseB < baseA) {
        if (op == kUnion) base = baseB, bits = bitsB;
        else cb.SkipTo(baseA);  // B below A's base takes nothing away
        advB = true;
      } else {
        base = baseA;
        // With bitsA 0b0110 and bitsB 0b0011, the union is 0b0111, the intersection 0b0010 and the
        // difference 0b0100.
        bits = op == kUnion ? (bitsA | bitsB) : op == kIntersection ? (bitsA & bitsB)
                                                                    : (bitsA & ~bitsB);
        advA = advB = true;
      }
      if (bits != 0) {
        // A limited result keeps the highest elements of its last cluster.
        while (Bits(bits) > quota) bits &= bits - 1;
        if (!out.AddCluster(base, bits)) {
          ok = false;
          break;
        }
        quota -= Bits(bits);
        // A stretch that the other side has nothing in goes over whole.
        if (advA != advB && (advA ? ca.Peek() < baseB : cb.Peek() < baseA)) {
          ok = out.CopyRun(advA ? ca : cb, advA ? baseB : baseA, quota);
        }
        if (!ok) break;
      }
      if (advA) baseA = ca.Next_NoLock(bitsA);
      if (advB) baseB = cb.Next_NoLock(bitsB);
    }
    // A failed walk can end the loop just as an exhausted one does, so it has to be asked before
    // the result is kept.
    if (ca.Failed() || cb.Failed()) ok = false;
  }
  int code = errno;
  result->UnpinNode(ext);
  if (!ok) {
    result->Destroy_NoLock(id);
    errno = code;
    return kNone;
  }
  return id;
}

uint64_t Bitmap::Combine(int op, Bitmap* a, uint64_t idA, Bitmap* b, uint64_t idB,
                         uint64_t& newId) {
  newId = DoCombine_NoLock(op, this, a, idA, b, idB, 0);
  // A failure and an empty result both return 0; newId tells them apart, being kNone only for the
  // failure.
  return newId == kNone ? 0 : Count(newId);
}

// ---- in-place combination ----------------------------------------------------------

bool Bitmap::DoCombine(Bitmap* self, int op, uint64_t idA, Bitmap* b, uint64_t idB) {
  Extent* ext;
  Node* node = self->PinNode(idA, true, ext);
  if (node == nullptr) return false;
  bool ok = true;
  {
    Clusters ca(self, idA);
    Clusters cb(b, b ? idB : kNone);
    Writer out(self, node);
    uint32_t bitsA, bitsB;
    uint32_t baseB = cb.Next_NoLock(bitsB);
    for (uint32_t baseA = ca.Next_NoLock(bitsA); baseA != kNoBase && ok;
         baseA = ca.Next_NoLock(bitsA)) {
      if (baseB < baseA) {
        cb.SkipTo(baseA);
        baseB = cb.Next_NoLock(bitsB);
      }
      uint32_t now = bitsA;
      if (baseB == baseA) {
        now = op == kIntersection ? (bitsA & bitsB) : (bitsA & ~bitsB);
        baseB = cb.Next_NoLock(bitsB);
      } else if (op == kIntersection) {
        // The emptied pair keeps its place in the block with zero bits, and walks pass over it.
        now = 0;
      } else if (baseB == kNoBase) {
        break;  // difference: nothing more to take away
      } else {
        ca.SkipTo(baseB);  // difference leaves A's clusters below B's base
      }
      // Only bits of pairs that exist are replaced: no block moves under
      // the walk.
      if (now != bitsA) ok = out.SetCluster(baseA, now);
    }
    if (ca.Failed() || cb.Failed()) ok = false;
  }
  int code = errno;
  self->UnpinNode(ext);
  errno = code;
  return ok;
}

bool Bitmap::DoCombineUnion(Bitmap* self, uint64_t idA, Bitmap* b, uint64_t idB) {
  // A union with nothing, or of a bitmap with itself, leaves A as it is, so no node is pinned.
  if (b == nullptr || idB == kNone || (b == self && idA == idB)) return true;
  Extent* ext;
  Node* node = self->PinNode(idA, true, ext);
  if (node == nullptr) return false;
  bool ok = true;
  {
    Clusters cb(b, idB);
    Writer out(self, node);
    uint32_t bits;
    for (uint32_t base = cb.Next_NoLock(bits); base != kNoBase && ok; base = cb.Next_NoLock(bits)) {
      ok = out.UnionCluster(base, bits);
    }
    if (cb.Failed()) ok = false;
  }
  int code = errno;
  self->UnpinNode(ext);
  errno = code;
  return ok;
}

uint64_t Bitmap::Combine(int op, uint64_t idA, Bitmap* b, uint64_t idB) {
  if (!ValidOp(op)) {
    Error::Set(Error::kInvalidArgument);
    return 0;
  }
  Extent* ext;
  Node* node = PinNode(idA, true, ext);
  if (node == nullptr) return 0;
  const uint64_t countA = node->Count();
  const uint64_t countB = (b != nullptr && idB != kNone) ? b->Count(idB) : 0;
  if (op == kIntersection && IsTemp()) {
    if (countA == 0 || countB == 0) {
      Clear(node);
      UnpinNode(ext);
      return 0;
    }
    // The result holds at most countB elements, so here at least half of A would go: with 1000
    // against 500, 500 or more. Building the small result anew replaces emptying A's clusters one
    // by one. The pin is released first because CombineOp takes its own.
    if (countA >= 2 * countB) {
      UnpinNode(ext);
      return CombineOp(op, idA, b, idB);
    }
    uint64_t minA = Min_NoLock(idA), maxA = Max_NoLock(idA);
    uint64_t minB = b->Min_NoLock(idB), maxB = b->Max_NoLock(idB);
    // Ranges that do not meet, such as 10..90 and 100..200, have an empty intersection, so A is
    // cleared without a walk.
    if (maxA < minB || maxB < minA) {
      Clear(node);
      UnpinNode(ext);
      return 0;
    }
  }
  UnpinNode(ext);
  bool ok = op == kUnion ? DoCombineUnion(this, idA, b, idB) : DoCombine(this, op, idA, b, idB);
  int code = errno;
  uint64_t c = Count(idA);
  // Count may change errno, so the failure's code is put back; the value returned is then A's
  // count as far as the combination got.
  if (!ok) errno = code;
  return c;
}

uint64_t Bitmap::CombineOp(int op, uint64_t idA, Bitmap* b, uint64_t idB) {
  uint64_t id = DoCombine_NoLock(op, this, this, idA, b, idB, 0);
  if (id == kNone) return 0;
  Extent* ea;
  Extent* en;
  Node* a = PinNode(idA, true, ea);
  if (a == nullptr) {
    int code = errno;
    Destroy_NoLock(id);
    errno = code;
    return 0;
  }
  Node* fresh = PinNode(id, true, en);
  if (fresh == nullptr) {
    int code = errno;
    UnpinNode(ea);
    Destroy_NoLock(id);
    errno = code;
    return 0;
  }
  // A is cleared only once the result is complete and both nodes are pinned, so any earlier
  // failure leaves A untouched.
  Clear(a);
  a->SetElement(fresh->Element());
  a->SetCount(fresh->Count());
  a->SetLevel(fresh->Level());
  // The blocks now belong to A alone.
  fresh->SetLevel(0);
  UnpinNode(en);
  Destroy_NoLock(id);
  uint64_t c = a->Count();
  UnpinNode(ea);
  return c;
}

// ---- copies -------------------------------------------------------------------------

bool Bitmap::CopyBlock(Bitmap* src, uint64_t address, uint8_t level, uint64_t& copy) {
  Extent* es;
  Extent* ed;
  uint32_t n;
  if (level == 1) {
    const uint8_t* p = src->PinL1(address, false, es, n);
    if (p == nullptr) return false;
    void* q = Alloc(L1Bytes(n), copy, ed);
    if (q == nullptr) {
      int code = errno;
      src->UnpinPage(es);
      errno = code;
      return false;
    }
    std::memcpy(q, p, L1Bytes(n));
    UnpinPage(ed);
    src->UnpinPage(es);
    return true;
  }
  const uint8_t* p = src->PinL2(address, false, es, n);
  if (p == nullptr) return false;
  uint8_t* q = static_cast<uint8_t*>(Alloc(L2Bytes(n), copy, ed));
  if (q == nullptr) {
    int code = errno;
    src->UnpinPage(es);
    errno = code;
    return false;
  }
  // The copied entries still name the source's children; the loop replaces them one by one with
  // the addresses of their copies.
  std::memcpy(q, p, L2Bytes(n));
  bool ok = true;
  uint32_t i = 0;
  for (; i < n && ok; ++i) {
    uint64_t child;
    ok = CopyBlock(src, L2Child(p, i), level - 1, child);
    if (ok) SetL2Child(q, i, child);
  }
  int code = errno;
  // The loop adds one to i after the failing child too. If the child at index 2 fails, i ends at 3
  // and the count becomes 2. Otherwise Clear would go on to entries that still name the source's
  // blocks.
  if (!ok) SetL2Count(q, i - 1);  // keep only the children copied, then free them
  UnpinPage(ed);
  src->UnpinPage(es);
  if (!ok) {
    Clear(copy, level);
    errno = code;
  }
  return ok;
}

bool Bitmap::CopyTo(uint64_t id, Bitmap* d, uint64_t idD, uint64_t& count) {
  count = 0;
  Extent* es;
  Extent* ed;
  Node* s = PinNode(id, false, es);
  if (s == nullptr) return false;
  Node* t = d->PinNode(idD, true, ed);
  if (t == nullptr) {
    int code = errno;
    UnpinNode(es);
    errno = code;
    return false;
  }
  // Both nodes are pinned by now, so a failed pin leaves the destination as it was; a failure in
  // CopyBlock leaves it cleared.
  d->Clear(t);  // raises d's change count
  bool ok = true;
  uint64_t copy = 0;
  if (s->Level() != 0) ok = d->CopyBlock(this, s->Root(), s->Level(), copy);
  int code = errno;
  if (ok) {
    std::memcpy(t->raw, s->raw, Node::kSize);
    // The raw copy brought the source's root along; left in place, both bitmaps would share one
    // tree.
    if (s->Level() != 0) t->SetRoot(copy);
    count = t->Count();
  }
  d->UnpinNode(ed);
  UnpinNode(es);
  if (!ok) errno = code;
  return ok;
}

uint64_t Bitmap::Copy(uint64_t id, Bitmap* d, uint64_t idD) {
  // Onto itself: clearing the destination first would lose the source.
  if (d == this && id == idD) return Count(id);
  uint64_t count;
  // The result can be ignored, since CopyTo sets count to 0 first and fills it in only on success.
  CopyTo(id, d, idD, count);
  return count;
}

uint64_t Bitmap::Copy(uint64_t id, Bitmap* d) {
  uint64_t nid = d->Create();
  if (nid == kNone) return kNone;
  uint64_t count;
  if (!CopyTo(id, d, nid, count)) {
    int code = errno;
    d->Destroy_NoLock(nid);
    errno = code;
    return kNone;
  }
  return nid;
}

uint64_t Bitmap::FindCommon(uint64_t idA, Bitmap* b, uint64_t idB) {
  if (idA == kNone || idB == kNone || b == nullptr) return kNone;
  Clusters ca(this, idA);
  Clusters cb(b, idB);
  uint32_t xa, xb;
  uint32_t ba = ca.Next_NoLock(xa);
  uint32_t bb = cb.Next_NoLock(xb);
  while (ba != kNoBase && bb != kNoBase) {
    if (ba < bb) {
      ca.SkipTo(bb);
      ba = ca.Next_NoLock(xa);
    } else if (bb < ba) {
      cb.SkipTo(ba);
      bb = cb.Next_NoLock(xb);
    } else {
      uint32_t w = xa & xb;
      // This is the highest common element of the lowest cluster where the two meet, not the
      // lowest or highest overall: ba = 2 with w = 0b10100 gives 64 + 4 = 68.
      if (w != 0) return uint64_t{ba} * 32 + HighBit(w);
      ba = ca.Next_NoLock(xa);
      bb = cb.Next_NoLock(xb);
    }
  }
  return kNone;
}

}  // namespace kuvcore
