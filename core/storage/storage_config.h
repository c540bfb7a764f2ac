// StorageConfig: the storage part of the engine configuration (extent size
// in KB, allocation size in extents), loaded from properties by key.
#ifndef KUVCORE_STORAGE_STORAGE_CONFIG_H_
#define KUVCORE_STORAGE_STORAGE_CONFIG_H_

#include <cstdint>
#include <ostream>

namespace kuvcore {

class Properties;

class StorageConfig {
 public:
  static const wchar_t* const ExtentSize;      // "kuv.storage.extentsize"
  static const wchar_t* const AllocationSize;  // "kuv.storage.allocationsize"
  static const uint32_t DefaultExtentSize = 64;
  static const uint32_t DefaultAllocationSize = 10;

  StorageConfig() = default;
  StorageConfig(const StorageConfig& other) = default;
  StorageConfig& operator=(const StorageConfig& other) = default;

  // Each field from its key, the current value as default.
  void Load(const Properties& props);
  // "kuv.storage.extentsize=64KB kuv.storage.allocationsize=10extents".
  std::ostream& Print(std::ostream& out) const;

  uint32_t GetExtentSize() const { return extent_size_; }
  void SetExtentSize(uint32_t kb) { extent_size_ = kb; }
  uint32_t GetAllocationSize() const { return allocation_size_; }
  void SetAllocationSize(uint32_t extents) { allocation_size_ = extents; }

 private:
  uint32_t extent_size_ = DefaultExtentSize;
  uint32_t allocation_size_ = DefaultAllocationSize;
};

}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_STORAGE_CONFIG_H_
