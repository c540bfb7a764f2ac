// Bitmap store: header record, node table, creation and destruction of
// bitmaps, freeing of block trees, checked block pins and level growth.
#include "core/index/bitmap.h"

#include <cinttypes>
#include <cstring>
#include <new>

#include "core/base/error.h"
#include "core/base/log.h"
#include "core/storage/segment.h"
#include "core/storage/structure_mngr.h"

namespace kuvcore {

using namespace bitmap_block;

namespace {

const char* const kLoggerName = "Bitmap";

// Offsets of the store's and the node table's header records.
const size_t kOffBitmaps = 0;
// Both this slot and the heap sid's neighbour below hold kNoSid in a fresh record; the constructor
// replaces them once the heap and the node table have sids of their own.
const size_t kOffHeapSid = 8;
const size_t kOffNodesSid = 16;
// These offsets belong to a second record, the node table's own slot, so 0, 8 and 16 come again
// without clashing with the store's record.
const size_t kOffLiveNodes = 0;
const size_t kOffFreeHead = 8;
const size_t kOffSegmentSid = 16;

// OpenSegment refuses as damaged a segment that reports another page size, so this value is part
// of the stored format. The slot arithmetic of the node table rests on it too.
const uint32_t kNodePageBytes = 65520;

}  // namespace

// Logs the damage, sets the format error and returns the failure, so a bool method can return the
// call itself. Callers with a pin to drop do that first, so that the error set here is the one
// that stays in errno.
bool Bitmap::Corrupt(const char* what, uint64_t value) {
  LogProducer log(kLoggerName, LogMngr::Get(kLoggerName));
  if (log.IsLoggable(LogLevel::kSevere)) {
    char msg[160];
    std::snprintf(msg, sizeof msg, "Damaged bitmap: %s %" PRIu64, what, value);
    log.LogSevere(msg);
  }
  return Error::Fail(Error::kInvalidDatabaseFormat);
}

// ---- store ------------------------------------------------------------------

Bitmap::Bitmap(Pool* pool, StructureMngr* mngr, uint64_t sid)
    : BuddyMem(pool), store_mngr_(mngr), views_(BitmapViewRegistry::New()) {
  if (views_ == nullptr) {
    Error::Set(Error::kOutOfMemory);
    SetFailed();
    return;
  }
  // kNoSid asks for a new store. Its slot then starts with kNoSid for both parts, which makes Init
  // and the node table create theirs in turn; an existing store passes the recorded sids along the
  // same path.
  const bool create = sid == kNoSid;
  if (create) {
    sid = mngr->Alloc(kStoreSlotBytes);
    if (sid == kNoSid) {
      SetFailed();
      return;
    }
  }
  // Recorded before the slot is locked, so the destructor can still release the slot of a
  // temporary store when locking fails.
  store_sid_ = sid;
  slot_ = static_cast<uint8_t*>(mngr->Lock(sid, store_lock_));
  if (slot_ == nullptr) {
    SetFailed();
    return;
  }
  if (create) {
    rec::StoreU64(slot_, kOffBitmaps, 0);
    rec::StoreU64(slot_, kOffHeapSid, kNoSid);
    rec::StoreU64(slot_, kOffNodesSid, kNoSid);
    mngr->MarkDirty(store_lock_);
  }
  if (!Init(mngr, rec::LoadU64(slot_, kOffHeapSid))) {
    SetFailed();
    return;
  }
  nodes_ = new (std::nothrow) Nodes(this, mngr, pool, rec::LoadU64(slot_, kOffNodesSid));
  if (nodes_ == nullptr) {
    Error::Set(Error::kOutOfMemory);
    SetFailed();
    return;
  }
  if (!nodes_->IsOk()) {
    // Deleting the half-built table may overwrite errno, so the first error is kept across it. The
    // same save and restore surrounds the cleanup steps further down.
    int code = errno;
    delete nodes_;
    nodes_ = nullptr;
    errno = code;
    SetFailed();
    return;
  }
  // A part created just now (or missing from a record written halfway)
  // gets its sid recorded.
  if (rec::LoadU64(slot_, kOffHeapSid) != BuddyMem::GetSid() ||
      rec::LoadU64(slot_, kOffNodesSid) != nodes_->GetSid()) {
    rec::StoreU64(slot_, kOffHeapSid, BuddyMem::GetSid());
    rec::StoreU64(slot_, kOffNodesSid, nodes_->GetSid());
    mngr->MarkDirty(store_lock_);
  }
}

// Goes from the users to what they use: the kept path and the views first, then the node table,
// then the store's own slot, which is unlocked before it is released. The heap underneath is the
// base class and goes after this body. The table must learn of a removal before it is deleted,
// because its destructor passes that flag on with its segment.
Bitmap::~Bitmap() {
  if (path_ != nullptr) {
    ReleasePath();
    delete path_;
  }
  if (views_ != nullptr) {
    views_->DetachAll();
    views_->Unref();
  }
  if (nodes_ != nullptr) {
    if (IsRemoved()) nodes_->SetRemoved();
    delete nodes_;
  }
  if (slot_ != nullptr) store_mngr_->Unlock(store_lock_);
  if (store_sid_ != kNoSid && (store_mngr_->IsTemp() || IsRemoved())) {
    store_mngr_->Release(store_sid_);
  }
}

uint64_t Bitmap::Count() const { return slot_ ? rec::LoadU64(slot_, kOffBitmaps) : 0; }

uint64_t Bitmap::Bytes() const {
  return BuddyMem::Bytes() + (nodes_ ? nodes_->Bytes() : 0);
}

uint64_t Bitmap::Allocated() const {
  return BuddyMem::Allocated() + (nodes_ ? nodes_->Allocated() : 0);
}

void Bitmap::GetStructures(Structures& stats) const {
  if (nodes_ != nullptr) nodes_->GetStructures(stats);
  stats.b.count += static_cast<int64_t>(Count());
  stats.b.bytes += Bytes();
  stats.b.allocated += Allocated();
}

// ---- node table ---------------------------------------------------------------

Bitmap::Nodes::Nodes(Bitmap* owner, StructureMngr* mngr, Pool* pool, uint64_t sid)
    : RemovableStructure(mngr, sid), owner_(owner) {
  const bool create = sid == kNoSid;
  if (create) {
    sid_ = mngr->Alloc(kSlotBytes);
    if (sid_ == kNoSid) {
      SetFailed();
      return;
    }
  }
  slot_ = static_cast<uint8_t*>(mngr->Lock(sid_, lock_));
  if (slot_ == nullptr) {
    SetFailed();
    return;
  }
  if (create) {
    rec::StoreU64(slot_, kOffLiveNodes, 0);
    rec::StoreU64(slot_, kOffFreeHead, 0);
    rec::StoreU64(slot_, kOffSegmentSid, kNoSid);
    mngr->MarkDirty(lock_);
  }
  // A temporary table lives in memory only: its segment comes with its
  // first node, so that an empty store costs its records alone.
  if (mngr->IsTemp() && rec::LoadU64(slot_, kOffSegmentSid) == kNoSid) {
    // A null segment_ beside a set pool_ marks this waiting state. Pin then sees zero pages and
    // refuses each id, while Append opens the segment and clears pool_. When both are null the
    // table is unusable, and Pin and Append fail.
    pool_ = pool;
    return;
  }
  if (!OpenSegment(pool)) SetFailed();
}

// Opens the recorded segment, or a new one when the slot holds kNoSid, and writes a new sid back
// into the slot. On failure segment_ is null again, so the rest of the table can go on testing
// that pointer alone.
bool Bitmap::Nodes::OpenSegment(Pool* pool) {
  uint64_t segSid = rec::LoadU64(slot_, kOffSegmentSid);
  segment_ = new (std::nothrow) Segment(mngr_, segSid, pool, kNodePageBytes, kNodeExtentType);
  if (segment_ == nullptr) return Error::Fail(Error::kOutOfMemory);
  if (!segment_->IsOk()) {
    int code = errno;
    delete segment_;
    segment_ = nullptr;
    errno = code;
    return false;
  }
  // Ids are split into page and slot on the assumption of this page size, so a segment with
  // another layout must be turned away before a node is looked up in it.
  if (segment_->GetPageSize() != kNodePageBytes || segment_->GetExtentType() != kNodeExtentType) {
    Corrupt("node segment page size", segment_->GetPageSize());
    int code = errno;
    segment_->StartDelete();
    delete segment_;
    segment_ = nullptr;
    errno = code;
    return false;
  }
  if (segSid != segment_->GetSid()) {
    rec::StoreU64(slot_, kOffSegmentSid, segment_->GetSid());
    mngr_->MarkDirty(lock_);
  }
  return true;
}

// The segment goes while the table's slot is still locked; the slot is unlocked last.
Bitmap::Nodes::~Nodes() {
  if (segment_ != nullptr) mngr_->ReleaseSegment(segment_->GetSid(), segment_, IsRemoved());
  if (slot_ != nullptr) mngr_->Unlock(lock_);
}

uint64_t Bitmap::Nodes::Count() const { return slot_ ? rec::LoadU64(slot_, kOffLiveNodes) : 0; }

uint64_t Bitmap::Nodes::Allocated() const { return segment_ ? segment_->Allocated() : 0; }

void Bitmap::Nodes::GetStructures(Structures& stats) const {
  stats.o.count += static_cast<int64_t>(Count());
  stats.o.bytes += Bytes();
  stats.o.allocated += Allocated();
}

uint64_t Bitmap::Nodes::CountPages() const {
  return segment_ ? segment_->CountAllocatedPages() : 0;
}

// Turns an id into a pinned node; the caller hands extent back to Unpin. Ids start at 1, since 0
// ends the free list and stands for no node. Only the range is checked here: that the id names a
// live node, not one on the free list, is up to the caller.
Bitmap::Node* Bitmap::Nodes::Pin(uint64_t id, bool write, Extent*& extent) {
  extent = nullptr;
  if (segment_ == nullptr && pool_ == nullptr) {
    Error::Set(Error::kOperationFailed);
    return nullptr;
  }
  if (id == 0 || id == kNone || Node::PageOf(id) >= CountPages()) {
    Corrupt("bitmap id out of the node table", id);
    return nullptr;
  }
  void* page = segment_->Pin(Node::PageOf(id), write, extent);
  if (page == nullptr) return nullptr;
  return Node::InPage(page, Node::SlotOf(id));
}

void Bitmap::Nodes::Unpin(Extent* extent) { segment_->Unpin(extent); }

void Bitmap::Nodes::SetDirty(Extent* extent) { segment_->SetDirty(extent); }

// Takes a node from the free list, or adds a page and threads its other nodes into the list. The
// node comes back pinned for writing, and the caller must set its fields and unpin it.
Bitmap::Node* Bitmap::Nodes::Append(uint64_t& id, Extent*& extent) {
  if (segment_ == nullptr) {
    if (pool_ == nullptr) {
      Error::Set(Error::kOperationFailed);
      return nullptr;
    }
    if (!OpenSegment(pool_)) return nullptr;
    pool_ = nullptr;
  }
  uint64_t head = rec::LoadU64(slot_, kOffFreeHead);
  Node* node;
  if (head != 0) {
    node = Pin(head, true, extent);
    if (node == nullptr) return nullptr;
    uint64_t next = node->NextFree();
    // The link is checked before it becomes the new head. A node that links to itself would be
    // handed out again and again, and a link beyond the pages would make a later Append fail; here
    // the list is still unchanged.
    if (next == head || (next != 0 && Node::PageOf(next) >= CountPages())) {
      Unpin(extent);
      Corrupt("free node link", next);
      return nullptr;
    }
    id = head;
    rec::StoreU64(slot_, kOffFreeHead, next);
  } else {
    uint64_t page;
    void* p = segment_->Alloc(extent, true, page);
    if (p == nullptr) return nullptr;
    // A fresh frame keeps whatever it held: start the page clean.
    std::memset(p, 0, kNodePageBytes);
    // Ids run on from page to page, starting at 1. With 4 nodes to a page, page 2 begins at id 9:
    // slot 0 is handed out now, slots 1 and 2 link to 11 and 12, slot 3 ends the list with 0, and
    // the head becomes 10. The list was empty before, so nothing is lost by ending it here.
    id = page * per_page_ + 1;
    for (uint32_t s = 1; s < per_page_; ++s) {
      Node::InPage(p, s)->SetNextFree(s + 1 < per_page_ ? id + s + 1 : 0);
    }
    node = Node::InPage(p, 0);
    rec::StoreU64(slot_, kOffFreeHead, id + 1);
  }
  rec::StoreU64(slot_, kOffLiveNodes, rec::LoadU64(slot_, kOffLiveNodes) + 1);
  mngr_->MarkDirty(lock_);
  return node;
}

// Puts the node at the front of the free list, so the id released last is the first that Append
// reuses. The link is written into the node itself, so a block tree below it must be freed before
// this call, as Destroy_NoLock does.
bool Bitmap::Nodes::Release(uint64_t id) {
  Extent* extent;
  Node* node = Pin(id, true, extent);
  if (node == nullptr) return false;
  node->SetNextFree(rec::LoadU64(slot_, kOffFreeHead));
  Unpin(extent);
  rec::StoreU64(slot_, kOffFreeHead, id);
  uint64_t live = rec::LoadU64(slot_, kOffLiveNodes);
  // Stops at zero, so a wrong count in the record cannot wrap round to a huge one.
  rec::StoreU64(slot_, kOffLiveNodes, live ? live - 1 : 0);
  mngr_->MarkDirty(lock_);
  return true;
}

Bitmap::Node* Bitmap::PinNode(uint64_t id, bool write, Extent*& extent) {
  DropPath();  // every other operation starts here: the kept path goes
  if (nodes_ == nullptr) {
    extent = nullptr;
    Error::Set(Error::kOperationFailed);
    return nullptr;
  }
  return nodes_->Pin(id, write, extent);
}

void Bitmap::UnpinNode(Extent* extent) { nodes_->Unpin(extent); }

void Bitmap::SetNodeDirty(Extent* extent) { nodes_->SetDirty(extent); }

// ---- checked block pins ---------------------------------------------------------

uint8_t* Bitmap::Grow(uint8_t* block, uint32_t room, uint32_t bytes, uint64_t& address,
                      Extent*& extent) {
  // room is the size the pin reported, so a block with slack grows without moving. Otherwise
  // address and extent follow the block to its new place, and the caller must store the new
  // address where the old one stood. After a null the old pin is still held and the caller must
  // drop it.
  if (bytes <= room) return block;
  return static_cast<uint8_t*>(Realloc(bytes, address, extent));
}

// The pair count comes from the block itself, so it is held against both the capacity and the
// bytes really there before it is used. After that an index below n stays inside the block.
uint8_t* Bitmap::PinL1(uint64_t address, bool dirty, Extent*& extent, uint32_t& n,
                       uint32_t* room) {
  uint32_t bytes = 0;
  uint8_t* b = static_cast<uint8_t*>(Pin(address, dirty, extent, &bytes));
  if (b == nullptr) return nullptr;
  uint32_t count = L1Count(b);
  if (count > kL1Capacity || L1Bytes(count) > bytes) {
    UnpinPage(extent);
    Corrupt("L1 block pair count", count);
    return nullptr;
  }
  n = count;
  if (room != nullptr) *room = bytes;
  return b;
}

// The count is stored wider than n. The capacity test comes first, so the narrowing casts see only
// values that fit.
uint8_t* Bitmap::PinL2(uint64_t address, bool dirty, Extent*& extent, uint32_t& n,
                       uint32_t* room) {
  uint32_t bytes = 0;
  uint8_t* b = static_cast<uint8_t*>(Pin(address, dirty, extent, &bytes));
  if (b == nullptr) return nullptr;
  uint64_t count = L2Count(b);
  if (count > kL2Capacity || L2Bytes(static_cast<uint32_t>(count)) > bytes) {
    UnpinPage(extent);
    Corrupt("L2+ block entry count", count);
    return nullptr;
  }
  n = static_cast<uint32_t>(count);
  if (room != nullptr) *room = bytes;
  return b;
}

// Counts the entries of this one block, not the members below it. Level 0 has no block and gives
// 0; a failed pin gives 0 as well and leaves its error in errno.
uint32_t Bitmap::CountElements(uint64_t address, uint8_t level) {
  if (level == 0) return 0;
  Extent* ext;
  uint32_t n = 0;
  uint8_t* b = level == 1 ? PinL1(address, false, ext, n) : PinL2(address, false, ext, n);
  if (b == nullptr) return 0;
  UnpinPage(ext);
  return n;
}

// ---- life of a bitmap -------------------------------------------------------------

uint64_t Bitmap::Create() {
  if (nodes_ == nullptr || slot_ == nullptr) {
    Error::Set(Error::kOperationFailed);
    return kNone;
  }
  Touch();
  DropPath();
  uint64_t id;
  Extent* ext;
  Node* node = nodes_->Append(id, ext);
  // The bitmap counter goes up only after this point, so a failed append leaves the store's record
  // as it was.
  if (node == nullptr) return kNone;
  // A node from the free list still carries what its earlier use and Release left in it. Count 0
  // at level 0 is the empty bitmap that WriteCluster starts from.
  node->SetCount(0);
  node->SetLevel(0);
  nodes_->Unpin(ext);
  rec::StoreU64(slot_, kOffBitmaps, rec::LoadU64(slot_, kOffBitmaps) + 1);
  store_mngr_->MarkDirty(store_lock_);
  return id;
}

// Frees the tree, then the node, then counts the bitmap out. The node is released even when part
// of the tree could not be freed, so the id is gone while the result is false; errno then tells of
// the failed clearing, not of the steps after it.
bool Bitmap::Destroy_NoLock(uint64_t id) {
  Touch();
  // Whatever happens below, the id no longer names what its views saw.
  if (views_ != nullptr) views_->DetachId(id);
  Extent* ext;
  Node* node = PinNode(id, true, ext);
  if (node == nullptr) return false;
  bool cleared = Clear(node);
  int code = errno;
  UnpinNode(ext);
  if (!nodes_->Release(id)) return false;
  uint64_t live = rec::LoadU64(slot_, kOffBitmaps);
  rec::StoreU64(slot_, kOffBitmaps, live ? live - 1 : 0);
  store_mngr_->MarkDirty(store_lock_);
  if (!cleared) errno = code;
  return cleared;
}

// kNone counts as an empty bitmap and sets no error. A node that cannot be pinned also gives 0,
// but with an error set.
uint64_t Bitmap::Count(uint64_t id) {
  if (id == kNone) return 0;
  Extent* ext;
  Node* node = PinNode(id, false, ext);
  if (node == nullptr) return 0;
  uint64_t c = node->Count();
  UnpinNode(ext);
  return c;
}

bool Bitmap::Clear(Node* node) {
  Touch();
  bool ok = true;
  // At level 0 there is no tree: a single member sits in the node itself.
  if (node->Level() != 0) ok = Clear(node->Root(), node->Level());
  // Even a tree that could not be freed whole leaves a sound empty node.
  node->Reset();
  return ok;
}

// Frees the blocks below an address before the block itself, one level less at each step down. The
// parent stays pinned while its children go, because their addresses are read from it.
bool Bitmap::Clear(uint64_t address, uint8_t level) {
  if (level == 0) return true;
  Touch();
  Extent* ext;
  uint32_t n;
  if (level == 1) {
    // The pairs are not needed here; the pin checks that the address leads to a plausible L1 block
    // before it is released.
    if (PinL1(address, false, ext, n) == nullptr) return false;
    UnpinPage(ext);
    return Release(address);
  }
  uint8_t* b = PinL2(address, false, ext, n);
  if (b == nullptr) return false;
  bool ok = true;
  // The recursive call stands left of && so that it runs even after a failure: one bad child does
  // not keep its siblings from being freed. The release at the end is placed first for the same
  // reason.
  for (uint32_t i = 0; i < n; ++i) ok = Clear(L2Child(b, i), level - 1) && ok;
  UnpinPage(ext);
  return Release(address) && ok;
}

// ---- growth ---------------------------------------------------------------------

bool Bitmap::CheckLevelExpansion(const uint8_t* block, uint8_t level) {
  // Counts the distinct keys the pairs would have at the given level and tells whether one L2+
  // block can hold them. The bases ascend, so equal keys are neighbours and comparing with the
  // previous one is enough: keys 5, 5, 6, 6, 9 count as 3. Exactly kL2Capacity keys still fit.
  uint32_t n = L1Count(block);
  if (n == 0) return true;
  uint32_t keys = 1;
  uint64_t prev = KeyAt(L1Base(block, 0), level);
  for (uint32_t i = 1; i < n; ++i) {
    uint64_t k = KeyAt(L1Base(block, i), level);
    if (k != prev) {
      prev = k;
      if (++keys > kL2Capacity) return false;
    }
  }
  return true;
}

// A single L1 block may jump several levels at once, to the first level whose root can hold its
// keys; a higher tree gains one level. Level 0 has no block to grow.
bool Bitmap::Expand(Node* node) {
  Touch();
  switch (node->Level()) {
    case 0:
      return true;
    case 1:
      return ExpandL1(node);
    default:
      return ExpandL2Plus(node);
  }
}

namespace {
// An empty L2+ block (entry count 0).
bool NewEmptyL2(Bitmap* heap, uint64_t& address) {
  Extent* ext;
  uint8_t* b = static_cast<uint8_t*>(heap->Alloc(L2Bytes(0), address, ext));
  if (b == nullptr) return false;
  // PinL2 trusts nothing but this count, so it must be set before the block is pinned again. The
  // caller owns the new address and must link it or release it.
  SetL2Count(b, 0);
  heap->UnpinPage(ext);
  return true;
}
}  // namespace

// Copies the pairs of a full L1 block into a new tree of at least level 2. The old block stays
// pinned as the source, and the node is switched only when every pair is in; on failure the new
// tree is freed and the node still names the old block.
bool Bitmap::ExpandL1(Node* node) {
  const uint64_t old = node->Root();
  Extent* ext;
  uint32_t n;
  uint8_t* b = PinL1(old, false, ext, n);
  if (b == nullptr) return false;
  // Takes the lowest level at which the distinct keys fit one root, so the tree gets no taller
  // than the pairs need.
  unsigned level = 2;
  while (level < 255 && !CheckLevelExpansion(b, static_cast<uint8_t>(level))) ++level;
  uint64_t root;
  if (!NewEmptyL2(this, root)) {
    UnpinPage(ext);
    return false;
  }
  // The pairs go in ascending: most land in the child block written last.
  Node tree{};
  // The new tree is built under a local node, so the writer can work on it while the real node
  // keeps its old root.
  tree.SetRoot(root);
  tree.SetLevel(static_cast<uint8_t>(level));
  Writer w(this, &tree);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t base = L1Base(b, i), bits = L1Bits(b, i);
    PutResult r = w.PutCached(base, bits, PutMode::kInsert);
    // On a miss the pair goes in from the root. The writer lets go of its path first, since Put
    // may move blocks, and the root is read after that and stored back in case it moved.
    if (r == PutResult::kMiss) {
      w.Drop();
      int32_t change;
      uint64_t at = tree.Root();
      r = Put(at, base, bits, PutMode::kInsert, static_cast<uint8_t>(level), change);
      tree.SetRoot(at);
    }
    // The level was picked so that all keys fit the root, so a full block here counts as damage
    // and not as a reason to grow further.
    if (r == PutResult::kFull) Corrupt("L1 block bases out of order", base);
    if (r == PutResult::kFail || r == PutResult::kFull) {
      int code = errno;
      w.Drop();
      UnpinPage(ext);
      Clear(tree.Root(), static_cast<uint8_t>(level));
      errno = code;
      return false;
    }
  }
  w.Drop();
  root = tree.Root();
  UnpinPage(ext);
  Release(old);
  node->SetRoot(root);
  node->SetLevel(static_cast<uint8_t>(level));
  return true;
}

