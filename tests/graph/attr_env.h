// Helpers of the attribute tests: a database on a real engine instance with
// one session over its graph, closed and reopened on request, with types
// and objects made through the session's catalogue.
#ifndef KUVCORE_TESTS_GRAPH_ATTR_ENV_H_
#define KUVCORE_TESTS_GRAPH_ATTR_ENV_H_

#include <cerrno>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/base/value.h"
#include "core/graph/db_graph_impl.h"
#include "core/graph/graph.h"
#include "core/graph/graph_pool.h"
#include "core/graph/kuv.h"
#include "core/graph/schema_tx.h"
#include "core/graph/session.h"
#include "core/structures/link.h"
#include "graph/catalogue_env.h"
#include "graph/graph_env.h"

namespace kuvtest {

class AttrDb {
 public:
  explicit AttrDb(uint32_t frames = 4) : kuv_(SmallConfig(frames)) {}
  ~AttrDb() { Close(); }

  bool Create(const std::string& path) {
    path_ = path;
    db = kuv_.Create(Wide(path).c_str(), nullptr);
    return db != nullptr && Connect();
  }
  bool Reopen() {
    Close();
    db = kuv_.Open(Wide(path_).c_str(), false);
    return db != nullptr && Connect();
  }
  void Close() {
    delete s;
    s = nullptr;
    delete db;
    db = nullptr;
    g = nullptr;
  }
  // Another session over the same database; the caller deletes it.
  kuvcore::Session* NewSession() { return db->NewSession(); }
  kuvcore::GraphImpl* impl() const { return db->GetGraphImpl(); }

  // Types and objects through the session's catalogue, under the lock.
  uint64_t NodeType(const wchar_t* name) { return AddType(name, 0); }
  uint64_t EdgeType(const wchar_t* name) { return AddType(name, kuvcore::Schema::TYPE_EDGE); }
  uint64_t NewObject(uint64_t type) {
    EXPECT_TRUE(s->LockX());
    uint64_t oid = s->GetSchema()->NewObject(s->GetSchema()->GetType(type));
    s->Unlock();
    return oid;
  }

  // Setting and reading values, with the test's expectations.
  bool Set(uint64_t oid, uint64_t attr, kuvcore::Value v) { return g->SetAttribute(s, oid, attr, v); }
  kuvcore::Value Get(uint64_t oid, uint64_t attr) {
    kuvcore::Value v;
    EXPECT_TRUE(g->GetAttribute(s, oid, attr, v)) << "errno " << errno;
    return v;
  }
  kuvcore::Graph::Attribute Describe(uint64_t attr) {
    kuvcore::Graph::Attribute a;
    EXPECT_TRUE(g->GetAttribute(s, attr, &a, nullptr)) << "errno " << errno;
    return a;
  }
  kuvcore::Link* LinkOf(uint64_t attr) {
    kuvcore::Schema::AttrData* a = s->GetSchema()->GetAttribute(attr);
    return a == nullptr ? nullptr : a->GetLink();
  }

  ScopedLog scoped;  // before the producers, which keep their consumer
  kuvcore::GraphPool* db = nullptr;
  kuvcore::Session* s = nullptr;
  kuvcore::Graph* g = nullptr;

 private:
  bool Connect() {
    s = db->NewSession();
    g = s == nullptr ? nullptr : s->GetDbGraph();
    return g != nullptr;
  }
  uint64_t AddType(const wchar_t* name, uint32_t flags) {
    EXPECT_TRUE(s->LockX());
    uint64_t id = 0;
    kuvcore::Schema::TypeData* t = s->GetSchema()->AddType(name, false, flags, id);
    if (t != nullptr && (flags & kuvcore::Schema::TYPE_EDGE) != 0) {
      EXPECT_TRUE(AddEdgeStructures(s->GetSchema()->GetPersistent(), t));
    }
    s->Unlock();
    EXPECT_NE(id, 0u) << "errno " << errno;
    return id;
  }

  kuvcore::KUV kuv_;
  std::string path_;
};

inline kuvcore::Value Int(int32_t v) {
  kuvcore::Value x;
  x.SetInt(v);
  return x;
}
inline kuvcore::Value Long(int64_t v) {
  kuvcore::Value x;
  x.SetLong(v);
  return x;
}
inline kuvcore::Value Dbl(double v) {
  kuvcore::Value x;
  x.SetDouble(v);
  return x;
}
inline kuvcore::Value Str(const wchar_t* v) {
  kuvcore::Value x;
  x.SetString(v);
  return x;
}

}  // namespace kuvtest

#endif  // KUVCORE_TESTS_GRAPH_ATTR_ENV_H_
