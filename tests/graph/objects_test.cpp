// Object sets on one thread, over real sessions of a real database: the
// algebra on every kind of operand against std::set, refusals while
// iterators are open, Next's errors, views whose bitmap is destroyed,
// operands from another session, failed storage steps and the trace
// records of the set operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "base/trace_decoder.h"
#include "core/base/error.h"
#include "core/storage/database_storage.h"
#include "graph/objects_env.h"

namespace kuvcore {
namespace {

using kuvtest::BitmapMembers;
using kuvtest::Members;
using kuvtest::SetMembers;
using kuvtest::TempSet;

constexpr uint64_t kNone = Bitmap::kNone;

// The upper end is exclusive and step must not be 0, or the loop never ends. Range(1024, 1030, 3)
// gives 1024 and 1027.
Members Range(uint64_t from, uint64_t to, uint64_t step) {
  Members m;
  for (uint64_t x = from; x < to; x += step) m.insert(x);
  return m;
}

Members Unite(const Members& a, const Members& b) {
  Members r = a;
  r.insert(b.begin(), b.end());
  return r;
}
Members Intersect(const Members& a, const Members& b) {
  Members r;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(r, r.end()));
  return r;
}
Members Subtract(const Members& a, const Members& b) {
  Members r;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(r, r.end()));
  return r;
}

class ObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.ok());
    s_ = env_.NewSession();
    ASSERT_NE(s_, nullptr);
  }
  Bitmap* stored() { return env_.stored(); }
  Bitmap* temp() { return s_->GetTempBitmap(); }
  // The log accumulates, so a test that expects no message, or must not match an earlier one,
  // clears it first. Gives an empty string when nothing severe was logged.
  std::string LastSevere() {
    std::vector<std::string> l = scoped_.log.At(LogLevel::kSevere);
    return l.empty() ? "" : l.back();
  }

  kuvtest::ScopedLog scoped_;  // before the producers, which keep their consumer
  kuvtest::ObjectsDb env_;
  Session* s_ = nullptr;
};

// Members crossing several clusters and both ends of the oid range.
const Members kLeft = Unite(Range(1024, 9000, 3), {bitmap_block::kMaxOid});
// Steps of 3 and 5 from the same start meet at every 15th oid, 1024, 1039 and so on up to 8989, so
// each side has members the other lacks.
const Members kRight = Unite(Range(1024, 12000, 5), {uint64_t{1} << 33});

