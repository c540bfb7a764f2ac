// ClusterAccumulator: the buffer, its spill into the tree, and the one
// ascending write of the result.
#include "core/index/cluster_accumulator.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "core/base/error.h"
#include "core/index/bitmap.h"
#include "core/index/bitmap_tree.h"

namespace kuvcore {

ClusterAccumulator::ClusterAccumulator(Pool* pool, StructureMngr* mngr, size_t buffered)
    : pool_(pool), mngr_(mngr), buffered_(buffered == 0 ? 1 : buffered) {}

ClusterAccumulator::~ClusterAccumulator() = default;

bool ClusterAccumulator::Set(uint64_t oid) {
  if (!Bitmap::IsValidOid(oid) || Bitmap::GetBase(oid) == Bitmap::kNoBase) {
    return Error::Fail(Error::kInvalidObject);
  }
  return AddCluster(Bitmap::GetBase(oid), Bitmap::GetMask(oid));
}

bool ClusterAccumulator::AddCluster(uint32_t base, uint32_t bits) {
  if (bits == 0) return true;
  // Consecutive oids of one cluster (a walk in oid order) share one pair.
  if (!pairs_.empty() && pairs_.back().first == base) {
    pairs_.back().second |= bits;
    return true;
  }
  if (pairs_.size() >= buffered_ && !Spill()) return false;
  try {
    pairs_.emplace_back(base, bits);
  } catch (const std::bad_alloc&) {
    return Error::Fail(Error::kOutOfMemory);
  }
  return true;
}

bool ClusterAccumulator::AddBitmap(Bitmap* store, uint64_t id) {
  if (id == Bitmap::kNone) return true;
  Bitmap::Clusters clusters(store, id);
  uint32_t bits = 0;
  for (uint32_t base = clusters.Next_NoLock(bits); base != Bitmap::kNoBase; base = clusters.Next_NoLock(bits)) {
    if (!AddCluster(base, bits)) return false;
  }
  return !clusters.Failed();
}

namespace {

// Sorts pairs by base: LSD radix sort by bytes over the bits in which the
// bases differ (a comparison sort mispredicts a branch per comparison on
// random bases); small inputs, or no memory for the second buffer, go to
// std::sort.
void SortByBase(std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
  using Pair = std::pair<uint32_t, uint32_t>;
  const size_t n = pairs.size();
  auto byBase = [](const Pair& a, const Pair& b) { return a.first < b.first; };
  if (n < 256) {
    std::sort(pairs.begin(), pairs.end(), byBase);
    return;
  }
  uint32_t differ = 0;
  for (const Pair& p : pairs) differ |= p.first ^ pairs[0].first;
  std::vector<Pair> other;
  try {
    other.resize(n);
  } catch (const std::bad_alloc&) {
    std::sort(pairs.begin(), pairs.end(), byBase);
    return;
  }
  for (unsigned shift = 0; shift < 32 && (differ >> shift) != 0; shift += 8) {
    size_t count[257] = {};
    for (const Pair& p : pairs) ++count[((p.first >> shift) & 0xFF) + 1];
    for (unsigned d = 1; d <= 256; ++d) count[d] += count[d - 1];
    for (const Pair& p : pairs) other[count[(p.first >> shift) & 0xFF]++] = p;
    pairs.swap(other);
  }
}

}  // namespace

void ClusterAccumulator::Compact() {
  SortByBase(pairs_);
  size_t out = 0;
  for (size_t i = 0; i < pairs_.size(); ++i) {
    if (out > 0 && pairs_[out - 1].first == pairs_[i].first) {
      pairs_[out - 1].second |= pairs_[i].second;
    } else {
      pairs_[out++] = pairs_[i];
    }
  }
  pairs_.resize(out);
}

bool ClusterAccumulator::Spill() {
  if (tree_ == nullptr) {
    tree_.reset(new (std::nothrow) BitmapTree(pool_, mngr_));
    if (tree_ == nullptr) return Error::Fail(Error::kOutOfMemory);
    if (!tree_->IsOk()) {
      const int code = errno;
      tree_.reset();
      errno = code != 0 ? code : static_cast<int>(Error::kOutOfMemory);
      return false;
    }
  }
  Compact();
  for (const Pair& p : pairs_) {
    if (!tree_->AddCluster(p.first, p.second)) return false;
  }
  pairs_.clear();
  return true;
}

uint64_t ClusterAccumulator::ToBitmap(Bitmap* store) {
  if (tree_ != nullptr) {
    if (!Spill()) return Bitmap::kNone;
    return tree_->ToBitmap(store);
  }
  Compact();
  const uint64_t id = store->Create();
  if (id == Bitmap::kNone) return Bitmap::kNone;
  bool ok = true;
  if (!pairs_.empty()) {
    Extent* ext = nullptr;
    Bitmap::Node* node = store->PinNode(id, true, ext);
    ok = node != nullptr;
    if (ok) {
      // Ascending bases: every cluster is appended after the last one.
      Bitmap::Writer out(store, node);
      for (size_t i = 0; ok && i < pairs_.size(); ++i) ok = out.AddCluster(pairs_[i].first, pairs_[i].second);
      const int code = errno;
      out.Drop();
      store->UnpinNode(ext);
      errno = code;
    }
  }
  if (!ok) {
    const int code = errno;
    store->Destroy_NoLock(id);
    errno = code;
    return Bitmap::kNone;
  }
  return id;
}

}  // namespace kuvcore
