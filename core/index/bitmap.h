// Bitmap: a store of many sets of oids. Each set (a bitmap) is named by a
// node id from 1 upwards; its 16-byte node sits in the node table's pages and
// holds either its one element or the heap address of its root block. The
// store is itself the buddy heap holding those blocks.
//
// A bitmap's logical form is an ascending list of clusters (u32 base = oid
// >> 5, u32 bits). Level 1 keeps them in one L1 block of up to 8189 pairs;
// level L >= 2 keeps an L2+ block of up to 4094 (key, child) entries over
// blocks of level L - 1 (bitmap_block.h has the layouts and the key rule).
//
// Stored store header (24 bytes): u64 live bitmaps, u64 heap sid, u64 node
// table sid. Node table header (24 bytes): u64 live nodes, u64 free-list
// head (0: empty), u64 node segment sid.
//
// No lock is taken here: callers hold the transaction lock of a persistent
// store, or own the session whose temporary store this is, so the writes to
// one store never overlap. Each store counts its writes in memory
// (Changes): a cursor kept between two lock holds compares the count to
// learn whether the bitmap it walks may have changed. Failures (a
// refused pin or allocation, a damaged page, an oid whose cluster base does
// not fit 32 bits or is the all-ones end marker) return
// false / 0 / all ones with the code in errno; damaged pages log SEVERE.
#ifndef KUVCORE_INDEX_BITMAP_H_
#define KUVCORE_INDEX_BITMAP_H_

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "core/index/bitmap_block.h"
#include "core/index/bitmap_node.h"
#include "core/index/bitmap_view.h"
#include "core/storage/buddy_mem.h"
#include "core/storage/extent.h"
#include "core/storage/structure.h"

namespace kuvcore {

class Extent;
class Pool;
class BitmapSerializeInData;
class Segment;
class SerializeIn;
class SerializeOut;
class StructureMngr;

class Bitmap : public BuddyMem {
 public:
  using Node = BitmapNode;
  class Nodes;
  class Clusters;
  class Iterator;
  class Writer;
  // The registration of one view of a stored bitmap (bitmap_view.h).
  using ViewHandle = BitmapView;

  static constexpr uint64_t kNone = ~uint64_t{0};
  static constexpr uint32_t kNoBase = ~uint32_t{0};
  static constexpr uint32_t kStoreSlotBytes = 24;
  static constexpr uint64_t kNodeExtentType = MakeExtentType(kKindBitmap);

  enum Op { kUnion = 0, kIntersection = 1, kDifference = 2 };

  // Backup document part of one bitmap: its clusters as an array of
  // strings; Restore pushes the listener that reads them back into id and
  // adds the elements restored to *counter.
  void Backup(uint64_t id, SerializeOut* out);
  bool Restore(uint64_t id, SerializeIn* in, uint64_t* counter);
  // What a restoring bitmap keeps on the reader's data stack.
  using SerializeInData = BitmapSerializeInData;

  // Status of Next.
  enum NextStatus {
    kFound = 0,
    kNoNext = 1,         // no element greater than from
    kNotContained = -1,  // must-contain asked and from is not an element
    kEmpty = 2,          // level 0 with count 0
  };

  // sid kNoSid creates a store; any other sid reopens it. Test IsOk().
  Bitmap(Pool* pool, StructureMngr* mngr, uint64_t sid);
  ~Bitmap() override;

  uint64_t GetSid() const override { return store_sid_; }
  // Live bitmaps in the store.
  uint64_t Count() const override;
  uint64_t Bytes() const override;
  uint64_t Allocated() const override;
  void GetStructures(Structures& stats) const override;

  Nodes* GetNodes() const { return nodes_; }
  // The store's change count: raised by every operation that writes any of
  // its bitmaps (a failed one included), never by a read. In memory only;
  // starts at 0 when the store object is made. Readable from any thread.
  uint64_t Changes() const { return changes_.load(std::memory_order_acquire); }

  // Live views (BitmapView handles attached here) of bitmap id, and of the
  // whole store. Destroy_NoLock detaches the views of its bitmap and the
  // store's destruction detaches all, so the owner of a stored bitmap asks
  // these before destroying what others may still read.
  uint64_t ViewCount(uint64_t id) const { return views_ == nullptr ? 0 : views_->Count(id); }
  uint64_t ViewCount() const { return views_ == nullptr ? 0 : views_->Count(); }
  // The registry views attach to; null when the store did not open.
  BitmapViewRegistry* GetViews() const { return views_; }
  // The element count of bitmap id (0 for kNone, and on failure with errno).
  uint64_t Count(uint64_t id);

