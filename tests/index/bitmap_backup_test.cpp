// Bitmap backup and restore: the exact strings of both forms, round trips
// through a backup document at every level, the counter, and element
// strings that restore refuses (bases, bits and oids out of range, the
// marker told from an explicit base).
#include <gtest/gtest.h>

#include <zlib.h>

#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>

#include "common/gzip_file.h"
#include "common/test_util.h"
#include "core/base/serialize/serialize_in_json.h"
#include "core/base/serialize/serialize_out_json.h"
#include "core/index/bitmap_backup.h"
#include "index/bitmap_test_env.h"

namespace kuvtest {
namespace {

using kuvcore::BitmapBackup;
using kuvcore::BitmapRestore;
using kuvcore::SerializeIn;
using kuvcore::SerializeInJSON;
using kuvcore::SerializeOutJSON;
using kuvcore::Value;

// Widens byte by byte without decoding, which is right for the ASCII names and paths used here.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string Gunzip(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string z((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // A fixed output of 1 MiB. A larger text does not reach Z_STREAM_END in the single inflate call
  // below and fails the expectation.
  std::string out(1 << 20, '\0');
  uLongf n = out.size();
  z_stream s{};
  // 31 is the largest window, 15 bits, plus 16, which tells zlib to expect a gzip header and
  // trailer instead of its own.
  EXPECT_EQ(Z_OK, inflateInit2(&s, 31));
  s.next_in = reinterpret_cast<Bytef*>(&z[0]);
  s.avail_in = static_cast<uInt>(z.size());
  s.next_out = reinterpret_cast<Bytef*>(&out[0]);
  s.avail_out = static_cast<uInt>(n);
  EXPECT_EQ(Z_STREAM_END, inflate(&s, Z_FINISH));
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

// The owner of the bitmaps in a document: every array of the top object is
// one bitmap, created when the array begins and restored by the store.
class Owner : public SerializeIn::Listener {
 public:
  explicit Owner(Bitmap* store) : store_(store) {}
  std::map<std::string, uint64_t> ids;
  uint64_t counter = 0;

  bool OnSerializeBeginArray(Data* data, const wchar_t* name) override {
    uint64_t id = store_->Create();
    if (id == Bitmap::kNone) return false;
    // Recorded before any element is read, so a test can look at the bitmap even when the restore
    // fails halfway.
    ids[std::string(name, name + wcslen(name))] = id;
    // From here the array's elements and its end go to the restore's own listener. That is why
    // this class can refuse both below and a good document still succeeds.
    return BitmapRestore(store_, id, data->GetIn(), &counter);
  }
  bool OnSerializeBeginObject(Data*, const wchar_t*) override { return false; }
  bool OnSerializeEndObject(Data*) override { return false; }
  bool OnSerializeAttribute(Data*, const wchar_t*, Value*) override { return false; }
  bool OnSerializeEndArray(Data*) override { return false; }
  bool OnSerializeElement(Data*, Value&, const unsigned char*, unsigned) override { return false; }

 private:
  Bitmap* store_;
};

class BitmapBackupTest : public ::testing::Test {
 protected:
  BitmapBackupTest() : env_(4) {}

  // The document of one array per bitmap, in the order given.
  std::string Backup(const std::vector<std::pair<std::string, uint64_t>>& arrays) {
    std::string path = dir_.File("bm.gz");
    SerializeOutJSON out(Wide(path).c_str());
    EXPECT_TRUE(out.IsOk());
    for (size_t i = 0; i < arrays.size(); ++i) {
      out.BeginArray(Wide(arrays[i].first).c_str());
      BitmapBackup(env_.bm.get(), arrays[i].second, &out);
      // The flag says whether another array follows: with two arrays it is true for the first and
      // false for the last.
      out.EndArray(i + 1 < arrays.size());
    }
    EXPECT_TRUE(out.Finish());
    return path;
  }

  // The strings between the brackets of a one-array document.
  std::string ArrayText(uint64_t id) {
    std::string text = Gunzip(Backup({{"b", id}}));
    size_t open = text.find('[');
    size_t close = text.rfind(']');
    // For an empty bitmap the brackets are adjacent, so the length is 0 and the result is an empty
    // string.
    return text.substr(open + 1, close - open - 1);
  }

