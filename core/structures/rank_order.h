// RankOrder and RankSelection: how a rank index orders the entries of its
// lists. Highest value first, or lowest first for a reversed index; equal
// values tie; NaN ranks after every number in both orders (NaNs tie with
// each other), so the order is total whatever a list holds.
//
// RankSelection keeps the best maxLength of any number of entries in a
// buffer of 2 × maxLength: the same list as a stable sort of all of them
// cut at maxLength, in memory that does not grow with a node's degree.
#ifndef KUVCORE_STRUCTURES_RANK_ORDER_H_
#define KUVCORE_STRUCTURES_RANK_ORDER_H_

#include <cstdint>

#include "core/base/data_type.h"
#include "core/structures/rank_score.h"

namespace kuvcore {

// The comparators of the three ranked data types over two entries, with
// the C library's qsort contract: negative when a ranks before b, highest
// value first. RankCompareDouble ranks NaN after every number (NaNs tie).
int RankCompareInt(const void* a, const void* b);
int RankCompareLong(const void* a, const void* b);
int RankCompareDouble(const void* a, const void* b);

class RankOrder {
 public:
  using Entry = RankScore::RANK_DATA;

  // type 1 int, 3 double or 6 long.
  RankOrder(DataType type, bool reverse) : type_(type), reverse_(reverse) {}

  // Negative when a ranks before b, 0 when they tie, positive after.
  int Compare(const Entry& a, const Entry& b) const;

  // Puts entry into list[0..h), which has room for h + 1 entries and is
  // at most m long, after every entry it does not rank strictly before (so
  // after its equals). A full list (h = m) drops its last entry, or stays
  // as it is when entry does not rank strictly before that last entry.
  // Returns the new length; 0 when the list is left unchanged.
  uint32_t Place(Entry* list, uint32_t h, uint32_t m, const Entry& entry) const;

  DataType GetDataType() const { return type_; }
  bool IsReverse() const { return reverse_; }

 private:
  DataType type_;
  bool reverse_;
};

class RankSelection {
 public:
  using Entry = RankScore::RANK_DATA;

  RankSelection(const RankOrder& order, uint32_t maxLength);
  ~RankSelection();
  RankSelection(const RankSelection&) = delete;
  RankSelection& operator=(const RankSelection&) = delete;

  // Takes the buffer; false with 36 when it cannot be had.
  bool Init();
  // Forgets every entry added, keeping the buffer: one selection serves
  // many lists.
  void Reset() {
    used_ = 0;
    added_ = 0;
    cut_ = false;
  }
  // One more entry, in walk order: of equal entries the earlier ranks first.
  void Add(const Entry& entry);
  // Entries added so far.
  uint64_t Added() const { return added_; }
  // Sorts what is kept and returns the best min(maxLength, added) entries
  // with their number in n; valid until the next Add or the destruction.
  const Entry* Finish(uint32_t& n);

 private:
  struct Slot {
    Entry entry;
    uint64_t seq;
  };
  bool Before(const Slot& a, const Slot& b) const;
  // Keeps the best maxLength of the buffer.
  void Cut();

  RankOrder order_;
  uint32_t max_;
  Slot* slots_ = nullptr;
  Entry* result_ = nullptr;
  uint32_t used_ = 0;
  uint64_t added_ = 0;
  bool cut_ = false;  // once cut, slots_[max_ - 1] is the worst entry kept
};

}  // namespace kuvcore

#endif  // KUVCORE_STRUCTURES_RANK_ORDER_H_
