// Object sets against a model of std::sets over random operations: the
// in-place algebra, the combining constructor, Clear, MakeTemp, single oids
// added and removed, Sample, writes to the viewed stored bitmaps and
// iterators that stay open across all of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "graph/objects_env.h"

namespace kuvcore {
namespace {

using kuvtest::BitmapMembers;
using kuvtest::Members;
using kuvtest::SetMembers;

constexpr uint64_t kNone = Bitmap::kNone;

// Model deletes the set through this raw pointer, in Replace or at the end of Run. Copies of a
// Slot share the pointer, so a copy is handed on and never deleted as well. While view is 0 or
// more, own is not consulted: Of reads the model of the stored bitmap instead.
struct Slot {
  Objects* set = nullptr;
  int view = -1;  // the stored bitmap it views, -1 when temporary
  Members own;    // the members of a temporary set
};

// One iterator open at a time, with what it must and must not yield.
struct OpenWalk {
  Objects::Iterator* it = nullptr;
  int slot = -1;
  uint64_t from = 0;
  // Meaningful only once any is true; the 0 it starts with is not a yielded oid.
  uint64_t last = 0;
  bool any = false;
  Members yielded;
  Members initial;  // members not below from at the opening
  Members removed;  // members taken away while it was open
};

// Applies each random operation to a real set and to its std::set counterpart, then compares
// members, sizes and error codes. The seed fixes the whole sequence of draws, so a failing seed
// and step can be replayed; adding or moving one draw changes everything after it.
class Model {
 public:
  Model(kuvtest::ObjectsDb& env, Session* s, uint64_t seed) : env_(env), s_(s), rng_(seed) {}

  // The stored bitmaps must come first: NewSet picks one with a remainder by stored_.size(), which
  // would divide by zero on an empty vector.
  void Run(int steps) {
    for (int k = 0; k < 3; ++k) {
      Members m;
      // Oid can repeat itself, so a bitmap may start with fewer than 300 members; it is built from
      // the deduplicated model.
      for (int i = 0; i < 300; ++i) m.insert(Oid());
      stored_.push_back(env_.Stored(s_, m));
      storedModel_.push_back(m);
    }
    slots_.resize(6);
    for (size_t i = 0; i < slots_.size(); ++i) Replace(static_cast<int>(i), NewSet());
    // An ASSERT leaves only the helper it stands in, so the loop has to look for a fatal failure
    // itself; otherwise it would go on with a model that no longer matches the sets.
    for (int step = 0; step < steps && !::testing::Test::HasFatalFailure(); ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      Step();
    }
    // The iterator goes first, since it walks one of the sets deleted below.
    CloseWalk();
    for (size_t i = 0; i < slots_.size(); ++i) {
      EXPECT_EQ(SetMembers(slots_[i].set), Of(static_cast<int>(i))) << "slot " << i;
      delete slots_[i].set;
    }
    for (size_t k = 0; k < stored_.size(); ++k)
      EXPECT_EQ(BitmapMembers(env_.stored(), stored_[k]), storedModel_[k]);
  }

 private:
  // Of 100 draws about 90 fall in 1024..7023, so that sets overlap and removals hit; 9 spread over
  // 1024..3001023, and 1 lands among the 64 highest oids. Nothing below 1024 is drawn.
  uint64_t Oid() {
    uint64_t r = rng_() % 100;
    if (r < 90) return 1024 + rng_() % 6000;
    if (r < 99) return 1024 + rng_() % 3000000;
    return bitmap_block::kMaxOid - rng_() % 64;
  }
  int Pick() { return static_cast<int>(rng_() % slots_.size()); }
  // The reference points into the model itself, so it follows later changes of that slot or stored
  // bitmap; callers that need the state before an operation copy it.
  const Members& Of(int i) const {
    return slots_[i].view >= 0 ? storedModel_[slots_[i].view] : slots_[i].own;
  }

