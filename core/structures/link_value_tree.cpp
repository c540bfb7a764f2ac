// Link::ValueTree over the typed trees and over the string tree.
#include "core/structures/link_value_tree.h"

#include <cerrno>
#include <new>

#include "core/base/error.h"
#include "core/base/value.h"
#include "core/index/bplus_tree.h"
#include "core/index/bplus_tree_utf8.h"

namespace kuvcore {

namespace {

using TreeData = unsigned long long;

// The key bits of a value of a typed data type.
uint64_t TypedBits(const Value& v) {
  switch (v.GetType()) {
    case kIntType:
      // Going through uint32_t keeps the upper half zero: -1 becomes 0xFFFFFFFF, not 64 set bits.
      // ToValue narrows the same way on the return trip.
      return static_cast<uint32_t>(v.GetInt());
    case kBoolType:
      return v.GetBool() ? 1 : 0;
    case kDoubleType:
      return FieldCodec<double>::ToBits(v.GetDouble());
    case kTimestampType:
      return static_cast<uint64_t>(v.GetTimestamp());
    case kLongType:
      return static_cast<uint64_t>(v.GetLong());
    case kOidType:
      return v.GetOid();
    default:
      return 0;
  }
}

// A tree cursor that may also write the data of the key it stands on.
template <class Core>
class WritableIterator : public Core::Iterator {
 public:
  using Core::Iterator::Iterator;
  // The page is marked dirty before the pointer is handed out, so that what the caller stores
  // through it counts as a change to the page. Null means that there is no current key to write
  // to.
  uint8_t* CurrentValueForWrite() {
    if (this->extent_ == nullptr || !this->HasCurrent()) return nullptr;
    this->tree_->SetPageDirty(this->extent_);
    return const_cast<uint8_t*>(this->CurrentValue());
  }
};

// The two directions of a walk over a tree's keys, alike: a current key
// and a step.
template <class Core>
class AscendingWalk {
 public:
  using Key = typename Core::Key;
  template <class... Start>
  explicit AscendingWalk(Core* tree, const Start&... start) : it_(tree, start...) {}
  static constexpr bool kAscending = true;
  bool HasCurrent() const { return it_.HasCurrent(); }
  const Key& Current() const { return it_.Current(); }
  void Step() { it_.Scan(); }
  uint64_t SkipThrough(const Key& bound) { return it_.SkipThrough(bound); }
  bool Failed() const { return it_.Failed(); }
  uint64_t Data() const {
    const uint8_t* p = it_.CurrentValue();
    return p == nullptr ? 0 : FieldCodec<TreeData>::Load(p);
  }
  void SetData(uint64_t data) {
    uint8_t* p = it_.CurrentValueForWrite();
    if (p != nullptr) FieldCodec<TreeData>::Store(p, data);
  }

 private:
  WritableIterator<Core> it_;
};

template <class Core>
class DescendingWalk {
 public:
  using Key = typename Core::Key;
  template <class... Start>
  explicit DescendingWalk(Core* tree, const Start&... start) : it_(tree, start...) {
    // Next() both gives a key and moves on, so the first key has to be fetched here; without it
    // HasCurrent() would be false on a new walk.
    Step();
  }
  static constexpr bool kAscending = false;
  bool HasCurrent() const { return has_; }
  const Key& Current() const { return current_; }
  // Needed so that TypedCursor::SkipThrough compiles for both walks: it tests kAscending in an
  // ordinary if and takes the step-by-step way for this one.
  uint64_t SkipThrough(const Key&) { return 0; }
  void Step() {
    const Key* k = it_.Next();
    has_ = k != nullptr;
    // The key is copied, so Current() does not depend on the iterator's pointer.
    if (has_) current_ = *k;
  }
  bool Failed() const { return it_.Failed(); }
  // A descending walk gives keys only: the data reads as 0 and SetData does nothing, so passes
  // that change data need an ascending cursor.
  uint64_t Data() const { return 0; }
  void SetData(uint64_t) {}

