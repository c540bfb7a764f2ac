// Storage configuration: defaults, loading by key and the printed form.
#include "core/storage/storage_config.h"

#include <cstdio>

#include "core/base/properties.h"

namespace kuvcore {

const wchar_t* const StorageConfig::ExtentSize = L"kuv.storage.extentsize";
const wchar_t* const StorageConfig::AllocationSize = L"kuv.storage.allocationsize";

namespace {
// A negative number (a bad text gives one too, logged by the properties)
// keeps the current value: every field is unsigned.
uint32_t GetUnsigned(const Properties& props, const wchar_t* key, uint32_t current) {
  int32_t v = props.GetInt(key, static_cast<int32_t>(current));
  return v < 0 ? current : static_cast<uint32_t>(v);
}

// Keys are ASCII; written one byte per character.
void PutKey(std::ostream& out, const wchar_t* key) {
  for (const wchar_t* p = key; *p; ++p) out.put(static_cast<char>(*p & 0xFF));
}
}  // namespace

void StorageConfig::Load(const Properties& props) {
  extent_size_ = GetUnsigned(props, ExtentSize, extent_size_);
  allocation_size_ = GetUnsigned(props, AllocationSize, allocation_size_);
}

std::ostream& StorageConfig::Print(std::ostream& out) const {
  // Numbers go through snprintf so that no stream locale can group digits.
  char num[16];
  PutKey(out, ExtentSize);
  std::snprintf(num, sizeof num, "=%u", extent_size_);
  out << num << "KB ";
  PutKey(out, AllocationSize);
  std::snprintf(num, sizeof num, "=%u", allocation_size_);
  out << num << "extents";
  return out;
}

}  // namespace kuvcore