// Runs 5 kinds of left operand against 6 of right and 7 operations, 210 combinations, each on
// newly made sets that are deleted before the next. Each result is compared with the same
// operation on std::sets.
TEST_F(ObjectsTest, AlgebraOnEveryKindOfOperand) {
  const uint64_t left = env_.Stored(s_, kLeft);
  const uint64_t right = env_.Stored(s_, kRight);
  const uint64_t empty = env_.Stored(s_, {});
  // The order matters: the values index kinds, the left loop stops at kEmptyView and only the
  // right one goes on to kSelf, which make does not handle.
  enum Kind { kView, kTemp, kNoBitmap, kEmptyTemp, kEmptyView, kSelf };
  const char* kinds[] = {"view", "temporary", "no bitmap", "empty temporary", "empty view", "self"};
  // Left operands see kLeft, right ones kRight, so that overlaps are partial.
  auto make = [&](Kind k, uint64_t viewed, const Members& m) -> Objects* {
    switch (k) {
      case kView: return new Objects(s_, stored(), viewed);
      case kTemp: return TempSet(s_, m);
      case kNoBitmap: return new Objects(s_, stored(), kNone);
      case kEmptyTemp: return new Objects(s_);
      default: return new Objects(s_, stored(), empty);
    }
  };
  // The four other kinds all stand for an empty set, whether they have a bitmap or not. For kSelf
  // the loop takes the left members and does not ask here.
  auto content = [&](Kind k, const Members& m) { return k == kView || k == kTemp ? m : Members(); };
  // The order matters here too: the values index ops, the in-place operations come before the
  // constructors, and kNewUnion is the base for the table of codes.
  enum Op { kCopy, kUnion, kIntersection, kDifference, kNewUnion, kNewIntersection, kNewDifference };
  const char* ops[] = {"Copy", "Union", "Intersection", "Difference",
                       "new union", "new intersection", "new difference"};

  const uint64_t startBitmaps = temp()->Count();
  const uint64_t startChanges = stored()->Changes();
  for (int l = kView; l <= kEmptyView; ++l) {
    for (int r = kView; r <= kSelf; ++r) {
      for (int op = kCopy; op <= kNewDifference; ++op) {
        SCOPED_TRACE(std::string(kinds[l]) + " " + ops[op] + " " + kinds[r]);
        Objects* a = make(static_cast<Kind>(l), left, kLeft);
        // For kSelf the operand is the very same object, so an operation reads the set it is
        // changing; the cleanup below must then delete it only once.
        Objects* b = r == kSelf ? a : make(static_cast<Kind>(r), right, kRight);
        const Members ma = content(static_cast<Kind>(l), kLeft);
        const Members mb = r == kSelf ? ma : content(static_cast<Kind>(r), kRight);
        // Noted before the call, since the operation itself may turn the view into a temporary
        // set.
        const bool wasView = !a->IsTemp();
        Members expect;
        uint64_t size = kNone;
        Objects* result = a;
        switch (op) {
          case kCopy: expect = mb; size = a->Copy(b); break;
          case kUnion: expect = Unite(ma, mb); size = a->Union(b); break;
          case kIntersection: expect = Intersect(ma, mb); size = a->Intersection(b); break;
          case kDifference: expect = Subtract(ma, mb); size = a->Difference(b); break;
          default: {
            static const Objects::Combine codes[] = {Objects::Combine::Union,
                                                     Objects::Combine::Intersection,
                                                     Objects::Combine::Difference};
            // The index counts from kNewUnion, so kNewDifference gives 6 - 4 = 2, the third code.
            result = new Objects(s_, a, b, codes[op - kNewUnion]);
            EXPECT_TRUE(result->IsOk());
            EXPECT_TRUE(result->IsTemp());
            expect = op == kNewUnion          ? Unite(ma, mb)
                     : op == kNewIntersection ? Intersect(ma, mb)
                                              : Subtract(ma, mb);
            size = result->Size();
            EXPECT_EQ(SetMembers(a), ma);  // an operand is only read
          }
        }
        // The size the call returned, the size asked for afterwards and the members read one by
        // one must all agree.
        EXPECT_EQ(size, expect.size());
        EXPECT_EQ(result->Size(), expect.size());
        EXPECT_EQ(SetMembers(result), expect);
        // Copy, union and intersection with itself leave the members as they were, yet the view
        // must have become temporary. Difference with itself and empty views are left out of this
        // check.
        if (r == kSelf && wasView && op <= kIntersection && !ma.empty()) {
          EXPECT_TRUE(a->IsTemp()) << "a view copies itself before it is changed";
        }
        if (result != a) delete result;
        if (b != a) delete b;
        delete a;
        // Each combination must give back its temporary bitmaps before the next starts, so a leak
        // is reported under the combination that caused it.
        EXPECT_EQ(temp()->Count(), startBitmaps);
        EXPECT_EQ(s_->CountObjects(), 0u);
      }
    }
  }
  EXPECT_EQ(stored()->Changes(), startChanges) << "no set writes a stored bitmap";
  EXPECT_EQ(BitmapMembers(stored(), left), kLeft);
  EXPECT_EQ(BitmapMembers(stored(), right), kRight);
  EXPECT_EQ(stored()->ViewCount(), 0u);
}

