// Edge clusters: random edges and removals against a std::map with the
// store reopened through two frames (ends using bits 32 to 39, first and
// last slots), refusals, damaged index entries, storage failures, and the
// backup text, its restore and malformed documents.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "core/index/bitmap_block.h"
#include "core/structures/edge_clusters.h"
#include "structures/structures_env.h"

namespace kuvtest {
namespace {

using kuvcore::EdgeClusters;
using kuvcore::EdgeEnds;
using kuvcore::kNoSid;
using Ends = std::pair<uint64_t, uint64_t>;

const uint64_t kMaxOid = kuvcore::bitmap_block::kMaxOid;
const uint64_t kMaxEnd = (uint64_t{1} << 40) - 1;

class EdgeClustersTest : public ::testing::Test {
 protected:
  EdgeClustersTest() { Open(kNoSid); }
  ~EdgeClustersTest() override { store_.reset(); }

  void Open(uint64_t sid) {
    store_.reset(new EdgeClusters(db_.pool(), &db_.mngr, sid));
    ASSERT_TRUE(store_->IsOk());
  }
  void Reopen() {
    uint64_t sid = store_->GetSid();
    store_.reset();
    db_.env.Reopen();
    Open(sid);
  }
  bool Set(uint64_t e, uint64_t tail, uint64_t head) {
    EdgeEnds ends;
    ends.tail = tail;
    ends.head = head;
    return store_->Set(e, &ends);
  }
  Ends Get(uint64_t e, EdgeClusters* store = nullptr) {
    EdgeEnds ends;
    ends.tail = ends.head = 99;
    EXPECT_TRUE((store != nullptr ? store : store_.get())->Get(e, &ends)) << e;
    return Ends(ends.tail, ends.head);
  }
  std::string Export(EdgeClusters* store) {
    return WriteMember(dir_.File("out.gz"), L"edges", false, [&](SerializeOut* out) { store->Export(out); });
  }

  TempDir dir_;
  MemDb db_;
  std::unique_ptr<EdgeClusters> store_;
};

TEST_F(EdgeClustersTest, RandomEdgesMatchTheModelAcrossReopens) {
  std::mt19937_64 rng(11);
  std::map<uint64_t, Ends> model;
  // A few blocks, the first and the last one a store can hold among them;
  // slots 0 and 1023 often.
  const uint64_t blocks[] = {1, 2, 7, 700, (uint64_t{1} << 27) - 1};
  auto edge = [&]() {
    uint64_t b = blocks[rng() % 5];
    uint64_t slot = rng() % 4 == 0 ? (rng() % 2) * 1023 : rng() % 1024;
    uint64_t e = b * 1024 + slot;
    return e > kMaxOid ? kMaxOid : e;
  };
  auto end = [&]() { return rng() % 3 == 0 ? kMaxEnd - rng() % 4 : 1 + rng() % kMaxEnd; };
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 2000; ++i) {
      uint64_t e = edge();
      if (rng() % 4 == 0) {
        ASSERT_TRUE(Set(e, 0, 0));
        model.erase(e);
      } else {
        Ends ends(end(), end());
        ASSERT_TRUE(Set(e, ends.first, ends.second));
        model[e] = ends;
      }
    }
    Reopen();
    for (uint64_t b : blocks) {
      for (uint64_t e = b * 1024; e < b * 1024 + 1024 && e <= kMaxOid; ++e) {
        auto it = model.find(e);
        ASSERT_EQ(it == model.end() ? Ends(0, 0) : it->second, Get(e)) << e;
      }
    }
    EXPECT_EQ(5u, store_->Count());
    EXPECT_EQ(5u * 1024, store_->GetSlots()->Count());
  }
  // Blocks that never held an edge, and oids no edge can have.
  for (uint64_t e : {uint64_t{0}, uint64_t{1023}, uint64_t{3 * 1024 + 5}, kMaxOid + 1, (uint64_t{1} << 42) + 1024}) {
    EXPECT_EQ(Ends(0, 0), Get(e));
  }
}

