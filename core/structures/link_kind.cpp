// Link: the change of kind, Basic to Unique or Indexed and Unique to
// Indexed, done in place on the value tree's data, and its undoing when it
// cannot complete.
#include <cerrno>
#include <memory>

#include "core/base/error.h"
#include "core/index/bitmap.h"
#include "core/structures/link.h"
#include "core/structures/link_map_values.h"
#include "core/structures/link_value_tree.h"
#include "core/structures/part_helpers.h"

namespace kuvcore {

// Converts a link's stored data in two passes. InitTypeTranformation walks the value tree and
// replaces each key's data with the new kind's starting data, 0 for Unique or the id of a new
// bitmap for Indexed; FillKind then walks the value map and enters each oid. The value map is only
// read here, so RecomputeData can rebuild the old kind's data from it when a pass fails. kind_
// changes between the passes, and errno is saved across the undoing so that the first failure is
// the one reported.
bool Link::ChangeType(Type kind) {
  if (kind != Basic && kind != Unique && kind != Indexed) return Error::Fail(Error::kInvalidArgument);
  if (kind == kind_) return true;
  if (kind_ == Indexed || kind == Basic) return Error::Fail(Error::kOperationFailed);
  if (!InitTypeTranformation(kind)) {
    const int code = errno;
    DropBitmaps();
    errno = code;
    return false;
  }
  const Type from = kind_;
  kind_ = kind;
  if (!FillKind(kind)) {
    // Back to the old kind with its data as the value map says.
    const int code = errno;
    // kind_ goes back before DropBitmaps runs: that method returns at once while kind_ is Indexed,
    // and the new bitmap store would stay behind.
    kind_ = from;
    RecomputeData(from);
    DropBitmaps();
    errno = code;
    return false;
  }
  return true;
}

bool Link::InitTypeTranformation(Type kind) {
  if (kind == Basic || (kind != Unique && kind != Indexed)) return Error::Fail(Error::kInvalidArgument);
  if (kind == Indexed && bitmaps_ == nullptr) {
    const uint64_t sid = rec::LoadU64(slot_, Slot::kOffBitmaps);
    bitmaps_ = parts::OpenPart<Bitmap>(pool_, mngr_, sid, sid == kNoSid, "Link", "attribute link bitmap store");
    if (bitmaps_ == nullptr) return false;
    rec::StoreU64(slot_, Slot::kOffBitmaps, bitmaps_->GetSid());
    MarkDirty();
  }
  if (tree_ == nullptr) return true;  // no values: nothing to convert
  std::unique_ptr<ValueTree::Cursor> cursor(tree_->NewCursor());
  if (!cursor) return false;
  uint64_t handled = 0;
  bool duplicate = false;
  for (; cursor->HasCurrent(); cursor->Scan()) {
    if (kind == Unique) {
      // The data of a Basic link counts the oids holding the value. A count of 2 means two oids
      // share it, which Unique cannot hold.
      if (cursor->Data() != 1) {
        duplicate = true;
        break;
      }
      cursor->SetData(0);
    } else {
      const uint64_t id = bitmaps_->Create();
      if (id == Bitmap::kNone) break;
      cursor->SetData(id);
    }
    ++handled;
  }
  // The count catches a walk that broke off: a refused Create after 3 of 5 keys leaves handled at
  // 3 against Keys() at 5, even when the cursor reports no failure.
  const bool failed = cursor->Failed() || (!duplicate && handled != tree_->Keys());
  cursor.reset();
  if (!duplicate && !failed) return true;
  const int code = duplicate || errno == 0 ? static_cast<int>(Error::kOperationFailed) : errno;
  if (duplicate) {
    // Only counts of 1 were cleared: they get their 1 back.
    std::unique_ptr<ValueTree::Cursor> back(tree_->NewCursor());
    uint64_t n = 0;
    for (; back && back->HasCurrent() && n < handled; back->Scan(), ++n) back->SetData(1);
    if (!back || n != handled) RecomputeData(kind_);
  } else {
    RecomputeData(kind_);
  }
  errno = code;
  return false;
}

bool Link::FillKind(Type kind) {
  MapValues::Iterator it(map_);
  while (it.HasNext()) {
    uint64_t vid = 0;
    const uint64_t oid = it.NextVid(vid);
    if (oid == ~uint64_t{0}) break;
    ValueTree::DataSlot slot;
    int found = tree_->FindVid(vid, kind == Unique, slot);
    if (found <= 0) return found == 0 ? Error::Fail(Error::kInvalidDatabaseFormat) : false;
    if (kind == Unique) {
      ValueTree::Store(slot, oid);
      tree_->Unpin(slot.pin);
      continue;
    }
    const uint64_t id = ValueTree::Load(slot);
    tree_->Unpin(slot.pin);
    errno = 0;
    // False with errno still 0 is not taken as a failure, hence the reset just before the call.
    if (!bitmaps_->Set_NoLock(id, oid) && errno != 0) return false;
  }
  return !it.Failed();
}

bool Link::RecomputeData(Type kind) {
  if (tree_ == nullptr) return true;
  {
    std::unique_ptr<ValueTree::Cursor> cursor(tree_->NewCursor());
    if (!cursor) return false;
    // Basic counts are rebuilt by adding 1 per oid, so they have to start from 0: three oids with
    // one vid end at 3.
    for (; cursor->HasCurrent(); cursor->Scan()) cursor->SetData(0);
    if (cursor->Failed()) return false;
  }
  MapValues::Iterator it(map_);
  while (it.HasNext()) {
    uint64_t vid = 0;
    const uint64_t oid = it.NextVid(vid);
    if (oid == ~uint64_t{0}) break;
    ValueTree::DataSlot slot;
    if (tree_->FindVid(vid, true, slot) <= 0) return false;
    ValueTree::Store(slot, kind == Unique ? oid : ValueTree::Load(slot) + 1);
    tree_->Unpin(slot.pin);
  }
  return !it.Failed();
}

void Link::DropBitmaps() {
  if (kind_ == Indexed || bitmaps_ == nullptr) return;
  parts::ClosePart(bitmaps_, true);
  // With kNoSid stored, a later change to Indexed creates a new bitmap store instead of reopening
  // this one.
  rec::StoreU64(slot_, Slot::kOffBitmaps, kNoSid);
  MarkDirty();
}

}  // namespace kuvcore