// Follows a set from construction to destruction: a temporary one holds one bitmap for its
// lifetime, while a view holds none until MakeTemp gives it a copy of its own.
TEST_F(ObjectsTest, ConstructionAndCopyOnFirstChange) {
  const uint64_t id = env_.Stored(s_, kLeft);
  const uint64_t startBitmaps = temp()->Count();
  {
    Objects set(s_);
    EXPECT_TRUE(set.IsOk());
    EXPECT_TRUE(set.IsTemp());
    EXPECT_NE(set.GetBitmap(), kNone);
    EXPECT_EQ(set.Size(), 0u);
    EXPECT_EQ(temp()->Count(), startBitmaps + 1);
    EXPECT_EQ(s_->CountObjects(), 1u);
  }
  EXPECT_EQ(temp()->Count(), startBitmaps);
  EXPECT_EQ(s_->CountObjects(), 0u);

  Objects view(s_, stored(), id);
  Objects other(s_, stored(), id);
  EXPECT_FALSE(view.IsTemp());
  // Views are counted one by one, so two views of the same bitmap count twice.
  EXPECT_EQ(stored()->ViewCount(id), 2u);
  EXPECT_EQ(view.Size(), kLeft.size());
  scoped_.log.Clear();
  ASSERT_TRUE(view.MakeTemp());
  EXPECT_TRUE(scoped_.log.Has("An Objects is going to become temporary..."));
  EXPECT_TRUE(view.IsTemp());
  EXPECT_EQ(view.GetStore(), temp());
  EXPECT_EQ(stored()->ViewCount(id), 1u) << "a temporary set views nothing";
  // The set holds 1024 and not 5000, because 3976 is no multiple of 3. One member comes and one
  // goes, so the size stays equal to that of kLeft while the members differ from the bitmap and
  // from the other view.
  ASSERT_TRUE(view.GetStore()->Set_NoLock(view.GetBitmap(), 5000));
  ASSERT_TRUE(view.GetStore()->Reset_NoLock(view.GetBitmap(), 1024));
  EXPECT_EQ(BitmapMembers(stored(), id), kLeft);
  EXPECT_EQ(SetMembers(&other), kLeft);
  EXPECT_EQ(view.Size(), kLeft.size());
  // On a temporary set MakeTemp changes nothing.
  uint64_t bitmap = view.GetBitmap();
  EXPECT_TRUE(view.MakeTemp());
  // The same bitmap id shows that no second copy was made.
  EXPECT_EQ(view.GetBitmap(), bitmap);

  // A view without a bitmap (a node without edges of a type).
  Objects none(s_, stored(), kNone);
  EXPECT_FALSE(none.IsTemp());
  EXPECT_EQ(none.Size(), 0u);
  EXPECT_EQ(SetMembers(&none), Members());
  // The first change gives the set a real bitmap, although there was none to copy from.
  EXPECT_EQ(none.Union(&other), kLeft.size());
  EXPECT_TRUE(none.IsTemp());
  EXPECT_EQ(SetMembers(&none), kLeft);
}

TEST_F(ObjectsTest, ChangesAreRefusedWhileAnIteratorIsOpen) {
  const uint64_t id = env_.Stored(s_, kLeft);
  std::unique_ptr<Objects> view(new Objects(s_, stored(), id));
  std::unique_ptr<Objects> other(TempSet(s_, {2000, 3000}));
  const char* const kOpen = "Object iterators still open.";
  struct Case {
    const char* name;
    std::function<bool()> refused;  // the call, true when it was refused
    const char* message;
  };
  // The calls share one view and run in turn, so a call that slipped through would spoil the
  // checks of those after it. MakeTemp alone has a message of its own; the code is 5 for all.
  const Case cases[] = {
      {"Union", [&] { return view->Union(other.get()) == kNone; }, kOpen},
      {"Intersection", [&] { return view->Intersection(other.get()) == kNone; }, kOpen},
      {"Difference", [&] { return view->Difference(other.get()) == kNone; }, kOpen},
      {"Copy", [&] { return view->Copy(other.get()) == kNone; }, kOpen},
      {"Clear", [&] { return !view->Clear(); }, kOpen},
      {"MakeTemp", [&] { return !view->MakeTemp(); }, "There are 1 bitmap iterators still open."},
      {"CanClose", [&] { return !view->CanClose(true); }, kOpen},
  };
  // This one iterator on the view is what refuses the calls below, until it is deleted.
  Objects::Iterator* it = view->GetIterator();
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(view->CountIterators(), 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_TRUE(c.refused());
    EXPECT_EQ(errno, 5);
    EXPECT_EQ(LastSevere(), c.message);
    // The refusal has to come before the copy on first change: the set is still a view and still
    // has all its members.
    EXPECT_FALSE(view->IsTemp());
    EXPECT_EQ(view->Size(), kLeft.size());
  }
  scoped_.log.Clear();
  EXPECT_FALSE(view->CanClose(false));
  EXPECT_EQ(LastSevere(), "") << "CanClose(false) only answers";
  // Reading goes on, further iterators included.
  uint64_t next = 0;
  EXPECT_TRUE(view->Next(1024, next, true));
  EXPECT_EQ(next, 1027u);
  EXPECT_EQ(SetMembers(view.get()), kLeft);
  // The first iterator kept its place at the start, untouched by the refused calls and by the
  // other reads.
  EXPECT_EQ(it->Next(), 1024u);
  delete it;
  EXPECT_EQ(view->CountIterators(), 0u);
  EXPECT_TRUE(view->CanClose(true));
  // The call refused above works once the iterator is gone. Neither 2000 nor 3000 lies on kLeft's
  // steps of 3 from 1024, so the size grows by 2.
  EXPECT_EQ(view->Union(other.get()), kLeft.size() + 2);
  EXPECT_TRUE(view->IsTemp());

  // A temporary set with an iterator: MakeTemp has nothing to do and agrees.
  it = other->GetIterator();
  EXPECT_TRUE(other->MakeTemp());
  // Being temporary does not lift the refusal: only MakeTemp, which has nothing to change, may
  // succeed under an open iterator.
  EXPECT_EQ(other->Clear(), false);
  delete it;
  EXPECT_TRUE(other->Clear());
  EXPECT_EQ(other->Size(), 0u);
}

