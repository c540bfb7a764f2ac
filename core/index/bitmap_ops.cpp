// Bitmap element operations: set, reset and test one oid, smallest, largest
// and next element, one cluster's bits, the structure check and the dump.
// Every level-1-or-more operation descends from the root block, pinning one
// block per level at a time.
#include <cinttypes>
#include <cstring>
#include <new>

#include "core/base/error.h"
#include "core/index/bitmap.h"
#include "core/storage/extent.h"

namespace kuvcore {

using namespace bitmap_block;

namespace {
const int kStatusFailed = -2;  // internal: a block could not be read

// The builtins are undefined for 0, so callers test the bits for nonzero first.
inline unsigned LowBit(uint32_t v) { return static_cast<unsigned>(__builtin_ctz(v)); }
inline unsigned HighBit(uint32_t v) { return 31u - static_cast<unsigned>(__builtin_clz(v)); }
}  // namespace

// ---- set, reset, test ---------------------------------------------------------------

int Bitmap::SetOnPath(uint64_t id, uint64_t x) {
  // Returns 1 if x was added, 0 if it was present, -1 on failure and 2 if the caller must pin and
  // descend afresh. A stamp that differs from Changes() means the store changed since the path was
  // kept, so its pointers are not used.
  SetPath* p = path_;
  if (p->node == nullptr || p->id != id || p->stamp != Changes()) return 2;
  Touch();
  const uint32_t base = GetBase(x), mask = GetMask(x);
  Writer& w = p->writer;
  if (w.l1_ != nullptr && base < w.limit_) {
    // Ascending sets land on the pinned block's last cluster or just after
    // it: written in place, as PutInL1 would. The session owns this store,
    // so a mark that stands need not be made again.
    uint8_t* b = w.l1_;
    const uint32_t n = L1Count(b);
    const uint32_t last = n != 0 ? L1Base(b, n - 1) : 0;
    const bool same = n != 0 && base == last;
    // Of the block's room 4 bytes are set aside and each pair takes 8, so a room of 68 holds (68 -
    // 4) / 8 = 8 pairs and an append needs n of at most 7. An empty block has no last base to
    // compare and goes through PutCached.
    if (same || (n != 0 && base > last && n < (w.room_ - 4) / 8)) {
      if (same) {
        const uint32_t old = L1Bits(b, n - 1);
        if (old & mask) {
          p->stamp = Changes();
          return 0;
        }
        SetL1Bits(b, n - 1, old | mask);
      } else {
        SetL1Pair(b, n, base, mask);
        SetL1Count(b, n + 1);
      }
      if (!w.l1_extent_->IsDirty()) SetDirty(w.l1_extent_);
      p->node->AddCount(1);
      if (!p->node_extent->IsDirty()) SetNodeDirty(p->node_extent);
      // The path's own write may move the counter, so the stamp is taken again; with the old one
      // the next call would refuse this path.
      p->stamp = Changes();
      return 1;
    }
  }
  switch (w.PutCached(base, mask, PutMode::kInsert)) {
    case PutResult::kDone:
      SetNodeDirty(p->node_extent);
      p->stamp = Changes();
      return 1;
    case PutResult::kPresent:
      p->stamp = Changes();
      return 0;
    case PutResult::kFail:
      return -1;
    default:
      return 2;  // a block the tree lacks, or a full one: it must grow
  }
}

// The caller's node pin is either given back here or passes to path_, for ReleasePath to unpin. A
// level-0 node has no blocks to keep, and a failed allocation only means that the next call
// descends afresh.
void Bitmap::KeepPath(uint64_t id, Node* node, Extent* extent) {
  if (path_ == nullptr && IsTemp()) path_ = new (std::nothrow) SetPath(this);
  if (path_ == nullptr || node->Level() == 0) {
    UnpinNode(extent);
    return;
  }
  path_->writer.node_ = node;
  path_->node = node;
  path_->node_extent = extent;
  path_->id = id;
  path_->stamp = Changes();
}

// Expects path_ to be non-null. The writer is dropped before its node is unpinned, and the SetPath
// object itself stays for the next KeepPath.
void Bitmap::ReleasePath() {
  SetPath* p = path_;
  if (p->node == nullptr) return;
  p->writer.Drop();
  p->writer.node_ = nullptr;
  p->node = nullptr;
  UnpinNode(p->node_extent);
  p->node_extent = nullptr;
}

// True only if x was added; an element already present and a failure both return false.
bool Bitmap::Set_NoLock(uint64_t id, uint64_t x) {
  if (!IsValidOid(x)) return Error::Fail(Error::kInvalidObject);
  if (path_ != nullptr) {
    const int on = SetOnPath(id, x);
    if (on != 2) return on == 1;
  }
  Touch();
  Extent* ext;
  Node* node = PinNode(id, false, ext);  // drops any kept path
  if (node == nullptr) return false;
  // Kept to compare bytes after the write: setting an element already present leaves the node as
  // it was, and its page is then not marked dirty.
  Node before = *node;
  int r;
  if (node->Level() == 0 && node->Count() == 0) {
    node->SetElement(x);
    node->SetCount(1);
    r = 1;
  } else if (node->Level() == 0 && node->Count() == 1 && node->Element() == x) {
    r = 0;
  } else {
    r = WriteCluster(node, GetBase(x), GetMask(x), PutMode::kInsert);
  }
  int code = errno;
  if (std::memcmp(before.raw, node->raw, Node::kSize) != 0) SetNodeDirty(ext);
  if (r >= 0 && IsTemp()) {
    KeepPath(id, node, ext);
  } else {
    UnpinNode(ext);
  }
  errno = code;
  return r == 1;
}

// Returns 1 if the bit was cleared, 0 if it was not set and -1 if a block could not be read. The
// pair stays in its block even without bits: clearing 0x4 from 0x5 leaves 0x1, and clearing 0x1
// then leaves 0. Readers must therefore pass over empty pairs, as NextL1 and MinAt do.
int Bitmap::ResetAt(uint64_t address, uint32_t base, uint32_t mask, uint8_t level) {
  Extent* ext;
  uint32_t n;
  if (level == 0) return 0;
  if (level == 1) {
    uint8_t* b = PinL1(address, false, ext, n);
    if (b == nullptr) return -1;
    int32_t i = FindL1(b, n, base);
    int r = 0;
    if (i >= 0 && (L1Bits(b, static_cast<uint32_t>(i)) & mask)) {
      SetL1Bits(b, static_cast<uint32_t>(i), L1Bits(b, static_cast<uint32_t>(i)) & ~mask);
      SetDirty(ext);
      r = 1;
    }
    UnpinPage(ext);
    return r;
  }
  uint8_t* b = PinL2(address, false, ext, n);
  if (b == nullptr) return -1;
  int32_t i = FindL2Plus(b, n, KeyAt(base, level));
  int r = i < 0 ? 0 : ResetAt(L2Child(b, static_cast<uint32_t>(i)), base, mask, level - 1);
  UnpinPage(ext);
  return r;
}

bool Bitmap::Reset_NoLock(uint64_t id, uint64_t x) {
  if (!IsValidOid(x)) return false;  // never an element
  Touch();
  Extent* ext;
  Node* node = PinNode(id, false, ext);
  if (node == nullptr) return false;
  int r = 0;
  if (node->Level() == 0) {
    r = node->Count() == 1 && node->Element() == x;
  } else {
    r = ResetAt(node->Root(), GetBase(x), GetMask(x), node->Level());
  }
  int code = errno;
  if (r == 1) {
    // Only the count goes down: at level 0 the old element stays in the node, and a tree keeps its
    // root and level. Count must therefore be checked before Element is used.
    node->AddCount(-1);
    SetNodeDirty(ext);
  }
  UnpinNode(ext);
  errno = code;
  return r == 1;
}

int Bitmap::TestAt(uint64_t address, uint32_t base, uint32_t mask, uint8_t level) {
  // Left unset unless BaseBitsAt returns 1, so 0 and -1 are passed on without reading it.
  uint32_t bits;
  int r = BaseBitsAt(address, base, bits, level);
  return r == 1 ? ((bits & mask) != 0) : r;
}

int Bitmap::TestOnPath(uint64_t id, uint64_t x) {
  SetPath* p = path_;
  if (p->node == nullptr || p->id != id || p->stamp != Changes()) return 2;
  Writer& w = p->writer;
  const uint32_t base = GetBase(x);
  if (w.l1_ == nullptr || (w.up_ != nullptr && KeyAt(base, 2) != w.key_)) {
    const int r = w.Locate(base);  // over a pinned level-2 root: one pin
    if (r != 1) return 0;          // no block for base (or unreadable: errno)
  }
  const uint32_t n = L1Count(w.l1_);
  const int32_t i = w.up_ != nullptr ? FindL1Within(w.l1_, n, base, w.key_ * kL2Span, (w.key_ + 1) * kL2Span)
                                     : FindL1(w.l1_, n, base);
  return i >= 0 && (L1Bits(w.l1_, static_cast<uint32_t>(i)) & GetMask(x)) != 0;
}

bool Bitmap::Test_NoLock(uint64_t id, uint64_t x) {
  if (!IsValidOid(x)) return false;
  if (path_ != nullptr) {
    const int on = TestOnPath(id, x);
    if (on != 2) return on == 1;
  }
  Extent* ext;
  Node* node = PinNode(id, false, ext);  // drops any kept path
  if (node == nullptr) return false;
  bool r;
  int found = 1;
  if (node->Level() == 0) {
    r = node->Count() == 1 && node->Element() == x;
  } else {
    found = TestAt(node->Root(), GetBase(x), GetMask(x), node->Level());
    r = found == 1;
  }
  int code = errno;
  // A test keeps the path too, so later tests or sets on the same bitmap can do without pinning
  // the node again. After a failed read the pin is given back.
  if (found >= 0 && IsTemp()) {
    KeepPath(id, node, ext);
  } else {
    UnpinNode(ext);
  }
  errno = code;
  return r;
}

// Returns 1 if a pair for base exists, 0 if not and -1 if a block could not be read. The 1 does
// not promise a set bit, as resets leave empty pairs, and bits is written only in that case.
int Bitmap::BaseBitsAt(uint64_t address, uint32_t base, uint32_t& bits, uint8_t level) {
  Extent* ext;
  uint32_t n;
  if (level == 0) return 0;
  if (level == 1) {
    uint8_t* b = PinL1(address, false, ext, n);
    if (b == nullptr) return -1;
    int32_t i = FindL1(b, n, base);
    if (i >= 0) bits = L1Bits(b, static_cast<uint32_t>(i));
    UnpinPage(ext);
    return i >= 0;
  }
  uint8_t* b = PinL2(address, false, ext, n);
  if (b == nullptr) return -1;
  int32_t i = FindL2Plus(b, n, KeyAt(base, level));
  int r = i < 0 ? 0 : BaseBitsAt(L2Child(b, static_cast<uint32_t>(i)), base, bits, level - 1);
  UnpinPage(ext);
  return r;
}

bool Bitmap::GetBaseBits(uint64_t id, uint32_t base, uint32_t& bits) {
  Extent* ext;
  Node* node = PinNode(id, false, ext);
  if (node == nullptr) return false;
  int r = 0;
  if (node->Level() == 0) {
    if (node->Count() == 1 && GetBase(node->Element()) == base && IsValidOid(node->Element())) {
      bits = GetMask(node->Element());
      r = 1;
    }
  } else {
    r = BaseBitsAt(node->Root(), base, bits, node->Level());
  }
  int code = errno;
  UnpinNode(ext);
  errno = code;
  return r == 1;
}

// Works on a node the caller has pinned, and gives 0 both for an absent cluster and for a block
// that could not be read.
uint32_t Bitmap::NodeBaseBits(const Node* node, uint32_t base) {
  uint32_t bits = 0;
  if (node->Level() == 0) {
    if (node->Count() == 1 && GetBase(node->Element()) == base) bits = GetMask(node->Element());
  } else if (BaseBitsAt(node->Root(), base, bits, node->Level()) != 1) {
    bits = 0;
  }
  return bits;
}

// ---- smallest, largest, next --------------------------------------------------------

uint64_t Bitmap::MinAt(uint64_t address, uint8_t level, bool max, bool& ok) {
  // Serves both ends: with max, entries are tried from the last to the first. kNone with ok still
  // true means a subtree without elements; ok turns false only when a block could not be read.
  Extent* ext;
  uint32_t n;
  if (level == 0) return kNone;
  if (level == 1) {
    uint8_t* b = PinL1(address, false, ext, n);
    if (b == nullptr) {
      ok = false;
      return kNone;
    }
    uint64_t r = kNone;
    for (uint32_t k = 0; k < n; ++k) {
      uint32_t i = max ? n - 1 - k : k;
      uint32_t bits = L1Bits(b, i);
      if (bits != 0) {
        // With base 2 and bits 0x28 (bits 3 and 5), the smallest is 64 + 3 = 67 and the largest 64
        // + 5 = 69.
        r = uint64_t{L1Base(b, i)} * 32 + (max ? HighBit(bits) : LowBit(bits));
        break;
      }
    }
    UnpinPage(ext);
    return r;
  }
  uint8_t* b = PinL2(address, false, ext, n);
  if (b == nullptr) {
    ok = false;
    return kNone;
  }
  uint64_t r = kNone;
  for (uint32_t k = 0; k < n && r == kNone && ok; ++k) {
    uint32_t i = max ? n - 1 - k : k;
    r = MinAt(L2Child(b, i), level - 1, max, ok);
  }
  UnpinPage(ext);
  return r;
}

uint64_t Bitmap::Min_NoLock(uint64_t id) {
  Extent* ext;
  Node* node = PinNode(id, false, ext);
  if (node == nullptr) return kNone;
  uint64_t r = kNone;
  bool ok = true;
  // At level 0 this keeps a removed element from being returned; in a tree emptied by resets it
  // saves a walk over empty pairs.
  if (node->Count() != 0) {
    r = node->Level() == 0 ? node->Element() : MinAt(node->Root(), node->Level(), false, ok);
  }
  int code = errno;
  UnpinNode(ext);
  errno = code;
  return r;
}

uint64_t Bitmap::Max_NoLock(uint64_t id) {
  Extent* ext;
  Node* node = PinNode(id, false, ext);
  if (node == nullptr) return kNone;
  uint64_t r = kNone;
  bool ok = true;
  if (node->Count() != 0) {
    r = node->Level() == 0 ? node->Element() : MinAt(node->Root(), node->Level(), true, ok);
  }
  int code = errno;
  UnpinNode(ext);
  errno = code;
  return r;
}

// Finds the smallest element at or after from + skip in one level-1 block. kNoNext tells NextAt to
// try the entries to the right.
uint64_t Bitmap::NextL1(uint64_t address, uint64_t from, uint32_t skip, bool mustContain,
                        int& status) {
  Extent* ext;
  uint32_t n;
  uint8_t* b = PinL1(address, false, ext, n);
  if (b == nullptr) {
    status = kStatusFailed;
    return kNone;
  }
  const uint32_t base = GetBase(from);
  int32_t i = FindL1(b, n, base);
  uint32_t j;
  uint64_t r = kNone;
  status = kNoNext;
  if (i >= 0) {
    uint32_t bits = L1Bits(b, static_cast<uint32_t>(i));
    if (mustContain && !(bits & GetMask(from))) {
      status = kNotContained;
      UnpinPage(ext);
      return kNone;
    }
    // With from 69 and skip 1, start is 5 + 1 = 6; bits 0xA0 (5 and 7) are cut to 0x80 and the
    // result is 64 + 7 = 71. If from ends its cluster, start is 32, a shift by which is undefined,
    // so the search moves to the next pair.
    uint32_t start = static_cast<uint32_t>(from & 31) + skip;
    if (start < 32) {
      uint32_t w = bits & (~uint32_t{0} << start);
      if (w != 0) {
        status = kFound;
        r = uint64_t{base} * 32 + LowBit(w);
      }
    }
    j = static_cast<uint32_t>(i) + 1;
  } else {
    if (mustContain) {
      UnpinPage(ext);
      status = kNotContained;
      return kNone;
    }
    j = static_cast<uint32_t>(-i - 1);
  }
  for (; status == kNoNext && j < n; ++j) {
    uint32_t bits = L1Bits(b, j);
    if (bits != 0) {
      status = kFound;
      r = uint64_t{L1Base(b, j)} * 32 + LowBit(bits);
    }
  }
  UnpinPage(ext);
  return r;
}

// The subtree of from is asked first. Only kNoNext from it sends the search to the entries on the
// right, where everything is greater than from and the smallest element will do; other results go
// straight up.
uint64_t Bitmap::NextAt(uint64_t address, uint64_t from, uint32_t skip, bool mustContain,
                        int& status, uint8_t level) {
  if (level == 1) return NextL1(address, from, skip, mustContain, status);
  Extent* ext;
  uint32_t n;
  uint8_t* b = PinL2(address, false, ext, n);
  if (b == nullptr) {
    status = kStatusFailed;
    return kNone;
  }
  int32_t i = FindL2Plus(b, n, KeyAt(GetBase(from), level));
  uint64_t r = kNone;
  uint32_t j;
  status = kNoNext;
  if (i >= 0) {
    r = NextAt(L2Child(b, static_cast<uint32_t>(i)), from, skip, mustContain, status, level - 1);
    if (status != kNoNext) {
      UnpinPage(ext);
      return r;
    }
    j = static_cast<uint32_t>(i) + 1;
  } else {
    if (mustContain) {
      UnpinPage(ext);
      status = kNotContained;
      return kNone;
    }
    j = static_cast<uint32_t>(-i - 1);
  }
  bool ok = true;
  for (; j < n; ++j) {
    r = MinAt(L2Child(b, j), level - 1, false, ok);
    if (!ok) {
      status = kStatusFailed;
      break;
    }
    if (r != kNone) {
      status = kFound;
      break;
    }
  }
  UnpinPage(ext);
  return r;
}

// Looks strictly after from, hence the skip of 1. kEmpty is reported for a level-0 node only; a
// tree emptied by resets gives kNoNext, or kNotContained with mustContain.
uint64_t Bitmap::Next(uint64_t id, uint64_t from, bool mustContain, int& status) {
  Extent* ext;
  status = kNoNext;
  Node* node = PinNode(id, false, ext);
  if (node == nullptr) return kNone;
  uint64_t r = kNone;
  if (node->Level() == 0) {
    uint64_t count = node->Count();
    uint64_t e = node->Element();
    if (count == 0) {
      status = kEmpty;
    } else if (count > 1) {
      Corrupt("level-0 bitmap count", count);
    } else if (mustContain && from != e) {
      status = kNotContained;
    } else if (e > from) {
      status = kFound;
      r = e;
    }
  } else if (!IsValidOid(from)) {
    status = mustContain ? kNotContained : kNoNext;
  } else {
    r = NextAt(node->Root(), from, 1, mustContain, status, node->Level());
    // Callers see a failed read as kNoNext; errno, saved across the unpin, carries the cause.
    if (status == kStatusFailed) {
      status = kNoNext;
      r = kNone;
    }
  }
  int code = errno;
  UnpinNode(ext);
  errno = code;
  return r;
}

// ---- check and dump -------------------------------------------------------------------

bool Bitmap::CheckAt(uint64_t address, uint64_t& count, uint8_t level, bool below,
                     uint64_t key) {
  // count gathers set bits over the whole tree. below is false only for the root, which may be
  // empty and has no parent key to match; a lower block must hold an entry, and its keys must fall
  // under key.
  Extent* ext;
  uint32_t n;
  const uint8_t parentLevel = static_cast<uint8_t>(level + 1);
  if (level == 1) {
    uint8_t* b = PinL1(address, false, ext, n);
    if (b == nullptr) return false;
    bool ok = !below || n > 0;
    for (uint32_t i = 0; i < n && ok; ++i) {
      uint32_t base = L1Base(b, i);
      // The searches rely on strictly ascending bases, so an equal neighbour fails as well.
      if (base == 0xCCCCCCCCu || base == kEndBase || (i > 0 && base <= L1Base(b, i - 1))) ok = false;
      if (below && KeyAt(base, parentLevel) != key) ok = false;
      count += Bits(L1Bits(b, i));
    }
    UnpinPage(ext);
    return ok;
  }
  uint8_t* b = PinL2(address, false, ext, n);
  if (b == nullptr) return false;
  bool ok = !below || n > 0;
  for (uint32_t i = 0; i < n && ok; ++i) {
    uint64_t k = L2Key(b, i);
    if (k > 0xFFFFFFFFu || (i > 0 && k <= L2Key(b, i - 1))) ok = false;
    // A key at this level must lie under the parent's key.
    if (below && KeyAt(static_cast<uint32_t>(FirstBaseOf(k, level)), parentLevel) != key) ok = false;
    if (ok) ok = CheckAt(L2Child(b, i), count, level - 1, true, k);
  }
  UnpinPage(ext);
  return ok;
}

bool Bitmap::Check(uint64_t id) {
  Extent* ext;
  Node* node = PinNode(id, false, ext);
  if (node == nullptr) return false;
  bool ok;
  uint64_t sum = 0;
  if (node->Level() == 0) {
    ok = node->Count() <= 1 && (node->Count() == 0 || IsValidOid(node->Element()));
  } else {
    ok = CheckAt(node->Root(), sum, node->Level(), false, 0);
    // Compared only after a full walk, because CheckAt stops at the first error with a partial
    // count.
    if (ok && sum != node->Count()) {
      std::printf("\n%lld %lld\n", static_cast<long long>(sum),
                  static_cast<long long>(node->Count()));
      ok = false;
    }
  }
  UnpinNode(ext);
  return ok;
}

void Bitmap::DumpAt(uint64_t address, FILE* file, uint8_t level) {
  Extent* ext;
  uint32_t n;
  if (level == 1) {
    uint8_t* b = PinL1(address, false, ext, n);
    if (b == nullptr) return;
    std::fprintf(file, "<%d:", static_cast<int>(n));
    // Bases and bits are in hex: a pair with base 2 and bits 0x28 prints as 2:28.
    for (uint32_t i = 0; i < n; ++i) std::fprintf(file, " %x:%x", L1Base(b, i), L1Bits(b, i));
    std::fprintf(file, ">\n");
    UnpinPage(ext);
    return;
  }
  uint8_t* b = PinL2(address, false, ext, n);
  if (b == nullptr) return;
  std::fprintf(file, "  <2:%lld>\n", static_cast<long long>(n ? L2Key(b, 0) : 0));
  for (uint32_t i = 0; i < n; ++i) {
    std::fprintf(file, "   [%lld,%lld] ", static_cast<long long>(L2Key(b, i)),
                 static_cast<long long>(L2Child(b, i)));
    // The parent stays pinned while its children are printed. A child that cannot be read is left
    // out and the dump goes on.
    DumpAt(L2Child(b, i), file, level - 1);
  }
  UnpinPage(ext);
}

void Bitmap::Dump(uint64_t id, FILE* file) {
  Extent* ext;
  Node* node = PinNode(id, false, ext);
  if (node == nullptr) return;
  std::fprintf(file, "L=%d, N=%lld\n", node->Level(), static_cast<long long>(node->Count()));
  if (node->Level() == 0) {
    // Printed whatever the count: with N=0 this may be an element already removed.
    std::fprintf(file, " = %llx\n", static_cast<unsigned long long>(node->Element()));
  } else {
    DumpAt(node->Root(), file, node->Level());
  }
  UnpinNode(ext);
}

}  // namespace kuvcore
