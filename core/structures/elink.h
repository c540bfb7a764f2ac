// ELink: a stored one-to-many relation from a key (a node's oid) to a set
// of oids. An edge type keeps its tails, heads and neighbour sets in ELinks.
//
// Stored header record (24 bytes, little-endian):
//   0 u64 sid of the relation's own Bitmap store
//   8 u64 sid of the key tree (long long keys -> bitmap id in the store)
//  16 u64 pair count: (key, member) pairs over all sets
//
// Invariants: a key gets its bitmap when first set and keeps it for the
// relation's life, also once its set is empty, so the store holds exactly
// one bitmap per key; key 0 never enters the tree; the pair count is the
// sum of the sets' member counts.
//
// Keys are node oids: Set refuses any other than 0 (a no-op) and
// 1024 .. the largest oid a bitmap holds, the same range a restore accepts,
// so every relation that can be written can be read back.
//
// No lock: changes run under the exclusive transaction lock, reads under
// the shared one. Failures return false / all ones with the code in errno;
// an absent key is told from a failure by errno 0.
#ifndef KUVCORE_STRUCTURES_ELINK_H_
#define KUVCORE_STRUCTURES_ELINK_H_

#include <cstdint>

#include "core/base/serialize/serialize_in.h"
#include "core/index/bitmap.h"
#include "core/index/bplus_tree.h"
#include "core/storage/structure.h"

namespace kuvcore {

class Pool;
class SerializeOut;
class StructureMngr;

class ELink : public RemovableStructure, private SerializeIn::Listener {
 public:
  using KeyTree = BPlusTree<long long, unsigned long long, Compare<long long>>;
  class Iterator;

  static constexpr uint32_t kSlotBytes = 24;
  struct Slot {
    static constexpr uint32_t kOffStore = 0;
    static constexpr uint32_t kOffTree = 8;
    static constexpr uint32_t kOffPairs = 16;
  };

  // The restore state: the members restored so far.
  class SerializeInData : public SerializeIn::Listener::Data {
   public:
    explicit SerializeInData(SerializeIn* in) : Data(in) {}
    uint64_t pairs = 0;
  };

  // sid kNoSid creates a new relation; any other sid reopens it (clearing
  // the upper half of a format-9 pair count while the file is upgraded).
  // Test IsOk().
  ELink(Pool* pool, StructureMngr* mngr, uint64_t sid);
  ~ELink() override;

  // Adds member to key's set. True also when it was there already and for
  // key 0 (nothing stored). False with errno: 12 for a key that is no oid
  // or a member above the largest oid, else the storage's code.
  bool Set(uint64_t key, uint64_t member);
  // Removes member from key's set (member first, the reverse of Set). True
  // when the key is in the tree, whether or not member was in its set; false
  // with errno 0 when the key is absent, with the code on failure. The key
  // keeps its (possibly empty) bitmap, so an iterator over it stays valid.
  bool Reset(uint64_t member, uint64_t key);
  // The id of key's set in GetBitmapStore(), kNone when the key is absent
  // (errno 0) or on failure (errno set); *count (when given) its members,
  // 0 in both cases.
  uint64_t GetBitmap(uint64_t key, uint64_t* count);
  // True when the key is in the tree; *first then gets its smallest member,
  // all ones (64 bits) for an emptied set. False with errno 0 when absent
  // (first unchanged), with the code on failure.
  bool Exists(uint64_t key, uint64_t* first);

  // Writes one array per key, named by the key in upper-case hexadecimal,
  // into the object the caller opened; nothing for an empty tree. A read
  // failure clears the writer's ok flag.
  void Backup(SerializeOut* out);
  // Makes the relation the reader's listener until the end of the object
  // whose name the caller consumed. False (reader's ok flag cleared) when
  // the push failed.
  bool Restore(SerializeIn* in);

  Bitmap* GetBitmapStore() const { return store_; }
  KeyTree* GetKeyTree() const { return tree_; }

  // The pair count.
  uint64_t Count() const override;
  uint64_t Bytes() const override;
  uint64_t Allocated() const override;
  // Bitmaps group: the store's bitmaps, bytes, allocated bytes; maps group:
  // the store's bitmaps (one per key), the tree's bytes and allocated bytes.
  void GetStructures(Structures& stats) const override;

 private:
  bool OnSerializeBeginObject(Data* data, const wchar_t* name) override;
  bool OnSerializeEndObject(Data* data) override;
  bool OnSerializeAttribute(Data* data, const wchar_t* name, Value* value) override;
  bool OnSerializeBeginArray(Data* data, const wchar_t* name) override;
  bool OnSerializeEndArray(Data* data) override;
  bool OnSerializeElement(Data* data, Value& value, const unsigned char* text,
                          unsigned length) override;

  // Key's bitmap id: 1 found, 0 absent, -1 failure.
  int Find(uint64_t key, uint64_t& id);
  // Enters a new key with a new empty bitmap (its id in id).
  bool AddKey(uint64_t key, uint64_t& id);
  void AddPairs(int64_t change);

  uint8_t* slot_ = nullptr;
  Pool* pool_;
  Bitmap* store_ = nullptr;
  KeyTree* tree_ = nullptr;
};

// Walks one key's set in ascending order, positioned on its smallest member
// from the start. Holds no bitmap iterator when the key is absent. Members
// may be reset from the set while it walks (the set's blocks stay); pages
// it reads stay pinned until it is destroyed.
class ELink::Iterator {
 public:
  Iterator(ELink* link, uint64_t key);
  ~Iterator();
  Iterator(const Iterator&) = delete;
  Iterator& operator=(const Iterator&) = delete;

  // The bitmap iterator over the set, null when the key has none. Its
  // current member is Current(); advancing it is advancing this.
  Bitmap::Iterator* GetBitmapIterator() const { return it_; }
  // The current member, Bitmap::kNone when none is left (or none was).
  uint64_t Current() const { return it_ == nullptr ? Bitmap::kNone : it_->Current(); }
  // Moves to the next member and returns it (kNone after the last).
  uint64_t Next();
  // True when the key could not be looked up or the walk hit a failure
  // (errno then holds the code).
  bool Failed() const { return failed_ || (it_ != nullptr && it_->Failed()); }

 private:
  Bitmap::Iterator* it_ = nullptr;
  bool failed_ = false;
};

}  // namespace kuvcore

#endif  // KUVCORE_STRUCTURES_ELINK_H_