// Next looks for a member strictly above from: 2000 gives 3000, and the last member, 70000, gives
// an error. With mustContain, from has to be a member itself, so 2001 fails although 3000 follows;
// without it 3001 is accepted and gives 70000.
TEST_F(ObjectsTest, NextAnswersTheNextMemberOrWhyNot) {
  const uint64_t id = env_.Stored(s_, {2000, 3000, 70000});
  const uint64_t empty = env_.Stored(s_, {});
  Objects set(s_, stored(), id);
  Objects emptied(s_, stored(), empty);
  Objects none(s_, stored(), kNone);
  struct {
    Objects* set;
    uint64_t from;
    bool mustContain;
    bool ok;
    uint64_t next;
    int code;
    const char* message;
  } cases[] = {
      {&set, 0, false, true, 2000, 0, ""},
      {&set, 2000, true, true, 3000, 0, ""},
      {&set, 3001, false, true, 70000, 0, ""},
      {&set, 70000, false, false, kNone, 12, "Invalid object."},
      {&set, 2001, true, false, kNone, 12, "Invalid object."},
      {&emptied, 0, false, false, kNone, 7, "Empty bitmap."},
      {&none, 0, false, false, 1234, 7, "Invalid bitmap."},  // next left as it was
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from));
    scoped_.log.Clear();
    // A value that is neither a member nor kNone, so that a call which leaves next alone differs
    // from one that sets it to kNone.
    uint64_t next = 1234;
    errno = 0;
    EXPECT_EQ(c.set->Next(c.from, next, c.mustContain), c.ok);
    EXPECT_EQ(next, c.next);
    // errno is looked at only on failure; after a success the test asks nothing of it.
    if (!c.ok) {
      EXPECT_EQ(errno, c.code);
    }
    EXPECT_EQ(LastSevere(), c.message);
  }
}

