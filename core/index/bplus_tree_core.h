// The one B+ tree engine behind every tree of the system: the typed trees
// (bplus_tree.h) and the UTF-8 string tree (bplus_tree_utf8.h) differ only in
// their key policy, which says how a stored key is read, how a search key
// compares with it and how a new key is made from a search key (the string
// tree adds the text to its pool there).
//
// Pages are 4368 bytes in one segment (bplus_tree_layout.h). The root is
// always an inner page; the leftmost leaf may be empty (the sentinel made by
// the first insertion); every inner page made by a split has child 0 none
// and key 1 equal to its parent's separator for it.
//
// Key policies are read-only after construction: what one search needs
// (pins, its failure) lives in a Policy::Search made by each operation, so
// readers holding the shared lock may search one tree at the same time.
//
// Failures: the tree trusts nothing it reads. Counts are clamped to the page
// capacity, levels are checked on the way down (so cycles end), and every
// pin may fail; a damaged page logs SEVERE and leaves errno 4. Operations
// then report failure (false / null / kAbsent with the request's failed
// flag). Insertions take every page a split will need before they change
// anything, so a refused page leaves the tree as it was.
//
// No lock: callers hold the transaction lock or own the session's store.
#ifndef KUVCORE_INDEX_BPLUS_TREE_CORE_H_
#define KUVCORE_INDEX_BPLUS_TREE_CORE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/record.h"
#include "core/index/bplus_tree_layout.h"
#include "core/storage/structure.h"

namespace kuvcore {

class Extent;
class Pool;
class Segment;

namespace bplus {
constexpr uint32_t kPageBytes = 4368;
constexpr uint32_t kNoPage = 0xFFFFFFFFu;
// What searches report for an absent key (also a storable 64-bit key:
// presence is decided by the search, never by comparing with it).
constexpr uint64_t kAbsent = 0x7FFFFFFFFFFFFFFFull;
// Deeper than any tree of 2^32 keys can grow; a level above it is damage.
constexpr uint32_t kMaxLevels = 40;

// The trees' logger.
extern const char* const kLoggerName;
// Logs a damaged tree at SEVERE and sets errno 4; returns false.
bool Corrupt(const char* what, uint64_t value);
}  // namespace bplus

template <class Policy>
class BPlusTreeCore : public RemovableStructure {
 public:
  using Key = typename Policy::Key;
  using Probe = typename Policy::Probe;
  using Value = typename Policy::Value;
  using Search = typename Policy::Search;
  using Layout = PageLayout<Policy::kKeyBytes, Policy::kValueBytes>;

  static constexpr uint32_t kPageBytes = bplus::kPageBytes;
  static constexpr uint32_t kNoPage = bplus::kNoPage;
  static constexpr uint64_t kAbsent = bplus::kAbsent;
  static constexpr uint32_t kMaxLevels = bplus::kMaxLevels;
  static constexpr uint32_t L = Layout::kLeafCapacity;
  static constexpr uint32_t S = Layout::kNodeSlots;

  // A leaf seen through its layout; the count is clamped to the capacity.
  class LeafPage {
   public:
    explicit LeafPage(uint8_t* p) : p_(p) {}
    uint8_t* Data() const { return p_; }
    uint32_t Level() const { return rec::LoadU32(p_, Layout::kOffLevel); }
    uint32_t Count() const {
      uint32_t n = rec::LoadU32(p_, Layout::kOffCount);
      return n < L ? n : L;
    }
    void SetCount(uint32_t n) { rec::StoreU32(p_, Layout::kOffCount, n); }
    void Init() {
      rec::StoreU32(p_, Layout::kOffLevel, 0);
      SetCount(0);
    }
    Key KeyAt(uint32_t i) const { return Policy::LoadKey(p_ + Layout::kOffKeys + i * Policy::kKeyBytes); }
    void SetKey(uint32_t i, const Key& k) {
      Policy::StoreKey(p_ + Layout::kOffKeys + i * Policy::kKeyBytes, k);
    }
    uint8_t* ValueAt(uint32_t i) const { return p_ + Layout::kOffValues + i * Policy::kValueBytes; }
    uint32_t Prev() const { return rec::LoadU32(p_, Layout::kOffPrev); }
    uint32_t Next() const { return rec::LoadU32(p_, Layout::kOffNext); }
    void SetPrev(uint32_t v) { rec::StoreU32(p_, Layout::kOffPrev, v); }
    void SetNext(uint32_t v) { rec::StoreU32(p_, Layout::kOffNext, v); }
    // Moves n entries (keys and values) from index from to index to of dst.
    void MoveTo(LeafPage& dst, uint32_t to, uint32_t from, uint32_t n) const;

