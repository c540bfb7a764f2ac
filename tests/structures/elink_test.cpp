// Edge links: random sets and resets against a std::map of std::sets with
// the relation reopened through two frames, the set operations' edge
// cases and refusals, walking a set while its members are removed, storage
// failures, the format-9 count upgrade, and backup and restore (the text,
// the round trip and malformed documents).
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/base/record.h"
#include "core/index/bitmap_block.h"
#include "core/structures/elink.h"
#include "structures/structures_env.h"

namespace kuvtest {
namespace {

using kuvcore::Bitmap;
using kuvcore::ELink;
using kuvcore::kNoSid;
using Relation = std::map<uint64_t, std::set<uint64_t>>;

const uint64_t kMaxOid = kuvcore::bitmap_block::kMaxOid;

class ELinkTest : public ::testing::Test {
 protected:
  ELinkTest() { Open(kNoSid); }
  ~ELinkTest() override { link_.reset(); }

  void Open(uint64_t sid) {
    link_.reset(new ELink(db_.pool(), &db_.mngr, sid));
    ASSERT_TRUE(link_->IsOk());
  }
  void Reopen() {
    uint64_t sid = link_->GetSid();
    link_.reset();
    db_.env.Reopen();
    Open(sid);
  }
  std::vector<uint64_t> Walk(uint64_t key) {
    std::vector<uint64_t> out;
    ELink::Iterator it(link_.get(), key);
    for (uint64_t m = it.Current(); m != Bitmap::kNone; m = it.Next()) out.push_back(m);
    EXPECT_FALSE(it.Failed());
    return out;
  }
  // Every key's set, the pair count and one bitmap per key.
  void ExpectEqual(const Relation& model) {
    uint64_t pairs = 0;
    for (const auto& kv : model) {
      SCOPED_TRACE(kv.first);
      uint64_t count = 99;
      uint64_t id = link_->GetBitmap(kv.first, &count);
      ASSERT_NE(Bitmap::kNone, id);
      EXPECT_EQ(kv.second.size(), count);
      EXPECT_EQ(std::vector<uint64_t>(kv.second.begin(), kv.second.end()), Walk(kv.first));
      uint64_t first = 0;
      ASSERT_TRUE(link_->Exists(kv.first, &first));
      EXPECT_EQ(kv.second.empty() ? Bitmap::kNone : *kv.second.begin(), first);
      pairs += kv.second.size();
    }
    EXPECT_EQ(pairs, link_->Count());
    EXPECT_EQ(model.size(), link_->GetBitmapStore()->Count());
    EXPECT_EQ(model.size(), link_->GetKeyTree()->Count());
  }
  std::string Backup() {
    return WriteMember(dir_.File("out.gz"), L"tails", false, [&](SerializeOut* out) { link_->Backup(out); });
  }

  TempDir dir_;
  MemDb db_;
  std::unique_ptr<ELink> link_;
};

TEST_F(ELinkTest, RandomSetsAndResetsMatchTheModelAcrossReopens) {
  std::mt19937_64 rng(7);
  Relation model;
  // Few keys and members, so that repeats, loops and emptied sets are
  // common; some keys are far apart and some sets reach cluster size.
  auto key = [&]() { return 1024 + rng() % 40 + (rng() % 4 == 0 ? uint64_t{1} << 36 : 0); };
  auto member = [&]() { return 1024 + rng() % 3000; };
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 3000; ++i) {
      uint64_t k = key();
      if (rng() % 3 != 0) {
        uint64_t m = rng() % 8 == 0 ? k : member();  // loops
        ASSERT_TRUE(link_->Set(k, m));
        model[k].insert(m);
      } else {
        uint64_t m = member();
        auto it = model.find(k);
        if (it != model.end() && !it->second.empty() && rng() % 2 == 0) m = *it->second.begin();
        errno = 0;
        EXPECT_EQ(it != model.end(), link_->Reset(m, k));
        if (it == model.end()) {
          EXPECT_EQ(0, errno);
        } else {
          it->second.erase(m);
        }
      }
    }
    ASSERT_NO_FATAL_FAILURE(ExpectEqual(model));
    Reopen();
    ASSERT_NO_FATAL_FAILURE(ExpectEqual(model));
  }
}