// Adds one level without touching the children: a new root one level up gets new blocks at the old
// level, and the old root's children are linked into those. Until the old root is released both
// trees name the same children, which is why a failure must not free them.
bool Bitmap::ExpandL2Plus(Node* node) {
  const uint8_t level = node->Level();
  // 255 is the highest level the byte can hold; one more would wrap to 0, which means no tree.
  if (level == 255) return Corrupt("bitmap level", level);
  const uint64_t old = node->Root();
  uint64_t root;
  if (!NewEmptyL2(this, root)) return false;
  Extent* ext;
  uint32_t n;
  uint8_t* b = PinL2(old, false, ext, n);
  if (b == nullptr) {
    Release(root);
    return false;
  }
  // The node is switched before the children are moved because AddToExpansion takes root and level
  // from it, and stores the root back when it moves. The old values are kept for the undo.
  node->SetRoot(root);
  node->SetLevel(level + 1);
  bool ok = true;
  for (uint32_t i = 0; i < n && ok; ++i) {
    // Turns the entry's key back into the first base it covers, from which the new keys are worked
    // out. Bases are 32 bits wide, so a larger result can only come from a damaged key.
    uint64_t base = FirstBaseOf(L2Key(b, i), level);
    if (base > 0xFFFFFFFFu) {
      ok = Corrupt("L2+ block key", L2Key(b, i));
      break;
    }
    ok = AddToExpansion(node, static_cast<uint32_t>(base), L2Child(b, i));
  }
  UnpinPage(ext);
  if (!ok) {
    // Undo: drop the new upper blocks only; the children still belong to
    // the old root.
    int code = errno;
    uint32_t m;
    uint8_t* nb = PinL2(node->Root(), false, ext, m);
    if (nb != nullptr) {
      // Release frees just the one block. Clear would go on down and free the children that the
      // old root takes back.
      for (uint32_t i = 0; i < m; ++i) Release(L2Child(nb, i));
      UnpinPage(ext);
    }
    Release(node->Root());
    node->SetRoot(old);
    node->SetLevel(level);
    errno = code;
    return false;
  }
  // Frees the old root block alone; its children now hang in the new tree.
  Release(old);
  return true;
}

