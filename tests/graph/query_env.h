// Test environment of the selection and traversal queries: a database
// (GraphDb) whose log lines are kept, result sets read back under the
// shared lock (as a caller outside the graph's operations reads a view)
// and freed, and value iterators walked the same way.
#ifndef KUVCORE_TESTS_GRAPH_QUERY_ENV_H_
#define KUVCORE_TESTS_GRAPH_QUERY_ENV_H_

#include <cerrno>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/value.h"
#include "core/graph/objects.h"
#include "core/graph/session.h"
#include "core/structures/values.h"
#include "graph/attr_env.h"
#include "graph/graph_db_env.h"

namespace kuvtest {

using Oids = std::set<uint64_t>;

// The members of a query's result, which is freed; a null result fails
// the test (and reads as empty).
inline Oids Take(GraphDb& db, kuvcore::Session* s, kuvcore::Objects* set) {
  Oids out;
  EXPECT_NE(set, nullptr) << "errno " << errno;
  if (set == nullptr) return out;
  EXPECT_TRUE(db.impl()->LockS(s));
  std::unique_ptr<kuvcore::Objects::Iterator> it(set->GetIterator());
  EXPECT_NE(it, nullptr);
  while (it != nullptr && it->HasNext()) out.insert(it->Next());
  EXPECT_TRUE(it == nullptr || !it->Failed());
  it.reset();
  db.impl()->Unlock(s);
  delete set;
  return out;
}

// Every value a value iterator yields, one Next per shared lock, and the
// iterator freed.
inline std::vector<kuvcore::Value> Walk(GraphDb& db, kuvcore::Session* s, kuvcore::Values* values) {
  std::vector<kuvcore::Value> out;
  EXPECT_NE(values, nullptr) << "errno " << errno;
  if (values == nullptr) return out;
  for (;;) {
    EXPECT_TRUE(db.impl()->LockS(s));
    const bool more = values->HasNext();
    if (more) out.push_back(*values->Next());
    db.impl()->Unlock(s);
    if (!more) break;
  }
  EXPECT_FALSE(values->Failed());
  delete values;
  return out;
}

// A database with the log lines of its producers kept (the log is made
// first, so the graph logs to it).
struct QueryDb {
  explicit QueryDb(uint32_t frames = 4) : db(frames) {}
  // The SEVERE lines logged since the last Clear.
  std::vector<std::string> Severe() { return scoped.log.At(kuvcore::LogLevel::kSevere); }
  ScopedLog scoped{kuvcore::LogLevel::kWarning};
  GraphDb db;
};

}  // namespace kuvtest

#endif  // KUVCORE_TESTS_GRAPH_QUERY_ENV_H_
