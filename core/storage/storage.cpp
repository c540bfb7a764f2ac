// Storage base: path, configuration, extent count and the two hooks.
#include "core/storage/storage.h"

#include <sstream>

#include "core/base/platform.h"

namespace kuvcore {

// Keeps the state and logging that concrete storages share, while they supply the file operations.
const char* const Storage::LOGGER_NAME = "Storage";

Storage::Storage(const StorageConfig& config, const String& path, bool create, bool readOnly,
                 uint32_t numExtents)
    : LogProducer(LOGGER_NAME, LogMngr::Get(LOGGER_NAME)),
      path_(path),
      config_(config),
      num_extents_(numExtents),
      read_only_(readOnly),
      create_(create) {
  // The text is built only when the level is on, which spares the stream work otherwise.
  if (IsLoggable(LogLevel::kConfig)) {
    std::ostringstream text;
    text << "Configuration [";
    config_.Print(text) << "]";
    Log(LogLevel::kConfig, text.str().c_str());
  }
}

Storage::~Storage() = default;

void Storage::SetDirty(void*) {}

int64_t Storage::GetSystemPageSize() { return Platform::PageSize(); }

void Storage::LogPathError(const char* msg) const {
  // Tested first so that the path is not converted for a message nobody logs. The msg must bring
  // its own trailing space: "Cannot open " with path a.db gives: Cannot open "a.db".
  if (!IsLoggable(LogLevel::kSevere)) return;
  String::MBString path = path_.GetMBS();
  std::string text(msg);
  text += '"';
  text += path.c_str();
  text += "\".";
  LogSevere(text.c_str());
}

}  // namespace kuvcore