// Links one child of the old root into the new tree: finds or creates the block for its key under
// the new root, then appends the child there. Both the root and that block may move as they grow,
// so each new address is stored in its parent.
bool Bitmap::AddToExpansion(Node* node, uint32_t base, uint64_t child) {
  const uint8_t level = node->Level();
  const uint64_t key = KeyAt(base, level);
  uint64_t root = node->Root();
  Extent* ext;
  uint32_t n;
  uint8_t* b = PinL2(root, false, ext, n);
  if (b == nullptr) return false;
  int32_t i = FindL2Plus(b, n, key);
  if (i < 0) {
    // For a missing key the search returns the insertion place as a negative number: -1 means
    // place 0 and -4 means place 3.
    uint32_t at = static_cast<uint32_t>(-i - 1);
    uint64_t sub;
    // The capacity is tested first, so a full root allocates nothing. The new block is made before
    // the root grows, so that if either step fails the root still has its old entries and the
    // block can simply be released.
    if (n >= kL2Capacity || !NewEmptyL2(this, sub)) {
      UnpinPage(ext);
      return n >= kL2Capacity ? Corrupt("expansion root full", n) : false;
    }
    uint8_t* nb = static_cast<uint8_t*>(Realloc(L2Bytes(n + 1), root, ext));
    if (nb == nullptr) {
      int code = errno;
      UnpinPage(ext);
      Release(sub);
      errno = code;
      return false;
    }
    b = nb;
    // Opens a gap for the new entry and keeps the keys ascending. With n = 3 and at = 1, the last
    // two entries, 32 bytes, move from offset 24 to offset 40, after an 8-byte count.
    std::memmove(b + 8 + 16 * size_t{at + 1}, b + 8 + 16 * size_t{at}, 16 * size_t{n - at});
    SetL2Entry(b, at, key, sub);
    SetL2Count(b, n + 1);
    SetDirty(ext);
    node->SetRoot(root);
    i = static_cast<int32_t>(at);
  }
  uint64_t c = L2Child(b, static_cast<uint32_t>(i));
  const uint64_t before = c;
  bool ok = AppendChildL2Plus(c, base, child, level - 1);
  if (c != before) {
    SetL2Child(b, static_cast<uint32_t>(i), c);
    SetDirty(ext);
  }
  UnpinPage(ext);
  return ok;
}