TEST_F(ELinkTest, SetOperationEdgeCases) {
  // Key 0: nothing stored.
  EXPECT_TRUE(link_->Set(0, 2048));
  EXPECT_EQ(Bitmap::kNone, link_->GetBitmap(0, nullptr));
  EXPECT_EQ(0u, link_->GetKeyTree()->Count());
  // A repeated pair counts once.
  ASSERT_TRUE(link_->Set(1024, 2048));
  ASSERT_TRUE(link_->Set(1024, 2048));
  EXPECT_EQ(1u, link_->Count());
  // Resetting a member the set lacks: true, nothing changes.
  EXPECT_TRUE(link_->Reset(4096, 1024));
  EXPECT_EQ(1u, link_->Count());
  // Absent keys: false with errno 0, first left alone, no count.
  uint64_t first = 77, count = 77;
  errno = 5;
  EXPECT_FALSE(link_->Reset(2048, 1025));
  EXPECT_EQ(0, errno);
  EXPECT_FALSE(link_->Exists(1025, &first));
  EXPECT_EQ(77u, first);
  EXPECT_EQ(Bitmap::kNone, link_->GetBitmap(1025, &count));
  EXPECT_EQ(0u, count);
  // The emptied key keeps its bitmap and is written as an empty array.
  uint64_t id = link_->GetBitmap(1024, nullptr);
  ASSERT_TRUE(link_->Reset(2048, 1024));
  EXPECT_EQ(id, link_->GetBitmap(1024, &count));
  EXPECT_EQ(0u, count);
  ASSERT_TRUE(link_->Exists(1024, &first));
  EXPECT_EQ(Bitmap::kNone, first);
  EXPECT_TRUE(Walk(1024).empty());
  EXPECT_EQ("{\"tails\":{\"400\":[]}}", Backup());
}

