// A database's storage for the storage and index tests: DatabaseStorage
// with a cache whose pools hold only a few frames (so pages are evicted and
// read back) and a fixed memory figure (so the budget is the same on every
// machine). Open builds what the database builds before its graph.
#ifndef KUVCORE_TESTS_STORAGE_DB_ENV_H_
#define KUVCORE_TESTS_STORAGE_DB_ENV_H_

#include <cerrno>
#include <memory>
#include <string>

#include "core/base/string.h"
#include "core/storage/cache.h"
#include "core/storage/database_storage.h"
#include "core/storage/db_header.h"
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
    kuvcore::CacheConfig c;
    c.SetPoolPersistentMinSize(1);
    c.SetPoolPersistentMaxSize(frames);
    c.SetPoolTemporalMinSize(1);
    c.SetPoolTemporalMaxSize(frames);
    db_.reset(new kuvcore::DatabaseStorage("TestDb", kuvcore::StorageConfig(), c,
                                           kuvcore::EraserConfig()));
    db_->SetMemoryForBudget(kMemory);
    kuvcore::String wpath;
    wpath.Set(path.c_str());
    bool upgrading = false;
    bool ok = create ? db_->Create(wpath) : db_->Open(wpath, false, upgrading);
    if (!ok || !db_->Init(create, upgrading)) return false;
    if (create) db_->FinishCreate(alias);
    else db_->FinishOpen(upgrading);
    return true;
  }

  // A session: its pool over the temporary file and its manager.
  bool OpenSession() { return db_->OpenSession(session_pool, session_mngr); }
  void CloseSession() {
    db_->CloseSession(session_pool, session_mngr);
    session_mngr = nullptr;
    session_pool = nullptr;
  }

  bool Flush() { return db_->Flush(); }
  // The owner deletes its structures first.
  void Close() {
    if (db_) db_->Close();
  }
  ~TestDb() { Close(); }

  kuvcore::DatabaseStorage* storage() const { return db_.get(); }
  kuvcore::FileStorage* data() const { return db_->GetDataStorage(); }
  kuvcore::FileStorage* temp() const { return db_->GetTempStorage(); }
  kuvcore::StorageMngrTemporary* temp_holes() const { return db_->GetTempHoles(); }
  kuvcore::Cache* cache() const { return db_->GetCache(); }
  kuvcore::PoolPersistent* pool() const { return db_->GetPool(); }
  kuvcore::DbHeader* header() const { return db_->GetHeader(); }
  kuvcore::StorageMngrPersistent* holes() const { return db_->GetHoles(); }
  kuvcore::StructureMngrHeader* header_mngr() const { return db_->GetHeaderMngr(); }
  kuvcore::StructureMngrDynamic* dynamic() const { return db_->GetDynamicMngr(); }
  kuvcore::SegmentEraserPersistent* eraser() const { return db_->GetEraser(); }
  kuvcore::SegmentEraserTemporary* temp_eraser() const { return db_->GetTempEraser(); }

  kuvcore::PoolTemporary* session_pool = nullptr;
  kuvcore::StructureMngrTemp* session_mngr = nullptr;

 private:
  std::unique_ptr<kuvcore::DatabaseStorage> db_;
};

}  // namespace kuvtest

#endif  // KUVCORE_TESTS_STORAGE_DB_ENV_H_