 private:
  typename Core::BackIterator it_;
  Key current_{};
  bool has_ = false;
};

// A cursor over typed keys: vids are the keys' bit patterns.
template <class Walk, class K, class C>
class TypedCursor : public Link::ValueTree::Cursor {
 public:
  template <class Tree, class... Start>
  explicit TypedCursor(Tree* tree, const Start&... start) : walk_(tree, start...) {}
  bool HasCurrent() const override { return walk_.HasCurrent(); }
  uint64_t Vid() const override { return FieldCodec<K>::ToBits(walk_.Current()); }
  uint64_t Data() const override { return walk_.Data(); }
  void SetData(uint64_t data) override { walk_.SetData(data); }
  void Scan() override { walk_.Step(); }
  bool Failed() const override { return walk_.Failed(); }
  // Both sides are compared as K and not as bits. An int key of -1 has the bits 0xFFFFFFFF, which
  // as a plain number would come after 1.
  int Order(const Link::Key& bound) override { return C()(walk_.Current(), FieldCodec<K>::FromBits(bound.bits)); }
  uint64_t SkipThrough(const Link::Key& bound) override {
    const K k = FieldCodec<K>::FromBits(bound.bits);
    // A NaN is no place in the key order: the steps count every key.
    if (!Walk::kAscending || k != k) return Cursor::SkipThrough(bound);
    return walk_.SkipThrough(k);
  }

 private:
  Walk walk_;
};

// A cursor over string ids; the current text is read from the pool once
// asked for and kept pinned until the cursor moves.
template <class Walk>
class StringCursor : public Link::ValueTree::Cursor {
 public:
  template <class Tree, class... Start>
  StringCursor(Tree* tree, const Start&... start) : walk_(tree, start...), pool_(tree->GetPool()) {}
  ~StringCursor() override { Drop(); }
  bool HasCurrent() const override { return walk_.HasCurrent() && !failed_; }
  uint64_t Vid() const override { return walk_.Current(); }
  uint64_t Data() const override { return walk_.Data(); }
  void SetData(uint64_t data) override { walk_.SetData(data); }
  void Scan() override {
    // The pinned text belongs to the key being left. It is dropped before the step, or Text()
    // would go on returning the old key's bytes.
    Drop();
    walk_.Step();
  }
  bool Failed() const override { return failed_ || walk_.Failed(); }
  int Order(const Link::Key& bound) override {
    bool ok = true;
    int r = pool_->Compare(bound.prepared, walk_.Current(), ok);
    // The result has no value for a failed read. Setting failed_ makes HasCurrent() false, which
    // ends the caller's loop, and Failed() then tells it from a normal end.
    if (!ok) failed_ = true;
    return -r;  // the pool orders the bound against the key
  }
  const unsigned char* Text() override {
    // Walks that need only vids or data never read the pool for text. A second call on the same
    // key returns the pointer already pinned.
    if (text_ == nullptr && HasCurrent()) {
      text_ = pool_->GetPtr(walk_.Current(), false, pin_);
      if (text_ == nullptr) failed_ = true;
    }
    return text_;
  }

 private:
  // Clearing text_ lets Drop run again without a second Unpin, as happens when the cursor is
  // destroyed right after a Scan.
  void Drop() {
    if (text_ != nullptr) pool_->Unpin(pin_);
    text_ = nullptr;
    pin_ = nullptr;
  }

