// DatabaseStorage: the storage side of one open database: the database
// file and its temporary companion, their free-extent managers, the cache
// and its persistent pool, the header, the header-area and dynamic
// structure managers and both segment erasers, built in the order the
// database needs them and taken down in the reverse order.
//
// Opening runs in phases so that the database can build its graph between
// them: Create or Open (the files and the cache), Init (everything over the
// persistent pool), then FinishCreate or FinishOpen (magic, alias, upgrade
// end). Until a Finish step has run the database counts as failed: Close
// then drops every dirty extent unwritten, so a failed create or open
// writes nothing more to the file. A read-only database also drops them:
// its file is not open for writing.
//
// Invariants: every pointer is null until the step that builds it; extent 0
// (the header) is in no pool segment, so a flush writes the pool first and
// the header after it, and only when the pool's writes succeeded. The
// temporary file is removed only when this object opened (and so emptied)
// it.
#ifndef KUVCORE_STORAGE_DATABASE_STORAGE_H_
#define KUVCORE_STORAGE_DATABASE_STORAGE_H_

#include <cstdint>

#include "core/base/log.h"
#include "core/base/string.h"
#include "core/storage/cache_config.h"
#include "core/storage/eraser_config.h"
#include "core/storage/segment_eraser_temporary.h"
#include "core/storage/storage_config.h"
#include "core/storage/storage_mngr.h"

namespace kuvcore {

class Cache;
class DbHeader;
class FileStorage;
class PoolPersistent;
class PoolTemporary;
class SegmentEraserPersistent;
class StructureMngrDynamic;
class StructureMngrHeader;
class StructureMngrTemp;

class DatabaseStorage : public LogProducer {
 public:
  // Messages go out under loggerName (the owning database's). The three
  // configuration parts are copied.
  DatabaseStorage(const char* loggerName, const StorageConfig& storage, const CacheConfig& cache,
                  const EraserConfig& eraser);
  ~DatabaseStorage() override;
  DatabaseStorage(const DatabaseStorage&) = delete;
  DatabaseStorage& operator=(const DatabaseStorage&) = delete;

  // Physical memory the cache sizes its budget by, in bytes; 0 (the
  // default) asks the platform. Set before Create or Open.
  void SetMemoryForBudget(uint64_t bytes) { memory_bytes_ = bytes; }

  // A new, empty database file at path (a file another process holds is
  // left untouched), its temporary file and the cache. False with errno
  // and a SEVERE line; what was built stays for Close.
  bool Create(const String& path);
  // The existing database at path: its magic and extent count are read
  // first; upgrading tells whether it has the previous format. False with
  // errno and a SEVERE line.
  bool Open(const String& path, bool readOnly, bool& upgrading);
  // Everything over the persistent pool, after Create or Open: header,
  // free-extent managers, header-area and dynamic managers, the persistent
  // eraser. False with errno and a SEVERE line.
  bool Init(bool create, bool upgrading);
  // After the graph: the magic and the alias of a new database (alias null:
  // derived from the path).
  void FinishCreate(const wchar_t* alias);
  // After the graph: ends an upgrade (current magic, marker cleared,
  // WARNING) and marks the header to be written back on a writable open.
  void FinishOpen(bool upgrading);

  // Writes every dirty extent of the pools, then the header. False (errno
  // 28, SEVERE) when an extent could not be written: it stays dirty, and
  // the header is not written then.
  bool Flush();
  // Reads every extent of the persistent pool into the cache.
  uint32_t WarmUp();

  // A session's temporary side: its pool over the temporary file and its
  // structure manager. False with errno (36 when the cache cannot grant
  // the pool's frames); nothing is left then. No message: the session
  // reports it.
  bool OpenSession(PoolTemporary*& pool, StructureMngrTemp*& mngr);
  // Hands both to the temporary eraser, which frees them at once; either
  // may be null.
  void CloseSession(PoolTemporary* pool, StructureMngrTemp* mngr);

  // Takes everything down in the reverse order of building. An open,
  // writable database is flushed first; a failed or read-only one drops
  // its dirty extents unwritten. Logs "Closed " and "Removed " when the
  // files were open. A second call does nothing.
  void Close();

  // Whether a Finish step has run and Close has not.
  bool IsOpen() const { return finished_; }
  bool IsReadOnly() const { return read_only_; }
  // The database path as the file object normalised it; empty until
  // Create or Open has kept it.
  const String& GetPath() const { return path_; }
  FileStorage* GetDataStorage() const { return data_; }
  FileStorage* GetTempStorage() const { return temp_; }
  Cache* GetCache() const { return cache_; }
  PoolPersistent* GetPool() const { return pool_; }
  DbHeader* GetHeader() const { return header_; }
  StorageMngrPersistent* GetHoles() const { return holes_; }
  StorageMngrTemporary* GetTempHoles() { return &temp_holes_; }
  StructureMngrHeader* GetHeaderMngr() const { return header_mngr_; }
  StructureMngrDynamic* GetDynamicMngr() const { return dynamic_; }
  SegmentEraserPersistent* GetEraser() const { return eraser_; }
  SegmentEraserTemporary* GetTempEraser() { return &temp_eraser_; }
  const StorageConfig& GetStorageConfig() const { return storage_config_; }
  const CacheConfig& GetCacheConfig() const { return cache_config_; }
  const EraserConfig& GetEraserConfig() const { return eraser_config_; }

  // The alias a database at path gets without one: the path cut at its
  // last "." and then reduced to what follows its last "/".
  static String DeriveAlias(const String& path);
  // The temporary companion of a database path.
  static String TempPath(const String& path);
  // Whether path names the file at dbPath or its temporary companion (the
  // same device and inode); false for a path that names no file. Writing
  // to such a path would empty the database.
  static bool NamesFileOf(const wchar_t* path, const String& dbPath);
  // The same for this database's own files.
  bool IsOwnFile(const wchar_t* path) const { return NamesFileOf(path, path_); }

 private:
  bool Fail(unsigned code, const char* message);
  // The file storage at path, initialised; null (errno set) when it could
  // not be opened.
  FileStorage* OpenStorage(const String& path, bool create, bool readOnly, uint32_t extents,
                           bool privateFile);
  // Opens both storages and the cache (the common tail of Create and Open).
  bool OpenFiles(bool create, bool readOnly, uint32_t extents);
  // The checks of an opened header: the extent size, the byte order.
  bool CheckHeader();
  // Makes every dirty extent of the database file go unwritten from now on.
  void DropWrites();

  StorageConfig storage_config_;
  CacheConfig cache_config_;
  EraserConfig eraser_config_;
  uint64_t memory_bytes_ = 0;
  String path_;
  bool read_only_ = false;
  bool finished_ = false;
  bool temp_opened_ = false;
  // What the file said before any storage was opened (Open only).
  uint32_t read_magic_ = 0;
  uint32_t read_extents_ = 0;

  FileStorage* data_ = nullptr;
  StorageMngrPersistent* holes_ = nullptr;
  FileStorage* temp_ = nullptr;
  StorageMngrTemporary temp_holes_;
  DbHeader* header_ = nullptr;
  Cache* cache_ = nullptr;
  PoolPersistent* pool_ = nullptr;
  StructureMngrHeader* header_mngr_ = nullptr;
  StructureMngrDynamic* dynamic_ = nullptr;
  SegmentEraserPersistent* eraser_ = nullptr;
  // Sessions hand their pools and managers to it from the start.
  SegmentEraserTemporary temp_eraser_;
};

}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_DATABASE_STORAGE_H_
