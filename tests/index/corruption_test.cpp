// Damaged index structures and backup documents.
//
// Files: a database holding a bitmap store (bitmaps of levels 0 to 2), a
// 64-bit and a double B+ tree, a string tree with its pool, a sequence and
// a large-object pool is corrupted in many seeded ways, reopened through a
// pool of three frames and walked along every read path (iterate, look up,
// count, check, read texts), with some writes between. Nothing may crash,
// hang or trip the sanitizers, and every failure must carry a code. Damage
// kept inside one structure must leave all the others as they were.
//
// Documents: valid backups of bitmaps and large objects are mutated, as
// JSON text and as compressed bytes, and restored: the reader ends without
// a crash, either refusing with its ok flag or with sound structures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "core/base/serialize/serialize_in_json.h"
#include "core/base/serialize/serialize_out_json.h"
#include "core/base/utf8.h"
#include "core/index/bitmap.h"
#include "core/index/bitmap_backup.h"
#include "core/index/bplus_tree.h"
#include "core/index/bplus_tree_utf8.h"
#include "core/index/lob_pool.h"
#include "core/index/sequence.h"
#include "core/storage/segment.h"
#include "storage/corruption_env.h"
#include "storage/db_env.h"
#include "storage/storage_env.h"

namespace kuvtest {
namespace {

using kuvcore::Bitmap;
using kuvcore::BPlusTree;
using kuvcore::Compare;
using kuvcore::Extent;
using kuvcore::kNoSid;
using kuvcore::SerializeIn;
using kuvcore::SerializeInJSON;
using kuvcore::SerializeOutJSON;
using kuvcore::UTF8;
using kuvcore::Value;
namespace rec = kuvcore::rec;

using U64Tree = BPlusTree<unsigned long long, unsigned long long, Compare<unsigned long long>>;
using DoubleTree = BPlusTree<double, unsigned long long, Compare<double>>;
using TextTree = kuvcore::BPlusTreeUTF8<unsigned long long>;
using Seq = kuvcore::Sequence<unsigned long long>;
using LOB = kuvcore::LOBPool<unsigned long long, unsigned char>;
using Cursor = LOB::Cursor;

const uint32_t kFrames = 3;
const int kU64Keys = 2500;
const int kDoubleKeys = 900;
const int kTexts = 1200;
const uint64_t kElements = 12000;
const int kBitmaps = 5;
// Index of each structure's sid in the root record, at byte 8 * slot. Populate stores the sids and
// RootSids loads them by these numbers, and the same numbers index extents_ and drive ExerciseOne.
// kRootSlots comes last, so it is the number of slots; a new structure goes before it.
enum RootSlot { kBitmapSid, kU64Sid, kDoubleSid, kTextSid, kSeqSid, kLobSid, kRootSlots };

// Widens char by char without decoding UTF-8, which is enough for the ASCII paths and member names
// used here.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
// The pointer refers into s itself, so the string has to outlive its use and stay unchanged.
const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// ---- the contents, the same on every build ----------------------------------

std::set<uint64_t> BitmapContents(int id) {
  // The generator is seeded by the id alone, so each call returns the same set: Populate stores
  // it, and the strict passes build it again as their model. Ids above kBitmaps also get a set
  // from the default branch, but callers compare only live ids with it.
  std::mt19937_64 rng(500 + id);
  std::set<uint64_t> m;
  switch (id) {
    case 1: m.insert(123456789); break;  // level 0
    // Draws can repeat, so the loop goes by the size of the set: it ends with exactly 5000
    // distinct oids.
    case 2: while (m.size() < 5000) m.insert(rng() % 100000); break;
    // One oid in each stretch of 96, within its first 32 values: b = 1 gives an oid from 96 to
    // 127, which is cluster 3 when shifted right by 5. All 8400 oids therefore lie in clusters of
    // their own, two empty ones apart.
    case 3: for (uint64_t b = 0; b < 8400; ++b) m.insert(b * 96 + rng() % 32); break;  // level 2
    case 4: break;
    default: m.insert(64); m.insert(kuvcore::bitmap_block::kMaxOid); break;
  }
  return m;
}
// Multiplying by an odd constant modulo 2^64 maps distinct indices to distinct keys, so no two i
// collide, while the keys come in scattered order instead of ascending. Index 0 gives key 0.
unsigned long long U64Key(int i) { return static_cast<unsigned long long>(i) * 0x9E3779B97F4A7C15ull; }
// Tells which keys remain after Populate: multiples of five are inserted and then removed, so 500
// of the 2500 go and 2000 are left.
bool U64Kept(int i) { return i % 5 != 0; }
// Steps of one half around zero: index 0 is -225.0, 450 is 0.0 and 899 is 224.5. These values are
// exact in binary, so a key computed again equals the stored one.
double DoubleKey(int i) { return (i - kDoubleKeys / 2) * 0.5; }
// The first number shuffles the sort order, the hexadecimal index at the end keeps texts distinct,
// also for i at or above kTexts, and a three-byte UTF-8 character stands between them. For i = 1,
// 7919 % 1200 is 719, so the text starts with "719-" and ends with "-1".
std::string TextOf(int i) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%d-\xE4\xB8\xAD-%x", (i * 7919) % kTexts, i);
  return buf;
}
// Large-object texts by key: sizes around one block, a few blocks and many.
const std::map<unsigned long long, size_t> kLobSizes = {{1, 0},   {2, 1},    {3, 247},  {4, 248},
                                                        {5, 249}, {6, 5000}, {7, 70000}, {8, 300}};
// Byte j is key * 37 + j * 11 modulo 256, so a reader can compute the expected text from key and
// length alone. Key 1 starts 37, 48, 59. Zero bytes occur too, so these texts must be handled by
// length, not as C strings.
std::string LobText(unsigned long long key, size_t n) {
  std::string s(n, '\0');
  for (size_t j = 0; j < n; ++j) s[j] = static_cast<char>(key * 37 + j * 11);
  return s;
}

// Stores the text under key, new or in place of an old one. A length of zero has to succeed as
// well, since key 1 of kLobSizes is an empty text.
bool PutText(LOB* lob, unsigned long long key, const std::string& text) {
  Cursor c;
  return lob->InitializeCursor(key, c, Cursor::kRewrite) && c.Write(U(text), text.size());
}

// Fills an empty database with the six structures, each in its own block so that it is closed
// before the next one opens, and ends by writing their sids into a root record. Values follow from
// the index (i, or i * 3 in the sequence), so the passes can check contents without a stored
// model.
void Populate(TestDb& db) {
  kuvcore::StructureMngr* m = db.dynamic();
  kuvcore::Pool* pool = db.pool();
  uint64_t sids[kRootSlots];
  {
    Bitmap bm(pool, m, kNoSid);
    ASSERT_TRUE(bm.IsOk());
    for (int id = 1; id <= kBitmaps; ++id) {
      // Ids must come out as 1, 2, 3 and so on: the passes find a bitmap's model by its id, and
      // take 6 as the destroyed bitmap and 7 as one that was not made.
      ASSERT_EQ(bm.Create(), uint64_t(id));
      for (uint64_t x : BitmapContents(id)) ASSERT_TRUE(bm.Set_NoLock(id, x));
    }
    uint64_t gone = bm.Create();  // its node stays on the free list
    ASSERT_TRUE(bm.Set_NoLock(gone, 99));
    ASSERT_TRUE(bm.Destroy_NoLock(gone));
    sids[kBitmapSid] = bm.GetSid();
  }
  {
    U64Tree t(pool, m, kNoSid);
    ASSERT_TRUE(t.IsOk());
    for (int i = 0; i < kU64Keys; ++i) {
      unsigned long long v = i;
      ASSERT_TRUE(t.Insert(U64Key(i), &v));
    }
    // Removing only after all inserts are done works on a tree that already has many leaves, so
    // the stored tree has been through removals and not just growth.
    for (int i = 0; i < kU64Keys; ++i) {
      if (!U64Kept(i)) { ASSERT_TRUE(t.RemoveKey(U64Key(i))); }
    }
    sids[kU64Sid] = t.GetSid();
  }
  {
    DoubleTree t(pool, m, kNoSid);
    ASSERT_TRUE(t.IsOk());
    for (int i = 0; i < kDoubleKeys; ++i) {
      unsigned long long v = i;
      ASSERT_TRUE(t.Insert(DoubleKey(i), &v));
    }
    sids[kDoubleSid] = t.GetSid();
  }
  {
    TextTree t(pool, m, kNoSid);
    ASSERT_TRUE(t.IsOk());
    for (int i = 0; i < kTexts; ++i) {
      UTF8 u(TextOf(i).c_str());
      unsigned long long v = i;
      ASSERT_NE(t.Append(u.GetData(), nullptr, &v), 0u);
    }
    sids[kTextSid] = t.GetSid();
  }
  {
    Seq s(pool, m, kNoSid);
    ASSERT_TRUE(s.IsOk());
    for (uint64_t i = 1; i <= kElements; ++i) {
      unsigned long long v = i * 3;
      ASSERT_EQ(s.Append(&v), i);
    }
    sids[kSeqSid] = s.GetSid();
  }
  {
    LOB lob(pool, m, kNoSid);
    ASSERT_TRUE(lob.IsOk());
    // The first round writes other bytes of the same lengths: key + 100 shifts each byte by 100 *
    // 37, which is 116 modulo 256. A block left over from this round would thus show up when a
    // strict pass compares the final texts.
    for (auto& kv : kLobSizes) ASSERT_TRUE(PutText(&lob, kv.first, LobText(kv.first + 100, kv.second)));
    // A removed text and a rewritten one leave blocks on the free list.
    ASSERT_TRUE(PutText(&lob, 9, LobText(9, 3000)));
    ASSERT_TRUE(lob.Remove(9));
    for (auto& kv : kLobSizes) ASSERT_TRUE(PutText(&lob, kv.first, LobText(kv.first, kv.second)));
    // The damage should be able to hit the free list too, so it must not be empty.
    ASSERT_NE(lob.FirstFreeBlock(), 0u);
    sids[kLobSid] = lob.GetSid();
  }
  uint64_t root = m->Alloc(8 * kRootSlots);
  ASSERT_NE(root, kNoSid);
  Extent* h;
  uint8_t* r = static_cast<uint8_t*>(m->Lock(root, h));
  ASSERT_NE(r, nullptr);
  for (int i = 0; i < kRootSlots; ++i) rec::StoreU64(r, 8 * i, sids[i]);
  // The record has to be marked while it is still locked; the header then gets its sid, which is
  // the one place where RootSids starts looking.
  m->MarkDirty(h);
  m->Unlock(h);
  db.header()->SetGraphRoot(root);
}

// ---- the walks ---------------------------------------------------------------------

// What one pass over a database needs: the tally, whether the file is
// undamaged (then everything must read back as written), an upper bound
// for any walk (more than the file can hold means a cycle) and a folder
// for backups.
struct Pass {
  // The tally and the folder are held by reference, so both must outlive the pass.
  Tally& t;
  bool strict;
  uint64_t file_bytes;
  const TempDir& dir;
};

// Reads first, writes after: the strict comparisons hold only for contents as Populate left them,
// and the writes below change them. A strict pass therefore runs once on an image. errno is
// cleared ahead of the calls so that a code seen afterwards belongs to the call being checked.
void ExerciseBitmaps(TestDb& db, uint64_t sid, Pass& p) {
  errno = 0;
  Bitmap bm(db.pool(), db.dynamic(), sid);
  if (!p.t.Op(bm.IsOk(), "bitmap store open")) return;
  if (p.strict) { EXPECT_EQ(bm.Count(), uint64_t(kBitmaps)); }
  // For a file of 1 MiB this allows 4194368 steps. A walk that goes further is reported as a
  // runaway and left, so a cycle ends as a test failure and not as a hang.
  const uint64_t bound = 4 * p.file_bytes + 64;
  bool sound = true;
  for (uint64_t id = 1; id <= kBitmaps + 2; ++id) {
    SCOPED_TRACE(id);
    std::set<uint64_t> model = BitmapContents(static_cast<int>(id));
    // Ids 6 and 7 run through the read paths as well, since asking for a destroyed or unknown
    // bitmap must not crash, but their answers are not compared.
    bool live = id <= kBitmaps;
    errno = 0;
    uint64_t count = bm.Count(id);
    errno = 0;
    sound = bm.Check(id);
    if (p.strict && live) {
      EXPECT_TRUE(sound);
      EXPECT_EQ(count, model.size());
    }
    {
      errno = 0;
      Bitmap::Iterator it(&bm, id);
      uint64_t n = 0;
      std::vector<uint64_t> got;
      while (it.NextBit_NoLock()) {
        if (++n > bound) {
          p.t.Runaway("bitmap iterator");
          break;
        }
        // Collected only in strict passes, so a long walk over damage doesn't pile up memory.
        if (p.strict) got.push_back(it.Current());
      }
      if (it.Failed()) p.t.Op(false, "bitmap iterator");
      if (p.strict && live) { EXPECT_EQ(got, std::vector<uint64_t>(model.begin(), model.end())); }
    }
    {
      errno = 0;
      Bitmap::Clusters walk(&bm, id, 50000, false);
      uint64_t n = 0;
      uint32_t bits;
      while (walk.Next_NoLock(bits) != Bitmap::kNoBase) {
        if (++n > bound) {
          p.t.Runaway("cluster walk");
          break;
        }
        // SkipTo takes a cluster number, not an oid: 200000 >> 5 is 6250. Bitmap 2 has no oid that
        // high, so there the jump goes past its end, while bitmap 3 still has clusters beyond it.
        if (n == 20) walk.SkipTo(200000 >> 5);
      }
      if (walk.Failed()) p.t.Op(false, "cluster walk");
    }
    errno = 0;
    uint64_t lo = bm.Min_NoLock(id);
    uint64_t hi = bm.Max_NoLock(id);
    // An empty bitmap, id 4, has no smallest or largest element to compare with.
    if (p.strict && live && !model.empty()) {
      EXPECT_EQ(lo, *model.begin());
      EXPECT_EQ(hi, *model.rbegin());
    }
    // The answers of the next calls are not looked at; they are made to run these lookups over the
    // damage.
    int status;
    bm.Next(id, 1000, false, status);
    bm.Next(id, 123456789, true, status);
    uint32_t bits = 0;
    bm.GetBaseBits(id, 1000 >> 5, bits);
    for (uint64_t x : {uint64_t{64}, uint64_t{1000}, uint64_t{123456789}}) {
      errno = 0;
      bool in = bm.Test_NoLock(id, x);
      if (p.strict && live) { EXPECT_EQ(in, model.count(x) == 1) << x; }
    }
    // Writes: false also answers "present already" and "not present", so
    // only a failure the preceding test rules that out for must say why.
    // A destroyed id is the caller's fault and is not written.
    if (!live) continue;
    errno = 0;
    // Test_NoLock also returns false on failure, so errno has to be zero before the oid counts as
    // absent. In undamaged data no bitmap holds 777777: it is 81 past 8101 * 96, outside the first
    // 32 values that bitmap 3 uses.
    bool absent = !bm.Test_NoLock(id, 777777) && errno == 0;
    errno = 0;
    bool ok = bm.Set_NoLock(id, 777777);
    if (absent) p.t.Op(ok, "bitmap set");
    errno = 0;
    // Takes out the smallest element found above, or tries oid 5 when Min_NoLock gave kNone. The
    // result is not checked, as false may just mean the oid was not there.
    bm.Reset_NoLock(id, lo == Bitmap::kNone ? 5 : lo);
    errno = 0;
    bm.Check(id);
  }
  // Whole-set operations over the damaged bitmaps.
  uint64_t made = Bitmap::kNone;
  // made doubles as the success flag here: it starts as kNone and gets the id of the new bitmap.
  // The union is then changed in place, checked and destroyed, so it takes no part in the later
  // steps.
  errno = 0;
  bm.Combine(Bitmap::kUnion, &bm, 2, &bm, 3, made);
  if (p.t.Op(made != Bitmap::kNone, "union")) {
    bm.Combine(Bitmap::kDifference, made, &bm, 5);
    bm.Check(made);
    bm.Destroy_NoLock(made);
  }
  errno = 0;
  // This form stores its result in bitmap 2 itself, which is why it comes after the comparisons
  // with the model.
  bm.Combine(Bitmap::kIntersection, 2, &bm, 3);
  errno = 0;
  made = bm.Copy(3, &bm);
  if (p.t.Op(made != Bitmap::kNone, "copy")) bm.Destroy_NoLock(made);
  errno = 0;
  bm.Sample(&bm, 2, &bm, 5, made, 100);
  if (made != Bitmap::kNone) bm.Destroy_NoLock(made);
  bm.FindCommon(2, &bm, 3);
  errno = 0;
  made = bm.Create();
  if (p.t.Op(made != Bitmap::kNone, "bitmap create")) {
    errno = 0;
    p.t.Op(bm.Set_NoLock(made, 4242), "set in a new bitmap");
  }
  errno = 0;
  // The qualified name is needed because Bitmap's own Check(id) hides the one of its base.
  sound = bm.BuddyMem::Check();
  if (p.strict) { EXPECT_TRUE(sound); }
  // A backup reads every block once more.
  {
    SerializeOutJSON out(Wide(p.dir.File("bitmaps.gz")).c_str());
    for (uint64_t id = 1; id <= kBitmaps; ++id) {
      out.BeginArray(std::to_wstring(id).c_str());
      kuvcore::BitmapBackup(&bm, id, &out);
      // The argument says whether another member follows, so it is false for the last bitmap.
      out.EndArray(id < kBitmaps);
    }
    bool ok = out.Finish();
    if (p.strict) { EXPECT_TRUE(ok); }
  }
}

// Runs one pass over a B+ tree whose i-th key is key(i) with value i, present only where kept(i)
// is true. It opens the tree, checks its structure, walks it both ways, looks keys up and writes
// last, because the writes make the expected count invalid.
template <class Tree, class KeyOf>
void ExerciseTree(TestDb& db, uint64_t sid, Pass& p, int keys, KeyOf key, bool (*kept)(int),
                  const char* name) {
  SCOPED_TRACE(name);
  errno = 0;
  Tree tree(db.pool(), db.dynamic(), sid);
  if (!p.t.Op(tree.IsOk(), "tree open")) return;
  int expect = 0;
  for (int i = 0; i < keys; ++i) expect += kept(i);
  std::string why;
  errno = 0;
  bool sound = tree.CheckStructure(&why);
  if (p.strict) {
    EXPECT_TRUE(sound) << why;
    EXPECT_EQ(tree.Count(), uint64_t(expect));
  }
  // Each entry carries an 8-byte value, so a file cannot hold more entries than an eighth of its
  // bytes; 64 is slack for very small files.
  const uint64_t bound = p.file_bytes / 8 + 64;
  {
    errno = 0;
    typename Tree::Iterator it(&tree);
    uint64_t n = 0;
    for (; it.HasCurrent(); it.Scan()) {
      if (++n > bound) {
        p.t.Runaway("tree iterator");
        break;
      }
      // The volatile target forces the value to be read from the page, so a bad pointer is touched
      // here and not optimised away with the unused result.
      volatile uint64_t v = Tree::LoadValue(it.CurrentValue());
      (void)v;
    }
    if (it.Failed()) p.t.Op(false, "tree iterator");
    if (p.strict) { EXPECT_EQ(n, uint64_t(expect)); }
  }
  {
    errno = 0;
    typename Tree::BackIterator it(&tree);
    uint64_t n = 0;
    // HasNext alone doesn't end the walk: in a tree with fewer keys than its count says, Next
    // returns null before the count is reached.
    while (it.HasNext() && it.Next() != nullptr) {
      if (++n > bound) {
        p.t.Runaway("tree back iterator");
        break;
      }
    }
    if (it.Failed()) p.t.Op(false, "tree back iterator");
    if (p.strict) { EXPECT_EQ(n, uint64_t(expect)); }
  }
  {
    // From a key in the middle.
    typename Tree::Iterator it(&tree, key(keys / 2 + 1));
    for (int n = 0; it.HasCurrent() && n < 50; ++n) it.Scan();
  }
  // Every seventh index hits removed keys too, such as 35 and 70 in the 64-bit tree, so a strict
  // pass also checks that those are not found.
  for (int i = 0; i < keys; i += 7) {
    unsigned long long v = 0;
    errno = 0;
    bool found = tree.GetValue(key(i), v);
    if (p.strict) {
      EXPECT_EQ(found, kept(i)) << i;
      if (found) { EXPECT_EQ(v, static_cast<unsigned long long>(i)); }
    }
  }
  tree.GetMin();
  // Writes: inserts, removals and a value set, each refused with a code.
  for (int i = 0; i < 40; ++i) {
    unsigned long long v = 1000000 + i;
    errno = 0;
    // Indices from keys upwards were not used by Populate, so these are new keys. In the double
    // tree they run from 225.0 to 244.5, all beyond its largest key.
    p.t.Op(tree.Insert(key(keys + i), &v), "tree insert");
  }
  for (int i = 1; i < keys; i += 97) {
    errno = 0;
    // Removing an absent key counts as success, so it doesn't matter that some of these, such as
    // index 195 in the 64-bit tree, were already removed by Populate.
    p.t.Op(tree.RemoveKey(key(i)), "tree remove");
  }
  errno = 0;
  tree.SetValue(key(2), 5);
  Extent* pinned = nullptr;
  errno = 0;
  // Asks for the slot in order to write. The page stays pinned while slot is used and must be
  // released afterwards, since a forgotten pin would hold one of only three frames for the rest of
  // the pass.
  uint8_t* slot = tree.Lookup(key(3), true, pinned);
  if (slot != nullptr) {
    Tree::StoreValue(slot, 6);
    tree.UnpinPage(pinned);
  }
  errno = 0;
  sound = tree.CheckStructure(&why);
  if (p.strict) { EXPECT_TRUE(sound) << why; }
}

// The same course as ExerciseTree for the string tree, with reads of the text pool behind it.
// Texts are looked up by content, and the value of text i is i.
void ExerciseTexts(TestDb& db, uint64_t sid, Pass& p) {
  errno = 0;
  TextTree tree(db.pool(), db.dynamic(), sid);
  if (!p.t.Op(tree.IsOk(), "string tree open")) return;
  std::string why;
  errno = 0;
  bool sound = tree.CheckStructure(&why);
  if (p.strict) {
    EXPECT_TRUE(sound) << why;
    EXPECT_EQ(tree.Count(), uint64_t(kTexts));
  }
  const uint64_t bound = p.file_bytes / 8 + 64;
  {
    errno = 0;
    TextTree::Iterator it(&tree);
    uint64_t n = 0, id = 0;
    while (const unsigned char* text = it.Next(&id)) {
      if (++n > bound) {
        p.t.Runaway("string tree iterator");
        break;
      }
      UTF8 u(text);
      // Copying into a std::string reads the text to its terminating zero, so the whole text is
      // touched and not just its address; volatile keeps the length from being dropped as unused.
      volatile size_t len = std::string(u.GetDataAsCString()).size();
      (void)len;
    }
    if (it.Failed()) p.t.Op(false, "string tree iterator");
    if (p.strict) { EXPECT_EQ(n, uint64_t(kTexts)); }
  }
  {
    TextTree::BackIterator it(&tree);
    uint64_t n = 0;
    // The limit is part of the condition: a walk that doesn't end leaves the loop with n equal to
    // bound + 1, which the next line reports.
    while (it.HasNext() && it.Next() != nullptr && ++n <= bound) {
    }
    if (n > bound) p.t.Runaway("string tree back iterator");
  }
  for (int i = 0; i < kTexts; i += 11) {
    UTF8 u(TextOf(i).c_str());
    errno = 0;
    uint64_t id = tree.Search(u.GetData());
    if (p.strict) { EXPECT_NE(id, TextTree::kAbsent) << i; }
    Extent* pinned = nullptr;
    errno = 0;
    uint8_t* slot = tree.GetDataByText(u.GetData(), false, pinned);
    if (slot != nullptr) {
      if (p.strict) { EXPECT_EQ(TextTree::LoadValue(slot), static_cast<unsigned long long>(i)); }
      tree.UnpinPage(pinned);
    }
  }
  // Ids read back from the pool, good and bad.
  kuvcore::UTF8Pool* pool = tree.GetPool();
  // Ids inside the pool, at its size, one past it and at the top of the range. No particular
  // answer is asked for, only that the call returns and that a page it pinned is released.
  for (uint64_t id : {uint64_t{1}, uint64_t{7}, pool->Bytes(), pool->Bytes() + 1, ~uint64_t{0}}) {
    Extent* pinned = nullptr;
    errno = 0;
    const unsigned char* text = pool->GetPtr(id, false, pinned);
    if (text != nullptr) pool->Unpin(pinned);
  }
  for (int i = 0; i < 30; ++i) {
    UTF8 u(("new text " + std::to_string(i)).c_str());
    errno = 0;
    p.t.Op(tree.Append(u.GetData()) != 0, "string tree append");
  }
  for (int i = 3; i < kTexts; i += 101) {
    UTF8 u(TextOf(i).c_str());
    errno = 0;
    p.t.Op(tree.RemoveText(u.GetData()), "string tree remove");
  }
  errno = 0;
  tree.CheckStructure(&why);
}

void ExerciseSequence(TestDb& db, uint64_t sid, Pass& p) {
  errno = 0;
  Seq seq(db.pool(), db.dynamic(), sid);
  if (!p.t.Op(seq.IsOk(), "sequence open")) return;
  uint64_t n = seq.Count();
  if (p.strict) { EXPECT_EQ(n, kElements); }
  const uint64_t bound = p.file_bytes / 8 + 64;
  // Positions count from 1. Count comes from the file and may be damaged to a huge number, so the
  // loop is capped by what the file could hold as well.
  for (uint64_t i = 1; i <= n && i <= bound; ++i) {
    unsigned long long v = 0;
    errno = 0;
    if (!p.t.Op(seq.Read(i, v), "sequence read")) break;
    // ASSERT rather than EXPECT, so a sequence that went wrong gives one message and not up to
    // 12000.
    if (p.strict) { ASSERT_EQ(v, i * 3); }
  }
  unsigned long long v = 0;
  // Positions 0, n + 1 and the largest uint64_t have to be refused with a code in damaged files as
  // well as sound ones, so these checks don't depend on strict. Should n be the largest value
  // itself, n + 1 wraps to 0, which is no position either.
  for (uint64_t i : {uint64_t{0}, n + 1, ~uint64_t{0}}) {
    errno = 0;
    EXPECT_FALSE(seq.Read(i, v)) << i;
    EXPECT_NE(0, errno) << i;
  }
  errno = 0;
  if (n > 0) p.t.Op(seq.Write(n, 11), "sequence write");
  for (int i = 0; i < 10; ++i) {
    v = 7;
    errno = 0;
    p.t.Op(seq.Append(&v) != 0, "sequence append");
  }
}

void ExerciseLob(TestDb& db, uint64_t sid, Pass& p) {
  errno = 0;
  LOB lob(db.pool(), db.dynamic(), sid);
  if (!p.t.Op(lob.IsOk(), "large-object pool open")) return;
  std::string why;
  errno = 0;
  bool sound = lob.Check(&why);
  if (p.strict) {
    EXPECT_TRUE(sound) << why;
    EXPECT_EQ(lob.Count(), kLobSizes.size());
  }
  std::vector<unsigned long long> keys;
  {
    errno = 0;
    LOB::Iterator it(&lob);
    while (it.HasNext()) {
      keys.push_back(it.Next());
      if (keys.size() > p.file_bytes / 8 + 64) {
        p.t.Runaway("large-object iterator");
        break;
      }
    }
    if (it.Failed()) p.t.Op(false, "large-object iterator");
  }
  // Damage can make the iterator return many keys, so at most 64 are kept. Keys 0 to 10 are then
  // added by hand: texts 1 to 8 are tried even if the iterator lost them, and 0, 9 and 10 were not
  // stored or were removed. A key tried twice is merely read twice.
  if (keys.size() > 64) keys.resize(64);
  for (unsigned long long k = 0; k <= 10; ++k) keys.push_back(k);
  std::vector<unsigned char> buffer(4096);
  for (unsigned long long key : keys) {
    errno = 0;
    uint64_t size = lob.Size(key);
    // Skipping unknown keys also keeps them away from kLobSizes.at below, which throws for a key
    // it doesn't have.
    if (size == LOB::kNotFound) continue;
    Cursor c;
    errno = 0;
    if (!p.t.Op(lob.InitializeCursor(key, c, Cursor::kRead), "text open")) continue;
    std::string text;
    uint64_t total = 0;
    for (;;) {
      // Reads until nothing comes back, through a buffer smaller than the larger texts: the 70000
      // bytes of text 7 are 17 full buffers and 368 bytes. The empty text ends at the first call.
      size_t got = c.Read(buffer.data(), buffer.size());
      if (got == 0) break;
      total += got;
      if (p.strict) text.append(reinterpret_cast<char*>(buffer.data()), got);
      // No text can be longer than the file that holds it, so more bytes than that mean the chain
      // of blocks runs in a circle.
      if (total > p.file_bytes + buffer.size()) {
        p.t.Runaway("text read");
        break;
      }
    }
    if (p.strict) {
      EXPECT_EQ(total, size) << key;
      // Compared inside EXPECT_TRUE so that a mismatch reports the key instead of printing up to
      // 70000 bytes twice.
      EXPECT_TRUE(text == LobText(key, kLobSizes.at(key))) << key;
    }
  }
  lob.GetBytesString();
  // Writes: a rewrite, an append, a removal and a new text.
  errno = 0;
  // 3000 bytes replace the 5000 stored, so this rewrite makes a text shorter.
  p.t.Op(PutText(&lob, 6, LobText(60, 3000)), "text rewrite");
  {
    Cursor c;
    errno = 0;
    // In a damaged pool key 7 may be lost, which is no failure of its own; the append is tried
    // only where there is a text to extend.
    if (lob.Exists(7) && p.t.Op(lob.InitializeCursor(7, c, Cursor::kAppend), "text append")) {
      std::string more = LobText(70, 600);
      errno = 0;
      p.t.Op(c.Write(U(more), more.size()), "text append write");
    }
  }
  errno = 0;
  if (lob.Exists(4)) p.t.Op(lob.Remove(4), "text remove");
  errno = 0;
  p.t.Op(PutText(&lob, 100, LobText(100, 10000)), "new text");
  errno = 0;
  sound = lob.Check(&why);
  if (p.strict) { EXPECT_TRUE(sound) << why; }
  {
    SerializeOutJSON out(Wide(p.dir.File("texts.gz")).c_str());
    out.BeginObject(L"map");
    lob.Backup(&out);
    out.EndObject(false);
    bool ok = out.Finish();
    if (p.strict) { EXPECT_TRUE(ok); }
  }
}

// The large-object pool is the default branch, so a slot added to RootSlot without a case here
// would be opened as one.
void ExerciseOne(TestDb& db, int slot, uint64_t sid, Pass& p) {
  switch (slot) {
    case kBitmapSid: ExerciseBitmaps(db, sid, p); break;
    case kU64Sid: ExerciseTree<U64Tree>(db, sid, p, kU64Keys, U64Key, U64Kept, "u64 tree"); break;
    case kDoubleSid:
      // The lambda captures nothing, so it converts to the plain function pointer that
      // ExerciseTree expects. No double key was removed.
      ExerciseTree<DoubleTree>(db, sid, p, kDoubleKeys, DoubleKey, [](int) { return true; },
                               "double tree");
      break;
    case kTextSid: ExerciseTexts(db, sid, p); break;
    case kSeqSid: ExerciseSequence(db, sid, p); break;
    default: ExerciseLob(db, sid, p); break;
  }
}

// The structures' sids from the root record; false (code checked) when
// it cannot be read.
bool RootSids(TestDb& db, Tally& t, uint64_t* sids) {
  kuvcore::StructureMngr* m = db.dynamic();
  Extent* h = nullptr;
  errno = 0;
  uint8_t* r = static_cast<uint8_t*>(m->Lock(db.header()->GetGraphRoot(), h));
  if (!t.Op(r != nullptr, "root lock")) return false;
  // The sids are passed on as read. Damage to the root record can make them arbitrary, and it is
  // then up to each structure's constructor to refuse with IsOk.
  for (int i = 0; i < kRootSlots; ++i) sids[i] = rec::LoadU64(r, 8 * i);
  m->Unlock(h);
  return true;
}

void Exercise(TestDb& db, Pass& p) {
  uint64_t sids[kRootSlots];
  if (!RootSids(db, p.t, sids)) return;
  for (int slot = 0; slot < kRootSlots; ++slot) ExerciseOne(db, slot, sids[slot], p);
}

std::vector<uint32_t> SegmentExtents(const kuvcore::Segment* seg) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < seg->CountExtents(); ++i) out.push_back(static_cast<uint32_t>(seg->GetExtentNumber(i)));
  return out;
}

