// Text streams bound from several threads at once: reads of one text link
// under the shared transaction lock bind and release streams concurrently,
// and streams are released (which takes no transaction lock) while the
// link that holds them is destroyed.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "structures/text_env.h"

namespace kuvtest {
namespace {

TEST(TextStreamThreadsTest, ConcurrentReadersBindAndRelease) {
  TextEnv e(8);
  for (uint64_t oid = 1024; oid < 1032; ++oid) ASSERT_TRUE(e.Put(oid, U"shared text"));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&e, &wrong, t] {
      FakeSession session;
      std::vector<std::unique_ptr<TextStream>> held;
      for (int i = 0; i < 300; ++i) {
        Value v;
        if (!e.link->Get(v, 1024 + (i + t) % 8, &session) || v.IsNull()) {
          ++wrong;
          continue;
        }
        held.emplace_back(v.GetTextStream());
        if (i % 3 == 0) held.erase(held.begin());
      }
      wchar_t buf[16];
      for (auto& s : held) {
        if (s->Read(buf, 16) != 11) ++wrong;
      }
      // The session closes with streams still bound; they outlive it unbound.
      session.UnbindTextStreams();
      for (auto& s : held) {
        if (s->IsBound()) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, wrong.load());
  EXPECT_EQ(0u, e.link->CountBoundStreams());
}

TEST(TextStreamThreadsTest, ReleaseWhileTheLinkIsDestroyed) {
  for (int round = 0; round < 20; ++round) {
    TextEnv e;
    ASSERT_TRUE(e.Put(1024, U"text"));
    std::vector<TextStream*> streams;
    for (int i = 0; i < 200; ++i) {
      Value v;
      ASSERT_TRUE(e.link->Get(v, 1024));
      streams.push_back(v.GetTextStream());
    }
    std::atomic<bool> go{false};
    std::thread releaser([&] {
      while (!go.load()) {
      }
      for (TextStream* s : streams) {
        s->Close();
        delete s;
      }
    });
    go.store(true);
    e.link.reset();
    releaser.join();
  }
}

}  // namespace
}  // namespace kuvtest
