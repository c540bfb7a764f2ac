// KUV: the engine instance's life and its databases.
#include "core/graph/kuv.h"

#include <cerrno>
#include <locale>
#include <new>
#include <sstream>

#include "core/base/date_time.h"
#include "core/base/error.h"
#include "core/base/trace.h"
#include "core/graph/graph_pool.h"
#include "core/storage/database_storage.h"
#include "core/storage/db_header.h"

namespace kuvcore {

// Runs the engine instance from its start line to its shutdown line and hands out databases.
// Create, Open and Restore build a GraphPool on the instance's own configuration, run the step
// that can fail, and then either return the object or pass it to Discard, which keeps the error
// code. Databases enter and leave the list through Register and Unregister, and the destructor
// deletes those still listed. The list is shared between calls, so every access takes mutex_. The
// destructor does not ask CanClose itself.
const char* const KUV::LOGGER_NAME = "KUV";

namespace {

void LogStamp(const LogProducer& log, const wchar_t* what) {
  // Tested first so that the clock is not read and no text is formatted when INFO is off.
  if (!log.IsLoggable(LogLevel::kInfo)) return;
  String now;
  DateTime(DateTime::Now()).FormatISODateTime(now);
  log.LogFormat(LogLevel::kInfo, L"%ls%ls", what, now.c_str());
}

}  // namespace

KUV::KUV(const KUVConfig& config)
    : LogProducer(LOGGER_NAME, LogMngr::Get(LOGGER_NAME)), config_(config) {
  // The image is built only when this trace point is selected, so an untraced start skips the
  // copying of the settings.
  if (KUVTRACE_Selected(trace::kKUVConstruct)) {
    uint8_t image[KUVConfig::kImageBytes];
    config_.GetImage(image);
    KUVTRACE_Begin(trace::kKUVConstruct, KUVTRACE_PTR, static_cast<void*>(this), KUVTRACE_BYTES,
                   static_cast<int>(sizeof image), static_cast<const void*>(image), KUVTRACE_END);
  }
  LogStamp(*this, L"** START ** ");
  if (IsLoggable(LogLevel::kConfig)) {
    // The stream and its string can throw when memory runs out; caught here, since an exception
    // leaving the constructor would mean no instance at all.
    try {
      std::ostringstream text;
      text.imbue(std::locale::classic());
      text << "Configuration [";
      config_.Print(text) << "]";
      Log(LogLevel::kConfig, text.str().c_str());
    } catch (...) {
      // No memory for the line: it is only a log line.
    }
  }
  KUVTRACE_RETURN(trace::kKUVConstruct, KUVTRACE_END);
}

KUV::~KUV() {
  KUVTRACE_BEGIN(trace::kKUVDestruct, KUVTRACE_PTR, static_cast<void*>(this), KUVTRACE_END);
  // Each deletion unregisters its database: read the head again each time.
  for (;;) {
    GraphPool* db;
    {
      // The lock ends with this block, before the delete: deleting a database leads to Unregister,
      // which takes the same mutex.
      MutexLock lock(mutex_);
      if (pools_.empty()) break;
      db = pools_.front();
    }
    delete db;
  }
  LogStamp(*this, L"** SHUTDOWN ** ");
  KUVTRACE_RETURN(trace::kKUVDestruct, KUVTRACE_END);
}

void KUV::Register(GraphPool* db) {
  MutexLock lock(mutex_);
  try {
    pools_.push_back(db);
  } catch (...) {
    // Unlisted: the caller still owns and deletes it; only the instance's
    // destructor will not.
    LogSevere("Not enough memory to list a database.");
  }
}

void KUV::Unregister(GraphPool* db) {
  MutexLock lock(mutex_);
  // Removing a database that is not listed does nothing, which covers one that Register had no
  // memory to list.
  pools_.remove(db);
}

size_t KUV::CountGraphPools() {
  MutexLock lock(mutex_);
  return pools_.size();
}

bool KUV::CanClose() {
  MutexLock lock(mutex_);
  for (GraphPool* db : pools_) {
    // Stops at the first database that refuses, so the later ones are not asked and log nothing.
    if (!db->CanClose()) return false;
  }
  return true;
}

void KUV::Discard(GraphPool* db) {
  // The destructor may run calls that set errno, and the caller still needs the code of the step
  // that failed.
  int err = errno;
  delete db;
  errno = err;
}

void KUV::LogOpened(GraphPool* db, const char* verb, const wchar_t* path) {
  if (!IsLoggable(LogLevel::kInfo)) return;
  String alias = db->GetHeader()->GetAlias();
  LogFormat(LogLevel::kInfo, L"GraphPool '%ls' has been %s at %ls", alias.c_str(), verb,
            path != nullptr ? path : L"");
}

GraphPool* KUV::Create(const wchar_t* path, const wchar_t* alias) {
  KUVTRACE_BEGIN(trace::kKUVCreate, KUVTRACE_PTR, static_cast<void*>(this), KUVTRACE_WSTRING, path,
                 KUVTRACE_WSTRING, alias, KUVTRACE_END);
  GraphPool* db = new (std::nothrow) GraphPool(this, config_);
  if (db == nullptr) {
    Error::Set(Error::kOutOfMemory);
  } else if (db->Create(path, alias)) {
    LogOpened(db, "created", path);
  } else {
    Discard(db);
    db = nullptr;
  }
  KUVTRACE_RETURN(trace::kKUVCreate, KUVTRACE_PTR, static_cast<void*>(db), KUVTRACE_END);
  return db;
}

GraphPool* KUV::Open(const wchar_t* path, bool readOnly) {
  KUVTRACE_BEGIN(trace::kKUVOpen, KUVTRACE_PTR, static_cast<void*>(this), KUVTRACE_WSTRING, path,
                 KUVTRACE_BOOL, readOnly ? 1 : 0, KUVTRACE_END);
  GraphPool* db = new (std::nothrow) GraphPool(this, config_);
  if (db == nullptr) {
    Error::Set(Error::kOutOfMemory);
  } else if (db->Open(path, readOnly)) {
    LogOpened(db, "opened", path);
  } else {
    Discard(db);
    db = nullptr;
  }
  KUVTRACE_RETURN(trace::kKUVOpen, KUVTRACE_PTR, static_cast<void*>(db), KUVTRACE_END);
  return db;
}

GraphPool* KUV::Restore(const wchar_t* path, const wchar_t* backupPath) {
  GraphPool* db = new (std::nothrow) GraphPool(this, config_);
  if (db == nullptr) {
    Error::Set(Error::kOutOfMemory);
    return nullptr;
  }
  LogFormat(LogLevel::kInfo, L"A graphPool is being loaded at '%ls' from dump file '%ls'...",
            path != nullptr ? path : L"", backupPath != nullptr ? backupPath : L"");
  // Creating the database would empty the backup before it is read.
  if (path != nullptr && DatabaseStorage::NamesFileOf(backupPath, String(path))) {
    LogFormat(LogLevel::kSevere, L"The backup file \"%ls\" is the file of the new database.", backupPath);
    Error::Set(Error::kInvalidArgument);
    Discard(db);
    return nullptr;
  }
  // The second step runs only on a database that was created; if either fails, control falls
  // through to Discard with that step's code in errno.
  if (db->Create(path, nullptr) && db->Restore(backupPath)) {
    if (IsLoggable(LogLevel::kInfo)) {
      String alias = db->GetHeader()->GetAlias();
      LogFormat(LogLevel::kInfo, L"GraphPool '%ls' has been restored.", alias.c_str());
    }
    return db;
  }
  Discard(db);
  return nullptr;
}

}  // namespace kuvcore