  // A new set: a view of a stored bitmap, or a temporary one with members.
  Slot NewSet() {
    Slot slot;
    if (rng_() % 2) {
      slot.view = static_cast<int>(rng_() % stored_.size());
      slot.set = new Objects(s_, env_.stored(), stored_[slot.view]);
    } else {
      slot.set = new Objects(s_);
      // Some tiny, so that larger sets meet operands far smaller than they.
      int n = static_cast<int>(rng_() % 3 == 0 ? rng_() % 8 : rng_() % 400);
      // Repeated oids collapse in the bitmap and in the model alike, and a count of 0 leaves an
      // empty set. The set is temporary from the start, so it can be written without MakeTemp.
      for (int i = n; i > 0; --i) {
        uint64_t x = Oid();
        slot.set->GetStore()->Set_NoLock(slot.set->GetBitmap(), x);
        slot.own.insert(x);
      }
    }
    return slot;
  }
  // The new set has to exist before this call, because Combined may have built it from the very
  // set deleted here.
  void Replace(int i, Slot slot) {
    if (walk_.slot == i) CloseWalk();
    delete slots_[i].set;
    slots_[i] = slot;
  }
  // After a change of slot i to expected: a set still viewing must not have
  // changed; one that became temporary keeps expected as its own.
  void Settle(int i, const Members& expected) {
    // A temporary result takes expected as its own model, even when expected refers to the stored
    // model it has just left. A set that is still a view has no members of its own, so expected
    // must equal the stored model.
    Slot& slot = slots_[i];
    if (slot.set->IsTemp()) {
      slot.view = -1;
      slot.own = expected;
    } else {
      ASSERT_GE(slot.view, 0);
      ASSERT_EQ(expected, storedModel_[slot.view]) << "a view changed without a copy";
    }
  }
  bool Walked(int i) const { return walk_.it != nullptr && walk_.slot == i; }

  // The two picks are independent, so a set also meets itself as operand. A walk is opened by one
  // choice in twelve and closed by only one in 48, which leaves it open across many other
  // operations.
  void Step() {
    int i = Pick();
    int k = Pick();
    switch (rng_() % 12) {
      case 0:
      case 1: InPlace(i, k); break;
      case 2: Combined(i, k, Pick()); break;
      case 3: {
        errno = 0;
        bool done = slots_[i].set->Clear();
        // Clear has to fail exactly when the slot is being walked, even if the set is already
        // empty.
        ASSERT_EQ(done, !Walked(i));
        if (done) Settle(i, Members());
        else ASSERT_EQ(errno, 5);
        break;
      }
      case 4:
      case 5: AddOrRemove(i, rng_() % 2 == 0); break;
      case 6: Sample(i, k); break;
      case 7: if (!Walked(i)) Replace(i, NewSet()); break;
      case 8: WriteStored(); break;
      case 9: if (walk_.it == nullptr) OpenWalkOn(i); break;
      case 10: StepWalk(1 + rng_() % 40); break;
      default: if (rng_() % 4 == 0) CloseWalk(); else StepWalk(1); break;
    }
  }

  void InPlace(int i, int k) {
    // Copied before the call, so the expectation rests on the members as they were, also when i
    // and k are the same slot.
    const Members a = Of(i), b = Of(k);
    Members expect;
    uint64_t got;
    Objects* set = slots_[i].set;
    Objects* other = slots_[k].set;
    errno = 0;
    switch (rng_() % 4) {
      case 0:
        expect = b;
        got = set->Copy(other);
        break;
      case 1:
        expect = a;
        expect.insert(b.begin(), b.end());
        got = set->Union(other);
        break;
      case 2:
        std::set_intersection(a.begin(), a.end(), b.begin(), b.end(),
                              std::inserter(expect, expect.end()));
        got = set->Intersection(other);
        break;
      default:
        std::set_difference(a.begin(), a.end(), b.begin(), b.end(),
                            std::inserter(expect, expect.end()));
        got = set->Difference(other);
        break;
    }
    // An open iterator on the target refuses the operation whatever its result would have been, so
    // the model stays as it is. An iterator on the operand alone does not refuse it.
    if (Walked(i)) {
      ASSERT_EQ(got, kNone);
      ASSERT_EQ(errno, 5);
      return;
    }
    ASSERT_EQ(got, expect.size());
    Settle(i, expect);
  }

