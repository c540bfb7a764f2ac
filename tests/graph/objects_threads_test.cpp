// Object sets between threads under the real transaction lock: one session
// walks a view of a stored bitmap in autocommit steps (the lock taken and
// given back around each step, as the binding does) while another session
// inserts and removes thousands of oids in it, so that its blocks move and
// its tree grows a level.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "graph/objects_env.h"

namespace kuvcore {
namespace {

using kuvtest::Members;

constexpr uint64_t kNone = Bitmap::kNone;
constexpr uint64_t kStride = 64;
constexpr uint64_t kStable = 5000;  // oids 1024 + i * kStride, never removed

// Failures seen off the main thread, reported once it joined.
class Problems {
 public:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    if (list_.size() < 20) list_.push_back(what);
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return list_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> list_;
};

uint8_t LevelOf(Bitmap* store, uint64_t id) {
  Extent* e;
  Bitmap::Node* node = store->PinNode(id, false, e);
  if (node == nullptr) return 0;
  uint8_t level = node->Level();
  store->UnpinNode(e);
  return level;
}

TEST(ObjectsThreadsTest, AWalkInAutocommitStepsBesideAWriter) {
  kuvtest::ObjectsDb env;
  ASSERT_TRUE(env.ok());
  Session* reader = env.NewSession();
  Session* writer = env.NewSession();
  ASSERT_NE(reader, nullptr);
  ASSERT_NE(writer, nullptr);
  Members stable;
  for (uint64_t i = 0; i < kStable; ++i) stable.insert(1024 + i * kStride);
  const uint64_t id = env.Stored(writer, stable);
  Bitmap* store = env.stored();
  ASSERT_LT(LevelOf(store, id), 2) << "the tree must grow during the walk";

  Problems problems;
  std::atomic<bool> writing{true};
  std::thread write([&] {
    std::mt19937_64 rng(7);
    std::vector<uint64_t> added;
    for (int round = 0; round < 40; ++round) {
      if (!writer->LockX()) return problems.Add("writer lock");
      for (int i = 0; i < 800; ++i) {
        // Never on the stable stride; spread wide so that clusters multiply.
        uint64_t x = 1024 + (rng() % (uint64_t{1} << 24)) * 2 + 1;
        if (store->Set_NoLock(id, x)) added.push_back(x);
      }
      for (int i = 0; i < 400 && !added.empty(); ++i) {
        size_t k = rng() % added.size();
        if (!store->Reset_NoLock(id, added[k])) problems.Add("reset of a member failed");
        added[k] = added.back();
        added.pop_back();
      }
      writer->Unlock();
      std::this_thread::yield();
    }
    writing = false;
  });

  // Each step under its own shared hold: the writer may run between any two.
  auto step = [&](const auto& body) {
    if (!reader->LockS()) {
      problems.Add("reader lock");
      return false;
    }
    bool more = body();
    reader->Unlock();
    return more;
  };
  int walks = 0;
  uint64_t yieldedTotal = 0;
  Objects* view = nullptr;
  step([&] {
    view = new Objects(reader, store, id);
    return true;
  });
  while (writing.load() || walks < 2) {
    Objects::Iterator* it = nullptr;
    step([&] {
      it = view->GetIterator();
      return true;
    });
    if (it == nullptr) {
      problems.Add("no iterator");
      break;
    }
    uint64_t last = 0;
    uint64_t stableSeen = 0;
    while (step([&] {
      if (!it->HasNext()) return false;
      uint64_t x = it->Next();
      if (x == kNone) {
        problems.Add("HasNext without a member");
        return false;
      }
      if (x <= last) problems.Add(std::to_string(x) + " after " + std::to_string(last));
      if (!store->Test_NoLock(id, x)) problems.Add(std::to_string(x) + " is not a member");
      if (stable.count(x)) ++stableSeen;
      last = x;
      ++yieldedTotal;
      return true;
    })) {
    }
    if (it->Failed()) problems.Add("the walk failed with " + std::to_string(errno));
    if (stableSeen != kStable) problems.Add("stable members seen: " + std::to_string(stableSeen));
    delete it;
    ++walks;
  }
  write.join();
  step([&] {
    // The view still reads the stored bitmap, now grown.
    if (view->Size() != store->Count(id)) problems.Add("size of the view");
    delete view;
    return true;
  });
  for (const std::string& p : problems.Get()) ADD_FAILURE() << p;
  EXPECT_GE(LevelOf(store, id), 2);
  EXPECT_GT(yieldedTotal, 2 * kStable);
  EXPECT_EQ(store->ViewCount(), 0u);
  EXPECT_EQ(reader->GetState(), TxLock::Unlocked);
}

}  // namespace
}  // namespace kuvcore
