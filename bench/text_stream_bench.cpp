// Text values through text streams against SQLite TEXT columns, in one run,
// single-threaded, warm cache, no sync: write (rewrite stream, one Write per
// text) and read back (a read stream, 64 KiB per Read) of texts of 100
// bytes, 4 KiB and 1 MiB, all ASCII or all three-byte characters. Bytes per
// second count the texts' UTF-8 bytes. The streams take code points and
// give code points; SQLite is handed the UTF-8 bytes ready made and gives
// them back, so its side does no conversion at all.
//
// The SQLite side is built where its header is installed and the build
// links it (KUV_BENCH_SQLITE).
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/base/string.h"
#include "core/base/value.h"
#include "core/storage/cache.h"
#include "core/storage/eraser_config.h"
#include "core/storage/file_storage.h"
#include "core/storage/pool_persistent.h"
#include "core/storage/segment_eraser_temporary.h"
#include "core/storage/storage_config.h"
#include "core/storage/storage_mngr.h"
#include "core/storage/structure_mngr_temp.h"
#include "core/structures/map_link.h"
#include "core/structures/text_stream.h"

#if defined(KUV_BENCH_SQLITE) && __has_include(<sqlite3.h>)
#include <sqlite3.h>
#define KUV_WITH_SQLITE 1
#endif

namespace kuvcore {
namespace {

// Bytes per text and the number of texts (about 4 MB per pass).
struct Shape {
  size_t bytes;
  int texts;
};
const Shape kShapes[] = {{100, 40000}, {4096, 1000}, {1 << 20, 4}};

std::wstring WideText(size_t bytes, bool multibyte) {
  return multibyte ? std::wstring(bytes / 3, L'\u20AC') : std::wstring(bytes, L'a');
}
std::string Utf8Text(size_t bytes, bool multibyte) {
  std::string s;
  if (!multibyte) return std::string(bytes, 'a');
  for (size_t i = 0; i < bytes / 3; ++i) s += "\xE2\x82\xAC";
  return s;
}

std::string ScratchDir() {
  char tmpl[] = "/tmp/kuvtext.XXXXXX";
  return mkdtemp(tmpl);
}

// A text link in a file whose pool holds everything.
class Engine {
 public:
  Engine() : dir_(ScratchDir()), eraser_(EraserConfig()), mngr_(&eraser_) {
    std::string path = dir_ + "/bench.db";
    std::wstring wpath(path.begin(), path.end());
    storage_ = std::make_unique<FileStorage>(StorageConfig(), String(wpath.c_str()), true, false, 0);
    storage_->Init();
    storage_->SetExternalHolesManager(&holes_);
    CacheConfig cfg;
    cfg.SetPoolPersistentMinSize(1);
    cfg.SetPoolPersistentMaxSize(8192);
    cache_ = std::make_unique<Cache>(storage_.get(), storage_.get(), cfg, uint64_t{8} << 30);
    pool_.reset(cache_->CreatePersistentPool());
    link_ = std::make_unique<MapLink>(pool_.get(), kTextType, &mngr_, kNoSid);
  }
  ~Engine() {
    link_.reset();
    pool_.reset();
    cache_.reset();
    storage_.reset();
    unlink((dir_ + "/bench.db").c_str());
    rmdir(dir_.c_str());
  }
  void Write(uint64_t oid, const std::wstring& text) {
    TextStream s(Stream::kRewrite);
    Value v;
    v.SetTextStream(&s);
    if (!link_->Set(v, oid) || !s.Write(text.data(), static_cast<unsigned>(text.size()))) std::abort();
  }
  size_t Read(uint64_t oid, std::vector<wchar_t>& buf) {
    Value v;
    if (!link_->Get(v, oid) || v.IsNull()) std::abort();
    std::unique_ptr<TextStream> s(v.GetTextStream());
    size_t total = 0;
    for (unsigned n; (n = s->Read(buf.data(), 65536)) != 0;) total += n;
    return total;
  }

