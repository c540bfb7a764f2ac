// The rank comparators, RankOrder and RankSelection.
#include "core/structures/rank_order.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "core/base/error.h"

namespace kuvcore {

namespace {

using Entry = RankScore::RANK_DATA;

// Comparing instead of subtracting keeps the sign right for integers far apart, where a difference
// could overflow. Descending(7, 3) is -1, so 7 ranks first.
template <class T>
int Descending(T a, T b) {
  return a > b ? -1 : (a < b ? 1 : 0);
}

const Entry& At(const void* p) { return *static_cast<const Entry*>(p); }

bool IsNaN(const Entry& e) { return std::isnan(e.GetDouble()); }

}  // namespace

int RankCompareInt(const void* a, const void* b) { return Descending(At(a).GetInt(), At(b).GetInt()); }

int RankCompareLong(const void* a, const void* b) { return Descending(At(a).GetLong(), At(b).GetLong()); }

int RankCompareDouble(const void* a, const void* b) {
  const bool na = IsNaN(At(a)), nb = IsNaN(At(b));
  // Settled before the numeric comparison, in which a NaN is neither above nor below anything and
  // would tie with every number.
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  return Descending(At(a).GetDouble(), At(b).GetDouble());
}

int RankOrder::Compare(const Entry& a, const Entry& b) const {
  switch (type_) {
    case kIntType:
      // Swapping the arguments reverses the order and leaves ties at 0.
      return reverse_ ? RankCompareInt(&b, &a) : RankCompareInt(&a, &b);
    case kLongType:
      return reverse_ ? RankCompareLong(&b, &a) : RankCompareLong(&a, &b);
    default:
      // A NaN stays last when the order is reversed.
      if (reverse_ && !IsNaN(a) && !IsNaN(b)) return RankCompareDouble(&b, &a);
      return RankCompareDouble(&a, &b);
  }
}

uint32_t RankOrder::Place(Entry* list, uint32_t h, uint32_t m, const Entry& entry) const {
  if (h > m) h = m;
  if (h == 0) {
    list[0] = entry;
    return 1;
  }
  if (Compare(entry, list[h - 1]) < 0) {
    // Skips better entries and equals alike: with highest first, 5 placed into 9, 5, 3 stops at i
    // = 2.
    uint32_t i = 0;
    while (Compare(entry, list[i]) >= 0) ++i;  // stops at h - 1 at the latest
    uint32_t kept = h < m ? h : m - 1;  // a full list drops its last entry
    // With h = m = 3 and i = 1, kept is 2, so one entry moves, over the last one.
    std::memmove(list + i + 1, list + i, static_cast<size_t>(kept - i) * sizeof(Entry));
    list[i] = entry;
    return kept + 1;
  }
  if (h == m) return 0;
  list[h] = entry;
  return h + 1;
}

// A length of 0 becomes 1, so that slots_[max_ - 1] exists.
RankSelection::RankSelection(const RankOrder& order, uint32_t maxLength)
    : order_(order), max_(maxLength == 0 ? 1 : maxLength) {}

RankSelection::~RankSelection() {
  delete[] slots_;
  delete[] result_;
}

bool RankSelection::Init() {
  if (slots_ == nullptr) slots_ = new (std::nothrow) Slot[static_cast<size_t>(max_) * 2];
  if (result_ == nullptr) result_ = new (std::nothrow) Entry[max_];
  return (slots_ != nullptr && result_ != nullptr) || Error::Fail(Error::kOutOfMemory);
}

bool RankSelection::Before(const Slot& a, const Slot& b) const {
  int c = order_.Compare(a.entry, b.entry);
  // The sequence number breaks ties, so the unstable nth_element and sort still give a stable
  // sort's result.
  return c != 0 ? c < 0 : a.seq < b.seq;
}

void RankSelection::Add(const Entry& entry) {
  if (slots_ == nullptr) return;  // Init failed: the caller has the code
  Slot s{entry, added_++};
  // A later entry that does not beat the worst one kept can never make it.
  if (cut_ && !Before(s, slots_[max_ - 1])) return;
  // After a cut new entries go in from max_ on, so the worst one kept stays in place as the bar
  // for later ones.
  slots_[used_++] = s;
  if (used_ == 2 * max_) Cut();
}

void RankSelection::Cut() {
  auto before = [this](const Slot& a, const Slot& b) { return Before(a, b); };
  // Partitions without a full sort: with max_ = 3 and six entries the third best lands at index 2,
  // the two better ones before it, and used_ = 3 forgets the rest.
  std::nth_element(slots_, slots_ + (max_ - 1), slots_ + used_, before);
  used_ = max_;
  cut_ = true;
}

const RankSelection::Entry* RankSelection::Finish(uint32_t& n) {
  n = 0;
  if (slots_ == nullptr) return nullptr;
  auto before = [this](const Slot& a, const Slot& b) { return Before(a, b); };
  std::sort(slots_, slots_ + used_, before);
  // Entries added since the last cut may still exceed max_; sorting has put the surplus at the
  // end.
  n = used_ < max_ ? used_ : max_;
  for (uint32_t i = 0; i < n; ++i) result_[i] = slots_[i].entry;
  return result_;
}

}  // namespace kuvcore
