// Attribute values through the graph against SQLite, on the same values in
// one run: 200,000 nodes, each given a value (SetAttribute) of a Basic int,
// an Indexed int and a Unique string attribute, then every value read back
// (GetAttribute). The reference is a SQLite table (id INTEGER PRIMARY KEY,
// v), with an index on v for the Indexed and Unique cases (a unique one for
// the latter), filled in one transaction through a prepared statement and
// read through a prepared SELECT by id.
//
// Each set iteration starts from an attribute (or a table) with no values,
// made and dropped outside the timing. The counters give bytes per value:
// the link's storage in use and SQLite's pages, over the number of values.
// The graph runs in autocommit mode, taking and releasing the transaction
// lock on every call; its database has frames to spare, so nothing is
// evicted, and SQLite keeps its file in a scratch directory with
// synchronous off and the journal in memory.
//
// The kind change: a Basic int attribute of 200,000 values (50,000
// distinct, each held by four nodes spread over the oids) made Indexed
// (IndexAttribute), against CREATE INDEX on the same column of a table
// without one. Each iteration fills a fresh attribute (or table) outside
// the timing; the timed part is the one call or statement.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/base/string.h"
#include "core/base/value.h"
#include "core/graph/graph.h"
#include "core/graph/graph_pool.h"
#include "core/graph/kuv.h"
#include "core/graph/schema_tx.h"
#include "core/graph/session.h"
#include "core/structures/link.h"

#ifdef KUV_BENCH_SQLITE
#include <sqlite3.h>
#endif

namespace {

using kuvcore::Graph;
using kuvcore::Value;

constexpr int kNodes = 200000;

enum Case { kBasicInt = 0, kIndexedInt = 1, kUniqueString = 2 };

const char* const kCaseNames[] = {"BasicInt", "IndexedInt", "UniqueString"};

std::string ScratchDir() {
  char dir[] = "/tmp/kuvattr.XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  return dir;
}

// The value node i gets: ints repeat every 1000 nodes (the Indexed bitmaps
// hold 200 each), strings are distinct.
void ValueOf(Case c, int i, Value& v) {
  if (c == kUniqueString) {
    wchar_t text[32];
    swprintf(text, 32, L"name-%07d", i);
    v.SetString(text);
  } else {
    v.SetInt(i % 1000);
  }
}

// The kind change's values: node i's value; each of the 50,000 values is
// held four times, the holders' oids far apart and in no value order.
constexpr int kDistinct = 50000;
int64_t SpreadValue(int i) { return (static_cast<int64_t>(i) * 7919) % kDistinct; }

class GraphEnv {
 public:
  GraphEnv() : dir_(ScratchDir()), kuv_(Config()) {
    kuvcore::String path;
    path.Set((dir_ + "/attr.kuv").c_str());
    db_ = kuv_.Create(path.c_str(), nullptr);
    if (db_ == nullptr) std::abort();
    s_ = db_->NewSession();
    if (s_ == nullptr) std::abort();
    g_ = s_->GetDbGraph();
    type_ = g_->NewNodeType(s_, L"person");
    if (type_ == 0) std::abort();
    for (int i = 0; i < kNodes; ++i) {
      nodes_.push_back(g_->NewNode(s_, type_));
      if (nodes_.back() == 0) std::abort();
    }
  }
  ~GraphEnv() {
    delete s_;
    delete db_;
    std::string cmd = "rm -rf " + dir_;
    if (std::system(cmd.c_str()) != 0) std::abort();
  }

  uint64_t NewAttribute(Case c) {
    const kuvcore::DataType type = c == kUniqueString ? kuvcore::kStringType : kuvcore::kIntType;
    const Graph::AttributeKind kind =
        c == kBasicInt ? Graph::Basic : (c == kIndexedInt ? Graph::Indexed : Graph::Unique);
    return NewAttribute(type, kind);
  }
  uint64_t NewAttribute(kuvcore::DataType type, Graph::AttributeKind kind) {
    static int serial = 0;
    std::wstring name = L"a" + std::to_wstring(serial++);
    uint64_t id = g_->NewAttribute(s_, name.c_str(), type, kind, type_);
    if (id == 0) std::abort();
    return id;
  }
  void RemoveAttribute(uint64_t id) {
    if (!g_->RemoveAttribute(s_, id)) std::abort();
  }
  uint64_t BytesOf(uint64_t attr) {
    kuvcore::Schema::AttrData* a = s_->GetSchema()->GetAttribute(attr);
    return a == nullptr ? 0 : a->GetLink()->Bytes();
  }

