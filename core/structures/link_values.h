// The reads of an attribute link by value: Link::Values, the ascending scan
// that stops on each key satisfying a select operation against one or two
// bounds; Link::RValues, the descending scan over every key; and
// Link::ValueIterator, the holders of one value of an Indexed link.
//
// A scan reports its position as "has current" plus the current vid: every
// vid is a legal key (see link.h), so no vid marks the end.
//
// Key order per data type: int, long and timestamp signed, oid unsigned,
// doubles numeric, false before true, strings code point by code point with
// a text before every longer text it begins. A comparison with a NaN bound
// counts every key as below it: Less, LessEqual and NotEqual take every
// key, the others none, and a NaN never positions a cursor.
//
// String patterns: Like and LikeNoCase look for the pattern as a run of
// characters, LikeNoCase comparing the upper-case mappings (towupper) of
// both sides; an empty pattern matches every string. RegExpMatch looks for
// a match of an extended regular expression anywhere in the key; a pattern
// that does not parse to its end, or passes the engine's bounds while it is
// parsed or built, is refused (IsPatternRefused, the scan yielding nothing);
// an empty pattern matches every string.
//
// Scans only read the tree; each keeps the leaf of its position pinned
// until it moves on or is destroyed. No lock: the callers hold the
// transaction lock.
#ifndef KUVCORE_STRUCTURES_LINK_VALUES_H_
#define KUVCORE_STRUCTURES_LINK_VALUES_H_

#include <cstdint>

#include "core/base/data_type.h"
#include "core/base/value.h"
#include "core/index/bitmap.h"
#include "core/structures/link.h"
#include "core/structures/link_value_tree.h"
#include "core/structures/operation.h"

namespace kuvcore {

class Link::Values {
 public:
  // Positions the scan on its first hit. Callers with one bound pass it
  // twice; the second bound counts for Between only.
  Values(Link* link, Operation op, const Value& first, const Value& second);
  ~Values();
  Values(const Values&) = delete;
  Values& operator=(const Values&) = delete;

  // Positions on the first hit (again), as the constructor does.
  void Init(Link* link, Operation op, const Value& first, const Value& second);
  // Moves to the next hit.
  void Scan();
  // Whether the scan stands on a hit, and its vid (kNoVid when none).
  bool HasCurrent() const { return has_current_; }
  uint64_t Current() const { return current_; }
  // The tree data of the current hit (Basic: its holder count, Unique: its
  // holder, Indexed: its bitmap id), read from the leaf the scan stands on
  // so that callers need no second search; only while HasCurrent().
  uint64_t CurrentData() const { return cursor_->Data(); }

  // True when the pattern of a RegExpMatch scan was refused (errno-style
  // code in GetError: 20 over a bound or not read to its end, 36 out of
  // memory).
  bool IsPatternRefused() const { return refused_; }
  // True when the scan ended on a failed read (or was refused); GetError
  // gives the code.
  bool Failed() const { return failed_ || refused_; }
  int GetError() const { return error_; }

  // Moves an AnyValue scan to the first key above the key of vid (the value
  // iterator's way back to its place after the tree changed).
  void SeekAfter(uint64_t vid);
  // An AnyValue scan (GreaterEqual and Greater are ones after the first
  // hit) counts its hits from the current one on whose keys are not above
  // bound, a value of the link's data type, and moves to the first key
  // above it; a NaN bound lies above every key. Without the tree's data:
  // for counting keys, as a Unique link's holders.
  uint64_t SkipThrough(const Value& bound);

  // The select test of one key against a bound; false also clears the
  // current hit.
  bool Check(int key, Operation op, int bound);
  bool Check(long long key, Operation op, long long bound);
  bool Check(unsigned long long key, Operation op, unsigned long long bound);
  bool Check(double key, Operation op, double bound);
  bool Check(bool key, Operation op, bool bound);
  bool Check(const unsigned char* stored, Operation op, const wchar_t* bound);

  // Whether an ordering operation takes a key that lies below (order < 0),
  // at (0) or above (> 0) the bound.
  static bool Accepts(Operation op, int order);

 private:
  class Matcher;

  void Reset();
  // Takes the cursor's keys from its current one on until one passes op
  // against the bound (or, with stopAtMiss, until the first that does not).
  void Seek(Operation op, const Key& bound, bool stopAtMiss);
  // Makes the cursor's current key the current hit (none when it has none).
  void Take();
  // The select test of the cursor's current key.
  bool Test(Operation op, const Key& bound);
  void Miss() {
    has_current_ = false;
    current_ = kNoVid;
  }
  void Fail(int code);

  Link* link_ = nullptr;
  Operation op_ = AnyValue;  // the scan operation, after the first hit
  Value kept_;               // the bound the scan operation tests
  bool has_current_ = false;
  uint64_t current_ = kNoVid;
  Matcher* matcher_ = nullptr;  // string patterns
  Key first_;                   // the first bound as a key
  Key kept_key_;                // kept_ as a key
  ValueTree::Cursor* cursor_ = nullptr;
  DataType type_ = kNullType;
  bool failed_ = false;
  bool refused_ = false;
  int error_ = 0;
};

class Link::RValues {
 public:
  // Positions on the last key.
  explicit RValues(Link* link);
  ~RValues();
  RValues(const RValues&) = delete;
  RValues& operator=(const RValues&) = delete;

  // Steps to the previous key.
  void Scan();
  bool HasCurrent() const { return has_current_; }
  uint64_t Current() const { return current_; }
  bool Failed() const { return failed_; }
  // Moves to the last key below the key of vid.
  void SeekBefore(uint64_t vid);

 private:
  void Take();

  Link* link_;
  ValueTree::Cursor* cursor_ = nullptr;
  bool has_current_ = false;
  uint64_t current_ = kNoVid;
  bool failed_ = false;
};

// The holders of one value of an Indexed link, in ascending oid order.
// Native callers only; it reads the value's bitmap in place, so the caller
// holds the transaction lock for its whole life.
class Link::ValueIterator {
 public:
  ValueIterator(Link* link, const Value& value);
  ~ValueIterator();
  ValueIterator(const ValueIterator&) = delete;
  ValueIterator& operator=(const ValueIterator&) = delete;

  bool HasNext() const { return it_ != nullptr && it_->Current() != Bitmap::kNone; }
  // The next holder; all ones when none is left.
  uint64_t Next();

 private:
  Bitmap::Iterator* it_ = nullptr;
};

}  // namespace kuvcore

#endif  // KUVCORE_STRUCTURES_LINK_VALUES_H_
