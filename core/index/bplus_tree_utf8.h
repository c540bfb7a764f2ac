// BPlusTreeUTF8<V>: the ordered map from a text to a value that string
// attributes use. Keys in the tree pages are string ids of the tree's own
// UTF8Pool; two keys order by the texts they name (code points, then
// length). Pages are those of the 8-byte-key trees, in a segment of extent
// kind 8. Instantiated for V = unsigned long long.
//
// Stored header record (32 bytes, little-endian):
//   0 u64 string pool sid   8 u64 page segment sid
//  16 u32 root page         24 u32 number of keys (20 and 28 never written)
//
// Texts are passed in the stored form (utf8.h). A removed key's text stays
// in the pool: its id still reads it, and appending the text again gives a
// new id.
#ifndef KUVCORE_INDEX_BPLUS_TREE_UTF8_H_
#define KUVCORE_INDEX_BPLUS_TREE_UTF8_H_

#include <cstdint>

#include "core/base/utf8.h"
#include "core/index/bplus_tree_core.h"
#include "core/index/bplus_tree_keys.h"
#include "core/index/utf8_pool.h"
#include "core/index/utf8_prefix_cache.h"
#include "core/storage/extent.h"

namespace kuvcore {

// A search text, prepared once per operation for its many comparisons: its
// character boundaries, and how many leading bytes are well-formed for the
// comparisons a kept prefix decides.
struct UTF8Probe {
  UTF8Probe() = default;
  // Implicit: every operation taking a text takes it as a probe.
  UTF8Probe(const unsigned char* text) {  // NOLINT
    utf8::Prepare(text, &prepared);
    if (text != nullptr) {
      // A stored text ends in a zero byte, which no well-formed walk passes.
      well_formed = static_cast<uint8_t>(UTF8PrefixCache::WellFormed(
          prepared.chars, prepared.count, kWellFormedLimit, kWellFormedLimit, &complete));
    }
  }
  const unsigned char* text() const { return prepared.stored; }
  static constexpr size_t kWellFormedLimit = UTF8PrefixCache::kBytes + 4;
  utf8::PreparedText prepared;
  uint8_t well_formed = 0;  // leading well-formed bytes, whole characters (capped)
  bool complete = false;    // they hold the whole text
};

// The key policy of the string tree: a search key is a text, a stored key
// the id of a pooled text, and making a key adds the text to the pool.
template <class V>
struct UTF8KeyPolicy {
  using Key = uint64_t;
  using Probe = UTF8Probe;
  using Value = V;
  static constexpr uint32_t kKeyBytes = 8;
  static constexpr uint32_t kValueBytes = FieldCodec<V>::kBytes;
  static constexpr uint32_t kOffRoot = 16;
  static constexpr uint32_t kOffCount = 24;

  // One operation's state: whether a pooled text could not be read, and
  // the pool pages it has pinned while it searches one tree page (each
  // pinned once; a tree loaded in order keeps neighbouring keys in one).
  struct Search {
    static constexpr unsigned kPages = 4;
    struct Page {
      uint64_t no = 0;
      const uint8_t* at = nullptr;
      Extent* extent = nullptr;
    };
    explicit Search(const UTF8KeyPolicy& policy)
        : pool(policy.pool), epoch(policy.pool == nullptr ? 0 : policy.pool->Changes()) {}
    ~Search() { Release(); }
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;
    void Release() {
      for (Page& p : pages) {
        if (p.extent != nullptr) pool->Unpin(p.extent);
        p = Page();
      }
    }
    // Pool page no, pinned once; the oldest pin goes when all are taken.
    const uint8_t* Pin(uint64_t no);
    UTF8Pool* pool;
    uint64_t epoch;  // the pool's change count when the operation began
    bool failed = false;
    bool keep = false;  // prefixes compared here are kept (an inner page)
    UTF8PrefixCache* cache = nullptr;
    Page pages[kPages];
    unsigned next = 0;  // the slot the next new pin takes
  };

  static constexpr bool kCheapCompare = false;  // a comparison may read the pool

  static Key LoadKey(const uint8_t* p) { return rec::LoadU64(p, 0); }
  static void StoreKey(uint8_t* p, const Key& k) { rec::StoreU64(p, 0, k); }
  static void StoreValue(uint8_t* p, const V& v) { FieldCodec<V>::Store(p, v); }
  static uint64_t Bits(const Key& k) { return k; }
  static bool ValidProbe(const Probe& text) { return text.text() != nullptr; }

  int Compare(Search& s, const Probe& text, const Key& id) const;
  int CompareKeys(Search& s, const Key& a, const Key& b) const;
  bool MakeKey(Search& s, const Probe& text, Key& id) const;
  static bool Failed(const Search& s) { return s.failed; }
  // Inner pages keep the prefixes they compare, and use the kept ones;
  // leaves read the pool. The kept prefixes are made when a search first
  // meets an inner page of level 2 or more (a tree of some size).
  void BeginPage(Search& s, uint32_t level) const;
  void EndPage(Search& s) const { s.Release(); }
  // Starts the read of a key's text a comparison may soon need.
  void Prefetch(Search& s, const Key& id) const;

