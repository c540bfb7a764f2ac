// BPlusTree<K, V, Compare>: the ordered map from a fixed-width key to a
// fixed-width value kept in 4368-byte pages of one segment (extent kind 1).
// Instantiated for the key and value types listed in bplus_tree.cpp.
//
// Stored header record (24 bytes, little-endian):
//   0 u64 page segment sid   8 u32 root page (0xFFFFFFFF: empty)
//  16 u32 number of keys     (12 and 20 are never written)
//
// Keys cross the untyped interfaces as their bit pattern in a u64 (int and
// unsigned int zero-extended, bool 0 or 1, double its IEEE bits). Searches
// report an absent key as kAbsent, which is also a storable 64-bit key:
// presence comes from Exists, GetData / Lookup or a value pointer.
//
// Value slots are handed out as addresses into a pinned leaf; read and
// write them with LoadValue / StoreValue (they may lie at 4-byte alignment)
// and release the pin with UnpinPage.
#ifndef KUVCORE_INDEX_BPLUS_TREE_H_
#define KUVCORE_INDEX_BPLUS_TREE_H_

#include <cstdint>

#include "core/index/bplus_tree_core.h"
#include "core/index/bplus_tree_keys.h"
#include "core/storage/extent.h"

namespace kuvcore {

// The key policy of the typed trees: keys compare by value.
template <class K, class V, class C>
struct TypedKeyPolicy {
  using Key = K;
  using Probe = K;
  using Value = V;
  static constexpr uint32_t kKeyBytes = FieldCodec<K>::kBytes;
  static constexpr uint32_t kValueBytes = FieldCodec<V>::kBytes;
  static constexpr uint32_t kOffRoot = 8;
  static constexpr uint32_t kOffCount = 16;

  // What one operation keeps while it searches: nothing for keys compared
  // by value.
  struct Search {
    explicit Search(const TypedKeyPolicy&) {}
  };
  static constexpr bool kCheapCompare = true;  // searches may spend comparisons freely

  static Key LoadKey(const uint8_t* p) { return FieldCodec<K>::Load(p); }
  static void StoreKey(uint8_t* p, const Key& k) { FieldCodec<K>::Store(p, k); }
  static void StoreValue(uint8_t* p, const V& v) { FieldCodec<V>::Store(p, v); }
  static uint64_t Bits(const Key& k) { return FieldCodec<K>::ToBits(k); }
  static bool ValidProbe(const Probe& k) { return FieldCodec<K>::IsValid(k); }

  int Compare(Search&, const Probe& a, const Key& b) const { return C()(a, b); }
  int CompareKeys(Search&, const Key& a, const Key& b) const { return C()(a, b); }
  bool MakeKey(Search&, const Probe& p, Key& k) const {
    k = p;
    return true;
  }
  static bool Failed(const Search&) { return false; }
  void BeginPage(Search&, uint32_t) const {}
  void EndPage(Search&) const {}
  void Prefetch(Search&, const Key&) const {}
};

template <class K, class V, class C>
class BPlusTree : public BPlusTreeCore<TypedKeyPolicy<K, V, C>> {
 public:
  using Core = BPlusTreeCore<TypedKeyPolicy<K, V, C>>;
  using typename Core::BackIterator;
  using typename Core::FindData;
  using typename Core::InsertData;
  using typename Core::Iterator;
  using typename Core::LeafPage;
  using typename Core::NodePage;
  using typename Core::RemoveData;

  // The header record's layout.
  struct Slot {
    static constexpr uint32_t kBytes = 24;
    static constexpr uint32_t kOffSegment = 0;
    static constexpr uint32_t kOffRoot = TypedKeyPolicy<K, V, C>::kOffRoot;
    static constexpr uint32_t kOffCount = TypedKeyPolicy<K, V, C>::kOffCount;
  };
  static constexpr uint32_t kSlotBytes = Slot::kBytes;
  static constexpr uint64_t kExtentType = MakeExtentType(kKindBTree);

  // sid kNoSid creates an empty tree; any other sid reopens it. Test IsOk().
  BPlusTree(Pool* pool, StructureMngr* mngr, uint64_t sid);
  ~BPlusTree() override;

  uint64_t Count() const override { return this->KeyCount(); }
  uint64_t Bytes() const override;
  uint64_t Allocated() const override;
  // Adds keys, bytes and allocated bytes to the maps group.
  void GetStructures(Structures& stats) const override;

  static K KeyFromBits(uint64_t bits) { return FieldCodec<K>::FromBits(bits); }
  static uint64_t KeyBits(const K& key) { return FieldCodec<K>::ToBits(key); }
  static V LoadValue(const uint8_t* slot) { return FieldCodec<V>::Load(slot); }
  static void StoreValue(uint8_t* slot, const V& v) { FieldCodec<V>::Store(slot, v); }

  // Whether the key is stored; out receives Find's result when given.
  bool Exists(const K& key, uint64_t* out = nullptr) { return this->ExistsProbe(key, out); }
  // The key's value slot in its leaf, which stays pinned (marked dirty with
  // forWrite) until UnpinPage(pinned); null when absent (no pin).
  uint8_t* GetData(uint64_t keyBits, bool forWrite, Extent*& pinned) {
    return this->GetDataProbe(KeyFromBits(keyBits), forWrite, pinned);
  }
  uint8_t* Lookup(const K& key, bool forWrite, Extent*& pinned) {
    return this->GetDataProbe(key, forWrite, pinned);
  }
  // Copies the key's value out; false when the key is absent.
  bool GetValue(const K& key, V& out);
  // Overwrites the value of a stored key; false when it is absent.
  bool SetValue(const K& key, const V& value);
  // The smallest key's bit pattern; kAbsent on an empty tree.
  uint64_t GetMin() { return this->GetMinBits(); }

  using Core::Append;
  // Inserts the key when absent (with *value, else a zeroed value); an
  // existing key's value is never replaced. Returns the key's bit pattern,
  // kAbsent on failure (errno; a NaN double key is refused with 20).
  uint64_t Append(const K& key, bool* existed = nullptr, const V* value = nullptr);
  // The same with an unambiguous result: false on failure.
  bool Insert(const K& key, const V* value = nullptr, bool* existed = nullptr) {
    return this->InsertProbe(key, value, existed, nullptr);
  }

  using Core::Remove;
  // Removes the key when stored (removed tells whether it was); false only
  // on failure. Absent keys and empty trees are left alone.
  bool Remove(uint64_t keyBits, bool* removed = nullptr) {
    return this->RemoveProbe(KeyFromBits(keyBits), removed);
  }
  bool RemoveKey(const K& key, bool* removed = nullptr) { return this->RemoveProbe(key, removed); }
};

}  // namespace kuvcore

#endif  // KUVCORE_INDEX_BPLUS_TREE_H_