  // ---- life of one bitmap ----------------------------------------------
  // A new empty bitmap; its id, or kNone on failure.
  uint64_t Create();
  bool Destroy_NoLock(uint64_t id);
  // Frees the node's tree and zeroes element, count and level (the node is
  // pinned for writing by the caller).
  bool Clear(Node* node);
  // Frees a block and, at level 2 or more, every block below it.
  bool Clear(uint64_t address, uint8_t level);

  // ---- growth (called by the inserting operations) ---------------------
  bool Expand(Node* node);
  bool ExpandL1(Node* node);
  bool ExpandL2Plus(Node* node);
  bool AddToExpansion(Node* node, uint32_t base, uint64_t child);
  bool AppendChildL2Plus(uint64_t& address, uint32_t base, uint64_t child, uint8_t level);
  // Whether an L1 block's bases fall under at most 4094 keys at level.
  static bool CheckLevelExpansion(const uint8_t* block, uint8_t level);

  // ---- elements ---------------------------------------------------------
  static uint32_t GetBase(uint64_t oid) { return bitmap_block::GetBase(oid); }
  static uint32_t GetMask(uint64_t oid) { return bitmap_block::GetMask(oid); }
  static unsigned Bits(uint32_t v) { return bitmap_block::Bits(v); }
  static bool IsValidOid(uint64_t oid) { return oid <= bitmap_block::kMaxOid; }

  // On a temporary store (one session's alone) the path of the last set or
  // test (node page, L1 block and the level-2 block above it) stays pinned,
  // so that consecutive sets and tests of one bitmap descend no tree; the
  // store's next other operation, DropPath or its destruction releases the
  // pins.
  bool Set_NoLock(uint64_t id, uint64_t x);
  void DropPath() {
    if (path_ != nullptr) ReleasePath();
  }
  bool Reset_NoLock(uint64_t id, uint64_t x);
  bool Test_NoLock(uint64_t id, uint64_t x);
  uint64_t Min_NoLock(uint64_t id);
  uint64_t Max_NoLock(uint64_t id);
  // The smallest element greater than from; status as NextStatus (on a
  // failure status is kNoNext and errno is set).
  uint64_t Next(uint64_t id, uint64_t from, bool mustContain, int& status);
  bool GetBaseBits(uint64_t id, uint32_t base, uint32_t& bits);
  bool Check(uint64_t id);
  void Dump(uint64_t id, FILE* file);

  // ---- cluster writes (node pinned for writing by the caller) ------------
  // Adds the bits not held yet; counts only those. False for bits 0.
  bool AddCluster(Node* node, uint32_t base, uint32_t bits);
  bool AddCluster_NoLock(uint64_t id, uint32_t base, uint32_t bits);
  // Replaces the cluster's bits (bits 0 leaves a zero pair).
  bool SetCluster(Node* node, uint32_t base, uint32_t bits);
  bool SetCluster(uint64_t id, uint32_t base, uint32_t bits);
  // ORs bits into the cluster.
  bool UnionCluster(Node* node, uint32_t base, uint32_t bits);
  bool UnionCluster(uint64_t id, uint32_t base, uint32_t bits);

  // ---- whole sets ---------------------------------------------------------
  // New bitmap (this store) = A op B; its count; new id in newId (kNone on
  // failure). kNone for A or B stands for an empty set.
  uint64_t Combine(int op, Bitmap* a, uint64_t idA, Bitmap* b, uint64_t idB, uint64_t& newId);
  // New bitmap in result = A op B holding at most limit elements (0: no
  // limit); its id, kNone on failure.
  static uint64_t DoCombine_NoLock(int op, Bitmap* result, Bitmap* a, uint64_t idA, Bitmap* b,
                                   uint64_t idB, uint32_t limit);
  // A (this store) := A op B in place; A's new count.
  uint64_t Combine(int op, uint64_t idA, Bitmap* b, uint64_t idB);
  // A := A op B through a new bitmap moved into A's node.
  uint64_t CombineOp(int op, uint64_t idA, Bitmap* b, uint64_t idB);
  // D's bitmap idD becomes a copy of id (this store); the count.
  uint64_t Copy(uint64_t id, Bitmap* d, uint64_t idD);
  // A new bitmap in d copying id; its id (kNone on failure).
  uint64_t Copy(uint64_t id, Bitmap* d);
  // An element of both, the highest one of the lowest shared cluster; kNone
  // when there is none.
  uint64_t FindCommon(uint64_t idA, Bitmap* b, uint64_t idB);
  // New bitmap (this store) of up to n random elements of A not in X (x may
  // be null); its count, the id in newId.
  uint64_t Sample(Bitmap* a, uint64_t idA, Bitmap* x, uint64_t idX, uint64_t& newId, uint64_t n);
  static uint64_t DoSample(Bitmap* result, Bitmap* a, uint64_t idA, Bitmap* x, uint64_t idX,
                           uint64_t n);

