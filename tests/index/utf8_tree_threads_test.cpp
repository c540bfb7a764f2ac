// Searches of one string tree from two threads at once, as readers under
// the shared lock make them: one thread's failed search (a damaged pooled
// text on its path) neither fails the other's nor is hidden by it.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/base/utf8.h"
#include "core/index/bplus_tree_utf8.h"
#include "index/bplus_tree_test_env.h"
#include "index/corruption_env.h"

namespace kuvtest {
namespace {

using kuvcore::Extent;
using kuvcore::UTF8;
using Tree = kuvcore::BPlusTreeUTF8<unsigned long long>;

TEST(UTF8TreeThreadsTest, OneSearchsFailureStaysItsOwn) {
  CountingLog log;
  TreeEnv<Tree> t(64);
  Tree* tree = t.tree.get();
  std::vector<std::unique_ptr<UTF8>> texts;
  std::vector<uint64_t> ids;
  for (int i = 0; i < 2000; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "k%04d", i);
    texts.emplace_back(new UTF8(buf));
    ids.push_back(tree->Append(texts.back()->GetData()));
    ASSERT_NE(ids.back(), 0u);
  }
  // The largest key, last in the pool, gets a count its bytes cannot hold:
  // only searches that compare with it fail.
  UTF8 last("zzzz");
  uint64_t damaged = tree->Append(last.GetData());
  ASSERT_NE(damaged, 0u);
  Extent* e = nullptr;
  unsigned char* p = const_cast<unsigned char*>(tree->GetPool()->GetPtr(damaged, true, e));
  ASSERT_NE(p, nullptr);
  p[0] = 100;
  tree->GetPool()->Unpin(e);
  UTF8 beyond("zzzzz");

  const int kRounds = 20000;
  std::atomic<int> wrongA{0}, wrongB{0};
  std::thread a([&] {
    for (int r = 0; r < kRounds; ++r) {
      Tree::FindData d;
      d.key = beyond.GetData();
      tree->Find(d);
      if (!d.failed) wrongA.fetch_add(1);
    }
  });
  std::thread b([&] {
    for (int r = 0; r < kRounds; ++r) {
      const size_t i = static_cast<size_t>(r % 1000);
      Tree::FindData d;
      d.key = texts[i]->GetData();
      uint64_t got = tree->Find(d);
      if (d.failed || got != ids[i]) wrongB.fetch_add(1);
    }
  });
  a.join();
  b.join();
  EXPECT_EQ(wrongA.load(), 0) << "failures hidden by the other thread's search";
  EXPECT_EQ(wrongB.load(), 0) << "searches failed by the other thread's failure";
  EXPECT_GE(log.severe.load(), uint64_t{kRounds});
}

}  // namespace
}  // namespace kuvtest
