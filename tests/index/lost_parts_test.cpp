// Stored index structures whose header record lost the sid of one of their
// parts: reopening must report the damage (errno 4, SEVERE) instead of
// building an empty part in place of the stored one.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>

#include "core/base/record.h"
#include "core/index/bplus_tree.h"
#include "core/index/bplus_tree_utf8.h"
#include "core/index/lob_pool.h"
#include "core/index/sequence.h"
#include "core/index/utf8_pool.h"
#include "storage/storage_env.h"

namespace kuvtest {
namespace {

using kuvcore::kNoSid;
using LongTree = kuvcore::BPlusTree<unsigned long long, unsigned long long,
                                    kuvcore::Compare<unsigned long long>>;
using TextTree = kuvcore::BPlusTreeUTF8<unsigned long long>;
using LOB = kuvcore::LOBPool<unsigned long long, unsigned char>;
using Longs = kuvcore::Sequence<unsigned long long>;

// A stored text: the leading 3 is its character count, followed by the three characters. The
// string tree takes it as text; the large-object pool takes the same four bytes as plain content.
const unsigned char kText[] = {3, 'a', 'b', 'c'};

// Builds a structure (with some content when fill is set) and returns its sid.
template <class S>
uint64_t Build(PoolEnv& env, MemMngr& mngr, const std::function<void(S&)>& fill) {
  // kNoSid asks for a new structure. Its sid outlives this local object, which is gone before the
  // caller reopens.
  S s(env.pool.get(), &mngr, kNoSid);
  EXPECT_TRUE(s.IsOk());
  if (fill) fill(s);
  return s.GetSid();
}

// Opens the stored structure under an existing sid and drops it at once, so the result is the
// constructor's verdict alone.
template <class S>
bool Reopens(PoolEnv& env, MemMngr& mngr, uint64_t sid) {
  S s(env.pool.get(), &mngr, sid);
  return s.IsOk();
}

TEST(LostPartsTest, ALostPartSidIsDamage) {
  struct Case {
    const char* name;
    uint32_t offset;  // of the part's sid in the header record
    std::function<uint64_t(PoolEnv&, MemMngr&)> build;
    std::function<bool(PoolEnv&, MemMngr&, uint64_t)> reopen;
  } cases[] = {
      {"empty B+ tree: page segment", 0,
       [](PoolEnv& p, MemMngr& m) { return Build<LongTree>(p, m, nullptr); }, Reopens<LongTree>},
      {"string tree: string pool", 0,
       [](PoolEnv& p, MemMngr& m) {
         return Build<TextTree>(p, m, [](TextTree& t) { EXPECT_NE(0u, t.Append(kText)); });
       },
       Reopens<TextTree>},
      {"large-object pool: block sequence", 0,
       [](PoolEnv& p, MemMngr& m) {
         return Build<LOB>(p, m, [](LOB& l) {
           LOB::Cursor c;
           // A failed ASSERT here leaves only the lambda; Build still goes on and returns the sid.
           ASSERT_TRUE(l.InitializeCursor(7, c, LOB::Cursor::kRewrite));
           ASSERT_TRUE(c.Write(kText, sizeof kText));
         });
       },
       Reopens<LOB>},
      {"large-object pool: key tree", 8,
       [](PoolEnv& p, MemMngr& m) {
         return Build<LOB>(p, m, [](LOB& l) {
           LOB::Cursor c;
           ASSERT_TRUE(l.InitializeCursor(7, c, LOB::Cursor::kRewrite));
         });
       },
       Reopens<LOB>},
      {"string tree: page segment", 8,
       [](PoolEnv& p, MemMngr& m) { return Build<TextTree>(p, m, nullptr); }, Reopens<TextTree>},
      {"empty sequence: page segment", 16,
       [](PoolEnv& p, MemMngr& m) { return Build<Longs>(p, m, nullptr); }, Reopens<Longs>},
      {"string pool: page segment", 16,
       [](PoolEnv& p, MemMngr& m) { return Build<kuvcore::UTF8Pool>(p, m, nullptr); },
       Reopens<kuvcore::UTF8Pool>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pool and record manager per case keep the damage done to one header away from the
    // next.
    PoolEnv env(2);
    MemMngr mngr(65516);
    uint64_t sid = c.build(env, mngr);
    // The untouched structure must reopen first, so that the later refusal can be put down to the
    // overwritten sid.
    ASSERT_TRUE(c.reopen(env, mngr, sid));
    kuvcore::Extent* lock = nullptr;
    uint8_t* slot = static_cast<uint8_t*>(mngr.Lock(sid, lock));
    ASSERT_NE(nullptr, slot);
    // Only eight bytes change: offset 8, for instance, replaces bytes 8 to 15 and leaves the sid
    // at offset 0 intact.
    kuvcore::rec::StoreU64(slot, c.offset, kNoSid);
    mngr.Unlock(lock);
    LogCapture capture;
    // Cleared after the successful reopen, so that a 4 seen below was set by the refused one.
    errno = 0;
    EXPECT_FALSE(c.reopen(env, mngr, sid));
    EXPECT_EQ(4, errno);
    EXPECT_TRUE(capture.HasSevere());
  }
}

}  // namespace
}  // namespace kuvtest