  Graph* g_ = nullptr;
  kuvcore::Session* s_ = nullptr;
  std::vector<uint64_t> nodes_;

 private:
  static kuvcore::KUVConfig Config() {
    kuvcore::KUVConfig c;
    c.GetCacheConfig().SetPoolPersistentMaxSize(16384);
    c.GetCacheConfig().SetCacheMaxSize(2048);
    return c;
  }
  std::string dir_;
  kuvcore::KUV kuv_;
  kuvcore::GraphPool* db_ = nullptr;
  uint64_t type_ = 0;
};

GraphEnv& Env() {
  static GraphEnv* env = new GraphEnv();
  return *env;
}

// Values prepared outside the timing, as SQLite gets its bound values.
std::vector<Value>& Values(Case c) {
  static std::vector<Value> values[3];
  if (values[c].empty()) {
    values[c].resize(kNodes);
    for (int i = 0; i < kNodes; ++i) ValueOf(c, i, values[c][i]);
  }
  return values[c];
}

void BM_GraphSet(benchmark::State& state) {
  const Case c = static_cast<Case>(state.range(0));
  GraphEnv& env = Env();
  std::vector<Value>& values = Values(c);
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    uint64_t attr = env.NewAttribute(c);
    state.ResumeTiming();
    for (int i = 0; i < kNodes; ++i) {
      if (!env.g_->SetAttribute(env.s_, env.nodes_[i], attr, values[i])) std::abort();
    }
    state.PauseTiming();
    bytes = env.BytesOf(attr);
    env.RemoveAttribute(attr);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
  state.counters["bytes_per_value"] = static_cast<double>(bytes) / kNodes;
  state.SetLabel(kCaseNames[c]);
}

void BM_GraphGet(benchmark::State& state) {
  const Case c = static_cast<Case>(state.range(0));
  GraphEnv& env = Env();
  std::vector<Value>& values = Values(c);
  uint64_t attr = env.NewAttribute(c);
  for (int i = 0; i < kNodes; ++i) {
    if (!env.g_->SetAttribute(env.s_, env.nodes_[i], attr, values[i])) std::abort();
  }
  Value out;
  for (auto _ : state) {
    for (int i = 0; i < kNodes; ++i) {
      if (!env.g_->GetAttribute(env.s_, env.nodes_[i], attr, out)) std::abort();
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
  state.SetLabel(kCaseNames[c]);
  env.RemoveAttribute(attr);
}

// Basic to Indexed over the spread values.
void BM_GraphIndexAttribute(benchmark::State& state) {
  GraphEnv& env = Env();
  Value v;
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const uint64_t attr = env.NewAttribute(kuvcore::kIntType, Graph::Basic);
    if (!env.s_->Begin()) std::abort();
    for (int i = 0; i < kNodes; ++i) {
      v.SetInt(static_cast<int32_t>(SpreadValue(i)));
      if (!env.g_->SetAttribute(env.s_, env.nodes_[i], attr, v)) std::abort();
    }
    if (!env.s_->Commit()) std::abort();
    const uint64_t before = env.BytesOf(attr);
    state.ResumeTiming();
    if (!env.g_->IndexAttribute(env.s_, attr, Graph::Indexed)) std::abort();
    state.PauseTiming();
    bytes = env.BytesOf(attr) - before;
    env.RemoveAttribute(attr);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
  state.counters["index_bytes_per_value"] = static_cast<double>(bytes) / kNodes;
}

BENCHMARK(BM_GraphSet)->Arg(kBasicInt)->Arg(kIndexedInt)->Arg(kUniqueString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraphGet)->Arg(kBasicInt)->Arg(kIndexedInt)->Arg(kUniqueString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraphIndexAttribute)->Unit(benchmark::kMillisecond);

#ifdef KUV_BENCH_SQLITE

class SqliteEnv {
 public:
  SqliteEnv() : dir_(ScratchDir()) {
    if (sqlite3_open((dir_ + "/ref.db").c_str(), &db_) != SQLITE_OK) std::abort();
    Exec("PRAGMA synchronous=OFF");
    Exec("PRAGMA journal_mode=MEMORY");
    Exec("PRAGMA cache_size=-1000000");
  }
  ~SqliteEnv() {
    sqlite3_close(db_);
    std::string cmd = "rm -rf " + dir_;
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  void Create(Case c) {
    Exec(c == kUniqueString ? "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"
                            : "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER)");
    if (c == kIndexedInt) Exec("CREATE INDEX tv ON t(v)");
    if (c == kUniqueString) Exec("CREATE UNIQUE INDEX tv ON t(v)");
  }
  void Drop() { Exec("DROP TABLE t"); Exec("VACUUM"); }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
    return st;
  }
  int64_t Pages() {
    sqlite3_stmt* st = Prepare("PRAGMA page_count");
    sqlite3_step(st);
    int64_t n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    st = Prepare("PRAGMA page_size");
    sqlite3_step(st);
    n *= sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
  }
  // Without texts: the spread values of the kind change.
  void Fill(Case c, const std::vector<std::string>* texts) {
    sqlite3_stmt* st = Prepare("INSERT INTO t(id, v) VALUES(?, ?)");
    Exec("BEGIN");
    for (int i = 0; i < kNodes; ++i) {
      sqlite3_bind_int64(st, 1, 1024 + i);
      if (texts == nullptr) {
        sqlite3_bind_int64(st, 2, SpreadValue(i));
      } else if (c == kUniqueString) {
        sqlite3_bind_text(st, 2, (*texts)[i].data(), static_cast<int>((*texts)[i].size()), SQLITE_STATIC);
      } else {
        sqlite3_bind_int(st, 2, i % 1000);
      }
      if (sqlite3_step(st) != SQLITE_DONE) std::abort();
      sqlite3_reset(st);
    }
    Exec("COMMIT");
    sqlite3_finalize(st);
  }

 private:
  std::string dir_;
  sqlite3* db_ = nullptr;
};

const std::vector<std::string>& Texts() {
  static std::vector<std::string> texts;
  if (texts.empty()) {
    char text[32];
    for (int i = 0; i < kNodes; ++i) {
      snprintf(text, sizeof text, "name-%07d", i);
      texts.push_back(text);
    }
  }
  return texts;
}

void BM_SqliteInsert(benchmark::State& state) {
  const Case c = static_cast<Case>(state.range(0));
  SqliteEnv env;
  const std::vector<std::string>& texts = Texts();
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int64_t before = env.Pages();
    env.Create(c);
    state.ResumeTiming();
    env.Fill(c, &texts);
    state.PauseTiming();
    bytes = env.Pages() - before;
    env.Drop();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
  state.counters["bytes_per_value"] = static_cast<double>(bytes) / kNodes;
  state.SetLabel(kCaseNames[c]);
}

void BM_SqliteSelect(benchmark::State& state) {
  const Case c = static_cast<Case>(state.range(0));
  SqliteEnv env;
  env.Create(c);
  env.Fill(c, &Texts());
  sqlite3_stmt* st = env.Prepare("SELECT v FROM t WHERE id = ?");
  env.Exec("BEGIN");
  for (auto _ : state) {
    for (int i = 0; i < kNodes; ++i) {
      sqlite3_bind_int64(st, 1, 1024 + i);
      if (sqlite3_step(st) != SQLITE_ROW) std::abort();
      if (c == kUniqueString) {
        benchmark::DoNotOptimize(sqlite3_column_text(st, 0));
      } else {
        benchmark::DoNotOptimize(sqlite3_column_int(st, 0));
      }
      sqlite3_reset(st);
    }
  }
  env.Exec("COMMIT");
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations() * kNodes);
  state.SetLabel(kCaseNames[c]);
}

// CREATE INDEX over the spread values of a table without one.
void BM_SqliteCreateIndex(benchmark::State& state) {
  SqliteEnv env;
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    env.Create(kBasicInt);
    env.Fill(kBasicInt, nullptr);
    const int64_t before = env.Pages();
    state.ResumeTiming();
    env.Exec("CREATE INDEX tv ON t(v)");
    state.PauseTiming();
    bytes = env.Pages() - before;
    env.Drop();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
  state.counters["index_bytes_per_value"] = static_cast<double>(bytes) / kNodes;
}

BENCHMARK(BM_SqliteInsert)->Arg(kBasicInt)->Arg(kIndexedInt)->Arg(kUniqueString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteSelect)->Arg(kBasicInt)->Arg(kIndexedInt)->Arg(kUniqueString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteCreateIndex)->Unit(benchmark::kMillisecond);

#endif  // KUV_BENCH_SQLITE

}  // namespace
