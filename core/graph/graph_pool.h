// GraphPool: one open database: the database file with its temporary
// companion and the storage over them (DatabaseStorage), the transaction
// lock its sessions share, the count of its sessions and the graph they all
// work on. The engine instance creates it; it registers itself with the
// instance, and on destruction flushes, closes both files and removes the
// temporary one.
//
// Backup and dumps (graph_pool_backup.cpp, graph_pool_dump.cpp) write to a
// path the caller names, never to the database's own file or its temporary
// companion, and lock through the caller's session of this database. A
// restore fills a new, empty database that no session uses, reading the
// document as the reader's listener (its top object and the header part;
// the graph reads "schema").
//
// Life: constructed (registered, nothing open) -> open (Create or Open
// succeeded) -> destroyed. A failed Create or Open leaves it to be deleted
// only, and writes nothing more to the file. Create and Open on an object
// that has a cache or a graph already are refused. The destructor does not
// ask the session count: the caller deletes a database only when CanClose
// allows it.
#ifndef KUVCORE_GRAPH_GRAPH_POOL_H_
#define KUVCORE_GRAPH_GRAPH_POOL_H_

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "core/base/log.h"
#include "core/base/serialize/serialize_in.h"
#include "core/base/string.h"
#include "core/graph/session_manager.h"
#include "core/graph/tx_lock.h"
#include "core/storage/database_storage.h"

namespace kuvcore {

class Cache;
class DbGraphImpl;
class DbHeader;
class Graph;
class GraphPoolManager;
class KUVConfig;
class Pool;
class SegmentEraserTemporary;
class Session;
class StructureMngr;

class GraphPool : public LogProducer, public SessionManager, private SerializeIn::Listener {
 public:
  static const char* const LOGGER_NAME;  // "GraphPool"

  // The state of a restore (graph_pool_backup.cpp).
  class SerializeInData;

  // Figures of GetStatistics: the cache's (in its units) and the sessions.
  struct Statistics {
    uint64_t read = 0;
    uint64_t written = 0;
    uint64_t data = 0;
    uint64_t cache = 0;
    uint64_t temp = 0;
    uint32_t sessions = 0;
  };

  // Builds the database's graph in the last opening step, once the
  // structure managers and erasers exist: the database's own DbGraphImpl
  // unless a builder is set (tests put a failing step there).
  class GraphBuilder {
   public:
    virtual ~GraphBuilder() = default;
    // Creates the graph (rootSid kNoSid; its new root sid is stored back)
    // or reopens it from rootSid. Null with errno, its SEVERE line logged,
    // and nothing of it left, on failure.
    virtual DbGraphImpl* Build(Cache* cache, StructureMngr* mngr, uint64_t& rootSid, Pool* pool) = 0;
  };

  // Keeps the manager and the configuration (both outlive the database)
  // and registers with the manager when one is given. Opens nothing.
  GraphPool(GraphPoolManager* manager, const KUVConfig& config);
  // Flushes, deletes the graph, closes both files, removes the temporary
  // one, unregisters.
  ~GraphPool() override;
  GraphPool(const GraphPool&) = delete;
  GraphPool& operator=(const GraphPool&) = delete;

  // Set before Create or Open; not owned.
  void SetGraphBuilder(GraphBuilder* builder) { builder_ = builder; }

  // A new, empty database at path; alias null derives it from the path.
  // False with errno and a SEVERE line.
  bool Create(const wchar_t* path, const wchar_t* alias);
  // The existing database at path, upgraded when it has the previous
  // format (refused read-only). False with errno and a SEVERE line.
  bool Open(const wchar_t* path, bool readOnly);
  // The steps over the persistent pool and the graph, inside Create and
  // Open.
  bool Init(bool create, bool upgrading);
  // Fills this new database from a backup document: refused before
  // reading while a session lives (30), on a read-only database (1) and on
  // one whose catalogue or block owners are not empty (10). False with a
  // SEVERE line naming the path: 3 when the file cannot be opened, 36 when
  // the cache grants no pool for the reading, 4 for a malformed or refused
  // document (what was restored before the fault stays).
  bool Restore(const wchar_t* backupPath);