  UTF8Pool* pool = nullptr;  // set once, when the tree opens
  // Made at most once, then read by every search; freed with the tree.
  mutable std::atomic<UTF8PrefixCache*> cache{nullptr};
};

template <class V>
class BPlusTreeUTF8 : public BPlusTreeCore<UTF8KeyPolicy<V>> {
 public:
  using Core = BPlusTreeCore<UTF8KeyPolicy<V>>;
  using UTF8Pool = kuvcore::UTF8Pool;
  using typename Core::BackIterator;
  using typename Core::FindData;
  using typename Core::InsertData;
  using typename Core::LeafPage;
  using typename Core::NodePage;
  using typename Core::RemoveData;
  class Iterator;

  // The header record's layout.
  struct Slot {
    static constexpr uint32_t kBytes = 32;
    static constexpr uint32_t kOffPool = 0;
    static constexpr uint32_t kOffSegment = 8;
    static constexpr uint32_t kOffRoot = UTF8KeyPolicy<V>::kOffRoot;
    static constexpr uint32_t kOffCount = UTF8KeyPolicy<V>::kOffCount;
  };
  static constexpr uint32_t kSlotBytes = Slot::kBytes;
  static constexpr uint64_t kExtentType = MakeExtentType(kKindStringTree);

  // sid kNoSid creates an empty tree; any other sid reopens it. Test IsOk().
  BPlusTreeUTF8(Pool* pool, StructureMngr* mngr, uint64_t sid);
  ~BPlusTreeUTF8() override;

  uint64_t Count() const override { return this->KeyCount(); }
  // Tree pages x 4368 plus the pool's bytes used.
  uint64_t Bytes() const override;
  uint64_t Allocated() const override;
  // Keys, tree pages and their extents to the maps group; keys, pool bytes
  // and pool extents to the stored-text group.
  void GetStructures(Structures& stats) const override;

  UTF8Pool* GetPool() const { return pool_; }
  static V LoadValue(const uint8_t* slot) { return FieldCodec<V>::Load(slot); }
  static void StoreValue(uint8_t* slot, const V& v) { FieldCodec<V>::Store(slot, v); }

  // Order of a text against the text of id.
  int Compare(const unsigned char* text, uint64_t id);
  // Adds a text to the pool (not to the tree); its id, 0 on failure.
  uint64_t Allocate(const unsigned char* text) { return pool_->Allocate(text); }

  // The value slot of the key whose text equals the text of id, its leaf
  // pinned until UnpinPage(pinned); null when there is none.
  uint8_t* GetData(uint64_t id, bool forWrite, Extent*& pinned);
  // The same by text.
  uint8_t* GetDataByText(const unsigned char* text, bool forWrite, Extent*& pinned) {
    return this->GetDataProbe(text, forWrite, pinned);
  }
  // The id of the stored text equal to text, without inserting; kAbsent
  // when there is none (or on failure, errno set).
  uint64_t Search(const unsigned char* text);

  using Core::Append;
  // Inserts the text when absent; the id of the stored text (existing or
  // new), 0 on failure. value, when given, goes into a new key's entry.
  uint64_t Append(const unsigned char* text, bool* existed = nullptr, const V* value = nullptr);

  using Core::Remove;
  // Removes the key whose text equals the text of id; false only on
  // failure. The text stays in the pool.
  bool Remove(uint64_t id, bool* removed = nullptr);
  bool RemoveText(const unsigned char* text, bool* removed = nullptr) {
    return this->RemoveProbe(text, removed);
  }

 private:
  UTF8Pool* pool_ = nullptr;
};

// Ascending cursor over the texts: from the smallest, or from the first not
// below a start text. Next hands out the current text, its pool page kept
// pinned until the next call of Next or the cursor's end. Texts lie in the
// pool in the order they were added, not in key order: Next has the pool
// pages of the next few keys of the current leaf pinned and their texts on
// their way to the processor's cache before they are asked for.
template <class V>
class BPlusTreeUTF8<V>::Iterator : public BPlusTreeUTF8<V>::Core::Iterator {
 public:
  explicit Iterator(BPlusTreeUTF8* tree) : Core::Iterator(tree), pool_(tree->GetPool()) {}
  Iterator(BPlusTreeUTF8* tree, const unsigned char* start)
      : Core::Iterator(tree, start), pool_(tree->GetPool()) {}
  ~Iterator();

  // The current key's text (its id to id when given), then a step as Scan
  // does; null when there is no current key or its text is unreadable.
  const unsigned char* Next(uint64_t* id = nullptr);
  const unsigned char* CurrentText() const { return text_; }

 private:
  static constexpr uint32_t kAhead = 8;

  // A key ahead in the current leaf, its pool page pinned.
  struct Ahead {
    uint64_t id = 0;
    const uint8_t* page = nullptr;
    size_t offset = 0;
    size_t left = 0;
    Extent* extent = nullptr;
  };
  // The keys of the current leaf from the next one to hand out on (leaf
  // position position_ - 1) go ahead, kAhead at most; nothing is read of
  // them but their place.
  void FillAhead();
  void DropAhead();

  UTF8Pool* pool_;
  const unsigned char* text_ = nullptr;
  Extent* text_extent_ = nullptr;
  Ahead ahead_[kAhead];
  uint32_t ahead_first_ = 0;  // ring start
  uint32_t ahead_count_ = 0;
  const uint8_t* ahead_leaf_ = nullptr;  // the leaf they belong to
  uint32_t ahead_position_ = 0;          // the leaf position of the first
};

}  // namespace kuvcore

#endif  // KUVCORE_INDEX_BPLUS_TREE_UTF8_H_
