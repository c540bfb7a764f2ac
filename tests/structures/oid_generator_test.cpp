// Oid generator: oids handed out the way the schema does it (blocks taken
// by interleaved types), typing oids at the edges of the oid space, a
// failed sequence read, and the "clusters" part of a backup: its text, its
// restore through a type map and the elements a restore refuses.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "core/structures/oid_generator.h"
#include "structures/structures_env.h"

namespace kuvtest {
namespace {

using kuvcore::Bitmap;
using kuvcore::kNoSid;
using kuvcore::OidGenerator;

// What a type record keeps of its oids.
struct TypeRecord {
  uint64_t id;
  uint64_t block = 0;
  uint64_t used = 0;
  uint64_t objects = Bitmap::kNone;
};

class OidGeneratorTest : public ::testing::Test {
 protected:
  OidGeneratorTest() { gen_.reset(Make()); }
  ~OidGeneratorTest() override { gen_.reset(); }

  OidGenerator* Make(uint64_t sid = kNoSid) {
    OidGenerator* g = new OidGenerator(db_.pool(), &db_.mngr, sid);
    EXPECT_TRUE(g->IsOk());
    return g;
  }
  // A new type takes its first block and its object set.
  TypeRecord AddType(uint64_t id) {
    TypeRecord t{id};
    t.block = gen_->AppendBlock(id);
    t.objects = gen_->GetObjectStore()->Create();
    EXPECT_NE(0u, t.block);
    return t;
  }
  uint64_t NewObject(TypeRecord& t) {
    if (t.used == kuvcore::OID_BLOCK_SIZE) {
      t.block = gen_->AppendBlock(t.id);
      t.used = 0;
    }
    uint64_t oid = t.block * kuvcore::OID_BLOCK_SIZE + t.used++;
    EXPECT_TRUE(gen_->GetObjectStore()->Set_NoLock(t.objects, oid));
    return oid;
  }
  std::vector<uint64_t> Owners(OidGenerator* g) {
    std::vector<uint64_t> v;
    for (uint64_t b = 1; b <= g->GetBlockOwners()->Count(); ++b) {
      unsigned long long owner = 0;
      EXPECT_TRUE(g->GetBlockOwners()->Read(b, owner));
      v.push_back(owner);
    }
    return v;
  }
  std::string Export(OidGenerator* g) {
    return WriteMember(dir_.File("out.gz"), L"clusters", true, [&](SerializeOut* out) { g->Export(out); });
  }
  bool Import(OidGenerator* g, OidGenerator::TypeMap* types, const std::string& text) {
    return ReadText(dir_.File("in.gz"), text, [&](SerializeIn* in) { return g->Import(types, in); });
  }

