// Readers of one attribute link in several threads at once, as sessions
// under the shared transaction lock are: values by oid, select scans and
// value iterators over a pool of few frames, each reader seeing exactly
// what one reader alone sees.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/value.h"
#include "core/structures/link.h"
#include "core/structures/link_values.h"
#include "core/structures/values.h"
#include "structures/link_model.h"

namespace kuvtest {
namespace {

// One thread first fills an Indexed link, giving 3000 oids 700 distinct texts, and counts what one
// Like and one Between scan yield. Four threads then share that link and its pool, each repeating
// point reads and scans and raising one atomic counter whenever a result differs from those counts
// or from the text computed from the oid. Nothing writes to the link once the threads start, so
// the expected results stay fixed. The counter is judged only after the threads are joined.
TEST(LinkThreadsTest, ConcurrentReadersSeeWhatOneReaderSees) {
  TempDir dir;
  TestDb db;
  ASSERT_TRUE(db.Open(dir.File("threads.kuv"), true, 4));
  Link link(db.pool(), kuvcore::kStringType, Link::Indexed, db.dynamic(), kuvcore::kNoSid);
  ASSERT_TRUE(link.IsOk());
  const int kOids = 3000;
  for (int i = 0; i < kOids; ++i) {
    Value v = Text(L"value-" + std::to_wstring(i % 700));
    ASSERT_TRUE(link.Set(v, 1024 + i));
  }
  auto count = [&](kuvcore::Operation op, const wchar_t* a, const wchar_t* b) {
    Link::Values scan(&link, op, Text(a), Text(b));
    size_t n = 0;
    for (; scan.HasCurrent(); scan.Scan()) ++n;
    // All ones cannot be a real count here, so a scan that fails in a reader does not match the
    // expected number.
    return scan.Failed() ? ~size_t{0} : n;
  };
  const size_t like = count(kuvcore::Like, L"-1", L"-1");
  const size_t between = count(kuvcore::Between, L"value-2", L"value-5");
  ASSERT_GT(like, 0u);
  ASSERT_GT(between, 0u);

  std::atomic<int> wrong{0};
  auto reader = [&](int t) {
    for (int round = 0; round < 6; ++round) {
      // Starts 0 to 3 with step 7 give each thread its own oids.
      for (int i = t; i < kOids; i += 7) {
        uint64_t vid = 0;
        Value v;
        if (!link.GetVid(1024 + i, vid) || !link.GetValue(vid, v) ||
            std::wstring(v.GetString()->c_str()) != L"value-" + std::to_wstring(i % 700)) {
          wrong.fetch_add(1);
        }
      }
      if (count(kuvcore::Like, L"-1", L"-1") != like) wrong.fetch_add(1);
      if (count(kuvcore::Between, L"value-2", L"value-5") != between) wrong.fetch_add(1);
      kuvcore::Values values(nullptr, &link, round % 2 == 0 ? kuvcore::Ascending : kuvcore::Descending);
      uint64_t n = 0;
      while (values.HasNext()) {
        values.Next();
        ++n;
      }
      if (n != link.Keys()) wrong.fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(reader, t);
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(link.CountValueIterators(), 0u);
}

}  // namespace
}  // namespace kuvtest