// Destroying a bitmap is not held up by its views. They must notice it and read as empty from then
// on, in their open iterators and as operands too, and must not pick up whatever later gets the
// same id.
TEST_F(ObjectsTest, AViewOfADestroyedBitmapReadsEmpty) {
  const uint64_t id = env_.Stored(s_, Range(1024, 40000, 7));
  Objects* view = new Objects(s_, stored(), id);
  Objects* kept = new Objects(s_, stored(), id);
  Objects::Iterator* it = view->GetIterator();
  ASSERT_EQ(it->Next(), 1024u);
  EXPECT_EQ(stored()->ViewCount(id), 2u);
  // The copy is made while the bitmap still exists, so this set keeps its members through the
  // destruction and leaves a single view counted.
  ASSERT_TRUE(kept->MakeTemp());
  EXPECT_EQ(stored()->ViewCount(id), 1u);

  // The owner destroys it anyway, and a new bitmap takes the freed id.
  ASSERT_TRUE(s_->LockX());
  ASSERT_TRUE(stored()->Destroy_NoLock(id));
  const uint64_t reused = stored()->Create();
  ASSERT_TRUE(stored()->Set_NoLock(reused, 5555));
  ASSERT_TRUE(s_->Unlock());
  // Without the reuse the checks below would prove less: a view that remembered only the id would
  // now show 5555 as its member.
  ASSERT_EQ(reused, id) << "the fixture relies on the id being reused";

  // The walk had yielded 1024 and would have gone on to 1031; instead it ends without an error.
  EXPECT_FALSE(it->HasNext()) << "an open walk ends";
  EXPECT_EQ(it->Next(), kNone);
  delete it;
  EXPECT_EQ(view->GetBitmap(), kNone);
  EXPECT_EQ(view->Size(), 0u);
  EXPECT_EQ(SetMembers(view), Members());
  uint64_t next;
  errno = 0;
  EXPECT_FALSE(view->Next(0, next, false));
  EXPECT_EQ(errno, 7);
  std::unique_ptr<Objects> copy(new Objects(s_, view, kept, Objects::Combine::Union));
  // The union holds what the kept copy holds, since the destroyed view adds nothing.
  EXPECT_EQ(copy->Size(), kept->Size()) << "as an operand it is empty too";
  EXPECT_EQ(stored()->ViewCount(id), 0u) << "the detached view no longer counts";
  // A detached view can still become temporary; it then starts out empty.
  EXPECT_TRUE(view->MakeTemp());
  EXPECT_EQ(view->Size(), 0u);
  delete view;
  delete kept;
  // Deleting the detached view must not touch the new bitmap under its old id.
  EXPECT_EQ(BitmapMembers(stored(), reused), Members({5555}));

  // A whole store destroyed under a view: the view never reads it again.
  DatabaseStorage& st = env_.db().GetStorage();
  // A second store on the same database, owned by this test, so that it can be deleted while the
  // view on it lives on.
  Bitmap* other = new Bitmap(st.GetPool(), st.GetDynamicMngr(), kNoSid);
  ASSERT_TRUE(other->IsOk());
  uint64_t oid = other->Create();
  ASSERT_TRUE(other->Set_NoLock(oid, 4096));
  std::unique_ptr<Objects> orphan(new Objects(s_, other, oid));
  EXPECT_EQ(other->ViewCount(), 1u);
  // The store is marked as removed before it is deleted; the view outlives it and has to answer
  // without it.
  other->SetRemoved();  // as type removal takes a store away
  delete other;
  EXPECT_EQ(orphan->Size(), 0u);
  EXPECT_EQ(SetMembers(orphan.get()), Members());
  // The detached view serves as both operands here, so neither side may reach for the deleted
  // store.
  std::unique_ptr<Objects> both(new Objects(s_, orphan.get(), orphan.get(), Objects::Combine::Union));
  EXPECT_EQ(both->Size(), 0u);
  EXPECT_TRUE(orphan->MakeTemp());
  EXPECT_EQ(orphan->Size(), 0u);
}

// The second session belongs to the same database, so only the session tells the operands apart.
// Each operation must refuse such a set before it changes its target or leaves a bitmap behind.
TEST_F(ObjectsTest, OperandsOfAnotherSessionAreRefused) {
  Session* t = env_.NewSession();
  ASSERT_NE(t, nullptr);
  std::unique_ptr<Objects> mine(TempSet(s_, {2000, 3000}));
  std::unique_ptr<Objects> theirs(TempSet(t, {3000, 4000}));
  const char* const kMessage = "The Objects belongs to another session.";
  std::function<bool()> refused[] = {
      [&] { return mine->Copy(theirs.get()) == kNone; },
      [&] { return mine->Union(theirs.get()) == kNone; },
      [&] { return mine->Intersection(theirs.get()) == kNone; },
      [&] { return mine->Difference(theirs.get()) == kNone; },
      [&] { return Objects::Sample(s_, theirs.get(), nullptr, 5) == nullptr; },
      [&] { return Objects::Sample(s_, mine.get(), theirs.get(), 5) == nullptr; },
      [&] { return !Objects::CheckOperand(s_, theirs.get()); },
      [&] {
        // A constructor has no result to return, so the refusal shows in IsOk, and the failed set
        // reads as empty. It is destroyed when the lambda returns, before the bitmaps are counted.
        Objects combined(s_, mine.get(), theirs.get(), Objects::Combine::Union);
        EXPECT_EQ(combined.Size(), 0u);
        return !combined.IsOk();
      },
  };
  // Taken after the set of this session was made, so its bitmap is part of the baseline.
  const uint64_t startBitmaps = temp()->Count();
  int i = 0;
  for (auto& call : refused) {
    SCOPED_TRACE(i++);
    scoped_.log.Clear();
    errno = 0;
    EXPECT_TRUE(call());
    EXPECT_EQ(errno, 20);
    EXPECT_EQ(LastSevere(), kMessage);
    EXPECT_EQ(SetMembers(mine.get()), Members({2000, 3000}));
    EXPECT_EQ(temp()->Count(), startBitmaps);
  }
  errno = 0;
  EXPECT_FALSE(Objects::CheckOperand(s_, nullptr));
  // A null operand has a code of its own, 24, apart from the 20 for a set of another session.
  EXPECT_EQ(errno, 24);
  EXPECT_EQ(mine->Union(nullptr), kNone);
  EXPECT_EQ(errno, 24);
  EXPECT_TRUE(Objects::CheckOperand(s_, mine.get()));
  theirs.reset();
}