   private:
    uint8_t* p_;
  };

  // An inner page; the count (children, child 0 included) is clamped to the
  // most children a page holds.
  class NodePage {
   public:
    explicit NodePage(uint8_t* p) : p_(p) {}
    uint8_t* Data() const { return p_; }
    uint32_t Level() const { return rec::LoadU32(p_, Layout::kOffLevel); }
    uint32_t Count() const {
      uint32_t n = rec::LoadU32(p_, Layout::kOffCount);
      return n < Layout::kMaxChildren ? n : Layout::kMaxChildren;
    }
    void SetCount(uint32_t n) { rec::StoreU32(p_, Layout::kOffCount, n); }
    void SetLevel(uint32_t v) { rec::StoreU32(p_, Layout::kOffLevel, v); }
    Key KeyAt(uint32_t i) const { return Policy::LoadKey(p_ + Layout::kOffKeys + i * Policy::kKeyBytes); }
    void SetKey(uint32_t i, const Key& k) {
      Policy::StoreKey(p_ + Layout::kOffKeys + i * Policy::kKeyBytes, k);
    }
    uint32_t Child(uint32_t i) const { return rec::LoadU32(p_, Layout::kOffChildren + 4 * i); }
    void SetChild(uint32_t i, uint32_t c) { rec::StoreU32(p_, Layout::kOffChildren + 4 * i, c); }
    // Moves n key slots and children from index from to index to of dst.
    void MoveTo(NodePage& dst, uint32_t to, uint32_t from, uint32_t n) const;

   private:
    uint8_t* p_;
  };

  // Pages taken before an insertion changes anything: one per split it will
  // make, and one for a new root.
  struct Reservation {
    uint32_t pages[kMaxLevels + 2];
    uint32_t count = 0;
    uint32_t used = 0;
  };

  struct FindData {
    uint32_t page = kNoPage;  // in: page to search; out (want data): leaf reached
    Probe key{};
    bool wantData = false;
    bool forWrite = false;
    uint8_t* value = nullptr;  // out: the value slot, in the pinned leaf
    Extent* pinned = nullptr;  // out: that leaf's pin, released by the caller
    bool failed = false;       // out: a page could not be read (errno)
  };

  struct InsertData {
    uint32_t page = kNoPage;
    Probe key{};
    const Value* value = nullptr;
    bool existed = false;
    uint32_t split = 0;
    uint32_t newPage = kNoPage;
    Key separator{};
    bool failed = false;
    // Bookkeeping of the descent: how many pages directly above this one
    // are full, and whether all of them are (the root would split).
    uint32_t fullAbove = 0;
    bool allFull = true;
    uint32_t level = 0;    // out: the level of d.page
    bool counted = false;  // out: the key count was already raised
    Key stored{};          // out: the key as stored (new or existing)
  };

  struct RemoveData {
    uint32_t page = kNoPage;
    Probe key{};
    bool removed = false;
    uint32_t underflow = 0;
    bool newFirst = false;
    Key newFirstKey{};
    bool failed = false;
  };

  class Iterator;
  class BackIterator;

