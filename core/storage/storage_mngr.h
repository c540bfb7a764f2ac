// The managers of freed extents: StorageMngrPersistent keeps the chain of
// freed extents inside the database file (head in the database header, next
// link at byte 16 of each freed extent); StorageMngrTemporary keeps the
// temporary file's freed extents in memory.
#ifndef KUVCORE_STORAGE_STORAGE_MNGR_H_
#define KUVCORE_STORAGE_STORAGE_MNGR_H_

#include <cstdint>
#include <set>
#include <vector>

#include "core/base/mutex.h"
#include "core/storage/storage_holes_manager.h"

namespace kuvcore {

class Storage;

class StorageMngrPersistent : public StorageHolesManager {
 public:
  // Offsets in a freed extent.
  static const uint32_t kFreedNextOffset = 16;

  StorageMngrPersistent(StorageObserver* observer, Storage* storage);
  ~StorageMngrPersistent();
  StorageMngrPersistent(const StorageMngrPersistent&) = delete;
  StorageMngrPersistent& operator=(const StorageMngrPersistent&) = delete;

  // False when the scratch buffer could not be allocated (errno 36).
  bool IsOk() const { return buffer_ != nullptr; }

  // Pops the head of the chain. The head is checked before it is reused: it
  // must lie inside the file, not be extent 0 nor one handed out already,
  // and carry the freed kind and marker; otherwise the chain is cut (SEVERE) and the caller appends.
  bool GetFree(uint32_t& n) override;
  // Writes the freed layout into extent n and pushes it on the chain.
  void Release(uint32_t n) override;

 private:
  void CutChain(uint32_t n, const wchar_t* why);

  StorageObserver* observer_;
  Storage* storage_;
  uint8_t* buffer_;
  // Extents handed out since the file was opened and not freed again: a
  // chain that loops back to one of them is damaged.
  std::set<uint32_t> popped_;
};

class StorageMngrTemporary : public StorageHolesManager {
 public:
  StorageMngrTemporary() = default;
  ~StorageMngrTemporary() = default;
  StorageMngrTemporary(const StorageMngrTemporary&) = delete;
  StorageMngrTemporary& operator=(const StorageMngrTemporary&) = delete;

  bool GetFree(uint32_t& n) override;
  void Release(uint32_t n) override;
  size_t CountFree();

 private:
  std::vector<uint32_t> free_;  // newest last
  Mutex mutex_;
};

}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_STORAGE_MNGR_H_