// Adds an entry for an existing child block to a block of the expansion. The children of one root
// have distinct keys, so finding the key already there means damage. address changes when the
// block moves, and the caller stores it.
bool Bitmap::AppendChildL2Plus(uint64_t& address, uint32_t base, uint64_t child, uint8_t level) {
  const uint64_t key = KeyAt(base, level);
  Extent* ext;
  uint32_t n;
  uint8_t* b = PinL2(address, false, ext, n);
  if (b == nullptr) return false;
  int32_t i = FindL2Plus(b, n, key);
  if (i >= 0 || n >= kL2Capacity) {
    UnpinPage(ext);
    return Corrupt("duplicate key while expanding", key);
  }
  uint32_t at = static_cast<uint32_t>(-i - 1);
  uint8_t* nb = static_cast<uint8_t*>(Realloc(L2Bytes(n + 1), address, ext));
  if (nb == nullptr) {
    int code = errno;
    UnpinPage(ext);
    errno = code;
    return false;
  }
  std::memmove(nb + 8 + 16 * size_t{at + 1}, nb + 8 + 16 * size_t{at}, 16 * size_t{n - at});
  SetL2Entry(nb, at, key, child);
  SetL2Count(nb, n + 1);
  SetDirty(ext);
  UnpinPage(ext);
  return true;
}