  // ---- page-level operations ---------------------------------------------
  // Recursive search from d.page (the root of a non-empty tree): the found
  // key's bit pattern or kAbsent. See FindData for the pinned leaf.
  uint64_t Find(FindData& d);
  // Recursive insertion into the subtree of d.page; the key's bit pattern
  // (kAbsent with d.failed on failure). A caller that runs it on the root
  // itself finishes with CompleteAppend.
  uint64_t Append(InsertData& d);
  // What the public insertion does around the page-level one: a new root
  // over a split root, the key count, and giving back unused reserved pages.
  bool CompleteAppend(InsertData& d);
  // Recursive removal from the subtree of q.page.
  void Remove(RemoveData& q);
  bool RemoveLeafUnderflow(NodePage& parent, uint32_t i, RemoveData& q);
  bool RemoveNodeUnderflow(NodePage& parent, uint32_t i, RemoveData& q);
  // Takes a leaf out of the leaf chain and frees its page.
  bool FreeLeaf(uint32_t page);

  // ---- pages -----------------------------------------------------------------
  // A new page kept pinned for writing; null with errno on failure.
  uint8_t* NewPage(uint32_t& page, Extent*& extent);
  uint8_t* PinPage(uint32_t page, bool forWrite, Extent*& extent);
  void UnpinPage(Extent* extent);
  void SetPageDirty(Extent* extent);
  Segment* GetSegment() const { return segment_; }

  // ---- header --------------------------------------------------------------
  uint32_t GetRoot() const { return rec::LoadU32(slot_, Policy::kOffRoot); }
  uint32_t KeyCount() const { return slot_ == nullptr ? 0 : rec::LoadU32(slot_, Policy::kOffCount); }
  // No page yet (or none left): the state a new tree starts in.
  bool IsEmpty() const { return slot_ == nullptr || GetRoot() == kNoPage; }

  // Walks the whole tree and checks every invariant: levels, key order and
  // ranges, separators equal to the minima of their subtrees, the leaf chain
  // in both directions, only the leftmost leaf empty, inner pages other than
  // the root with at least two children, the key count. False with a
  // description of the first fault.
  bool CheckStructure(std::string* problem);

 protected:
  BPlusTreeCore(StructureMngr* mngr, uint64_t sid) : RemovableStructure(mngr, sid) {}

  // A reopened header's root against the segment's pages: false (damage,
  // errno 4) when it names a page the segment never handed out.
  bool CheckRoot(const uint8_t* header) const;
  // Gives the segment back to the manager; called by the destructors.
  void CloseSegment(uint64_t segmentSid);

  // The public operations, by search key.
  bool InsertProbe(const Probe& key, const Value* value, bool* existed, Key* stored);
  uint8_t* GetDataProbe(const Probe& key, bool forWrite, Extent*& pinned);
  bool ExistsProbe(const Probe& key, uint64_t* out);
  bool RemoveProbe(const Probe& key, bool* removed);
  uint64_t GetMinBits();

  void SetRoot(uint32_t page) { rec::StoreU32(slot_, Policy::kOffRoot, page); }
  void SetKeyCount(uint32_t n) { rec::StoreU32(slot_, Policy::kOffCount, n); }
  void MarkSlotDirty();

  Policy policy_;
  uint8_t* slot_ = nullptr;
  Segment* segment_ = nullptr;

 private:
  // Pins a page and checks its level: expected level, or for the root
  // (kRootLevel) any inner level.
  static constexpr uint32_t kRootLevel = ~0u;
  uint8_t* PinLevel(uint32_t page, bool forWrite, Extent*& extent, uint32_t level);
  // Position of the key in a leaf: true when found at pos.
  // forInsert: compare the edges first (ascending loads append).
  bool LeafSearch(const LeafPage& leaf, uint32_t n, const Probe& key, uint32_t& pos, Search& s,
                  bool forInsert = false);
  // Child of an inner page for the key; exact when its key equals it.
  uint32_t NodeSearch(const NodePage& node, uint32_t c, const Probe& key, bool& exact, Search& s);
  static void PrefetchKeys(const uint8_t* page, uint32_t n);
  // Their work; the policy hears of each page a search enters and leaves.
  bool LeafSearchIn(const LeafPage& leaf, uint32_t n, const Probe& key, uint32_t& pos, Search& s, bool edges);
  uint32_t NodeSearchIn(const NodePage& node, uint32_t c, const Probe& key, bool& exact, Search& s);
  bool Reserve(Reservation& r, uint32_t n);
  void GiveBack(Reservation& r);
  uint8_t* TakeReserved(InsertData& d, uint32_t& page, Extent*& extent);
  uint64_t AppendLeaf(InsertData& d, uint8_t* page, Extent* extent, Search& s);
  uint64_t AppendNode(InsertData& d, uint8_t* page, Extent* extent, Search& s);
  bool InsertEmpty(InsertData& d, Search& s);
  bool ShrinkRoot();
  uint64_t FindAt(FindData& d, uint32_t level, Search& s);
  uint64_t AppendAt(InsertData& d, uint32_t level, Search& s);
  void RemoveAt(RemoveData& q, uint32_t level, Search& s);
  struct CheckState;
  bool CheckAll(std::string* problem);
  bool CheckAt(CheckState& st, uint32_t page, uint32_t level, bool leftmost, const Key* low,
               const Key* high, Key& min, bool& hasMin);

