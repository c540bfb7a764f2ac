// The large-object pool: chains at the block boundaries, rewrite and append,
// block reuse through the free-block list, random operations against a
// std::map model with the structural check after each, cursors whose text
// was rewritten or removed under them, pins that fail in the middle of a
// write, reopening through few frames and a file shared by both builds.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "core/base/serialize/serialize_out_json.h"
#include "core/index/lob_pool.h"
#include "index/file_round_trip.h"
#include "storage/db_env.h"
#include "storage/storage_env.h"

namespace kuvtest {
namespace {

using LOB = kuvcore::LOBPool<unsigned long long, unsigned char>;
using Cursor = LOB::Cursor;

std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

class LobEnv {
 public:
  explicit LobEnv(uint32_t frames = 3) : env(frames), mngr(65516) { Open(); }
  ~LobEnv() { lob.reset(); }

  void Open() {
    lob.reset(new LOB(env.pool.get(), &mngr, sid));
    ASSERT_TRUE(lob->IsOk());
    sid = lob->GetSid();
  }
  void Reopen() {
    lob.reset();
    env.Reopen();
    Open();
  }
  uint32_t Pinned() { return env.pool->GetUsedBuffers() - env.pool->CountUnpinned(); }

  // Rewrites key's text with bytes, in pieces of the given size (0: one).
  bool Put(unsigned long long key, const std::string& bytes, size_t piece = 0) {
    Cursor c;
    if (!lob->InitializeCursor(key, c, Cursor::kRewrite)) return false;
    return Add(c, bytes, piece);
  }
  bool Append(unsigned long long key, const std::string& bytes, size_t piece = 0) {
    Cursor c;
    if (!lob->InitializeCursor(key, c, Cursor::kAppend)) return false;
    return Add(c, bytes, piece);
  }
  bool Add(Cursor& c, const std::string& bytes, size_t piece) {
    if (piece == 0) return c.Write(U(bytes), bytes.size());
    for (size_t at = 0; at < bytes.size(); at += piece) {
      if (!c.Write(U(bytes) + at, std::min(piece, bytes.size() - at))) return false;
    }
    return true;
  }
  // The whole text, read in pieces of the given size.
  std::string Get(unsigned long long key, size_t piece = 100000) {
    Cursor c;
    if (!lob->InitializeCursor(key, c, Cursor::kRead)) return "<absent>";
    std::string out;
    std::vector<unsigned char> buf(piece);
    for (;;) {
      size_t n = c.Read(buf.data(), piece);
      if (n == 0) break;
      EXPECT_LE(n, piece);
      out.append(reinterpret_cast<const char*>(buf.data()), n);
    }
    return out;
  }
  void ExpectSound() {
    std::string why;
    EXPECT_TRUE(lob->Check(&why)) << why;
    EXPECT_EQ(0u, Pinned());
  }

  PoolEnv env;
  MemMngr mngr;
  std::unique_ptr<LOB> lob;
  uint64_t sid = kuvcore::kNoSid;
};

TEST(LobPoolTest, NewPoolHeader) {
  LobEnv e;
  EXPECT_EQ(0u, e.lob->Count());
  EXPECT_EQ(0u, e.lob->GetBytesString());
  EXPECT_EQ(0u, e.lob->FirstFreeBlock());
  EXPECT_EQ(0u, e.lob->LastFreeBlock());
  EXPECT_FALSE(e.lob->Exists(5));
  EXPECT_EQ(LOB::kNotFound, e.lob->Size(5));
  EXPECT_FALSE(e.lob->Remove(5));
  uint8_t slot[LOB::kSlotBytes];
  LOB::Slot::Init(slot);
  EXPECT_EQ(kuvcore::kNoSid, kuvcore::rec::LoadU64(slot, 0));
  EXPECT_EQ(kuvcore::kNoSid, kuvcore::rec::LoadU64(slot, 8));
  EXPECT_EQ(0u, kuvcore::rec::LoadU64(slot, 16));
  EXPECT_EQ(0u, kuvcore::rec::LoadU64(slot, 24));
}

TEST(LobPoolTest, ChainsAtBlockBoundaries) {
  LobEnv e;
  unsigned long long key = 1;
  for (size_t size : {0, 1, 247, 248, 249, 496, 65536}) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{247}, size_t{300}}) {
      SCOPED_TRACE(testing::Message() << size << " in pieces of " << piece);
      std::string text = Bytes(size, static_cast<uint32_t>(size + piece));
      uint64_t blocks = e.lob->CountBlocks();
      ASSERT_TRUE(e.Put(key, text, piece));
      EXPECT_EQ(size, e.lob->Size(key));
      EXPECT_EQ(size / 248 + 1, e.lob->CountBlocks() - blocks);  // s / 248 + 1 blocks
      EXPECT_TRUE(e.Get(key) == text);
      EXPECT_TRUE(e.Get(key, 7) == text);
      EXPECT_TRUE(e.Get(key, 248) == text);
      ++key;
    }
  }
  e.ExpectSound();
}