// ---- insert, update and merge per level ---------------------------------------

uint8_t* Bitmap::GrowL1(uint8_t* b, uint32_t n, uint32_t& room, uint64_t& address,
                        Extent*& ext) {
  // Makes room for one more pair. room, address and ext follow the block when it moves; after a
  // null b is still the pinned block, and the caller unpins it.
  const uint32_t need = L1Bytes(n + 1);
  if (need <= room) return b;
  SetL1Count(b, n);  // the block moves with its count up to date
  uint8_t* nb = static_cast<uint8_t*>(Realloc(need, address, ext));
  if (nb == nullptr) return nullptr;
  // The heap may have given more than asked; a smaller guess would cost
  // only a later reallocation that changes nothing.
  const uint32_t got = BlockBytes(address);
  room = got > need ? got : need;
  return nb;
}

// Writes one cluster into a pinned L1 block. Insert is refused if one of its bits is already set,
// update replaces the mask, and the remaining mode merges the bits in. change receives the signed
// difference in members, and b, room, address and ext are updated when the block moves.
Bitmap::PutResult Bitmap::PutInL1(uint8_t*& b, uint32_t& room, uint64_t& address,
                                  Extent*& ext, uint32_t base, uint32_t bits, PutMode mode,
                                  int32_t& change) {
  change = 0;
  // The count was checked when the block was pinned; only this step changes it.
  const uint32_t n = L1Count(b);
  int32_t i = FindL1(b, n, base);
  if (i >= 0) {
    uint32_t old = L1Bits(b, static_cast<uint32_t>(i));
    if (mode == PutMode::kInsert && (old & bits)) return PutResult::kPresent;
    // With old mask 0110 and bits 0011, an update leaves 0011 and a change of 1 - 1 = 0, while a
    // merge leaves 0111 and a change of +1. An update to no bits keeps the pair, with an empty
    // mask.
    uint32_t now = mode == PutMode::kUpdate ? bits : (old | bits);
    // Only the bits that differ count: set ones minus cleared ones.
    change = static_cast<int32_t>(FewBits(now & ~old)) - static_cast<int32_t>(FewBits(old & ~now));
    if (now != old) {
      SetL1Bits(b, static_cast<uint32_t>(i), now);
      SetDirty(ext);
    }
    return PutResult::kDone;
  }
  change = static_cast<int32_t>(FewBits(bits));
  // Fullness matters only for an absent base: a base already in a full block was handled above.
  // The block is unchanged at this point, so the caller can expand the tree and try again.
  if (n >= kL1Capacity) return PutResult::kFull;
  uint8_t* nb = GrowL1(b, n, room, address, ext);
  if (nb == nullptr) {
    change = 0;
    return PutResult::kFail;
  }
  b = nb;
  const uint32_t at = static_cast<uint32_t>(-i - 1);
  // Pairs take 8 bytes each after a 4-byte count. With n = 3 and at = 1, 16 bytes move from offset
  // 12 to offset 20.
  if (at < n) std::memmove(b + 4 + 8 * size_t{at + 1}, b + 4 + 8 * size_t{at}, 8 * size_t{n - at});
  SetL1Pair(b, at, base, bits);
  SetL1Count(b, n + 1);
  SetDirty(ext);
  return PutResult::kDone;
}

