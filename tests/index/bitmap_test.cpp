// Bitmap store: node ids and pages, the node record layout, bitmap
// destruction, figures, reopening through a pool of one or two frames, and
// refusal of damaged pages.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "core/base/error.h"
#include "core/base/record.h"
#include "index/bitmap_test_env.h"

namespace kuvtest {
namespace {

using kuvcore::BitmapNode;
using kuvcore::Extent;

// The 16-byte record has the element in bytes 0 to 7, the low 32 bits of the count in 8 to 11, its
// high byte in 12 and the level in 13. Filling it with 0xAB first exposes a setter that writes
// outside its own bytes.
TEST(BitmapNodeTest, RecordLayoutIsLittleEndianWith40BitCount) {
  uint8_t raw[16];
  std::memset(raw, 0xAB, sizeof raw);
  BitmapNode* n = reinterpret_cast<BitmapNode*>(raw);
  n->SetElement(0x0102030405060708ull);
  n->SetCount(0x99AABBCCDDull);
  n->SetLevel(3);
  EXPECT_EQ(raw[0], 0x08);
  EXPECT_EQ(raw[7], 0x01);
  EXPECT_EQ(kuvcore::rec::LoadU32(raw, 8), 0xAABBCCDDu);
  EXPECT_EQ(raw[12], 0x99);
  EXPECT_EQ(raw[13], 3);
  EXPECT_EQ(raw[14], 0xAB);  // spare bytes untouched
  EXPECT_EQ(BitmapNode::CountOf(raw), 0x99AABBCCDDull);
  // The low word is at its maximum, so adding one must clear it and raise byte 12; a plain 32-bit
  // addition would leave a count of zero.
  n->SetCount(0xFFFFFFFFull);
  n->AddCount(1);  // carries into the high byte
  EXPECT_EQ(n->Count(), 0x100000000ull);
  EXPECT_EQ(raw[12], 1);
  n->Reset();
  EXPECT_EQ(n->Count(), 0u);
  EXPECT_EQ(n->Level(), 0);
  EXPECT_EQ(raw[14], 0xAB);
}

// Ids start at 1 and the first node page serves 1 to 4095, so 4096 is the first to need another
// page. A destroyed id is handed out before a fresh one, which is why 7 comes back ahead of 4097.
TEST(BitmapStoreTest, IdsAreDenseReusedAndOpenASecondPageAt4096) {
  BitmapEnv e;
  Bitmap* bm = e.bm.get();
  EXPECT_EQ(bm->Count(), 0u);
  EXPECT_EQ(bm->Create(), 1u);
  EXPECT_EQ(bm->Create(), 2u);
  EXPECT_EQ(bm->GetNodes()->CountPages(), 1u);
  for (uint64_t want = 3; want <= 4095; ++want) ASSERT_EQ(bm->Create(), want);
  EXPECT_EQ(bm->GetNodes()->CountPages(), 1u);
  EXPECT_EQ(bm->Create(), 4096u);
  EXPECT_EQ(bm->GetNodes()->CountPages(), 2u);
  EXPECT_EQ(bm->Count(), 4096u);

  ASSERT_TRUE(bm->Destroy_NoLock(7));
  EXPECT_EQ(bm->Count(), 4095u);
  EXPECT_EQ(bm->Create(), 7u);  // a released id goes out first
  EXPECT_EQ(bm->Create(), 4097u);
  EXPECT_EQ(bm->Count(uint64_t{7}), 0u);
  EXPECT_EQ(LevelOf(bm, 7), 0);
  EXPECT_EQ(bm->Count(Bitmap::kNone), 0u);
}

TEST(BitmapStoreTest, BytesCountNodesAndHeapWords) {
  BitmapEnv e;
  Bitmap* bm = e.bm.get();
  for (int i = 0; i < 3; ++i) bm->Create();
  // Three nodes of 16 bytes. The first element adds nothing to this, but the second moves the
  // bitmap to level 1, whose pairs need a heap block.
  EXPECT_EQ(bm->Bytes(), 48u);
  ASSERT_TRUE(bm->Set_NoLock(1, 100));
  EXPECT_EQ(bm->Bytes(), 48u);  // one element lives in the node
  ASSERT_TRUE(bm->Set_NoLock(1, 140));
  EXPECT_GT(bm->Bytes(), 48u);
  kuvcore::Structures st;
  bm->GetStructures(st);
  EXPECT_EQ(st.b.count, 3);
  EXPECT_EQ(st.b.bytes, bm->Bytes());
  EXPECT_EQ(st.o.count, 3);
  EXPECT_EQ(st.o.bytes, 48u);
  EXPECT_EQ(st.b.allocated, bm->Allocated());
}

// 9000 bases exceed the 8189 pairs of one L1 block, so the tree has a root and several child
// blocks. The other bitmap stays at level 0 and uses no heap, so the heap figure must fall to
// exactly zero; anything left over is a block that Destroy missed.
TEST(BitmapStoreTest, DestroyOfALevel2BitmapFreesEveryBlock) {
  BitmapEnv e;
  Bitmap* bm = e.bm.get();
  uint64_t keep = bm->Create();
  ASSERT_TRUE(bm->Set_NoLock(keep, 5));
  std::vector<uint32_t> bases;
  for (uint32_t i = 0; i < 9000; ++i) bases.push_back(i * 3);
  uint64_t id = FromBases(bm, bases);
  ASSERT_EQ(LevelOf(bm, id), 2);
  // The qualified call reads the heap alone; the store's own Bytes also counts 16 for each node
  // and would not reach zero here.
  EXPECT_GT(bm->BuddyMem::Bytes(), 0u);
  ASSERT_TRUE(bm->Destroy_NoLock(id));
  EXPECT_EQ(bm->BuddyMem::Bytes(), 0u);
  EXPECT_TRUE(bm->BuddyMem::Check());
  EXPECT_EQ(bm->Count(), 1u);
  EXPECT_EQ(bm->Create(), id);
  EXPECT_EQ(e.Pinned(), 0u);
}

TEST(BitmapStoreTest, ReopenThroughOneOrTwoFramesReadsEveryPageBack) {
  for (uint32_t frames : {1u, 2u}) {
    SCOPED_TRACE(frames);
    BitmapEnv e(frames);
    // Seeded inside the loop, so both pool sizes are given identical models.
    std::mt19937_64 rng(7);
    std::vector<Model> models(24);
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < models.size(); ++i) ids.push_back(e.bm->Create());
    // Sizes from one element to a level-2 tree.
    for (size_t i = 0; i < models.size(); ++i) {
      // Sizes grow with the square of the index, up to 3174 draws. Repeated draws collapse in the
      // set, so later checks use the model's size and not n.
      size_t n = i == 0 ? 1 : i * i * 6;
      uint64_t span = i % 2 ? 1u << 20 : 1u << 30;
      for (size_t k = 0; k < n; ++k) models[i].insert(rng() % span);
    }
    // Oids 96 apart lie three bases apart, giving 9000 distinct bases, enough to push this bitmap
    // past a full L1 root to level 2.
    for (int extra = 0; extra < 9000; ++extra) models[23].insert(uint64_t(extra) * 96);
    for (size_t i = 0; i < models.size(); ++i)
      for (uint64_t x : models[i]) ASSERT_TRUE(e.bm->Set_NoLock(ids[i], x));
    ASSERT_EQ(LevelOf(e.bm.get(), ids[23]), 2);
    // Leaves a gap in the ids, so that the free list has to survive the reopening too: the final
    // Create must return this id. The byte figure is taken afterwards, when the freed blocks are
    // already out of it.
    ASSERT_TRUE(e.bm->Destroy_NoLock(ids[5]));
    uint64_t bytes = e.bm->Bytes();

    e.Reopen();
    EXPECT_EQ(e.bm->Count(), models.size() - 1);
    EXPECT_EQ(e.bm->Bytes(), bytes);
    for (size_t i = 0; i < models.size(); ++i) {
      if (i == 5) continue;
      ASSERT_TRUE(e.bm->Check(ids[i]));
      ASSERT_EQ(e.bm->Count(ids[i]), models[i].size());
      ASSERT_EQ(Elements(e.bm.get(), ids[i]), ToVector(models[i]));
    }
    EXPECT_EQ(e.bm->Create(), ids[5]);
    EXPECT_EQ(e.Pinned(), 0u);
  }
}

TEST(BitmapStoreTest, TemporaryStoreReleasesItsRecordsAtDestruction) {
  BitmapEnv e(8, true);
  // Empty, it holds records only: no segment, no extent of the temporary
  // file; ids it never handed out are refused as in any store.
  EXPECT_EQ(e.session->CountSegments(), 0u);
  EXPECT_EQ(e.bm->GetSegment(), nullptr);
  EXPECT_EQ(e.bm->GetNodes()->CountPages(), 0u);
  errno = 0;
  EXPECT_FALSE(e.bm->Set_NoLock(1, 1));
  EXPECT_EQ(errno, 4);
  EXPECT_EQ(e.bm->Count(1), 0u);
  // Segments appear on demand: the first Create opens the node table's, and the heap's follows
  // once a bitmap outgrows its node, here at the second element.
  uint64_t id = e.bm->Create();
  EXPECT_EQ(e.session->CountSegments(), 1u);  // the node table's
  for (uint64_t x = 0; x < 5000; x += 3) ASSERT_TRUE(e.bm->Set_NoLock(id, x));
  EXPECT_EQ(e.session->CountSegments(), 2u);  // and the heap's
  EXPECT_EQ(e.bm->Count(id), 1667u);
  EXPECT_TRUE(e.bm->Check(id));
  EXPECT_GT(e.temp_mngr.CountRecords(), 0u);
  e.bm.reset();
  EXPECT_EQ(e.temp_mngr.CountRecords(), 0u);
}

// Damaged pages: each is refused with code 4 and a SEVERE line.
class BitmapDamageTest : public ::testing::Test {
 protected:
  // Sets bit 0 in each of the bases 2 to 51, which makes a level-1 bitmap whose root block holds
  // 50 pairs.
  void SetUp() override {
    id = e.bm->Create();
    for (uint64_t x = 64; x < 64 + 32 * 50; x += 32) ASSERT_TRUE(e.bm->Set_NoLock(id, x));
  }
  // The node comes back pinned; the test must release it with UnpinNode(ext) once the damage is
  // written.
  Bitmap::Node* Node(Extent*& ext) { return e.bm->PinNode(id, true, ext); }
  // Call it after the damage is in place and the pins are released. Set, Test, Check and the
  // cluster walk each meet the damage by their own route.
  void ExpectRefused() {
    errno = 0;
    EXPECT_FALSE(e.bm->Set_NoLock(id, 9999));
    EXPECT_EQ(errno, 4);
    EXPECT_FALSE(e.bm->Test_NoLock(id, 64));
    EXPECT_FALSE(e.bm->Check(id));
    Bitmap::Clusters c(e.bm.get(), id);
    uint32_t bits;
    // kNoBase is also how a walk ends normally, so Failed() is what separates a refused page from
    // an exhausted bitmap.
    EXPECT_EQ(c.Next_NoLock(bits), Bitmap::kNoBase);
    EXPECT_TRUE(c.Failed());
    EXPECT_TRUE(log.HasSevere());
  }
  BitmapEnv e;
  LogCapture log;
  uint64_t id = 0;
};

TEST_F(BitmapDamageTest, PairCountBeyondCapacity) {
  Extent* ext;
  Bitmap::Node* n = Node(ext);
  Extent* be;
  uint8_t* b = static_cast<uint8_t*>(e.bm->Pin(n->Root(), true, be));
  // The block begins with its pair count. 9000 is above 8189, the most that an L1 block of any
  // size may hold.
  kuvcore::rec::StoreU32(b, 0, 9000);
  e.bm->UnpinPage(be);
  e.bm->UnpinNode(ext);
  ExpectRefused();
}

TEST_F(BitmapDamageTest, PairCountBeyondTheBlock) {
  Extent* ext;
  Bitmap::Node* n = Node(ext);
  Extent* be;
  uint8_t* b = static_cast<uint8_t*>(e.bm->Pin(n->Root(), true, be));
  // This count passes the general limit, so it can be caught only by comparing it with the size of
  // this very block; trusting it would read pairs past the block's end.
  kuvcore::rec::StoreU32(b, 0, 200);  // within 8189, but the block holds 50
  e.bm->UnpinPage(be);
  e.bm->UnpinNode(ext);
  ExpectRefused();
}

TEST_F(BitmapDamageTest, RootAddressNamingNoBlock) {
  Extent* ext;
  Node(ext)->SetRoot(123456789);
  e.bm->UnpinNode(ext);
  ExpectRefused();
}

TEST_F(BitmapDamageTest, LevelThatDoesNotMatchTheRoot) {
  Extent* ext;
  Node(ext)->SetLevel(9);  // the L1 root read as an L2+ block
  e.bm->UnpinNode(ext);
  ExpectRefused();
}

TEST_F(BitmapDamageTest, Level0CountAboveOne) {
  uint64_t small = e.bm->Create();
  ASSERT_TRUE(e.bm->Set_NoLock(small, 3));
  Extent* ext;
  // A level-0 node has room for a single element, so a count of 5 contradicts its level. Next then
  // reports kNoNext and not kEmpty, because the node does not claim to be empty.
  e.bm->PinNode(small, true, ext)->SetCount(5);
  e.bm->UnpinNode(ext);
  errno = 0;
  EXPECT_FALSE(e.bm->Set_NoLock(small, 4));
  EXPECT_EQ(errno, 4);
  EXPECT_FALSE(e.bm->Check(small));
  int status;
  e.bm->Next(small, 0, false, status);
  EXPECT_EQ(status, Bitmap::kNoNext);
}

TEST_F(BitmapDamageTest, IdsOutsideTheNodeTable) {
  // Id 0 is never handed out, 4096 is the first id past the single node page, and 2^40 is far
  // beyond any page. Count answers 0 for them instead of failing.
  for (uint64_t bad : {uint64_t{0}, uint64_t{4096}, uint64_t{1} << 40}) {
    errno = 0;
    EXPECT_FALSE(e.bm->Set_NoLock(bad, 1));
    EXPECT_EQ(errno, 4);
    EXPECT_EQ(e.bm->Count(bad), 0u);
  }
}

TEST_F(BitmapDamageTest, FreeListLinkOutsideTheTable) {
  // Node 2 is the free-list head; point its link far away.
  Extent* ext;
  ASSERT_EQ(e.bm->GetNodes()->Count(), 1u);
  // Create takes the head of the list and must follow its link to find the next head. With the
  // link outside the table it has to give up before taking the node, so the count stays at 1.
  e.bm->PinNode(2, true, ext)->SetNextFree(1u << 30);
  e.bm->UnpinNode(ext);
  errno = 0;
  EXPECT_EQ(e.bm->Create(), Bitmap::kNone);
  EXPECT_EQ(errno, 4);
  EXPECT_EQ(e.bm->Count(), 1u);
}

}  // namespace
}  // namespace kuvtest
