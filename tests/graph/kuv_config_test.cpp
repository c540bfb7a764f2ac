// The engine configuration: its printed form, loading of every key, copies
// and the checked size setters.
#include <gtest/gtest.h>

#include <sstream>

#include "core/base/properties.h"
#include "core/graph/kuv_config.h"
#include "graph/graph_env.h"

namespace kuvcore {
namespace {

// Compares configurations by their printed text: each test builds or changes a KUVConfig, renders
// it through Print into one string and matches the whole of it, so key order, unit suffixes and
// spacing are asserted along with the values. Defaults, loading from Properties and the refusal of
// negative sizes are covered this way, and the accepted sizes are also read back through the cache
// configuration.
std::string Printed(const KUVConfig& c) {
  std::ostringstream out;
  c.Print(out);
  return out.str();
}

TEST(KUVConfigTest, DefaultsPrintAsOneLine) {
  EXPECT_EQ(Printed(KUVConfig()),
            "kuv.io.pool.frame.size=1extents kuv.io.pool.persistent.minsize=64frames "
            "kuv.io.pool.persistent.maxsize=0frames kuv.io.pool.temporal.minsize=16frames "
            "kuv.io.pool.temporal.maxsize=0frames kuv.io.cache.maxsize=0MB "
            "kuv.cache.statistics=0 kuv.cache.statisticsFile=statistics.log "
            "kuv.cache.statisticsSnapshotTime=1000msecs "
            "kuv.storage.extentsize=64KB kuv.storage.allocationsize=10extents "
            "kuv.eraser.idleSleepTime=2000msecs kuv.eraser.afterExtentSleepTime=10msecs");
}

TEST(KUVConfigTest, LoadReplacesEveryPresentKeyAndCopiesKeepIt) {
  Properties p;
  // The numbers 2 to 12 are each used once, so a value that lands under the wrong key shows in the
  // printed text. They are given without units, which Print adds, and "true" comes out as 1.
  const wchar_t* keys[][2] = {
      {L"kuv.io.pool.frame.size", L"2"},
      {L"kuv.io.pool.persistent.minsize", L"3"},
      {L"kuv.io.pool.persistent.maxsize", L"4"},
      {L"kuv.io.pool.temporal.minsize", L"5"},
      {L"kuv.io.pool.temporal.maxsize", L"6"},
      {L"kuv.io.cache.maxsize", L"7"},
      {L"kuv.cache.statistics", L"true"},
      {L"kuv.cache.statisticsFile", L"s.log"},
      {L"kuv.cache.statisticsSnapshotTime", L"8"},
      {L"kuv.storage.extentsize", L"9"},
      {L"kuv.storage.allocationsize", L"10"},
      {L"kuv.eraser.idleSleepTime", L"11"},
      {L"kuv.eraser.afterExtentSleepTime", L"12"},
  };
  for (auto& kv : keys) ASSERT_TRUE(p.Set(kv[0], kv[1]));
  KUVConfig c;
  c.Load(p);
  // Taken after Load, so the copy has to carry the loaded values and not the defaults.
  KUVConfig copy(c);
  const std::string expected =
      "kuv.io.pool.frame.size=2extents kuv.io.pool.persistent.minsize=3frames "
      "kuv.io.pool.persistent.maxsize=4frames kuv.io.pool.temporal.minsize=5frames "
      "kuv.io.pool.temporal.maxsize=6frames kuv.io.cache.maxsize=7MB "
      "kuv.cache.statistics=1 kuv.cache.statisticsFile=s.log "
      "kuv.cache.statisticsSnapshotTime=8msecs "
      "kuv.storage.extentsize=9KB kuv.storage.allocationsize=10extents "
      "kuv.eraser.idleSleepTime=11msecs kuv.eraser.afterExtentSleepTime=12msecs";
  EXPECT_EQ(Printed(c), expected);
  EXPECT_EQ(Printed(copy), expected);
  // Absent keys keep what was loaded.
  Properties none;
  c.Load(none);
  EXPECT_EQ(Printed(c), expected);
}

TEST(KUVConfigTest, NegativeSizesAreRefusedWithAWarning) {
  kuvtest::ScopedLog scoped;
  KUVConfig c;
  using Setter = bool (KUVConfig::*)(int32_t);
  // Member pointers let the same two checks run over all six setters.
  Setter setters[] = {&KUVConfig::SetPoolFrameSize,        &KUVConfig::SetPoolPersistentMinSize,
                      &KUVConfig::SetPoolPersistentMaxSize, &KUVConfig::SetPoolTemporalMinSize,
                      &KUVConfig::SetPoolTemporalMaxSize,   &KUVConfig::SetCacheMaxSize};
  const std::string before = Printed(c);
  for (Setter s : setters) EXPECT_FALSE((c.*s)(-1));
  // A refused setter must leave its field as it was; one comparison of the full text covers all
  // six.
  EXPECT_EQ(Printed(c), before);
  // Six setters were each called once with -1, so six warnings match one per refusal.
  EXPECT_EQ(scoped.log.At(LogLevel::kWarning).size(), 6u);
  for (Setter s : setters) EXPECT_TRUE((c.*s)(3));
  EXPECT_EQ(c.GetCacheConfig().GetPoolFrameSize(), 3u);
  EXPECT_EQ(c.GetCacheConfig().GetCacheMaxSize(), 3u);
  EXPECT_EQ(c.GetCacheConfig().GetPoolTemporalMaxSize(), 3u);
}

}  // namespace
}  // namespace kuvcore
