// The fixture of the pool tests: a persistent pool (or a session pool) of a
// few frames over an in-memory storage, with statistics counted, and a
// segment holding its handles.
#ifndef KUVCORE_TESTS_STORAGE_POOL_ENV_H_
#define KUVCORE_TESTS_STORAGE_POOL_ENV_H_

#include <algorithm>
#include <list>
#include <memory>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/base/string.h"
#include "core/storage/cache.h"
#include "core/storage/pool_persistent.h"
#include "core/storage/pool_temporary.h"
#include "storage/fake_storage.h"

namespace kuvcore {

using kuvtest::FakeStorage;
using kuvtest::HandleSegment;

constexpr uint64_t kFourGiB = uint64_t{4} << 30;
constexpr uint32_t kKind = kKindBitmap;

class PoolTest : public ::testing::Test {
 protected:
  // A persistent pool (or session pool) of at most frames frames.
  void Make(uint32_t frames, bool session = false, uint32_t frameSize = 1) {
    CacheConfig c;
    c.SetPoolFrameSize(frameSize);
    c.SetPoolPersistentMinSize(1);
    c.SetPoolPersistentMaxSize(frames);
    c.SetPoolTemporalMinSize(1);
    c.SetPoolTemporalMaxSize(frames);
    c.SetStatisticsEnabled(true);
    // Counters only: no timer thread resetting them mid-test, no file.
    c.SetStatisticsSnapshotTime(0);
    String statsPath;
    statsPath.Set(statsDir_.File("statistics.log").c_str());
    c.SetStatisticsFile(statsPath);
    cache_ = std::make_unique<Cache>(&data_, &temp_, c, kFourGiB);
    if (session) pool_.reset(cache_->CreateSessionPool());
    else pool_.reset(cache_->CreatePersistentPool());
    ASSERT_NE(pool_, nullptr);
    seg_ = std::make_unique<HandleSegment>(pool_.get(), kKind);
  }
  void TearDown() override {
    seg_.reset();
    pool_.reset();
    cache_.reset();
  }
  FakeStorage& Store() { return pool_->IsTemp() ? temp_ : data_; }
  // Pins, writes a byte into the payload and unpins.
  void Write(Extent* e, uint8_t value) {
    uint8_t* f = seg_->PinHandle(e, true);
    ASSERT_NE(f, nullptr);
    f[kExtentHeaderBytes] = value;
    pool_->Unpin(e);
  }
  uint8_t ReadBack(Extent* e) {
    uint8_t* f = seg_->PinHandle(e, false);
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return 0;
    uint8_t v = f[kExtentHeaderBytes];
    pool_->Unpin(e);
    return v;
  }
  uint32_t Counter(unsigned group, int counter) {
    return cache_->GetGroups()[group].counters[counter].load();
  }

  kuvtest::TempDir statsDir_;
  FakeStorage data_;
  FakeStorage temp_;
  std::unique_ptr<Cache> cache_;
  std::unique_ptr<PoolPersistent> pool_;
  std::unique_ptr<HandleSegment> seg_;
};

using Group = Cache::Statistics::StatsGroup;

// The extents a pool of frames frames keeps in memory when every pin is
// unpinned at once: the least recently unpinned go first.
class LruModel {
 public:
  explicit LruModel(size_t frames) : frames_(frames) {}
  void PinnedAndUnpinned(int i) {
    auto it = std::find(lru_.begin(), lru_.end(), i);
    if (it != lru_.end()) lru_.erase(it);
    else if (lru_.size() == frames_) lru_.pop_front();
    lru_.push_back(i);
  }
  bool Holds(int i) const { return std::find(lru_.begin(), lru_.end(), i) != lru_.end(); }

 private:
  size_t frames_;
  std::list<int> lru_;  // least recently unpinned first
};

}  // namespace kuvcore

#endif  // KUVCORE_TESTS_STORAGE_POOL_ENV_H_