Bitmap::PutResult Bitmap::PutL1(uint64_t& address, uint32_t base, uint32_t bits, PutMode mode,
                                int32_t& change) {
  change = 0;
  Extent* ext;
  uint32_t n, room;
  uint8_t* b = PinL1(address, false, ext, n, &room);
  if (b == nullptr) return PutResult::kFail;
  PutResult r = PutInL1(b, room, address, ext, base, bits, mode, change);
  int code = errno;
  UnpinPage(ext);
  errno = code;
  return r;
}

// Goes down one level per call by the key of base, making missing blocks on the way, and ends in
// PutL1. address is updated when the block at this level moves. kFull reaches the outside only
// from the root passed in, since the same answer from a child is turned into a failure.
Bitmap::PutResult Bitmap::Put(uint64_t& address, uint32_t base, uint32_t bits, PutMode mode,
                              uint8_t level, int32_t& change) {
  change = 0;
  if (level == 0) return PutResult::kPresent;
  if (level == 1) return PutL1(address, base, bits, mode, change);
  const uint64_t key = KeyAt(base, level);
  Extent* ext;
  uint32_t n, room;
  uint8_t* b = PinL2(address, false, ext, n, &room);
  if (b == nullptr) return PutResult::kFail;
  int32_t i = FindL2Plus(b, n, key);
  if (i < 0) {
    if (n >= kL2Capacity) {
      UnpinPage(ext);
      change = static_cast<int32_t>(Bits(bits));
      return PutResult::kFull;
    }
    uint32_t at = static_cast<uint32_t>(-i - 1);
    uint64_t child;
    Extent* cext;
    // The child is created empty before the parent grows. If this fails the parent is untouched,
    // and if the growth fails the child has no entry yet and can be released.
    uint8_t* c = static_cast<uint8_t*>(Alloc(level == 2 ? L1Bytes(0) : L2Bytes(0), child, cext));
    if (c == nullptr) {
      int code = errno;
      UnpinPage(ext);
      errno = code;
      return PutResult::kFail;
    }
    if (level == 2) SetL1Count(c, 0); else SetL2Count(c, 0);
    UnpinPage(cext);
    uint8_t* nb = Grow(b, room, L2Bytes(n + 1), address, ext);
    if (nb == nullptr) {
      int code = errno;
      UnpinPage(ext);
      Release(child);
      errno = code;
      return PutResult::kFail;
    }
    b = nb;
    std::memmove(b + 8 + 16 * size_t{at + 1}, b + 8 + 16 * size_t{at}, 16 * size_t{n - at});
    SetL2Entry(b, at, key, child);
    SetL2Count(b, n + 1);
    SetDirty(ext);
    i = static_cast<int32_t>(at);
  }
  uint64_t child = L2Child(b, static_cast<uint32_t>(i));
  const uint64_t before = child;
  PutResult r = Put(child, base, bits, mode, level - 1, change);
  if (r == PutResult::kFull) {
    // A child only ever holds the bases of its key: it cannot fill.
    Corrupt("child block full below key", key);
    r = PutResult::kFail;
    change = 0;
  }
  // The child may have moved while growing. Without this store the parent would go on naming the
  // address it had before.
  if (child != before) {
    SetL2Child(b, static_cast<uint32_t>(i), child);
    SetDirty(ext);
  }
  UnpinPage(ext);
  return r;
}