  TempDir dir_;
  MemDb db_;
  std::unique_ptr<OidGenerator> gen_;
};

TEST_F(OidGeneratorTest, InterleavedTypesTakeBlocksInTurn) {
  TypeRecord a = AddType(2), b = AddType(3);
  EXPECT_EQ(1u, a.block);
  EXPECT_EQ(2u, b.block);
  EXPECT_EQ(1024u, NewObject(a));
  EXPECT_EQ(1025u, NewObject(a));
  EXPECT_EQ(1026u, NewObject(a));
  EXPECT_EQ(2048u, NewObject(b));
  uint64_t last = 0;
  for (int i = 3; i < 1024; ++i) last = NewObject(a);
  EXPECT_EQ(2047u, last);  // the 1024th object: slot 1023
  EXPECT_EQ(3072u, NewObject(a));
  EXPECT_EQ(3u, a.block);
  EXPECT_EQ(2049u, NewObject(b));
  EXPECT_EQ((std::vector<uint64_t>{2, 3, 2}), Owners(gen_.get()));
  EXPECT_EQ(1025u, gen_->GetObjectStore()->Count(a.objects));
  // The owners and sets are stored, not kept in memory.
  uint64_t sid = gen_->GetSid();
  gen_.reset();
  db_.env.Reopen();
  gen_.reset(Make(sid));
  EXPECT_EQ((std::vector<uint64_t>{2, 3, 2}), Owners(gen_.get()));
  EXPECT_TRUE(gen_->GetObjectStore()->Test_NoLock(a.objects, 3072));
  EXPECT_EQ(2u, gen_->GetObjectStore()->Count(b.objects));
}

TEST_F(OidGeneratorTest, TypingAnOid) {
  TypeRecord a = AddType(2);
  AddType(3);
  NewObject(a);
  // Block 3 of type 2, whose owner entry a removal cleared.
  ASSERT_EQ(3u, gen_->AppendBlock(2));
  ASSERT_TRUE(gen_->GetBlockOwners()->Write(3, 0));
  const struct {
    uint64_t oid, type;
  } cases[] = {
      {0, 0}, {1, 0}, {1023, 0},          // block 0
      {1024, 2}, {2047, 2}, {2048, 3}, {3071, 3},
      {3072, 0},                          // unowned
      {4096, 0}, {uint64_t{1} << 30, 0},  // past the sequence
      {uint64_t{1} << 37, 0},
      {(uint64_t{1} << 42) + 1024, 0},    // block 1 once cut to 32 bits
      {~uint64_t{0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oid);
    errno = 5;
    EXPECT_EQ(c.type, gen_->TypeOf(c.oid));
    EXPECT_EQ(0, errno);
  }
}

TEST_F(OidGeneratorTest, FailedSequenceReadIsNoUntypedOid) {
  for (int i = 0; i < 9000; ++i) ASSERT_NE(0u, gen_->AppendBlock(2 + i % 5));
  uint64_t sid = gen_->GetSid();
  gen_.reset();
  db_.env.Reopen();
  db_.env.data.fail_reads = true;
  gen_.reset(Make(sid));
  errno = 0;
  EXPECT_EQ(0u, gen_->TypeOf(8500 * uint64_t{1024}));
  EXPECT_NE(0, errno);
  EXPECT_EQ("<failed>", Export(gen_.get()));
  db_.env.data.fail_reads = false;
}

TEST_F(OidGeneratorTest, ExportTextAndImportThroughTheTypeMap) {
  EXPECT_EQ("{\"clusters\":[]}", Export(gen_.get()));
  for (uint64_t t : {2, 3, 2}) gen_->AppendBlock(t);
  EXPECT_EQ("{\"clusters\":[2,3,2]}", Export(gen_.get()));
  // Owners across a page of the sequence.
  for (int i = 0; i < 9000; ++i) gen_->AppendBlock(4);
  Export(gen_.get());
  OidGenerator::TypeMap types = {{2, 7}, {3, 2}, {4, 4}};
  std::unique_ptr<OidGenerator> copy(Make());
  ASSERT_TRUE(ReadMember(dir_.File("out.gz"), [&](SerializeIn* in) { return copy->Import(&types, in); }));
  std::vector<uint64_t> expected = {7, 2, 7};
  expected.resize(9003, 4);
  EXPECT_EQ(expected, Owners(copy.get()));
  copy->SetRemoved();
  // An empty array restores nothing.
  copy.reset(Make());
  EXPECT_TRUE(Import(copy.get(), &types, "{\"clusters\":[]}"));
  EXPECT_EQ(0u, copy->Count());
  copy->SetRemoved();
}

TEST_F(OidGeneratorTest, ImportElements) {
  OidGenerator::TypeMap types = {{2, 5}};
  const struct {
    const char* text;
    bool ok;
    std::vector<uint64_t> owners;
  } cases[] = {
      {"{\"clusters\":[2,0,2]}", true, {5, 0, 5}},  // a block without type
      {"{\"clusters\":[9,2]}", true, {0, 5}},       // a removed type's block
      {"{\"clusters\":[2,-1]}", false, {5}},
      {"{\"clusters\":[4294967296]}", false, {}},
      {"{\"clusters\":[123456789012345678901234567890]}", false, {}},
      {"{\"clusters\":[\"2\"]}", false, {}},
      {"{\"clusters\":[true]}", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::unique_ptr<OidGenerator> g(Make());
    EXPECT_EQ(c.ok, Import(g.get(), &types, c.text));
    EXPECT_EQ(c.owners, Owners(g.get()));
    g->SetRemoved();
  }
  // Restored owners would not own their blocks' oids over existing blocks.
  gen_->AppendBlock(2);
  errno = 0;
  EXPECT_FALSE(Import(gen_.get(), &types, "{\"clusters\":[2]}"));
  EXPECT_EQ(29, errno);
  EXPECT_EQ(std::vector<uint64_t>{2}, Owners(gen_.get()));
}

}  // namespace
}  // namespace kuvtest
