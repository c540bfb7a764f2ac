// FileStorage: the storage of the database file and of its temporary
// companion: a locked 64-bit-offset stream, each seek with its transfer
// under one mutex.
#ifndef KUVCORE_STORAGE_FILE_STORAGE_H_
#define KUVCORE_STORAGE_FILE_STORAGE_H_

#include <cstdint>

#include "core/base/file.h"
#include "core/base/mutex.h"
#include "core/storage/storage.h"

namespace kuvcore {

class FileStorage : public Storage {
 public:
  FileStorage(const StorageConfig& config, const String& path, bool create, bool readOnly,
              uint32_t numExtents);
  ~FileStorage() override;

  // Opens and locks the file. An existing file's length is compared with
  // the extent count it was given: a longer file (WARNING) raises the count
  // to the extents it holds; a shorter one opens with a WARNING unless more
  // extents lie past its end than MaxExtentsPastEnd(), which fails with
  // errno 4 and a SEVERE line.
  bool Init() override;
  // Extents allocated and never written that an open may find past the
  // end: as many as the physical memory holds frames, at least
  // kMinExtentsPastEnd.
  static uint64_t MaxExtentsPastEnd();
  static constexpr uint64_t kMinExtentsPastEnd = 16384;
  bool Alloc(void* buffer, uint32_t& n) override;
  bool Lock(void* buffer, uint32_t n, bool isNew) override;
  bool Unlock(void* buffer, uint32_t n, bool dirty) override;
  bool Flush(void* buffer, uint32_t n) override;
  void SetDirty(void* buffer) override;
  void Release(uint32_t n) override;

  bool IsOpen() const { return file_.IsOpen(); }
  // Before Init: the file must be a regular file reached without a symbolic
  // link (the temporary file, which the engine empties and later removes).
  void SetPrivateFile() { private_file_ = true; }
  // Raw steps, without the mutex: an absolute seek, and transfers whose
  // result is whether the full length moved.
  bool Seek(int64_t offset);
  bool Read(void* buffer, size_t length);
  bool Write(const void* buffer, size_t length);

 private:
  // Seek and transfer of one extent under the mutex.
  bool Transfer(void* buffer, uint32_t n, bool write);
  bool CheckExtentCount();

  uint32_t extent_bytes_;
  bool private_file_ = false;
  Mutex mutex_;
  File file_;
};

}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_FILE_STORAGE_H_
