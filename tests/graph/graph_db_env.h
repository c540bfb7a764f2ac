// Test environment of the graph operations: an engine with one database,
// its sessions, and reach into the graph object's catalogue and stored
// sets, so that tests compare what the operations left with a model.
#ifndef KUVCORE_TESTS_GRAPH_GRAPH_DB_ENV_H_
#define KUVCORE_TESTS_GRAPH_GRAPH_DB_ENV_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/graph/db_graph_impl.h"
#include "core/graph/graph_pool.h"
#include "core/graph/kuv.h"
#include "core/graph/schema_persistent.h"
#include "core/graph/session.h"
#include "core/index/bitmap.h"
#include "core/structures/elink.h"
#include "core/structures/oid_generator.h"
#include "graph/graph_env.h"

namespace kuvtest {

// One database of an engine whose pools hold `frames` frames; the
// sessions it makes are deleted before the database closes.
class GraphDb {
 public:
  explicit GraphDb(uint32_t frames = 4) : kuv_(SmallConfig(frames)) {}
  ~GraphDb() { Close(); }

  bool Create(const std::string& path) { return Start(kuv_.Create(Wide(path), L"graph")); }
  bool Open(const std::string& path, bool readOnly = false) { return Start(kuv_.Open(Wide(path), readOnly)); }
  void Close() {
    sessions_.clear();
    delete db_;
    db_ = nullptr;
  }

  // A new session of the database, owned here.
  kuvcore::Session* NewSession() {
    kuvcore::Session* s = db_->NewSession();
    if (s != nullptr) sessions_.emplace_back(s);
    return s;
  }
  // The first session, made by Create and Open.
  kuvcore::Session* s() const { return sessions_.front().get(); }
  kuvcore::GraphPool* db() const { return db_; }
  kuvcore::Graph* g() const { return db_->GetGraph(); }
  kuvcore::DbGraphImpl* impl() const { return db_->GetGraphImpl(); }
  kuvcore::SchemaPersistent* schema() const { return impl()->GetSchema(); }
  kuvcore::Schema::TypeData* Type(uint64_t id) const { return schema()->GetTypes()->Get(id); }
  kuvcore::Bitmap* ObjectStore() const { return schema()->GetOidGenerator()->GetObjectStore(); }

 private:
  bool Start(kuvcore::GraphPool* db) {
    db_ = db;
    return db_ != nullptr && NewSession() != nullptr;
  }

  kuvcore::KUV kuv_;
  kuvcore::GraphPool* db_ = nullptr;
  std::vector<std::unique_ptr<kuvcore::Session>> sessions_;
};

// The members of bitmap id of store.
inline std::set<uint64_t> Members(kuvcore::Bitmap* store, uint64_t id) {
  std::set<uint64_t> out;
  if (id == kuvcore::Bitmap::kNone) return out;
  kuvcore::Bitmap::Iterator it(store, id);
  while (it.NextBit_NoLock() != 0) out.insert(it.Current());
  EXPECT_FALSE(it.Failed());
  return out;
}

// The set of key in an edge link (empty when the key has none).
inline std::set<uint64_t> Members(kuvcore::ELink* link, uint64_t key) {
  if (link == nullptr) return {};
  return Members(link->GetBitmapStore(), link->GetBitmap(key, nullptr));
}

// The live objects of a type.
inline std::set<uint64_t> ObjectsOf(GraphDb& db, uint64_t type) {
  kuvcore::Schema::TypeData* t = db.Type(type);
  return t == nullptr ? std::set<uint64_t>() : Members(db.ObjectStore(), t->GetObjects());
}

}  // namespace kuvtest

#endif  // KUVCORE_TESTS_GRAPH_GRAPH_DB_ENV_H_