TEST_F(ObjectsTest, AFailedStorageStepChangesNothing) {
  // A view of an id the store never handed out: every read of it fails
  // with the store's code 4.
  const uint64_t bad = uint64_t{1} << 30;
  // Making the view does not fail: the bad id comes to light only when an operation reads the
  // bitmap.
  std::unique_ptr<Objects> broken(new Objects(s_, stored(), bad));
  std::unique_ptr<Objects> set(TempSet(s_, {2000, 3000}));
  const uint64_t startBitmaps = temp()->Count();
  const uint64_t bitmap = set->GetBitmap();
  // The bad view appears as target, as operand, as sample source and as exclusion, so that each
  // path meets the failing read. As a target it must remain a view.
  std::function<bool()> failed[] = {
      [&] { return broken->Size() == kNone; },
      [&] { return !broken->MakeTemp() && !broken->IsTemp(); },
      [&] { return broken->Union(broken.get()) == kNone && !broken->IsTemp(); },
      [&] { return broken->GetIterator() == nullptr; },
      [&] { return set->Union(broken.get()) == kNone; },
      [&] { return set->Intersection(broken.get()) == kNone; },
      [&] { return set->Difference(broken.get()) == kNone; },
      [&] { return set->Copy(broken.get()) == kNone; },
      [&] { return Objects::Sample(s_, broken.get(), nullptr, 3) == nullptr; },
      [&] { return Objects::Sample(s_, set.get(), broken.get(), 3) == nullptr; },
      [&] {
        Objects combined(s_, set.get(), broken.get(), Objects::Combine::Intersection);
        return !combined.IsOk() && combined.Size() == 0;
      },
  };
  int i = 0;
  for (auto& call : failed) {
    SCOPED_TRACE(i++);
    errno = 0;
    EXPECT_TRUE(call());
    EXPECT_EQ(errno, 4);
    // The id must be the same as well as the members: a failed operation may not swap in another
    // bitmap, even one with equal content.
    EXPECT_EQ(set->GetBitmap(), bitmap);
    EXPECT_EQ(SetMembers(set.get()), Members({2000, 3000}));
    EXPECT_EQ(temp()->Count(), startBitmaps);
    // The failed GetIterator must not stay counted as open, or it would block later changes of the
    // set.
    EXPECT_EQ(broken->CountIterators(), 0u);
  }
}

TEST_F(ObjectsTest, SampleDrawsASubsetOutsideTheExclusion) {
  const Members all = Range(1024, 20000, 3);
  const uint64_t id = env_.Stored(s_, all);
  Objects source(s_, stored(), id);
  // The step of 6 takes every second member of all, which leaves 3163 of the 6326 to draw from.
  std::unique_ptr<Objects> exclude(TempSet(s_, Range(1024, 20000, 6)));
  const Members excluded = SetMembers(exclude.get());
  for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{100}, uint64_t{1} << 20}) {
    SCOPED_TRACE(n);
    std::unique_ptr<Objects> sample(Objects::Sample(s_, &source, exclude.get(), n));
    ASSERT_NE(sample, nullptr);
    EXPECT_TRUE(sample->IsTemp());
    Members got = SetMembers(sample.get());
    // Only an upper bound is asked for smaller n; the members themselves must come from the source
    // and lie outside the exclusion.
    EXPECT_LE(got.size(), n);
    EXPECT_EQ(Subtract(got, all), Members());
    EXPECT_EQ(Intersect(got, excluded), Members());
    // 2^20 is far more than there are members to draw from, so the sample must be exactly all of
    // them.
    if (n == uint64_t{1} << 20) {
      EXPECT_EQ(got, Subtract(all, excluded));
    }
  }
  std::unique_ptr<Objects> none(new Objects(s_, stored(), kNone));
  std::unique_ptr<Objects> sample(Objects::Sample(s_, none.get(), nullptr, 10));
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(sample->Size(), 0u);
  // A source without a bitmap still gives a real temporary set with a bitmap of its own, only
  // empty.
  EXPECT_NE(sample->GetBitmap(), kNone);
}