// The extents of each structure of an undamaged database. Kinds tell the
// parts that are not reachable from outside: the node pages (kind 6 has
// one owner) and the large-object blocks (the sequences of kind 7 that are
// not the plain sequence's).
std::vector<std::vector<uint32_t>> StructureExtents(TestDb& db, const std::vector<uint8_t>& image) {
  // Works in two steps: first the segments the structures give access to, then a scan of the image
  // by extent kind for the rest. If the root record can't be read the lists stay empty, which the
  // test using them asserts against.
  std::vector<std::vector<uint32_t>> out(kRootSlots);
  std::string context = "extents";
  Tally t(&context, true);
  uint64_t sids[kRootSlots];
  if (!RootSids(db, t, sids)) return out;
  kuvcore::Pool* pool = db.pool();
  kuvcore::StructureMngr* m = db.dynamic();
  std::vector<uint32_t> seq;
  {
    Bitmap bm(pool, m, sids[kBitmapSid]);
    out[kBitmapSid] = SegmentExtents(bm.GetSegment());
    U64Tree a(pool, m, sids[kU64Sid]);
    out[kU64Sid] = SegmentExtents(a.GetSegment());
    DoubleTree b(pool, m, sids[kDoubleSid]);
    out[kDoubleSid] = SegmentExtents(b.GetSegment());
    TextTree c(pool, m, sids[kTextSid]);
    out[kTextSid] = SegmentExtents(c.GetSegment());
    // The string tree and its text pool have separate segments but count as one structure, as
    // ExerciseTexts reads and writes both.
    for (uint32_t e : SegmentExtents(c.GetPool()->GetSegment())) out[kTextSid].push_back(e);
    Seq d(pool, m, sids[kSeqSid]);
    // Kept apart because the scan below needs it: the large-object blocks have the same extent
    // kind as the plain sequence, and only this list tells them from each other.
    out[kSeqSid] = seq = SegmentExtents(d.GetSegment());
    LOB lob(pool, m, sids[kLobSid]);
    out[kLobSid] = SegmentExtents(lob.GetKeyTree()->GetSegment());
  }
  // Starts at 1 because extent 0 begins with the file header. The first four bytes of an extent
  // give its kind.
  for (uint32_t e = 1; e < image.size() / kuvcore::kExtentBytes; ++e) {
    uint32_t kind = rec::LoadU32(image.data(), size_t{e} * kuvcore::kExtentBytes);
    if (kind == kuvcore::kKindBitmap) out[kBitmapSid].push_back(e);
    bool plain = std::find(seq.begin(), seq.end(), e) != seq.end();
    if (kind == kuvcore::kKindSequence && !plain) out[kLobSid].push_back(e);
  }
  return out;
}

