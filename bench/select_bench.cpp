// Selection queries against SQLite on the same 200,000 rows in one run,
// single-threaded, warm: one node per row with a Unique long attribute (a
// permutation of 0 .. 199,999), an Indexed long attribute (values 0 ..
// 19,999, about ten holders each) and a Unique string attribute (200,000
// distinct texts of 12 letters of both cases). SQLite keeps an in-memory
// table (id INTEGER PRIMARY KEY, u, i, s) with indexes on u and i.
//
// Each iteration runs 64 queries with different bounds, so that no answer
// is reused; results are walked to their end on both sides:
//   Equal on the Unique and on the Indexed attribute;
//   Between over 1% and 10% of the Unique values, as a set and as a count
//     (GetAttributeIntervalCount against count(*));
//   Like and LikeNoCase of a three-letter text against instr() and
//     LIKE '%p%' (SQLite's LIKE ignores ASCII case).
// Goals: 10x SQLite on equality and ranges, 1x on substrings.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/query_db.h"
#include "bench/rmat.h"
#include "core/base/value.h"

namespace {

using kuvcore::Graph;
using kuvcore::Value;

const int64_t kRows = 200000;
const int kQueries = 64;

struct Data {
  kuvbench::QueryDb db;
  uint64_t u = 0, i = 0, s = 0;
  std::vector<uint64_t> oids;
  std::vector<int64_t> uv, iv;
  std::vector<std::wstring> sv;
#ifdef KUV_WITH_SQLITE
  kuvbench::Lite lite;
#endif

  Data() {
    kuvbench::Rmat rng(1, 1234);
    uv.resize(kRows);
    for (int64_t k = 0; k < kRows; ++k) uv[k] = k;
    for (int64_t k = kRows - 1; k > 0; --k) std::swap(uv[k], uv[rng.NextRandom() % (k + 1)]);
    const char* letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (int64_t k = 0; k < kRows; ++k) {
      iv.push_back(static_cast<int64_t>(rng.NextRandom() % 20000));
      std::wstring t;
      for (int c = 0; c < 12; ++c) t += static_cast<wchar_t>(letters[rng.NextRandom() % 52]);
      sv.push_back(t);  // 52^12 texts: distinct in practice, checked by the Unique set
    }
    Graph* g = db.g();
    kuvcore::Session* tx = db.s();
    const uint64_t type = g->NewNodeType(tx, L"row");
    u = g->NewAttribute(tx, L"u", kuvcore::kLongType, Graph::Unique, type);
    i = g->NewAttribute(tx, L"i", kuvcore::kLongType, Graph::Indexed, type);
    s = g->NewAttribute(tx, L"s", kuvcore::kStringType, Graph::Unique, type);
    if (!tx->Begin()) std::abort();
    for (int64_t k = 0; k < kRows; ++k) {
      const uint64_t oid = g->NewNode(tx, type);
      Value a, b, c;
      a.SetLong(uv[k]);
      b.SetLong(iv[k]);
      c.SetString(sv[k].c_str());
      if (oid == 0 || !g->SetAttribute(tx, oid, u, a) || !g->SetAttribute(tx, oid, i, b) ||
          !g->SetAttribute(tx, oid, s, c)) {
        std::abort();
      }
      oids.push_back(oid);
    }
    if (!tx->Commit()) std::abort();
#ifdef KUV_WITH_SQLITE
    lite.Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, u INTEGER, i INTEGER, s TEXT)");
    lite.Exec("BEGIN");
    sqlite3_stmt* put = lite.Prepare("INSERT INTO t VALUES (?, ?, ?, ?)");
    for (int64_t k = 0; k < kRows; ++k) {
      std::string text(sv[k].begin(), sv[k].end());
      sqlite3_bind_int64(put, 1, static_cast<int64_t>(oids[k]));
      sqlite3_bind_int64(put, 2, uv[k]);
      sqlite3_bind_int64(put, 3, iv[k]);
      sqlite3_bind_text(put, 4, text.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(put) != SQLITE_DONE) std::abort();
      sqlite3_reset(put);
    }
    sqlite3_finalize(put);
    lite.Exec("COMMIT");
    lite.Exec("CREATE INDEX tu ON t (u); CREATE INDEX ti ON t (i); ANALYZE;");
#endif
  }
};

// Built on first use, taken down (scratch directory included) at exit.
Data& TheData() {
  static Data d;
  return d;
}

Value Long(int64_t v) {
  Value x;
  x.SetLong(v);
  return x;
}

// Three-letter patterns, one per query.
std::wstring Pattern(int q) {
  const char* letters = "abcdefghijklmnopqrstuvwxyz";
  std::wstring p;
  for (int c = 0; c < 3; ++c) p += static_cast<wchar_t>(letters[(q * 7 + c * 11) % 26]);
  return p;
}

// ---- the engine -------------------------------------------------------------

void EngineEqual(benchmark::State& state) {
  Data& d = TheData();
  const bool indexed = state.range(0) != 0;
  uint64_t rows = 0;
  for (auto _ : state) {
    for (int q = 0; q < kQueries; ++q) {
      Value v = Long(indexed ? d.iv[q * 997] : d.uv[q * 997]);
      rows += d.db.Walk(d.db.g()->Select(d.db.s(), indexed ? d.i : d.u, kuvcore::Equal, v));
    }
  }
  state.counters["rows/query"] = static_cast<double>(rows) / (state.iterations() * kQueries);
  state.SetItemsProcessed(state.iterations() * kQueries);
}