TEST_F(EdgeClustersTest, PackedEdgeKeepsFortyBitsOfEachEnd) {
  EdgeClusters::PackedEdge p;
  EdgeClusters::SetPackedEdge(&p, 0xAB12345678ull, 0xCD9ABCDEF0ull);
  const uint8_t expected[10] = {0x78, 0x56, 0x34, 0x12, 0xAB, 0xF0, 0xDE, 0xBC, 0x9A, 0xCD};
  EXPECT_EQ(0, std::memcmp(expected, p.bytes, 10));
  uint64_t tail = 0, head = 0;
  EdgeClusters::GetPackedEdge(&p, tail, head);
  EXPECT_EQ(0xAB12345678ull, tail);
  EXPECT_EQ(0xCD9ABCDEF0ull, head);
}

TEST_F(EdgeClustersTest, SetRefusesWhatNoEdgeCanBe) {
  const struct {
    uint64_t edge, tail, head;
  } cases[] = {
      {2048, kMaxEnd + 1, 5},       // an end past 40 bits, which would wrap
      {2048, 5, uint64_t{1} << 63},
      {2048, 5, 0},                 // one end only
      {2048, 0, 5},
      {0, 5, 6},                    // block 0 is never handed out
      {1023, 5, 6},
      {kMaxOid + 1, 5, 6},          // no object set holds it
      {(uint64_t{1} << 42) + 2048, 5, 6},  // its block does not fit 32 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edge);
    errno = 0;
    EXPECT_FALSE(Set(c.edge, c.tail, c.head));
    EXPECT_EQ(12, errno);
  }
  errno = 0;
  EXPECT_FALSE(store_->Set(2048, nullptr));
  EXPECT_EQ(24, errno);
  EXPECT_EQ(0u, store_->Count());
  EXPECT_EQ(Ends(0, 0), Get(2048));
}

TEST_F(EdgeClustersTest, DamagedIndexEntriesFailWithCodeFour) {
  ASSERT_TRUE(Set(2048, 1024, 1025));
  ASSERT_TRUE(Set(3072, 1024, 1025));
  // Block 2's first slot is 1 of 2048; from 1026 on a cluster would end
  // past the sequence.
  for (unsigned long long bad : {0ull, 1026ull, 5000ull}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(store_->GetBlockIndex()->SetValue(2, bad));
    EdgeEnds ends;
    errno = 0;
    EXPECT_FALSE(store_->Get(2049, &ends));
    EXPECT_EQ(4, errno);
    EXPECT_EQ(0u, ends.tail);
    errno = 0;
    EXPECT_FALSE(Set(2049, 1, 2));
    EXPECT_EQ(4, errno);
    EXPECT_EQ("<failed>", Export(store_.get()));
  }
  EXPECT_EQ(Ends(1024, 1025), Get(3072));
}

TEST_F(EdgeClustersTest, StorageFailuresAreReported) {
  for (uint64_t e = 1024; e < 1024 * 40; e += 1000) ASSERT_TRUE(Set(e, e, e + 1));
  uint64_t sid = store_->GetSid();
  store_.reset();
  db_.env.Reopen();
  db_.env.data.fail_reads = true;
  Open(sid);
  EdgeEnds ends;
  errno = 0;
  EXPECT_FALSE(store_->Get(5024, &ends));
  EXPECT_NE(0, errno);
  errno = 0;
  EXPECT_FALSE(Set(5024, 1, 2));
  EXPECT_NE(0, errno);
  db_.env.data.fail_reads = false;
}