class IndexCorruptionTest : public CorruptionTest<kFrames> {
 protected:
  static void SetUpTestSuite() {
    TempDir dir;
    std::string path = dir.File("pristine.kuv");
    Build(path, Populate);
    // A fatal failure inside Build returns only from the function it happened in, so it has to be
    // asked for here. image_ then stays null, and each test stops at its first assertion.
    if (HasFatalFailure()) return;
    image_ = new std::vector<uint8_t>(ReadBytes(path));
    TestDb db;
    ASSERT_TRUE(db.Open(path, false, kFrames));
    extents_ = new std::vector<std::vector<uint32_t>>(StructureExtents(db, *image_));
  }
  static void TearDownTestSuite() {
    delete image_;
    delete extents_;
    image_ = nullptr;
    extents_ = nullptr;
  }

  // The undamaged file, built once for the suite and shared; tests open or damage copies of it.
  // TearDownTestSuite frees both, and deleting null is harmless when set-up ended early.
  static std::vector<uint8_t>* image_;
  static std::vector<std::vector<uint32_t>>* extents_;
};
std::vector<uint8_t>* IndexCorruptionTest::image_ = nullptr;
std::vector<std::vector<uint32_t>>* IndexCorruptionTest::extents_ = nullptr;

// The baseline of the suite: only if a strict pass succeeds on the untouched image do failures in
// the other tests tell anything about damage.
TEST_F(IndexCorruptionTest, UndamagedFileReadsBack) {
  ASSERT_NE(image_, nullptr);
  std::string context = "undamaged";
  Tally t(&context, true);
  std::unique_ptr<TestDb> db = OpenImage(*image_, t);
  ASSERT_NE(db, nullptr);
  Pass p{t, true, image_->size(), dir_};
  Exercise(*db, p);
}

