// Link::ValueTree: the value tree of a link seen the same way for every data
// type. Keys cross as vids (a typed key's bit pattern, a string's id in the
// tree's pool); values to look up or insert come as a Link::Key. Each tree
// keeps one u64 of data per key, reached through a pinned slot.
//
// Typed trees: int, double, bool, long long (long and timestamp) and
// unsigned long long (oid) keys; strings: the UTF-8 string tree with its
// own pool. Data types null and text have no tree.
#ifndef KUVCORE_STRUCTURES_LINK_VALUE_TREE_H_
#define KUVCORE_STRUCTURES_LINK_VALUE_TREE_H_

#include <cstdint>

#include "core/base/data_type.h"
#include "core/storage/structure.h"
#include "core/structures/link.h"

namespace kuvcore {

class Extent;
class Pool;
class Value;

class Link::ValueTree {
 public:
  // A key's data slot in its leaf, pinned until Unpin.
  struct DataSlot {
    uint8_t* data = nullptr;
    Extent* pin = nullptr;
  };

  // The tree of a data type with a tree, created (sid kNoSid) or reopened.
  // Null with errno on failure.
  static ValueTree* Open(Pool* pool, DataType type, StructureMngr* mngr, uint64_t sid);
  virtual ~ValueTree() = default;
  ValueTree(const ValueTree&) = delete;
  ValueTree& operator=(const ValueTree&) = delete;

  // The tree as a structure: its sid, statistics and removed flag.
  virtual RemovableStructure* Base() = 0;
  virtual const RemovableStructure* Base() const = 0;
  DataType GetDataType() const { return type_; }
  uint64_t Keys() const { return Base()->Count(); }

  // The key of a value of the tree's data type.
  virtual bool MakeKey(const Value& value, Key& key) const = 0;
  // Looks a key up: 1 when it is stored (its vid to vid, its data slot to
  // slot, pinned and marked dirty with forWrite), 0 when absent, -1 when a
  // page could not be read (errno).
  virtual int Find(const Key& key, bool forWrite, uint64_t& vid, DataSlot& slot) = 0;
  // The same by vid.
  virtual int FindVid(uint64_t vid, bool forWrite, DataSlot& slot) = 0;
  // Inserts an absent key with its data; its vid. A key already stored
  // keeps its data and gives its vid, *existed (when given) telling which.
  // False with errno on failure (NaN and oversize strings: 20), the tree
  // unchanged.
  virtual bool Insert(const Key& key, uint64_t data, uint64_t& vid, bool* existed = nullptr) = 0;
  // Removes the key of vid; false with errno on failure.
  virtual bool Remove(uint64_t vid) = 0;
  virtual void Unpin(Extent* pin) = 0;
  // The value of a vid (the no-value vid included); false with errno when a
  // string cannot be read.
  virtual bool ToValue(uint64_t vid, Value& value) = 0;

  static uint64_t Load(const DataSlot& slot);
  static void Store(DataSlot& slot, uint64_t data);

  class Cursor;
  // An ascending walk from the first key, or from the first key not below
  // start; null with errno 36 when memory runs out.
  virtual Cursor* NewCursor(const Key* start = nullptr) = 0;
  // A descending walk from the last key, or from the last key not above
  // start; null with errno 36 when memory runs out.
  virtual Cursor* NewBackCursor(const Key* start = nullptr) = 0;

 protected:
  explicit ValueTree(DataType type) : type_(type) {}

 private:
  DataType type_;
};

// Keeps the leaf of its key pinned until it moves on or is destroyed. The
// tree's keys must not change while it walks; their data may, through it.
class Link::ValueTree::Cursor {
 public:
  virtual ~Cursor() = default;

  // Whether it stands on a key (false once the keys are used up or a page
  // could not be read: Failed()).
  virtual bool HasCurrent() const = 0;
  virtual uint64_t Vid() const = 0;
  // The current key's data, and its overwriting (the leaf marked dirty):
  // ascending cursors only.
  virtual uint64_t Data() const = 0;
  virtual void SetData(uint64_t data) = 0;
  // Moves to the next key in the cursor's direction.
  virtual void Scan() = 0;
  // Ascending cursors: counts the keys from the current one on that are not
  // above bound and moves to the first key above it (a NaN bound lies above
  // every key). Typed trees skip a leaf at a time, the others step.
  virtual uint64_t SkipThrough(const Key& bound);
  virtual bool Failed() const = 0;
  // Order of the current key against a key: negative below (also whenever
  // a double is NaN), 0 equal, positive above. A string that cannot be
  // read ends the walk (Failed()) and gives 0.
  virtual int Order(const Key& bound) = 0;
  // The current key's stored text, kept pinned until the cursor moves;
  // null for typed trees and when it cannot be read (Failed()).
  virtual const unsigned char* Text() { return nullptr; }
};

}  // namespace kuvcore

#endif  // KUVCORE_STRUCTURES_LINK_VALUE_TREE_H_