  void Combined(int i, int a, int b) {
    // Replacing a walked set would end the walk, so the step is skipped; walked operands are fine,
    // as they are only read.
    if (Walked(i)) return;
    const Members ma = Of(a), mb = Of(b);
    Members expect;
    int op = static_cast<int>(rng_() % 3);
    if (op == 0) {
      expect = ma;
      expect.insert(mb.begin(), mb.end());
    } else if (op == 1) {
      std::set_intersection(ma.begin(), ma.end(), mb.begin(), mb.end(),
                            std::inserter(expect, expect.end()));
    } else {
      std::set_difference(ma.begin(), ma.end(), mb.begin(), mb.end(),
                          std::inserter(expect, expect.end()));
    }
    Slot slot;
    // The cast relies on Combine numbering union 0, intersection 1 and difference 2, as the
    // branches above do.
    slot.set = new Objects(s_, slots_[a].set, slots_[b].set, static_cast<Objects::Combine>(op));
    ASSERT_TRUE(slot.set->IsOk());
    ASSERT_EQ(slot.set->Size(), expect.size());
    slot.own = expect;
    Replace(i, slot);
  }

  // As the binding does: copy on first change, then the store.
  void AddOrRemove(int i, bool add) {
    Slot& slot = slots_[i];
    uint64_t x = Oid();
    // Only a walked view may refuse. A temporary set agrees even while it is walked, so the write
    // below then happens under the open iterator.
    if (!slot.set->MakeTemp()) {
      ASSERT_TRUE(Walked(i) && slot.view >= 0);
      ASSERT_EQ(errno, 5);
      return;
    }
    // Nothing has changed yet: this only turns a former view's stored model into the slot's own,
    // which the insert or erase below then edits.
    Settle(i, Of(i));
    bool changed = add ? slot.set->GetStore()->Set_NoLock(slot.set->GetBitmap(), x)
                       : slot.set->GetStore()->Reset_NoLock(slot.set->GetBitmap(), x);
    // The store must report a change only for a real one: adding a present oid or removing an
    // absent one gives false, like insert and erase.
    ASSERT_EQ(changed, add ? slot.own.insert(x).second : slot.own.erase(x) == 1);
    // Additions need no record, since the skip checks look at initial members only. An oid removed
    // and added again stays in removed, so the walk may yield it or not.
    if (!add && changed && Walked(i)) walk_.removed.insert(x);
  }

  void Sample(int i, int k) {
    const Members& source = Of(i);
    bool exclude = rng_() % 2 == 0;
    Members eligible;
    if (exclude) {
      std::set_difference(source.begin(), source.end(), Of(k).begin(), Of(k).end(),
                          std::inserter(eligible, eligible.end()));
    } else {
      eligible = source;
    }
    uint64_t n = rng_() % 3 == 0 ? rng_() % 1000 : rng_() % 20;
    Objects* sample = Objects::Sample(s_, slots_[i].set, exclude ? slots_[k].set : nullptr, n);
    ASSERT_NE(sample, nullptr);
    Members got = SetMembers(sample);
    delete sample;
    // The sample must be as large as possible: asking for 1000 of 7 eligible members gives 7, and
    // a set that excludes itself gives 0.
    ASSERT_EQ(got.size(), std::min<uint64_t>(n, eligible.size()));
    ASSERT_TRUE(std::includes(eligible.begin(), eligible.end(), got.begin(), got.end()));
  }

