// CachedCollection<T>: opening and checking the stored directory, adding,
// finding and removing entries, and closing. Instantiated for the three
// holders of the schema.
#include "core/graph/cached_collection.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <new>

#include "core/base/error.h"
#include "core/base/record.h"
#include "core/base/string.h"
#include "core/graph/schema.h"
#include "core/storage/structure_parts.h"

namespace kuvcore {

namespace catalogue {

// Keeps a named, stored list of holders: an entry record points to a name record and a data
// record, and a tree maps positions 0, 1, 2 and so on to entry records. Opening walks the tree and
// loads the entries, with their records locked, into a vector indexed by position, while a map
// leads from name to position. Lookups then need just the vector and the map. Add and Remove
// change the tree as well, and a removed entry leaves a hole, so the ids of the others, which
// derive from their positions, stay the same.
const char* const kLoggerName = "Catalogue";

// The result serves as the false of the failing check, so callers return it directly; a wrong key
// 3 reads "Damaged catalogue: position key 3".
bool Damaged(const char* what, uint64_t value) {
  return parts::Damaged(kLoggerName, "Damaged catalogue: %s %" PRIu64, what, value);
}

// No capacity is passed, so the name must already have been checked against its record, as MakeKey
// does on loading. On failure out is emptied, so that no earlier text passes for the name.
bool DecodeName(const unsigned char* stored, String& out) {
  UTF8 view(stored);
  wchar_t* dst = out.Reserve(view.GetCount(), false);
  if (dst == nullptr) {
    out.Clear();
    return false;
  }
  view.Extract(dst);
  return true;
}

}  // namespace catalogue

namespace {

using catalogue::Damaged;

// A stored name's key for the name map; false when the bytes are not a
// well-formed stored text within the record.
bool MakeKey(const unsigned char* stored, uint32_t capacity, catalogue::NameKey& key) {
  int size = UTF8::CheckedSize(stored, capacity);
  if (size < 0) return false;
  uint32_t count = 0;
  unsigned prefix = utf8::GetCount(stored, capacity, &count);
  key.stored = stored;
  key.chars = stored + prefix;
  key.count = count;
  // CheckedSize includes the count prefix: a size of 6 with a prefix of 1 leaves 5 bytes of
  // characters.
  key.avail = static_cast<uint32_t>(size) - prefix;
  // The head is filled only when the whole text fits; for a longer name it stays unset and chars
  // must be read instead.
  if (key.avail <= catalogue::NameKey::kInline) std::memcpy(key.head, key.chars, key.avail);
  return true;
}

}  // namespace

// Walks the name map, so entries come in the map's order, not by position. Holes never appear,
// because Remove erases the name. The name handed out points into the locked name record and lasts
// only as long as the entry.
template <class T>
T* CachedCollection<T>::Iterator::Next(uint64_t& id, const unsigned char** name) {
  if (it_ == end_) return nullptr;
  uint32_t position = it_->second;
  id = c_->IdOf(position);
  if (name != nullptr) *name = it_->first.stored;
  ++it_;
  return c_->items_[position]->holder;
}

template <class T>
CachedCollection<T>::CachedCollection(Pool* pool, StructureMngr* mngr, uint64_t sid, bool temporary)
    : RemovableStructure(mngr, sid), pool_(pool), temporary_(temporary) {
  const bool creating = sid == kNoSid;
  slot_ = parts::LockHeader(mngr, creating, Slot::kBytes, sid_, lock_, catalogue::kLoggerName, "collection header");
  if (slot_ == nullptr) {
    if (creating && sid_ != kNoSid) SetRemoved();  // give the new record back
    SetFailed();
    return;
  }
  if (creating) {
    // Until the tree exists the header holds kNoSid, so a creation that stops halfway does not
    // leave an undefined sid there.
    rec::StoreU64(slot_, Slot::kOffTree, kNoSid);
    rec::StoreU32(slot_, Slot::kOffPositions, 0);
    rec::StoreU32(slot_, Slot::kOffPositions + 4, 0);
    mngr->MarkDirty(lock_);
  }
  if (mngr->IsTemp()) return;  // a session's collection is always new and has no tree

  // A stored collection always recorded its tree.
  PositionTree* tree = parts::OpenPart<PositionTree>(pool, mngr, rec::LoadU64(slot_, Slot::kOffTree), creating,
                                                     catalogue::kLoggerName, "position tree");
  if (tree == nullptr) {
    if (creating) SetRemoved();
    SetFailed();
    return;
  }
  tree_ = tree;
  if (creating) {
    rec::StoreU64(slot_, Slot::kOffTree, tree_->GetSid());
    mngr->MarkDirty(lock_);
    return;
  }
  // Entries loaded before a failure stay in items_, where the destructor unlocks them.
  if (!Load()) SetFailed();
}

// Accepts the tree only if its keys are exactly 0 to n-1 in order. With n = 3 and keys 0, 1, 3,
// the third step finds 3 where 2 is due and reports damage.
template <class T>
bool CachedCollection<T>::Load() {
  const uint32_t n = rec::LoadU32(slot_, Slot::kOffPositions);
  if (n > catalogue::kMaxPositions) return Damaged("number of positions", n);
  if (tree_->Count() != n) return Damaged("position keys", tree_->Count());
  try {
    // Reserving all n places here means that the later push_back calls cannot throw.
    items_.reserve(n);
  } catch (const std::bad_alloc&) {
    return Error::Fail(Error::kOutOfMemory);
  }
  uint32_t upgradeFrom = 0;
  const bool upgrading = mngr_->IsUpgrading(upgradeFrom) && upgradeFrom == 9;
  typename PositionTree::Iterator it(tree_);
  uint32_t i = 0;
  for (; it.HasCurrent(); it.Scan(), ++i) {
    if (i >= n || it.Current() != i) return Damaged("position key", it.Current());
    uint64_t entrySid = PositionTree::LoadValue(it.CurrentValue());
    // A key without an entry is a removed position. It keeps its place in the vector, or every
    // later id would shift.
    if (entrySid == kNoSid) {
      items_.push_back(nullptr);
      ++holes_;
      continue;
    }
    if (!LoadEntry(i, entrySid, upgrading)) return false;
  }
  // The loop also ends when the scan itself fails, which must not be reported as a wrong count.
  if (it.Failed()) return false;
  if (i != n) return Damaged("positions found", i);
  return true;
}

// Takes the locks and builds the item step by step. The name goes into the map last and the item
// into the vector after that, so the failure path has neither to undo.
template <class T>
bool CachedCollection<T>::LoadEntry(uint32_t position, uint64_t entrySid, bool upgrading) {
  Item* item = new (std::nothrow) Item;
  if (item == nullptr) return Error::Fail(Error::kOutOfMemory);
  item->sid = entrySid;
  item->entry = parts::LockRecord(mngr_, entrySid, Entry::kBytes, item->entry_lock, catalogue::kLoggerName, "entry", nullptr);
  if (item->entry == nullptr) {
    delete item;
    return false;
  }
  uint64_t nameSid = rec::LoadU64(item->entry, Entry::kOffName);
  bool ok;
  if (upgrading) {
    ok = ConvertName(item, nameSid);
  } else {
    uint32_t capacity = 0;
    const unsigned char* stored =
        parts::LockRecord(mngr_, nameSid, 1, item->name_lock, catalogue::kLoggerName, "name record", &capacity);
    ok = stored != nullptr && CheckName(item, stored, capacity);
  }
  const uint64_t dataSid = rec::LoadU64(item->entry, Entry::kOffData);
  // Checked before the holder is built: given kNoSid, the holder would create a new record, as it
  // does in Add, and hide the damage.
  if (ok && (dataSid == kNoSid || mngr_->GetRecordCapacity(dataSid) < T::kRecordBytes)) {
    ok = Damaged("data record", dataSid);
  }
  if (ok) {
    item->holder = new (std::nothrow) T(mngr_, dataSid);
    if (item->holder == nullptr) {
      ok = Error::Fail(Error::kOutOfMemory);
    } else if (!item->holder->IsOk()) {
      ok = false;
    }
  }
  if (ok) {
    try {
      ok = names_.emplace(item->name, position).second;
      if (!ok) Damaged("duplicate name at position", position);
    } catch (const std::bad_alloc&) {
      ok = Error::Fail(Error::kOutOfMemory);
    }
  }
  if (!ok) {
    // The cleanup below may change errno, so the code of the first failure is kept across it.
    int code = errno;
    delete item->holder;  // not removed: its record stays stored
    item->holder = nullptr;
    DropItem(item, false);
    errno = code;
    return false;
  }
  items_.push_back(item);  // reserved
  return true;
}

template <class T>
bool CachedCollection<T>::ConvertName(Item* item, uint64_t& nameSid) {
  // Format 9: zero-terminated 32-bit code points, read within the record.
  uint32_t capacity = 0;
  uint8_t* p = parts::LockRecord(mngr_, nameSid, 4, item->name_lock, catalogue::kLoggerName, "name record", &capacity);
  if (p == nullptr) return false;
  const uint32_t slots = capacity / 4;
  uint32_t length = 0;
  // The record bounds the search for the zero. A capacity of 16 gives 4 slots, so a name of 3 code
  // points fits and 4 without a zero count as damage.
  while (length < slots && rec::LoadU32(p, 4 * length) != 0) {
    if (rec::LoadU32(p, 4 * length) > 0x10FFFF) return Damaged("code point in name record", nameSid);
    ++length;
  }
  if (length == slots) return Damaged("name without end", nameSid);
  // The text is copied out first because the encoded form is written over the same record.
  wchar_t* wide = new (std::nothrow) wchar_t[length + 1];
  if (wide == nullptr) return Error::Fail(Error::kOutOfMemory);
  for (uint32_t k = 0; k < length; ++k) wide[k] = static_cast<wchar_t>(rec::LoadU32(p, 4 * k));
  wide[length] = 0;
  UTF8 encoded;
  int size = encoded.Set(wide);
  delete[] wide;
  if (size < 0) return false;
  const uint32_t need = static_cast<uint32_t>(size) + 1;
  if (need > capacity) {
    // The record may move; the entry follows it.
    p = static_cast<uint8_t*>(mngr_->Resize(nameSid, item->name_lock, need));
    if (p == nullptr) return false;
    capacity = need;
    rec::StoreU64(item->entry, Entry::kOffName, nameSid);
  }
  std::memcpy(p, encoded.GetData(), static_cast<size_t>(size));
  p[size] = 0;
  mngr_->MarkDirty(item->name_lock);
  mngr_->MarkDirty(item->entry_lock);
  // The key is made only now, since it points into the record, which Resize may have moved.
  return CheckName(item, p, capacity);
}

template <class T>
bool CachedCollection<T>::CheckName(Item* item, const unsigned char* stored, uint32_t capacity) {
  if (!MakeKey(stored, capacity, item->name)) {
    return Damaged("name record", rec::LoadU64(item->entry, Entry::kOffName));
  }
  return true;
}

// Unlocks both records, and frees them too when release is set. The name's sid is read first,
// because the entry's bytes may be used only while its lock is held. The holder must already be
// deleted, and a key still in use must not point into the name record.
template <class T>
void CachedCollection<T>::DropItem(Item* item, bool release) {
  uint64_t nameSid = item->entry != nullptr ? rec::LoadU64(item->entry, Entry::kOffName) : kNoSid;
  if (item->name_lock != nullptr) mngr_->Unlock(item->name_lock);
  if (release && nameSid != kNoSid) mngr_->Release(nameSid);
  if (item->entry_lock != nullptr) mngr_->Unlock(item->entry_lock);
  if (release && item->sid != kNoSid) mngr_->Release(item->sid);
  delete item;
}

template <class T>
CachedCollection<T>::~CachedCollection() {
  const bool temp = mngr_->IsTemp();
  for (Item* item : items_) {
    if (item == nullptr) continue;
    if (item->removed) item->holder->SetRemoved();
    delete item->holder;
    item->holder = nullptr;
    DropItem(item, temp || item->removed);
  }
  items_.clear();
  names_.clear();
  if (tree_ != nullptr && IsRemoved()) tree_->SetRemoved();  // a creation given up
  delete tree_;
  tree_ = nullptr;
  if (lock_ != nullptr) mngr_->Unlock(lock_);
}

template <class T>
void CachedCollection<T>::SetPositions(uint32_t n) {
  rec::StoreU32(slot_, Slot::kOffPositions, n);
  mngr_->MarkDirty(lock_);
}

// An id is the position plus 2, with the session bit set in a temporary collection: id 7 gives
// position 5, and ids 0 and 1 are refused. An id of the other kind, one past the end or one of a
// hole is refused too.
template <class T>
bool CachedCollection<T>::PositionOf(uint64_t id, uint32_t& position) const {
  if ((id >> 32) != 0) return false;
  const bool session = (id & SESSION_ID_BIT) != 0;
  if (session != temporary_) return false;
  uint64_t low = id & ~SESSION_ID_BIT;
  if (low < 2) return false;
  low -= 2;
  if (low >= items_.size() || items_[low] == nullptr) return false;
  position = static_cast<uint32_t>(low);
  return true;
}

template <class T>
T* CachedCollection<T>::Get(uint64_t id) const {
  uint32_t position;
  return PositionOf(id, position) ? items_[position]->holder : nullptr;
}

template <class T>
const unsigned char* CachedCollection<T>::GetName(uint64_t id) const {
  uint32_t position;
  return PositionOf(id, position) ? items_[position]->name.stored : nullptr;
}

// Returns 0 both for an unknown name and for one that cannot be encoded; 0 is free for this
// because PositionOf accepts no id below 2.
template <class T>
uint64_t CachedCollection<T>::Find(const wchar_t* name) const {
  UTF8 encoded;
  if (encoded.Set(name) < 0) return 0;
  utf8::PreparedText key;
  utf8::Prepare(encoded.GetData(), &key);
  auto it = names_.find(key);
  return it == names_.end() ? 0 : IdOf(it->second);
}

// Builds the entry, name and data records first, then the memory structures, and changes the tree
// last, so that a failure at any step can be undone. A null result with errno 0 means that the
// name is taken.
template <class T>
T* CachedCollection<T>::Add(const wchar_t* name, uint64_t& id) {
  if (slot_ == nullptr) return Error::Set(Error::kNullPointer), nullptr;
  UTF8 encoded;
  const int size = encoded.Set(name);
  if (size < 0) return nullptr;
  {
    utf8::PreparedText key;
    utf8::Prepare(encoded.GetData(), &key);
    if (names_.find(key) != names_.end()) {
      errno = 0;  // a duplicate, not a failure
      return nullptr;
    }
  }
  // The position: the highest hole, else a new one.
  const bool reuse = holes_ > 0;
  uint32_t position = static_cast<uint32_t>(items_.size());
  // For the slots A, hole, B, hole, C the search steps down from 5 to 4, sees the hole at index 3
  // and takes position 3. A full collection can still fill its holes.
  if (reuse) {
    while (position > 0 && items_[position - 1] != nullptr) --position;
    if (position == 0) return Damaged("hole count", holes_), nullptr;
    --position;
  } else if (position >= catalogue::kMaxPositions) {
    parts::LogSevere(catalogue::kLoggerName, "The catalogue collection is full: %" PRIu32 " entries.",
                     position);
    return Error::Set(Error::kOperationFailed), nullptr;
  }

  Item* item = new (std::nothrow) Item;
  if (item == nullptr) return Error::Set(Error::kOutOfMemory), nullptr;
  bool ok = true;
  uint64_t nameSid = kNoSid;
  item->entry = parts::LockHeader(mngr_, true, Entry::kBytes, item->sid, item->entry_lock, catalogue::kLoggerName);
  if (item->entry == nullptr) {
    ok = false;
  } else {
    // DropItem reads the name's sid from this record, so it must be defined before the next step
    // can fail.
    rec::StoreU64(item->entry, Entry::kOffData, kNoSid);
    rec::StoreU64(item->entry, Entry::kOffName, kNoSid);
    uint8_t* stored = parts::LockHeader(mngr_, true, static_cast<uint32_t>(size) + 1, nameSid, item->name_lock,
                                        catalogue::kLoggerName);
    // Stored even when locking failed: the record may exist already, and DropItem finds it only
    // through the entry.
    if (nameSid != kNoSid) rec::StoreU64(item->entry, Entry::kOffName, nameSid);
    if (stored == nullptr) {
      ok = false;
    } else {
      std::memcpy(stored, encoded.GetData(), static_cast<size_t>(size));
      stored[size] = 0;
      mngr_->MarkDirty(item->name_lock);
      MakeKey(stored, static_cast<uint32_t>(size) + 1, item->name);
    }
  }
  if (ok) {
    item->holder = new (std::nothrow) T(mngr_, kNoSid);
    if (item->holder == nullptr) {
      ok = Error::Fail(Error::kOutOfMemory);
    } else if (!item->holder->IsOk()) {
      ok = false;
    } else {
      rec::StoreU64(item->entry, Entry::kOffData, item->holder->GetSid());
      mngr_->MarkDirty(item->entry_lock);
    }
  }
  bool appended = false, named = false;
  if (ok) {
    try {
      if (!reuse) {
        // The slot is made now, so that filling it after the tree has changed cannot fail.
        items_.push_back(nullptr);
        appended = true;
      }
      names_.emplace(item->name, position);
      named = true;
    } catch (const std::bad_alloc&) {
      ok = Error::Fail(Error::kOutOfMemory);
    }
  }
  if (ok && tree_ != nullptr) {
    const unsigned long long entrySid = item->sid;
    // A hole still has its key in the tree, so only its value changes; a new position needs a new
    // key.
    ok = reuse ? tree_->SetValue(position, entrySid) : tree_->Insert(position, &entrySid);
  }
  if (!ok) {
    int code = errno;
    if (named) names_.erase(item->name);
    if (appended) items_.pop_back();
    if (item->holder != nullptr) {
      item->holder->SetRemoved();
      delete item->holder;
      item->holder = nullptr;
    }
    DropItem(item, true);
    errno = code;
    return nullptr;
  }
  items_[position] = item;
  if (reuse) {
    --holes_;
  } else {
    // The stored number counts holes too, matching the keys in the tree, so reusing a hole leaves
    // it alone.
    SetPositions(position + 1);
  }
  id = IdOf(position);
  return item->holder;
}

// The tree is changed first: if that fails, nothing else has been touched. Its key stays with the
// value kNoSid, and a later Add may give the same id to another entry.
template <class T>
bool CachedCollection<T>::Remove(uint64_t id) {
  uint32_t position;
  if (!PositionOf(id, position)) {
    errno = 0;
    return false;
  }
  if (tree_ != nullptr && !tree_->SetValue(position, kNoSid)) return false;
  Item* item = items_[position];
  // Erased while the name record is still locked, because the map's key points into it.
  names_.erase(item->name);
  items_[position] = nullptr;
  ++holes_;
  item->removed = true;
  item->holder->SetRemoved();
  delete item->holder;
  item->holder = nullptr;
  DropItem(item, true);
  return true;
}

// Covers the position tree alone, not the entry, name and data records; without a tree the result
// is 0.
template <class T>
uint64_t CachedCollection<T>::Bytes() const {
  return tree_ != nullptr ? tree_->Bytes() : 0;
}

template <class T>
uint64_t CachedCollection<T>::Allocated() const {
  return tree_ != nullptr ? tree_->Allocated() : 0;
}

// Adds to the totals instead of setting them, so one Structures can gather several collections.
template <class T>
void CachedCollection<T>::GetStructures(Structures& stats) const {
  stats.m.count += static_cast<int64_t>(Count());
  stats.m.bytes += Bytes();
  stats.o.count += Positions();
}

// The member bodies are visible only here, so a further holder type needs its own line or it will
// not link.
template class CachedCollection<Schema::TypeData>;
template class CachedCollection<Schema::AttrData>;
template class CachedCollection<Schema::IndexData>;

}  // namespace kuvcore
