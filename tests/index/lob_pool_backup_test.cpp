// Large-object pool backup and restore: texts around the 65536-byte piece
// size (pieces that split UTF-8 sequences included) through a backup
// document, checked by an independent JSON parser and restored byte for
// byte; keys in numeric order; what restore refuses; failures that must
// reach the writer.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "common/gzip_file.h"
#include "common/test_util.h"
#include "core/base/serialize/serialize_in_json.h"
#include "core/base/serialize/serialize_out_json.h"
#include "core/index/lob_pool.h"
#include "storage/storage_env.h"

namespace kuvtest {
namespace {

using LOB = kuvcore::LOBPool<unsigned long long, unsigned char>;
using Cursor = LOB::Cursor;
using kuvcore::SerializeIn;
using kuvcore::SerializeInJSON;
using kuvcore::SerializeOutJSON;
using kuvcore::Value;

// Widens char by char without decoding anything, which is enough for plain ASCII paths.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The same n and seed give the same bytes on each run, because the output of mt19937 is fixed by
// the standard; the cast keeps the low eight bits of each number.
std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// UTF-8 text of three-byte characters, the first starting at offset: a
// piece boundary at 65536 falls inside a character for offsets 1 and 2.
std::string Utf8(size_t n, size_t offset) {
  // For offset 2 the boundary lies 65534 bytes into the characters, 3 * 21844 + 2, so the first
  // piece ends with two bytes of a character and the next begins with its third.
  std::string s(offset, 'a');
  while (s.size() < n) s += "\xE2\x82\xAC";
  // The loop may run up to two bytes past n. With n 70000 and offset 1 the text ends on a whole
  // character (1 + 3 * 23333), while offset 2 reaches 70001 and loses its last byte, so that text
  // is compared only as bytes.
  s.resize(n);
  return s;
}

bool HavePython() { return std::system("python3 -c pass >/dev/null 2>&1") == 0; }

// Starts a pool's restore when the member "map" begins.
class MapOwner : public SerializeIn::Listener {
 public:
  explicit MapOwner(LOB* target) : target_(target) {}
  bool OnSerializeBeginObject(Data* data, const wchar_t* name) override {
    // The name is tested first, so an object with another name is refused without touching the
    // pool.
    return std::wstring(name) == L"map" && target_->Restore(data->GetIn());
  }
  bool OnSerializeEndObject(Data*) override { return false; }
  bool OnSerializeAttribute(Data*, const wchar_t*, Value*) override { return false; }
  bool OnSerializeBeginArray(Data*, const wchar_t*) override { return false; }
  bool OnSerializeEndArray(Data*) override { return false; }
  bool OnSerializeElement(Data*, Value&, const unsigned char*, unsigned) override { return false; }

 private:
  LOB* target_;
};

class LobBackupTest : public ::testing::Test {
 protected:
  LobBackupTest() : env_(3), mngr_(65516) {
    source_ = NewPool();
    target_ = NewPool();
  }
  ~LobBackupTest() override {
    source_.reset();
    target_.reset();
  }
  std::unique_ptr<LOB> NewPool() {
    std::unique_ptr<LOB> p(new LOB(env_.pool.get(), &mngr_, kuvcore::kNoSid));
    EXPECT_TRUE(p->IsOk());
    return p;
  }
  // A failed assertion returns from Put only; the test goes on and shows the loss when it compares
  // texts.
  void Put(LOB* lob, unsigned long long key, const std::string& text) {
    Cursor c;
    ASSERT_TRUE(lob->InitializeCursor(key, c, Cursor::kRewrite));
    ASSERT_TRUE(c.Write(U(text), text.size()));
  }
  std::string Get(LOB* lob, unsigned long long key) {
    Cursor c;
    if (!lob->InitializeCursor(key, c, Cursor::kRead)) return "<absent>";
    // One byte more than the stored size is asked for, so a read that ran past the end would show
    // as a longer string. It also keeps &out[0] a real byte for an empty text.
    std::string out(lob->Size(key) + 1, '\0');
    out.resize(c.Read(reinterpret_cast<unsigned char*>(&out[0]), out.size()));
    return out;
  }
  // A document whose "map" object holds the source pool's backup; ok flag
  // of the writer's Finish.
  bool Backup(const std::string& path) {
    SerializeOutJSON out(Wide(path).c_str());
    EXPECT_TRUE(out.IsOk());
    out.BeginObject(L"map");
    source_->Backup(&out);
    out.EndObject(false);
    // The result of the whole backup comes from here, since the pool reports its failures through
    // the writer's state.
    return out.Finish();
  }
  bool Restore(const std::string& path) {
    MapOwner owner(target_.get());
    SerializeInJSON in(Wide(path).c_str(), nullptr, nullptr);
    EXPECT_TRUE(in.IsOk());
    in.Push(&owner, new SerializeIn::Listener::Data(&in));
    in.Run();
    // After a good run only the owner pushed here is still on the reader's stack; after a failed
    // one the stack must be empty.
    EXPECT_EQ(in.IsOk() ? 1u : 0u, in.Depth());
    return in.IsOk();
  }
  bool RestoreText(const std::string& text) {
    std::string path = dir_.File("in.gz");
    WriteGzip(path, text);
    return Restore(path);
  }
  void ExpectSound(LOB* lob) {
    std::string why;
    EXPECT_TRUE(lob->Check(&why)) << why;
  }

