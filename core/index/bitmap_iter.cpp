// Bitmap cluster iteration: a forward walk over one bitmap's nonzero
// clusters that keeps the blocks of its current path pinned between calls,
// and the element iterator built on it.
#include <cstring>

#include "core/base/error.h"
#include "core/index/bitmap.h"
#include "core/index/bitmap_bits.h"

namespace kuvcore {

using namespace bitmap_block;

namespace {
// In taller trees the blocks above these levels are read afresh by FindTallPath, one pin at a
// time, at the start and when the level-4 block runs out.
const uint8_t kCachedLevels = 4;  // levels whose blocks stay pinned
}  // namespace

Bitmap::Clusters::Clusters(Bitmap* store, uint64_t id, bool flag) : store_(store), flag_(flag) {
  Start(id, false, 0);
}

Bitmap::Clusters::Clusters(Bitmap* store, uint64_t id, uint64_t from, bool flag)
    : store_(store), flag_(flag) {
  Start(id, true, from);
}

Bitmap::Clusters::~Clusters() { DropAll(); }

// Resetting the slot after the unpin makes a second Drop of the same level harmless and leaves a
// null block, which NextCluster and NextCachedCluster take as nothing loaded.
void Bitmap::Clusters::Drop(uint8_t level) {
  State& s = At(level);
  if (s.extent != nullptr) store_->UnpinPage(s.extent);
  s = State();
}

void Bitmap::Clusters::DropAll() {
  Drop(1);
  for (uint8_t l = 2; l <= kCachedLevels; ++l) Drop(l);
}

// errno is saved because the unpins may change it. Setting kNoBase ends the walk just as a normal
// end does; only failed_ tells the two apart.
void Bitmap::Clusters::Fail() {
  int code = errno;
  DropAll();
  base_ = kNoBase;
  bits_ = 0;
  failed_ = true;
  errno = code;
}

bool Bitmap::Clusters::Load(uint8_t level, uint64_t address) {
  Drop(level);
  State& s = At(level);
  uint32_t n = 0;
  Extent* ext = nullptr;
  const uint8_t* b = level == 1 ? store_->PinL1(address, false, ext, n)
                                : store_->PinL2(address, false, ext, n);
  if (b == nullptr) {
    Fail();
    return false;
  }
  s.extent = ext;
  s.block = b;
  s.n = n;
  s.next = 0;
  return true;
}

// Copies count, level and root out of the node and unpins it at once, so the walk holds no node
// pin and does not see later changes to the node.
void Bitmap::Clusters::Start(uint64_t id, bool fromGiven, uint64_t from) {
  if (id == kNone || store_ == nullptr) return;
  Extent* ext;
  Node* node = store_->PinNode(id, false, ext);
  if (node == nullptr) {
    Fail();
    return;
  }
  count_ = node->Count();
  level_ = node->Level();
  root_ = node->Element();
  store_->UnpinNode(ext);
  if (count_ == 0) return;
  if (level_ == 0) {
    if (count_ != 1 || !IsValidOid(root_)) {
      Corrupt("level-0 bitmap", root_);
      Fail();
      return;
    }
    if (fromGiven && root_ < from) return;
    base_ = GetBase(root_);
    bits_ = GetMask(root_);
    return;
  }
  if (fromGiven) {
    if (from > kMaxOid) return;
    Position(from);
    return;
  }
  if (level_ == 1) {
    if (!Load(1, root_)) return;
  } else {
    uint64_t addr = root_;
    if (level_ > kCachedLevels) {
      bool passed;
      addr = FindTallPath(0, false, passed);
      if (addr == kNone) return;
    }
    if (!Load(level_ < kCachedLevels ? level_ : kCachedLevels, addr)) return;
  }
  NextCluster();
}

// Goes from the root to the level-4 block whose subtree covers base or, if there is none or after
// is set, to the next one in order. In a tree of level 6 the loop reads levels 6 and 5 and ends
// with a level-4 address. passed tells the caller that the block lies wholly after base; kNone
// means the end or, with failed_ set, a read error.
uint64_t Bitmap::Clusters::FindTallPath(uint32_t base, bool after, bool& passed) {
  uint64_t addr = root_;
  uint64_t follow = kNone;
  uint8_t followLevel = 0;
  passed = false;
  bool beyond = false;
  for (uint8_t l = level_; l > kCachedLevels; --l) {
    Extent* ext;
    uint32_t n;
    const uint8_t* b = store_->PinL2(addr, false, ext, n);
    if (b == nullptr) {
      Fail();
      return kNone;
    }
    uint32_t idx = 0;
    if (!passed) {
      int32_t i = FindL2Plus(b, n, KeyAt(base, l));
      idx = i >= 0 ? static_cast<uint32_t>(i) : static_cast<uint32_t>(-i - 1);
      if (idx + 1 < n) {
        // Each lower level overwrites the entry to the right, since the deepest one is the nearest
        // successor. Found at level 5, its child is already a level-4 block and the second descent
        // has nothing to do.
        follow = L2Child(b, idx + 1);
        followLevel = l - 1;
      }
      if (idx >= n) beyond = true;
      if (i < 0) passed = true;
    } else if (n == 0) {
      beyond = true;
    }
    if (beyond) {
      store_->UnpinPage(ext);
      break;
    }
    addr = L2Child(b, idx);
    store_->UnpinPage(ext);
  }
  // A path that left base's own subtree already lies after it.
  if (!beyond && (!after || passed)) return addr;
  if (follow == kNone) return kNone;
  passed = true;
  addr = follow;
  for (uint8_t l = followLevel; l > kCachedLevels; --l) {
    Extent* ext;
    uint32_t n;
    const uint8_t* b = store_->PinL2(addr, false, ext, n);
    if (b == nullptr) {
      Fail();
      return kNone;
    }
    uint64_t child = n ? L2Child(b, 0) : kNone;
    store_->UnpinPage(ext);
    if (child == kNone) {
      Corrupt("empty block below the root", addr);
      Fail();
      return kNone;
    }
    addr = child;
  }
  return addr;
}

// Needs the pins dropped beforehand: if the descent stops above level 1, NextCluster must find l1_
// empty or it would go on in an old block. The cluster reached is whole, so it may hold elements
// below from.
void Bitmap::Clusters::Position(uint64_t from) {
  const uint32_t base = GetBase(from);
  if (level_ == 1) {
    if (!Load(1, root_)) return;
    int32_t i = FindL1(l1_.block, l1_.n, base);
    // A miss comes back as -(place) - 1: -4 means place 3, the first pair with a higher base.
    l1_.next = i >= 0 ? static_cast<uint32_t>(i) : static_cast<uint32_t>(-i - 1);
    NextCluster();
    return;
  }
  uint64_t addr = root_;
  bool passed = false;
  if (level_ > kCachedLevels) {
    addr = FindTallPath(base, false, passed);
    if (addr == kNone) return;
  }
  const uint8_t top = level_ < kCachedLevels ? level_ : kCachedLevels;
  if (!Load(top, addr)) return;
  bool atL1 = true;
  for (uint8_t l = top; l >= 2; --l) {
    State& s = At(l);
    if (passed) {
      // Everything below lies after from: enter at the first entry.
      s.next = 0;
      atL1 = false;
      break;
    }
    int32_t i = FindL2Plus(s.block, s.n, KeyAt(base, l));
    uint32_t idx = i >= 0 ? static_cast<uint32_t>(i) : static_cast<uint32_t>(-i - 1);
    if (idx >= s.n) {
      // from lies beyond this block: the levels above move on.
      s.next = s.n;
      atL1 = false;
      break;
    }
    if (i < 0) passed = true;
    // Set past the child being loaded now, so that NextCachedCluster later goes on with its right
    // neighbour and does not walk the same subtree twice.
    s.next = idx + 1;
    if (!Load(l - 1, L2Child(s.block, idx))) return;
  }
  if (atL1) {
    if (passed) {
      l1_.next = 0;
    } else {
      int32_t i = FindL1(l1_.block, l1_.n, base);
      l1_.next = i >= 0 ? static_cast<uint32_t>(i) : static_cast<uint32_t>(-i - 1);
    }
  }
  NextCluster();
}

// Loads the next child of the block pinned at level, then follows first entries down to level 1,
// as Load sets next to 0. False means that no entry was left on the way or that a read failed;
// failed_ tells which.
bool Bitmap::Clusters::NextCachedCluster(uint8_t level) {
  if (level > level_ || level > kCachedLevels) return false;
  State& s = At(level);
  if (s.block == nullptr || s.next >= s.n) return false;
  uint64_t child = L2Child(s.block, s.next++);
  if (!Load(level - 1, child)) return false;
  if (level - 1 == 1) return true;
  return NextCachedCluster(level - 1);
}

bool Bitmap::Clusters::NextNotCachedCluster(uint32_t lastBase) {
  bool passed;
  uint64_t addr = FindTallPath(lastBase, true, passed);
  if (addr == kNone) return false;
  DropAll();
  if (!Load(kCachedLevels, addr)) return false;
  return NextCachedCluster(kCachedLevels);
}

bool Bitmap::Clusters::NextCluster() {
  for (;;) {
    while (l1_.block != nullptr && l1_.next < l1_.n) {
      uint32_t i = l1_.next++;
      // Reset_NoLock clears bits but leaves the pair in its block, so pairs without bits occur and
      // are passed over.
      uint32_t bits = L1Bits(l1_.block, i);
      if (bits != 0) {
        base_ = L1Base(l1_.block, i);
        bits_ = bits;
        return true;
      }
    }
    if (level_ <= 1 || failed_) break;
    bool loaded = false;
    // The lowest level is asked first because its next entry is the nearest in order; a higher one
    // serves only when those below have run out.
    for (uint8_t l = 2; l <= kCachedLevels && !loaded && !failed_; ++l) loaded = NextCachedCluster(l);
    if (failed_) break;
    if (loaded) continue;
    if (level_ > kCachedLevels) {
      // A base inside the current level-4 subtree names its path.
      const State& top = At(kCachedLevels);
      if (top.block != nullptr && top.n > 0) {
        uint64_t b = FirstBaseOf(L2Key(top.block, 0), kCachedLevels);
        if (b <= 0xFFFFFFFFu && NextNotCachedCluster(static_cast<uint32_t>(b))) continue;
      }
    }
    break;
  }
  // Over: the pins are no longer needed.
  DropAll();
  base_ = kNoBase;
  bits_ = 0;
  return false;
}

// Stores whole clusters and stops when fewer than 32 places are left, so a room below 32 gives 0
// even if elements remain. With base 3 and bits 0x5, oid is 96 and the output is 96, 98.
uint32_t Bitmap::Clusters::Decode(uint64_t* out, uint32_t room) {
  uint32_t k = 0;
  while (base_ != kNoBase && k + 32 <= room) {
    const uint64_t oid = uint64_t{base_} * 32;
    for (uint32_t bits = bits_; bits != 0; bits &= bits - 1) out[k++] = oid + static_cast<unsigned>(__builtin_ctz(bits));
    if (level_ == 0) {
      base_ = kNoBase;
      bits_ = 0;
      break;
    }
    // The rest of the pinned block in one pass, then the next current one.
    if (l1_.block != nullptr) k += bitmap_bits::DecodePairs(l1_.block, &l1_.next, l1_.n, out + k, room - k);
    NextCluster();
  }
  return k;
}

void Bitmap::Clusters::Restart(uint64_t id, uint64_t from) {
  DropAll();
  count_ = 0;
  base_ = kNoBase;
  bits_ = 0;
  level_ = 0;
  root_ = 0;
  failed_ = false;
  Start(id, true, from);
}

void Bitmap::Clusters::SkipTo(uint32_t base) {
  if (base_ == kNoBase || base_ >= base) return;
  if (level_ == 0) {
    base_ = kNoBase;
    bits_ = 0;
    return;
  }
  const uint32_t n = l1_.n;
  if (l1_.block != nullptr && n > 0 && L1Base(l1_.block, n - 1) >= base) {
    // In the pinned block: gallop from the next pair, then halve.
    uint32_t lo = l1_.next, step = 1;
    // The current cluster lies below base and the last pair does not, so next is a valid index and
    // n - 1 a valid upper bound. With next at 5 and the wanted pair at 10, the probes are 6, 8 and
    // 12, and the halving runs between 8 and 12.
    while (lo + step < n && L1Base(l1_.block, lo + step) < base) {
      lo += step;
      step *= 2;
    }
    uint32_t hi = lo + step < n ? lo + step : n - 1;
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      if (L1Base(l1_.block, mid) < base) lo = mid + 1; else hi = mid;
    }
    l1_.next = lo;
    NextCluster();
    return;
  }
  if (level_ == 2 && At(2).block != nullptr) {
    // Beyond it, in a level-2 tree: the pinned root names the block, as
    // Position would find it.
    State& s = At(2);
    // The old block must go first: if base lies past the root's last key, NextCluster would
    // otherwise return its remaining clusters, which are below base.
    Drop(1);
    const int32_t i = FindL2Plus(s.block, s.n, KeyAt(base, 2));
    const uint32_t idx = i >= 0 ? static_cast<uint32_t>(i) : static_cast<uint32_t>(-i - 1);
    if (idx >= s.n) {
      s.next = s.n;
    } else {
      s.next = idx + 1;
      if (!Load(1, L2Child(s.block, idx))) return;
      if (i < 0) {
        l1_.next = 0;  // the block lies wholly after base
      } else {
        const uint64_t key = L2Key(s.block, idx);
        const int32_t j = FindL1Within(l1_.block, l1_.n, base, key * kL2Span, (key + 1) * kL2Span);
        l1_.next = j >= 0 ? static_cast<uint32_t>(j) : static_cast<uint32_t>(-j - 1);
      }
    }
    NextCluster();
    return;
  }
  // Beyond it: position afresh from the root.
  DropAll();
  Position(uint64_t{base} << 5);
}

int Bitmap::Iterator::Refill() {
  const uint64_t stamp = Stamp();
  if (stamp != stamp_) {
    // Written meanwhile: blocks may have moved. Find the place again.
    stamp_ = stamp;
    if (started_ && current_ == kNone) return 0;  // over already
    // With current_ at 70 the walk restarts from 71. Cluster 2 is decoded whole again, from 64 on,
    // and the loop further down drops what is below 71.
    if (started_) from_ = current_ + 1;
    next_ = end_ = 0;
    if (from_ > kMaxOid) {
      current_ = kNone;
      return 0;
    }
    clusters_.Restart(id_, from_);
  }
  started_ = true;
  for (;;) {
    next_ = 0;
    end_ = clusters_.Decode(batch_, kBatch);
    if (end_ == 0) {
      current_ = kNone;
      return 0;
    }
    // Only the cluster a walk starts in can hold elements below from.
    while (next_ < end_ && batch_[next_] < from_) ++next_;
    if (next_ < end_) break;
  }
  current_ = batch_[next_++];
  return 1;
}

}  // namespace kuvcore
