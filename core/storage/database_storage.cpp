// DatabaseStorage: building, flushing and taking down a database's storage.
#include "core/storage/database_storage.h"

#include <cerrno>
#include <new>

#include "core/base/error.h"
#include "core/base/file.h"
#include "core/base/platform.h"
#include "core/base/system_path.h"
#include "core/storage/cache.h"
#include "core/storage/db_header.h"
#include "core/storage/file_storage.h"
#include "core/storage/pool_persistent.h"
#include "core/storage/pool_temporary.h"
#include "core/storage/segment_eraser_persistent.h"
#include "core/storage/structure_mngr_dynamic.h"
#include "core/storage/structure_mngr_header.h"
#include "core/storage/structure_mngr_temp.h"

namespace kuvcore {

namespace {

// Keeps the caller's errno across cleanup that may change it.
class ErrnoGuard {
 public:
  // Captures errno at this point, so the guard must be declared before the first call that could
  // change it.
  ErrnoGuard() : saved_(errno) {}
  ~ErrnoGuard() { errno = saved_; }

 private:
  int saved_;
};

const char* ByteOrderName(uint8_t endian) { return endian == 1 ? "little-endian" : "big-endian"; }

}  // namespace

// Opens nothing. The working order is Create or Open, then Init, then FinishCreate or FinishOpen;
// Close undoes whatever part of that was reached. temp_eraser_ is built from the member
// eraser_config_, which therefore has to be declared before it in the class.
DatabaseStorage::DatabaseStorage(const char* loggerName, const StorageConfig& storage,
                                 const CacheConfig& cache, const EraserConfig& eraser)
    : LogProducer(loggerName, LogMngr::Get(loggerName)),
      storage_config_(storage),
      cache_config_(cache),
      eraser_config_(eraser),
      temp_eraser_(eraser_config_) {}

// Harmless after an explicit Close, which leaves the pointers null and the flags cleared.
DatabaseStorage::~DatabaseStorage() { Close(); }

// Logs first and sets the code last, so that logging cannot overwrite the error the caller will
// look at.
bool DatabaseStorage::Fail(unsigned code, const char* message) {
  if (IsLoggable(LogLevel::kSevere)) LogSevere(message);
  return Error::Fail(code);
}

// Cuts at the last dot, then takes what follows the last separator before it: with '/' as
// separator, "/data/my.db.kuv" gives "my.db" and "/data/base" gives "base". When nothing is left
// between the two, as in "/data/.kuv", the alias is empty.
String DatabaseStorage::DeriveAlias(const String& path) {
  const wchar_t* text = path.c_str();
  unsigned end = path.Length();
  for (unsigned i = end; i > 0; --i) {
    if (text[i - 1] == L'.') {
      end = i - 1;
      break;
    }
  }
  unsigned begin = 0;
  for (unsigned i = end; i > 0; --i) {
    if (text[i - 1] == File::separatorChar) {
      begin = i;
      break;
    }
  }
  if (end == begin) return String();
  return String(text + begin, end - begin);
}

// OpenFiles and NamesFileOf both take the name from here, so the file that is opened and the one
// that is compared cannot drift apart. "base.kuv" becomes "base.kuv.tmp".
String DatabaseStorage::TempPath(const String& path) {
  String temp(path);
  temp.Append(L".tmp");
  return temp;
}

// Compares device and inode instead of text, so another spelling of the path or a hard link still
// matches. A path whose file cannot be identified, for instance because it does not exist, gives
// false.
bool DatabaseStorage::NamesFileOf(const wchar_t* path, const String& dbPath) {
  if (path == nullptr || path[0] == 0 || dbPath.IsEmpty()) return false;
  // Only a question: the caller's error code stays.
  const int saved = errno;
  auto identity = [](const wchar_t* p, uint64_t& device, uint64_t& inode) {
    SystemPath sys(p);
    return sys.ok() && Platform::FileIdentity(sys.c_str(), device, inode);
  };
  uint64_t device = 0, inode = 0;
  bool same = false;
  if (identity(path, device, inode)) {
    const String temp = TempPath(dbPath);
    // Each file is looked up on its own, so a missing temporary file does not hide a match with
    // the database file.
    for (const String* own : {&dbPath, &temp}) {
      uint64_t d = 0, i = 0;
      if (identity(own->c_str(), d, i) && d == device && i == inode) same = true;
    }
  }
  errno = saved;
  return same;
}

// Returns a storage the caller owns, or null with errno telling why.
FileStorage* DatabaseStorage::OpenStorage(const String& path, bool create, bool readOnly,
                                          uint32_t extents, bool privateFile) {
  FileStorage* storage =
      new (std::nothrow) FileStorage(storage_config_, path, create, readOnly, extents);
  if (storage == nullptr) {
    Error::Set(Error::kOutOfMemory);
    return nullptr;
  }
  // Set before Init so that the opening itself already follows it.
  if (privateFile) storage->SetPrivateFile();
  if (!storage->Init()) {
    // OpenFiles chooses its error code from the errno Init left, so deleting the storage must not
    // disturb it.
    ErrnoGuard keep;
    delete storage;
    return nullptr;
  }
  return storage;
}

// Opens the data storage, then the temporary one, then builds the cache over both. If the cache
// fails, the two storages stay in their members and Close releases them.
bool DatabaseStorage::OpenFiles(bool create, bool readOnly, uint32_t extents) {
  data_ = OpenStorage(path_, create, readOnly, extents, false);
  if (data_ == nullptr) {
    // An extent count the file's length shows damaged keeps its code.
    const unsigned code = errno == static_cast<int>(Error::kInvalidDatabaseFormat)
                              ? Error::kInvalidDatabaseFormat
                              : Error::kCannotOpenFile;
    return Fail(code, create ? "The storage can not be created." : "The storage can not be opened.");
  }
  // A leftover temporary file is emptied once it is locked; one that is a
  // link or not a regular file is refused.
  temp_ = OpenStorage(TempPath(path_), true, false, 0, true);
  if (temp_ == nullptr) {
    // Leaves no storage behind, as if the call had never started.
    delete data_;
    data_ = nullptr;
    return Fail(Error::kCannotOpenFile, create ? "The temporary storage can not be created."
                                               : "The temporary storage can not be opened.");
  }
  // Set only once the temporary storage is really open. Close deletes the file on the strength of
  // this flag, so a file that was refused here is not removed.
  temp_opened_ = true;
  // A memory_bytes_ of 0 lets the cache ask the platform for the physical memory.
  cache_ = memory_bytes_ != 0
               ? new (std::nothrow) Cache(data_, temp_, cache_config_, memory_bytes_)
               : new (std::nothrow) Cache(data_, temp_, cache_config_);
  if (cache_ == nullptr) return Fail(Error::kOutOfMemory, "The cache can not be created.");
  return true;
}

// Opens the file briefly by itself first, so a failure is logged with its path and keeps its own
// errno. The path is then taken from the File, not from the parameter.
bool DatabaseStorage::Create(const String& path) {
  read_only_ = false;
  {
    File file(path);
    if (!file.CreateOrOpen(true, false, true)) {
      ErrnoGuard keep;
      LogFormat(LogLevel::kSevere, L"Error creating the file \"%ls\".", file.GetPath().c_str());
      return false;
    }
    path_ = file.GetPath();
  }  // unlocked and closed: the storage takes the lock again
  return OpenFiles(true, false, 0);
}

// Checks the header values through a short-lived File before any storage exists. The magic and
// extent count are remembered for Init to compare again under the storage's lock. The caller
// passes upgrading on to Init and FinishOpen.
bool DatabaseStorage::Open(const String& path, bool readOnly, bool& upgrading) {
  upgrading = false;
  File file(path);
  if (!file.CreateOrOpen(false, readOnly, true)) {
    ErrnoGuard keep;
    LogFormat(LogLevel::kSevere, L"Error opening the file \"%ls\".", file.GetPath().c_str());
    return false;
  }
  read_only_ = readOnly;
  if (!DbHeader::ReadNumExtents(&file, read_magic_, read_extents_))
    return Fail(Error::kInvalidDatabaseFormat, "Error reading the database file.");
  // The previous format is accepted only for writing, because finishing the upgrade changes the
  // magic in the header.
  if (read_magic_ == DbHeader::kPreviousMagic) {
    if (readOnly) {
      return Fail(Error::kInvalidDatabaseFormat,
                  "The database file format needs to be upgraded but it can't be done in "
                  "read-only mode.");
    }
    if (IsLoggable(LogLevel::kWarning)) Log(LogLevel::kWarning, "Upgrading the database file format.");
    upgrading = true;
  } else if (read_magic_ != DbHeader::kMagic) {
    return Fail(Error::kInvalidDatabaseFormat, "Incorrect database file format.");
  }
  path_ = file.GetPath();
  file.Close();  // the storage takes the lock again; Init checks the file did not change
  return OpenFiles(false, readOnly, read_extents_);
}

// A wrong extent size does not end the check at once, so the log also gets the platform details
// and any byte order mismatch. The result is false either way.
bool DatabaseStorage::CheckHeader() {
  bool ok = true;
  uint32_t size = header_->GetExtentSizeBytes();
  if (size != DbHeader::kExtentSize) {
    LogFormat(LogLevel::kSevere, L"No matching extent size: expected=%ubytes found=%ubytes",
              DbHeader::kExtentSize, size);
    Error::Set(Error::kInvalidDatabaseFormat);
    ok = false;
  }
  uint8_t endian, word, os;
  header_->GetBuildPlatform(endian, word, os);
  if (IsLoggable(LogLevel::kFine)) {
    LogFormat(LogLevel::kFine, L"Database build platform: endian=%s word=%s os=%s",
              ByteOrderName(endian), word == 0 ? "32bits" : "64bits",
              os == DbHeader::kOsLinux ? "Linux" : os == DbHeader::kOsWindows ? "Windows" : "MacOSX");
  }
  uint8_t mine, my_word, my_os;
  DbHeader::GetThisPlatform(mine, my_word, my_os);
  // Only the byte order can refuse the file here; word size and operating system are just logged.
  if (endian != mine) {
    LogFormat(LogLevel::kSevere,
              L"Database endiannes (%s) does not match platform endianness (%s",
              ByteOrderName(endian), ByteOrderName(mine));
    return Error::Fail(Error::kInvalidDatabaseFormat);
  }
  // Set again because the logging since the first mismatch may have changed errno.
  if (!ok) Error::Set(Error::kInvalidDatabaseFormat);
  return ok;
}

// Builds each layer on the one before: pool, header, free-extent manager, header structures,
// database structures, eraser. On failure it returns at once and leaves the finished layers in
// their members for Close to take down.
bool DatabaseStorage::Init(bool create, bool upgrading) {
  if (cache_ == nullptr) return Error::Fail(Error::kNullPointer);
  pool_ = cache_->CreatePersistentPool();
  if (pool_ == nullptr) return Fail(Error::kOutOfMemory, "Error creating the persistent pool.");

  // A count of 0 would hand extent 0 out again as a new extent.
  if (!create && read_extents_ == 0)
    return Fail(Error::kInvalidDatabaseFormat, "Incorrect database file format.");
  header_ = new (std::nothrow) DbHeader(create, pool_);
  if (header_ == nullptr) return Fail(Error::kOutOfMemory, "Error reading the database file.");
  // Unlike the Fail paths, this passes on the header's own error code, which the guard protects
  // from the logging.
  if (!header_->IsOk()) {
    ErrnoGuard keep;
    if (IsLoggable(LogLevel::kSevere)) LogSevere("Error reading the database file.");
    return false;
  }
  // The file was unlocked between the first reading and the storage's
  // lock: what is now under the lock must be what was checked.
  if (!create && (header_->GetMagic() != read_magic_ || header_->GetNumExtents() != read_extents_))
    return Fail(Error::kInvalidDatabaseFormat, "Incorrect database file format.");
  data_->SetExternalObserver(header_);

  holes_ = new (std::nothrow) StorageMngrPersistent(header_, data_);
  if (holes_ == nullptr || !holes_->IsOk())
    return Fail(Error::kOutOfMemory, "The free-extent manager can not be created.");
  data_->SetExternalHolesManager(holes_);
  temp_->SetExternalHolesManager(&temp_holes_);

  // A new database records its extent size and platform now, while its magic waits for
  // FinishCreate; an existing one has the same values checked.
  if (create) {
    header_->SetExtentSizeBytes(DbHeader::kExtentSize);
    uint8_t endian, word, os;
    DbHeader::GetThisPlatform(endian, word, os);
    header_->SetBuildPlatform(endian, word, os);
  } else if (!CheckHeader()) {
    return false;
  }

  header_mngr_ = new (std::nothrow) StructureMngrHeader(header_);
  if (header_mngr_ == nullptr)
    return Fail(Error::kOutOfMemory, "The header structures can not be opened.");
  if (create) header_mngr_->InitNewArea();

  // During an upgrade the low 16 bits of the old magic tell the structures which format they read:
  // 0xABCD0003 would give 3. Otherwise the format is 0.
  uint32_t format = upgrading ? (header_->GetMagic() & 0xFFFF) : 0;
  dynamic_ = new (std::nothrow) StructureMngrDynamic(pool_, header_mngr_, format);
  if (dynamic_ == nullptr)
    return Fail(Error::kOutOfMemory, "The database structures can not be opened.");
  if (!dynamic_->IsOk()) {
    ErrnoGuard keep;
    if (IsLoggable(LogLevel::kSevere)) LogSevere("The database structures can not be opened.");
    return false;
  }

  eraser_ = new (std::nothrow)
      SegmentEraserPersistent(eraser_config_, dynamic_, header_->GetEraserRoot(), pool_);
  if (eraser_ == nullptr) return Fail(Error::kOutOfMemory, "The eraser can not be created.");
  // The next opening reads this root back through GetEraserRoot and hands it to the eraser's
  // constructor.
  if (create) header_->SetEraserRoot(eraser_->GetRootSid());
  // The two refer to each other: the eraser needs the structures to be built, so they can learn of
  // it only afterwards.
  dynamic_->SetEraser(eraser_);
  return true;
}

void DatabaseStorage::FinishCreate(const wchar_t* alias) {
  // Magic, extent size, platform and alias; the magic comes last of all the
  // values a new database gets.
  if (alias != nullptr) {
    // Only a null alias is derived from the path; an empty one is used as given.
    header_->InitNew(alias);
  } else {
    String derived = DeriveAlias(path_);
    header_->InitNew(derived.c_str());
  }
  // From here on Close flushes; until this is set it drops the writes instead.
  finished_ = true;
}

// The new magic is set only at this late step, so an upgrade that fails earlier leaves the old
// magic in the file.
void DatabaseStorage::FinishOpen(bool upgrading) {
  if (upgrading) {
    header_->SetMagic(DbHeader::kMagic);
    dynamic_->ClearUpgrading();
    if (IsLoggable(LogLevel::kWarning)) Log(LogLevel::kWarning, "Database file format upgraded.");
  }
  if (!read_only_) header_->MarkDirty();
  finished_ = true;
}

// With no cache or no usable header there is nothing to write, which counts as success.
bool DatabaseStorage::Flush() {
  if (cache_ == nullptr || header_ == nullptr || !header_->IsOk()) return true;
  // Extent 0 is in no pool segment: the pools first, then the header, and
  // the header only over a file that holds every extent it points to; all
  // of it while the writers wait at the write gate.
  if (cache_->Flush(header_)) return true;
  LogFormat(LogLevel::kSevere, L"Error flushing the database file \"%ls\".", path_.c_str());
  return Error::Fail(Error::kIOError);
}

uint32_t DatabaseStorage::WarmUp() { return cache_ != nullptr ? cache_->PreLoad() : 0; }

// Both outputs stay null unless both objects were made, so a caller never holds half a session.
bool DatabaseStorage::OpenSession(PoolTemporary*& pool, StructureMngrTemp*& mngr) {
  pool = nullptr;
  mngr = nullptr;
  if (cache_ == nullptr) return Error::Fail(Error::kNullPointer);
  PoolTemporary* p = cache_->CreateSessionPool();
  if (p == nullptr) return Error::Fail(Error::kOutOfMemory);
  StructureMngrTemp* m = new (std::nothrow) StructureMngrTemp(&temp_eraser_);
  if (m == nullptr) {
    // The pool goes back through the temporary eraser, the same way CloseSession returns it.
    temp_eraser_.ReleasePool(p);
    return Error::Fail(Error::kOutOfMemory);
  }
  pool = p;
  mngr = m;
  return true;
}

// Releases in the reverse order of OpenSession: the structures first, then the pool.
void DatabaseStorage::CloseSession(PoolTemporary* pool, StructureMngrTemp* mngr) {
  temp_eraser_.ReleaseStructureMngr(mngr);
  temp_eraser_.ReleasePool(pool);
}

// Does nothing before the cache exists, since no pool can then hold dirty extents.
void DatabaseStorage::DropWrites() {
  if (cache_ != nullptr) cache_->DropWrites();
}

// Takes the layers down from the top, and works after a failure at any stage because each member
// not yet built is null.
void DatabaseStorage::Close() {
  if (cache_ != nullptr) {
    // Only a finished, writable database is flushed. One whose creation or opening stopped halfway
    // has its pending changes dropped. A failed flush is logged, but the teardown goes on.
    if (finished_ && !read_only_) Flush();
    else DropWrites();
  }
  finished_ = false;
  // The eraser was given the structures and the pool, so it goes before both; the structures
  // likewise go before the header manager they were built on.
  delete eraser_;
  eraser_ = nullptr;
  delete dynamic_;
  dynamic_ = nullptr;
  delete header_mngr_;
  header_mngr_ = nullptr;
  // Nothing was opened, or Close has already run. The header and pool need no test here, as they
  // exist only beside a cache.
  if (cache_ == nullptr && data_ == nullptr && temp_ == nullptr) return;
  // The header was built over the pool, and the pool came from the cache, hence this order.
  delete header_;
  header_ = nullptr;
  delete pool_;
  pool_ = nullptr;
  delete cache_;
  cache_ = nullptr;
  // Copied now because the storages are gone by the time the paths are logged and the temporary
  // file is deleted.
  String data_path = data_ != nullptr ? data_->GetFilePath() : String();
  String temp_path = temp_ != nullptr ? temp_->GetFilePath() : String();
  delete data_;
  data_ = nullptr;
  delete temp_;
  temp_ = nullptr;
  // The data storage was given this manager, so it is deleted only after that storage.
  delete holes_;
  holes_ = nullptr;
  if (!data_path.IsEmpty()) LogFormat(LogLevel::kInfo, L"Closed %ls", data_path.c_str());
  if (temp_opened_) {
    // Cleared first, so a second Close does not delete a file of that name again.
    temp_opened_ = false;
    ErrnoGuard keep;
    File::Delete(temp_path);
    LogFormat(LogLevel::kWarning, L"Removed %ls", temp_path.c_str());
  }
}

}  // namespace kuvcore
