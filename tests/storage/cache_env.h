// Fixtures of the cache tests: a cache over in-memory storages sized by a
// cap, and a cache whose statistics are counted and written to a file,
// with the helpers that read its rows.
#ifndef KUVCORE_TESTS_STORAGE_CACHE_ENV_H_
#define KUVCORE_TESTS_STORAGE_CACHE_ENV_H_

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/storage/cache.h"
#include "core/storage/pool_persistent.h"
#include "core/storage/pool_temporary.h"
#include "core/storage/stats.h"
#include "storage/fake_storage.h"

namespace kuvcore {

using kuvtest::FakeStorage;
using kuvtest::HandleSegment;
using Group = Cache::Statistics::StatsGroup;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kFourGiB = uint64_t{4} << 30;

class CacheTest : public ::testing::Test {
 protected:
  // A cache whose budget is capMB * 16 frames.
  void Make(uint32_t capMB, uint32_t persistentMin, uint32_t sessionMin) {
    CacheConfig c;
    c.SetCacheMaxSize(capMB);
    c.SetPoolPersistentMinSize(persistentMin);
    c.SetPoolTemporalMinSize(sessionMin);
    cache_ = std::make_unique<Cache>(&data_, &temp_, c, uint64_t{4096} * kMiB);
  }
  // Fills a pool: n extents pinned and unpinned once each.
  void Fill(HandleSegment* seg, int n) {
    for (int i = 0; i < n; ++i) {
      Extent* e = seg->NewHandle();
      ASSERT_NE(seg->PinHandle(e, true), nullptr);
      seg->GetPool()->Unpin(e);
    }
  }
  FakeStorage data_;
  FakeStorage temp_;
  std::unique_ptr<Cache> cache_;
};

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Whether text has the form of a row stamp: "2011-01-01 00:05:00.007".
inline bool IsStamp(const std::string& text) {
  const std::string form = "dddd-dd-dd dd:dd:dd.ddd";
  if (text.size() != form.size()) return false;
  for (size_t i = 0; i < form.size(); ++i)
    if (form[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != form[i]) return false;
  return true;
}

// Keeps the rows it is given.
class RowCapture : public StatsConsumer {
 public:
  void OnThreadStart() override {}
  void OnThreadEnd() override {}
  void BeginSnapshot() override {}
  void EndSnapshot() override {}
  void WriteHeader(const wchar_t* const*, unsigned) override {}
  void WriteRow(const uint64_t* values, unsigned count) override {
    rows.emplace_back(values, values + count);
  }
  std::vector<std::vector<uint64_t>> rows;
};

// Place of a counter of a group among the counters, and its column in a row.
inline size_t Idx(unsigned group, int counter) { return group * kStatsGroupCounters + counter; }
inline size_t Col(unsigned group, int counter) { return kStatsFigures + Idx(group, counter); }

class CacheStatsTest : public ::testing::Test {
 protected:
  void Make(uint32_t periodMs, bool enabled = true) {
    CacheConfig c;
    c.SetCacheMaxSize(64);
    c.SetPoolPersistentMinSize(1);
    c.SetPoolTemporalMinSize(1);
    c.SetStatisticsEnabled(enabled);
    c.SetStatisticsFile(Wide(file_));
    c.SetStatisticsSnapshotTime(periodMs);
    cache_ = std::make_unique<Cache>(&data_, &temp_, c, kFourGiB);
  }
  void Close() {
    segs_.clear();
    pools_.clear();
    cache_.reset();
  }
  void TearDown() override { Close(); }
  HandleSegment* AddSegment(bool session, uint32_t kind) {
    Pool* p = session ? static_cast<Pool*>(cache_->CreateSessionPool())
                      : static_cast<Pool*>(cache_->CreatePersistentPool());
    EXPECT_NE(p, nullptr);
    pools_.emplace_back(p);
    segs_.push_back(std::make_unique<HandleSegment>(p, kind));
    return segs_.back().get();
  }
  static void PinUnpin(HandleSegment* seg, Extent* e) {
    ASSERT_NE(seg->PinHandle(e, false), nullptr);
    seg->GetPool()->Unpin(e);
  }
  static String Wide(const std::string& narrow) {
    std::wstring w(narrow.begin(), narrow.end());
    return String(w.c_str());
  }

  kuvtest::TempDir dir_;
  std::string file_ = dir_.File("statistics.log");
  FakeStorage data_;
  FakeStorage temp_;
  std::unique_ptr<Cache> cache_;
  std::vector<std::unique_ptr<Pool>> pools_;
  std::vector<std::unique_ptr<HandleSegment>> segs_;
};

}  // namespace kuvcore

#endif  // KUVCORE_TESTS_STORAGE_CACHE_ENV_H_