TEST_F(ELinkTest, SetRefusesKeysAndMembersThatAreNoOids) {
  const struct {
    uint64_t key, member;
  } cases[] = {{1, 2048}, {1023, 2048}, {kMaxOid + 1, 2048}, {uint64_t{1} << 63, 2048}, {1024, kMaxOid + 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    errno = 0;
    EXPECT_FALSE(link_->Set(c.key, c.member));
    EXPECT_EQ(12, errno);
  }
  EXPECT_EQ(0u, link_->GetKeyTree()->Count());
  EXPECT_EQ(0u, link_->GetBitmapStore()->Count());
  EXPECT_TRUE(link_->Set(kMaxOid, kMaxOid));
  EXPECT_TRUE(link_->Exists(kMaxOid, nullptr));
}

TEST_F(ELinkTest, IteratorWalksASetWhileItsMembersAreReset) {
  // Node removal walks a node's edges and drops each one from the set
  // being walked; clusters of several levels so that blocks are shared.
  std::set<uint64_t> members;
  for (uint64_t m = 1024; m < 200000; m += 7) members.insert(m);
  for (uint64_t m : members) ASSERT_TRUE(link_->Set(5000, m));
  std::vector<uint64_t> seen;
  {
    ELink::Iterator it(link_.get(), 5000);
    ASSERT_NE(nullptr, it.GetBitmapIterator());
    for (uint64_t m = it.Current(); m != Bitmap::kNone; m = it.Next()) {
      seen.push_back(m);
      ASSERT_TRUE(link_->Reset(m, 5000));
    }
    EXPECT_FALSE(it.Failed());
  }
  EXPECT_EQ(std::vector<uint64_t>(members.begin(), members.end()), seen);
  EXPECT_EQ(0u, link_->Count());
  ELink::Iterator none(link_.get(), 6000);
  EXPECT_EQ(nullptr, none.GetBitmapIterator());
  EXPECT_EQ(Bitmap::kNone, none.Current());
  EXPECT_FALSE(none.Failed());
}

TEST_F(ELinkTest, StorageFailuresAreReportedNotTakenForAbsence) {
  for (uint64_t k = 1024; k < 1024 + 3000; ++k) ASSERT_TRUE(link_->Set(k, k * 3));
  uint64_t sid = link_->GetSid();
  link_.reset();
  db_.env.Reopen();
  db_.env.data.fail_reads = true;
  Open(sid);
  errno = 0;
  EXPECT_FALSE(link_->Set(2000, 7000));
  EXPECT_NE(0, errno);
  errno = 0;
  EXPECT_FALSE(link_->Reset(6000, 2000));
  EXPECT_NE(0, errno);
  errno = 0;
  EXPECT_EQ(Bitmap::kNone, link_->GetBitmap(2000, nullptr));
  EXPECT_NE(0, errno);
  errno = 0;
  EXPECT_FALSE(link_->Exists(2000, nullptr));
  EXPECT_NE(0, errno);
  errno = 0;
  ELink::Iterator it(link_.get(), 2000);
  EXPECT_TRUE(it.Failed());
  EXPECT_NE(0, errno);
  db_.env.data.fail_reads = false;
}

TEST_F(ELinkTest, FormatNineCountLosesItsUpperHalfOnlyWhileUpgrading) {
  for (uint64_t m = 1024; m < 1029; ++m) ASSERT_TRUE(link_->Set(4096, m));
  const uint64_t sid = link_->GetSid();
  link_.reset();
  kuvcore::Extent* lock = nullptr;
  uint8_t* rec = static_cast<uint8_t*>(db_.mngr.Lock(sid, lock));
  kuvcore::rec::StoreU64(rec, ELink::Slot::kOffPairs, 0xDEADBEEF00000005ull);
  db_.mngr.Unlock(lock);
  Open(sid);
  EXPECT_EQ(0xDEADBEEF00000005ull, link_->Count());
  link_.reset();
  UpgradingMngr upgrading(&db_.mngr);
  link_.reset(new ELink(db_.pool(), &upgrading, sid));
  ASSERT_TRUE(link_->IsOk());
  EXPECT_EQ(5u, link_->Count());
  link_.reset();
  Open(sid);
  EXPECT_EQ(5u, link_->Count());
}

TEST_F(ELinkTest, HeaderThatLostAPartIsDamageNotANewPart) {
  ASSERT_TRUE(link_->Set(4096, 4097));
  const uint64_t sid = link_->GetSid();
  link_.reset();
  kuvcore::Extent* lock = nullptr;
  uint8_t* rec = static_cast<uint8_t*>(db_.mngr.Lock(sid, lock));
  const uint64_t tree = kuvcore::rec::LoadU64(rec, ELink::Slot::kOffTree);
  kuvcore::rec::StoreU64(rec, ELink::Slot::kOffTree, kNoSid);
  errno = 0;
  {
    ELink broken(db_.pool(), &db_.mngr, sid);
    EXPECT_FALSE(broken.IsOk());
    EXPECT_EQ(4, errno);
  }
  // Nothing was given back: with the sid restored the relation is whole.
  kuvcore::rec::StoreU64(rec, ELink::Slot::kOffTree, tree);
  db_.mngr.Unlock(lock);
  Open(sid);
  EXPECT_EQ(std::vector<uint64_t>{4097}, Walk(4096));
}

TEST_F(ELinkTest, BackupTextAndRestoreRoundTrip) {
  // The tails of edges 0x800, 0x801 from node 0x400 and 0x802 from 0x401.
  ASSERT_TRUE(link_->Set(0x400, 0x800));
  ASSERT_TRUE(link_->Set(0x400, 0x801));
  ASSERT_TRUE(link_->Set(0x401, 0x802));
  std::string text = Backup();
  EXPECT_EQ("{\"tails\":{\"400\":[\"40:3\"],\"401\":[\"802\"]}}", text);
  // Bigger sets, an emptied key and keys far apart.
  Relation model = {{0x400, {0x800, 0x801}}, {0x401, {0x802}}, {0x500, {}}};
  ASSERT_TRUE(link_->Set(0x500, 0x900));
  ASSERT_TRUE(link_->Reset(0x900, 0x500));
  for (uint64_t m = 1024; m < 100000; m += 3) {
    ASSERT_TRUE(link_->Set(kMaxOid, m));
    model[kMaxOid].insert(m);
  }
  Backup();
  ELink copy(db_.pool(), &db_.mngr, kNoSid);
  ASSERT_TRUE(copy.IsOk());
  ASSERT_TRUE(ReadMember(dir_.File("out.gz"), [&](SerializeIn* in) { return copy.Restore(in); }));
  link_.reset(new ELink(db_.pool(), &db_.mngr, copy.GetSid()));
  ASSERT_TRUE(link_->IsOk());
  ExpectEqual(model);
}

TEST_F(ELinkTest, RestoreRefusesMalformedDocuments) {
  const char* const cases[] = {
      "{\"t\":{\"0\":[]}}",                       // key 0
      "{\"t\":{\"3FF\":[]}}",                     // below the first oid
      "{\"t\":{\"1FFFFFFFE0\":[]}}",              // above the largest oid
      "{\"t\":{\"40G\":[]}}",                     // not hexadecimal
      "{\"t\":{\"\":[]}}",                        // no name
      "{\"t\":{\"400\":[\"800\"],\"400\":[]}}",   // a key twice
      "{\"t\":{\"400\":{}}}",                     // an object
      "{\"t\":{\"400\":1}}",                      // an attribute
      "{\"t\":{\"400\":[\"1FFFFFFFE0\"]}}",       // a member above the largest oid
      "{\"t\":{\"400\":[5]}}",                    // a member that is no string
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    ELink target(db_.pool(), &db_.mngr, kNoSid);
    ASSERT_TRUE(target.IsOk());
    EXPECT_FALSE(ReadText(dir_.File("in.gz"), text, [&](SerializeIn* in) { return target.Restore(in); }));
    // Only a key accepted before the refusal stays.
    EXPECT_LE(target.GetKeyTree()->Count(), 1u);
    EXPECT_EQ(target.GetKeyTree()->Count(), target.GetBitmapStore()->Count());
    target.SetRemoved();
  }
}

}  // namespace
}  // namespace kuvtest