  Reservation reserve_;
};

// Ascending cursor: from the smallest key, or from the smallest key not
// below a start key. Holds the current leaf pinned until it runs off the
// end or is destroyed. Not told of changes to its tree.
template <class Policy>
class BPlusTreeCore<Policy>::Iterator {
 public:
  explicit Iterator(BPlusTreeCore* tree);
  Iterator(BPlusTreeCore* tree, const Probe& start);
  ~Iterator();
  Iterator(const Iterator&) = delete;
  Iterator& operator=(const Iterator&) = delete;

  // Moves to the next key; HasCurrent() false when none is left.
  void Scan();
  bool HasCurrent() const { return has_current_; }
  const Key& Current() const { return current_; }
  uint64_t CurrentBits() const { return Policy::Bits(current_); }
  // The current key's value slot, valid while the iterator stays on it.
  const uint8_t* CurrentValue() const;
  // Counts the keys from the current one on that are not above bound and
  // moves to the first key above it (none left: HasCurrent() false), a leaf
  // at a time: one search per leaf instead of a step per key.
  uint64_t SkipThrough(const Probe& bound);
  // True when the walk ended on a failure (errno holds the code).
  bool Failed() const { return failed_; }

 protected:
  void Start(bool fromKey, const Probe& start);
  void Stop();

  bool has_current_ = false;
  BPlusTreeCore* tree_;
  Key current_{};
  uint32_t position_ = 0;
  Extent* extent_ = nullptr;
  uint8_t* leaf_ = nullptr;
  // Leaves moved to over the cursor's life: a sound chain visits each page
  // once, so more than the segment's pages means a damaged, looping chain.
  uint64_t hops_ = 0;
  bool failed_ = false;
};

// Descending cursor from the largest key, or from the largest key not above
// a start key (a cursor that lost its place finds it again before the key it
// returned last); yields at most the number of keys the tree held when it
// was made, and stops at the leftmost leaf even if the tree shrank
// meanwhile. A start that is no key (a NaN double, a null text) gives an
// exhausted cursor.
template <class Policy>
class BPlusTreeCore<Policy>::BackIterator {
 public:
  explicit BackIterator(BPlusTreeCore* tree);
  BackIterator(BPlusTreeCore* tree, const Probe& start);
  ~BackIterator();
  BackIterator(const BackIterator&) = delete;
  BackIterator& operator=(const BackIterator&) = delete;

  bool HasNext() const { return !ended_ && returned_ < total_; }
  // The next key in descending order (its bit pattern to bits when given);
  // null when no key is left.
  const Key* Next(uint64_t* bits = nullptr);
  uint64_t Total() const { return total_; }
  uint64_t Returned() const { return returned_; }
  const Key& Current() const { return current_; }
  bool Failed() const { return failed_; }

 private:
  void Start(bool fromKey, const Probe& start);

  BPlusTreeCore* tree_;
  Key current_{};
  uint64_t total_ = 0;
  uint64_t returned_ = 0;
  uint32_t position_ = 0;
  Extent* extent_ = nullptr;
  uint8_t* leaf_ = nullptr;
  uint64_t hops_ = 0;  // as the ascending cursor's
  bool ended_ = false;
  bool failed_ = false;
};

}  // namespace kuvcore

#endif  // KUVCORE_INDEX_BPLUS_TREE_CORE_H_