TEST_F(ObjectsTest, IteratorsFromAnOidAndSkipping) {
  const uint64_t id = env_.Stored(s_, {2000, 2001, 2040, 70000});
  Objects set(s_, stored(), id);
  // Unlike Next, an iterator starts at from itself when that is a member: 2001 gives 2001, while
  // 2002 gives 2040. A start beyond the last member, or even beyond the highest oid, opens an
  // iterator that has ended already instead of failing.
  struct {
    uint64_t from;
    uint64_t first;
  } cases[] = {{0, 2000}, {2001, 2001}, {2002, 2040}, {2041, 70000}, {70001, kNone},
               {bitmap_block::kMaxOid + 1, kNone}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.from);
    std::unique_ptr<Objects::Iterator> it(set.OpenIterator(c.from));
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(it->Current(), c.first);
    EXPECT_EQ(it->HasNext(), c.first != kNone);
  }
  std::unique_ptr<Objects::Iterator> it(set.GetIterator());
  // Skips 2000, 2001 and 2040, which leaves 70000. The result is the number really skipped, so it
  // is 0 once the end is reached.
  EXPECT_EQ(it->Skip(3), 3u);
  EXPECT_EQ(it->Next(), 70000u);
  EXPECT_EQ(it->Skip(5), 0u);
  EXPECT_EQ(it->Next(), kNone);
  EXPECT_EQ(it->Next(), kNone);
}

TEST_F(ObjectsTest, AnIteratorOfATemporarySetFollowsItsChanges) {
  std::unique_ptr<Objects> set(TempSet(s_, Range(1024, 200000, 2)));
  Bitmap* t = set->GetStore();
  const uint64_t id = set->GetBitmap();
  std::unique_ptr<Objects::Iterator> it(set->GetIterator());
  Members seen;
  uint64_t last = 0;
  // Remove what lies ahead, add before and after, and grow the bitmap's
  // blocks far beyond where the cursor is.
  for (int step = 0; it->HasNext(); ++step) {
    uint64_t x = it->Next();
    ASSERT_GT(x, last);
    // Tested right after the yield and before the edits of this step, so the oid must be a member
    // at that moment.
    ASSERT_TRUE(t->Test_NoLock(id, x)) << x << " yielded but not a member";
    seen.insert(x);
    last = x;
    // At the first step, with x = 1024, this removes 1026 ahead of the cursor, adds 1025 just
    // ahead and 1023 behind it.
    if (step % 100 == 0) {
      t->Reset_NoLock(id, x + 2);
      t->Set_NoLock(id, x + 1);
      t->Set_NoLock(id, x - 1);
      // These oids lie ahead too, so the walk reaches them later. Every 100 yields add at most 65
      // members ahead, the 64 here and x + 1, so the walk gains on them and comes to an end.
      for (uint64_t y = 0; y < 64; ++y) t->Set_NoLock(id, 400000 + step * 64 + y * 33);
    }
  }
  Members now = BitmapMembers(t, id);
  // Every member that never left is seen; nothing seen was added behind.
  for (uint64_t x : Range(1024, 200000, 2)) {
    if (now.count(x)) {
      EXPECT_TRUE(seen.count(x)) << x;
    }
  }
  // An even oid passes whatever became of it, so the check bears on the odd ones, which were added
  // during the walk and must still be members.
  for (uint64_t x : seen) EXPECT_TRUE(now.count(x) || (x - 1024) % 2 == 0) << x;
}

// ---- call tracing ---------------------------------------------------------------

class ObjectsTraceTest : public tracetest::TraceTest {
 protected:
  kuvtest::ObjectsDb env_;
};

