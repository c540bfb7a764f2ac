// The bytes a wide path becomes when it is handed to the operating system:
// its UTF-8 encoding (for ASCII, one byte per character). Every file the
// engine opens or removes goes through here, so that no character of a path
// is cut to a byte that names another file ("/" from U+012F, a terminator
// from U+0100).
#ifndef KUVCORE_BASE_SYSTEM_PATH_H_
#define KUVCORE_BASE_SYSTEM_PATH_H_

#include <cstddef>

#include "core/base/string.h"

namespace kuvcore {

class SystemPath {
 public:
  explicit SystemPath(const wchar_t* path);
  explicit SystemPath(const String& path) : SystemPath(path.c_str()) {}
  ~SystemPath();
  SystemPath(const SystemPath&) = delete;
  SystemPath& operator=(const SystemPath&) = delete;

  // False when the path holds a value that is no Unicode scalar value
  // (surrogates, values above U+10FFFE), which no file name can carry, or
  // when memory ran out; c_str is then null.
  bool ok() const { return bytes_ != nullptr; }
  const char* c_str() const { return bytes_; }
  size_t Length() const { return length_; }

 private:
  char* bytes_;
  size_t length_;
};

}  // namespace kuvcore

#endif  // KUVCORE_BASE_SYSTEM_PATH_H_
