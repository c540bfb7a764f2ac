// Shared helpers for the tests: scratch directories, whole files, and the
// folder where the 32-bit and 64-bit builds leave files for each other.
#ifndef KUVCORE_TESTS_COMMON_TEST_UTIL_H_
#define KUVCORE_TESTS_COMMON_TEST_UTIL_H_

#include <cstdint>
#include <string>
#include <vector>

namespace kuvtest {

// A fresh directory removed with its contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// "32" or "64": the pointer width of this build.
const char* BuildBits();

// Folder shared by the builds of one test run ($KUV_CROSS_DIR), or "" when
// unset. The test script runs native, then 32-bit, then the sanitizer build
// (64-bit): each writes its fixture under <dir>/<bits>/ and reads the other
// width's fixture when it is there.
std::string CrossDir();

// A whole file's bytes (none when it cannot be read); writing replaces the
// file, false when it could not be written.
std::vector<uint8_t> ReadBytes(const std::string& path);
bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// Copies a whole file; false when the source is empty or unreadable.
bool CopyFile(const std::string& from, const std::string& to);
// Publishes path as this width's fixture name under CrossDir(), atomically
// (readers never see half a file).
bool PublishCrossFixture(const std::string& path, const std::string& name);
// The other width's fixture of that name, or "" when it is not there.
std::string OtherWidthFixture(const std::string& name);

}  // namespace kuvtest

#endif  // KUVCORE_TESTS_COMMON_TEST_UTIL_H_
