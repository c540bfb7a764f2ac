#include "common/test_util.h"

#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <stdexcept>
#include <unistd.h>

namespace kuvtest {

namespace {
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}
}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/kuvtest.XXXXXX";
  std::string buf = templ;
  if (!::mkdtemp(&buf[0])) throw std::runtime_error("mkdtemp failed");
  path_ = buf;
}

TempDir::~TempDir() { ::nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

const char* BuildBits() { return sizeof(void*) == 4 ? "32" : "64"; }

std::string CrossDir() {
  const char* d = std::getenv("KUV_CROSS_DIR");
  return d ? std::string(d) : std::string();
}

}  // namespace kuvtest