TEST(LobPoolTest, ReadStopsAtTheSizeAndZeroRequestsChangeNothing) {
  LobEnv e;
  std::string text = Bytes(300, 1);
  ASSERT_TRUE(e.Put(9, text));
  Cursor c;
  ASSERT_TRUE(e.lob->InitializeCursor(9, c, Cursor::kRead));
  unsigned char buf[1000];
  EXPECT_EQ(0u, c.Read(buf, 0));
  EXPECT_EQ(0u, c.GetPosition());
  EXPECT_EQ(300u, c.Read(buf, sizeof buf));
  EXPECT_EQ(0, std::memcmp(buf, text.data(), 300));
  EXPECT_EQ(0u, c.Read(buf, sizeof buf));
  // An empty text: one empty block, read returns 0 at once.
  ASSERT_TRUE(e.Put(10, ""));
  EXPECT_TRUE(e.lob->Exists(10));
  EXPECT_EQ(0u, e.lob->Size(10));
  ASSERT_TRUE(e.lob->InitializeCursor(10, c, Cursor::kRead));
  EXPECT_EQ(0u, c.Read(buf, sizeof buf));
  e.ExpectSound();
}

TEST(LobPoolTest, AppendContinuesAtTheEnd) {
  LobEnv e;
  unsigned long long key = 100;
  for (size_t first : {0, 1, 247, 248, 249, 496}) {
    for (size_t second : {0, 1, 247, 248, 600}) {
      SCOPED_TRACE(testing::Message() << first << " + " << second);
      std::string a = Bytes(first, 3), b = Bytes(second, 4);
      ASSERT_TRUE(e.Put(key, a));
      uint64_t blocks = e.lob->CountBlocks();
      ASSERT_TRUE(e.Append(key, b, 100));
      EXPECT_EQ(first + second, e.lob->Size(key));
      // The empty last block of a text ending on a boundary takes the
      // appended bytes: only the blocks the chain rule asks for are added.
      EXPECT_EQ((first + second) / 248 - first / 248, e.lob->CountBlocks() - blocks);
      EXPECT_TRUE(e.Get(key) == a + b);
      ++key;
    }
  }
  e.ExpectSound();
}

TEST(LobPoolTest, ReadAndAppendNeedAText) {
  LobEnv e;
  ASSERT_TRUE(e.Put(1, "x"));
  uint64_t blocks = e.lob->CountBlocks();
  Cursor c;
  EXPECT_FALSE(e.lob->InitializeCursor(2, c, Cursor::kRead));
  EXPECT_FALSE(e.lob->InitializeCursor(2, c, Cursor::kAppend));
  EXPECT_FALSE(c.IsOpen());
  EXPECT_EQ(1u, e.lob->Count());
  EXPECT_EQ(blocks, e.lob->CountBlocks());
  EXPECT_EQ(0u, e.lob->FirstFreeBlock());
  EXPECT_FALSE(e.lob->Exists(2));
  // A closed cursor reads and writes nothing.
  unsigned char b;
  EXPECT_EQ(0u, c.Read(&b, 1));
  EXPECT_FALSE(c.Write(&b, 1));
  EXPECT_FALSE(e.lob->Write(&b, 1, c));
}