  // Entries of a block: pairs of an L1 block, entries of an L2+ block; 0 at
  // level 0 and on failure.
  uint32_t CountElements(uint64_t address, uint8_t level);

  // ---- block access, checked ---------------------------------------------
  // Pins a block of the heap after checking that the address lies in the
  // heap, names an allocated block and that the block holds its entries
  // within their capacity. Null on failure (errno 4, SEVERE log, nothing
  // left pinned). n receives the entry count.
  // room, when given, receives the block's payload bytes.
  uint8_t* PinL1(uint64_t address, bool dirty, Extent*& extent, uint32_t& n,
                 uint32_t* room = nullptr);
  uint8_t* PinL2(uint64_t address, bool dirty, Extent*& extent, uint32_t& n,
                 uint32_t* room = nullptr);
  // Grows a pinned block to bytes; a block whose payload has the room
  // already stays as it is (the heap would change nothing either).
  uint8_t* Grow(uint8_t* block, uint32_t room, uint32_t bytes, uint64_t& address,
                Extent*& extent);
  // Pins a node (for writing when write), checking the id against the node
  // table; null on failure.
  Node* PinNode(uint64_t id, bool write, Extent*& extent);
  void UnpinNode(Extent* extent);
  void SetNodeDirty(Extent* extent);

  // Logs a damaged structure at SEVERE and sets errno 4; returns false.
  static bool Corrupt(const char* what, uint64_t value);

