// File storage: extent n lives at byte n * 65536 of a locked stream. The
// stream is unbuffered: every transfer is one whole extent, so the library
// buffer would only copy, and a crash could tear an extent in it.
#include "core/storage/file_storage.h"

#include <cerrno>

#include "core/base/error.h"
#include "core/base/platform.h"
#include "core/storage/extent.h"

namespace kuvcore {

namespace {
// The count may reach at most this value: 0xFFFFFFFF ends the free chain
// and must never become an extent number, nor may the count wrap to 0.
constexpr uint32_t kMaxExtentCount = 0xFFFFFFFE;
}  // namespace

FileStorage::FileStorage(const StorageConfig& config, const String& path, bool create,
                         bool readOnly, uint32_t numExtents)
    : Storage(config, path, create, readOnly, numExtents),
      extent_bytes_(config.GetExtentSize() * 1024),
      file_(path) {}

FileStorage::~FileStorage() = default;  // File releases the lock and closes

bool FileStorage::Init() {
  // Pools and the header assume 65536-byte extents; any other size would
  // misplace every extent.
  if (extent_bytes_ != kExtentBytes) {
    LogFormat(LogLevel::kSevere, L"Unsupported extent size %uKB for the file \"%ls\".",
              config_.GetExtentSize(), path_.c_str());
    return Error::Fail(Error::kInvalidArgument);
  }
  if (!file_.CreateOrOpen(create_, read_only_, true, private_file_)) return false;
  file_.SetUnbuffered();
  return create_ || CheckExtentCount();
}

uint64_t FileStorage::MaxExtentsPastEnd() {
  // Extents past the end were allocated and never written: each sat in a
  // frame of the cache when its write was lost, and a cache never holds
  // more frames than the physical memory.
  const int64_t memory = Platform::PhysicalMemory();
  const uint64_t frames = memory > 0 ? static_cast<uint64_t>(memory) / kExtentBytes : 0;
  return frames > kMinExtentsPastEnd ? frames : kMinExtentsPastEnd;
}

bool FileStorage::CheckExtentCount() {
  const int64_t bytes = file_.GetFileSize();
  if (bytes < 0) return false;
  // A torn last extent counts as present: it is never handed out again.
  const uint64_t present = (static_cast<uint64_t>(bytes) + extent_bytes_ - 1) / extent_bytes_;
  const uint32_t count = num_extents_.load(std::memory_order_relaxed);
  if (present > count) {
    if (present > kMaxExtentCount) {
      LogFormat(LogLevel::kSevere, L"The file \"%ls\" holds %llu extents, more than a database can.",
                path_.c_str(), static_cast<unsigned long long>(present));
      return Error::Fail(Error::kInvalidDatabaseFormat);
    }
    // A damaged count, or a process that ended after the file grew: no
    // extent the file holds may be handed out again.
    LogFormat(LogLevel::kWarning,
              L"The file \"%ls\" holds %llu extents but its header counts %u: the larger figure is used.",
              path_.c_str(), static_cast<unsigned long long>(present), count);
    num_extents_.store(static_cast<uint32_t>(present), std::memory_order_release);
  } else if (count > present) {
    const uint64_t past = count - present;
    if (past > MaxExtentsPastEnd()) {
      LogFormat(LogLevel::kSevere,
                L"The header of the file \"%ls\" counts %u extents but the file holds %llu: the count is damaged.",
                path_.c_str(), count, static_cast<unsigned long long>(present));
      return Error::Fail(Error::kInvalidDatabaseFormat);
    }
    LogFormat(LogLevel::kWarning,
              L"The header of the file \"%ls\" counts %u extents but the file holds %llu: the extents past its end were never written.",
              path_.c_str(), count, static_cast<unsigned long long>(present));
  }
  return true;
}

bool FileStorage::Alloc(void*, uint32_t& n) {
  if (holes_ != nullptr && holes_->GetFree(n)) return true;
  MutexLock lock(mutex_);
  uint32_t count = num_extents_.load(std::memory_order_relaxed);
  if (count >= kMaxExtentCount) {
    LogFormat(LogLevel::kSevere, L"No extent number left in the file \"%ls\".", path_.c_str());
    return Error::Fail(Error::kIOError);
  }
  n = count;
  num_extents_.store(count + 1, std::memory_order_release);
  if (observer_ != nullptr) observer_->UpdateNumExtents(count + 1);
  return true;
}

bool FileStorage::Seek(int64_t offset) { return file_.Seek(offset); }

bool FileStorage::Read(void* buffer, size_t length) { return file_.Read(buffer, length); }

bool FileStorage::Write(const void* buffer, size_t length) { return file_.Write(buffer, length); }

bool FileStorage::Transfer(void* buffer, uint32_t n, bool write) {
  // 64-bit product: extent 65536 starts at byte 2^32 on every build.
  const int64_t offset = static_cast<int64_t>(static_cast<uint64_t>(n) * extent_bytes_);
  MutexLock lock(mutex_);
  // A failed seek shows as a failed transfer.
  Seek(offset);
  return write ? Write(buffer, extent_bytes_) : Read(buffer, extent_bytes_);
}

bool FileStorage::Lock(void* buffer, uint32_t n, bool isNew) {
  if (isNew) return true;
  if (Transfer(buffer, n, false)) return true;
  LogPathError("Error reading an extent from the file ");
  return Error::Fail(Error::kSystemCall);
}

bool FileStorage::Unlock(void* buffer, uint32_t n, bool dirty) {
  if (!dirty || DropsWrites()) return true;
  if (Transfer(buffer, n, true)) return true;
  LogPathError("Error writing an extent to the file ");
  return Error::Fail(Error::kSystemCall);
}

bool FileStorage::Flush(void* buffer, uint32_t n) {
  if (DropsWrites()) return true;
  if (Transfer(buffer, n, true)) return true;
  LogPathError("Error flushing an extent to the file ");
  return Error::Fail(Error::kSystemCall);
}

void FileStorage::SetDirty(void*) {}

void FileStorage::Release(uint32_t n) {
  if (holes_ != nullptr) holes_->Release(n);
}

}  // namespace kuvcore
