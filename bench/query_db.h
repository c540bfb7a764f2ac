// The database of the query benchmarks: one engine instance whose pools
// hold everything (nothing is evicted while the data is built or read), a
// database in a scratch directory and one session; and the SQLite side they
// compare with, an in-memory database of the same rows, when the build
// links it (KUV_BENCH_SQLITE); and the timing of one query at a time.
#ifndef KUVCORE_BENCH_QUERY_DB_H_
#define KUVCORE_BENCH_QUERY_DB_H_

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// Runs query over the nodes (indexes the query maps to its node), as many
// rounds as the benchmark asks, timing each call; query gives the rows it
// produced. Reports the queries as items, the mean, p50 and p99 time per
// query, the mean rows per query and the mean time per row.
template <class Query>
void Timed(benchmark::State& state, const std::vector<uint64_t>& nodes, Query query) {
  std::vector<double> ns;
  double total = 0;
  uint64_t rows = 0;
  for (auto _ : state) {
    for (uint64_t i : nodes) {
      const auto start = std::chrono::steady_clock::now();
      rows += query(i);
      ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
      total += ns.back();
    }
  }
  std::sort(ns.begin(), ns.end());
  state.SetItemsProcessed(static_cast<int64_t>(ns.size()));
  state.counters["p50_us"] = ns.empty() ? 0 : ns[ns.size() / 2] / 1000;
  state.counters["p99_us"] = ns.empty() ? 0 : ns[ns.size() * 99 / 100] / 1000;
  state.counters["ns/query"] = ns.empty() ? 0 : total / ns.size();
  state.counters["rows/query"] = ns.empty() ? 0 : static_cast<double>(rows) / ns.size();
  state.counters["ns/row"] = rows == 0 ? 0 : total / rows;
}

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
  // The edge table of the traversal queries, e (src, dst) indexed on src:
  // each edge a pair of indexes into oids.
  void EdgeTable(const std::vector<std::pair<uint64_t, uint64_t>>& edges, const std::vector<uint64_t>& oids) {
    Exec("CREATE TABLE e (src INTEGER, dst INTEGER)");
    Exec("BEGIN");
    sqlite3_stmt* put = Prepare("INSERT INTO e VALUES (?, ?)");
    for (const auto& e : edges) {
      sqlite3_bind_int64(put, 1, static_cast<int64_t>(oids[e.first]));
      sqlite3_bind_int64(put, 2, static_cast<int64_t>(oids[e.second]));
      if (sqlite3_step(put) != SQLITE_DONE) std::abort();
      sqlite3_reset(put);
    }
    sqlite3_finalize(put);
    Exec("COMMIT");
    Exec("CREATE INDEX e_src ON e (src); ANALYZE;");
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
