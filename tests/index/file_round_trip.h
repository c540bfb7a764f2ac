// The three file tests every stored structure gets: close and reopen through
// two frames, and the cross-build fixture written by one pointer width and
// read by the other. The including file defines Populate(TestDb&) and
// Verify(TestDb&) and names its fixture file.
#ifndef KUVCORE_TESTS_INDEX_FILE_ROUND_TRIP_H_
#define KUVCORE_TESTS_INDEX_FILE_ROUND_TRIP_H_

#include <string>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "storage/db_env.h"

namespace kuvtest {

// ASSERT_TRUE returns only from the function it stands in, so a failed open leaves here before
// populate runs but does not stop the calling test, which has to ask HasFatalFailure() itself. The
// TestDb is local, so it is destroyed before the caller goes on to open or copy the same path.
inline void WriteDbFile(const std::string& path, void (*populate)(TestDb&)) {
  TestDb db;
  ASSERT_TRUE(db.Open(path, true, 2));
  populate(db);
}

// The same rule about ASSERT_TRUE holds here, but the tests below call this as their last step, so
// they need no check after it.
inline void ReadDbFile(const std::string& path, void (*verify)(TestDb&)) {
  TestDb db;
  ASSERT_TRUE(db.Open(path, false, 2));
  verify(db);
}

}  // namespace kuvtest

// Populate and Verify are looked up where the macro is expanded, so both must be declared above
// that point. The HasFatalFailure() checks keep a half-written file from being read back or
// published for the other build. The reading test works on a copy in its own TempDir, so opening
// the database never touches the shared fixture. Without a cross directory or a fixture from the
// other width, the cross-build tests skip rather than fail.
#define KUV_FILE_ROUND_TRIP_TESTS(Suite, fixture)                                        \
  TEST(Suite, CloseReopenThroughTwoFrames) {                                             \
    kuvtest::TempDir dir;                                                                \
    std::string path = dir.File(fixture);                                                \
    kuvtest::WriteDbFile(path, Populate);                                                \
    if (HasFatalFailure()) return;                                                       \
    kuvtest::ReadDbFile(path, Verify);                                                   \
  }                                                                                      \
  TEST(Suite, CrossBuildWritesFixture) {                                                 \
    if (kuvtest::CrossDir().empty()) GTEST_SKIP() << "KUV_CROSS_DIR not set";            \
    kuvtest::TempDir dir;                                                                \
    std::string path = dir.File(fixture);                                                \
    kuvtest::WriteDbFile(path, Populate);                                                \
    if (HasFatalFailure()) return;                                                       \
    ASSERT_TRUE(kuvtest::PublishCrossFixture(path, fixture));                            \
  }                                                                                      \
  TEST(Suite, CrossBuildReadsOtherWidthsFixture) {                                       \
    std::string found = kuvtest::OtherWidthFixture(fixture);                             \
    if (found.empty()) GTEST_SKIP() << "no fixture from the other width's build";        \
    kuvtest::TempDir dir;                                                                \
    std::string path = dir.File(fixture);                                                \
    ASSERT_TRUE(kuvtest::CopyFile(found, path));                                         \
    kuvtest::ReadDbFile(path, Verify);                                                   \
  }

#endif  // KUVCORE_TESTS_INDEX_FILE_ROUND_TRIP_H_
