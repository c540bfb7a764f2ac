// Storage configuration: defaults, loading by key and the printed form.
#include "core/storage/storage_config.h"

#include "core/storage/config_setting.h"

namespace kuvcore {

// Loads two unsigned settings by key and prints them under the same keys.
const wchar_t* const StorageConfig::ExtentSize = L"kuv.storage.extentsize";
const wchar_t* const StorageConfig::AllocationSize = L"kuv.storage.allocationsize";

void StorageConfig::Load(const Properties& props) {
  // A second Load keeps what an earlier one set for keys it lacks.
  extent_size_ = setting::LoadUnsigned(props, ExtentSize, extent_size_);
  allocation_size_ = setting::LoadUnsigned(props, AllocationSize, allocation_size_);
}

std::ostream& StorageConfig::Print(std::ostream& out) const {
  // The blank after KB separates the two settings; the last unit needs none.
  setting::Put(out, ExtentSize, extent_size_, "KB ");
  setting::Put(out, AllocationSize, allocation_size_, "extents");
  return out;
}

}  // namespace kuvcore