TEST_F(IndexCorruptionTest, SeededDamageNeverCrashes) {
  ASSERT_NE(image_, nullptr);
  Run run = RunSeeds(*image_, 30, 250, 5, [this](TestDb& db, Tally& t, uint64_t bytes, uint32_t, bool) {
    Pass p{t, false, bytes, dir_};
    Exercise(db, p);
  });
  // Shows that the damage was really met: a run in which nothing failed and nothing was logged
  // would not have tested the refusals.
  EXPECT_GT(run.failures, 0u);
  EXPECT_GT(log_.severe.load(), 0u);
}

// Damage inside one structure, read and written there, leaves every other
// structure as it was: no write lands outside the damaged one.
TEST_F(IndexCorruptionTest, DamageStaysInsideTheStructure) {
  ASSERT_NE(image_, nullptr);
  Watchdog dog(30);
  const uint32_t kCases = CaseCount(25);
  const uint32_t first = FirstCase();
  for (int target = 0; target < kRootSlots; ++target) {
    const std::vector<uint32_t>& mine = (*extents_)[target];
    ASSERT_FALSE(mine.empty()) << target;
    // Confined to the extents of the target, so neither the root record nor another structure is
    // changed by the corrupter.
    Corrupter corrupter(*image_, &mine);
    for (uint32_t seed = first; seed < first + kCases; ++seed) {
      std::vector<uint8_t> bytes = corrupter.Apply(seed);
      std::string context = "structure " + std::to_string(target) + " seed " + std::to_string(seed) +
                            ": " + corrupter.Describe();
      SCOPED_TRACE(context);
      dog.Arm(context);
      {
        Tally t(&context);
        std::unique_ptr<TestDb> db = OpenImage(bytes, t);
        ASSERT_NE(db, nullptr);
        uint64_t sids[kRootSlots];
        ASSERT_TRUE(RootSids(*db, t, sids));
        Pass p{t, false, bytes.size(), dir_};
        ExerciseOne(*db, target, sids[target], p);
        // Closing must come before the file is read back below, so that what was written while
        // working on the damage is in it.
        db->Close();
      }
      {
        std::string others = context + " (another structure)";
        Tally t(&others, true);
        // Opens the file as the first block left it, not the corrupter's bytes. The strict pass
        // then compares the other five structures with their full contents, which shows a stray
        // write of the first block.
        std::unique_ptr<TestDb> db = OpenImage(ReadBytes(CasePath()), t);
        ASSERT_NE(db, nullptr);
        uint64_t sids[kRootSlots];
        ASSERT_TRUE(RootSids(*db, t, sids));
        Pass p{t, true, bytes.size(), dir_};
        for (int slot = 0; slot < kRootSlots; ++slot) {
          if (slot != target) ExerciseOne(*db, slot, sids[slot], p);
        }
      }
      dog.Disarm();
      // Stops at the first failing seed unless asked to go on, so the context printed belongs to
      // that case.
      if (HasFailure() && !KeepGoing()) return;
    }
  }
}