  // Runs a reader over the file with an Owner on the store; its ok flag.
  bool Restore(const std::string& path, Owner& owner) {
    SerializeInJSON in(Wide(path).c_str(), nullptr, nullptr);
    EXPECT_TRUE(in.IsOk());
    in.Push(&owner, new SerializeIn::Listener::Data(&in));
    in.Run();
    bool ok = in.IsOk();
    // On success the Owner is the one listener left on the reader's stack; after a failure the
    // stack is empty.
    EXPECT_EQ(ok ? 1u : 0u, in.Depth());  // every bitmap listener gone
    return ok;
  }

  bool RestoreText(const std::string& text, Owner& owner) {
    std::string path = dir_.File("in.gz");
    WriteGzip(path, text);
    return Restore(path, owner);
  }

  Bitmap* bm() { return env_.bm.get(); }

  TempDir dir_;
  BitmapEnv env_;
};

// An oid splits into a base, oid / 32, and a bit, oid % 32, both written in hexadecimal. 1025 and
// 1030 share base 32 with bits 1 and 5, giving 20:42. A plus sign stands for the previous base
// plus one, an asterisk for all 32 bits, and a bitmap of a single element is written as the bare
// oid.
TEST_F(BitmapBackupTest, StringsOfBothForms) {
  struct Case {
    const char* name;
    std::vector<uint64_t> oids;
    const char* text;
  } cases[] = {
      {"empty", {}, ""},
      {"single element", {1025}, "\"401\""},
      {"one cluster", {1025, 1030}, "\"20:42\""},
      {"full cluster and a follower", {}, "\"20:*\",\"+:1\""},
      {"consecutive bases", {1024, 1056, 1088}, "\"20:1\",\"+:1\",\"+:1\""},
      {"first base 0", {0, 31, 1024}, "\"+:80000001\",\"20:1\""},
      {"oid 0 alone", {0}, "\"0\""},
      {"largest oid alone", {kuvcore::bitmap_block::kMaxOid}, "\"1FFFFFFFDF\""},
  };
  // Fills the full cluster case: 1024 to 1055 are the 32 bits of base 32, and 1056 is bit 0 of
  // base 33, the follower.
  for (uint64_t x = 1024; x <= 1056; ++x) cases[3].oids.push_back(x);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t id = bm()->Create();
    for (uint64_t x : c.oids) ASSERT_TRUE(bm()->Set_NoLock(id, x));
    EXPECT_EQ(c.text, ArrayText(id));
  }

  // The last clusters of the oid range.
  const uint64_t kTop = kuvcore::bitmap_block::kMaxOid;
  uint64_t top = bm()->Create();
  for (uint64_t x : {kTop - 40, kTop - 1, kTop}) ASSERT_TRUE(bm()->Set_NoLock(top, x));
  // The largest oid is bit 31 of base FFFFFFFE and its neighbour is bit 30, together C0000000. 40
  // below the largest is bit 23 of the base before, 800000.
  EXPECT_EQ("\"FFFFFFFD:800000\",\"+:C0000000\"", ArrayText(top));
  Owner tops(bm());
  ASSERT_TRUE(Restore(Backup({{"t", top}}), tops));
  EXPECT_EQ((std::vector<uint64_t>{kTop - 40, kTop - 1, kTop}), Elements(bm(), tops.ids["t"]));