  Walk walk_;
  UTF8Pool* pool_;
  const unsigned char* text_ = nullptr;
  Extent* pin_ = nullptr;
  bool failed_ = false;
};

}  // namespace

// Counts the keys up to and including the bound and leaves the cursor on the first one past it:
// over 3, 5 and 9 with bound 5 it returns 2 and stands on 9. Failed() is tested after Order()
// because the comparison itself can fail, and such a key must not be counted.
uint64_t Link::ValueTree::Cursor::SkipThrough(const Key& bound) {
  uint64_t n = 0;
  for (; HasCurrent() && Order(bound) <= 0 && !Failed(); Scan()) ++n;
  return n;
}

namespace {

template <class Cursor, class Tree, class... Start>
Link::ValueTree::Cursor* NewCursorOf(Tree* tree, const Start&... start) {
  // An allocation failure comes back as null with errno set, in line with the other failures here,
  // instead of as an exception.
  auto* c = new (std::nothrow) Cursor(tree, start...);
  if (c == nullptr) Error::Set(Error::kOutOfMemory);
  return c;
}

template <class K, class Cmp>
class TypedValueTree : public Link::ValueTree {
 public:
  using Tree = BPlusTree<K, TreeData, Cmp>;

  TypedValueTree(DataType type, Tree* tree) : ValueTree(type), tree_(tree) {}
  ~TypedValueTree() override { delete tree_; }

  RemovableStructure* Base() override { return tree_; }
  const RemovableStructure* Base() const override { return tree_; }

  bool MakeKey(const Value& value, Link::Key& key) const override {
    key.bits = TypedBits(value);
    return true;
  }

  int Find(const Link::Key& key, bool forWrite, uint64_t& vid, DataSlot& slot) override {
    return FindKey(Tree::KeyFromBits(key.bits), forWrite, &vid, slot);
  }

  int FindVid(uint64_t vid, bool forWrite, DataSlot& slot) override {
    return FindKey(Tree::KeyFromBits(vid), forWrite, nullptr, slot);
  }

  bool Insert(const Link::Key& key, uint64_t data, uint64_t& vid, bool* existed) override {
    TreeData d = data;
    K k = Tree::KeyFromBits(key.bits);
    bool had = false;
    if (!tree_->Insert(k, &d, &had)) return false;
    // Set before the look-up below, so the caller learns that the key existed even if that look-up
    // fails.
    if (existed != nullptr) *existed = had;
    if (!had) {
      vid = Tree::KeyBits(k);
      return true;
    }
    // The stored key: -0.0 finds +0.0.
    DataSlot slot;
    // Only the vid is wanted, but FindKey also pins the page of the data, so the pin must be given
    // back at once.
    if (FindKey(k, false, &vid, slot) <= 0) return false;
    tree_->UnpinPage(slot.pin);
    return true;
  }

  bool Remove(uint64_t vid) override { return tree_->Remove(vid); }
  void Unpin(Extent* pin) override { tree_->UnpinPage(pin); }

  bool ToValue(uint64_t vid, Value& value) override {
    // Undoes TypedBits. The type kept by the wrapper decides, because long and timestamp values
    // share one tree type and their bits alone do not tell them apart.
    switch (GetDataType()) {
      case kIntType:
        value.SetInt(static_cast<int32_t>(static_cast<uint32_t>(vid)));
        return true;
      case kBoolType:
        value.SetBool((vid & 0xFF) != 0);
        return true;
      case kDoubleType:
        value.SetDouble(FieldCodec<double>::FromBits(vid));
        return true;
      case kTimestampType:
        value.SetTimestampMillis(static_cast<int64_t>(vid));
        return true;
      case kLongType:
        value.SetLong(static_cast<int64_t>(vid));
        return true;
      case kOidType:
        value.SetOid(vid);
        return true;
      default:
        return false;
    }
  }

  Cursor* NewCursor(const Link::Key* start) override {
    using C = TypedCursor<AscendingWalk<typename Tree::Core>, K, Cmp>;
    if (start == nullptr) return NewCursorOf<C>(tree_);
    return NewCursorOf<C>(tree_, Tree::KeyFromBits(start->bits));
  }

  Cursor* NewBackCursor(const Link::Key* start) override {
    using C = TypedCursor<DescendingWalk<typename Tree::Core>, K, Cmp>;
    if (start == nullptr) return NewCursorOf<C>(tree_);
    return NewCursorOf<C>(tree_, Tree::KeyFromBits(start->bits));
  }