  // Writes the whole database to a new backup document at path, under
  // session's shared lock while the graph writes. False with errno and a
  // SEVERE line: 24 for a null session, 20 for another database's session
  // or a path naming this database's own files (nothing opened then), 3
  // when the file cannot be created, 28 when it could not be written whole.
  bool Backup(Session* session, const wchar_t* path);

  // The storage dump to a new file at path, or to an open stream (true
  // whatever the stream's writes gave); the data dump to a new file. The
  // session and path are refused as by Backup; 3 when the file cannot be
  // created, 28 when its writes or its close failed.
  bool DumpStorage(Session* session, const wchar_t* path);
  bool DumpStorage(Session* session, FILE* out);
  bool DumpData(Session* session, const wchar_t* path);

  // Whether the database may be deleted: no session lives (else SEVERE,
  // code 30).
  bool CanClose();
  // Every dirty extent written back, no file sync. False (code 28, SEVERE)
  // when one could not be written; it stays dirty for the next flush.
  bool Flush();
  // Every extent of the database read into the cache; how many the cache
  // counted.
  uint32_t WarmUp();
  void GetStatistics(Statistics& out);

  // A new, initialised session, or null with the error code of the failed
  // step.
  Session* NewSession();
  void Register(Session* session) override;
  void Unregister(Session* session) override;

  uint32_t CountSessions() const { return sessions_.load(); }
  TxLock* GetTxLock() { return &lock_; }
  Cache* GetCache() const { return storage_.GetCache(); }
  Graph* GetGraph() const;
  // The graph object itself (its catalogue, for the sessions).
  DbGraphImpl* GetGraphImpl() const { return graph_; }
  SegmentEraserTemporary* GetTempEraser() { return storage_.GetTempEraser(); }
  DbHeader* GetHeader() const { return storage_.GetHeader(); }
  const String& GetPath() const { return storage_.GetPath(); }
  bool IsReadOnly() const { return storage_.IsReadOnly(); }
  DatabaseStorage& GetStorage() { return storage_; }
  const KUVConfig& GetConfig() const { return *config_; }

 private:
  bool CheckNotOpen();
  // The caller of a backup or a dump: a live session of this database, and
  // a path other than the database's files. False with errno (24, 20) and
  // a SEVERE line.
  bool CheckSession(Session* session);
  bool CheckTarget(const wchar_t* path, const char* what);
  // The storage dump's lines.
  bool WriteStorageDump(Session* session, FILE* out);
  // A dump file opened "w+": null with a SEVERE line (the message names
  // the file) and code 3 when it cannot be opened.
  FILE* OpenDumpFile(const wchar_t* path, const char* message);
  // Closes a dump file; false (SEVERE, code 28) when a write or the close
  // failed.
  bool CloseDumpFile(FILE* file, const wchar_t* path);

  // The restore listener (graph_pool_backup.cpp).
  bool OnSerializeBeginObject(Data* data, const wchar_t* name) override;
  bool OnSerializeEndObject(Data* data) override;
  bool OnSerializeAttribute(Data* data, const wchar_t* name, Value* value) override;
  bool OnSerializeBeginArray(Data* data, const wchar_t* name) override;
  bool OnSerializeEndArray(Data* data) override;
  bool OnSerializeElement(Data* data, Value& value, const unsigned char* text, unsigned length) override;
  // The graph over the opened storage (the last step of Init).
  bool BuildGraph(bool create);
  void DeleteGraph();

  TxLock lock_;
  GraphPoolManager* manager_;
  const KUVConfig* config_;
  DatabaseStorage storage_;
  DbGraphImpl* graph_ = nullptr;
  GraphBuilder* builder_ = nullptr;
  std::atomic<uint32_t> sessions_{0};
};

}  // namespace kuvcore

#endif  // KUVCORE_GRAPH_GRAPH_POOL_H_
