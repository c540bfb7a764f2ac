// Storage: one file as an array of numbered 64 KiB extents. The pools are
// its only readers and writers: they ask it for a new extent number, read an
// extent into a frame, write it back and give it up. It knows nothing of
// what an extent holds.
#ifndef KUVCORE_STORAGE_STORAGE_H_
#define KUVCORE_STORAGE_STORAGE_H_

#include <atomic>
#include <cstdint>

#include "core/base/log.h"
#include "core/base/string.h"
#include "core/storage/storage_config.h"
#include "core/storage/storage_holes_manager.h"

namespace kuvcore {

class Storage : public LogProducer {
 public:
  static const char* const LOGGER_NAME;  // "Storage"

  // Copies path and configuration; opens nothing. Logs the configuration at
  // CONFIG.
  Storage(const StorageConfig& config, const String& path, bool create, bool readOnly,
          uint32_t numExtents);
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  virtual ~Storage();

  // Opens the file; false (no message) when it cannot be opened or locked.
  virtual bool Init() = 0;
  // A new extent's number in n: a reused one from the holes manager, else
  // the extent count (which grows by one). Nothing is written. False (errno
  // set, SEVERE logged) when the file has no extent number left.
  virtual bool Alloc(void* buffer, uint32_t& n) = 0;
  // Reads extent n into the buffer; with isNew nothing is read.
  virtual bool Lock(void* buffer, uint32_t n, bool isNew) = 0;
  // Writes the buffer back as extent n when dirty.
  virtual bool Unlock(void* buffer, uint32_t n, bool dirty) = 0;
  // Writes the buffer as extent n unconditionally.
  virtual bool Flush(void* buffer, uint32_t n) = 0;
  virtual void SetDirty(void* buffer);
  // Gives extent n to the holes manager; without one it is forgotten.
  virtual void Release(uint32_t n) = 0;

  const String& GetFilePath() const { return path_; }
  uint32_t GetNumExtents() const { return num_extents_.load(std::memory_order_acquire); }
  const StorageConfig& GetConfig() const { return config_; }
  bool IsReadOnly() const { return read_only_; }
  bool IsCreate() const { return create_; }

  // From now on nothing is written to the file: writes of extents report
  // success and write nothing (a database whose opening failed keeps its
  // file as it was). There is no way back.
  void DropWrites() { drop_writes_.store(true, std::memory_order_relaxed); }
  bool DropsWrites() const { return drop_writes_.load(std::memory_order_relaxed); }

  void SetExternalObserver(StorageObserver* observer) { observer_ = observer; }
  void SetExternalHolesManager(StorageHolesManager* holes) { holes_ = holes; }
  StorageObserver* GetExternalObserver() const { return observer_; }
  StorageHolesManager* GetExternalHolesManager() const { return holes_; }

  static int64_t GetSystemPageSize();

 protected:
  // Logs msg followed by the quoted path and a full stop at SEVERE.
  void LogPathError(const char* msg) const;

  String path_;
  StorageConfig config_;
  std::atomic<uint32_t> num_extents_;
  bool read_only_;
  bool create_;
  StorageObserver* observer_ = nullptr;
  StorageHolesManager* holes_ = nullptr;
  std::atomic<bool> drop_writes_{false};
};

}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_STORAGE_H_
