// KUV: the engine instance, the root object of the engine. It owns a copy
// of the configuration that every database it opens reads, keeps the list
// of its open databases (in order of registration), logs the start and the
// end of its life, and on destruction deletes every database still listed.
//
// The databases it returns belong to the caller, who deletes each when
// GraphPool::CanClose allows it; a database registers itself when built and
// unregisters when destroyed, so a failed Create or Open leaves nothing
// registered. The list mutex is innermost: nothing else is locked while it
// is held. The destructor walks the list without it and must not run
// beside other calls on the instance.
#ifndef KUVCORE_GRAPH_KUV_H_
#define KUVCORE_GRAPH_KUV_H_

#include <cstddef>
#include <list>

#include "core/base/log.h"
#include "core/base/mutex.h"
#include "core/graph/graph_pool_manager.h"
#include "core/graph/kuv_config.h"

namespace kuvcore {

class GraphPool;

class KUV : public GraphPoolManager, public LogProducer {
 public:
  static const char* const LOGGER_NAME;  // "KUV"

  // Logs "** START ** " with the local time (INFO) and the configuration
  // (CONFIG). Never fails.
  explicit KUV(const KUVConfig& config);
  // Deletes every database still open, in opening order, then logs
  // "** SHUTDOWN ** " with the local time.
  ~KUV() override;
  KUV(const KUV&) = delete;
  KUV& operator=(const KUV&) = delete;

  // A new database at path (alias null: derived from the path), or null
  // with the failed step's error code.
  GraphPool* Create(const wchar_t* path, const wchar_t* alias);
  // The existing database at path, or null with the failed step's code.
  GraphPool* Open(const wchar_t* path, bool readOnly);
  // A new database at path filled from the backup document; null when
  // either fails (the new file then stays on disk, closed).
  GraphPool* Restore(const wchar_t* path, const wchar_t* backupPath);

  // Whether every database may close: false (SEVERE, code 30) while one has
  // a session. The caller asks before deleting the instance.
  bool CanClose();

  void Register(GraphPool* db) override;
  void Unregister(GraphPool* db) override;

  const KUVConfig& GetConfig() const { return config_; }
  size_t CountGraphPools();

 private:
  // INFO "GraphPool '<alias>' has been <verb> at <path>".
  void LogOpened(GraphPool* db, const char* verb, const wchar_t* path);
  // Deletes a database whose Create, Open or Restore failed, keeping the
  // failed step's error code.
  static void Discard(GraphPool* db);

  KUVConfig config_;
  std::list<GraphPool*> pools_;
  Mutex mutex_;
};

}  // namespace kuvcore

#endif  // KUVCORE_GRAPH_KUV_H_