TEST(LobPoolTest, RewritesReuseBlocks) {
  LobEnv e;
  ASSERT_TRUE(e.Put(1, Bytes(1000, 1)));  // 5 blocks
  ASSERT_EQ(5u, e.lob->CountBlocks());
  ASSERT_EQ(0u, e.lob->FirstFreeBlock());
  // The old chain goes to the free list and the new text is built from it.
  std::string text = Bytes(1000, 2);
  ASSERT_TRUE(e.Put(1, text));
  EXPECT_EQ(5u, e.lob->CountBlocks());
  EXPECT_TRUE(e.Get(1) == text);
  // Shorter and longer rewrites of several keys: the sequence grows only
  // by what the texts need at their largest, plus one block.
  std::mt19937 rng(5);
  std::map<unsigned long long, std::string> model;
  for (int round = 0; round < 200; ++round) {
    unsigned long long key = 1 + rng() % 4;
    model[key] = Bytes(rng() % 2000, round);
    ASSERT_TRUE(e.Put(key, model[key]));
  }
  EXPECT_LE(e.lob->CountBlocks(), 4u * (2000 / 248 + 1) + 1);
  for (auto& kv : model) EXPECT_TRUE(e.Get(kv.first) == kv.second);
  e.ExpectSound();
}

TEST(LobPoolTest, FreeListOrder) {
  LobEnv e;
  ASSERT_TRUE(e.Put(1, Bytes(300, 1)));  // blocks 1, 2
  ASSERT_TRUE(e.Put(2, Bytes(10, 2)));   // block 3
  ASSERT_TRUE(e.Put(3, Bytes(600, 3)));  // blocks 4, 5, 6
  ASSERT_TRUE(e.lob->Remove(2));         // empty list: it becomes the list
  EXPECT_EQ(3u, e.lob->FirstFreeBlock());
  EXPECT_EQ(3u, e.lob->LastFreeBlock());
  ASSERT_TRUE(e.lob->Remove(3));  // first block 4 above the last free 3: behind
  EXPECT_EQ(3u, e.lob->FirstFreeBlock());
  EXPECT_EQ(6u, e.lob->LastFreeBlock());
  ASSERT_TRUE(e.lob->Remove(1));  // first block 1 below: in front
  EXPECT_EQ(1u, e.lob->FirstFreeBlock());
  EXPECT_EQ(6u, e.lob->LastFreeBlock());
  e.ExpectSound();
  EXPECT_EQ(0u, e.lob->Count());
  EXPECT_EQ(0u, e.lob->GetBytesString());
  std::vector<uint64_t> order;
  for (uint64_t b; (b = e.lob->GetFirstFreeBlock()) != 0;) order.push_back(b);
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 3, 4, 5, 6}), order);
  EXPECT_EQ(0u, e.lob->FirstFreeBlock());
  EXPECT_EQ(0u, e.lob->LastFreeBlock());
}

TEST(LobPoolTest, LinkToFreeBlocksTwiceCannotLoopTheList) {
  LobEnv e;
  ASSERT_TRUE(e.Put(1, Bytes(500, 1)));
  ASSERT_TRUE(e.Put(2, Bytes(500, 2)));
  e.lob->LinkToFreeBlocks(1);
  e.lob->LinkToFreeBlocks(1);
  e.ExpectSound();  // every block reached once: no cycle
  EXPECT_TRUE(e.lob->Exists(1));
  EXPECT_EQ(0u, e.lob->Size(1));
  EXPECT_TRUE(e.lob->Remove(1));
  e.lob->LinkToFreeBlocks(2);
  // The key left without a chain can still be rewritten or appended to.
  ASSERT_TRUE(e.Append(2, "tail"));
  EXPECT_EQ("tail", e.Get(2));
  e.ExpectSound();
}

// Overwrites the next link of a block in the stored sequence, the pool closed.
void SetStoredLink(LobEnv& e, uint64_t block, uint64_t link) {
  e.lob.reset();
  kuvcore::Extent* lock = nullptr;
  const uint8_t* slot = static_cast<const uint8_t*>(e.mngr.Lock(e.sid, lock));
  ASSERT_NE(nullptr, slot);
  uint64_t seqSid = kuvcore::rec::LoadU64(slot, 0);
  e.mngr.Unlock(lock);
  {
    LOB::BlockSequence seq(e.env.pool.get(), &e.mngr, seqSid);
    ASSERT_TRUE(seq.IsOk());
    LOB::Block b;
    ASSERT_TRUE(seq.Read(block, b));
    kuvcore::rec::StoreU64(b.bytes, 0, link);
    ASSERT_TRUE(seq.Write(block, b));
  }
  e.Open();
}