// ---- backup documents ----------------------------------------------------------------

std::vector<uint64_t> AllElements(Bitmap* bm, uint64_t id) {
  std::vector<uint64_t> out;
  Bitmap::Iterator it(bm, id);
  while (it.NextBit_NoLock()) out.push_back(it.Current());
  return out;
}

std::string Gunzip(const std::string& path) {
  std::vector<uint8_t> z = ReadBytes(path);
  std::string out;
  z_stream s{};
  // 31 is the largest window, 15, plus 16, which tells zlib to expect a gzip wrapper.
  if (inflateInit2(&s, 31) != Z_OK) return out;
  s.next_in = z.data();
  s.avail_in = static_cast<uInt>(z.size());
  char buf[1 << 16];
  int r;
  do {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    r = inflate(&s, Z_NO_FLUSH);
    // avail_out is what is left of the buffer, so the difference is what this call produced. The
    // loop goes on only while inflate returns Z_OK; at the end of the stream or on an error the
    // text so far is returned.
    out.append(buf, sizeof buf - s.avail_out);
  } while (r == Z_OK);
  inflateEnd(&s);
  return out;
}

bool WriteGzip(const std::string& path, const std::string& text) {
  gzFile f = gzopen(path.c_str(), "wb1");  // fast: thousands of cases
  if (f == nullptr) return false;
  bool ok = text.empty() || gzwrite(f, text.data(), static_cast<unsigned>(text.size())) ==
                                static_cast<int>(text.size());
  // gzclose comes first in the condition so that the file is closed even after a failed write. It
  // also writes out what is still buffered, so its own result counts.
  return gzclose(f) == Z_OK && ok;
}