// pairs holds base and mask in turn, 2 * n values, and must come in ascending order of base, as
// the search in the block expects.
bool Bitmap::NewL1(uint32_t n, const uint32_t* pairs, uint64_t& address) {
  Extent* ext;
  uint8_t* b = static_cast<uint8_t*>(Alloc(L1Bytes(n), address, ext));
  if (b == nullptr) return false;
  SetL1Count(b, n);
  for (uint32_t i = 0; i < n; ++i) SetL1Pair(b, i, pairs[2 * i], pairs[2 * i + 1]);
  UnpinPage(ext);
  return true;
}

// Returns 1 when the cluster is written, 0 when an insert meets a bit already set, and -1 on
// failure. It turns a level-0 bitmap into an L1 block, writes into an existing tree, and grows the
// tree when its root is full.
int Bitmap::WriteCluster(Node* node, uint32_t base, uint32_t bits, PutMode mode) {
  Touch();
  const uint8_t level = node->Level();
  if (level == 0) {
    uint64_t count = node->Count();
    uint32_t pairs[4];
    uint32_t n = 1;
    uint64_t total;
    if (count == 0) {
      pairs[0] = base;
      pairs[1] = bits;
      total = Bits(bits);
    } else if (count == 1) {
      uint64_t e = node->Element();
      if (!IsValidOid(e)) {
        Corrupt("bitmap element", e);
        return -1;
      }
      uint32_t eb = GetBase(e), em = GetMask(e);
      if (eb == base) {
        if (mode == PutMode::kInsert && (em & bits)) return 0;
        uint32_t now = mode == PutMode::kUpdate ? bits : (bits | em);
        pairs[0] = base;
        pairs[1] = now;
        total = Bits(now);
      } else {
        n = 2;
        // Puts the two clusters in ascending order. For base 7 beside an element of base 3, first
        // is false and pairs becomes 3, em, 7, bits.
        bool first = base < eb;
        pairs[first ? 0 : 2] = base;
        pairs[first ? 1 : 3] = bits;
        pairs[first ? 2 : 0] = eb;
        pairs[first ? 3 : 1] = em;
        // The clusters differ, so the old element adds exactly one to the new bits.
        total = 1 + Bits(bits);
      }
    } else {
      Corrupt("level-0 bitmap count", count);
      return -1;
    }
    uint64_t address;
    // The node is changed only once the block exists, so a failed allocation leaves the level-0
    // bitmap as it was.
    if (!NewL1(n, pairs, address)) return -1;
    node->SetRoot(address);
    node->SetLevel(1);
    node->SetCount(total);
    return 1;
  }
  int32_t change;
  uint64_t root = node->Root();
  PutResult r = Put(root, base, bits, mode, level, change);
  // Stored before the result is looked at: even a Put that fails may already have moved the root.
  node->SetRoot(root);
  if (r == PutResult::kFail) return -1;
  if (r == PutResult::kPresent) return 0;
  if (r == PutResult::kDone) {
    // change can be negative, as an update may clear more bits than it sets.
    node->AddCount(change);
    return 1;
  }
  // The root is full and does not hold the base: grow, then insert. An
  // update or merge of nothing into an absent cluster needs no room.
  if (mode != PutMode::kInsert && bits == 0) return 1;
  for (int tries = 0; tries < 4; ++tries) {
    // One growth may leave a root that is still full, hence the retries. The base is known to be
    // absent, so a plain insert serves for each mode. Root and level are read again each time,
    // since Expand changes both.
    if (!Expand(node)) return -1;
    root = node->Root();
    r = Put(root, base, bits, PutMode::kInsert, node->Level(), change);
    node->SetRoot(root);
    if (r == PutResult::kFail) return -1;
    if (r != PutResult::kFull) {
      node->AddCount(change);
      return 1;
    }
  }
  Corrupt("bitmap does not grow at level", node->Level());
  return -1;
}

}  // namespace kuvcore
