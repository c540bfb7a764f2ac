// Allocation failure inside object-set operations: each operation runs with
// its n-th allocation failing, for n = 0, 1, 2, ... until it runs clean, on
// a fresh database each time (so that every run needs the same new
// extents). A failed operation reports it with a code and leaves its set as
// it was, with no bitmap left behind in the temporary store; a run that
// succeeds despite a failed allocation gives the right members.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "common/failing_alloc.h"
#include "graph/objects_env.h"

namespace kuvcore {
namespace {

using kuvtest::BitmapMembers;
using kuvtest::Members;
using kuvtest::SetMembers;
namespace failing = kuvtest::failing_alloc;

constexpr uint64_t kNone = Bitmap::kNone;

Members Random(size_t n, uint64_t seed, uint64_t span) {
  std::mt19937_64 rng(seed);
  Members m;
  while (m.size() < n) m.insert(1024 + rng() % span);
  return m;
}

// The sets of one run, on a fresh database: a temporary target, and the
// operand both as a temporary set and as a view of a stored bitmap.
struct Fresh {
  Fresh(const Members& target_members, const Members& operand) : s(env.NewSession()) {
    EXPECT_NE(s, nullptr);
    target.reset(kuvtest::TempSet(s, target_members));
    other.reset(kuvtest::TempSet(s, operand));
    view.reset(new Objects(s, env.stored(), env.Stored(s, operand)));
  }
  kuvtest::ObjectsDb env;
  Session* s;
  std::unique_ptr<Objects> target, other, view;
};

Members Unite(const Members& a, const Members& b) {
  Members r = a;
  r.insert(b.begin(), b.end());
  return r;
}
Members Subtract(const Members& a, const Members& b) {
  Members r;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(r, r.end()));
  return r;
}
Members Intersect(const Members& a, const Members& b) {
  Members r;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(r, r.end()));
  return r;
}