  // Another graph operation writes a viewed bitmap: every view sees it.
  void WriteStored() {
    size_t k = rng_() % stored_.size();
    ASSERT_TRUE(s_->LockX());
    for (int n = static_cast<int>(rng_() % 50); n > 0; --n) {
      uint64_t x = Oid();
      if (rng_() % 2) {
        env_.stored()->Set_NoLock(stored_[k], x);
        storedModel_[k].insert(x);
      } else if (env_.stored()->Reset_NoLock(stored_[k], x)) {
        storedModel_[k].erase(x);
        // The iterator is tested first because slot is -1 when no walk is open. Writes to the
        // stored bitmap are not refused by an iterator on a view, so the walk has to live with
        // them.
        if (walk_.it != nullptr && slots_[walk_.slot].view == static_cast<int>(k))
          walk_.removed.insert(x);
      }
    }
    ASSERT_TRUE(s_->Unlock());
  }

  void OpenWalkOn(int i) {
    const Members& m = Of(i);
    walk_ = OpenWalk();
    walk_.slot = i;
    walk_.from = rng_() % 2 ? 0 : Oid();
    walk_.it = slots_[i].set->OpenIterator(walk_.from);
    ASSERT_NE(walk_.it, nullptr);
    // A member equal to from belongs to the walk, hence lower_bound. Current must already show the
    // first one without consuming it.
    walk_.initial.insert(m.lower_bound(walk_.from), m.end());
    uint64_t first = walk_.initial.empty() ? kNone : *walk_.initial.begin();
    ASSERT_EQ(walk_.it->Current(), first);
  }

  void StepWalk(uint64_t n) {
    if (walk_.it == nullptr) return;
    for (; n > 0; --n) {
      if (!walk_.it->HasNext()) {
        // Ended: every member that stayed since the opening was yielded.
        for (uint64_t x : walk_.initial)
          if (!walk_.removed.count(x)) {
            ASSERT_TRUE(walk_.yielded.count(x)) << x << " skipped";
          }
        ASSERT_EQ(walk_.it->Next(), kNone);
        return;
      }
      uint64_t x = walk_.it->Next();
      ASSERT_NE(x, kNone);
      ASSERT_GE(x, walk_.from);
      if (walk_.any) {
        ASSERT_GT(x, walk_.last) << "not ascending or twice";
      }
      // Checked against the members of this moment: an oid added during the walk may be yielded, a
      // removed one may not.
      ASSERT_TRUE(Of(walk_.slot).count(x)) << x << " yielded but not a member";
      walk_.yielded.insert(x);
      walk_.last = x;
      walk_.any = true;
    }
  }

  void CloseWalk() {
    if (walk_.it == nullptr) return;
    // Stayed members below the last one yielded were all yielded.
    for (uint64_t x : walk_.initial) {
      // The members are in ascending order, so the first one beyond the last yielded oid ends the
      // check; the walk had not reached it.
      if (walk_.any && x > walk_.last) break;
      if (!walk_.any) break;
      if (!walk_.removed.count(x)) {
        ASSERT_TRUE(walk_.yielded.count(x)) << x << " skipped";
      }
    }
    delete walk_.it;
    walk_ = OpenWalk();
  }

  kuvtest::ObjectsDb& env_;
  Session* s_;
  std::mt19937_64 rng_;
  std::vector<uint64_t> stored_;
  // Runs parallel to stored_: entry k models bitmap stored_[k], and Slot::view indexes both.
  std::vector<Members> storedModel_;
  std::vector<Slot> slots_;
  OpenWalk walk_;
};

TEST(ObjectsModelTest, RandomOperationsAgreeWithTheModel) {
  for (uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    kuvtest::ObjectsDb env;
    ASSERT_TRUE(env.ok());
    Session* s = env.NewSession();
    ASSERT_NE(s, nullptr);
    // Compared with the count after Run has deleted its sets, so a bitmap that any operation left
    // in the temporary store shows up.
    const uint64_t startBitmaps = s->GetTempBitmap()->Count();
    Model(env, s, seed).Run(3000);
    EXPECT_EQ(s->CountObjects(), 0u);
    EXPECT_EQ(s->GetTempBitmap()->Count(), startBitmaps);
    EXPECT_EQ(env.stored()->ViewCount(), 0u);
  }
}

}  // namespace
}  // namespace kuvcore