// The stores a document is restored into, new for every case.
struct Target {
  Target() : env(3), mngr(65516) {
    bm.reset(new Bitmap(env.pool.get(), &mngr, kNoSid));
    lob.reset(new LOB(env.pool.get(), &mngr, kNoSid));
  }
  // The stores go first, while the pool and the manager they were given still exist. The member
  // order below ensures the same.
  ~Target() {
    bm.reset();
    lob.reset();
  }
  PoolEnv env;
  MemMngr mngr;
  std::unique_ptr<Bitmap> bm;
  std::unique_ptr<LOB> lob;
};

// The owner of a document's top object: each array is one bitmap, the
// object "map" the large-object pool.
class DocOwner : public SerializeIn::Listener {
 public:
  explicit DocOwner(Target* target) : target_(target) {}
  std::vector<uint64_t> ids;
  // A running sum over all arrays of the document, handed to each BitmapRestore; RestoreAndCheck
  // compares it with the elements found in all bitmaps together.
  uint64_t counter = 0;

  bool OnSerializeBeginArray(Data* data, const wchar_t* name) override {
    // The array's name is not used: each array makes a new bitmap, even when names repeat. The id
    // is recorded before the restore begins, so a bitmap left half filled by a bad document is
    // checked too.
    uint64_t id = target_->bm->Create();
    if (id == Bitmap::kNone) return false;
    ids.push_back(id);
    return kuvcore::BitmapRestore(target_->bm.get(), id, data->GetIn(), &counter);
  }
  bool OnSerializeBeginObject(Data* data, const wchar_t* name) override {
    return std::wstring(name) == L"map" && target_->lob->Restore(data->GetIn());
  }
  bool OnSerializeEndObject(Data*) override { return false; }
  // A plain value directly in the top object belongs to neither store, so it is refused.
  bool OnSerializeAttribute(Data*, const wchar_t*, Value*) override { return false; }
  bool OnSerializeEndArray(Data*) override { return false; }
  bool OnSerializeElement(Data*, Value&, const unsigned char*, unsigned) override { return false; }

 private:
  Target* target_;
};

// Restores the gzip file into fresh stores and checks what a restore
// promises: on failure every listener is gone; either way the stores are
// sound, and the counter matches the bitmaps made.
void RestoreAndCheck(const std::string& path, const std::string& context) {
  SCOPED_TRACE(context);
  Target target;
  ASSERT_TRUE(target.bm->IsOk());
  ASSERT_TRUE(target.lob->IsOk());
  DocOwner owner(&target);
  // Declared outside the block because the reader is destroyed at its end, before the stores are
  // examined.
  bool ok;
  {
    SerializeInJSON in(Wide(path).c_str(), nullptr, nullptr);
    // A file the reader can't open as a document restores nothing, so there is nothing to check.
    if (!in.IsOk()) return;
    in.Push(&owner, new SerializeIn::Listener::Data(&in));
    in.Run();
    ok = in.IsOk();
    // After success only the owner pushed above is left on the reader's stack.
    EXPECT_EQ(ok ? 1u : 0u, in.Depth());
  }
  uint64_t total = 0;
  for (uint64_t id : owner.ids) {
    EXPECT_TRUE(target.bm->Check(id)) << id;
    uint64_t n = 0;
    Bitmap::Iterator it(target.bm.get(), id);
    while (it.NextBit_NoLock()) ++n;
    EXPECT_FALSE(it.Failed());
    EXPECT_EQ(n, target.bm->Count(id));
    total += n;
  }
  // Compared only after success: a refused document may stop between storing an element and
  // counting it.
  if (ok) { EXPECT_EQ(total, owner.counter); }
  EXPECT_TRUE(target.bm->BuddyMem::Check());
  std::string why;
  EXPECT_TRUE(target.lob->Check(&why)) << why;
}

class BackupCorruptionTest : public ::testing::Test {
 protected:
  // One document with every bitmap and every large-object text of the
  // database above.
  static void SetUpTestSuite() {
    TempDir dir;
    std::string path = dir.File("doc.gz");
    {
      Target source;
      for (int id = 1; id <= kBitmaps; ++id) {
        ASSERT_EQ(source.bm->Create(), uint64_t(id));
        for (uint64_t x : BitmapContents(id)) ASSERT_TRUE(source.bm->Set_NoLock(id, x));
      }
      for (auto& kv : kLobSizes) ASSERT_TRUE(PutText(source.lob.get(), kv.first, LobText(kv.first, kv.second)));
      std::string all;
      // One text with each of the 256 byte values, so the backup has to escape and read back all
      // of them, stored under the largest 64-bit key. It makes the pool hold one text more than
      // kLobSizes.
      for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
      ASSERT_TRUE(PutText(source.lob.get(), 0xFFFFFFFFFFFFFFFFull, all));
      SerializeOutJSON out(Wide(path).c_str());
      for (int id = 1; id <= kBitmaps; ++id) {
        out.BeginArray(Wide("b" + std::to_string(id)).c_str());
        kuvcore::BitmapBackup(source.bm.get(), id, &out);
        out.EndArray(true);
      }
      out.BeginObject(L"map");
      source.lob->Backup(&out);
      out.EndObject(false);
      ASSERT_TRUE(out.Finish());
    }
    // Both forms of the same document are kept: MutateText changes the JSON text, while the
    // compressed bytes are damaged directly.
    doc_ = new std::string(Gunzip(path));
    gz_ = new std::vector<uint8_t>(ReadBytes(path));
  }
  static void TearDownTestSuite() {
    delete doc_;
    delete gz_;
    doc_ = nullptr;
    gz_ = nullptr;
  }