TEST(LobPoolTest, DamagedFreeListLinksHandOutNoBlockTwice) {
  // Blocks 1, 2, 3 hold texts 1, 2, 3; some are freed, then a stored link
  // of the free list is damaged. Taking blocks must never give out one that
  // a text owns or one already given.
  struct Case {
    const char* name;
    std::vector<unsigned long long> freed;
    uint64_t block, link;
  } cases[] = {
      {"the last free block links on to a live block", {1}, 1, 2},
      {"the head links back to itself", {1, 3}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LobEnv e;
    for (unsigned long long k = 1; k <= 3; ++k) ASSERT_TRUE(e.Put(k, Bytes(10, static_cast<uint32_t>(k))));
    for (unsigned long long k : c.freed) ASSERT_TRUE(e.lob->Remove(k));
    SetStoredLink(e, c.block, c.link);
    ASSERT_TRUE(e.Put(4, Bytes(10, 4)));
    ASSERT_TRUE(e.Put(5, Bytes(10, 5)));
    EXPECT_TRUE(e.Get(2) == Bytes(10, 2));
    EXPECT_TRUE(e.Get(4) == Bytes(10, 4));
    EXPECT_TRUE(e.Get(5) == Bytes(10, 5));
    EXPECT_EQ(0u, e.lob->FirstFreeBlock());
    EXPECT_EQ(0u, e.lob->LastFreeBlock());
    EXPECT_EQ(0u, e.Pinned());
  }
}

// The block sequence's count and a text's entry, set on the closed pool.
void SetStoredCount(LobEnv& e, uint64_t count) {
  e.lob.reset();
  kuvcore::Extent* lock = nullptr;
  const uint8_t* slot = static_cast<const uint8_t*>(e.mngr.Lock(e.sid, lock));
  ASSERT_NE(nullptr, slot);
  uint64_t seqSid = kuvcore::rec::LoadU64(slot, 0);
  e.mngr.Unlock(lock);
  uint8_t* seq = static_cast<uint8_t*>(e.mngr.Lock(seqSid, lock));
  ASSERT_NE(nullptr, seq);
  kuvcore::rec::StoreU64(seq, LOB::BlockSequence::Slot::kOffCount, count);
  e.mngr.Unlock(lock);
  e.Open();
}
void SetEntry(LobEnv& e, unsigned long long key, uint64_t size, uint64_t first, uint64_t last) {
  LOB::BlockData d;
  d.size = size;
  d.first = first;
  d.last = last;
  ASSERT_TRUE(e.lob->GetKeyTree()->SetValue(key, d));
}

// A sequence count lowered by damage (below the blocks the texts hold)
// would hand out a live block as the next new one: the first append of an
// opening checks the key tree against the count and refuses, SEVERE, code
// 4, and no block of a text is written over.
TEST(LobPoolTest, LoweredBlockCountHandsOutNoLiveBlock) {
  for (uint64_t damaged : {uint64_t{0}, uint64_t{2}}) {
    SCOPED_TRACE(damaged);
    LobEnv e;
    const std::string a = Bytes(2000, 1), b = Bytes(10, 2);
    ASSERT_TRUE(e.Put(1, a));  // blocks 1 to 9
    ASSERT_TRUE(e.Put(2, b));  // block 10
    const uint64_t real = e.lob->CountBlocks();
    SetStoredCount(e, damaged);
    LogCapture log;
    errno = 0;
    EXPECT_FALSE(e.Put(3, Bytes(600, 3)));
    EXPECT_EQ(errno, 4);
    EXPECT_TRUE(log.HasSevere());
    EXPECT_FALSE(e.Put(4, Bytes(10, 4)));  // still refused, without a second walk
    SetStoredCount(e, real);
    EXPECT_TRUE(e.Get(1) == a);
    EXPECT_TRUE(e.Get(2) == b);
  }
  // A count that opens no page past the one in use is refused at once.
  LobEnv e;
  ASSERT_TRUE(e.Put(1, Bytes(300 * 248, 1)));  // two pages of blocks
  e.lob.reset();
  kuvcore::Extent* lock = nullptr;
  const uint8_t* slot = static_cast<const uint8_t*>(e.mngr.Lock(e.sid, lock));
  uint64_t seqSid = kuvcore::rec::LoadU64(slot, 0);
  e.mngr.Unlock(lock);
  uint8_t* seq = static_cast<uint8_t*>(e.mngr.Lock(seqSid, lock));
  kuvcore::rec::StoreU64(seq, LOB::BlockSequence::Slot::kOffCount, 3);
  e.mngr.Unlock(lock);
  LogCapture log;
  LOB reopened(e.env.pool.get(), &e.mngr, e.sid);
  EXPECT_FALSE(reopened.IsOk());
  EXPECT_EQ(errno, 4);
  EXPECT_TRUE(log.HasSevere());
}

// A damaged chain never reads for ever: a size beyond the blocks the pool
// has is refused when the cursor opens, a chain that runs past its last
// block or comes back to a block it read fails the read, and a backup of
// such a pool fails (SEVERE, code 4) instead of writing without end.
TEST(LobPoolTest, DamagedChainsEndTheirReads) {
  struct Case {
    const char* name;
    uint64_t link_from, link_to;  // the damaged link
    uint64_t size;                // the entry's size, blocks 1 to 3
  } cases[] = {
      {"a loop and a size of 2^40", 3, 1, uint64_t{1} << 40},
      {"a loop back past the last block", 3, 1, 248 * 6},
      {"a loop that never reaches the last block", 2, 1, 248 * 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LobEnv e;
    ASSERT_TRUE(e.Put(1, Bytes(600, 1)));       // blocks 1 to 3
    ASSERT_TRUE(e.Put(2, Bytes(248 * 5, 2)));  // blocks 4 to 9
    SetStoredLink(e, c.link_from, c.link_to);
    SetEntry(e, 1, c.size, 1, 3);
    LogCapture log;
    errno = 0;
    std::string got = e.Get(1, 100);
    EXPECT_EQ(errno, 4);
    EXPECT_TRUE(log.HasSevere());
    EXPECT_LT(got.size(), 248u * 6);
    EXPECT_EQ(0u, e.Pinned());
    EXPECT_TRUE(e.Get(2) == Bytes(248 * 5, 2));
    TempDir dir;
    const std::string path = dir.File("b.gz");
    kuvcore::SerializeOutJSON out(std::wstring(path.begin(), path.end()).c_str());
    errno = 0;
    e.lob->Backup(&out);
    EXPECT_FALSE(out.IsOk());
    EXPECT_EQ(errno, 4);
    out.Finish();
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_LT(st.st_size, 4096);
  }
}

TEST(LobPoolTest, ModelOfRandomOperations) {
  LobEnv e(2);
  std::mt19937 rng(77);
  std::map<unsigned long long, std::string> model;
  for (int step = 0; step < 1500; ++step) {
    unsigned long long key = rng() % 40 * 0x10000ull;
    size_t size = rng() % 4 == 0 ? rng() % 3000 : rng() % 300;
    std::string bytes = Bytes(size, step);
    switch (rng() % 5) {
      case 0:
      case 1:
        ASSERT_TRUE(e.Put(key, bytes, 1 + rng() % 500));
        model[key] = bytes;
        break;
      case 2:
        ASSERT_EQ(model.count(key) == 1, e.Append(key, bytes, 1 + rng() % 500));
        if (model.count(key)) model[key] += bytes;
        break;
      case 3:
        ASSERT_EQ(model.erase(key) == 1, e.lob->Remove(key));
        break;
      default:
        ASSERT_EQ(model.count(key) ? model[key] : "<absent>", e.Get(key, 1 + rng() % 700));
        break;
    }
    if (step % 50 == 0) {
      std::string why;
      ASSERT_TRUE(e.lob->Check(&why)) << why << " at step " << step;
    }
    if (step % 400 == 399) e.Reopen();
  }
  ASSERT_EQ(model.size(), e.lob->Count());
  uint64_t total = 0;
  LOB::Iterator it(e.lob.get());
  for (auto& kv : model) {
    ASSERT_TRUE(it.HasNext());
    EXPECT_EQ(kv.first, it.Next());
    EXPECT_TRUE(e.Get(kv.first) == kv.second);
    total += kv.second.size();
  }
  EXPECT_FALSE(it.HasNext());
  EXPECT_EQ(total, e.lob->GetBytesString());
  e.ExpectSound();
}

TEST(LobPoolTest, CursorsOnDifferentKeysWhileKeysAreInserted) {
  LobEnv e;
  ASSERT_TRUE(e.Put(500, Bytes(5000, 1)));
  Cursor reader, writer;
  ASSERT_TRUE(e.lob->InitializeCursor(500, reader, Cursor::kRead));
  ASSERT_TRUE(e.lob->InitializeCursor(7, writer, Cursor::kRewrite));
  std::string written, read;
  std::string source = Bytes(5000, 1);
  unsigned char buf[97];
  for (unsigned long long k = 1000; k < 1600; ++k) {
    // Enough new keys to split leaves, moving the cursors' entries.
    ASSERT_TRUE(e.Put(k, Bytes(k % 7, static_cast<uint32_t>(k))));
    std::string piece = Bytes(k % 13, static_cast<uint32_t>(k * 3));
    ASSERT_TRUE(writer.Write(U(piece), piece.size()));
    written += piece;
    size_t n = reader.Read(buf, sizeof buf);
    read.append(reinterpret_cast<char*>(buf), n);
  }
  EXPECT_TRUE(read == source.substr(0, read.size()));
  EXPECT_TRUE(e.Get(7) == written);
  EXPECT_TRUE(e.Get(500) == source);
  e.ExpectSound();
}

TEST(LobPoolTest, CursorsRefuseTextsChangedUnderThem) {
  LobEnv e;
  std::string other = Bytes(2000, 9);
  struct Case {
    const char* name;
    size_t size;
    int change;  // 0 rewrite, 1 remove, 2 another writer appends
  } cases[] = {
      {"rewritten, several blocks", 1000, 0},
      {"rewritten, one block", 100, 0},
      {"removed", 1000, 1},
      {"appended by another writer", 1000, 2},
  };
  unsigned long long key = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++key;
    ASSERT_TRUE(e.Put(key, Bytes(c.size, 1)));
    Cursor reader, writer;
    ASSERT_TRUE(e.lob->InitializeCursor(key, reader, Cursor::kRead));
    ASSERT_TRUE(e.lob->InitializeCursor(key, writer, Cursor::kAppend));
    unsigned char buf[10];
    ASSERT_EQ(10u, reader.Read(buf, 10));
    if (c.change == 0) {
      ASSERT_TRUE(e.Put(key, Bytes(c.size, 2)));
      // The old blocks now serve another text.
      ASSERT_TRUE(e.Put(key + 1000, other));
    } else if (c.change == 1) {
      ASSERT_TRUE(e.lob->Remove(key));
      ASSERT_TRUE(e.Put(key + 1000, other));
    } else {
      ASSERT_TRUE(e.Append(key, "more"));
    }
    if (c.change != 2) {
      EXPECT_EQ(0u, reader.Read(buf, 10));
    } else {
      EXPECT_EQ(10u, reader.Read(buf, 10));  // readers may go on over appends
    }
    EXPECT_FALSE(writer.Write(U(other), 5));
    EXPECT_TRUE(e.Get(key + 1000) == (c.change == 2 ? "<absent>" : other));
  }
  e.ExpectSound();
}

TEST(LobPoolTest, FailedPinsWriteNothingTheyCannotRecord) {
  LobEnv e(3);
  // Text 2's blocks on the first sequence page, text 1 ending on the second.
  ASSERT_TRUE(e.Put(2, Bytes(2000, 2)));
  std::string text = Bytes(64000, 1);
  ASSERT_TRUE(e.Put(1, text));
  ASSERT_TRUE(e.lob->Remove(2));  // the free list now starts on page 0
  e.Reopen();
  Cursor c;
  ASSERT_TRUE(e.lob->InitializeCursor(1, c, Cursor::kAppend));
  std::string more = Bytes(1000, 3);
  size_t room = 248 - text.size() % 248;  // left in text 1's last block
  ASSERT_TRUE(c.Write(U(more), 1));       // brings the last block's page in
  e.env.data.fail_reads = true;
  // Filling the last block needs a free block from the page not in memory.
  EXPECT_FALSE(c.Write(U(more) + 1, room + 10));
  e.env.data.fail_reads = false;
  // Only the bytes that a chain can hold were counted: the full block's
  // last byte waits for a follower.
  EXPECT_EQ(text.size() + room - 1, e.lob->Size(1));
  EXPECT_EQ(text.size() + room - 1, c.GetPosition());
  ASSERT_TRUE(c.Write(U(more) + room, 100));
  EXPECT_TRUE(e.Get(1) == text + more.substr(0, room - 1) + more.substr(room, 100));
  e.ExpectSound();

  // A pin that fails on the first block writes nothing at all.
  e.Reopen();
  ASSERT_TRUE(e.lob->InitializeCursor(1, c, Cursor::kAppend));
  uint64_t size = e.lob->Size(1);
  e.env.data.fail_reads = true;
  e.env.pool->Flush();
  EXPECT_FALSE(c.Write(U(more), 10));
  e.env.data.fail_reads = false;
  EXPECT_EQ(size, e.lob->Size(1));
}

TEST(LobPoolTest, StatisticsAndRemovingTheLastKey) {
  LobEnv e;
  ASSERT_TRUE(e.Put(1, Bytes(1000, 1)));
  ASSERT_TRUE(e.Put(2, Bytes(10, 2)));
  EXPECT_EQ(2u, e.lob->Count());
  EXPECT_EQ(1010u, e.lob->GetBytesString());
  EXPECT_EQ(e.lob->GetKeyTree()->Bytes() + 1010, e.lob->Bytes());
  kuvcore::Structures st;
  e.lob->GetStructures(st);
  EXPECT_EQ(2, st.m.count);
  EXPECT_EQ(6, st.s.count);  // blocks taken
  EXPECT_EQ(1010u, st.s.bytes);
  EXPECT_EQ(e.lob->Allocated(), st.m.allocated + st.s.allocated);
  ASSERT_TRUE(e.lob->Remove(1));
  ASSERT_TRUE(e.lob->Remove(2));
  EXPECT_EQ(0u, e.lob->Count());
  EXPECT_EQ(0u, e.lob->GetBytesString());
  LOB::Iterator it(e.lob.get());
  EXPECT_FALSE(it.HasNext());
}

// ---- in a database file, and across the builds -------------------------------

const char* const kFixture = "lob_pool.kuv";

std::string TextOf(int i) { return Bytes(static_cast<size_t>(i) * 97 % 3000, static_cast<uint32_t>(i)); }

void Populate(TestDb& db) {
  LOB lob(db.pool(), db.dynamic(), kuvcore::kNoSid);
  ASSERT_TRUE(lob.IsOk());
  for (int i = 0; i < 300; ++i) {
    Cursor c;
    ASSERT_TRUE(lob.InitializeCursor(i * 1024ull, c, Cursor::kRewrite));
    std::string t = TextOf(i);
    ASSERT_TRUE(c.Write(U(t), t.size()));
  }
  for (int i = 0; i < 300; i += 7) ASSERT_TRUE(lob.Remove(i * 1024ull));
  db.header()->SetGraphRoot(lob.GetSid());
}

void Verify(TestDb& db) {
  LOB lob(db.pool(), db.dynamic(), db.header()->GetGraphRoot());
  ASSERT_TRUE(lob.IsOk());
  std::string why;
  ASSERT_TRUE(lob.Check(&why)) << why;
  EXPECT_NE(0u, lob.FirstFreeBlock());
  for (int i = 0; i < 300; ++i) {
    Cursor c;
    bool present = i % 7 != 0;
    ASSERT_EQ(present, lob.InitializeCursor(i * 1024ull, c, Cursor::kRead)) << i;
    if (!present) continue;
    std::string t = TextOf(i), got(t.size() + 1, '\0');
    ASSERT_EQ(t.size(), c.Read(reinterpret_cast<unsigned char*>(&got[0]), got.size())) << i;
    got.resize(t.size());
    ASSERT_TRUE(got == t) << i;
  }
}

KUV_FILE_ROUND_TRIP_TESTS(LobPoolFileTest, kFixture)

}  // namespace
}  // namespace kuvtest
