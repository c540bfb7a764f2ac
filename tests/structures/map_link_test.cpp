// Text links against a std::map model: random rewrites, appends, null sets
// and removals written and read in random chunk sizes, with the pool's
// structural check and a reopen through two frames after each phase;
// blocks reused under churn; a link removed with its storage; a damaged
// header; and a database file shared by both builds.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>

#include "core/base/record.h"
#include "index/file_round_trip.h"
#include "storage/db_env.h"
#include "structures/text_env.h"

namespace kuvtest {
namespace {

// 1-, 2-, 3- and 4-byte characters, surrogates among them.
std::u32string RandomText(std::mt19937& rng, size_t n) {
  // The two tables are read in parallel: class k covers kFirst[k] up to kFirst[k] + kSpan[k] - 1.
  // Class 1 runs from 0xA0 to 0x79F, all two bytes in UTF-8, and class 3 is exactly the
  // surrogates, 0xD800 to 0xDFFF. No class contains the zero character.
  static const char32_t kFirst[] = {0x20, 0xA0, 0x800, 0xD800, 0xE000, 0x10000};
  static const char32_t kSpan[] = {0x5F, 0x700, 0x5000, 0x800, 0x1000, 0x10000};
  std::u32string s;
  for (size_t i = 0; i < n; ++i) {
    int k = static_cast<int>(rng() % 6);
    s.push_back(kFirst[k] + rng() % kSpan[k]);
  }
  return s;
}

class MapLinkModel {
 public:
  // The fixed seed makes each run repeat the same steps, so a failure can be reproduced.
  MapLinkModel() : e(2), rng(11) {}

  // Only 40 oids, 1024 to 1063, so that steps often hit texts already there; the loop in Compare
  // must cover the same range.
  uint64_t Oid() { return 1024 + rng() % 40; }
  size_t Piece() { return 1 + rng() % 300; }

  // An ASSERT here leaves only this method, so the caller has to check HasFatalFailure after each
  // step.
  void Step() {
    uint64_t oid = Oid();
    Value v;
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2:
      case 3: {  // rewrite
        // The length may be 0: an empty text is still a text, counted by the link and distinct
        // from null.
        std::u32string t = RandomText(rng, rng() % 1500);
        ASSERT_TRUE(e.Put(oid, t, false, Piece()));
        model[oid] = t;
        break;
      }
      case 4:
      case 5:
      case 6: {  // append, refused without a text
        std::u32string t = RandomText(rng, rng() % 400);
        auto s = e.Bind(oid, Stream::kAppend);
        ASSERT_EQ(model.count(oid) == 1, s != nullptr);
        if (s == nullptr) return;
        ASSERT_TRUE(e.Write(*s, t, Piece()));
        model[oid] += t;
        break;
      }
      case 7:
      case 8:  // null set
        // Setting null succeeds only where a text was held, just as erase returns 1 only for a
        // known oid.
        ASSERT_EQ(model.erase(oid) == 1, e.link->Set(v, oid));
        break;
      default: {  // read one text back in pieces
        unsigned piece = static_cast<unsigned>(Piece());
        auto it = model.find(oid);
        ASSERT_TRUE((it == model.end() ? U"<null>" : it->second) == e.Get(oid, piece)) << oid;
      }
    }
  }

  void Compare() {
    // The count catches texts under oids the loop below does not visit.
    ASSERT_EQ(model.size(), e.link->Count());
    for (uint64_t oid = 1024; oid < 1064; ++oid) {
      auto it = model.find(oid);
      ASSERT_TRUE((it == model.end() ? U"<null>" : it->second) == e.Get(oid, 257)) << oid;
    }
    e.ExpectSound();
  }

