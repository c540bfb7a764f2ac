// File open modes, the lock-before-truncate create and size measuring.
#include "core/base/file.h"

#include <errno.h>

#include "core/base/error.h"
#include "core/base/system_path.h"
#include "core/base/platform.h"

namespace kuvcore {

const String File::separator(L"/");
const String File::pathSeparator(L":");
// Before C++17 a static constexpr member still needs this definition when its address is taken or
// a reference is bound to it.
constexpr wchar_t File::separatorChar;
constexpr wchar_t File::pathSeparatorChar;

File::File(const String& path)
    : path_(path.IsEmpty() ? String(L"/") : path), stream_(nullptr), locked_(false) {}

// A null pointer is treated like an empty text, so path_ holds "/" in both cases and is never
// empty.
File::File(const wchar_t* path)
    : path_(path && *path ? path : L"/"), stream_(nullptr), locked_(false) {}

File::~File() { Close(); }

void File::Close() {
  if (!stream_) return;
  // The lock has to go first, since the stream is no longer usable after fclose. Resetting both
  // members lets the destructor run Close again without effect.
  if (locked_) Platform::Unlock(stream_);
  std::fclose(stream_);
  stream_ = nullptr;
  locked_ = false;
}

bool File::CreateOrOpen(bool create, bool readOnly, bool lock, bool privateFile) {
  Close();
  SystemPath sys(path_);
  if (!sys.ok()) return Error::Fail(Error::kCannotOpenFile);

  // Creating under a lock must not empty the file before the lock is ours.
  Platform::OpenMode mode;
  // readOnly has no say when create is set. A locked create opens with the contents kept and
  // leaves the emptying to the Truncate below.
  if (create)
    mode = lock ? Platform::kOpenCreateKeep : Platform::kOpenCreate;
  else
    mode = readOnly ? Platform::kOpenRead : Platform::kOpenReadWrite;

  FILE* f = Platform::OpenStream(sys.c_str(), mode, privateFile);
  if (!f) {
    // errno must be read before Error::Fail overwrites it with an engine code. ELOOP is how a
    // no-follow open reports a symbolic link; other causes, such as EACCES, become 21.
    bool missing = errno == ENOENT || (privateFile && errno == ELOOP);
    return Error::Fail(missing ? Error::kCannotOpenFile : Error::kSystemCall);
  }
  // A directory opens read-only on some systems; it is never a file of ours.
  if (Platform::IsDirectory(f) || (privateFile && !Platform::IsRegularFile(f))) {
    // stream_ is not set yet, so Close would do nothing and f is closed directly. The code is
    // stored afterwards because fclose may change errno.
    std::fclose(f);
    return Error::Fail(privateFile ? Error::kCannotOpenFile : Error::kSystemCall);
  }
  if (lock) {
    if (Platform::LockExclusiveNoWait(f) != 0) {
      std::fclose(f);
      return Error::Fail(Error::kCannotOpenFile);
    }
    if (create && Platform::Truncate(f, 0) != 0) {
      Platform::Unlock(f);
      std::fclose(f);
      return Error::Fail(Error::kSystemCall);
    }
  }
  // The members are set only after every step has succeeded, so a failed call leaves the object
  // closed and unlocked.
  stream_ = f;
  locked_ = lock;
  return true;
}

int64_t File::GetFileSize() {
  if (!stream_) {
    Error::Set(Error::kSystemCall);
    return -1;
  }
  int64_t pos = Platform::Tell(stream_);
  if (pos < 0 || Platform::Seek(stream_, 0, SEEK_END) != 0) {
    Error::Set(Error::kSystemCall);
    return -1;
  }
  int64_t size = Platform::Tell(stream_);
  // The seek back is tried before size is judged, so the position is restored even when the second
  // Tell failed.
  if (Platform::Seek(stream_, pos, SEEK_SET) != 0 || size < 0) {
    Error::Set(Error::kSystemCall);
    return -1;
  }
  return size;
}

bool File::Seek(int64_t offset) { return stream_ != nullptr && Platform::Seek(stream_, offset, SEEK_SET) == 0; }

bool File::Read(void* buffer, size_t length) {
  if (stream_ == nullptr) return false;
  // With 10 bytes left and a length of 16 this fails, yet the 10 bytes are in buffer and the
  // position has moved. A length of 0 on an open stream succeeds.
  if (std::fread(buffer, 1, length, stream_) == length) return true;
  std::clearerr(stream_);
  return false;
}

bool File::Write(const void* buffer, size_t length) {
  if (stream_ == nullptr) return false;
  if (std::fwrite(buffer, 1, length, stream_) == length) return true;
  std::clearerr(stream_);
  return false;
}

void File::SetUnbuffered() {
  // C allows setvbuf only before other operations on a stream, so this belongs right after
  // CreateOrOpen. The setting goes with the stream: reopening starts buffered again.
  if (stream_ != nullptr) std::setvbuf(stream_, nullptr, _IONBF, 0);
}

bool File::Delete(const String& path) { return Delete(path.c_str()); }

bool File::Delete(const wchar_t* path) {
  SystemPath sys(path ? path : L"");
  if (!sys.ok()) {
    // No system call has run at this point to set errno. Unlike in CreateOrOpen, the value is a
    // system error number, not an engine code.
    errno = EILSEQ;
    return false;
  }
  return Platform::Unlink(sys.c_str()) == 0;
}

}  // namespace kuvcore
