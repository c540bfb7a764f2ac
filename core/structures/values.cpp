// Values: the value iterator over a link's value tree, with its way back to
// its place after the tree changed between two calls.
#include "core/structures/values.h"

#include <new>

namespace kuvcore {

Values::Values(ValuesManager* manager, Link* link, Order order)
    : link_(link), manager_(manager), changes_(link->GetChanges()) {
  Value null;
  if (order == Ascending) {
    ascending_ = new (std::nothrow) Link::Values(link, AnyValue, null, null);
  } else {
    descending_ = new (std::nothrow) Link::RValues(link);
  }
  // Counted even when the scan could not be allocated, because the destructor uncounts
  // unconditionally.
  link_->AddValueIterator();
  if (manager_ != nullptr) manager_->Register(this);
}

Values::~Values() {
  delete ascending_;
  delete descending_;
  link_->RemoveValueIterator();
  if (manager_ != nullptr) manager_->Unregister(this);
}

bool Values::HasNext() const {
  if (ascending_ != nullptr) return ascending_->HasCurrent();
  return descending_ != nullptr && descending_->HasCurrent();
}

bool Values::Failed() const {
  if (ascending_ == nullptr && descending_ == nullptr) return true;  // no memory for the scan
  return ascending_ != nullptr ? ascending_->Failed() : descending_->Failed();
}

// Exactly one scan pointer is set, or neither after a failed allocation, in which case this does
// nothing.
void Values::Reposition() {
  if (ascending_ != nullptr) {
    if (handed_out_) {
      ascending_->SeekAfter(last_);
    } else {
      // Nothing was handed out yet, so the walk starts over and picks up a new smallest value.
      Value null;
      ascending_->Init(link_, AnyValue, null, null);
    }
  } else if (descending_ != nullptr) {
    if (handed_out_) {
      descending_->SeekBefore(last_);
    } else {
      delete descending_;
      // If this allocation fails both pointers are null: HasNext turns false and Failed true.
      descending_ = new (std::nothrow) Link::RValues(link_);
    }
  }
}

Value* Values::Next() {
  const uint64_t now = link_->GetChanges();
  // Must come before HasNext: a change may have added values past an ended scan or removed the
  // current one.
  if (now != changes_) {
    Reposition();
    changes_ = now;
  }
  if (!HasNext()) return &current_;
  const uint64_t vid = ascending_ != nullptr ? ascending_->Current() : descending_->Current();
  // When the load fails, last_ keeps the previous vid, so a later Reposition resumes from there.
  if (link_->GetValue(vid, current_)) {
    last_ = vid;
    handed_out_ = true;
  }
  // The step is taken even after a failed load, so a caller's loop still advances.
  if (ascending_ != nullptr) {
    ascending_->Scan();
  } else {
    descending_->Scan();
  }
  return &current_;
}

}  // namespace kuvcore
