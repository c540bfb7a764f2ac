// Gzip files for the backup tests: documents written by hand, and the text
// of a document the engine wrote.
#ifndef KUVCORE_TESTS_COMMON_GZIP_FILE_H_
#define KUVCORE_TESTS_COMMON_GZIP_FILE_H_

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace kuvtest {

inline void WriteGzip(const std::string& path, const std::string& text) {
  gzFile f = gzopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(static_cast<int>(text.size()), gzwrite(f, text.data(), static_cast<unsigned>(text.size())));
  ASSERT_EQ(Z_OK, gzclose(f));
}

// The whole inflated text; "<unreadable>" when the file cannot be opened.
inline std::string ReadGzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  std::string out;
  if (f == nullptr) return "<unreadable>";
  char buf[4096];
  for (int n; (n = gzread(f, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

}  // namespace kuvtest

#endif  // KUVCORE_TESTS_COMMON_GZIP_FILE_H_