 private:
  std::string dir_;
  SegmentEraserTemporary eraser_;
  StructureMngrTemp mngr_;
  StorageMngrTemporary holes_;
  std::unique_ptr<FileStorage> storage_;
  std::unique_ptr<Cache> cache_;
  std::unique_ptr<PoolPersistent> pool_;
  std::unique_ptr<MapLink> link_;
};

void EngineWrite(benchmark::State& state) {
  const Shape shape = kShapes[state.range(0)];
  const std::wstring text = WideText(shape.bytes, state.range(1) != 0);
  Engine e;
  for (auto _ : state) {
    for (int i = 0; i < shape.texts; ++i) e.Write(1024 + static_cast<uint64_t>(i), text);
  }
  state.SetBytesProcessed(state.iterations() * shape.texts *
                          static_cast<int64_t>(Utf8Text(shape.bytes, state.range(1) != 0).size()));
}

void EngineRead(benchmark::State& state) {
  const Shape shape = kShapes[state.range(0)];
  const std::wstring text = WideText(shape.bytes, state.range(1) != 0);
  Engine e;
  for (int i = 0; i < shape.texts; ++i) e.Write(1024 + static_cast<uint64_t>(i), text);
  std::vector<wchar_t> buf(65537);
  for (auto _ : state) {
    size_t n = 0;
    for (int i = 0; i < shape.texts; ++i) n += e.Read(1024 + static_cast<uint64_t>(i), buf);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * shape.texts *
                          static_cast<int64_t>(Utf8Text(shape.bytes, state.range(1) != 0).size()));
}

void Shapes(benchmark::internal::Benchmark* b) {
  for (int shape = 0; shape < 3; ++shape) {
    for (int multibyte = 0; multibyte < 2; ++multibyte) b->Args({shape, multibyte});
  }
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(EngineWrite)->Apply(Shapes);
BENCHMARK(EngineRead)->Apply(Shapes);

#ifdef KUV_WITH_SQLITE

// A table (id INTEGER PRIMARY KEY, t TEXT) in a file, no journal, no sync.
class Lite {
 public:
  Lite() : dir_(ScratchDir()) {
    if (sqlite3_open((dir_ + "/bench.sqlite").c_str(), &db_) != SQLITE_OK) std::abort();
    Exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-1000000;");
    Exec("CREATE TABLE texts (id INTEGER PRIMARY KEY, t TEXT)");
    sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO texts VALUES (?, ?)", -1, &put_, nullptr);
    sqlite3_prepare_v2(db_, "SELECT t FROM texts WHERE id = ?", -1, &get_, nullptr);
  }
  ~Lite() {
    sqlite3_finalize(put_);
    sqlite3_finalize(get_);
    sqlite3_close(db_);
    unlink((dir_ + "/bench.sqlite").c_str());
    rmdir(dir_.c_str());
  }
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  void Write(int64_t id, const std::string& text) {
    sqlite3_bind_int64(put_, 1, id);
    sqlite3_bind_text(put_, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    if (sqlite3_step(put_) != SQLITE_DONE) std::abort();
    sqlite3_reset(put_);
  }
  size_t Read(int64_t id, std::vector<char>& buf) {
    sqlite3_bind_int64(get_, 1, id);
    if (sqlite3_step(get_) != SQLITE_ROW) std::abort();
    size_t n = static_cast<size_t>(sqlite3_column_bytes(get_, 0));
    if (buf.size() < n) buf.resize(n);
    std::memcpy(buf.data(), sqlite3_column_text(get_, 0), n);
    sqlite3_reset(get_);
    return n;
  }

 private:
  std::string dir_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
};

void SQLiteWrite(benchmark::State& state) {
  const Shape shape = kShapes[state.range(0)];
  const std::string text = Utf8Text(shape.bytes, state.range(1) != 0);
  Lite l;
  for (auto _ : state) {
    l.Exec("BEGIN");
    for (int i = 0; i < shape.texts; ++i) l.Write(1024 + i, text);
    l.Exec("COMMIT");
  }
  state.SetBytesProcessed(state.iterations() * shape.texts * static_cast<int64_t>(text.size()));
}

void SQLiteRead(benchmark::State& state) {
  const Shape shape = kShapes[state.range(0)];
  const std::string text = Utf8Text(shape.bytes, state.range(1) != 0);
  Lite l;
  l.Exec("BEGIN");
  for (int i = 0; i < shape.texts; ++i) l.Write(1024 + i, text);
  l.Exec("COMMIT");
  std::vector<char> buf;
  for (auto _ : state) {
    size_t n = 0;
    l.Exec("BEGIN");
    for (int i = 0; i < shape.texts; ++i) n += l.Read(1024 + i, buf);
    l.Exec("COMMIT");
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * shape.texts * static_cast<int64_t>(text.size()));
}

BENCHMARK(SQLiteWrite)->Apply(Shapes);
BENCHMARK(SQLiteRead)->Apply(Shapes);

#endif  // KUV_WITH_SQLITE

}  // namespace
}  // namespace kuvcore
