// The string tree: its key policy over the pool, its own members, and the
// instantiation of the engine for it.
#include "core/index/bplus_tree_utf8.h"

#include "core/base/utf8.h"
#include "core/index/bplus_tree_impl.h"
#include "core/storage/structure_parts.h"

namespace kuvcore {

// Keeps texts in order while the tree's pages hold only their pool ids, so comparing a key means
// reaching its text in the pool. During a search the engine calls BeginPage for a page, then
// Prefetch and Compare for its keys; the Search object carries the pinned pool pages, the prefix
// cache and the failed flag between them. BPlusTreeUTF8 opens the pool and the page segment
// together and turns ids into texts before it calls the engine. Its Iterator pins the texts of
// coming keys ahead of time in a ring.
template <class V>
void UTF8KeyPolicy<V>::BeginPage(Search& s, uint32_t level) const {
  // A leaf's keys are too many to keep, and looking each up costs more than
  // the one hit (its first key, its parent's separator) saves.
  s.keep = level >= 1;
  // The acquire load pairs with the exchange below, so a cache made by another thread is seen
  // fully built.
  s.cache = s.keep ? cache.load(std::memory_order_acquire) : nullptr;
  // Level 1 uses a cache that exists but does not make one, so a tree whose root is at level 1
  // goes without.
  if (s.cache == nullptr && level >= 2) {
    UTF8PrefixCache* fresh = new (std::nothrow) UTF8PrefixCache;
    UTF8PrefixCache* none = nullptr;
    if (fresh != nullptr && !cache.compare_exchange_strong(none, fresh, std::memory_order_acq_rel)) {
      delete fresh;  // another search made it first
      // The failed exchange has put the winner's pointer in none.
      fresh = none;
    }
    s.cache = fresh;  // without memory the searches go on unhelped
  }
}

// Keeps the last few pool pages pinned, since neighbouring keys often share a page. The slots are
// reused in turn, so a returned pointer holds only until kPages further misses have come round to
// its slot.
template <class V>
const uint8_t* UTF8KeyPolicy<V>::Search::Pin(uint64_t no) {
  for (Page& p : pages) {
    if (p.at != nullptr && p.no == no) return p.at;
  }
  Page& p = pages[next];
  next = (next + 1) % kPages;
  if (p.extent != nullptr) pool->Unpin(p.extent);
  // The slot is cleared before the new pin. If that fails, at stays null and the lookup above
  // ignores the slot, so a later call tries again.
  p = Page();
  p.at = pool->PinPage(no, p.extent);
  p.no = no;
  return p.at;
}

// Only a hint, so errors are dropped here. The page stays pinned in s, where Compare finds it
// without pinning it again.
template <class V>
void UTF8KeyPolicy<V>::Prefetch(Search& s, const Key& id) const {
  uint64_t pageNo;
  size_t offset, left;
  if (s.failed || !pool->Place(id, &pageNo, &offset, &left)) return;  // the comparison reports it
  const uint8_t* page = s.Pin(pageNo);
  if (page == nullptr) return;
  __builtin_prefetch(page + offset);
  if (left > 32) __builtin_prefetch(page + offset + 32);
}

// Orders text against the stored text of id. A failure returns 0, the same as equal, so callers
// have to look at s.failed before they use the result.
template <class V>
int UTF8KeyPolicy<V>::Compare(Search& s, const Probe& text, const Key& id) const {
  UTF8PrefixCache::Prefix kept;
  if (s.cache != nullptr && s.cache->Get(id, s.epoch, &kept)) {
    const int r = UTF8PrefixCache::Compare(text.prepared.chars, text.prepared.count, text.well_formed,
                                           text.complete, kept);
    // A 2 means that the kept prefix does not settle the order, and the full text has to be read.
    if (r != 2) return r;
  }
  uint64_t pageNo;
  size_t offset, left;
  if (!pool->Place(id, &pageNo, &offset, &left)) {
    s.failed = true;
    return 0;
  }
  const uint8_t* page = s.Pin(pageNo);
  if (page == nullptr) {
    s.failed = true;
    return 0;
  }
  uint32_t count;
  unsigned prefix;
  size_t avail;
  const unsigned char* stored = pool->TextAt(page, id, offset, left, &count, &prefix, &avail);
  if (stored == nullptr) {
    s.failed = true;
    return 0;
  }
  const uint8_t* chars = stored + prefix;
  // avail is counted from stored, so the prefix skipped to reach chars is taken off it.
  const int r = utf8::ComparePrepared(text.prepared, chars, count, avail - prefix);
  if (s.keep && s.cache != nullptr) {
    UTF8PrefixCache::Take(chars, count, avail - prefix, &kept);
    s.cache->Put(id, s.epoch, kept);
  }
  return r;
}

// The text of a stays pinned until Compare is done, because the probe made from it points into
// that page.
template <class V>
int UTF8KeyPolicy<V>::CompareKeys(Search& s, const Key& a, const Key& b) const {
  Extent* e = nullptr;
  const unsigned char* text = pool->GetPtr(a, false, e);
  if (text == nullptr) {
    s.failed = true;
    return 0;
  }
  int r = Compare(s, text, b);
  pool->Unpin(e);
  return r;
}

template <class V>
bool UTF8KeyPolicy<V>::MakeKey(Search&, const Probe& text, Key& id) const {
  // Id 0 is the pool's sign of failure and so never becomes a key.
  id = pool->Allocate(text.text());
  return id != 0;
}

template <class V>
BPlusTreeUTF8<V>::BPlusTreeUTF8(Pool* pool, StructureMngr* mngr, uint64_t sid) : Core(mngr, sid) {
  this->slot_ = parts::OpenStructure(
      pool, mngr, kSlotBytes, this->sid_, this->lock_, bplus::kLoggerName,
      parts::Fill([](uint8_t* h) {
        rec::StoreU32(h, Slot::kOffRoot, Core::kNoPage);
        rec::StoreU32(h, Slot::kOffCount, 0);
      }),
      parts::Part(pool_, Slot::kOffPool, "Damaged string tree: string pool"),
      parts::Pages(this->segment_, Slot::kOffSegment, Core::kPageBytes, kExtentType, "Damaged B+ tree"),
      parts::Check([this](const uint8_t* h) { return this->CheckRoot(h); }));
  if (this->slot_ == nullptr) {
    this->SetFailed();
    return;
  }
  // Reached only when everything opened; the policy's searches use this pointer without a null
  // check.
  this->policy_.pool = pool_;
}

// Also runs after a failed opening, when some parts may be null. The pool has to learn of a
// removal before it is deleted, and the lock goes last, after slot_ has been read for the segment.
template <class V>
BPlusTreeUTF8<V>::~BPlusTreeUTF8() {
  delete this->policy_.cache.load(std::memory_order_acquire);
  if (pool_ != nullptr) {
    if (this->IsRemoved()) pool_->SetRemoved();
    delete pool_;
  }
  if (this->slot_ != nullptr) this->CloseSegment(rec::LoadU64(this->slot_, Slot::kOffSegment));
  if (this->lock_ != nullptr) this->mngr_->Unlock(this->lock_);
}

template <class V>
uint64_t BPlusTreeUTF8<V>::Bytes() const {
  uint64_t pages = this->segment_ == nullptr ? 0 : this->segment_->CountPages();
  return pages * Core::kPageBytes + (pool_ == nullptr ? 0 : pool_->Bytes());
}

template <class V>
uint64_t BPlusTreeUTF8<V>::Allocated() const {
  return (this->segment_ == nullptr ? 0 : this->segment_->Allocated()) +
         (pool_ == nullptr ? 0 : pool_->Allocated());
}

// Adds to stats instead of overwriting it. The page segment goes under m and the pool under s,
// with the same key count in both, as each key has one text.
template <class V>
void BPlusTreeUTF8<V>::GetStructures(Structures& stats) const {
  int64_t keys = static_cast<int64_t>(Count());
  stats.m.count += keys;
  stats.m.bytes += this->segment_ == nullptr ? 0 : this->segment_->CountPages() * Core::kPageBytes;
  stats.m.allocated += this->segment_ == nullptr ? 0 : this->segment_->Allocated();
  stats.s.count += keys;
  stats.s.bytes += pool_ == nullptr ? 0 : pool_->Bytes();
  stats.s.allocated += pool_ == nullptr ? 0 : pool_->Allocated();
}

template <class V>
int BPlusTreeUTF8<V>::Compare(const unsigned char* text, uint64_t id) {
  bool ok = true;
  return pool_->Compare(text, id, ok);
}

// pinned belongs to the value's page and is left to the caller, while the text's own pin ends
// here. It is cleared first so that the early returns leave nothing to unpin.
template <class V>
uint8_t* BPlusTreeUTF8<V>::GetData(uint64_t id, bool forWrite, Extent*& pinned) {
  pinned = nullptr;
  if (this->IsEmpty()) return nullptr;
  // The id only supplies the text: the search is by content.
  Extent* e = nullptr;
  const unsigned char* text = pool_->GetPtr(id, false, e);
  if (text == nullptr) return nullptr;
  uint8_t* value = this->GetDataProbe(text, forWrite, pinned);
  pool_->Unpin(e);
  return value;
}

template <class V>
uint64_t BPlusTreeUTF8<V>::Search(const unsigned char* text) {
  FindData d;
  d.key = text;
  return this->Find(d);
}

// Returns 0 on failure, which cannot be mistaken for a key because MakeKey refuses id 0.
template <class V>
uint64_t BPlusTreeUTF8<V>::Append(const unsigned char* text, bool* existed, const V* value) {
  uint64_t id = 0;
  if (!this->InsertProbe(text, value, existed, &id)) return 0;
  return id;
}

// True with *removed false means that no such key was there; false means an error, such as an id
// whose text cannot be had.
template <class V>
bool BPlusTreeUTF8<V>::Remove(uint64_t id, bool* removed) {
  if (removed != nullptr) *removed = false;
  if (this->IsEmpty()) return true;
  Extent* e = nullptr;
  const unsigned char* text = pool_->GetPtr(id, false, e);
  if (text == nullptr) return false;
  bool ok = this->RemoveProbe(text, removed);
  pool_->Unpin(e);
  return ok;
}

template <class V>
BPlusTreeUTF8<V>::Iterator::~Iterator() {
  DropAhead();
  pool_->Unpin(text_extent_);
}

// Each entry has a pin of its own, even when several texts share a page. Clearing ahead_leaf_
// makes the next FillAhead start afresh.
template <class V>
void BPlusTreeUTF8<V>::Iterator::DropAhead() {
  for (uint32_t k = 0; k < ahead_count_; ++k) pool_->Unpin(ahead_[(ahead_first_ + k) % kAhead].extent);
  ahead_first_ = ahead_count_ = 0;
  ahead_leaf_ = nullptr;
}

template <class V>
void BPlusTreeUTF8<V>::Iterator::FillAhead() {
  if (this->leaf_ == nullptr || !this->HasCurrent() || this->position_ == 0) return;
  LeafPage leaf(this->leaf_);
  const uint32_t n = leaf.Count();
  // The next key to hand out is position_ - 1: the ring starts there.
  const uint32_t start = this->position_ - 1;
  // Entry k of the ring stands for leaf index ahead_position_ + k. A new leaf, or a jump such as
  // SkipThrough makes, breaks that match, and the ring is rebuilt.
  if (ahead_leaf_ != this->leaf_ || ahead_position_ != start) {
    DropAhead();
    ahead_leaf_ = this->leaf_;
    ahead_position_ = start;
  }
  // With ahead_position_ 4 and two entries left, the next one filled is index 6. The ring stops at
  // the end of the leaf.
  while (ahead_count_ < kAhead && ahead_position_ + ahead_count_ < n) {
    Ahead& a = ahead_[(ahead_first_ + ahead_count_) % kAhead];
    a.id = leaf.KeyAt(ahead_position_ + ahead_count_);
    uint64_t pageNo;
    // A place that cannot be had is left to Next, which reports it.
    if (!pool_->Place(a.id, &pageNo, &a.offset, &a.left)) break;
    a.page = pool_->PinPage(pageNo, a.extent);
    if (a.page == nullptr) break;
    __builtin_prefetch(a.page + a.offset);
    __builtin_prefetch(a.page + a.offset + 16);
    // Counted only once the pin is held, so DropAhead never unpins an entry that was not filled.
    ++ahead_count_;
  }
}

// Hands out the current key's text and then moves on. The text stays pinned until the next call or
// the destructor, so a caller who needs it longer must copy it.
template <class V>
const unsigned char* BPlusTreeUTF8<V>::Iterator::Next(uint64_t* id) {
  pool_->Unpin(text_extent_);
  text_extent_ = nullptr;
  text_ = nullptr;
  if (!this->HasCurrent()) {
    DropAhead();
    return nullptr;
  }
  uint64_t current = this->Current();
  if (id != nullptr) *id = current;
  // The key is position_ - 1 of the leaf: ahead when the ring starts there.
  const bool ready = ahead_count_ != 0 && ahead_leaf_ == this->leaf_ && ahead_position_ + 1 == this->position_ &&
                     ahead_[ahead_first_].id == current;
  if (ready) {
    Ahead& a = ahead_[ahead_first_];
    uint32_t count;
    unsigned prefix;
    size_t avail;
    text_ = pool_->TextAt(a.page, current, a.offset, a.left, &count, &prefix, &avail);
    // The pin passes from the ring to text_extent_; the entry is then taken off the ring without
    // an unpin.
    text_extent_ = a.extent;
    if (text_ == nullptr) {
      pool_->Unpin(text_extent_);
      text_extent_ = nullptr;
    }
    ahead_first_ = (ahead_first_ + 1) % kAhead;
    --ahead_count_;
    ++ahead_position_;
  } else {
    DropAhead();
    text_ = pool_->GetPtr(current, false, text_extent_);
  }
  if (text_ == nullptr) {
    DropAhead();
    this->failed_ = true;
    this->has_current_ = false;
    this->Stop();
    return nullptr;
  }
  // Scan may release the leaf, but the text lies in a pool page with its own pin. If Scan fails,
  // this text is still returned and the next call gives null.
  this->Scan();
  FillAhead();
  return text_;
}

// The members are defined in this source file, so a string tree with another value type has to be
// instantiated here too.
template struct UTF8KeyPolicy<unsigned long long>;
template class BPlusTreeCore<UTF8KeyPolicy<unsigned long long>>;
template class BPlusTreeUTF8<unsigned long long>;

}  // namespace kuvcore