  // A tree reduced to one element keeps its level and the cluster form.
  uint64_t id = bm()->Create();
  ASSERT_TRUE(bm()->Set_NoLock(id, 1025));
  // The second element moves the bitmap to level 1, and removing it does not bring the level back.
  // The form follows the level, not the count, so 1025 is written as 20:2 here and not as 401.
  ASSERT_TRUE(bm()->Set_NoLock(id, 5000));
  ASSERT_TRUE(bm()->Reset_NoLock(id, 5000));
  ASSERT_EQ(1, LevelOf(bm(), id));
  EXPECT_EQ("\"20:2\"", ArrayText(id));
  Owner owner(bm());
  ASSERT_TRUE(Restore(Backup({{"one", id}}), owner));
  EXPECT_EQ(1, LevelOf(bm(), owner.ids["one"]));
  EXPECT_EQ(1u, bm()->Count(owner.ids["one"]));
  EXPECT_EQ(std::vector<uint64_t>{1025}, Elements(bm(), owner.ids["one"]));
}

TEST_F(BitmapBackupTest, RoundTripsAtEveryLevel) {
  std::mt19937_64 rng(2024);
  struct Shape {
    const char* name;
    int level;
    uint32_t clusters;
    uint64_t span;  // of bases
  } shapes[] = {
      {"single", 0, 0, 0},
      {"level 1", 1, 300, 2000},
      {"level 2", 2, 9000, 8189u * 30},
      {"level 3", 3, 9000, 0xFFFFFFF0u},
  };
  std::vector<std::pair<std::string, uint64_t>> arrays;
  std::map<std::string, Model> models;
  uint64_t total = 0;
  for (const Shape& s : shapes) {
    uint64_t id = bm()->Create();
    Model& m = models[s.name];
    if (s.level == 0) {
      m.insert(123456789);
    } else {
      // Full clusters, runs of consecutive bases and scattered ones.
      std::set<uint64_t> bases;
      // Bases are drawn until the set is large enough, so repeated draws do no harm. A quarter of
      // the draws start a run of one to five bases, which gives the writer something to shorten
      // with plus signs.
      while (bases.size() < s.clusters) {
        uint64_t base = rng() % s.span;
        uint32_t run = rng() % 4 == 0 ? 1 + rng() % 5 : 1;
        for (uint32_t r = 0; r < run && base + r < s.span; ++r) {
          bases.insert(base + r);
          // About a third of the clusters are full. The others have bit 0 forced on, so no base in
          // the set is left without an element.
          uint32_t bits = rng() % 3 == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(rng()) | 1;
          for (int i = 0; i < 32; ++i)
            if (bits & (1u << i)) m.insert((base + r) * 32 + i);
        }
      }
    }
    for (uint64_t x : m) ASSERT_TRUE(bm()->Set_NoLock(id, x));
    // Makes sure the data really built a tree of the intended level; otherwise the round trip
    // would pass without covering it.
    ASSERT_EQ(s.level, LevelOf(bm(), id)) << s.name;
    arrays.emplace_back(s.name, id);
    total += m.size();
  }
  uint64_t empty = bm()->Create();
  arrays.emplace_back("empty", empty);
  // Adds an empty model under this name, so the size comparison and the loop below include the
  // empty bitmap.
  models["empty"];

  Owner owner(bm());
  owner.counter = 7;  // the counter is added to, not set
  ASSERT_TRUE(Restore(Backup(arrays), owner));
  EXPECT_EQ(7 + total, owner.counter);
  ASSERT_EQ(models.size(), owner.ids.size());
  for (const auto& kv : models) {
    SCOPED_TRACE(kv.first);
    uint64_t id = owner.ids[kv.first];
    EXPECT_EQ(kv.second.size(), bm()->Count(id));
    EXPECT_EQ(ToVector(kv.second), Elements(bm(), id));
    EXPECT_TRUE(bm()->Check(id));
  }
  EXPECT_EQ(0, LevelOf(bm(), owner.ids["single"]));
  EXPECT_EQ(0u, env_.Pinned());
}

// Each row gives the array, whether restore accepts it and what the bitmap holds afterwards. A
// failure does not undo earlier strings: in the row ending with x:1, the elements 1024 and 1056
// remain. A base without bits still moves the position: after 5: a plus sign means base 6, so its
// bit 0 is oid 192.
TEST_F(BitmapBackupTest, RestoreRefusesWhatNoBitmapWrites) {
  const uint64_t kTop = kuvcore::bitmap_block::kMaxOid;
  // Oid of bit 0 in base FFFFFFFD. The next base starts 32 higher, so its bit 1 is kFD + 33.
  const uint64_t kFD = uint64_t{0xFFFFFFFD} * 32;
  struct Case {
    const char* name;
    const char* array;
    bool ok;
    std::vector<uint64_t> elements;  // of the bitmap afterwards
  } cases[] = {
      {"largest oid", "\"1FFFFFFFDF\"", true, {kTop}},
      {"oid of the store's end cluster", "\"1FFFFFFFE0\"", false, {}},
      {"oid of 38 bits", "\"2000000000\"", false, {}},
      {"more than 16 digits", "\"00000000000000401\"", false, {}},
      {"not hexadecimal", "\"40g\"", false, {}},
      {"number, not string", "401", false, {}},
      {"second single form", "\"401\",\"402\"", false, {1025}},
      {"base of 33 bits", "\"100000000:1\"", false, {}},
      {"bits of 33 bits", "\"20:100000000\"", false, {}},
      {"elements before a failure stay", "\"20:1\",\"+:1\",\"x:1\"", false, {1024, 1056}},
      {"explicit base then +", "\"FFFFFFFD:1\",\"+:2\"", true, {kFD, kFD + 33}},
      // An explicit FFFFFFFF is a base, not the marker (which would be 0).
      {"explicit base FFFFFFFF", "\"FFFFFFFF:1\"", false, {}},
      {"+ reaching base FFFFFFFF", "\"FFFFFFFE:1\",\"+:1\"", false, {kFD + 32}},
      {"empty base is 0, empty bits add nothing", "\":3\",\"5:\",\"+:1\"", true, {0, 1, 6 * 32}},
      {"repeated cluster", "\"20:1\",\"20:1\"", true, {1024}},
      {"no colon after the first", "\"20:1\",\"21\"", false, {1024}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Owner owner(bm());
    EXPECT_EQ(c.ok, RestoreText(std::string("{\"b\":[") + c.array + "]}", owner));
    EXPECT_EQ(c.elements, Elements(bm(), owner.ids["b"]));
    EXPECT_EQ(c.elements.size(), bm()->Count(owner.ids["b"]));
  }
}

TEST_F(BitmapBackupTest, ArraysHoldOnlyStrings) {
  Owner owner(bm());
  // The reader refuses objects in arrays itself; the listener refuses
  // anything but elements reaching it.
  EXPECT_FALSE(RestoreText("{\"b\":[{}]}", owner));
  // The callbacks are called directly, as the reader stops the object before they are reached.
  // Null data is enough because they refuse without needing it.
  kuvcore::BitmapRestoreListener* l = kuvcore::BitmapRestoreListener::Get();
  EXPECT_FALSE(l->OnSerializeBeginObject(nullptr, L"x"));
  EXPECT_FALSE(l->OnSerializeEndObject(nullptr));
  EXPECT_FALSE(l->OnSerializeAttribute(nullptr, L"x", nullptr));
  EXPECT_FALSE(l->OnSerializeBeginArray(nullptr, L"x"));
}

TEST_F(BitmapBackupTest, BackupFailuresReachTheWriter) {
  uint64_t id = bm()->Create();
  for (uint64_t x = 0; x < 5000; x += 3) ASSERT_TRUE(bm()->Set_NoLock(id, x));
  std::string path = dir_.File("f.gz");
  {
    SerializeOutJSON out(Wide(path).c_str());
    out.BeginArray(L"b");
    // BitmapBackup returns nothing to check here; an unknown id shows up as the writer's failed
    // state, which Finish then reports as well.
    BitmapBackup(bm(), 999999, &out);  // no such bitmap
    EXPECT_FALSE(out.IsOk());
    EXPECT_FALSE(out.Finish());
  }
  {
    // A writer already failed gets nothing and stays failed.
    SerializeOutJSON out(L"/dev/full");
    // Marks the writer as failed before the backup starts, so the failure does not depend on a
    // write reaching the device.
    out.SetOk(false);
    BitmapBackup(bm(), id, &out);
    EXPECT_FALSE(out.Finish());
  }
  // Neither failed backup may leave a block pinned in the store.
  EXPECT_EQ(0u, env_.Pinned());
}

}  // namespace
}  // namespace kuvtest
