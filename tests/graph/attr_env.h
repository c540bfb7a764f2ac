// Helpers of the attribute tests: a database on a real engine instance with
// one session over its graph, closed and reopened on request.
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
#include "graph/test_values.h"
#include "core/structures/link.h"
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

  // Types and objects through the graph. An edge joins two nodes of a
  // type of its own, made on first use.
  uint64_t NodeType(const wchar_t* name) {
    uint64_t id = g->NewNodeType(s, name);
    EXPECT_NE(id, 0u) << "errno " << errno;
    return id;
  }
  uint64_t EdgeType(const wchar_t* name) {
    uint64_t id = g->NewEdgeType(s, name, true, false);
    EXPECT_NE(id, 0u) << "errno " << errno;
    return id;
  }
  uint64_t NewObject(uint64_t type) {
    kuvcore::Graph::Type t;
    EXPECT_TRUE(g->GetType(s, type, &t, nullptr));
    uint64_t oid = 0;
    if (t.edge) {
      if (ends_ == 0) ends_ = NodeType(L"end points");
      oid = g->NewEdge(s, g->NewNode(s, ends_), g->NewNode(s, ends_), type);
    } else {
      oid = g->NewNode(s, type);
    }
    EXPECT_NE(oid, 0u) << "errno " << errno;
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
  kuvcore::KUV kuv_;
  std::string path_;
  uint64_t ends_ = 0;
};

}  // namespace kuvtest

#endif  // KUVCORE_TESTS_GRAPH_ATTR_ENV_H_