TEST_F(ObjectsTraceTest, SetOperationsRecordTheirNumbers) {
  ASSERT_TRUE(env_.ok());
  Session* s = env_.NewSession();
  ASSERT_NE(s, nullptr);
  const uint64_t id = env_.Stored(s, {2000, 3000});
  const std::string path = Path("objects.trace");
  // Tracing is switched on only after the session and the stored bitmap exist, so the file starts
  // with the first constructor below. The mode asks for a record at the begin and at the return of
  // each call.
  _gTraceGroup = trace::kGroupObjects;
  _gTraceFunctionMode = trace::kModeBoth;
  Open(path);

  // The order of these calls is the order of records compared below; adding or moving one shifts
  // the numbers in the string and the indexes into calls.
  Objects* a = new Objects(s);
  Objects* v = new Objects(s, env_.stored(), id);
  Objects* c = new Objects(s, a, v, Objects::Combine::Difference);
  uint64_t next = 0;
  v->Next(2000, next, true);
  a->Copy(v);
  a->Union(v);
  a->Intersection(v);
  a->Difference(v);
  a->Clear();
  v->MakeTemp();
  Objects::Iterator* it = v->GetIterator();
  delete it;
  Objects* sample = Objects::Sample(s, v, nullptr, 1);
  delete sample;
  delete c;
  delete v;
  delete a;
  // The trace is closed before it is decoded; the deletes above are still part of it.
  KUVTRACE_Close();

  tracetest::TraceFile f = tracetest::DecodeFile(path);
  ASSERT_TRUE(f.ok) << f.error;
  std::string order;
  std::vector<const tracetest::TraceRecord*> calls;
  for (const tracetest::TraceRecord& r : f.records) {
    if (r.type == trace::kBeginRecord) {
      order += " B" + std::to_string(r.function);
    } else if (r.type == trace::kReturnRecord) {
      order += " X";
    } else {
      // Other record types are left out of order and calls alike, so the indexes below count begin
      // and return records only.
      continue;
    }
    calls.push_back(&r);
  }
  // Sample records its set's constructor inside its own pair.
  EXPECT_EQ(order,
            " B50 X B51 X B53 X B58 X B60 X B64 X B65 X B66 X B62 X B63 X B70 X B73 B51 X X"
            " B54 X B54 X B54 X B54 X");
  ASSERT_EQ(calls.size(), 34u);
  auto ptr = [](const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); };
  // Up to Sample the pairs do not nest, so call number p, counted from 0, begins at index 2p and
  // returns at 2p + 1: the view's constructor at 2 and 3, Next at 6 and 7.
  auto values = [&](size_t i) { return calls[i]->values; };
  // The view's constructor: set, session, store, bitmap.
  ASSERT_EQ(values(2).size(), 4u);
  EXPECT_EQ(values(2)[0].number, ptr(v));
  // The cast comes before the conversion to a number because a base class may lie at another
  // address than the whole object.
  EXPECT_EQ(values(2)[1].number, ptr(static_cast<ObjectsManager*>(s)));
  EXPECT_EQ(values(2)[2].number, ptr(env_.stored()));
  EXPECT_EQ(values(2)[3].number, id);
  // The combining constructor ends with the operation code.
  ASSERT_EQ(values(4).size(), 5u);
  EXPECT_EQ(values(4)[4].code, KUVTRACE_U32);
  EXPECT_EQ(values(4)[4].number, 2u);
  // Next: from, the address of next, mustContain; then result and next.
  ASSERT_EQ(values(6).size(), 4u);
  EXPECT_EQ(values(6)[1].number, 2000u);
  EXPECT_EQ(values(6)[2].number, ptr(&next));
  EXPECT_EQ(values(6)[3].number, 1u);
  ASSERT_EQ(values(7).size(), 2u);
  EXPECT_EQ(values(7)[0].number, 1u);
  // The member after 2000, written by the call and therefore found in the return record.
  EXPECT_EQ(values(7)[1].number, 3000u);
  // Copy returns the size, the iterator its pointer, Sample its set.
  EXPECT_EQ(values(9)[0].number, 2u);
  EXPECT_EQ(values(21)[0].number, ptr(it));
  ASSERT_EQ(values(22).size(), 4u);
  EXPECT_EQ(values(22)[3].number, 1u);
  // The constructor inside Sample takes records 23 and 24, so the return of Sample itself is 25
  // and not 23.
  EXPECT_EQ(values(25)[0].number, ptr(sample));
}

}  // namespace
}  // namespace kuvcore
