// File: creates or opens one file as a 64-bit-offset stdio stream, with an
// optional exclusive advisory lock held until the object goes. The database
// is created and locked through it before the storage engine opens it, and
// the storage and the header reader move its bytes through it.
#ifndef KUVCORE_BASE_FILE_H_
#define KUVCORE_BASE_FILE_H_

#include <cstdint>
#include <cstdio>

#include "core/base/string.h"

namespace kuvcore {

class File {
 public:
  static const String separator;      // "/"
  static const String pathSeparator;  // ":"
  static constexpr wchar_t separatorChar = L'/';
  static constexpr wchar_t pathSeparatorChar = L':';

  // Keeps a copy of the path ("/" when it is empty); opens nothing.
  explicit File(const String& path);
  explicit File(const wchar_t* path);
  virtual ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens the file: create starts it empty for reading and writing (created
  // when missing); otherwise it must exist and is opened read-only or
  // read-write. With lock, the whole file is locked exclusively without
  // waiting; with create as well the file is emptied only once the lock is
  // held, so a file that another process holds keeps its bytes.
  // False when the file cannot be opened (errno 3 when it does not exist or
  // the lock is held elsewhere, 21 for other system failures, a directory
  // included). An already open stream is closed first.
  // With privateFile the last component must be a regular file and is never
  // followed as a symbolic link (errno 3 otherwise): a file the engine
  // empties at a path it derives is never one that a link points it at.
  bool CreateOrOpen(bool create, bool readOnly, bool lock, bool privateFile = false);

  // Size in bytes; the stream's position is left where it was. -1 (errno 21)
  // when the file is not open or cannot be measured.
  int64_t GetFileSize();

  // Positions the stream offset bytes from the start; false when it is not
  // open or the system refuses.
  bool Seek(int64_t offset);
  // Reads or writes exactly length bytes at the position; false when the
  // stream is not open or fewer bytes moved (its error state is then
  // cleared, so that the next transfer is tried afresh).
  bool Read(void* buffer, size_t length);
  bool Write(const void* buffer, size_t length);
  // Every transfer reaches the system at once, with no stream buffer.
  void SetUnbuffered();

  // Releases the lock and closes the stream; nothing when not open.
  void Close();

  // Removes the file; false with the system's errno on failure.
  static bool Delete(const String& path);
  static bool Delete(const wchar_t* path);

  // The open stream (null when not open).
  FILE* GetStream() const { return stream_; }
  bool IsOpen() const { return stream_ != nullptr; }
  bool IsLocked() const { return locked_; }
  const String& GetPath() const { return path_; }

 private:
  String path_;
  FILE* stream_;
  bool locked_;
};

}  // namespace kuvcore

#endif  // KUVCORE_BASE_FILE_H_
