// Wide path to UTF-8 system bytes.
#include "core/base/system_path.h"

#include <cstdint>
#include <cwchar>
#include <new>

#include "core/base/utf8.h"

namespace kuvcore {

// Encodes a wide path into one heap buffer sized for the worst case; bytes_ is set only once the
// whole path has encoded, so each early return leaves the null that ok reports.
SystemPath::SystemPath(const wchar_t* path) : bytes_(nullptr), length_(0) {
  if (!path) path = L"";
  size_t n = std::wcslen(path);
  uint64_t room = static_cast<uint64_t>(n) * utf8::kMaxSequence + 1;
  if (room > SIZE_MAX) return;
  char* out = new (std::nothrow) char[static_cast<size_t>(room)];
  if (!out) return;
  size_t len = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = static_cast<uint32_t>(path[i]);
    unsigned k = (cp >= 0xD800 && cp <= 0xDFFF)
                     ? 0
                     : utf8::EncodeOne(cp, reinterpret_cast<uint8_t*>(out + len));
    // A single unencodable character rejects the whole path, so no shortened name survives.
    if (k == 0) {
      delete[] out;
      return;
    }
    len += k;
  }
  out[len] = '\0';
  bytes_ = out;
  length_ = len;
}

SystemPath::~SystemPath() { delete[] bytes_; }

}  // namespace kuvcore