  static std::string* doc_;
  static std::vector<uint8_t>* gz_;
  TempDir dir_;
  CountingLog log_;
};
std::string* BackupCorruptionTest::doc_ = nullptr;
std::vector<uint8_t>* BackupCorruptionTest::gz_ = nullptr;

// One seeded change of the JSON text; what it did goes to what.
std::string MutateText(const std::string& doc, std::mt19937_64& rng, std::string& what) {
  // Pieces that are wrong in many places: numbers too large for 64 bits, cut or non-hexadecimal
  // escapes, a lone surrogate, loose punctuation, and strings shaped like elements with odd
  // values. They go in at any position, so the same piece may land inside a string or between
  // tokens.
  static const char* const kInserts[] = {
      "99999999999999999999999", "FFFFFFFFFFFFFFFFF", "-1", "1e5", "0x10", "\\u12", "\\u",
      "\\x41", "\\", "\\uZZZZ", "\\u0100", "\\uD800", "\\u00", "\"", "\":", "{", "}", "[", "]",
      ",", ":", "null", "true", "1.5", "\"+:*\",\"+:*\"", "\"FFFFFFFF:1\"", "\"1:0\"", "\"0:*\"",
      "\"1FFFFFFFDF\"", "\"2000000000\"", "\"\"", "\"::\"", "\"1:2:3\"", "\"-1:1\"", "\" 1:1\"",
      "\"100000000:1\"", "\"+:100000000\"", "\"10000000000000000\":[]"};
  std::string out = doc;
  // Changes are chained, and an earlier cut can leave nothing; the test for empty avoids a
  // remainder by zero.
  size_t at = out.empty() ? 0 : rng() % out.size();
  switch (rng() % 8) {
    case 0: {
      size_t n = 1 + rng() % 8;
      out.erase(at, n);
      what += "erase " + std::to_string(n) + "@" + std::to_string(at) + " ";
      break;
    }
    case 1: {
      size_t n = 1 + rng() % 40;
      std::string span = out.substr(at, n);
      // One more than the length, so the copy can also land behind the last character.
      size_t to = rng() % (out.size() + 1);
      out.insert(to, span);
      what += "copy " + std::to_string(n) + "@" + std::to_string(at) + ">" + std::to_string(to) + " ";
      break;
    }
    case 2: {
      static const char kChars[] = "{}[]:,\"\\ 0123456789abcdefABCDEF+*-u\n\t\x01\xff";
      char c = kChars[rng() % (sizeof kChars)];  // the terminating zero included
      if (at < out.size()) out[at] = c;
      what += "char " + std::to_string(static_cast<unsigned char>(c)) + "@" + std::to_string(at) + " ";
      break;
    }
    case 3:
    case 4: {
      const char* ins = kInserts[rng() % (sizeof kInserts / sizeof kInserts[0])];
      out.insert(at, ins);
      what += std::string("insert ") + ins + "@" + std::to_string(at) + " ";
      break;
    }
    case 5: {
      out.resize(at);
      what += "cut@" + std::to_string(at) + " ";
      break;
    }
    case 6: {
      // A quoted string replaced by another kind of value.
      size_t open = out.find('"', at);
      // Looks for the next two quotes, whichever they are. When at lies inside a string, the first
      // is its closing quote and the second opens the next string, so the punctuation between them
      // is replaced instead. With fewer than two quotes left the text stays as it is.
      size_t close = open == std::string::npos ? open : out.find('"', open + 1);
      if (close == std::string::npos) break;
      static const char* const kValues[] = {"12", "{}", "[]", "\"\"", "[\"1\"]", "{\"a\":1}", "-0"};
      const char* v = kValues[rng() % (sizeof kValues / sizeof kValues[0])];
      out.replace(open, close - open + 1, v);
      what += std::string("value ") + v + "@" + std::to_string(open) + " ";
      break;
    }
    default: {
      // A string longer than a token may be.
      size_t open = out.find('"', at);
      if (open == std::string::npos) break;
      // Adds 65537 to 65539 letters behind the quote, so the added run alone is longer than 65536.
      out.insert(open + 1, std::string(65537 + rng() % 3, 'a'));
      what += "long@" + std::to_string(open) + " ";
      break;
    }
  }
  return out;
}

TEST_F(BackupCorruptionTest, UndamagedDocumentRestores) {
  ASSERT_NE(doc_, nullptr);
  std::string path = dir_.File("doc.gz");
  ASSERT_TRUE(WriteBytes(path, *gz_));
  Target target;
  DocOwner owner(&target);
  SerializeInJSON in(Wide(path).c_str(), nullptr, nullptr);
  in.Push(&owner, new SerializeIn::Listener::Data(&in));
  in.Run();
  ASSERT_TRUE(in.IsOk());
  // Arrays were written in the order of the source ids and each made one bitmap, so ids[i] has to
  // match the model of id i + 1.
  ASSERT_EQ(owner.ids.size(), size_t(kBitmaps));
  for (int i = 0; i < kBitmaps; ++i) {
    std::set<uint64_t> m = BitmapContents(i + 1);
    EXPECT_EQ(AllElements(target.bm.get(), owner.ids[i]), std::vector<uint64_t>(m.begin(), m.end()));
  }
  EXPECT_EQ(target.lob->Count(), kLobSizes.size() + 1);
  RestoreAndCheck(path, "undamaged");
}

TEST_F(BackupCorruptionTest, MutatedJsonNeverCrashes) {
  ASSERT_NE(doc_, nullptr);
  Watchdog dog(20);
  const uint32_t kCases = CaseCount(600);
  const uint32_t first = FirstCase();
  std::string path = dir_.File("case.gz");
  for (uint32_t seed = first; seed < first + kCases; ++seed) {
    // Seeded from the case number alone, so a single failing seed can be run again without those
    // before it.
    std::mt19937_64 rng(seed * 0x2545F4914F6CDD1Dull + 7);
    std::string what = "seed " + std::to_string(seed) + ": ";
    std::string text = *doc_;
    // One to three changes, each applied to the result of the one before. The offsets collected in
    // what therefore refer to the text at that step, not to the original document.
    for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) text = MutateText(text, rng, what);
    dog.Arm(what);
    ASSERT_TRUE(WriteGzip(path, text));
    RestoreAndCheck(path, what);
    dog.Disarm();
    if (HasFailure() && !KeepGoing()) break;
  }
}

TEST_F(BackupCorruptionTest, DeepNestingAndOddDocuments) {
  std::string deep;
  // 100000 levels that are never closed: a reader using the call stack for each level would run
  // out of it.
  for (int i = 0; i < 100000; ++i) deep += "{\"map\":";
  // The case with a zero byte gives its length, 12, because building the string from the literal
  // alone would stop at that zero after 8 characters.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"deeply nested objects", "{" + deep.substr(1)},
      {"deeply nested arrays", "{\"b\":" + std::string(100000, '[')},
      {"empty", ""},
      {"blank", "   \n"},
      {"top is an array", "[\"1\"]"},
      {"empty top object", "{}"},
      {"text after the end", "{\"b\":[\"1\"]} {\"b\":[\"2\"]}"},
      {"zero byte inside", std::string("{\"b\":[\"1\0\"]}", 12)},
      {"many empty arrays", "{" + [] {
         std::string s;
         // With the one added after the loop this makes 2001 empty arrays under one name, and so
         // 2001 bitmaps in the store.
         for (int i = 0; i < 2000; ++i) s += "\"b\":[],";
         return s + "\"b\":[]}";
       }()},
  };
  std::string path = dir_.File("odd.gz");
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteGzip(path, c.text));
    RestoreAndCheck(path, c.name);
  }
}

