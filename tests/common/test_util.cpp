/*
 * Gives tests a temporary directory that goes away with its object, whole-file reads and writes,
 * and fixtures exchanged between 32-bit and 64-bit builds. PublishCrossFixture stores a file in a
 * folder named after this build's pointer width, and OtherWidthFixture looks in the folder of the
 * other width, so one build must publish before the other finds anything. Both need KUV_CROSS_DIR;
 * without it they return false and an empty path.
 */
#include "common/test_util.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <iterator>
#include <sys/stat.h>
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
  // mkdtemp replaces the X characters in place, so it needs a writable buffer.
  if (!::mkdtemp(&buf[0])) throw std::runtime_error("mkdtemp failed");
  path_ = buf;
}

// Depth-first order empties a directory before remove reaches it, and FTW_PHYS keeps the walk from
// following links.
TempDir::~TempDir() { ::nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

const char* BuildBits() { return sizeof(void*) == 4 ? "32" : "64"; }

std::string CrossDir() {
  const char* d = std::getenv("KUV_CROSS_DIR");
  return d ? std::string(d) : std::string();
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An unreadable or empty source fails here, before the target is truncated.
  if (b.empty()) return false;
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out.write(b.data(), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(out);
}

bool PublishCrossFixture(const std::string& path, const std::string& name) {
  std::string cross = CrossDir();
  if (cross.empty()) return false;
  std::string folder = cross + "/" + BuildBits();
  ::mkdir(cross.c_str(), 0755);
  ::mkdir(folder.c_str(), 0755);
  // The copy is renamed only when complete, so a reader never finds half a fixture under the final
  // name.
  std::string part = folder + "/" + name + ".part";
  return CopyFile(path, part) && std::rename(part.c_str(), (folder + "/" + name).c_str()) == 0;
}

std::string OtherWidthFixture(const std::string& name) {
  std::string cross = CrossDir();
  if (cross.empty()) return std::string();
  std::string fixture = cross + "/" + (std::string(BuildBits()) == "32" ? "64" : "32") + "/" + name;
  struct stat st;
  return ::stat(fixture.c_str(), &st) == 0 ? fixture : std::string();
}

}  // namespace kuvtest
