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
#include "storage/corruption_env.h"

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

// A tree deep enough that its inner pages keep key prefixes: readers on
// several threads fill and use them at once and all find what is there.
TEST(UTF8TreeThreadsTest, ReadersShareTheKeptPrefixes) {
  TreeEnv<Tree> t(256);
  Tree* tree = t.tree.get();
  std::vector<std::unique_ptr<UTF8>> texts;
  std::vector<uint64_t> ids;
  for (int i = 0; i < 60000; ++i) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "r\xC3\xA9-%06d", i);
    texts.emplace_back(new UTF8(buf));
    ids.push_back(tree->Append(texts.back()->GetData()));
    ASSERT_NE(ids.back(), 0u);
  }
  ASSERT_GE(t.Level(tree->GetRoot()), 2u);
  UTF8 absent("r\xC3\xA9-0300005");
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int n = 0; n < 4; ++n) {
    readers.emplace_back([&, n] {
      for (int r = 0; r < 6000; ++r) {
        const size_t i = static_cast<size_t>((r * 7919 + n * 104729) % 60000);
        if (tree->Search(texts[i]->GetData()) != ids[i]) wrong.fetch_add(1);
        if (r % 16 == 0 && tree->Search(absent.GetData()) != kuvcore::bplus::kAbsent) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : readers) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kuvtest