TEST_F(EdgeClustersTest, ExportTextAndImport) {
  EXPECT_EQ("{\"edges\":{}}", Export(store_.get()));
  // Block 2: 0x800 from 0x400 to 0x401 and 0x803 from 0x401 to 0x402.
  ASSERT_TRUE(Set(0x800, 0x400, 0x401));
  ASSERT_TRUE(Set(0x803, 0x401, 0x402));
  // Block 3 held one edge, since removed; the cluster stays.
  ASSERT_TRUE(Set(0xC10, 0x400, 0x400));
  ASSERT_TRUE(Set(0xC10, 0, 0));
  EXPECT_EQ(2u, store_->Count());
  EXPECT_EQ("{\"edges\":{\"800\":[\"400:401\",\":2\",\"401:402\",\":3FC\"],\"C00\":[\":400\"]}}",
            Export(store_.get()));
  // The last slot, and ends using bits 32 to 39.
  ASSERT_TRUE(Set(0x13FF, kMaxEnd, 0x1000000000ull));
  EXPECT_EQ("{\"edges\":{\"800\":[\"400:401\",\":2\",\"401:402\",\":3FC\"],\"C00\":[\":400\"],"
            "\"1000\":[\":3FF\",\"FFFFFFFFFF:1000000000\"]}}",
            Export(store_.get()));
  EdgeClusters copy(db_.pool(), &db_.mngr, kNoSid);
  ASSERT_TRUE(copy.IsOk());
  ASSERT_TRUE(ReadMember(dir_.File("out.gz"), [&](SerializeIn* in) { return copy.Import(in); }));
  // The block with only removed edges has no cluster now.
  EXPECT_EQ(2u, copy.Count());
  EXPECT_EQ(Ends(0x400, 0x401), Get(0x800, &copy));
  EXPECT_EQ(Ends(0, 0), Get(0x801, &copy));
  EXPECT_EQ(Ends(0x401, 0x402), Get(0x803, &copy));
  EXPECT_EQ(Ends(0, 0), Get(0xC10, &copy));
  EXPECT_EQ(Ends(kMaxEnd, 0x1000000000ull), Get(0x13FF, &copy));
  EXPECT_EQ(Ends(0, 0), Get(0x13FE, &copy));
  copy.SetRemoved();
}

TEST_F(EdgeClustersTest, ImportRefusesMalformedDocuments) {
  const struct {
    const char* text;
    uint64_t clusters;  // made before the refusal
  } cases[] = {
      {"{\"e\":{\"0\":[\"1:2\"]}}", 0},                      // block 0
      {"{\"e\":{\"3FF\":[\"1:2\"]}}", 0},                    // no block's first oid
      {"{\"e\":{\"801\":[\"1:2\"]}}", 0},
      {"{\"e\":{\"2000000000\":[\"1:2\"]}}", 0},             // past the largest oid
      {"{\"e\":{\"80G\":[\"1:2\"]}}", 0},                    // not hexadecimal
      {"{\"e\":{\"\":[\"1:2\"]}}", 0},
      {"{\"e\":{\"800\":[\":400\"],\"800\":[\"1:2\"]}}", 0},  // a block twice
      {"{\"e\":{\"800\":[\"1:2\"],\"800\":[\"1:2\"]}}", 1},
      {"{\"e\":{\"800\":[\"+:2\"]}}", 0},                    // bitmap forms
      {"{\"e\":{\"800\":[\"1:*\"]}}", 0},
      {"{\"e\":{\"800\":[\"1:\"]}}", 0},                     // a tail without a head
      {"{\"e\":{\"800\":[\"1\"]}}", 0},                      // no colon
      {"{\"e\":{\"800\":[\"1:2x\"]}}", 0},
      {"{\"e\":{\"800\":[\":401\"]}}", 0},                   // a run past the block
      {"{\"e\":{\"800\":[\":3FF\",\"1:2\",\"3:4\"]}}", 1},    // an edge past the block
      {"{\"e\":{\"800\":[\"10000000000:2\"]}}", 0},          // an end past 40 bits
      {"{\"e\":{\"800\":[5]}}", 0},                          // no string
      {"{\"e\":{\"800\":{}}}", 0},                           // an object
      {"{\"e\":{\"800\":1}}", 0},                            // an attribute
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EdgeClusters target(db_.pool(), &db_.mngr, kNoSid);
    ASSERT_TRUE(target.IsOk());
    EXPECT_FALSE(ReadText(dir_.File("in.gz"), c.text, [&](SerializeIn* in) { return target.Import(in); }));
    EXPECT_EQ(c.clusters, target.Count());
    target.SetRemoved();
  }
  // A block that has a cluster already.
  ASSERT_TRUE(Set(0x800, 1, 2));
  EXPECT_FALSE(ReadText(dir_.File("in.gz"), "{\"e\":{\"800\":[\":400\"]}}",
                        [&](SerializeIn* in) { return store_->Import(in); }));
  EXPECT_EQ(Ends(1, 2), Get(0x800));
}

}  // namespace
}  // namespace kuvtest