TEST(ObjectsMemoryTest, AFailedAllocationChangesNothing) {
  // Large enough that results need new extents. The small operand is new
  // to its target almost everywhere; with these draws its in-place union
  // outgrows a block of the target's tree part way through, so a failure
  // there must put back the clusters already written.
  const Members a = Random(12000, 1, uint64_t{1} << 22);
  const Members b = Random(12000, 2, uint64_t{1} << 22);
  const Members big = Random(60000, 1, uint64_t{1} << 26);
  const Members small = Random(1800, 3, uint64_t{1} << 26);
  const Members few = Random(300, 4, uint64_t{1} << 22);
  // Each case changes the target (or the view) and says whether it worked;
  // expected is what it then holds. Cases that write in place only never
  // need room they did not have, so they may meet no failure at all.
  struct Case {
    const char* name;
    const Members& target;
    const Members& operand;
    std::function<bool(Fresh&)> call;
    Members expected;
    bool onView;
    bool inPlaceOnly;
  };
  const Case cases[] = {
      {"union", a, b, [](Fresh& r) { return r.target->Union(r.other.get()) != kNone; },
       Unite(a, b), false, false},
      {"small union", big, small, [](Fresh& r) { return r.target->Union(r.other.get()) != kNone; },
       Unite(big, small), false, false},
      {"small difference", big, small,
       [](Fresh& r) { return r.target->Difference(r.other.get()) != kNone; }, Subtract(big, small),
       false, true},
      {"difference", a, b, [](Fresh& r) { return r.target->Difference(r.view.get()) != kNone; },
       Subtract(a, b), false, false},
      {"intersection", a, b,
       [](Fresh& r) { return r.target->Intersection(r.view.get()) != kNone; }, Intersect(a, b),
       false, true},
      {"copy", a, b, [](Fresh& r) { return r.target->Copy(r.view.get()) != kNone; }, b, false,
       false},
      {"clear", a, b, [](Fresh& r) { return r.target->Clear(); }, Members(), false, true},
      {"copy on first change", a, b, [](Fresh& r) { return r.view->MakeTemp(); }, b, true, false},
      {"view union", a, b, [](Fresh& r) { return r.view->Union(r.target.get()) != kNone; },
       Unite(a, b), true, false},
      {"view small union", few, b,
       [](Fresh& r) { return r.view->Union(r.target.get()) != kNone; }, Unite(b, few), true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int failures = 0;
    for (long n = 0;; ++n) {
      ASSERT_LT(n, 2000) << "never ran clean";
      Fresh r(c.target, c.operand);
      Objects* set = c.onView ? r.view.get() : r.target.get();
      const Members& before = c.onView ? c.operand : c.target;
      const uint64_t bitmap = set->GetBitmap();
      const bool temporary = set->IsTemp();
      const uint64_t bitmaps = r.s->GetTempBitmap()->Count();
      errno = 0;
      failing::Arm(n);
      bool ok = c.call(r);
      failing::Disarm();
      bool fired = failing::Fired();
      if (!ok) {
        ++failures;
        EXPECT_TRUE(fired) << "failed without a failed allocation";
        EXPECT_EQ(errno, 36);
        EXPECT_EQ(set->GetBitmap(), bitmap);
        EXPECT_EQ(set->IsTemp(), temporary);
        EXPECT_EQ(r.s->GetTempBitmap()->Count(), bitmaps) << "a bitmap left behind";
        ASSERT_EQ(SetMembers(set), before) << "allocation " << n;
        continue;
      }
      ASSERT_EQ(SetMembers(set), c.expected) << "allocation " << n;
      if (!fired) break;
    }
    if (!c.inPlaceOnly) {
      EXPECT_GT(failures, 0) << "no allocation to fail: the case tests nothing";
    }
  }
}

// The constructors and Sample: a failed one gives a failed set (freed by
// its caller) or none, and leaves no bitmap behind.
TEST(ObjectsMemoryTest, AFailedNewSetLeavesNothingBehind) {
  const Members a = Random(12000, 1, uint64_t{1} << 22);
  const Members b = Random(12000, 2, uint64_t{1} << 22);
  const Members small = Random(300, 3, uint64_t{1} << 22);
  // The union of a view with a temporary set, the same with a much smaller
  // one (a copy changed in place), a sample and an empty set.
  for (int form = 0; form < 4; ++form) {
    SCOPED_TRACE(form);
    int failures = 0;
    for (long n = 0;; ++n) {
      ASSERT_LT(n, 2000) << "never ran clean";
      Fresh r(form == 1 ? small : a, b);
      const uint64_t bitmaps = r.s->GetTempBitmap()->Count();
      const uint32_t sets = r.s->CountObjects();
      failing::Arm(n);
      Objects* made = nullptr;
      bool ok;
      if (form <= 1) {
        made = new (std::nothrow) Objects(r.s, r.target.get(), r.view.get(), Objects::Combine::Union);
        ok = made != nullptr && made->IsOk();
      } else if (form == 2) {
        made = Objects::Sample(r.s, r.view.get(), r.target.get(), 5000);
        ok = made != nullptr;
      } else {
        made = new (std::nothrow) Objects(r.s);
        ok = made != nullptr && made->IsOk();
      }
      failing::Disarm();
      bool fired = failing::Fired();
      if (ok) {
        Members got = SetMembers(made);
        const Members expected[] = {Unite(a, b), Unite(small, b), Members(), Members()};
        if (form == 2) {
          EXPECT_EQ(got.size(), 5000u);
        } else {
          EXPECT_EQ(got, expected[form]);
        }
      } else {
        ++failures;
        EXPECT_TRUE(fired);
        if (made != nullptr) {
          EXPECT_EQ(made->Size(), 0u);
        }
      }
      delete made;
      EXPECT_EQ(r.s->CountObjects(), sets);
      EXPECT_EQ(r.s->GetTempBitmap()->Count(), bitmaps) << "a bitmap left behind";
      if (ok && !fired) break;
    }
    EXPECT_GT(failures, 0);
  }
}

}  // namespace
}  // namespace kuvcore