 private:
  // Raises the change count. Writers of one store are serialised by their
  // callers, so a plain store after the load suffices.
  void Touch() {
    changes_.store(changes_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

  struct SetPath;
  // A set along the kept path: 1 added, 0 held already, -1 failure, 2 not
  // on the path (the whole way must go).
  int SetOnPath(uint64_t id, uint64_t x);
  // A test along the kept path: 1 held, 0 not held, 2 not on the path.
  int TestOnPath(uint64_t id, uint64_t x);
  // Keeps the pinned node of id as the start of a new path (temporary
  // stores only; otherwise unpins it).
  void KeepPath(uint64_t id, Node* node, Extent* extent);
  void ReleasePath();

  friend class Clusters;
  friend class Iterator;

  // How Put merges the given bits into a present pair.
  enum class PutMode { kInsert, kUpdate, kUnion };
  // Outcome of Put; kMiss only from Writer::PutCached.
  enum class PutResult { kDone, kPresent, kFull, kFail, kMiss };

  // The per-level steps of Insert, Update and Union: one walk, three merges.
  // change receives the change of the element count.
  PutResult Put(uint64_t& address, uint32_t base, uint32_t bits, PutMode mode, uint8_t level,
                int32_t& change);
  PutResult PutL1(uint64_t& address, uint32_t base, uint32_t bits, PutMode mode, int32_t& change);
  // Makes room for pair n + 1 in an L1 block of n pairs pinned under
  // extent; when the block moves, room, address and extent follow it. Null
  // on failure (block and pin as they were).
  uint8_t* GrowL1(uint8_t* block, uint32_t n, uint32_t& room, uint64_t& address, Extent*& extent);
  // The L1 step on a block pinned under extent with room payload bytes;
  // when the block grows, block, room, address and extent follow it.
  PutResult PutInL1(uint8_t*& block, uint32_t& room, uint64_t& address, Extent*& extent,
                    uint32_t base, uint32_t bits, PutMode mode, int32_t& change);
  // Writes a cluster into a pinned node of any level, growing the tree when
  // its root is full. New level-0 content goes to a fresh L1 block.
  // 1 written, 0 nothing to do (insert of bits already held), -1 failure.
  int WriteCluster(Node* node, uint32_t base, uint32_t bits, PutMode mode);
  // A new L1 block holding the given pairs (n of 1 or 2); its address.
  bool NewL1(uint32_t n, const uint32_t* pairs, uint64_t& address);

  // Steps below the node: 1 yes, 0 no, -1 a block could not be read.
  int TestAt(uint64_t address, uint32_t base, uint32_t mask, uint8_t level);
  int ResetAt(uint64_t address, uint32_t base, uint32_t mask, uint8_t level);
  int BaseBitsAt(uint64_t address, uint32_t base, uint32_t& bits, uint8_t level);
  // Smallest (largest with max) element below a block; ok cleared on failure.
  uint64_t MinAt(uint64_t address, uint8_t level, bool max, bool& ok);
  uint64_t NextAt(uint64_t address, uint64_t from, uint32_t skip, bool mustContain, int& status,
                  uint8_t level);
  uint64_t NextL1(uint64_t address, uint64_t from, uint32_t skip, bool mustContain, int& status);
  // below: the block sits under a parent entry of the given key.
  bool CheckAt(uint64_t address, uint64_t& count, uint8_t level, bool below, uint64_t key);
  void DumpAt(uint64_t address, FILE* file, uint8_t level);

  static bool DoCombine(Bitmap* self, int op, uint64_t idA, Bitmap* b, uint64_t idB);
  static bool DoCombineUnion(Bitmap* self, uint64_t idA, Bitmap* b, uint64_t idB);
  bool CopyBlock(Bitmap* src, uint64_t address, uint8_t level, uint64_t& copy);
  bool CopyTo(uint64_t id, Bitmap* d, uint64_t idD, uint64_t& count);

  // Sampling steps (this is A's store): the number of elements added to
  // the result.
  struct SampleContext;
  uint64_t SelectBits(uint64_t address, uint8_t level, SampleContext& ctx, uint64_t n);
  uint64_t SelectBitsL1(uint64_t address, SampleContext& ctx, uint64_t n);
  static uint32_t SelectBits(uint32_t base, uint32_t bits, SampleContext& ctx, uint32_t wanted);
  // Asks entry i of a block for up to n elements.
  uint64_t SelectChild(const uint8_t* block, uint32_t i, uint8_t level, SampleContext& ctx,
                       uint64_t n);
  // Bits of a cluster in the tree below a node (0 when absent).
  uint32_t NodeBaseBits(const Node* node, uint32_t base);


  Nodes* nodes_ = nullptr;
  uint8_t* slot_ = nullptr;  // locked store header record
  StructureMngr* store_mngr_;
  uint64_t store_sid_ = kNoSid;
  Extent* store_lock_ = nullptr;
  std::atomic<uint64_t> changes_{0};
  BitmapViewRegistry* views_ = nullptr;
  SetPath* path_ = nullptr;  // made at the first kept path, reused after
};

// The node table: 16-byte nodes, 4095 to a 65520-byte page of a segment of
// extent kind 6, with a free list threaded through released nodes.
class Bitmap::Nodes : public RemovableStructure {
 public:
  static constexpr uint32_t kSlotBytes = 24;

  Nodes(Bitmap* owner, StructureMngr* mngr, Pool* pool, uint64_t sid);
  ~Nodes() override;

  uint64_t Count() const override;
  uint64_t Bytes() const override { return Count() * Node::kSize; }
  uint64_t Allocated() const override;
  void GetStructures(Structures& stats) const override;

  // Takes a free node, pinned for writing until the caller unpins it; its id
  // in id. Null on failure.
  Node* Append(uint64_t& id, Extent*& extent);
  bool Release(uint64_t id);
  Node* Pin(uint64_t id, bool write, Extent*& extent);
  void Unpin(Extent* extent);
  void SetDirty(Extent* extent);
  // Pages of the node segment.
  uint64_t CountPages() const;

 private:
  // The segment named in the header record, created when it names none;
  // false with errno.
  bool OpenSegment(Pool* pool);

  Bitmap* owner_;
  uint8_t* slot_ = nullptr;
  Segment* segment_ = nullptr;
  // The pool of a temporary table whose segment comes with its first node;
  // null once it has one.
  Pool* pool_ = nullptr;
  uint32_t per_page_ = Node::kPerPage;
};

// Walks one bitmap's nonzero clusters in ascending base order, keeping the
// blocks of its current path pinned between calls (one L1 block and one
// block of each of levels 2 to 4); the pins go when it is destroyed.
class Bitmap::Clusters {
 public:
  Clusters(Bitmap* store, uint64_t id, bool flag = false);
  // Starts with the cluster holding from, or the first later one; that
  // cluster comes whole (its bits below from included).
  Clusters(Bitmap* store, uint64_t id, uint64_t from, bool flag);
  ~Clusters();
  Clusters(const Clusters&) = delete;
  Clusters& operator=(const Clusters&) = delete;

  // The current base (kNoBase when the walk is over) with its bits; moves
  // on to the next nonzero cluster (inline while it lies in the pinned L1
  // block).
  uint32_t Next_NoLock(uint32_t& bits) {
    const uint32_t base = base_;
    bits = bits_;
    if (base == kNoBase) return kNoBase;
    if (level_ == 0) {
      base_ = kNoBase;
      bits_ = 0;
      return base;
    }
    while (l1_.next < l1_.n) {
      const uint32_t i = l1_.next++;
      const uint32_t b = bitmap_block::L1Bits(l1_.block, i);
      if (b != 0) {
        base_ = bitmap_block::L1Base(l1_.block, i);
        bits_ = b;
        return base;
      }
    }
    NextCluster();
    return base;
  }
  // Takes whole clusters from the current one on, as Next_NoLock would,
  // writing their elements ascending to out while a whole cluster fits in
  // the room left (at least 32 for any). The elements written; 0 once the
  // walk is over.
  uint32_t Decode(uint64_t* out, uint32_t room);
  // Starts the walk of bitmap id afresh from the cluster holding from (as
  // the constructor with from does), dropping every pin held.
  void Restart(uint64_t id, uint64_t from);
  // Moves on to the first nonzero cluster whose base is at least base; a
  // current cluster already there stays. Searches the pinned L1 block
  // before descending again from the root.
  void SkipTo(uint32_t base);
  // The base Next_NoLock would return, without moving.
  uint32_t Peek() const { return base_; }
  uint64_t GetCount() const { return count_; }
  // True when the walk ended on a failure (errno holds the code).
  bool Failed() const { return failed_; }

 private:
  friend class Writer;

  struct State {
    Extent* extent = nullptr;
    const uint8_t* block = nullptr;
    uint32_t n = 0;
    uint32_t next = 0;
  };

  void Start(uint64_t id, bool fromGiven, uint64_t from);
  void Position(uint64_t from);
  bool NextCluster();
  bool NextCachedCluster(uint8_t level);
  bool NextNotCachedCluster(uint32_t lastBase);
  // Descends through the blocks above level 4 of a taller tree to the
  // level-4 block on the path of base; with `after`, to the first block
  // after that path. Kept unpinned; kNone when there is none.
  uint64_t FindTallPath(uint32_t base, bool after, bool& passed);
  // Pins a block into the state of level (1: the L1 state).
  bool Load(uint8_t level, uint64_t address);
  void Drop(uint8_t level);
  void DropAll();
  void Fail();
  State& At(uint8_t level) { return level == 1 ? l1_ : up_[level - 2]; }

  uint64_t count_ = 0;
  Bitmap* store_;
  bool flag_;
  uint32_t base_ = kNoBase;
  uint32_t bits_ = 0;
  uint8_t level_ = 0;
  State l1_;
  State up_[3];  // levels 2, 3, 4
  uint64_t root_ = 0;
  bool failed_ = false;
};

// Writes clusters into one bitmap, keeping the L1 block written last (and
// the level-2 block naming it) pinned between calls, so that a run of
// clusters falling in one block costs no descent. Each write has the effect
// of the store's cluster write of the same name; the caller keeps the node
// pinned for writing while the writer lives, and changes the bitmap by no
// other path meanwhile (bits of existing pairs excepted).
class Bitmap::Writer {
 public:
  Writer(Bitmap* store, Node* node) : store_(store), node_(node) { store->Touch(); }
  ~Writer() { Drop(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // A cluster above every one of the pinned block, room left in it and its
  // key's range not passed (the common step of a merge), is appended in
  // place; every other goes the whole way. Either way the effect is that of
  // the store's AddCluster.
  bool AddCluster(uint32_t base, uint32_t bits) {
    if (l1_ != nullptr && bits != 0 && base < limit_) {
      const uint32_t n = bitmap_block::L1Count(l1_);
      if (n != 0 && n < (room_ - 4) / 8 && bitmap_block::L1Base(l1_, n - 1) < base) {
        bitmap_block::SetL1Pair(l1_, n, base, bits);
        bitmap_block::SetL1Count(l1_, n + 1);
        store_->SetDirty(l1_extent_);
        node_->AddCount(Bits(bits));
        return true;
      }
    }
    return AddClusterSlow(base, bits);
  }
  bool SetCluster(uint32_t base, uint32_t bits);
  bool UnionCluster(uint32_t base, uint32_t bits);
  // Takes the clusters that `from` yields next, as long as their bases lie
  // below `below` and their bits fit whole in the quota (which they use
  // up): the same as one AddCluster each, copied straight from the block
  // `from` has pinned into the block written last. Takes fewer, possibly
  // none, where one would leave that block; the caller goes on with single
  // writes. False on a failure (errno set).
  bool CopyRun(Clusters& from, uint32_t below, uint64_t& quota);
  // Releases the pins (the destructor does it too).
  void Drop();

 private:
  friend class Bitmap;

  // Records the L1 block's new address (it moved from before) in its parent.
  void Follow(uint64_t before);
  // The L1 step in the block of base's key, pinned (located first when
  // needed), with the node's count kept: as Bitmap::Put, or kMiss when the
  // tree has no block for that key yet.
  PutResult PutCached(uint32_t base, uint32_t bits, PutMode mode);
  // As Bitmap::WriteCluster.
  int Write(uint32_t base, uint32_t bits, PutMode mode);
  // Pins the path to the L1 block of base's key: 1 done, 0 the tree has
  // no such block yet, -1 a block could not be read.
  // Over a level-2 tree whose root is pinned already, only the L1 block
  // changes.
  int Locate(uint32_t base);
  // Pins the L1 block at address as the block written.
  int PinChild(uint64_t address);
  void DropL1();
  bool AddClusterSlow(uint32_t base, uint32_t bits);

  Bitmap* store_;
  Node* node_;
  Extent* l1_extent_ = nullptr;
  uint8_t* l1_ = nullptr;
  uint64_t l1_address_ = 0;
  uint32_t room_ = 0;
  Extent* up_extent_ = nullptr;  // level-2 block of a taller tree
  uint8_t* up_ = nullptr;
  uint32_t up_n_ = 0;            // its entries when pinned
  uint32_t entry_ = 0;           // its entry naming the L1 block
  uint64_t key_ = 0;             // that entry's key
  uint32_t limit_ = 0;           // bases from here on lie outside the L1 block's key
};

// The kept path of a temporary store: the pinned node of one bitmap and a
// writer over it, valid while the store's change count is the one it left.
struct Bitmap::SetPath {
  explicit SetPath(Bitmap* store) : writer(store, nullptr) {}
  uint64_t id = kNone;
  uint64_t stamp = 0;
  Node* node = nullptr;  // null: no path kept
  Extent* node_extent = nullptr;
  Writer writer;
};

// Walks one bitmap's elements in ascending order; NextBit_NoLock reaches the
// first element on its first call. Elements are decoded a batch of clusters
// at a time; when the store changed since a batch was decoded, the rest of
// it is dropped and the walk goes on from the smallest element above the
// one yielded last, so that nothing yielded comes from a stale block.
class Bitmap::Iterator {
 public:
  Iterator(Bitmap* store, uint64_t id)
      : clusters_(store, id, false), changes_(ChangesOf(store)), id_(id), stamp_(Stamp()) {}
  // Elements from `from` upwards.
  Iterator(Bitmap* store, uint64_t id, uint64_t from)
      : clusters_(store, id, from, false), changes_(ChangesOf(store)), id_(id), from_(from), stamp_(Stamp()) {}

  // Moves to the next element; nonzero when there is one.
  int NextBit_NoLock() {
    if (next_ < end_ && Stamp() == stamp_) {
      current_ = batch_[next_++];
      return 1;
    }
    return Refill();
  }
  uint64_t Current() const { return current_; }
  bool Failed() const { return clusters_.Failed(); }

 private:
  static constexpr uint32_t kBatch = 128;

  static const std::atomic<uint64_t>* ChangesOf(const Bitmap* store) {
    static const std::atomic<uint64_t> kNever{0};  // no store: nothing ever changes
    return store == nullptr ? &kNever : &store->changes_;
  }
  uint64_t Stamp() const { return changes_->load(std::memory_order_acquire); }
  int Refill();

  Clusters clusters_;
  const std::atomic<uint64_t>* changes_;  // the store's change count
  uint64_t id_;
  uint64_t from_ = 0;   // elements below it are not yielded
  uint64_t stamp_;      // the store's change count the batch was read at
  uint64_t current_ = kNone;
  uint32_t next_ = 0;   // batch_[next_, end_) are still to come
  uint32_t end_ = 0;
  bool started_ = false;
  uint64_t batch_[kBatch];
};

}  // namespace kuvcore

#endif  // KUVCORE_INDEX_BITMAP_H_
