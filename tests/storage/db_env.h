// Stands in for the database object, built from the storage pieces: creates or
// opens a database file and its temporary companion, with a cache whose
// pools hold only a few frames, and builds the header, the free-extent
// managers, the header-area and dynamic managers and both erasers in the
// order the database does. Flush writes the pool, then the header.
#ifndef KUVCORE_TESTS_STORAGE_DB_ENV_H_
#define KUVCORE_TESTS_STORAGE_DB_ENV_H_

#include <cerrno>
#include <memory>
#include <string>

#include "core/base/file.h"
#include "core/base/string.h"
#include "core/storage/cache.h"
#include "core/storage/db_header.h"
#include "core/storage/eraser_config.h"
#include "core/storage/file_storage.h"
#include "core/storage/pool_persistent.h"
#include "core/storage/pool_temporary.h"
#include "core/storage/segment_eraser_persistent.h"
#include "core/storage/segment_eraser_temporary.h"
#include "core/storage/storage_mngr.h"
#include "core/storage/structure_mngr_dynamic.h"
#include "core/storage/structure_mngr_header.h"
#include "core/storage/structure_mngr_temp.h"

namespace kuvtest {

class TestDb {
 public:
  static constexpr uint64_t kMemory = uint64_t{4} << 30;

  // False with errno when the file cannot be created or opened as a
  // database; the object is then half built and only to be deleted.
  bool Open(const std::string& path, bool create, uint32_t frames = 4,
            const wchar_t* alias = L"test") {
    kuvcore::String wpath;
    wpath.Set(path.c_str());
    uint32_t extents = 0;
    if (!create) {
      kuvcore::File f(wpath);
      uint32_t magic = 0;
      if (!f.CreateOrOpen(false, true, false) ||
          !kuvcore::DbHeader::ReadNumExtents(&f, magic, extents)) {
        errno = 4;
        return false;
      }
    }
    data.reset(new kuvcore::FileStorage(scfg, wpath, create, false, extents));
    if (!data->Init()) return false;
    kuvcore::String tpath;
    tpath.Set((path + ".tmp").c_str());
    temp.reset(new kuvcore::FileStorage(scfg, tpath, true, false, 0));
    if (!temp->Init()) return false;
    kuvcore::CacheConfig c;
    c.SetPoolPersistentMinSize(1);
    c.SetPoolPersistentMaxSize(frames);
    c.SetPoolTemporalMinSize(1);
    c.SetPoolTemporalMaxSize(frames);
    cache.reset(new kuvcore::Cache(data.get(), temp.get(), c, kMemory));
    pool.reset(cache->CreatePersistentPool());
    if (!pool) return false;
    header.reset(new kuvcore::DbHeader(create, pool.get()));
    if (!header->IsOk()) return false;
    if (create) {
      header->InitNew(alias);
    } else if (!header->Validate(nullptr)) {
      return false;
    } else {
      header->MarkDirty();  // every close of a writable database rewrites it
    }
    data->SetExternalObserver(header.get());
    holes.reset(new kuvcore::StorageMngrPersistent(header.get(), data.get()));
    data->SetExternalHolesManager(holes.get());
    temp->SetExternalHolesManager(&temp_holes);
    header_mngr.reset(new kuvcore::StructureMngrHeader(header.get()));
    if (create) header_mngr->InitNewArea();
    dynamic.reset(new kuvcore::StructureMngrDynamic(pool.get(), header_mngr.get()));
    if (!dynamic->IsOk()) return false;
    eraser.reset(new kuvcore::SegmentEraserPersistent(ecfg, dynamic.get(),
                                                      header->GetEraserRoot(), pool.get()));
    dynamic->SetEraser(eraser.get());
    if (create) header->SetEraserRoot(eraser->GetRootSid());
    temp_eraser.reset(new kuvcore::SegmentEraserTemporary(ecfg));
    return true;
  }

  // A session: its pool over the temporary file and its manager.
  bool OpenSession() {
    session_pool = cache->CreateSessionPool();
    if (session_pool == nullptr) return false;
    session_mngr = new kuvcore::StructureMngrTemp(temp_eraser.get());
    return true;
  }
  void CloseSession() {
    temp_eraser->ReleaseStructureMngr(session_mngr);
    temp_eraser->ReleasePool(session_pool);
    session_mngr = nullptr;
    session_pool = nullptr;
  }

  uint64_t Flush() {
    uint64_t n = pool->Flush();
    return n + header->Flush();
  }

  // The owner deletes its structures first.
  void Close() {
    if (pool && header && header->IsOk()) Flush();
    temp_eraser.reset();
    eraser.reset();
    dynamic.reset();
    header_mngr.reset();
    if (header) header->Close();
    holes.reset();
    header.reset();
    pool.reset();
    cache.reset();
    temp.reset();
    data.reset();
  }
  ~TestDb() { Close(); }

  kuvcore::StorageConfig scfg;
  kuvcore::EraserConfig ecfg;
  std::unique_ptr<kuvcore::FileStorage> data;
  std::unique_ptr<kuvcore::FileStorage> temp;
  kuvcore::StorageMngrTemporary temp_holes;
  std::unique_ptr<kuvcore::Cache> cache;
  std::unique_ptr<kuvcore::PoolPersistent> pool;
  std::unique_ptr<kuvcore::DbHeader> header;
  std::unique_ptr<kuvcore::StorageMngrPersistent> holes;
  std::unique_ptr<kuvcore::StructureMngrHeader> header_mngr;
  std::unique_ptr<kuvcore::StructureMngrDynamic> dynamic;
  std::unique_ptr<kuvcore::SegmentEraserPersistent> eraser;
  std::unique_ptr<kuvcore::SegmentEraserTemporary> temp_eraser;
  kuvcore::PoolTemporary* session_pool = nullptr;
  kuvcore::StructureMngrTemp* session_mngr = nullptr;
};

}  // namespace kuvtest

#endif  // KUVCORE_TESTS_STORAGE_DB_ENV_H_
