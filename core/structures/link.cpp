// Link: creation and reopening, the three kinds' sets, vids and values, and
// the oid walk.
#include "core/structures/link.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "core/base/error.h"
#include "core/base/value.h"
#include "core/index/bitmap.h"
#include "core/structures/part_helpers.h"
#include "core/structures/link_map_values.h"
#include "core/structures/link_value_tree.h"

namespace kuvcore {

namespace {

// Keeps the values of one attribute in two directions and changes both together: the map leads
// from an oid to its vid, the tree from a value's key to data describing its holders. SetKind
// carries every kind of set: it reads the old vid, finds or enters the new key, writes the map,
// releases the old key and corrects the count, stepping back when a step fails. Reads go from oid
// to vid through the map and from vid to value through the tree, which is also what the oid walk
// does for each oid.
const char* const kLoggerName = "Link";

// Keeps errno across clean-up work.
class SavedError {
 public:
  // Has to be built before the first clean-up call, since it captures errno as it stands at that
  // point; the destructor puts the code back when the scope ends.
  SavedError() : code_(errno) {}
  ~SavedError() { errno = code_; }

 private:
  int code_;
};

}  // namespace

uint32_t Link::VidWidth(DataType type) {
  switch (type) {
    case kIntType:
      return 4;
    case kBoolType:
      return 1;
    case kStringType:
    case kDoubleType:
    case kTimestampType:
    case kLongType:
    case kOidType:
      return 8;
    // Width 0 means no value tree: HasTree is then false, and the link is built with a map alone.
    default:
      return 0;
  }
}

bool Link::HasTree(DataType type) { return VidWidth(type) != 0; }

Link::Link(Pool* pool, DataType type, Type kind, StructureMngr* mngr, uint64_t sid)
    : RemovableStructure(mngr, sid), pool_(pool), type_(type), kind_(kind) {
  const bool creating = sid == kNoSid;
  slot_ = parts::LockHeader(mngr, creating, Slot::kBytes, sid_, lock_, kLoggerName);
  if (slot_ == nullptr) {
    if (sid_ != kNoSid && creating) SetRemoved();  // give the new record back
    SetFailed();
    return;
  }
  if (creating) {
    // The loads further down hand these marks to the map and the tree as their sids, which is how
    // new parts are asked for. The real sids replace them only after every part has opened.
    rec::StoreU64(slot_, Slot::kOffBitmaps, kNoSid);
    rec::StoreU64(slot_, Slot::kOffMap, kNoSid);
    rec::StoreU64(slot_, Slot::kOffTree, kNoSid);
    rec::StoreU64(slot_, Slot::kOffCount, 0);
  } else {
    uint32_t format = 0;
    if (mngr->IsUpgrading(format) && format == 9) {
      // The previous format kept a 32-bit count in this 64-bit field.
      SetCount(Count() & 0xFFFFFFFFull);
      MarkDirty();
    }
  }
  bool ok = true;
  if (!creating) {
    // A stored link recorded every part it has: none would make empty ones.
    if (rec::LoadU64(slot_, Slot::kOffMap) == kNoSid ||
        (HasTree(type) && rec::LoadU64(slot_, Slot::kOffTree) == kNoSid)) {
      ok = parts::Damaged(kLoggerName, "Damaged attribute link: a part is missing");
    }
  }
  if (ok && kind == Indexed) {
    bitmaps_ = parts::OpenPart<Bitmap>(pool, mngr, rec::LoadU64(slot_, Slot::kOffBitmaps), creating, kLoggerName,
                                       "attribute link bitmap store");
    ok = bitmaps_ != nullptr;
  }
  if (ok && HasTree(type)) {
    tree_ = ValueTree::Open(pool, type, mngr, rec::LoadU64(slot_, Slot::kOffTree));
    if (tree_ == nullptr) ok = false;
  }
  if (ok) {
    map_ = new (std::nothrow) MapValues(pool, VidWidth(type), mngr, rec::LoadU64(slot_, Slot::kOffMap));
    if (map_ == nullptr) ok = Error::Fail(Error::kOutOfMemory);
    if (ok && !map_->IsOk()) ok = false;
  }
  // Parts opened so far are closed again. Their storage is given back only for a link being
  // created; a reopened link keeps its stored data, and errno keeps the code of the step that
  // failed.
  if (!ok) {
    SavedError keep;
    CloseParts(creating);
    if (creating) SetRemoved();
    SetFailed();
    return;
  }
  if (creating) {
    if (bitmaps_ != nullptr) rec::StoreU64(slot_, Slot::kOffBitmaps, bitmaps_->GetSid());
    if (tree_ != nullptr) rec::StoreU64(slot_, Slot::kOffTree, tree_->Base()->GetSid());
    rec::StoreU64(slot_, Slot::kOffMap, map_->GetSid());
    MarkDirty();
  }
}

Link::~Link() {
  CloseParts(IsRemoved());
  if (lock_ != nullptr) mngr_->Unlock(lock_);
}

// Clearing tree_ matters because a failed construction calls this once and the destructor calls it
// again. The removal mark has to be set while the tree object still exists.
void Link::CloseParts(bool remove) {
  if (tree_ != nullptr) {
    if (remove) tree_->Base()->SetRemoved();
    delete tree_;
    tree_ = nullptr;
  }
  parts::ClosePart(map_, remove);
  parts::ClosePart(bitmaps_, remove);
}

uint64_t Link::Count() const { return slot_ == nullptr ? 0 : rec::LoadU64(slot_, Slot::kOffCount); }

uint64_t Link::Bytes() const {
  uint64_t n = map_ == nullptr ? 0 : map_->Bytes();
  if (bitmaps_ != nullptr) n += bitmaps_->Bytes();
  if (tree_ != nullptr) n += tree_->Base()->Bytes();
  return n;
}

uint64_t Link::Allocated() const {
  uint64_t n = map_ == nullptr ? 0 : map_->Allocated();
  if (bitmaps_ != nullptr) n += bitmaps_->Allocated();
  if (tree_ != nullptr) n += tree_->Base()->Allocated();
  return n;
}

void Link::GetStructures(Structures& stats) const {
  if (map_ != nullptr) map_->GetStructures(stats);
  if (bitmaps_ != nullptr) bitmaps_->GetStructures(stats);
  if (tree_ != nullptr) tree_->Base()->GetStructures(stats);
}

uint64_t Link::Keys() const { return tree_ == nullptr ? 0 : tree_->Keys(); }

void Link::SetCount(uint64_t n) { rec::StoreU64(slot_, Slot::kOffCount, n); }

void Link::MarkDirty() { mngr_->MarkDirty(lock_); }

bool Link::MakeKey(const Value& value, Key& key) const {
  if (tree_ == nullptr) return Error::Fail(Error::kInvalidDataType);
  return tree_->MakeKey(value, key);
}

// ---- vids and values ------------------------------------------------------

bool Link::GetVid(uint64_t oid, uint64_t& vid, bool* failed) { return GetVidAt(oid, vid, failed, nullptr); }

// The map fills only as many bytes as its width, and LoadVid rebuilds the vid from that many. When
// place is given, it remembers the oid's group for a following SetVidAt.
bool Link::GetVidAt(uint64_t oid, uint64_t& vid, bool* failed, MapPlace* place) {
  unsigned char bytes[8] = {};
  if (!map_->Get(oid, bytes, failed, place)) return false;
  vid = MapValues::LoadVid(bytes, map_->GetWidth());
  return true;
}

uint64_t Link::GetVid(uint64_t oid) {
  uint64_t vid = kNoVid;
  return GetVid(oid, vid) ? vid : kNoVid;
}

bool Link::SetVid(uint64_t oid, uint64_t vid) { return SetVidAt(oid, vid, nullptr); }

bool Link::SetVidAt(uint64_t oid, uint64_t vid, MapPlace* place) {
  unsigned char bytes[8];
  // Low byte first, so a narrower map can take just the leading bytes: the int -1 has vid
  // 0xFFFFFFFF, laid out as four bytes FF and four bytes 00, and the first four hold it whole.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(vid >> (8 * i));
  return map_->Set(oid, bytes, place);
}

bool Link::RemoveVid(uint64_t oid) { return map_->Remove(oid); }

bool Link::GetValue(uint64_t vid, Value& value) {
  if (tree_ == nullptr) {
    value.SetNull();
    return false;
  }
  // Only an 8-byte key that is not a double or a string id can equal the
  // no-value mark.
  const bool markIsKey = type_ == kLongType || type_ == kTimestampType || type_ == kOidType;
  if (vid == kNoVid && !markIsKey) return false;
  return tree_->ToValue(vid, value);
}

// ---- sets -------------------------------------------------------------------

bool Link::Set(Value& value, uint64_t oid) {
  // A null value passes whatever its type, since it only takes the oid's value away.
  if (!value.IsNull() && value.GetType() != type_) return Error::Fail(Error::kInvalidDataType);
  switch (kind_) {
    case Basic:
    case Unique:
    case Indexed:
      return SetKind(kind_, value, oid);
    default:
      return Error::Fail(Error::kNotSupported);
  }
}

bool Link::Set_Basic(Value& value, uint64_t oid) { return SetKind(Basic, value, oid); }

bool Link::Set_Unique(Value& value, uint64_t oid) { return SetKind(Unique, value, oid); }

bool Link::Set_Indexed(Value& value, uint64_t oid) { return SetKind(Indexed, value, oid); }

// Changes run in an order that can be walked back: the new key gains its holder, the map is
// pointed at it, and the old key is released last. An oid moving from value A to B therefore has B
// in the tree before the map names it, and A goes only after the map has let go of it.
bool Link::SetKind(Type kind, Value& value, uint64_t oid) {
  if (oid > MapValues::kMaxOid) return Error::Fail(Error::kInvalidObject);
  uint64_t oldVid = 0;
  bool failed = false;
  // The oid's group is looked up once for the read and the write.
  MapPlace place;
  const bool had = GetVidAt(oid, oldVid, &failed, &place);
  if (failed) return false;
  if (value.IsNull()) {
    if (had) {
      if (!map_->Remove(oid)) return false;
      // The map entry is already gone here, so a failed release writes the old vid back and the
      // oid keeps its value.
      if (!ReleaseHolder(kind, oldVid, oid)) {
        SavedError keep;
        SetVidAt(oid, oldVid, &place);
        return false;
      }
      // The guard keeps a count of 0 from wrapping to 2^64 - 1.
      if (Count() > 0) SetCount(Count() - 1);
    }
    MarkDirty();
    return true;
  }
  // Comes after the null case, so taking a value away does not need a tree.
  if (tree_ == nullptr) return Error::Fail(Error::kInvalidDataType);
  Key key;
  if (!tree_->MakeKey(value, key)) return false;
  uint64_t vid = 0;
  ValueTree::DataSlot slot;
  // Basic counts a new holder of a stored key in the slot found here, so
  // the key is looked up once.
  int found = tree_->Find(key, kind == Basic, vid, slot);
  if (found < 0) return false;
  uint64_t data = 0;
  bool counted = false;
  if (found > 0) {
    data = ValueTree::Load(slot);
    // Setting the value already held must not count the oid twice: a sole holder would raise a
    // Basic count from 1 to 2, and the key would outlive its last holder.
    const bool same = had && vid == oldVid;
    if (!same && kind == Basic) {
      // With three holders stored, the slot goes to 4 here and AddHolder is skipped. If a later
      // step fails, UndoAddHolder takes it back to 3, since inserted stays false.
      ValueTree::Store(slot, data + 1);
      counted = true;
    }
    // The slot points into a pinned page, so data is loaded and any new count stored before this.
    tree_->Unpin(slot.pin);
    if (same) {
      MarkDirty();
      return true;  // the value it holds: nothing to change
    }
    if (kind == Unique) {
      if (data == oid) return true;
      // Nothing has been changed yet, so the refusal needs no undoing.
      return Error::Fail(Error::kOperationFailed);  // another oid holds it
    }
  }
  bool inserted = false;
  if (!counted && !AddHolder(kind, key, found > 0, data, vid, oid, inserted)) return false;
  if (!SetVidAt(oid, vid, &place)) {
    SavedError keep;
    UndoAddHolder(kind, vid, oid, inserted);
    return false;
  }
  if (had) {
    // The count stays as it is on this path, because the oid held one value before and holds one
    // after. A failure points the map back at the old vid before the new holder is undone.
    if (!ReleaseHolder(kind, oldVid, oid)) {
      SavedError keep;
      SetVidAt(oid, oldVid, &place);
      UndoAddHolder(kind, vid, oid, inserted);
      return false;
    }
  } else {
    SetCount(Count() + 1);
  }
  MarkDirty();
  return true;
}

bool Link::InsertKey(const Key& key, uint64_t data, uint64_t& vid) {
  // Bumped before the tree is touched, so an insertion that fails also marks kept iterator
  // positions as stale.
  changes_.fetch_add(1, std::memory_order_acq_rel);
  return tree_->Insert(key, data, vid);
}

bool Link::RemoveKey(uint64_t vid) {
  changes_.fetch_add(1, std::memory_order_acq_rel);
  return tree_->Remove(vid);
}

bool Link::AddHolder(Type kind, const Key& key, bool found, uint64_t data, uint64_t& vid, uint64_t oid,
                     bool& inserted) {
  inserted = false;
  switch (kind) {
    case Basic: {
      if (!found) {
        if (!InsertKey(key, 1, vid)) return false;
        inserted = true;
        return true;
      }
      ValueTree::DataSlot slot;
      int r = tree_->FindVid(vid, true, slot);
      if (r <= 0) return r == 0 ? Error::Fail(Error::kOperationFailed) : false;
      ValueTree::Store(slot, ValueTree::Load(slot) + 1);
      tree_->Unpin(slot.pin);
      return true;
    }
    case Unique:
      // SetKind has already settled the case of a stored key, so the key is new and the oid itself
      // becomes its data.
      if (!InsertKey(key, oid, vid)) return false;
      inserted = true;
      return true;
    case Indexed: {
      if (bitmaps_ == nullptr) return Error::Fail(Error::kOperationFailed);
      if (found) {
        errno = 0;
        // An oid already in the bitmap counts as success; only a false result with errno set is a
        // failure.
        return bitmaps_->Set_NoLock(data, oid) || errno == 0;
      }
      // The bitmap gets its first oid before its id enters the tree, so the key does not appear
      // with an empty set. If either step fails the bitmap is destroyed, as no key names it.
      const uint64_t id = bitmaps_->Create();
      if (id == Bitmap::kNone) return false;
      errno = 0;
      if ((!bitmaps_->Set_NoLock(id, oid) && errno != 0) || !InsertKey(key, id, vid)) {
        SavedError keep;
        bitmaps_->Destroy_NoLock(id);
        return false;
      }
      inserted = true;
      return true;
    }
  }
  return Error::Fail(Error::kNotSupported);
}

// Reports no failure of its own; callers hold a SavedError so that the code of the step that
// failed first reaches their caller.
void Link::UndoAddHolder(Type kind, uint64_t vid, uint64_t oid, bool inserted) {
  switch (kind) {
    case Basic:
      if (inserted) {
        RemoveKey(vid);
        return;
      }
      break;
    case Unique:
      // A Unique set gets this far only with a key it has just inserted, so the key can go without
      // looking at inserted.
      RemoveKey(vid);
      return;
    case Indexed: {
      ValueTree::DataSlot slot;
      if (tree_->FindVid(vid, false, slot) <= 0) return;
      const uint64_t id = ValueTree::Load(slot);
      tree_->Unpin(slot.pin);
      bitmaps_->Reset_NoLock(id, oid);
      // The id was read out before the key goes, and the bitmap is destroyed only once the key is
      // gone, so no key is left naming a destroyed bitmap.
      if (inserted && RemoveKey(vid)) bitmaps_->Destroy_NoLock(id);
      return;
    }
  }
  // Reached for Basic when the key was there before: the other holders keep it, and only the one
  // count added is taken back.
  ValueTree::DataSlot slot;
  if (tree_->FindVid(vid, true, slot) <= 0) return;
  ValueTree::Store(slot, ValueTree::Load(slot) - 1);
  tree_->Unpin(slot.pin);
}

bool Link::ReleaseHolder(Type kind, uint64_t vid, uint64_t oid) {
  if (tree_ == nullptr) return Error::Fail(Error::kInvalidDataType);
  // A Unique key has a single holder, so releasing it removes the key.
  if (kind == Unique) return RemoveKey(vid);
  ValueTree::DataSlot slot;
  int found = tree_->FindVid(vid, kind == Basic, slot);
  if (found < 0) return false;
  if (found == 0) return true;  // nothing holds it: nothing to release
  const uint64_t data = ValueTree::Load(slot);
  if (kind == Basic) {
    // A count of 3 becomes 2 and the key stays; a count of 1 means this was the last holder, and
    // the key is removed below.
    if (data > 1) {
      ValueTree::Store(slot, data - 1);
      tree_->Unpin(slot.pin);
      return true;
    }
    tree_->Unpin(slot.pin);
    return RemoveKey(vid);
  }
  tree_->Unpin(slot.pin);
  if (bitmaps_ == nullptr) return Error::Fail(Error::kOperationFailed);
  if (data == Bitmap::kNone) return RemoveKey(vid);
  errno = 0;
  if (!bitmaps_->Reset_NoLock(data, oid) && errno != 0) return false;
  errno = 0;
  const uint64_t left = bitmaps_->Count(data);
  if (left != 0) return true;
  // A count of 0 is either an emptied bitmap or a failed read. On failure the oid is put back,
  // because SetKind then restores the map entry that names this value.
  if (errno != 0) {
    SavedError keep;
    bitmaps_->Set_NoLock(data, oid);
    return false;
  }
  // The key is removed before its bitmap is destroyed; if the removal fails, the oid returns to
  // the still existing bitmap and tree and map agree again.
  if (!RemoveKey(vid)) {
    SavedError keep;
    bitmaps_->Set_NoLock(data, oid);
    return false;
  }
  DestroyValueBitmap(data);
  return true;
}

void Link::DestroyValueBitmap(uint64_t id) {
  // The store detaches the object sets viewing it: they read as empty, never
  // as a later bitmap that reuses the id.
  SavedError keep;
  bitmaps_->Destroy_NoLock(id);  // a failure only leaks the bitmap
}

// ---- oid walk ---------------------------------------------------------------

class Link::Iterator::Walk : public MapValues::Iterator {
 public:
  using MapValues::Iterator::Iterator;
};

// When the walk cannot be allocated walk_ stays null: HasNext is then false and Failed true, so a
// caller must ask Failed to tell this from a link without values.
Link::Iterator::Iterator(Link* link) : link_(link), walk_(new (std::nothrow) Walk(link->map_)) {}

Link::Iterator::~Iterator() { delete walk_; }

bool Link::Iterator::HasNext() const { return walk_ != nullptr && walk_->HasNext(); }

bool Link::Iterator::Failed() const { return walk_ == nullptr || walk_->Failed(); }

uint64_t Link::Iterator::Next(Value& value) {
  if (!HasNext()) return ~uint64_t{0};
  uint64_t vid = 0;
  uint64_t oid = walk_->NextVid(vid);
  // At the end of the walk value is left as it was; all ones marks the end, not an oid.
  if (oid != ~uint64_t{0}) link_->GetValue(vid, value);
  return oid;
}

}  // namespace kuvcore