 private:
  // Returns 1 when found, 0 when absent and -1 on a failed read. On 1 the page stays pinned and
  // slot.data points into it, so the caller must pass slot.pin to Unpin. On 0 and -1 the slot is
  // empty and there is nothing to release.
  int FindKey(const K& k, bool forWrite, uint64_t* vid, DataSlot& slot) {
    slot = DataSlot();
    if (tree_->IsEmpty()) return 0;
    typename Tree::FindData d;
    d.key = k;
    d.wantData = true;
    d.forWrite = forWrite;
    uint64_t bits = tree_->Find(d);
    // A null value pointer covers both an absent key and a failed read; d.failed separates them.
    if (d.value == nullptr) return d.failed ? -1 : 0;
    if (vid != nullptr) *vid = bits;  // the stored key: -0.0 finds +0.0
    slot.data = d.value;
    slot.pin = d.pinned;
    return 1;
  }

  Tree* tree_;
};

class StringValueTree : public Link::ValueTree {
 public:
  using Tree = BPlusTreeUTF8<TreeData>;

  explicit StringValueTree(Tree* tree) : ValueTree(kStringType), tree_(tree) {}
  ~StringValueTree() override { delete tree_; }

  RemovableStructure* Base() override { return tree_; }
  const RemovableStructure* Base() const override { return tree_; }

  bool MakeKey(const Value& value, Link::Key& key) const override {
    const String* s = value.GetString();
    // A null string is keyed as the empty text. The key then carries two forms: text, used by
    // Find, Insert and the cursors' start, and prepared, which Order compares with the pool's
    // strings.
    if (key.text.Set(s == nullptr ? L"" : s->c_str()) < 0) return false;
    utf8::Prepare(key.text.GetData(), &key.prepared);
    return true;
  }

  int Find(const Link::Key& key, bool forWrite, uint64_t& vid, DataSlot& slot) override {
    return FindText(key.text.GetData(), forWrite, &vid, slot);
  }

  // The tree is searched by text, not by id, so the id is first turned into its text through the
  // pool. An id whose text cannot be read gives -1, not 0.
  int FindVid(uint64_t vid, bool forWrite, DataSlot& slot) override {
    slot = DataSlot();
    if (tree_->IsEmpty()) return 0;
    Extent* e = nullptr;
    const unsigned char* text = tree_->GetPool()->GetPtr(vid, false, e);
    if (text == nullptr) return -1;
    int r = FindText(text, forWrite, nullptr, slot);
    // Two pins are in play: this one held the text during the search, while slot.pin holds the
    // data's page and stays with the caller.
    tree_->GetPool()->Unpin(e);
    return r;
  }

  bool Insert(const Link::Key& key, uint64_t data, uint64_t& vid, bool* existed) override {
    TreeData d = data;
    uint64_t id = tree_->Append(key.text.GetData(), existed, &d);
    // Id 0 means that the append failed; vid is then left as it was.
    if (id == 0) return false;
    vid = id;
    return true;
  }

  bool Remove(uint64_t vid) override { return tree_->Remove(vid); }
  void Unpin(Extent* pin) override { tree_->UnpinPage(pin); }

  bool ToValue(uint64_t vid, Value& value) override {
    Extent* e = nullptr;
    const unsigned char* text = tree_->GetPool()->GetPtr(vid, false, e);
    if (text == nullptr) return false;
    // The text has to stay pinned while SetString reads it. The result is kept in ok so that the
    // pin is released whether or not that succeeds.
    bool ok = value.SetString(text);
    tree_->GetPool()->Unpin(e);
    return ok;
  }

  Cursor* NewCursor(const Link::Key* start) override {
    using C = StringCursor<AscendingWalk<Tree::Core>>;
    if (start == nullptr) return NewCursorOf<C>(tree_);
    return NewCursorOf<C>(tree_, UTF8Probe(start->text.GetData()));
  }

  Cursor* NewBackCursor(const Link::Key* start) override {
    using C = StringCursor<DescendingWalk<Tree::Core>>;
    if (start == nullptr) return NewCursorOf<C>(tree_);
    return NewCursorOf<C>(tree_, UTF8Probe(start->text.GetData()));
  }

