// StorageObserver: told by a storage about its extent count and asked for
// the head of its freed-extent chain (the database header implements it).
// StorageHolesManager: asked by a storage for a reusable extent and given
// the extents it frees.
#ifndef KUVCORE_STORAGE_STORAGE_HOLES_MANAGER_H_
#define KUVCORE_STORAGE_STORAGE_HOLES_MANAGER_H_

#include <cstdint>

namespace kuvcore {

// Ends the freed-extent chain; also never a usable extent number.
constexpr uint32_t kNoFreeExtent = 0xFFFFFFFF;

class StorageObserver {
 public:
  virtual void UpdateNumExtents(uint32_t count) = 0;
  virtual uint32_t GetTopFreeExtent() const = 0;
  virtual void SetTopFreeExtent(uint32_t extent) = 0;

 protected:
  ~StorageObserver() = default;
};

class StorageHolesManager {
 public:
  // A reusable extent in n, or false when there is none.
  virtual bool GetFree(uint32_t& n) = 0;
  virtual void Release(uint32_t n) = 0;

 protected:
  ~StorageHolesManager() = default;
};

}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_STORAGE_HOLES_MANAGER_H_