  TempDir dir_;
  // The pools keep using env_.pool and mngr_ through raw pointers, so these two are declared
  // before them and destroyed after them.
  PoolEnv env_;
  MemMngr mngr_;
  std::unique_ptr<LOB> source_;
  std::unique_ptr<LOB> target_;
};

// The sizes sit on both sides of a piece boundary: 65535, 65536 and 65537, two full pieces at
// 131072, and 200001, which is 3 * 65536 + 3393. Keys 0x9 and 0x10 tell numeric order from text
// order, in which "10" would come before "9".
TEST_F(LobBackupTest, RoundTripAroundThePieceSize) {
  std::map<unsigned long long, std::string> texts = {
      {0x10, Bytes(10, 1)},        {0x9, Bytes(3, 2)},
      {0x400, ""},                 {0x401, Bytes(1, 3)},
      {0x402, Bytes(65535, 4)},    {0x403, Bytes(65536, 5)},
      {0x404, Bytes(65537, 6)},    {0x405, Bytes(131072, 7)},
      {0x406, Bytes(200001, 8)},   {0x407, Utf8(70000, 1)},
      {0x408, Utf8(70000, 2)},     {0xFFFFFFFFFFFFFFFFull, "all ones"},
      {0, "zero key"},
  };
  // Every byte value, quotes and backslashes included.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  texts[0x500] = all + all;
  for (auto& kv : texts) Put(source_.get(), kv.first, kv.second);
  std::string path = dir_.File("map.gz");
  ASSERT_TRUE(Backup(path));
  if (HavePython()) {
    // Names in numeric key order, pieces of 65536 bytes, empty texts as
    // empty arrays, the bytes back by concatenation.
    std::string script =
        "import sys,gzip,json\n"
        "m=json.loads(gzip.open(sys.argv[1]).read().decode('latin-1'),"
        "object_pairs_hook=lambda p:p)[0][1]\n"
        "names=[k for k,v in m]\n"
        "assert names==['0','9','10','400','401','402','403','404','405','406','407','408',"
        "'500','FFFFFFFFFFFFFFFF'],names\n"
        "d=dict(m)\n"
        "assert d['400']==[] and len(d['403'])==1 and [len(p) for p in d['404']]==[65536,1]\n"
        "assert [len(p) for p in d['406']]==[65536,65536,65536,3393]\n"
        "assert ''.join(d['407']).encode('latin-1').decode('utf-8')=='a'+'\\u20ac'*23333\n"
        "assert [ord(c) for c in ''.join(d['500'])]==list(range(256))*2\n";
    std::string file = dir_.File("check.py");
    // The stream is a temporary, destroyed at the end of this statement, so the script is flushed
    // and closed before python3 opens it.
    std::ofstream(file) << script;
    EXPECT_EQ(0, std::system(("python3 '" + file + "' '" + path + "'").c_str()));
  }
  ASSERT_TRUE(Restore(path));
  EXPECT_EQ(texts.size(), target_->Count());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 200001 binary bytes; the key
  // is enough to find the text.
  for (auto& kv : texts) EXPECT_TRUE(Get(target_.get(), kv.first) == kv.second) << kv.first;
  ExpectSound(target_.get());
  // Used buffers less unpinned ones are the pinned ones, so zero means that backup and restore
  // gave back each page they held.
  EXPECT_EQ(0u, env_.pool->GetUsedBuffers() - env_.pool->CountUnpinned());
}

TEST_F(LobBackupTest, EmptyPoolWritesNothingInsideTheObject) {
  std::string path = dir_.File("empty.gz");
  ASSERT_TRUE(Backup(path));
  ASSERT_TRUE(Restore(path));
  EXPECT_EQ(0u, target_->Count());
}

// A refusal does not undo what came before it. In "number piece" the array has already created key
// 0xA when the 12 is refused, so an empty text remains, while "attribute" never opens an array and
// leaves no key. The long name has 17 hex digits, one more than a 64-bit key can hold.
TEST_F(LobBackupTest, RestoreRefusals) {
  struct Case {
    const char* name;
    std::string doc;
    bool ok;
    std::map<unsigned long long, std::string> texts;  // in the pool afterwards
  } cases[] = {
      {"texts before a bad name stay", R"({"map":{"A":["x","y"],"zz":["q"]}})", false, {{0xA, "xy"}}},
      {"name too long", R"({"map":{"10000000000000000":[]}})", false, {}},
      {"nested object", R"({"map":{"a":[],"b":{}}})", false, {{0xA, ""}}},
      {"attribute", R"({"map":{"a":1}})", false, {}},
      {"number piece", R"({"map":{"a":[12]}})", false, {{0xA, ""}}},
      {"empty name is key 0", R"({"map":{"":["z"]}})", true, {{0, "z"}}},
      {"escapes are bytes", R"({"map":{"b":["\u0000\u00ff\n"]}})", true, {{0xB, std::string("\0\xff\n", 3)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pool for each case, or the texts left by an earlier one would upset the counts.
    target_ = NewPool();
    EXPECT_EQ(c.ok, RestoreText(c.doc));
    EXPECT_EQ(c.texts.size(), target_->Count());
    for (auto& kv : c.texts) EXPECT_TRUE(Get(target_.get(), kv.first) == kv.second);
    ExpectSound(target_.get());
  }
}

// The second array rewrites the key instead of appending to it. At 248 bytes a block the first
// text takes 1000 / 248 + 1 = 5 blocks and "bb" needs one, so the free list cannot be empty
// afterwards.
TEST_F(LobBackupTest, AKeyGivenTwiceKeepsItsLastText) {
  ASSERT_TRUE(RestoreText("{\"map\":{\"7\":[\"" + std::string(1000, 'a') + "\"],\"7\":[\"bb\"]}}"));
  EXPECT_EQ("bb", Get(target_.get(), 7));
  EXPECT_EQ(1u, target_->Count());
  EXPECT_NE(0u, target_->FirstFreeBlock());  // the first text's blocks
  ExpectSound(target_.get());
}

TEST_F(LobBackupTest, FailuresReachTheWriter) {
  Put(source_.get(), 1, Bytes(70000, 1));
  // Random bytes hardly compress, so this much output reaches the full device while the backup is
  // still running, and IsOk() is already false before Finish().
  Put(source_.get(), 2, Bytes(500000, 2));
  {
    // Disk full: the backup stops and the writer reports it.
    SerializeOutJSON out(L"/dev/full");
    out.BeginObject(L"map");
    source_->Backup(&out);
    EXPECT_FALSE(out.IsOk());
    out.EndObject(false);
    EXPECT_FALSE(out.Finish());
  }
  // A text whose blocks cannot be read: the document would lack bytes.
  uint64_t sid = source_->GetSid();
  // Both pools go before Reopen() because they point into the environment; the source is then
  // opened again by its saved sid on the current env_.pool.
  source_.reset();
  target_.reset();
  env_.Reopen();
  source_.reset(new LOB(env_.pool.get(), &mngr_, sid));
  ASSERT_TRUE(source_->IsOk());
  ASSERT_EQ(70000u, source_->Size(1));  // brings the key tree in
  // Reads fail only from here on, after Size() has loaded the key tree, so the backup finds its
  // keys and breaks on the blocks of a text.
  env_.data.fail_reads = true;
  EXPECT_FALSE(Backup(dir_.File("short.gz")));
  env_.data.fail_reads = false;
  // The failed backup must have released its pins too.
  EXPECT_EQ(0u, env_.pool->GetUsedBuffers() - env_.pool->CountUnpinned());
}

}  // namespace
}  // namespace kuvtest
