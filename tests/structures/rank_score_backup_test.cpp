// The "ranks" part of a backup: the exact text of a small store, a round
// trip for each data type with the values' extremes, the arrays a restore
// refuses (earlier lists kept, nothing read past), and a damaged list that
// stops a backup.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/record.h"
#include "structures/rank_env.h"
#include "structures/structures_env.h"

namespace kuvtest {
namespace {

using kuvcore::DataType;
using kuvcore::kDoubleType;
using kuvcore::kIntType;
using kuvcore::kLongType;

// Checks how the lists of a RankScore survive being written as JSON text and read back. Backup and
// Restore share ranks.gz in the fixture's temporary directory, so Restore reads what the last
// Backup wrote, while RestoreText puts hand-written text into a file of its own. The tests compare
// the exact text, compare lists bit for bit between two stores, put one malformed list after a
// sound one, and overwrite a stored count to make a backup fail.
class RankBackupTest : public ::testing::Test {
 protected:
  // The squeezed text of the store's backup, "<failed>" when it failed.
  std::string Backup(RankScore* store) {
    return WriteMember(dir_.File("ranks.gz"), nullptr, true, [&](SerializeOut* out) { store->Backup(out); });
  }
  bool Restore(RankScore* store) {
    return ReadMember(dir_.File("ranks.gz"), [&](SerializeIn* in) { return store->Restore(in); });
  }
  bool RestoreText(RankScore* store, const std::string& text) {
    return ReadText(dir_.File("in.gz"), text, [&](SerializeIn* in) { return store->Restore(in); });
  }
  TempDir dir_;
};

TEST_F(RankBackupTest, TextOfAnIntStore) {
  RankEnv e(kIntType, 5);
  // An int value is written sign-extended to 64 bits, so -1 comes out as sixteen F digits while 7
  // is a single digit. Node ids, values and oids are hexadecimal strings, but the leading count is
  // a plain number.
  std::vector<Entry> list = {MakeEntry(Bits(kIntType, 7), 0x802), MakeEntry(Bits(kIntType, -1), 0x801)};
  ASSERT_TRUE(e.store->Insert(0x400, list.data(), 2));
  list.resize(1);
  ASSERT_TRUE(e.store->Insert(0x1F00, list.data(), 1));
  EXPECT_EQ(R"({"ranks":{"400":[2,"7","802","FFFFFFFFFFFFFFFF","801"],"1F00":[1,"7","802"]}})",
            Backup(e.store.get()));
  RankEnv empty(kIntType, 5);
  EXPECT_EQ(R"({"ranks":{}})", Backup(empty.store.get()));
}

TEST_F(RankBackupTest, RoundTripOfEachDataType) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::map<DataType, std::vector<uint64_t>> values = {
      {kIntType, {Bits(kIntType, -1), Bits(kIntType, -2147483648.0), Bits(kIntType, 2147483647.0), 0}},
      {kLongType, {uint64_t{1} << 63, ~(uint64_t{1} << 63), ~uint64_t{0}, 0, 5}},
      {kDoubleType,
       {Bits(kDoubleType, -0.0), Bits(kDoubleType, inf), Bits(kDoubleType, -inf), Bits(kDoubleType, 4.9e-324),
        0x7FF8000000000001ull /* a NaN */, Bits(kDoubleType, -1.5)}},
  };
  for (const auto& kv : values) {
    SCOPED_TRACE(kv.first);
    RankEnv source(kv.first, 10), target(kv.first, 10);
    std::map<uint64_t, std::vector<Entry>> lists;
    for (uint64_t node = 1024; node < 1024 + 50; ++node) {
      // Multiplying scatters the nodes so that they are not inserted in key order: 1024 gives 1472
      // and 1025 gives 2449. The 50 keys stay distinct because 977 shares no factor with 40000,
      // which matters as Insert refuses a node that already has a list.
      std::vector<Entry>& l = lists[node * 977 % 40000 + 1024];
      // Lengths run from 1 to 10, the maxLength of both stores. The values rotate through the
      // table without regard to rank, so the lists must come back in the order given, not sorted.
      for (size_t i = 0; i <= node % 10; ++i) l.push_back(MakeEntry(kv.second[(node + i) % kv.second.size()], 1024 + i));
      ASSERT_TRUE(source.store->Insert(node * 977 % 40000 + 1024, l.data(), static_cast<uint32_t>(l.size())));
    }
    ASSERT_NE("<failed>", Backup(source.store.get()));
    ASSERT_TRUE(Restore(target.store.get()));
    EXPECT_EQ(lists.size(), target.store->Count());
    for (const auto& l : lists) {
      std::vector<Entry> got = target.List(l.first);
      ASSERT_EQ(l.second.size(), got.size()) << l.first;
      for (size_t i = 0; i < got.size(); ++i) {
        // Comparing the raw 64 bits lets a NaN equal itself and tells -0.0 from 0.0, which
        // comparing doubles would not.
        EXPECT_EQ(l.second[i].value, got[i].value) << l.first;
        EXPECT_EQ(l.second[i].oid, got[i].oid) << l.first;
      }
    }
  }
}

TEST_F(RankBackupTest, RestoreRefusals) {
  const std::string kept = R"("401":[1,"1","800"],)";
  struct Case {
    const char* name;
    std::string list;  // follows a sound list of node 0x401
    bool ok;
  } cases[] = {
      {"a sound list", R"("402":[3,"3","800","2","801","FFFFFFFF","802"])", true},
      {"name not hexadecimal", R"("zz":[1,"1","800"])", false},
      {"name below the first oid block", R"("3FF":[1,"1","800"])", false},
      {"name beyond 37 bits", R"("2000000000":[1,"1","800"])", false},
      {"count 0", R"("402":[0])", false},
      {"count above maxLength", R"("402":[4,"1","800","1","801","1","802","1","803"])", false},
      {"count as a string", R"("402":["1","1","800"])", false},
      {"count not a number", R"("402":[true,"1","800"])", false},
      {"count negative", R"("402":[-1,"1","800"])", false},
      {"fewer entries than counted", R"("402":[2,"1","800"])", false},
      {"more entries than counted", R"("402":[1,"1","800","2","801"])", false},
      {"a value without its oid", R"("402":[1,"1"])", false},
      {"a value not hexadecimal", R"("402":[1,"x1","800"])", false},
      {"a value as a number", R"("402":[1,1,"800"])", false},
      {"a value of 17 digits", R"("402":[1,"10000000000000000","800"])", false},
      {"an entry oid below 1024", R"("402":[1,"1","10"])", false},
      {"an entry oid beyond 37 bits", R"("402":[1,"1","2000000000"])", false},
      {"a node listed twice", R"("401":[1,"2","801"])", false},
      {"an object inside", R"("402":{})", false},
      {"an attribute inside", R"("402":1)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RankEnv e(kIntType, 3);
    LogCapture log;
    // The sound list comes first, so a refusal happens after 0x401 has been read, and that list
    // must still be there with its value 1. The case with a repeated node offers the value 2,
    // which must not replace it.
    EXPECT_EQ(c.ok, RestoreText(e.store.get(), "{\"ranks\":{" + kept + c.list + "}}"));
    EXPECT_EQ(!c.ok, log.HasSevere());
    ASSERT_EQ(1u, e.List(0x401).size());
    EXPECT_EQ(1, e.List(0x401)[0].GetInt());
    EXPECT_EQ(c.ok ? 2u : 1u, e.store->Count());
    if (c.ok) {
      std::vector<Entry> l = e.List(0x402);
      ASSERT_EQ(3u, l.size());
      // The text held only eight F digits, yet an int entry takes its low 32 bits, so this reads
      // as -1 just like the sixteen digits a backup writes.
      EXPECT_EQ(-1, l[2].GetInt());
      EXPECT_EQ(0x802u, l[2].oid);
    }
  }
}

TEST_F(RankBackupTest, DamagedListStopsTheBackup) {
  RankEnv e(kLongType, 4);
  std::vector<Entry> list = {MakeEntry(5, 2048)};
  ASSERT_TRUE(e.store->Insert(1024, list.data(), 1));
  ASSERT_TRUE(e.store->Insert(1025, list.data(), 1));
  unsigned long long address = 0;
  ASSERT_TRUE(e.store->GetKeyTree()->GetValue(1025, address));
  kuvcore::Extent* x = nullptr;
  uint8_t* block = static_cast<uint8_t*>(e.store->GetHeap()->Pin(address, true, x));
  // The count 4 is allowed by maxLength, so only the block's size gives the damage away: one entry
  // takes 4 + 16 = 20 bytes, four would take 68.
  kuvcore::rec::StoreU32(block, 0, 4);  // beyond its block
  e.store->GetHeap()->UnpinPage(x);
  LogCapture log;
  EXPECT_EQ("<failed>", Backup(e.store.get()));
  EXPECT_TRUE(log.HasSevere());
}

}  // namespace
}  // namespace kuvtest
