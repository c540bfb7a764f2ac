// Session: a client's context on one database, passed to every graph
// operation as its Tx. Besides the transaction part it holds the session's
// own temporary structures: a session pool of the database's cache (backed
// by the temporary file), a temporary structure manager and a temporary
// bitmap store where owned object sets keep their bitmaps. It counts the
// object sets and value iterators made for it and refuses to close while
// any lives or while it holds the lock.
//
// Life: constructed (registered with its database) -> initialised (Init
// succeeded) -> destroyed (unregistered, state Closed). A session whose
// Init failed holds nothing and is only deleted. One thread at a time uses
// a session; only its two counts change atomically.
#ifndef KUVCORE_GRAPH_SESSION_H_
#define KUVCORE_GRAPH_SESSION_H_

#include <atomic>
#include <cstdint>

#include "core/graph/tx.h"

namespace kuvcore {

class Bitmap;
class Graph;
class GraphPool;
class PoolTemporary;
class SegmentEraser;
class SessionManager;
class StructureMngrTemp;

class Session : public Tx {
 public:
  // Binds the transaction part to the database's lock and registers with
  // the database (its session count rises). eraser frees the temporary
  // structures when the session goes.
  Session(GraphPool* db, SegmentEraser* eraser);
  // Frees the temporary structures and unregisters. Deleting a session that
  // cannot close is the caller's fault: a held lock is given back (SEVERE);
  // live object sets or value iterators would be left pointing at freed
  // memory, so the process stops.
  ~Session() override;

  // Session pool, temporary manager, temporary bitmaps, session schema.
  // False with errno (36 when the cache cannot grant a session pool) and a
  // SEVERE line; whatever was built is given back.
  bool Init();

  // Tx::CanClose, then no live object set and no live value iterator (else
  // SEVERE, code 5).
  bool CanClose() override;

  // The database's graph, shared by all its sessions; null (code 1) while
  // the database has none.
  Graph* GetDbGraph();
  // The session's own catalogue over the graph's persistent one; null
  // until Init succeeded.
  SchemaTx* GetSchema() override { return schema_; }
  Bitmap* GetTempBitmap() override { return bitmaps_; }

  void Register(Objects* objects) override;
  void Unregister(Objects* objects) override;
  void Register(Values* values) override;
  void Unregister(Values* values) override;

  GraphPool* GetGraphPool() const { return db_; }
  uint32_t CountObjects() const { return objects_.load(); }
  uint32_t CountValues() const { return values_.load(); }
  bool IsInitialized() const { return pool_ != nullptr; }

 private:
  // Gives the temporary structures to the eraser.
  void ReleaseTemp();

  GraphPool* db_;
  SessionManager* manager_;
  PoolTemporary* pool_ = nullptr;
  StructureMngrTemp* mngr_ = nullptr;
  Bitmap* bitmaps_ = nullptr;
  SchemaTx* schema_ = nullptr;
  std::atomic<uint32_t> values_{0};
  std::atomic<uint32_t> objects_{0};
  SegmentEraser* eraser_;
};

}  // namespace kuvcore

#endif  // KUVCORE_GRAPH_SESSION_H_
