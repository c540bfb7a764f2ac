// The database of the query benchmarks: one engine instance whose pools
// hold everything (nothing is evicted while the data is built or read), a
// database in a scratch directory and one session; and the SQLite side they
// compare with, an in-memory database of the same rows, when the build
// links it (KUV_BENCH_SQLITE).
#ifndef KUVCORE_BENCH_QUERY_DB_H_
#define KUVCORE_BENCH_QUERY_DB_H_

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/graph/db_graph_impl.h"
#include "core/graph/graph.h"
#include "core/graph/graph_pool.h"
#include "core/graph/kuv.h"
#include "core/graph/kuv_config.h"
#include "core/graph/objects.h"
#include "core/graph/session.h"

#if defined(KUV_BENCH_SQLITE) && __has_include(<sqlite3.h>)
#include <sqlite3.h>
#define KUV_WITH_SQLITE 1
#endif

namespace kuvbench {

class QueryDb {
 public:
  QueryDb() : kuv_(Config()) {
    char dir[] = "/tmp/kuvquery.XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    dir_ = dir;
    kuvcore::String w;
    w.Set((dir_ + "/query.kuv").c_str());
    db_ = kuv_.Create(w, L"bench");
    if (db_ == nullptr || (s_ = db_->NewSession()) == nullptr) std::abort();
  }
  ~QueryDb() {
    delete s_;
    delete db_;
    std::string cmd = "rm -rf " + dir_;
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  kuvcore::Graph* g() const { return db_->GetGraph(); }
  kuvcore::Session* s() const { return s_; }

  // Walks a query's result (under the shared lock, as a caller outside the
  // graph's operations reads a view), frees it and gives its size.
  uint64_t Walk(kuvcore::Objects* set) {
    if (set == nullptr) std::abort();
    uint64_t n = 0;
    db_->GetGraphImpl()->LockS(s_);
    {
      std::unique_ptr<kuvcore::Objects::Iterator> it(set->GetIterator());
      while (it->HasNext()) n += it->Next() != 0;
    }
    db_->GetGraphImpl()->Unlock(s_);
    delete set;
    return n;
  }

 private:
  static kuvcore::KUVConfig Config() {
    kuvcore::KUVConfig c;
    c.GetCacheConfig().SetPoolPersistentMinSize(64);
    c.GetCacheConfig().SetPoolPersistentMaxSize(16384);
    c.GetCacheConfig().SetPoolTemporalMinSize(16);
    c.GetCacheConfig().SetPoolTemporalMaxSize(4096);
    c.GetCacheConfig().SetCacheMaxSize(2048);
    return c;
  }

  kuvcore::KUV kuv_;
  std::string dir_;
  kuvcore::GraphPool* db_ = nullptr;
  kuvcore::Session* s_ = nullptr;
};

#ifdef KUV_WITH_SQLITE

// An in-memory SQLite database; statements are prepared once.
class Lite {
 public:
  Lite() {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) std::abort();
    Exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-1000000;");
  }
  ~Lite() { sqlite3_close(db_); }
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
    return st;
  }
  // Steps a bound statement to its end, reading column 0 of each row: the
  // number of rows, or with count the one row's integer.
  static int64_t Rows(sqlite3_stmt* st, bool count = false) {
    int64_t n = 0;
    int64_t seen = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      seen ^= sqlite3_column_int64(st, 0);
      ++n;
    }
    sqlite3_reset(st);
    return count ? seen : n;
  }

 private:
  sqlite3* db_ = nullptr;
};

#endif

}  // namespace kuvbench

#endif  // KUVCORE_BENCH_QUERY_DB_H_