  TextEnv e;
  std::mt19937 rng;
  std::map<uint64_t, std::u32string> model;
};

TEST(MapLinkTest, RandomOperationsAgainstAModel) {
  MapLinkModel m;
  for (int phase = 0; phase < 6; ++phase) {
    SCOPED_TRACE(phase);
    for (int i = 0; i < 250; ++i) {
      m.Step();
      if (HasFatalFailure()) return;
    }
    // Comparing before and after the reopen tells a wrong result in the running link from one lost
    // in storage.
    m.Compare();
    m.e.Reopen();
    m.Compare();
  }
}

TEST(MapLinkTest, ChurnReusesFreedBlocks) {
  TextEnv e(2);
  std::mt19937 rng(5);
  std::map<uint64_t, size_t> length;
  for (uint64_t oid = 1024; oid < 1074; ++oid) {
    // The length of each oid stays fixed for the whole test, so every later rewrite needs as much
    // room as the text it replaces.
    length[oid] = rng() % 3000;
    ASSERT_TRUE(e.Put(oid, RandomText(rng, length[oid])));
  }
  const uint64_t settled = e.link->Allocated();
  for (int i = 0; i < 3000; ++i) {
    uint64_t oid = 1024 + rng() % 50;
    if (rng() % 3 == 0) {
      Value null;
      // The oid is refilled below in the same pass, so a text is always there to drop and the call
      // must succeed.
      ASSERT_TRUE(e.link->Set(null, oid));
    }
    ASSERT_TRUE(e.Put(oid, RandomText(rng, length[oid]), false, 1 + rng() % 300));
  }
  EXPECT_EQ(settled, e.link->Allocated());
  e.ExpectSound();
}

TEST(MapLinkTest, RemovedLinkGivesBackItsStorage) {
  TextEnv e;
  ASSERT_TRUE(e.Put(1024, std::u32string(5000, U'x')));
  const uint32_t records = e.mngr.CountRecords();
  MapLink* link = new MapLink(e.env.pool.get(), kuvcore::kTextType, &e.mngr, kuvcore::kNoSid);
  ASSERT_TRUE(link->IsOk());
  EXPECT_GT(e.mngr.CountRecords(), records);
  // Marks the link so that its records are given back by the time it is deleted; the first link in
  // the same manager must keep its text.
  link->SetRemoved();
  delete link;
  EXPECT_EQ(records, e.mngr.CountRecords());
  EXPECT_EQ(std::u32string(5000, U'x'), e.Get(1024));
}

TEST(MapLinkTest, HeaderWithoutPoolIsDamaged) {
  TextEnv e;
  LogCapture log;
  uint64_t sid = e.mngr.Alloc(MapLink::kHeaderBytes);
  kuvcore::Extent* lock = nullptr;
  // Writes the header by hand with no sid in its first eight bytes, and unlocks it before the link
  // opens it.
  kuvcore::rec::StoreU64(e.mngr.Lock(sid, lock), 0, kuvcore::kNoSid);
  e.mngr.Unlock(lock);
  MapLink link(e.env.pool.get(), kuvcore::kTextType, &e.mngr, sid);
  EXPECT_FALSE(link.IsOk());
  EXPECT_EQ(4, errno);
  EXPECT_TRUE(log.HasSevere());
  // The same header is a sound link of another data type.
  MapLink other(e.env.pool.get(), kuvcore::kIntType, &e.mngr, sid);
  EXPECT_TRUE(other.IsOk());
}

// ---- in a database file, and across the builds -----------------------------

const char* const kFixture = "map_link.kuv";

std::u32string TextOf(uint64_t i) {
  // Verify rebuilds the text from i alone. The standard fixes the output of mt19937 and RandomText
  // uses plain modulo, so other builds get the same text.
  std::mt19937 rng(static_cast<uint32_t>(i));
  return RandomText(rng, i * 37 % 900);
}

void Populate(TestDb& db) {
  MapLink link(db.pool(), kuvcore::kTextType, db.dynamic(), kuvcore::kNoSid);
  ASSERT_TRUE(link.IsOk());
  for (uint64_t i = 0; i < 120; ++i) {
    TextStream s(Stream::kRewrite);
    Value v;
    v.SetTextStream(&s);
    // Set binds the stream to the oid, so it must come before Write.
    ASSERT_TRUE(link.Set(v, 1024 + i));
    std::wstring w = W(TextOf(i));
    ASSERT_TRUE(s.Write(w.data(), static_cast<unsigned>(w.size())));
  }
  Value null;
  for (uint64_t i = 0; i < 120; i += 9) ASSERT_TRUE(link.Set(null, 1024 + i));
  // The graph root field of the file header carries the link's sid over to Verify.
  db.header()->SetGraphRoot(link.GetSid());
}

void Verify(TestDb& db) {
  MapLink link(db.pool(), kuvcore::kTextType, db.dynamic(), db.header()->GetGraphRoot());
  ASSERT_TRUE(link.IsOk());
  std::string why;
  ASSERT_TRUE(link.GetStore()->Check(&why)) << why;
  // The multiples of 9 from 0 to 117 are 14 oids set to null, which leaves 106.
  EXPECT_EQ(120u - 14u, link.Count());
  for (uint64_t i = 0; i < 120; ++i) {
    Value v;
    ASSERT_TRUE(link.Get(v, 1024 + i));
    ASSERT_EQ(i % 9 == 0, v.IsNull()) << i;
    if (v.IsNull()) continue;
    // The caller owns the stream taken from the value, so it is deleted on each pass.
    std::unique_ptr<TextStream> s(v.GetTextStream());
    ASSERT_TRUE(TextOf(i) == TextEnv::ReadAll(*s, 100)) << i;
  }
}

KUV_FILE_ROUND_TRIP_TESTS(MapLinkFileTest, kFixture)

}  // namespace
}  // namespace kuvtest