 private:
  // The string counterpart of FindKey, with the same results and the same duty to release
  // slot.pin. FindVid passes a null vid because it already has the id.
  int FindText(const unsigned char* text, bool forWrite, uint64_t* vid, DataSlot& slot) {
    slot = DataSlot();
    if (tree_->IsEmpty()) return 0;
    Tree::FindData d;
    d.key = text;
    d.wantData = true;
    d.forWrite = forWrite;
    uint64_t id = tree_->Find(d);
    if (d.value == nullptr) return d.failed ? -1 : 0;
    if (vid != nullptr) *vid = id;
    slot.data = d.value;
    slot.pin = d.pinned;
    return 1;
  }

  Tree* tree_;
};

// Builds a tree object, checks it, wraps it; null with errno on failure.
template <class Wrapper, class Tree, class... Args>
Link::ValueTree* Wrap(Pool* pool, StructureMngr* mngr, uint64_t sid, Args... args) {
  // The tree belongs to this function until a wrapper takes it over; from then on the wrapper's
  // destructor deletes it.
  Tree* tree = new (std::nothrow) Tree(pool, mngr, sid);
  if (tree == nullptr) {
    Error::Set(Error::kOutOfMemory);
    return nullptr;
  }
  if (!tree->IsOk()) {
    // The constructor's errno is saved because destroying the tree may change it.
    int code = errno;
    delete tree;
    errno = code;
    return nullptr;
  }
  Link::ValueTree* w = new (std::nothrow) Wrapper(args..., tree);
  if (w == nullptr) {
    // A tree just created is marked removed before it is deleted, because its sid has reached no
    // caller and nothing could open it again. A reopened tree is only closed, so its stored data
    // remains.
    if (sid == kNoSid) tree->SetRemoved();
    delete tree;
    Error::Set(Error::kOutOfMemory);
  }
  return w;
}

template <class K, class C>
Link::ValueTree* OpenTyped(Pool* pool, DataType type, StructureMngr* mngr, uint64_t sid) {
  // type goes last here because Wrap passes its extra arguments to the wrapper ahead of the tree.
  // The string wrapper takes none, as its type is fixed.
  return Wrap<TypedValueTree<K, C>, typename TypedValueTree<K, C>::Tree>(pool, mngr, sid, type);
}

}  // namespace

Link::ValueTree* Link::ValueTree::Open(Pool* pool, DataType type, StructureMngr* mngr, uint64_t sid) {
  switch (type) {
    case kIntType:
      return OpenTyped<int, Compare<int>>(pool, type, mngr, sid);
    case kDoubleType:
      return OpenTyped<double, Compare<double>>(pool, type, mngr, sid);
    case kBoolType:
      return OpenTyped<bool, CompareBool>(pool, type, mngr, sid);
    case kTimestampType:
    case kLongType:
      // Both types are ordered as signed 64-bit numbers, so one tree type serves them; type is
      // still passed on for ToValue.
      return OpenTyped<long long, Compare<long long>>(pool, type, mngr, sid);
    case kOidType:
      return OpenTyped<unsigned long long, Compare<unsigned long long>>(pool, type, mngr, sid);
    case kStringType:
      return Wrap<StringValueTree, StringValueTree::Tree>(pool, mngr, sid);
    default:
      Error::Set(Error::kInvalidDataType);
      return nullptr;
  }
}

// The slot must come from a look-up that returned 1 and must still be pinned, since data points
// into the pinned page.
uint64_t Link::ValueTree::Load(const DataSlot& slot) { return FieldCodec<TreeData>::Load(slot.data); }

// Writes the bytes and nothing more, so the slot has to come from a look-up made with forWrite
// true, and the store must come before Unpin.
void Link::ValueTree::Store(DataSlot& slot, uint64_t data) { FieldCodec<TreeData>::Store(slot.data, data); }

}  // namespace kuvcore
