// Bitmap store change count: every writing operation raises the count of the
// store it writes, and no reading operation raises any store's count.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "index/bitmap_test_env.h"

namespace kuvtest {
namespace {

// Two stores sharing one pool: a holds bitmaps small (level 0) and big
// (level 2), b one bitmap that reads and combinations use as operand.
struct TwoStores {
  // Both stores are built over the pool and manager of env, so env must be declared before other:
  // it is constructed first and destroyed last.
  TwoStores() : env(64), other(new Bitmap(env.GetPool(), env.GetMngr(), kuvcore::kNoSid)) {
    small = env.bm->Create();
    env.bm->Set_NoLock(small, 4096);
    Model m;
    // Oids 64 apart land in clusters 0, 2, 4 and so on, so each of the 12000 elements needs its
    // own pair; 7 is held, while 5 shares its cluster but is not.
    for (uint64_t i = 0; i < 12000; ++i) m.insert(i * 64 + 7);
    big = FromModel(env.bm.get(), m);
    // 7 and 71 are also in big, so the in-place difference has elements to remove and FindCommon
    // has a match to find.
    operand = FromModel(other.get(), {7, 71, 4096, 300000});
  }
  BitmapEnv env;
  std::unique_ptr<Bitmap> other;
  uint64_t small, big, operand;
};

struct Case {
  const char* name;
  std::function<void(TwoStores&)> run;
  // False is checked as strictly as true: the count must then stay exactly as it was.
  bool writesA;  // raises store a's count
  bool writesB;  // raises store b's count
};

TEST(BitmapChangesTest, WritesRaiseTheirStoreReadsRaiseNone) {
  using CB = std::function<void(TwoStores&)>;
  const std::vector<Case> cases = {
      {"Create", CB([](TwoStores& t) { t.env.bm->Create(); }), true, false},
      {"Destroy", CB([](TwoStores& t) { t.env.bm->Destroy_NoLock(t.small); }), true, false},
      {"Set new", CB([](TwoStores& t) { t.env.bm->Set_NoLock(t.big, 5); }), true, false},
      {"Set held", CB([](TwoStores& t) { t.env.bm->Set_NoLock(t.big, 7); }), true, false},
      {"Reset", CB([](TwoStores& t) { t.env.bm->Reset_NoLock(t.big, 7); }), true, false},
      {"AddCluster", CB([](TwoStores& t) { t.env.bm->AddCluster_NoLock(t.big, 3, 6); }), true, false},
      {"SetCluster", CB([](TwoStores& t) { t.env.bm->SetCluster(t.big, 0, 0); }), true, false},
      {"UnionCluster", CB([](TwoStores& t) { t.env.bm->UnionCluster(t.small, 1, 1); }), true, false},
      {"Combine in place",
       CB([](TwoStores& t) { t.env.bm->Combine(Bitmap::kDifference, t.big, t.other.get(), t.operand); }),
       true, false},
      {"Combine into a",
       CB([](TwoStores& t) {
         // Both operands come from b, yet only a may change, because the new bitmap is created in
         // the store the call is made on.
         uint64_t id;
         t.env.bm->Combine(Bitmap::kUnion, t.other.get(), t.operand, t.other.get(), t.operand, id);
       }),
       true, false},
      {"Copy into b", CB([](TwoStores& t) { t.env.bm->Copy(t.big, t.other.get()); }), false, true},
      {"Copy onto b's bitmap", CB([](TwoStores& t) { t.env.bm->Copy(t.big, t.other.get(), t.operand); }),
       false, true},
      {"Sample into b",
       CB([](TwoStores& t) {
         uint64_t id;
         t.other->Sample(t.env.bm.get(), t.big, nullptr, 0, id, 10);
       }),
       false, true},
      {"Clear a node",
       CB([](TwoStores& t) {
         kuvcore::Extent* e;
         // The extent filled in here is what UnpinNode takes to release the node, so it must be
         // kept until after Clear.
         Bitmap::Node* n = t.env.bm->PinNode(t.big, true, e);
         t.env.bm->Clear(n);
         t.env.bm->UnpinNode(e);
       }),
       true, false},
      {"Test, Count, Min, Max, Next",
       CB([](TwoStores& t) {
         int status;
         t.env.bm->Test_NoLock(t.big, 7);
         t.env.bm->Count(t.big);
         t.env.bm->Min_NoLock(t.big);
         t.env.bm->Max_NoLock(t.big);
         t.env.bm->Next(t.big, 7, true, status);
         t.env.bm->Check(t.big);
       }),
       false, false},
      {"Walks and FindCommon",
       CB([](TwoStores& t) {
         Elements(t.env.bm.get(), t.big);
         // Oid 4000 lies in cluster 125, which big lacks, so the walk has to move on to cluster
         // 126, whose element is 4039.
         Bitmap::Clusters c(t.env.bm.get(), t.big, 4000, false);
         uint32_t bits;
         // One step leaves the walk unfinished; c is destroyed when the lambda returns, before the
         // counts are compared.
         c.Next_NoLock(bits);
         t.env.bm->FindCommon(t.big, t.other.get(), t.operand);
       }),
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh stores for each case, since some cases destroy or alter the bitmaps others rely on.
    TwoStores t;
    // Taken after the constructor's own writes, so only the case itself can move the counts.
    const uint64_t a0 = t.env.bm->Changes(), b0 = t.other->Changes();
    c.run(t);
    // Only whether the count moved is compared, so an operation may raise it by more than one.
    EXPECT_EQ(t.env.bm->Changes() != a0, c.writesA);
    EXPECT_EQ(t.other->Changes() != b0, c.writesB);
  }
}

}  // namespace
}  // namespace kuvtest
