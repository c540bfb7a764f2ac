// Values: the iterator over the distinct values of one attribute in
// ascending or descending order, made for a session's caller and counted
// by that session (its ValuesManager) and by the attribute's link from
// construction to destruction.
//
// It walks the link's value tree in place, one key per Next, keeping the
// leaf of its position pinned between calls. Other sessions may change the
// tree between two calls: when the link's change counter moved, Next first
// finds its place again, after (ascending) or before (descending) the last
// value it handed out, so that no value that stayed is skipped or repeated.
//
// Used by one thread at a time; Next and Count read the stored tree, so the
// caller holds the transaction lock shared around each of them. HasNext
// reads the iterator's own state only.
#ifndef KUVCORE_STRUCTURES_VALUES_H_
#define KUVCORE_STRUCTURES_VALUES_H_

#include <cstdint>

#include "core/base/value.h"
#include "core/structures/link.h"
#include "core/structures/link_values.h"

namespace kuvcore {

class Values;

// The order of a value iterator (Java's codes 1 and 2 map to these).
enum Order : int { Ascending = 0, Descending = 1 };

// What a session offers its value iterators: it counts the live ones (an
// atomic counter), so that it refuses to close while any is alive.
class ValuesManager {
 public:
  virtual void Register(Values* values) = 0;
  virtual void Unregister(Values* values) = 0;

 protected:
  ~ValuesManager() = default;
};

class Values {
 public:
  // Positioned on the smallest value (Ascending) or the largest (any other
  // order); registered with the manager (may be null) and the link.
  Values(ValuesManager* manager, Link* link, Order order);
  // Unregisters; a string value handed out goes with the iterator.
  ~Values();
  Values(const Values&) = delete;
  Values& operator=(const Values&) = delete;

  bool HasNext() const;
  // The value at the position, then a step. The value belongs to the
  // iterator and is overwritten by the next call; once no value is left,
  // the last one (null before any) comes again.
  Value* Next();
  // Distinct values of the attribute, whatever the position.
  uint64_t Count() const { return link_->Keys(); }
  // True when a read failed; the walk then ended.
  bool Failed() const;
  Link* GetLink() const { return link_; }

 private:
  // Finds the position again after the tree changed.
  void Reposition();

  Link* link_;
  Link::Values* ascending_ = nullptr;
  Link::RValues* descending_ = nullptr;
  ValuesManager* manager_;
  Value current_;
  uint64_t changes_;        // the link's counter when the position was taken
  bool handed_out_ = false;  // last_ holds a value handed out
  uint64_t last_ = 0;       // its vid
};

}  // namespace kuvcore

#endif  // KUVCORE_STRUCTURES_VALUES_H_