void EngineBetween(benchmark::State& state) {
  Data& d = TheData();
  const bool indexed = state.range(0) != 0;
  const int64_t width = (indexed ? 20000 : kRows) * state.range(1) / 100;
  const bool count = state.range(2) != 0;
  uint64_t rows = 0;
  for (auto _ : state) {
    for (int q = 0; q < kQueries; ++q) {
      const int64_t lo = (q * 7919) % ((indexed ? 20000 : kRows) - width);
      Value a = Long(lo), b = Long(lo + width - 1);
      if (count) {
        uint64_t n = 0;
        if (!d.db.g()->GetAttributeIntervalCount(d.db.s(), indexed ? d.i : d.u, a, true, b, true, n)) std::abort();
        rows += n;
      } else {
        rows += d.db.Walk(d.db.g()->Select(d.db.s(), indexed ? d.i : d.u, kuvcore::Between, a, b));
      }
    }
  }
  state.counters["rows/query"] = static_cast<double>(rows) / (state.iterations() * kQueries);
  state.SetItemsProcessed(state.iterations() * kQueries);
}

void EngineSubstring(benchmark::State& state) {
  Data& d = TheData();
  const bool noCase = state.range(0) != 0;
  uint64_t rows = 0;
  int q = 0;
  for (auto _ : state) {
    Value p;
    p.SetString(Pattern(q++).c_str());
    rows += d.db.Walk(d.db.g()->Select(d.db.s(), d.s, noCase ? kuvcore::LikeNoCase : kuvcore::Like, p));
  }
  state.counters["rows/query"] = static_cast<double>(rows) / state.iterations();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(EngineEqual)->ArgNames({"indexed"})->Arg(0)->Arg(1);
BENCHMARK(EngineBetween)
    ->ArgNames({"indexed", "pct", "count"})
    ->ArgsProduct({{0, 1}, {1, 10}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(EngineSubstring)->ArgNames({"nocase"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---- SQLite -------------------------------------------------------------------

#ifdef KUV_WITH_SQLITE

void SQLiteEqual(benchmark::State& state) {
  Data& d = TheData();
  const bool indexed = state.range(0) != 0;
  sqlite3_stmt* st = d.lite.Prepare(indexed ? "SELECT id FROM t WHERE i = ?" : "SELECT id FROM t WHERE u = ?");
  int64_t rows = 0;
  for (auto _ : state) {
    for (int q = 0; q < kQueries; ++q) {
      sqlite3_bind_int64(st, 1, indexed ? d.iv[q * 997] : d.uv[q * 997]);
      rows += kuvbench::Lite::Rows(st);
    }
  }
  sqlite3_finalize(st);
  state.counters["rows/query"] = static_cast<double>(rows) / (state.iterations() * kQueries);
  state.SetItemsProcessed(state.iterations() * kQueries);
}

void SQLiteBetween(benchmark::State& state) {
  Data& d = TheData();
  const bool indexed = state.range(0) != 0;
  const int64_t width = (indexed ? 20000 : kRows) * state.range(1) / 100;
  const bool count = state.range(2) != 0;
  const std::string column = indexed ? "i" : "u";
  const std::string sql = (count ? "SELECT count(*) FROM t WHERE " : "SELECT id FROM t WHERE ") + column +
                          " BETWEEN ? AND ?";
  sqlite3_stmt* st = d.lite.Prepare(sql.c_str());
  int64_t rows = 0;
  for (auto _ : state) {
    for (int q = 0; q < kQueries; ++q) {
      const int64_t lo = (q * 7919) % ((indexed ? 20000 : kRows) - width);
      sqlite3_bind_int64(st, 1, lo);
      sqlite3_bind_int64(st, 2, lo + width - 1);
      rows += kuvbench::Lite::Rows(st, count);
    }
  }
  sqlite3_finalize(st);
  state.counters["rows/query"] = static_cast<double>(rows) / (state.iterations() * kQueries);
  state.SetItemsProcessed(state.iterations() * kQueries);
}

void SQLiteSubstring(benchmark::State& state) {
  Data& d = TheData();
  const bool noCase = state.range(0) != 0;
  sqlite3_stmt* st = d.lite.Prepare(noCase ? "SELECT id FROM t WHERE s LIKE ?" : "SELECT id FROM t WHERE instr(s, ?) > 0");
  int64_t rows = 0;
  int q = 0;
  for (auto _ : state) {
    const std::wstring w = Pattern(q++);
    const std::string p = noCase ? "%" + std::string(w.begin(), w.end()) + "%" : std::string(w.begin(), w.end());
    sqlite3_bind_text(st, 1, p.c_str(), -1, SQLITE_TRANSIENT);
    rows += kuvbench::Lite::Rows(st);
  }
  sqlite3_finalize(st);
  state.counters["rows/query"] = static_cast<double>(rows) / state.iterations();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(SQLiteEqual)->ArgNames({"indexed"})->Arg(0)->Arg(1);
BENCHMARK(SQLiteBetween)
    ->ArgNames({"indexed", "pct", "count"})
    ->ArgsProduct({{0, 1}, {1, 10}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(SQLiteSubstring)->ArgNames({"nocase"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

#endif

}  // namespace