TEST_F(BackupCorruptionTest, DamagedCompressedBytesNeverCrash) {
  ASSERT_NE(gz_, nullptr);
  Watchdog dog(20);
  const uint32_t kCases = CaseCount(300);
  const uint32_t first = FirstCase();
  std::string path = dir_.File("case.gz");
  for (uint32_t seed = first; seed < first + kCases; ++seed) {
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + 3);
    std::vector<uint8_t> bytes = *gz_;
    std::string what = "seed " + std::to_string(seed) + ": ";
    switch (rng() % 5) {
      case 0:  // the gzip header
      case 1: {  // anywhere, the trailer's checksum and length included
        // Seeds divisible by five aim at the first 18 bytes, where the gzip header lies; a random
        // position in the whole file would rarely hit it.
        size_t at = seed % 5 == 0 ? rng() % 18 : rng() % bytes.size();
        // The mask is between 1 and 255, never 0, so the byte always changes.
        bytes[at] ^= static_cast<uint8_t>(1 + rng() % 255);
        what += "flip@" + std::to_string(at);
        break;
      }
      case 2: {
        size_t at = rng() % bytes.size();
        bytes.resize(at);
        what += "cut@" + std::to_string(at);
        break;
      }
      case 3: {
        for (int i = 0; i < 64; ++i) bytes.push_back(static_cast<uint8_t>(rng()));
        what += "trailing garbage";
        break;
      }
      default: {
        // Bytes that are no gzip stream at all: raw text or noise.
        std::string raw = rng() % 2 ? doc_->substr(0, rng() % doc_->size()) : std::string(4096, '\x8b');
        bytes.assign(raw.begin(), raw.end());
        what += "not compressed";
        break;
      }
    }
    dog.Arm(what);
    ASSERT_TRUE(WriteBytes(path, bytes));
    RestoreAndCheck(path, what);
    dog.Disarm();
    if (HasFailure() && !KeepGoing()) break;
  }
}

// ---- reduced cases found by the seeded runs ----------------------------------------

// Leaf pages of a tree in chain order, from the leftmost one.
template <class Tree>
std::vector<uint32_t> LeafChain(Tree* tree) {
  // The tree doesn't hand out its leftmost leaf here, so all pages of the segment are looked at
  // for a leaf without a predecessor. If none is found the chain comes back empty.
  std::vector<uint32_t> chain;
  uint32_t first = Tree::kNoPage;
  for (uint32_t page = 0; page < tree->GetSegment()->CountPages(); ++page) {
    Extent* e = nullptr;
    uint8_t* a = tree->PinPage(page, false, e);
    if (a == nullptr) continue;
    typename Tree::LeafPage leaf(a);
    if (leaf.Level() == 0 && leaf.Prev() == Tree::kNoPage) first = page;
    tree->UnpinPage(e);
  }
  // The cap on the length ends the walk even when the links form a loop.
  for (uint32_t page = first; page != Tree::kNoPage && chain.size() < 1000;) {
    chain.push_back(page);
    Extent* e = nullptr;
    uint8_t* a = tree->PinPage(page, false, e);
    page = typename Tree::LeafPage(a).Next();
    tree->UnpinPage(e);
  }
  return chain;
}

// A leaf chain that loops back over leaves holding keys must end the
// cursor with "leaf chain" (errno 4) instead of handing out the same keys
// for ever: a sound chain visits each page once.
TEST(ReducedCorruptionTest, LeafChainLoopEndsTheAscendingCursor) {
  PoolEnv env(3);
  MemMngr mngr(65516);
  U64Tree tree(env.pool.get(), &mngr, kNoSid);
  ASSERT_TRUE(tree.IsOk());
  const int keys = 2000;
  for (int i = 0; i < keys; ++i) ASSERT_TRUE(tree.Insert(U64Key(i)));
  std::vector<uint32_t> chain = LeafChain(&tree);
  // With at least three leaves, linking the last one back to the second makes a loop of more than
  // one page.
  ASSERT_GE(chain.size(), 3u);
  Extent* e = nullptr;
  uint8_t* last = tree.PinPage(chain.back(), true, e);
  ASSERT_NE(last, nullptr);
  U64Tree::LeafPage(last).SetNext(chain[1]);
  tree.UnpinPage(e);
  CountingLog log;
  errno = 0;
  U64Tree::Iterator it(&tree);
  int n = 0;
  // Gives up at 4 * keys + 1 = 8001 steps if the cursor doesn't end by itself, and the check after
  // the loop then fails instead of the test hanging.
  for (; it.HasCurrent() && n <= 4 * keys; it.Scan()) ++n;
  // It ends once it has moved more often than the segment has pages.
  EXPECT_LT(n, 4 * keys);
  EXPECT_TRUE(it.Failed());
  EXPECT_EQ(4, errno);
}

// The header's extent count is held against the file's length: lowered by
// damage it would hand live extents out again (keys of the tree lost while
// every insert reports success); raised far past the end it would grow the
// file to it. Lowered, the larger figure is used; raised too far, the open
// fails with code 4.
TEST(ReducedCorruptionTest, DamagedExtentCountLosesNoKeyAndGrowsNoFile) {
  TempDir dir;
  const std::string path = dir.File("count.kuv");
  const int keys = 2000;
  uint64_t sid;
  {
    // The tree is declared after the database and so destroyed before it, and both are gone at the
    // end of the block: the file is closed before its size is taken and its header changed.
    TestDb db;
    ASSERT_TRUE(db.Open(path, true, 4));
    U64Tree tree(db.pool(), db.dynamic(), kNoSid);
    ASSERT_TRUE(tree.IsOk());
    for (int i = 0; i < keys; ++i) {
      unsigned long long v = i;
      ASSERT_TRUE(tree.Insert(U64Key(i), &v));
    }
    sid = tree.GetSid();
  }
  auto setCount = [&](uint32_t n) {
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    uint8_t b[4];
    rec::StoreU32(b, 0, n);
    // Overwrites the four bytes of the count in the header directly in the file, which must not be
    // open as a database meanwhile. Assertions in here leave only the lambda.
    ASSERT_EQ(0, std::fseek(f, 40, SEEK_SET));
    ASSERT_EQ(4u, std::fwrite(b, 1, 4, f));
    std::fclose(f);
  };
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  const off_t before = st.st_size;

  setCount(0x0FFFFFF0);
  {
    CountingLog log;
    TestDb db;
    errno = 0;
    EXPECT_FALSE(db.Open(path, false, 4));
    EXPECT_EQ(errno, 4);
    EXPECT_GE(log.severe.load(), 1u);
  }
  ASSERT_EQ(0, stat(path.c_str(), &st));
  // A refused open must not have resized the file.
  EXPECT_EQ(st.st_size, before);

  // Setting the count to 1 is only a real decrease if the file is clearly longer than that.
  ASSERT_GE(before, 3 * 65536);
  setCount(1);
  {
    TestDb db;
    ASSERT_TRUE(db.Open(path, false, 4));
    U64Tree tree(db.pool(), db.dynamic(), sid);
    ASSERT_TRUE(tree.IsOk());
    // 20000 more keys, ten times those stored, force the tree to take new extents. If extents in
    // use were handed out again, pages with the first 2000 keys would be overwritten.
    for (int i = keys; i < 11 * keys; ++i) ASSERT_TRUE(tree.Insert(U64Key(i)));
    std::string why;
    ASSERT_TRUE(tree.CheckStructure(&why)) << why;
    for (int i = 0; i < keys; ++i) {
      // Starts from a value that was not stored, so a GetValue that returned true without writing
      // v could not pass, not even for key index 0.
      unsigned long long v = ~0ull;
      ASSERT_TRUE(tree.GetValue(U64Key(i), v)) << i;
      ASSERT_EQ(v, static_cast<unsigned long long>(i));
    }
  }
}

}  // namespace
}  // namespace kuvtest
